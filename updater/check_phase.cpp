// The check phase: read the version state, ask the update server for the addresses and
// the version to reach, and refuse any answer that the later phases could not trust.
#include <cctype>

#include "updater/code_maps.h"
#include "updater/language_manager.h"
#include "updater/result_text.h"
#include "updater/updater.h"
#include "updater/version_info_ini.h"

namespace qv {

namespace {

int versionWriteFailure(ErrorTrace& trace, const VersionInfoIni::WriteResult& r,
                        const std::string& path) {
    trace.SetCause(r.cause);
    trace.SetFileName(path.c_str());
    if (r.failed == 'A') {
        trace.SetDetail("A%d", r.error);
    } else {
        trace.SetDetail("W%d", r.error);
    }
    return kQVUpdaterWriteFailed;
}

// A write of a user who may not write the folder fails as that write would, with its cause.
int notWriterFailure(ErrorTrace& trace, int cause, const std::string& path) {
    return versionWriteFailure(trace, {'W', static_cast<int>(FileErrorFromErrno(cause)), cause}, path);
}

// Before a request: the link exists and no stop is asked for.
int readyToAsk(const Updater& u) {
    if (!u.m_client) {
        return kQVUpdaterNoComponent;
    }
    return u.StopRequested() ? kQVUpdaterStopped : kQVUpdaterOk;
}

// What one update-server request came to: the client's failure, the server's refusal, or
// kQVUpdaterOk when the answer's fields may be read. The detail says which.
int requestOutcome(Updater& u, int code, int serverResult, const std::string& tried) {
    if (code != 0) {
        u.m_trace.SetDetail("G%d/%s", code, tried.c_str());
        return u.StopRequested() ? kQVUpdaterStopped : kQVUpdaterRequestFailed;
    }
    if (serverResult != 0) {
        u.m_trace.SetDetail("R%d/%s", serverResult, tried.c_str());
        return serverResult == kServerAnswerBusy ? kQVUpdaterServerBusy : kQVUpdaterAnswerRefused;
    }
    return kQVUpdaterOk;
}

// One update-server request, asked only when ready; tried gets the addresses the client
// tried. What it came to, as requestOutcome says.
template <class Answer, class Request>
int askServer(Updater& u, const Request& request, Answer& answer, std::string& tried) {
    if (const int ready = readyToAsk(u); ready != kQVUpdaterOk) {
        return ready;
    }
    const int code = request(answer);
    tried = u.m_client->TriedAddresses();
    return requestOutcome(u, code, answer.resultCode, tried);
}

bool isHexDigest(const std::string& text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int Updater::RunCheckPhase() {
    int result = m_trace.RunStep(steps::RVI, [&] { return ReadVersionInfo(); });
    if (result == kQVUpdaterOk) {
        result = m_trace.RunStep(steps::CUS, [&] { return ConnectUpdateServer(); });
    }
    if (result != kQVUpdaterOk) {
        return result;  // no connection to close
    }
    if (!m_repositoryAddress || !m_trackerAddress) {
        result = m_trace.RunStep(steps::RGIU, [&] { return RequestGameInfo(); });
    }
    if (result == kQVUpdaterOk) {
        const bool forward = m_forwarding != 0;
        result = m_trace.RunStep(forward ? steps::RVIF : steps::RVIR,
                                 [&] { return RequestVersion(forward); });
    }
    m_client->Disconnect();
    // Damage at the version file's name ends the check, named, once the server has said the
    // release: a verify's repair can then follow and write the file anew.
    if (result == kQVUpdaterOk && m_versionDamage.load() != 0) {
        result = m_trace.RunStep(steps::RVI, [&] { return VersionFileDamaged(); });
    }
    return result;
}

int Updater::VersionFileDamaged() {
    const int cause = m_versionDamage.load();
    m_trace.SetDetail("D%d", MapErrnoCode(cause));
    m_trace.SetCause(cause);
    Folder opened;
    const Folder& game = VersionFolder(opened);
    LinkRefusal why = LinkRefusal::NotOwn;
    const std::string link = cause == ELOOP || cause == ENOTDIR ? FindLinkOnPath(game, VersionInfoName(), &why)
                                                                : std::string();
    m_trace.SetFileName(link.empty() ? VersionInfoPath().c_str() : link.c_str());
    if (!link.empty()) {
        m_trace.SetCause(ELOOP);
        if (why == LinkRefusal::TooManyLinks) SetPhaseMessage(kLinkWayTooLongText);
    } else if (cause == EINVAL) {
        SetPhaseMessage(kNotPlainFileText);
    }
    return kQVUpdaterOpenFailed;
}

int Updater::ReadVersionInfo() {
    if (StopRequested()) {
        return kQVUpdaterStopped;
    }
    const std::string path = VersionInfoPath();
    if (path.empty()) {
        return kQVUpdaterBadArgument;  // the folder and id do not fit a path
    }
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    Folder opened;
    const Folder& game = VersionFolder(opened);
    VersionInfoIni file(game, VersionInfoName());
    VersionInfoValues v = file.Read();
    m_versionDamage.store(v.damage);
    m_legacyVersionFile = v.legacyVersion != -1;
    FolderLock lock;
    LockResult writer = LockResult::Failed;
    if (m_legacyVersionFile) {
        writer = LockForVersionWrite(game, lock, std::chrono::milliseconds(0)).result;
    }
    if (writer == LockResult::Taken || writer == LockResult::Unsupported) {
        // An older updater's file: rewritten in our form, in one atomic step, under the
        // folder's lock.
        m_localVersion.store(v.legacyVersion, std::memory_order_relaxed);
        m_localIndex.store(0, std::memory_order_relaxed);
        const auto r = file.WriteVersion(v.legacyVersion, 0, m_levelEnabled != 0,
                                         m_localLevel.load(std::memory_order_relaxed),
                                         m_downloadLevel.load(std::memory_order_relaxed), true);
        if (r.failed != 0) {
            return versionWriteFailure(m_trace, r, path);
        }
        m_legacyVersionFile = false;
        v = file.Read();
    } else if (m_legacyVersionFile) {
        // Another writer holds the folder (or this user may not write it): the file is taken
        // as that form would say, and the rewrite left to the next writer, which reads the file
        // again when its phase takes the lock.
        v.globalVersion = v.legacyVersion;
        v.downloadIndex = 0;
    }
    int localVersion = v.globalVersion;
    int localIndex = v.downloadIndex;
    m_forwarding = v.forwarding;

    if (m_levelEnabled != 0) {
        uint32_t local = static_cast<uint32_t>(v.localLevel);
        uint32_t download = static_cast<uint32_t>(v.downloadLevel);
        if (local > m_levelCount || local == 0) {
            local = localVersion == 0 ? 1u : m_levelCount;
        }
        if (download > m_levelCount || local == m_levelCount || local > download) {
            download = 0;
        }
        const uint32_t force = static_cast<uint32_t>(v.forceLevel);
        if (force != 0) {
            download = m_levelCount;
        }
        m_localLevel.store(local, std::memory_order_relaxed);
        m_downloadLevel.store(download, std::memory_order_relaxed);
        m_forceLevel.store(force, std::memory_order_relaxed);
    }

    if (localVersion < 0) {
        localVersion = 0;
        localIndex = 0;
    } else if (localIndex < 0) {
        localIndex = 0;
    }
    m_localVersion.store(localVersion, std::memory_order_relaxed);
    m_localIndex.store(localIndex, std::memory_order_relaxed);
    m_versionStamp = FileStamp(game, VersionInfoName());
    return kQVUpdaterOk;
}

int Updater::WriteVersionInfo(bool anew) {
    const std::string path = VersionInfoPath();
    if (path.empty()) {
        return kQVUpdaterBadArgument;  // the folder and id do not fit a path
    }
    if (!m_writesFolder) {
        // Only the folder's writer rewrites it: another writer may be changing the folder. A
        // user who may not write the folder fails here as its write would.
        return notWriterFailure(m_trace, m_notWriterCause, path);
    }
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    Folder opened;
    const Folder& game = VersionFolder(opened);
    const auto r = VersionInfoIni(game, VersionInfoName()).WriteVersion(
        m_localVersion.load(std::memory_order_relaxed),
        m_localIndex.load(std::memory_order_relaxed), m_levelEnabled != 0,
        m_localLevel.load(std::memory_order_relaxed),
        m_downloadLevel.load(std::memory_order_relaxed), false, anew);
    if (r.failed != 0) {
        return versionWriteFailure(m_trace, r, path);
    }
    if (anew) m_versionDamage.store(0);
    m_versionStamp = FileStamp(game, VersionInfoName());
    return kQVUpdaterOk;
}

const Folder& Updater::VersionFolder(Folder& opened) {
    if (m_game.Valid()) {
        return m_game;
    }
    // Outside a phase (the check, a language chosen in the launcher's settings): opened once
    // here, and the lock, the read and the write all go through this one descriptor.
    // Its own name and the folders above it are judged as the phase's lock judges them.
    std::string refused;
    opened = Folder::OpenJudged(m_installDir, false, &refused);
    if (opened.Valid()) opened.HoldOwnLinks({}, 0);
    return opened;
}

GameFolderLock Updater::LockForVersionWrite(const Folder& game, FolderLock& lock, std::chrono::milliseconds wait) {
    GameFolderLock taken;
    taken.result = LockResult::Taken;
    if (m_writesFolder) {
        return taken;  // a phase of this updater holds the lock, and keeps it until this write ends
    }
    if (!game.Valid()) {
        // Named for the message only: nothing is reached through this second look.
        std::string refused;
        LinkRefusal why = LinkRefusal::NotOwn;
        if (errno == ELOOP && !Folder::OpenJudged(m_installDir, false, &refused, &why).Valid() && !refused.empty()) {
            return RefusedGameFolderLink(std::move(refused), why);
        }
        return taken;  // no folder to lock: the write fails on its own, naming its cause
    }
    return LockGameFolder(game, lock, nullptr, wait);
}

int Updater::WriteLangFileCheck(const char* language, int flag) {
    if (!IsSafeName(language, 32)) {
        return kQVUpdaterBadArgument;
    }
    const std::string path = VersionInfoPath();
    if (path.empty()) {
        return kQVUpdaterBadArgument;
    }
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    Folder opened;
    const Folder& game = VersionFolder(opened);
    FolderLock lock;
    const GameFolderLock taken = LockForVersionWrite(game, lock, kFolderLockWait);
    if (taken.result == LockResult::NotWriter) {
        return notWriterFailure(m_trace, lock.Error() != 0 ? lock.Error() : EACCES, path);
    }
    if (taken.Result() != kQVUpdaterOk) {
        m_trace.Push(steps::LCK);
        SayLockRefusal(taken);
        return taken.Result();
    }
    const auto r = VersionInfoIni(game, VersionInfoName()).WriteLangFileCheck(language, static_cast<unsigned>(flag));
    if (r.failed != 0) {
        return versionWriteFailure(m_trace, r, path);
    }
    return kQVUpdaterOk;
}

void Updater::ClearLangFileCheck() {
    if (m_languages) {
        m_languages->ClearCheckFlags();
    }
    const std::string path = VersionInfoPath();
    if (!path.empty() && m_writesFolder) {  // only the folder's writer rewrites the file
        std::lock_guard<std::mutex> hold(m_versionFileLock);
        Folder opened;
        VersionInfoIni(VersionFolder(opened), VersionInfoName()).RemoveLangFileCheck();
    }
}

int Updater::ConnectUpdateServer() {
    if (!m_client || m_updateServer.empty()) {
        return kQVUpdaterNoComponent;
    }
    if (StopRequested()) {
        return kQVUpdaterStopped;
    }
    const int code = m_client->Connect(m_updateServer);
    if (code != 0) {
        m_trace.SetDetail("C%d_%s/%s", code, m_client->ErrorText().c_str(),
                          m_client->TriedAddresses().c_str());
        return StopRequested() ? kQVUpdaterStopped : kQVUpdaterConnectFailed;
    }
    return kQVUpdaterOk;
}

int Updater::RequestGameInfo() {
    GameInfoAnswer answer;
    std::string tried;
    const int outcome = askServer(
        *this, [this](GameInfoAnswer& a) { return m_client->RequestGameInfo(m_gameId, a); }, answer, tried);
    if (outcome != kQVUpdaterOk) {
        return outcome;
    }
    m_repositoryAddress = answer.repositoryAddress;
    m_trackerAddress = answer.trackerAddress;
    if (!m_repositoryAddress || !m_trackerAddress) {
        return kQVUpdaterNoMemory;
    }
    return kQVUpdaterOk;
}

namespace {

// The shared checks of the release and forward answers; the answer's numbers are already
// stored. kQVUpdaterOk, or kQVUpdaterAnswerRefused with the detail set.
int checkVersionAnswer(Updater& u, const VersionAnswer& a, const std::string& tried,
                       bool checkIndex) {
    ErrorTrace& trace = u.m_trace;
    const int version = u.m_serverVersion.load(std::memory_order_relaxed);
    const int index = u.m_serverIndex.load(std::memory_order_relaxed);
    if (version < 1 || (checkIndex && index < 0)) {
        trace.SetDetail("V/%s_%d_%d", tried.c_str(), version, index);
        return kQVUpdaterAnswerRefused;
    }
    u.m_updateMode = a.mode;
    if (a.mode == 1) {
        u.m_threshold = a.sequentialThreshold;
    } else if (a.mode == 2) {
        u.m_threshold = a.directThreshold;
    } else {
        trace.SetDetail("M/%s_%d", tried.c_str(), a.mode);
        return kQVUpdaterAnswerRefused;
    }
    if (u.m_threshold < 0) {
        trace.SetDetail("T/%s_%d", tried.c_str(), u.m_threshold);
        return kQVUpdaterAnswerRefused;
    }
    const std::string hash = a.fileInfoHash.value_or(std::string());
    if (hash.size() != 40) {
        trace.SetDetail("L/%s_%d", tried.c_str(), static_cast<int>(hash.size()));
        return kQVUpdaterAnswerRefused;
    }
    if (!isHexDigest(hash)) {
        trace.SetDetail("H/%s_%s", tried.c_str(), hash.c_str());
        return kQVUpdaterAnswerRefused;
    }
    u.m_fileInfoHash = hash;
    return kQVUpdaterOk;
}

}  // namespace

// The release and the forward answers are read alike; only the release answer carries the
// pre-download index.
int Updater::RequestVersion(bool forward) {
    VersionAnswer answer;
    std::string tried;
    const int outcome = askServer(
        *this,
        [this, forward](VersionAnswer& a) {
            return forward ? m_client->RequestForwardVersion(m_gameId, a) : m_client->RequestReleaseVersion(m_gameId, a);
        },
        answer, tried);
    if (outcome != kQVUpdaterOk) {
        return outcome;
    }
    m_p2pFlag = answer.p2pFlag;
    m_peerCount = answer.peerCount;
    m_serverVersion.store(answer.version, std::memory_order_relaxed);
    m_serverIndex.store(forward ? 0 : answer.index, std::memory_order_relaxed);
    return checkVersionAnswer(*this, answer, tried, !forward);
}

}  // namespace qv
