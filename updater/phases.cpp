// Repository fetch, work area, file operations and torrent steps of the transfer phases.
// The phases themselves are in patch_phase.cpp.
#include "updater/phases.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "p2p/lzma_file.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_network.h"
#include "p2p/sha1.h"
#include "p2p/torrent.h"
#include "platform/files.h"
#include "updater/code_maps.h"
#include "updater/delta_decoding.h"
#include "updater/language_manager.h"
#include "updater/level_select.h"
#include "updater/ordered_jobs.h"

namespace qv {

namespace {

std::atomic<UpnpGatewaySource> g_gatewaySource{nullptr};

// The updater's bandwidth exports over the engine's session.
class EngineSession final : public PeerSession {
public:
    EngineSession() : m_session(std::make_unique<P2PSession>(Config())) {}
    void SetUploadLimit(int bytesPerSecond) override {
        m_session->SetUploadBandwidthLimit(bytesPerSecond);
    }
    void SetDownloadLimit(int bytesPerSecond) override {
        m_session->SetDownloadBandwidthLimit(bytesPerSecond);
    }
    void SetHttpDownloadLimit(int bytesPerSecond) override {
        m_session->SetHttpDownloadBandwidthLimit(bytesPerSecond);
    }
    void Stop() override { m_session->Stop(); }
    P2PSession* Session() { return m_session.get(); }

private:
    // Peers on the real wire; the network listens only when the session gets a port, and
    // that port is then mapped on the network's UPnP gateway (discovered) so that peers
    // outside reach it. Test builds name a fake gateway on loopback instead.
    static P2PSessionConfig Config() {
        P2PSessionConfig config;
        config.peerNetworkFactory = [] { return TcpPeerNetwork::Create(); };
        config.mapListenPort = true;
        if (UpnpGatewaySource source = g_gatewaySource.load()) {
            config.upnpGatewayUrl = source();
        }
        return config;
    }

    std::unique_ptr<P2PSession> m_session;
};

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

unsigned U(int v) { return static_cast<unsigned>(v); }

// The file-system errors as the details print them (the numbers of the players' system:
// 2 file not found, 3 path not found, 32 sharing violation, 112 disk full).
int SystemError(int err) {
    switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EBUSY: case ETXTBSY: return 32;
    case ENOSPC: case EDQUOT: return 112;
    case EACCES: case EPERM: case EROFS: return 5;
    default: return err;
    }
}

// The same, with errno kept on the trace as the failure's cause (the message names it).
int Cause(ErrorTrace& trace, int err) {
    trace.SetCause(err);
    return SystemError(err);
}

bool SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// A representative errno of the file layer's error class, for the message of a component
// that reports only the class.
int ErrnoOf(FileError error) {
    switch (error) {
    case FileError::Ok: return 0;
    case FileError::NotFound: return ENOENT;
    case FileError::AccessDenied: return EACCES;
    case FileError::Exists: return EEXIST;
    case FileError::NotADirectory: return ENOTDIR;
    case FileError::IsADirectory: return EISDIR;
    case FileError::NoSpace: return ENOSPC;
    case FileError::NameTooLong: return ENAMETOOLONG;
    case FileError::InvalidPath: return EINVAL;
    case FileError::Busy: return EBUSY;
    case FileError::CrossDevice: return EXDEV;
    case FileError::TooManyFiles: return EMFILE;
    case FileError::NoMemory: return ENOMEM;
    case FileError::TooLarge: return EFBIG;
    case FileError::Io: return EIO;
    }
    return EIO;
}

// Server address text: the dotted address as a 32-bit value in network order, printed as
// a little-endian number ("127.0.0.1" -> "0100007f").
std::string AddressText(const std::string& ip) {
    in_addr address{};
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        return std::string();
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&address.s_addr);
    const uint32_t value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                           uint32_t{b[3]} << 24;
    return Fmt("%08x", value);
}

}  // namespace

void SetUpnpGatewaySourceForTests(UpnpGatewaySource source) { g_gatewaySource.store(source); }

int InstallTransferPhases(Updater& updater) {
    try {
        updater.m_session = std::make_unique<EngineSession>();
    } catch (const std::bad_alloc&) {
        return 2;
    }
    if (updater.m_http) {
        updater.m_http->SetMaxBodySize(kRepositoryBodyCap);
    }
    updater.SetPhaseFunction(PhaseKind::Patch, [](Updater& u) {
        PhaseRun run(u);
        return run.RunPatchPhase();
    });
    updater.SetPhaseFunction(PhaseKind::Verify, [](Updater& u) {
        PhaseRun run(u);
        return run.RunVerifyPhase();
    });
    return 0;
}

PhaseRun::PhaseRun(Updater& updater) : m_updater(updater) {
    if (auto* engine = dynamic_cast<EngineSession*>(updater.m_session.get())) {
        m_session = engine->Session();
    }
    m_context.installDir = updater.m_installDir;
    while (m_context.installDir.size() > 1 && m_context.installDir.back() == '/') {
        m_context.installDir.pop_back();
    }
    m_context.gameId = updater.m_gameId;
    m_context.stopRequested = [&updater] { return updater.StopRequested(); };
    m_context.trace = &updater.m_trace;
    m_context.levelEnabled = updater.m_levelEnabled != 0;
    m_context.localLevel = updater.m_localLevel.load();
    m_context.levelCount = updater.m_levelCount;
    m_context.languages = updater.m_languages.get();
    m_context.checkFile = [this](const std::string& sha1, const std::string& path, uint64_t size,
                                 bool wantDigest, int* status) {
        return CheckFile(sha1, path, size, wantDigest, status);
    };
    m_context.addProgress = [this](int slot, uint64_t addTotal, uint64_t addDone) {
        Progress(slot, addTotal, addDone);
    };
}

PhaseRun::~PhaseRun() { FreeAll(); }

int PhaseRun::Fail(int code) { return code; }

bool PhaseRun::Checked() const {
    return m_updater.m_repositoryAddress.has_value() && !m_updater.m_repositoryAddress->empty() &&
           m_updater.m_serverVersion.load() > 0 && m_session != nullptr;
}

void PhaseRun::Progress(int slot, uint64_t addTotal, uint64_t addDone) {
    m_updater.UpdateProgress([&](UpdaterProgress& p) {
        p.AddTotal(slot, addTotal);
        p.AddDone(slot, addDone);
    });
}

void PhaseRun::Progress(const std::function<void(UpdaterProgress&)>& fn) {
    m_updater.UpdateProgress(fn);
}

std::string PhaseRun::InstalledPath(const std::string& manifestPath) const {
    return m_context.installDir + "/" + ManifestPathToRelative(manifestPath);
}

std::string PhaseRun::VersionFolder(int version) const {
    return Fmt("%s/%s/%u", m_context.installDir.c_str(), kWorkAreaName, U(version));
}

std::string PhaseRun::LocalManifestTwin(int version) const {
    return Fmt("%s/FileInfoMap_%s_%u.dat", VersionFolder(version).c_str(),
               m_context.gameId.c_str(), U(version));
}

std::string PhaseRun::RepositoryVersion(int version) const {
    const std::string repository = m_updater.m_repositoryAddress.value_or(std::string());
    return Fmt("%s/%s/%u", repository.c_str(), m_context.gameId.c_str(), U(version));
}

// ---------------------------------------------------------------------------------------
// Repository fetch and work area

int PhaseRun::FetchFile(const std::string& target, const std::string& url) {
    ErrorTrace& trace = m_updater.m_trace;
    if (url.empty() || target.empty()) {
        return 1;
    }
    HttpDownloader* http = m_updater.m_http.get();
    if (http == nullptr) {
        return 3;
    }
    const unsigned v = U(trace.m_value);
    for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
        if (m_updater.StopRequested()) {
            return 6;
        }
        const int d = http->Get(url.c_str());
        if (d != kHttpOk) {
            if (attempt < kFetchAttempts && d != kHttpCancelled) {
                continue;
            }
            trace.SetDetail("D%d_%d_%u/%s", d, http->LastResult(), v,
                            AddressText(http->PrimaryIp()).c_str());
            switch (d) {
            case 2: return 2;
            case 3: return 3;
            case kHttpCancelled: return 6;
            case kHttpFailed: return 18;
            default: return 1;
            }
        }
        if (http->ResponseCode() != 200) {
            if (attempt < kFetchAttempts) {
                continue;
            }
            trace.SetDetail("R%d_%u/%s", http->ResponseCode(), v,
                            AddressText(http->PrimaryIp()).c_str());
            return 18;
        }
        break;
    }
    // The body reaches the disk under a temporary name and takes the target's name only
    // when whole, so a killed fetch never leaves a file that looks complete.
    ::chmod(target.c_str(), 0644);
    FileError error = FileError::Ok;
    WriteStage stage = WriteStage::Create;
    if (!AtomicWriteFile(target, http->Body(), &error, -1, &stage)) {
        const int e = errno;
        ::unlink(target.c_str());
        trace.SetFileName(target.c_str());
        // A file that could not be made is 14 (13 on a full disk, 24 when in use); one
        // made but not written whole, or not put in place, is 17 (13 on a full disk).
        const char letter = stage == WriteStage::Create ? 'C' : 'W';
        trace.SetDetail("%c%d_%u", letter, Cause(trace, e), v);
        if (error == FileError::NoSpace) {
            return 13;
        }
        if (stage == WriteStage::Create) {
            return error == FileError::Busy ? 24 : 14;
        }
        return 17;
    }
    return 0;
}

int PhaseRun::FetchPackedFile(const std::string& url, const std::string& target) {
    if (url.empty() || target.empty()) {
        return 1;
    }
    const std::string packed = target + ".zip";
    const int fetched = FetchFile(packed, url);
    if (fetched != 0) {
        return fetched;
    }
    uint32_t extra = 0;
    LzmaUnpackLimits limits;
    limits.stopRequested = [this] { return m_updater.StopRequested(); };
    const int c = DecompressLzmaFile(packed.c_str(), 0, target.c_str(), kUnpackBufferBytes,
                                     &extra, {}, limits);
    ::unlink(packed.c_str());
    if (c != 0) {
        m_updater.m_trace.SetDetail("Z%d_%d_%u", c, static_cast<int>(extra),
                                    U(m_updater.m_trace.m_value));
        if (UnpackCodeCarriesErrno(c)) m_updater.m_trace.SetCause(static_cast<int>(extra));
        m_updater.m_trace.SetFileName(target.c_str());
        return MapUnpackCode(c);
    }
    return 0;
}

int PhaseRun::CreateInstallFolder() {
    if (m_context.installDir.empty()) {
        return 3;
    }
    if (m_context.installDir.front() != '/') {
        m_updater.m_trace.SetDetail("C");
        m_updater.m_trace.SetFileName(m_context.installDir.c_str());
        return 14;
    }
    FileError error = FileError::Ok;
    if (!MakeDirectories(m_context.installDir, &error)) {
        m_updater.m_trace.SetDetail("C%d", Cause(m_updater.m_trace, errno));
        m_updater.m_trace.SetFileName(m_context.installDir.c_str());
        return 14;
    }
    return 0;
}

int PhaseRun::CreatePatchFolder(int version) {
    if (version < 1) {
        return 1;
    }
    // Every file of the version (manifest, torrents, packed files, staged results) is
    // written below this folder: it is made without following a link at any level, and a
    // link found anywhere below it (planted to send those writes elsewhere) is refused.
    std::string where;
    if (!MakeFolderWithoutLinks(m_context.installDir, Fmt("%s/%u", kWorkAreaName, U(version)), &where)) {
        m_updater.m_trace.SetDetail("C%d_%u", Cause(m_updater.m_trace, errno), U(version));
        m_updater.m_trace.SetFileName(where.c_str());
        return 14;
    }
    return 0;
}

int PhaseRun::RemoveWorkArea() {
    if (m_updater.StopRequested()) {
        return 6;
    }
    const int server = m_updater.m_serverVersion.load();
    if (server <= 0) {
        return 0;
    }
    for (int v = 1; v <= server; ++v) {
        DeleteTree(VersionFolder(v));
        if (m_updater.StopRequested()) {
            return 6;
        }
    }
    ::rmdir((m_context.installDir + "/" + kWorkAreaName).c_str());
    return 0;
}

// Removes a folder's tree. Entries are examined with lstat and removed relative to their
// folder's descriptor, so a symbolic link is removed itself and never followed.
int PhaseRun::DeleteTree(const std::string& folder) {
    if (folder.empty()) {
        return 1;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        if (errno == ENOTDIR || errno == ELOOP) {
            ::unlink(folder.c_str());  // a link or file in the folder's place
            return 0;
        }
        return 16;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return 16;
    }
    std::vector<std::string> folders;
    int result = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st{};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            folders.emplace_back(name);
        } else {
            ::unlinkat(fd, name, 0);
        }
        if (m_updater.StopRequested()) {
            result = 6;
            break;
        }
    }
    ::closedir(dir);
    if (result != 0) {
        return result;
    }
    for (const std::string& name : folders) {
        const int r = DeleteTree(folder + "/" + name);
        if (r == 6) {
            return 6;
        }
    }
    ::rmdir(folder.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------
// File operations

int PhaseRun::CheckFile(const std::string& sha1, const std::string& path, uint64_t size,
                        bool wantDigest, int* status) {
    return CheckFileOn(m_updater.m_trace, sha1, path, size, wantDigest, status);
}

namespace {

// The size and digest comparisons of a file check. Each sets the trace's detail and the
// status for a file that differs and returns whether it matched.
bool SizeMatches(ErrorTrace& trace, uint64_t expected, uint64_t actual, int* status) {
    if (expected != 0 && actual != expected) {
        trace.SetDetail("S_%u/%x", U(trace.m_value), static_cast<unsigned>(actual & 0xffffffffu));
        *status = 22;
        return false;
    }
    return true;
}

bool DigestMatches(ErrorTrace& trace, const std::string& expected, const Sha1Hash& actual, int* status) {
    std::string hex = Sha1Hex(actual);
    for (char& c : hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (hex.size() != expected.size() || ::strcasecmp(hex.c_str(), expected.c_str()) != 0) {
        trace.SetDetail("H_%u/%s", U(trace.m_value), hex.c_str());
        *status = 23;
        return false;
    }
    return true;
}

}  // namespace

int PhaseRun::CheckFileOn(ErrorTrace& trace, const std::string& sha1, const std::string& path,
                          uint64_t size, bool wantDigest, int* status) {
    if (path.empty() || status == nullptr || (wantDigest && sha1.empty())) {
        return 1;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    const unsigned v = U(trace.m_value);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = SystemError(errno);
        trace.SetDetail("O%d_%u", e, v);
        if (e == 2 || e == 3 || errno == EISDIR) {
            *status = 21;
            return 0;
        }
        return e == 32 ? 24 : 15;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (size != 0 || wantDigest) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            trace.SetDetail("G%d_%u", Cause(trace, errno), v);
            return 16;
        }
        if (!S_ISREG(st.st_mode)) {
            *status = 21;
            return 0;
        }
        if (!SizeMatches(trace, size, static_cast<uint64_t>(st.st_size), status)) {
            return 0;
        }
    }
    if (wantDigest) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDigestChunkBytes]);
        if (!buffer) {
            return 2;
        }
        Sha1Hasher hasher;
        for (;;) {
            if (m_updater.StopRequested()) {
                return 6;
            }
            const ssize_t n = ::read(fd, buffer.get(), kDigestChunkBytes);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                trace.SetDetail("R%d_%u", Cause(trace, errno), v);
                return 16;
            }
            if (n == 0) {
                break;
            }
            hasher.Update(buffer.get(), static_cast<size_t>(n));
        }
        if (!DigestMatches(trace, sha1, hasher.Final(), status)) {
            return 0;
        }
    }
    *status = 0;
    return 0;
}

int PhaseRun::Unpack(ErrorTrace& trace, const std::string& packed, const std::string& target,
                     int toVersion, int fromVersion, uint64_t maxSize,
                     std::function<void(const uint8_t*, size_t)> seen) {
    int volumes = 0;
    struct stat st{};
    if (::stat(packed.c_str(), &st) != 0) {
        const int e = SystemError(errno);
        if (e != 2 && e != 3) {
            if (fromVersion >= 0) {
                trace.SetDetail("O%d_%u_%u", e, U(fromVersion), U(toVersion));
            } else {
                trace.SetDetail("O%d_%u", e, U(toVersion));
            }
            return e == 32 ? 24 : 15;
        }
        trace.Push(steps::UZ);
        while (volumes < 99 && PathExists(LzmaVolumeName(packed, U(volumes + 1)))) {
            ++volumes;
        }
        if (volumes == 0) {
            trace.SetDetail("F%d_%u", 2, U(trace.m_value));
            return 18;
        }
        trace.Pop();
    }
    uint32_t extra = 0;
    LzmaUnpackLimits limits;
    limits.maxSize = maxSize;
    limits.stopRequested = [this] { return m_updater.StopRequested(); };
    // An unpacked delta is scratch: the decoder reads it once and it is deleted; what is
    // checked and synced before anything is replaced is the file the delta builds.
    limits.durable = fromVersion < 0;
    limits.seen = std::move(seen);
    const int c = DecompressLzmaFile(packed.c_str(), volumes, target.c_str(), kUnpackBufferBytes,
                                     &extra, {}, limits);
    if (c != 0) {
        if (fromVersion >= 0) {
            trace.SetDetail("Z%d_%d_%u_%u", c, static_cast<int>(extra), U(fromVersion),
                            U(toVersion));
        } else {
            trace.SetDetail("Z%d_%d_%u", c, static_cast<int>(extra), U(toVersion));
        }
        if (UnpackCodeCarriesErrno(c)) trace.SetCause(static_cast<int>(extra));
        return MapUnpackCode(c);
    }
    return 0;
}

// An installed file whose name differs from the entry's only in case takes the entry's
// spelling first: this file system tells the two apart, the players' does not.
void PhaseRun::AdoptPathCase(const FileInfo& entry) {
    const std::string wanted = InstalledPath(entry.m_filePath);
    if (PathExists(wanted) || m_manifests.empty()) {
        return;
    }
    const FileInfo* installed = m_manifests[0]->Find(entry.m_filePath.c_str());
    if (installed == nullptr || installed->m_filePath == entry.m_filePath) {
        return;
    }
    const std::string old = InstalledPath(installed->m_filePath);
    struct stat st{};
    if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        MakeDirectories(ParentFolder(wanted));
        ::rename(old.c_str(), wanted.c_str());
    }
}

namespace {

// A detail of a file change: "<letter><error>_<from>_<to>" for a delta, "<letter><error>_<to>"
// for a whole file (fromVersion below 0).
void ChangeDetail(ErrorTrace& trace, char letter, int e, int toVersion, int fromVersion) {
    if (fromVersion >= 0) {
        trace.SetDetail("%c%d_%u_%u", letter, e, U(fromVersion), U(toVersion));
    } else {
        trace.SetDetail("%c%d_%u", letter, e, U(toVersion));
    }
}

}  // namespace

std::string PhaseRun::WholeFileStage(const FileInfo& entry, int toVersion) const {
    return Fmt("%s/Patch/Zip/%s", VersionFolder(toVersion).c_str(),
               ManifestPathToRelative(entry.m_filePath).c_str());
}

std::string PhaseRun::DeltaStage(const FileInfo& entry, int toVersion, int fromVersion) const {
    return Fmt("%s/Patch/%u/%s", VersionFolder(toVersion).c_str(), U(fromVersion),
               ManifestPathToRelative(entry.m_filePath).c_str());
}

// The source of a delta is the installed file under the spelling the local manifest knows.
std::string PhaseRun::DeltaSource(const FileInfo& entry) const {
    std::string source = InstalledPath(entry.m_filePath);
    if (!PathExists(source) && !m_manifests.empty()) {
        if (const FileInfo* installed = m_manifests[0]->Find(entry.m_filePath.c_str())) {
            source = InstalledPath(installed->m_filePath);
        }
    }
    return source;
}

// A staged result counts only once it has passed its size and digest check, and it is on
// the disk before anything renames it: a crash after the rename never finds a hole. The
// size and digest are those of the bytes its maker wrote, counted and hashed on the way
// to the file, so the file is not read back for them.
int PhaseRun::CheckStagedFile(ErrorTrace& trace, const std::string& staged, const FileInfo& entry,
                              int toVersion, int fromVersion, WrittenBytes& written) {
    trace.Push(steps::HF);
    int status = 0;
    int checked = 0;
    if (entry.m_sha1Text.empty()) {
        checked = 1;
    } else if (m_updater.StopRequested()) {
        checked = 6;
    } else if (SizeMatches(trace, entry.m_fileSize, written.size, &status)) {
        DigestMatches(trace, entry.m_sha1Text, written.sha1.Final(), &status);
    }
    if (checked != 0 || status != 0) {
        ::unlink(staged.c_str());
        return checked != 0 ? checked : status;
    }
    trace.Pop();
    if (m_updater.StopRequested()) {
        return 6;
    }
    if (!SyncFile(staged)) {
        // A file system that allocates late finds the disk full only here.
        const int err = errno;
        ChangeDetail(trace, 'M', Cause(trace, err), toVersion, fromVersion);
        return err == ENOSPC || err == EDQUOT ? 13 : 17;
    }
    return 0;
}

int PhaseRun::StageWholeFile(ErrorTrace& trace, const FileInfo& entry, int toVersion) {
    const std::string staged = WholeFileStage(entry, toVersion);
    if (staged.empty()) {
        return 1;
    }
    WrittenBytes written;
    const int unpacked = Unpack(trace, staged + ".zip", staged, toVersion, -1, entry.m_fileSize,
                                written.Observer());
    if (unpacked != 0) {
        return unpacked;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    return CheckStagedFile(trace, staged, entry, toVersion, -1, written);
}

int PhaseRun::StageDelta(ErrorTrace& trace, const FileInfo& entry, int toVersion, int fromVersion,
                         const std::string& source) {
    const std::string output = DeltaStage(entry, toVersion, fromVersion);
    if (output.empty()) {
        return 1;
    }
    const std::string delta = output + ".dlt";
    const int unpacked = Unpack(trace, delta + ".zip", delta, toVersion, fromVersion, UINT64_MAX);
    if (unpacked != 0) {
        return unpacked;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    int detail = 0;
    WrittenBytes written;
    const int c = DecodeDeltaFile(source.c_str(), output.c_str(), &detail, delta.c_str(),
                                  entry.m_fileSize, written.Observer());
    ::unlink(delta.c_str());
    if (c != 0) {
        ::unlink(output.c_str());
        trace.SetDetail("V%d_%d_%u_%u", c, detail, U(fromVersion), U(toVersion));
        if (detail != 0) {
            trace.SetCause(ErrnoOf(static_cast<FileError>(detail)));
        }
        return MapDeltaCode(c);
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    return CheckStagedFile(trace, output, entry, toVersion, fromVersion, written);
}

// Puts a checked staged result in the installed file's place.
int PhaseRun::PlaceStagedFile(const std::string& staged, const FileInfo& entry, int toVersion,
                              int fromVersion) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    const std::string target = InstalledPath(entry.m_filePath);
    if (!MakeDirectories(ParentFolder(target))) {
        trace.SetDetail("C%d_%u", Cause(trace, errno), U(toVersion));
        trace.SetFileName(m_context.installDir.c_str());
        return 14;
    }
    AdoptPathCase(entry);
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ChangeDetail(trace, 'O', 5, toVersion, fromVersion);
            return 17;
        }
        // The replacement keeps the installed file's permissions (an executable stays
        // one, a private file stays private); the staged file was made with the default.
        if (S_ISREG(st.st_mode) && ::chmod(staged.c_str(), st.st_mode & 0777) != 0) {
            ChangeDetail(trace, 'A', Cause(trace, errno), toVersion, fromVersion);
            return 17;
        }
        if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0 &&
            ::chmod(target.c_str(), st.st_mode | S_IWUSR) != 0) {
            ChangeDetail(trace, 'A', Cause(trace, errno), toVersion, fromVersion);
            return 17;
        }
    }
    // The old file stays open across the rename and is closed on the closer's thread:
    // freeing its blocks would otherwise hold up the next file's placement.
    const int old = S_ISREG(st.st_mode)
                        ? ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                        : -1;
    FileError error = FileError::Ok;
    if (!ReplaceFile(staged, target, &error, m_placed.open ? FolderSync::Later : FolderSync::Now)) {
        const int e = Cause(trace, errno);
        if (old >= 0) {
            ::close(old);
        }
        ChangeDetail(trace, 'M', e, toVersion, fromVersion);
        return error == FileError::Busy ? 24 : 17;
    }
    m_replaced.Add(old);
    if (m_placed.open) {
        const std::string folder = ParentFolder(target);
        if (std::find(m_placed.folders.begin(), m_placed.folders.end(), folder) == m_placed.folders.end()) {
            m_placed.folders.push_back(folder);
        }
        ++m_placed.files;
    }
    return 0;
}

int PhaseRun::ApplyWholeFile(const FileInfo& entry, int toVersion) {
    if (toVersion < 0) {
        return 1;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    const int staged = StageWholeFile(m_updater.m_trace, entry, toVersion);
    return staged != 0 ? staged
                       : PlaceStagedFile(WholeFileStage(entry, toVersion), entry, toVersion, -1);
}

int PhaseRun::ApplyDelta(const FileInfo& entry, int toVersion, int fromVersion) {
    if (toVersion < 0 || fromVersion < 0) {
        return 1;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    const int staged = StageDelta(m_updater.m_trace, entry, toVersion, fromVersion, DeltaSource(entry));
    return staged != 0 ? staged
                       : PlaceStagedFile(DeltaStage(entry, toVersion, fromVersion), entry,
                                         toVersion, fromVersion);
}

// ---------------------------------------------------------------------------------------
// Files made on the pool

int PhaseRun::MakeFiles(std::vector<std::unique_ptr<FileJob>>& jobs,
                        const std::function<int(FileJob&)>& finish) {
    std::unique_ptr<StartedFiles> files = StartFiles(std::move(jobs), PatchStep());
    const int r = FinishFiles(*files, finish);
    jobs = std::move(files->jobs);
    return r;
}

namespace {

// A packed file's name in its torrent without the ".zip" or volume (".z01") ending, in
// lower case (the repository's names are matched without regard to case); empty for any
// other file.
std::string PackedBaseName(const std::string& path) {
    if (path.size() < 4) {
        return {};
    }
    const std::string suffix = path.substr(path.size() - 4);
    const bool packed = ::strcasecmp(suffix.c_str(), ".zip") == 0;
    const bool volume = suffix[0] == '.' && (suffix[1] == 'z' || suffix[1] == 'Z') &&
                        std::isdigit(static_cast<unsigned char>(suffix[2])) &&
                        std::isdigit(static_cast<unsigned char>(suffix[3]));
    if (!packed && !volume) {
        return {};
    }
    std::string base = path.substr(0, path.size() - 4);
    for (char& c : base) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return base;
}

}  // namespace

std::unique_ptr<PhaseRun::StartedFiles> PhaseRun::StartFiles(std::vector<std::unique_ptr<FileJob>> jobs,
                                                             const PatchStep& step) {
    auto files = std::make_unique<StartedFiles>();
    files->jobs = std::move(jobs);
    const size_t count = files->jobs.size();
    files->torrents.assign(count, nullptr);
    files->names.assign(count, std::string());
    for (size_t i = 0; i < count; ++i) {
        const FileJob& job = *files->jobs[i];
        if (job.skip || job.check) {
            continue;
        }
        // Deltas and new files come with the patch torrent, whole files with the full one;
        // the packed file's name there is its staged path below the version folder.
        const bool patch = job.delta || (job.code != nullptr && std::strcmp(job.code, steps::AF) == 0);
        files->torrents[i] = patch ? step.patchTorrent : step.fullTorrent;
        const std::string staged = job.delta
                                       ? DeltaStage(job.entry, job.toVersion, job.fromVersion) + ".dlt.zip"
                                       : WholeFileStage(job.entry, job.toVersion) + ".zip";
        const std::string folder = VersionFolder(job.toVersion) + "/";
        if (files->torrents[i] != nullptr && staged.compare(0, folder.size(), folder) == 0) {
            files->names[i] = PackedBaseName(staged.substr(folder.size()));
        }
    }
    const size_t workers = PoolWorkerCount();
    PoolGrowth growth = PhasePoolGrowth(workers);
    StartedFiles* made = files.get();
    const size_t window = 2 * std::max(workers, growth.mostWorkers);
    files->pool = std::make_unique<OrderedJobs>(count, workers, window, [this, made](size_t i) {
        FileJob& job = *made->jobs[i];
        if (job.skip) {
            return;
        }
        try {
            if (job.check) {
                job.result = CheckFileOn(job.trace, job.entry.m_sha1Text,
                                         InstalledPath(job.entry.m_filePath),
                                         job.entry.m_fileSize, true, &job.status);
            } else {
                job.result = job.delta ? StageDelta(job.trace, job.entry, job.toVersion,
                                                    job.fromVersion, job.source)
                                       : StageWholeFile(job.trace, job.entry, job.toVersion);
            }
        } catch (const std::bad_alloc&) {
            job.result = 2;
        }
    }, std::move(growth));
    // Skipped and check jobs wait for nothing; a file that no torrent of the step brings
    // starts only in FinishFiles, as it did after the download.
    for (size_t i = 0; i < count; ++i) {
        if (files->names[i].empty() && (files->jobs[i]->skip || files->jobs[i]->check)) {
            files->pool->MarkReady(i);
        }
    }
    return files;
}

// A job starts once every volume of its packed file is complete in its torrent: written,
// checked against the piece digests and flushed (a torrent counts a file's last bytes only
// then). A file of another torrent, or not selected, waits for the end of the download.
void PhaseRun::MarkArrivedFiles() {
    StartedFiles* files = m_arriving;
    if (files == nullptr || !files->pool) {
        return;
    }
    std::vector<Torrent*> torrents;
    for (size_t i = 0; i < files->jobs.size(); ++i) {
        if (!files->names[i].empty() && !files->pool->IsReady(i) &&
            std::find(torrents.begin(), torrents.end(), files->torrents[i]) == torrents.end()) {
            torrents.push_back(files->torrents[i]);
        }
    }
    for (Torrent* torrent : torrents) {
        TorrentFileInfoList list;
        if (torrent->GetFileList(&list) != 0) {
            continue;
        }
        std::map<std::string, bool> complete;  // by base name: every volume complete
        for (int32_t k = 0; k < list.Count(); ++k) {
            const TorrentFileInfo& file = *list.At(k);
            const std::string base = PackedBaseName(file.m_path);
            if (base.empty()) {
                continue;
            }
            const bool whole = file.m_selected && file.m_size > 0 && file.m_done == file.m_size;
            auto [it, fresh] = complete.emplace(base, whole);
            if (!fresh) {
                it->second = it->second && whole;
            }
        }
        for (size_t i = 0; i < files->jobs.size(); ++i) {
            if (files->torrents[i] != torrent || files->names[i].empty() || files->pool->IsReady(i)) {
                continue;
            }
            const auto it = complete.find(files->names[i]);
            if (it != complete.end() && it->second) {
                files->pool->MarkReady(i);
            }
        }
    }
}

int PhaseRun::DownloadWhileMaking(StartedFiles& files, const std::function<int()>& download) {
    m_arriving = &files;
    const int r = download();
    m_arriving = nullptr;
    return r;
}

int PhaseRun::FinishFiles(StartedFiles& files, const std::function<int(FileJob&)>& finish,
                          const std::function<int(int)>& recordFailed) {
    // A folder that could not be synced has its own detail; a record write failure gets
    // the caller's.
    const auto failed = [&](int w) {
        return m_placed.syncFailed || !recordFailed ? 17 : recordFailed(w);
    };
    const auto sync = [&]() -> int {
        const int w = SyncPlaced();
        return w == 0 ? 0 : failed(w);
    };
    m_placed.open = true;
    int r = 0;
    try {
        r = files.pool->Finish(
            [&](size_t i) {
                const int placed = finish(*files.jobs[i]);
                return placed != 0 || m_placed.files < kPlacedPerGroup ? placed : sync();
            },
            sync);
    } catch (...) {
        m_placed.open = false;
        SyncPlaced();
        throw;
    }
    m_placed.open = false;
    // What was put in place before a failure is recorded all the same.
    const int w = SyncPlaced();
    if (r == 0 && w != 0) {
        r = failed(w);
    }
    files.pool.reset();
    m_replaced.Drain();
    return r;
}

int PhaseRun::RecordPlaced(FileInfoMap& map, const FileInfo& entry) {
    if (!m_placed.open) {
        return map.Append(entry);
    }
    m_placed.records.emplace_back(&map, entry);
    return 0;
}

int PhaseRun::SyncPlaced() {
    // A record may only tell of a rename that lasts: when a folder cannot be synced, none
    // of the group's records is written and the step fails.
    int unsynced = 0;
    std::string unsyncedFolder;
    for (const std::string& folder : m_placed.folders) {
        if (!SyncDirectory(folder) && unsynced == 0) {
            unsynced = errno != 0 ? errno : EIO;
            unsyncedFolder = folder;
        }
    }
    m_placed.folders.clear();
    m_placed.files = 0;
    m_placed.syncFailed = unsynced != 0;
    if (unsynced != 0) {
        m_placed.records.clear();
        ErrorTrace& trace = m_updater.m_trace;
        trace.SetDetail("M%d_%u", Cause(trace, unsynced), U(trace.m_value));
        trace.SetFileName(unsyncedFolder.c_str());
        return 17;
    }
    // One write for each run of records of the same manifest, in the order they were placed.
    int result = 0;
    auto& records = m_placed.records;
    for (size_t i = 0; i < records.size();) {
        FileInfoMap* map = records[i].first;
        std::vector<FileInfo> lines;
        for (; i < records.size() && records[i].first == map; ++i) {
            lines.push_back(std::move(records[i].second));
        }
        const int w = map->AppendAll(lines);
        if (result == 0) {
            result = w;
        }
    }
    records.clear();
    return result;
}

int PhaseRun::PlaceMadeFile(FileJob& job) {
    if (job.result != 0) {
        m_updater.m_trace.Adopt(job.trace);
        return job.result;
    }
    if (job.check) {
        return 0;
    }
    const std::string staged = job.delta ? DeltaStage(job.entry, job.toVersion, job.fromVersion)
                                         : WholeFileStage(job.entry, job.toVersion);
    return PlaceStagedFile(staged, job.entry, job.toVersion, job.delta ? job.fromVersion : -1);
}

std::unique_ptr<PhaseRun::FileJob> PhaseRun::PlanFile(const FileInfo& entry, const char* code,
                                                      int toVersion, int fromVersion) {
    auto job = std::make_unique<FileJob>();
    job->entry = entry;
    job->code = code;
    job->delta = fromVersion >= 0;
    job->toVersion = toVersion;
    job->fromVersion = fromVersion;
    if (job->delta) {
        job->source = DeltaSource(entry);
    }
    job->trace.m_value = m_updater.m_trace.m_value;
    return job;
}

int PhaseRun::DeleteInstalledFile(const std::string& manifestPath) {
    if (manifestPath.empty()) {
        return 1;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    const std::string path = InstalledPath(manifestPath);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;  // a file that does not exist counts as deleted
    }
    if (S_ISDIR(st.st_mode)) {
        m_updater.m_trace.SetDetail("O%d_%u", 5, U(m_updater.m_trace.m_value));
        return 17;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int e = Cause(m_updater.m_trace, errno);
        m_updater.m_trace.SetDetail("O%d_%u", e, U(m_updater.m_trace.m_value));
        return e == 32 ? 24 : 17;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Torrents

int PhaseRun::EnsureSession() {
    if (m_session == nullptr) {
        return 3;
    }
    if (m_updater.m_sessionStarted) {
        return 0;
    }
    const bool peers = m_updater.m_p2pFlag == 1 ||
                       (m_updater.m_p2pFlag == 2 && m_updater.m_allowIncoming != 0);
    const int port = peers ? m_updater.m_listenPort : 0;
    const int d = m_session->Start(static_cast<uint16_t>(port));
    if (d != 0) {
        m_updater.m_trace.SetDetail("I%d_%u/%d", d, U(m_updater.m_serverVersion.load()), port);
        return MapEngineCode(d);
    }
    m_updater.m_sessionStarted = 1;
    return 0;
}

int PhaseRun::MakeTorrent(PatchStep& step, bool full) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    const int started = EnsureSession();
    if (started != 0) {
        return started;
    }
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    const char* game = m_context.gameId.c_str();
    const std::string local =
        full ? Fmt("%s/Full_%s_%u.torrent", VersionFolder(step.toVersion).c_str(), game, T)
             : Fmt("%s/Patch_%s_%u_%u.torrent", VersionFolder(step.toVersion).c_str(), game, F, T);
    const std::string url =
        full ? Fmt("%s/Patch/Full_%s_%u.torrent.zip", RepositoryVersion(step.toVersion).c_str(),
                   game, T)
             : Fmt("%s/Patch/%u/Patch_%s_%u_%u.torrent.zip",
                   RepositoryVersion(step.toVersion).c_str(), F, game, F, T);
    ::unlink(local.c_str());
    const int depth = trace.Push(steps::DDF);
    const int fetched = FetchPackedFile(url, local);
    if (fetched != 0) {
        return fetched;
    }
    trace.PopTo(depth);
    if (::access(local.c_str(), R_OK) != 0) {
        const int e = Cause(trace, errno);
        full ? trace.SetDetail("O%d_%u", e, T) : trace.SetDetail("O%d_%u_%u", e, F, T);
        return e == 32 ? 24 : 15;
    }
    int engineCode = 0;
    Torrent* torrent = m_session->AddTorrent(local.c_str(), &engineCode);
    if (torrent == nullptr) {
        ::unlink(local.c_str());
        full ? trace.SetDetail("T%d_%u", engineCode, T)
             : trace.SetDetail("T%d_%u_%u", engineCode, F, T);
        return MapEngineCode(engineCode);
    }
    (full ? step.fullTorrent : step.patchTorrent) = torrent;
    torrent->SetSavePath(VersionFolder(step.toVersion).c_str());
    torrent->SetWebSeedUrl(RepositoryVersion(step.toVersion).c_str());
    const bool peers = m_updater.m_p2pFlag == 1 ||
                       (m_updater.m_p2pFlag == 2 && m_updater.m_allowIncoming != 0);
    if (peers && m_updater.m_trackerAddress) {
        torrent->SetTrackerUrl(m_updater.m_trackerAddress->c_str());
        if (m_updater.m_peerCount > 0) {
            torrent->SetMaxPeerCount(m_updater.m_peerCount);
        }
    }
    return 0;
}

// Selects, for every entry of the step's whole-file list, its packed file ("P.zip") or
// its volumes ("P.z01", ...) in the full torrent. Only those names match, so a file whose
// name merely begins like another's is not fetched along with it.
int PhaseRun::SelectWholeFiles(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (step.fullTorrent == nullptr) {
        return 3;
    }
    const unsigned T = U(step.toVersion);
    TorrentFileInfoList list;
    const int a = step.fullTorrent->GetFileList(&list);
    if (a != 0) {
        trace.SetDetail("G%d_%u", a, T);
        return MapEngineCode(a);
    }
    step.fullTorrent->DeselectAllFiles();
    for (const auto& [key, entry] : step.wholeFiles.Items()) {
        std::string name = "Patch/Zip/" + entry->m_filePath;
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        bool matched = false;
        for (int32_t i = 0; i < list.Count(); ++i) {
            if (m_updater.StopRequested()) {
                return 6;
            }
            const std::string& path = list.At(i)->m_path;
            if (path.size() < name.size() + 4 ||
                ::strncasecmp(path.c_str(), name.c_str(), name.size()) != 0) {
                continue;
            }
            const std::string suffix = path.substr(name.size());
            const bool packed = ::strcasecmp(suffix.c_str(), ".zip") == 0;
            const bool volume = suffix.size() == 4 && (suffix[1] == 'z' || suffix[1] == 'Z') &&
                                suffix[0] == '.' && std::isdigit(static_cast<unsigned char>(suffix[2])) &&
                                std::isdigit(static_cast<unsigned char>(suffix[3]));
            if (!packed && !volume) {
                continue;
            }
            const int f = step.fullTorrent->SelectFile(path.c_str());
            if (f != 0) {
                trace.SetDetail("S%d_%u/%d", f, T, i);
                trace.SetFileName(name.c_str());
                return MapEngineCode(f);
            }
            matched = true;
        }
        if (!matched) {
            ::unlink(LocalManifestTwin(step.toVersion).c_str());
            ::unlink(Fmt("%s/Full_%s_%u.torrent", VersionFolder(step.toVersion).c_str(),
                         m_context.gameId.c_str(), T)
                         .c_str());
            trace.SetDetail("F_%u", T);
            trace.SetFileName(name.c_str());
            return 25;
        }
    }
    return 0;
}

int PhaseRun::MakeStepTorrents(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    const auto deselectLanguages = [&](Torrent* torrent) -> int {
        // Without a registered language nothing is left out, but the torrent's entries
        // must still have the layout the deselection reads (25 otherwise).
        const LanguageManager none;
        const LanguageManager& languages = m_context.languages != nullptr ? *m_context.languages : none;
        TorrentFileInfoList list;
        const int a = torrent->GetFileList(&list);
        if (a != 0) {
            return MapEngineCode(a);
        }
        std::vector<std::string> paths;
        for (int32_t i = 0; i < list.Count(); ++i) {
            paths.push_back(list.At(i)->m_path);
        }
        return DeselectLanguageFiles(languages, paths, [&](const std::string& path) {
            const int r = torrent->DeselectFile(path.c_str());
            return r == 0 ? 0 : MapEngineCode(r);
        });
    };
    if (step.fromVersion > 0 && (!step.newFiles.empty() || !step.changedFiles.empty())) {
        const int depth = trace.Push(steps::RPT);
        int r = MakeTorrent(step, false);
        if (r != 0) {
            return r;
        }
        trace.PopTo(depth);
        if (m_updater.m_levelEnabled != 0 && step.toMap != nullptr) {
            trace.Push(steps::DBTL);
            if ((r = DeselectLevelFiles(step.patchTorrent, m_updater, *step.toMap)) != 0) {
                return r;
            }
            trace.PopTo(depth);
        }
        trace.Push(steps::DTF);
        if ((r = deselectLanguages(step.patchTorrent)) != 0) {
            return r;
        }
        trace.PopTo(depth);
        step.patchBytesLeft = step.patchTorrent->GetBytesLeft();
        Progress([&](UpdaterProgress& p) {
            p.AddDone(2, 1);
            p.AddTotal(3, step.patchBytesLeft);
        });
    }
    if (step.wholeFiles.Count() > 0) {
        const int depth = trace.Push(steps::RFT);
        int r = MakeTorrent(step, true);
        if (r != 0) {
            return r;
        }
        trace.PopTo(depth);
        trace.Push(steps::SFT);
        if ((r = SelectWholeFiles(step)) != 0) {
            return r;
        }
        trace.PopTo(depth);
        trace.Push(steps::DTF);
        if ((r = deselectLanguages(step.fullTorrent)) != 0) {
            return r;
        }
        trace.PopTo(depth);
        step.fullBytesLeft = step.fullTorrent->GetBytesLeft();
        Progress([&](UpdaterProgress& p) {
            p.AddDone(2, 1);
            p.AddTotal(3, step.fullBytesLeft);
        });
    }
    Progress(3, 1, 0);
    return 0;
}

int PhaseRun::DownloadTorrent(PatchStep& step, bool full, bool levelTexts) {
    ErrorTrace& trace = m_updater.m_trace;
    Torrent* torrent = full ? step.fullTorrent : step.patchTorrent;
    uint64_t& bytesLeft = full ? step.fullBytesLeft : step.patchBytesLeft;
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    const bool repair = &step == m_releaseStep.get();
    const int slot = repair ? 5 : 3;
    const int c = torrent->Start();
    if (c != 0 && c != 5) {
        if (repair || levelTexts) {
            trace.SetDetail("S%d_%u", c, T);
        } else {
            full ? trace.SetDetail("F%d_%u", c, T) : trace.SetDetail("P%d_%u_%u", c, F, T);
        }
        return MapEngineCode(c);
    }
    for (;;) {
        if (m_updater.StopRequested()) {
            return 6;
        }
        std::unique_ptr<TorrentErrorDetail> detail;
        const int e = torrent->GetError(&detail);
        if (e != 0) {
            const bool two = full || repair;
            if (levelTexts && detail) {
                trace.SetDetail("G%d_%d_%u/%s", e, static_cast<int>(detail->m_systemError), T,
                                detail->m_text.c_str());
            } else if (levelTexts) {
                trace.SetDetail("G%d_%u", e, T);
            } else if (detail && !detail->m_address.empty()) {
                two ? trace.SetDetail("G%d_%d_%u/%s", e, static_cast<int>(detail->m_systemError),
                                      T, detail->m_address.c_str())
                    : trace.SetDetail("G%d_%d_%u_%u/%s", e,
                                      static_cast<int>(detail->m_systemError), F, T,
                                      detail->m_address.c_str());
            } else if (detail) {
                two ? trace.SetDetail("G%d_%d_%u", e, static_cast<int>(detail->m_systemError), T)
                    : trace.SetDetail("G%d_%d_%u_%u", e, static_cast<int>(detail->m_systemError),
                                      F, T);
            } else {
                two ? trace.SetDetail("G%d_%u", e, T) : trace.SetDetail("G%d_%u_%u", e, F, T);
            }
            if (detail) {
                trace.SetFileName(detail->m_text.c_str());
                // The engine's file errors (disk full, in use, create, open, read, write)
                // carry the system error of the failed call.
                if (e >= 11 && e <= 16 && detail->m_systemError > 0) {
                    trace.SetCause(static_cast<int>(detail->m_systemError));
                }
            }
            if (e == 18) {
                if (full) {
                    ::unlink(LocalManifestTwin(step.toVersion).c_str());
                    ::unlink(Fmt("%s/Full_%s_%u.torrent", VersionFolder(step.toVersion).c_str(),
                                 m_context.gameId.c_str(), T)
                                 .c_str());
                } else {
                    ::unlink(Fmt("%s/Patch_%s_%u_%u.torrent", VersionFolder(step.toVersion).c_str(),
                                 m_context.gameId.c_str(), F, T)
                                 .c_str());
                }
            }
            return MapEngineCode(e);
        }
        const uint64_t left = torrent->GetBytesLeft();
        Progress([&](UpdaterProgress& p) { p.AddBytesLeftDecrease(slot, bytesLeft, left); });
        if (left == 0) {
            return 0;
        }
        MarkArrivedFiles();
        if (m_updater.PauseOrStop(100)) {
            return 6;
        }
    }
}

void PhaseRun::ReleaseStepTorrents(PatchStep& step) {
    for (Torrent** field : {&step.patchTorrent, &step.fullTorrent}) {
        if (*field != nullptr) {
            (*field)->Stop();
            if (m_session != nullptr) {
                m_session->RemoveTorrent(*field);
            }
            *field = nullptr;
        }
    }
}

PhaseTorrentList PhaseRun::PhaseTorrents() const {
    PhaseTorrentList out;
    for (const auto& step : m_steps) {
        if (step->patchTorrent) out.emplace_back(step->patchTorrent, step->toVersion);
        if (step->fullTorrent) out.emplace_back(step->fullTorrent, step->toVersion);
    }
    if (m_releaseStep && m_releaseStep->fullTorrent) {
        out.emplace_back(m_releaseStep->fullTorrent, m_releaseStep->toVersion);
    }
    return out;
}

void AddTorrentsStatus(const PhaseTorrentList& torrents, QVUpdaterStatus& status) {
    for (const auto& [torrent, version] : torrents) {
        status.m_downloaded += torrent->GetDownloadedBytes();
        status.m_uploaded += torrent->GetUploadedBytes();
        status.m_downloadRate += torrent->GetDownloadRate();
        status.m_uploadRate += torrent->GetUploadRate();
        status.m_httpDownloaded += torrent->GetWebSeedBytes();
        status.m_httpDownloadRate += torrent->GetWebSeedRate();
    }
}

int AddTorrentsFiles(const PhaseTorrentList& torrents, std::vector<TransferFileEntry>& files) {
    for (const auto& [torrent, version] : torrents) {
        TorrentFileInfoList list;
        const int a = torrent->GetFileList(&list);
        if (a != 0) {
            return a;
        }
        for (int32_t i = 0; i < list.Count(); ++i) {
            const TorrentFileInfo* info = list.At(i);
            if (!info->m_selected) {
                continue;  // not fetched in this phase: neither listed nor counted as done
            }
            TransferFileEntry entry;
            entry.path = Fmt("%s/%u/%s", kWorkAreaName, U(version), info->m_path.c_str());
            entry.size = info->m_size;
            entry.done = info->m_done;
            entry.pieces = info->m_piecesSpanned;
            files.push_back(std::move(entry));
        }
    }
    return 0;
}

// A peer met on several torrents is one entry with the sums of its counters.
int AddTorrentsPeers(const PhaseTorrentList& torrents, std::vector<TransferPeerEntry>& peers) {
    std::map<std::string, TransferPeerEntry> byAddress;
    for (const auto& [torrent, version] : torrents) {
        TorrentPeerInfoList list;
        const int a = torrent->GetPeerList(&list);
        if (a != 0) {
            return a;
        }
        for (int32_t i = 0; i < list.Count(); ++i) {
            const TorrentPeerInfo* info = list.At(i);
            TransferPeerEntry& entry = byAddress[info->m_address];
            entry.address = info->m_address;
            entry.downloaded += info->m_received;
            entry.uploaded += info->m_sent;
            entry.receiveRate += info->m_receiveRate;
            entry.sendRate += info->m_sendRate;
        }
    }
    for (auto& [address, entry] : byAddress) {
        peers.push_back(std::move(entry));
    }
    return 0;
}

void PhaseRun::AddStatus(QVUpdaterStatus& status) { AddTorrentsStatus(PhaseTorrents(), status); }

int PhaseRun::AddFiles(std::vector<TransferFileEntry>& files) {
    return AddTorrentsFiles(PhaseTorrents(), files);
}

int PhaseRun::AddPeers(std::vector<TransferPeerEntry>& peers) {
    return AddTorrentsPeers(PhaseTorrents(), peers);
}

void PhaseRun::FreeAll() {
    m_updater.ClearTransferActive();
    for (auto& step : m_steps) {
        ReleaseStepTorrents(*step);
    }
    m_steps.clear();
    if (m_releaseStep) {
        ReleaseStepTorrents(*m_releaseStep);
        m_releaseStep.reset();
    }
    for (auto it = m_manifests.rbegin(); it != m_manifests.rend(); ++it) {
        (*it)->Clear();
        (*it)->Close();
    }
    m_manifests.clear();
}

}  // namespace qv
