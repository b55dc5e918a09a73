// The work area "$Patch$" (a folder per version below the install folder) and what fills
// it from the repository: the fetch of one file with its retries, the fetch and unpacking
// of a packed file, the folders, and the removal of the area once a phase is done.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "p2p/lzma_file.h"
#include "platform/files.h"
#include "updater/code_maps.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"

namespace qv {

namespace {

std::string AddressText(const std::string& ip) {
    in_addr address{};
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        return std::string();
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&address.s_addr);
    const uint32_t value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                           uint32_t{b[3]} << 24;
    return PhaseText("%08x", value);
}

}  // namespace

int PhaseRun::FetchFile(const std::string& target, const std::string& url) {
    ErrorTrace& trace = m_updater.m_trace;
    if (url.empty() || target.empty()) {
        return kQVUpdaterBadArgument;
    }
    HttpDownloader* http = m_updater.m_http.get();
    if (http == nullptr) {
        return kQVUpdaterNoComponent;
    }
    const unsigned v = U(trace.m_value);
    for (int attempt = 1; attempt <= kFetchAttempts; ++attempt) {
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
        const int d = http->Get(url.c_str());
        if (d != kHttpOk) {
            if (attempt < kFetchAttempts && d != kHttpCancelled) {
                continue;
            }
            trace.SetDetail("D%d_%d_%u/%s", d, http->LastResult(), v,
                            AddressText(http->PrimaryIp()).c_str());
            switch (d) {
            case 2: return kQVUpdaterNoMemory;
            case kHttpNotInitialized: return kQVUpdaterNoComponent;
            case kHttpCancelled: return kQVUpdaterStopped;
            case kHttpFailed: return kQVUpdaterFetchFailed;
            default: return kQVUpdaterBadArgument;
            }
        }
        if (http->ResponseCode() != 200) {
            if (attempt < kFetchAttempts) {
                continue;
            }
            trace.SetDetail("R%d_%u/%s", http->ResponseCode(), v,
                            AddressText(http->PrimaryIp()).c_str());
            return kQVUpdaterFetchFailed;
        }
        break;
    }
    // The body reaches the disk under a temporary name and takes the target's name only
    // when whole, so a killed fetch never leaves a file that looks complete.
    const std::string below = BelowGame(target);
    if (const int cleared = ClearWorkWay(trace, target); cleared != 0) {
        return cleared;
    }
    ChangeModeIn(m_game, below, 0644);
    FileError error = FileError::Ok;
    WriteStage stage = WriteStage::Create;
    if (!AtomicWriteFileIn(m_game, below, http->Body(), &error, -1, &stage)) {
        const int e = errno;
        RemoveFileIn(m_game, below);
        trace.SetFileName(target.c_str());
        // A file that could not be made is 14 (13 on a full disk, 24 when in use); one
        // made but not written whole, or not put in place, is 17 (13 on a full disk).
        const char letter = stage == WriteStage::Create ? 'C' : 'W';
        trace.SetDetail("%c%d_%u", letter, Cause(trace, e), v);
        if (error == FileError::NoSpace) {
            return kQVUpdaterDiskFull;
        }
        if (stage == WriteStage::Create) {
            return error == FileError::Busy ? kQVUpdaterSharingViolation : kQVUpdaterCreateFailed;
        }
        return kQVUpdaterWriteFailed;
    }
    return 0;
}

int PhaseRun::FetchPackedFile(const std::string& url, const std::string& target, uint64_t maxSize) {
    if (url.empty() || target.empty()) {
        return kQVUpdaterBadArgument;
    }
    const std::string packed = target + ".zip";
    const int fetched = FetchFile(packed, url);
    if (fetched != 0) {
        return fetched;
    }
    if (const int cleared = ClearWorkWay(m_updater.m_trace, target); cleared != 0) {
        RemoveFileIn(m_game, BelowGame(packed));
        return cleared;
    }
    uint32_t extra = 0;
    LzmaUnpackLimits limits;
    limits.maxSize = maxSize;
    limits.stopRequested = [this] { return m_updater.StopRequested(); };
    limits.mode = kStagedFileMode;
    const ReadOpen opened = OpenForReading(packed);
    const int fd = opened.fd;
    const int openErr = opened.err;
    const int c = fd < 0 ? kLzmaOpenFailed
                         : DecompressLzmaFrom({fd}, m_game, BelowGame(target), kUnpackBufferBytes, &extra, {}, limits);
    if (fd < 0) {
        extra = static_cast<uint32_t>(openErr);
    } else {
        ::close(fd);
    }
    RemoveFileIn(m_game, BelowGame(packed));
    if (c != 0) {
        m_updater.m_trace.SetDetail("Z%d_%d_%u", c, static_cast<int>(extra),
                                    U(m_updater.m_trace.m_value));
        if (UnpackCodeCarriesErrno(c)) m_updater.m_trace.SetCause(static_cast<int>(extra));
        m_updater.m_trace.SetFileName(target.c_str());
        return MapUnpackCode(c);
    }
    return 0;
}

// The release manifest is trusted only once its digest matches the one the update server
// sent; a manifest that does not is deleted and never used.
int PhaseRun::FetchServerManifest(int version, const std::string* digest) {
    ErrorTrace& trace = m_updater.m_trace;
    const std::string twin = LocalManifestTwin(version);
    int r = Step(trace, steps::CPD, [&] { return CreatePatchFolder(version); });
    if (r != 0) {
        return r;
    }
    const std::string url = RepositoryVersion(version) + "/Patch/FileInfoMap_" + m_context.gameId +
                            "_" + std::to_string(version) + ".dat.zip";
    r = Step(trace, steps::DDF, [&] { return FetchPackedFile(url, twin, FileInfoMap::kMaxFileBytes); });
    if (r != 0 || digest == nullptr) {
        return r;
    }
    return Step(trace, steps::HF3, [&] {
        int status = 0;
        const int c = CheckFile(*digest, twin, 0, true, &status);
        if (c != 0 || status != 0) {
            RemoveFileIn(m_game, BelowGame(twin));
        }
        return c != 0 ? c : status;
    });
}

int PhaseRun::CreateInstallFolder() {
    if (m_game.Valid()) {
        return 0;  // held since the lock (or the phase's start): its path is not walked again
    }
    if (m_context.installDir.empty()) {
        return kQVUpdaterNoComponent;
    }
    if (m_context.installDir.front() != '/') {
        m_updater.m_trace.SetDetail("C");
        m_updater.m_trace.SetFileName(m_context.installDir.c_str());
        return kQVUpdaterCreateFailed;
    }
    // Made from its held parents where it is missing, every link on its way judged, and held
    // for the rest of the run: what is checked below it stays what is written.
    std::string refused;
    m_game = OpenGameFolder(m_context.installDir, &refused);
    if (!m_game.Valid()) {
        m_updater.m_trace.SetDetail("C%d", Cause(m_updater.m_trace, errno));
        m_updater.m_trace.SetFileName(refused.empty() ? m_context.installDir.c_str() : refused.c_str());
        return kQVUpdaterCreateFailed;
    }
    m_game.HoldOwnLinks(kWorkAreaName);
    return 0;
}

int PhaseRun::CreatePatchFolder(int version) {
    if (version < 1) {
        return kQVUpdaterBadArgument;
    }
    // Every file of the version (manifest, torrents, packed files, staged results) is
    // written below this folder, which is made a work area's: no link is followed on its way,
    // and whatever sits at its name or the work area's that the player's runs did not make (a
    // pipe, a socket, a file, a link, a folder he may not fill) is cleared and made anew. What
    // is below it is judged by each open that reaches it, which clears it in turn.
    ErrorTrace& trace = m_updater.m_trace;
    const int value = trace.m_value;
    trace.m_value = version;
    const int r = ClearWorkWay(trace, VersionFolder(version), WorkEntry::Folder);
    trace.m_value = value;
    return r;
}

int PhaseRun::RemoveWorkArea() {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    if (!m_updater.m_writesFolder) {
        return 0;  // only the folder's writer: another writer's files may be in the making there
    }
    const int server = m_updater.m_serverVersion.load();
    if (server <= 0) {
        return 0;
    }
    for (int v = 1; v <= server; ++v) {
        DeleteTree(VersionFolder(v));
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
    }
    RemoveEmptyFolderIn(m_game, kWorkAreaName);
    return 0;
}

// Removes a folder's tree below the game folder. Entries are examined with lstat and
// removed relative to their folder's descriptor, so a symbolic link is removed itself and
// never followed, at any level, also above the folder.
int PhaseRun::DeleteTree(const std::string& folder) {
    if (folder.empty()) {
        return kQVUpdaterBadArgument;
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const auto stop = [this] { return m_updater.StopRequested(); };
    if (!RemoveTreeIn(m_game, BelowGame(folder), stop) && errno == EINTR && stop()) {
        return kQVUpdaterStopped;
    }
    return 0;
}

}  // namespace qv
