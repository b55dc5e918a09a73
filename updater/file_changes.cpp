// The file checks and the three file changes of the phases (whole file, delta, delete):
// a file is made as a staged copy in the work area, checked against the manifest's size
// and SHA-1, synced, and only then renamed over the installed file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "p2p/lzma_file.h"
#include "p2p/sha1.h"
#include "platform/files.h"
#include "updater/code_maps.h"
#include "updater/delta_decoding.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"

namespace qv {

namespace {

bool SyncFile(const Folder& game, const std::string& relative) {
    const ReadOpen opened = OpenPlainFileIn(game, relative);
    if (opened.at != AtName::Plain) {
        return false;
    }
    const int fd = opened.fd;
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

}  // namespace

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
        *status = kQVUpdaterSizeMismatch;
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
        *status = kQVUpdaterDigestMismatch;
        return false;
    }
    return true;
}

}  // namespace

int PhaseRun::CheckFileOn(ErrorTrace& trace, const std::string& sha1, const std::string& path,
                          uint64_t size, bool wantDigest, int* status) {
    if (path.empty() || status == nullptr || (wantDigest && sha1.empty())) {
        return kQVUpdaterBadArgument;
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const unsigned v = U(trace.m_value);
    const ReadOpen opened = OpenForReading(path);
    if (opened.at != AtName::Plain) {
        const int e = MapErrnoCode(opened.err);
        trace.SetDetail("O%d_%u", e, v);
        // Whatever is at the name but a plain file the player can read (another user's link
        // there or at a folder's, a pipe, a socket, a device, a folder, a file he may not
        // read) is a damaged file: the repair replaces it, never reads it.
        if (opened.at != AtName::Failed) {
            *status = kQVUpdaterFileMissing;
            return 0;
        }
        trace.SetCause(opened.err);
        return e == 32 ? kQVUpdaterSharingViolation : kQVUpdaterOpenFailed;
    }
    const int fd = opened.fd;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (size != 0 || wantDigest) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            trace.SetDetail("G%d_%u", Cause(trace, errno), v);
            return kQVUpdaterReadFailed;
        }
        if (!SizeMatches(trace, size, static_cast<uint64_t>(st.st_size), status)) {
            return 0;
        }
    }
    if (wantDigest) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDigestChunkBytes]);
        if (!buffer) {
            return kQVUpdaterNoMemory;
        }
        Sha1Hasher hasher;
        for (;;) {
            if (m_updater.StopRequested()) {
                return kQVUpdaterStopped;
            }
            const ssize_t n = ::read(fd, buffer.get(), kDigestChunkBytes);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                trace.SetDetail("R%d_%u", Cause(trace, errno), v);
                return kQVUpdaterReadFailed;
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
    // The packed file, or its volumes, opened below the held folder as every reader's are.
    struct Volumes {
        std::vector<int> fds;
        ~Volumes() {
            for (const int fd : fds) ::close(fd);
        }
    } volumes;
    const ReadOpen whole = OpenForReading(packed);
    if (whole.at == AtName::Plain) {
        volumes.fds.push_back(whole.fd);
    } else {
        const int e = MapErrnoCode(whole.err);
        if (whole.at == AtName::Failed) {
            if (fromVersion >= 0) {
                trace.SetDetail("O%d_%u_%u", e, U(fromVersion), U(toVersion));
            } else {
                trace.SetDetail("O%d_%u", e, U(toVersion));
            }
            return e == 32 ? kQVUpdaterSharingViolation : kQVUpdaterOpenFailed;
        }
        trace.Push(steps::UZ);
        while (volumes.fds.size() < 99) {
            const ReadOpen volume = OpenForReading(LzmaVolumeName(packed, U(volumes.fds.size() + 1)));
            if (volume.at != AtName::Plain) {
                break;
            }
            volumes.fds.push_back(volume.fd);
        }
        if (volumes.fds.empty()) {
            trace.SetDetail("F%d_%u", 2, U(trace.m_value));
            return kQVUpdaterFetchFailed;
        }
        trace.Pop();
    }
    if (const int cleared = ClearWorkWay(trace, target); cleared != 0) {
        return cleared;
    }
    uint32_t extra = 0;
    LzmaUnpackLimits limits;
    limits.maxSize = maxSize;
    limits.stopRequested = [this] { return m_updater.StopRequested(); };
    // An unpacked delta is scratch: the decoder reads it once and it is deleted; what is
    // checked and synced before anything is replaced is the file the delta builds.
    limits.durable = fromVersion < 0;
    limits.seen = std::move(seen);
    limits.mode = kStagedFileMode;
    const int c = DecompressLzmaFrom(volumes.fds, m_game, BelowGame(target), kUnpackBufferBytes, &extra, {}, limits);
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
    if (ThereBelowGame(wanted) || m_manifests.empty()) {
        return;
    }
    const FileInfo* installed = m_manifests[0]->Find(entry.m_filePath.c_str());
    if (installed == nullptr || installed->m_filePath == entry.m_filePath) {
        return;
    }
    const std::string old = BelowGame(InstalledPath(installed->m_filePath));
    const std::string below = BelowGame(wanted);
    struct stat st{};
    if (StatIn(m_game, old, st) && S_ISREG(st.st_mode)) {
        MakeFolderIn(m_game, BelowGame(ParentFolder(wanted)));
        RenameIn(m_game, old, m_game, below);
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
    return PhaseText("%s/Patch/Zip/%s", VersionFolder(toVersion).c_str(),
               ManifestPathToRelative(entry.m_filePath).c_str());
}

std::string PhaseRun::DeltaStage(const FileInfo& entry, int toVersion, int fromVersion) const {
    return PhaseText("%s/Patch/%u/%s", VersionFolder(toVersion).c_str(), U(fromVersion),
               ManifestPathToRelative(entry.m_filePath).c_str());
}

// The source of a delta is the installed file under the spelling the local manifest knows.
std::string PhaseRun::DeltaSource(const FileInfo& entry) const {
    std::string source = InstalledPath(entry.m_filePath);
    if (!ThereBelowGame(source) && !m_manifests.empty()) {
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
        checked = kQVUpdaterBadArgument;
    } else if (m_updater.StopRequested()) {
        checked = kQVUpdaterStopped;
    } else if (SizeMatches(trace, entry.m_fileSize, written.size, &status)) {
        DigestMatches(trace, entry.m_sha1Text, written.sha1.Final(), &status);
    }
    if (checked != 0 || status != 0) {
        RemoveFileIn(m_game, BelowGame(staged));
        return checked != 0 ? checked : status;
    }
    trace.Pop();
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    if (!SyncFile(m_game, BelowGame(staged))) {
        // A file system that allocates late finds the disk full only here.
        const int err = errno;
        ChangeDetail(trace, 'M', Cause(trace, err), toVersion, fromVersion);
        return err == ENOSPC || err == EDQUOT ? kQVUpdaterDiskFull : kQVUpdaterWriteFailed;
    }
    return 0;
}

int PhaseRun::StageWholeFile(ErrorTrace& trace, const FileInfo& entry, int toVersion) {
    const std::string staged = WholeFileStage(entry, toVersion);
    if (staged.empty()) {
        return kQVUpdaterBadArgument;
    }
    WrittenBytes written;
    const int unpacked = Unpack(trace, staged + ".zip", staged, toVersion, -1, entry.m_fileSize,
                                written.Observer());
    if (unpacked != 0) {
        return unpacked;
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    return CheckStagedFile(trace, staged, entry, toVersion, -1, written);
}

int PhaseRun::StageDelta(ErrorTrace& trace, const FileInfo& entry, int toVersion, int fromVersion,
                         const std::string& source) {
    const std::string output = DeltaStage(entry, toVersion, fromVersion);
    if (output.empty()) {
        return kQVUpdaterBadArgument;
    }
    const std::string delta = output + ".dlt";
    const int unpacked =
        Unpack(trace, delta + ".zip", delta, toVersion, fromVersion, DeltaSizeBound(entry.m_fileSize));
    if (unpacked != 0) {
        return unpacked;
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    int detail = 0;
    WrittenBytes written;
    // The source is read only as a plain file the player can read: anything else at its name
    // (another user's link there or at a folder's on its way, a pipe, a socket, a device, a
    // folder, a file he may not read) is a damaged file that is fetched whole, never a source.
    struct Inputs {
        int source = -1;
        int delta = -1;
        ~Inputs() {
            if (source >= 0) ::close(source);
            if (delta >= 0) ::close(delta);
        }
    } in;
    const ReadOpen sourceOpened = OpenForReading(source);
    in.source = sourceOpened.fd;
    const int sourceErr = sourceOpened.at == AtName::Damaged ? ENOENT : sourceOpened.err;
    const ReadOpen deltaOpened = OpenForReading(delta);
    in.delta = deltaOpened.fd;
    const int deltaErr = deltaOpened.err;
    if (const int cleared = ClearWorkWay(trace, output); cleared != 0) {
        RemoveFileIn(m_game, BelowGame(delta));
        return cleared;
    }
    const int c = DecodeDelta(DeltaInput::Opened(in.source, sourceErr), DeltaInput::Opened(in.delta, deltaErr), m_game,
                              BelowGame(output), &detail, nullptr, entry.m_fileSize, written.Observer());
    RemoveFileIn(m_game, BelowGame(delta));
    if (c != 0) {
        RemoveFileIn(m_game, BelowGame(output));
        trace.SetDetail("V%d_%d_%u_%u", c, detail, U(fromVersion), U(toVersion));
        if (detail != 0) {
            trace.SetCause(ErrnoOf(static_cast<FileError>(detail)));
        }
        return MapDeltaCode(c);
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    return CheckStagedFile(trace, output, entry, toVersion, fromVersion, written);
}

// Puts a checked staged result in the installed file's place.
int PhaseRun::PlaceStagedFile(const std::string& staged, const FileInfo& entry, int toVersion,
                              int fromVersion) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const std::string target = InstalledPath(entry.m_filePath);
    const std::string below = BelowGame(target);
    const std::string stagedBelow = BelowGame(staged);
    const std::string folder = ParentFolder(target);
    // Damage at the file's name (another user's link there or at a folder's on its way, a
    // pipe, a socket, a device, a folder) goes, never written through, and the release's file
    // takes its place; a plain file the player cannot read is replaced by the rename.
    if (!RemoveDamageIn(m_game, below)) {
        trace.SetDetail("C%d_%u", Cause(trace, errno), U(toVersion));
        trace.SetFileName(target.c_str());
        return kQVUpdaterCreateFailed;
    }
    if (!MakeFolderIn(m_game, BelowGame(folder))) {
        trace.SetDetail("C%d_%u", Cause(trace, errno), U(toVersion));
        trace.SetFileName(folder.c_str());
        return kQVUpdaterCreateFailed;
    }
    AdoptPathCase(entry);
    struct stat st{};
    if (StatIn(m_game, below, st)) {
        if (S_ISDIR(st.st_mode)) {
            // A folder stands where the file belongs (empty or not, it is never replaced):
            // the cause says so rather than a bare "could not be written".
            trace.SetCause(EISDIR);
            trace.SetFileName(target.c_str());
            ChangeDetail(trace, 'O', 5, toVersion, fromVersion);
            return kQVUpdaterWriteFailed;
        }
    }
    // The staged file was private (kStagedFileMode) until now: the replacement takes the
    // installed file's permissions (an executable stays one, a private file stays private),
    // a new file the default a file made here gets, and in a shared install the group keeps
    // its access to it (SetPlacedModeIn).
    if (!SetPlacedModeIn(m_game, below, stagedBelow, static_cast<int>(DefaultFileMode()))) {
        ChangeDetail(trace, 'A', Cause(trace, errno), toVersion, fromVersion);
        return kQVUpdaterWriteFailed;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && !MakeWritableIn(m_game, below)) {
        ChangeDetail(trace, 'A', Cause(trace, errno), toVersion, fromVersion);
        return kQVUpdaterWriteFailed;
    }
    // The old file stays open across the rename and is closed on the closer's thread:
    // freeing its blocks would otherwise hold up the next file's placement.
    const int old = S_ISREG(st.st_mode) ? OpenPlainFileIn(m_game, below).fd : -1;
    FileError error = FileError::Ok;
    if (!ReplaceFileIn(m_game, stagedBelow, m_game, below, &error,
                       m_placed.open ? FolderSync::Later : FolderSync::Now)) {
        const int e = Cause(trace, errno);
        if (old >= 0) {
            ::close(old);
        }
        ChangeDetail(trace, 'M', e, toVersion, fromVersion);
        return error == FileError::Busy ? kQVUpdaterSharingViolation : kQVUpdaterWriteFailed;
    }
    m_replaced.Add(old);
    if (m_placed.open) {
        if (std::find(m_placed.folders.begin(), m_placed.folders.end(), folder) == m_placed.folders.end()) {
            m_placed.folders.push_back(folder);
        }
        ++m_placed.files;
    }
    return 0;
}

int PhaseRun::DeleteInstalledFile(const std::string& manifestPath) {
    if (manifestPath.empty()) {
        return kQVUpdaterBadArgument;
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const std::string path = BelowGame(InstalledPath(manifestPath));
    // Damage at the name (another user's link on the way, a pipe, a folder) is a damaged part
    // of the install, never a way to a file: it goes itself (nothing is removed through it).
    if (!RemoveDamageIn(m_game, path)) {
        const int e = Cause(m_updater.m_trace, errno);
        m_updater.m_trace.SetDetail("O%d_%u", e, U(m_updater.m_trace.m_value));
        return kQVUpdaterWriteFailed;
    }
    struct stat st{};
    if (!StatIn(m_game, path, st)) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return 0;  // a file that does not exist counts as deleted
        }
        // A link in place of one of its folders: the file is out of reach, not gone.
        const int e = Cause(m_updater.m_trace, errno);
        m_updater.m_trace.SetDetail("O%d_%u", e, U(m_updater.m_trace.m_value));
        return kQVUpdaterWriteFailed;
    }
    if (S_ISDIR(st.st_mode)) {
        m_updater.m_trace.SetCause(EISDIR);
        m_updater.m_trace.SetDetail("O%d_%u", 5, U(m_updater.m_trace.m_value));
        return kQVUpdaterWriteFailed;
    }
    if (!RemoveFileIn(m_game, path)) {
        const int e = Cause(m_updater.m_trace, errno);
        m_updater.m_trace.SetDetail("O%d_%u", e, U(m_updater.m_trace.m_value));
        return e == 32 ? kQVUpdaterSharingViolation : kQVUpdaterWriteFailed;
    }
    return 0;
}

}  // namespace qv
