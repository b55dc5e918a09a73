// The check phase: read the version state, ask the update server for the addresses and
// the version to reach, and refuse any answer that the later phases could not trust.
#include <cctype>

#include "updater/language_manager.h"
#include "updater/updater.h"
#include "updater/version_info_ini.h"

namespace qv {

namespace {

// Opens a step on the trace; Done closes it. A step left open on return stays on the
// trace: that is the failure path the launcher shows.
class Step {
public:
    Step(ErrorTrace& trace, const char* code) : m_trace(trace) { m_trace.Push(code); }
    int Done(int result) {
        if (result == 0) {
            m_trace.Pop();
        }
        return result;
    }

private:
    ErrorTrace& m_trace;
};

int versionWriteFailure(ErrorTrace& trace, const VersionInfoIni::WriteResult& r,
                        const std::string& path) {
    trace.SetCause(r.cause);
    trace.SetFileName(path.c_str());
    if (r.failed == 'A') {
        trace.SetDetail("A%d", r.error);
    } else {
        trace.SetDetail("W%d", r.error);
    }
    return 17;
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
    {
        Step step(m_trace, steps::RVI);
        const int result = step.Done(ReadVersionInfo());
        if (result != 0) {
            return result;
        }
    }
    {
        Step step(m_trace, steps::CUS);
        const int result = step.Done(ConnectUpdateServer());
        if (result != 0) {
            return result;
        }
    }
    if (!m_repositoryAddress || !m_trackerAddress) {
        Step step(m_trace, steps::RGIU);
        const int result = step.Done(RequestGameInfo());
        if (result != 0) {
            m_client->Disconnect();
            return result;
        }
    }
    {
        const bool forward = m_forwarding != 0;
        Step step(m_trace, forward ? steps::RVIF : steps::RVIR);
        const int result = step.Done(RequestVersion(forward));
        if (result != 0) {
            m_client->Disconnect();
            return result;
        }
    }
    m_client->Disconnect();
    return 0;
}

int Updater::ReadVersionInfo() {
    if (StopRequested()) {
        return 6;
    }
    const std::string path = VersionInfoPath();
    if (path.empty()) {
        return 1;  // the folder and id do not fit a path
    }
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    VersionInfoIni file(path);
    VersionInfoValues v = file.Read();
    if (v.legacyVersion != -1) {
        // An older updater's file: rewrite it in our form, in one atomic step.
        m_localVersion.store(v.legacyVersion, std::memory_order_relaxed);
        m_localIndex.store(0, std::memory_order_relaxed);
        const auto r = file.WriteVersion(v.legacyVersion, 0, m_levelEnabled != 0,
                                         m_localLevel.load(std::memory_order_relaxed),
                                         m_downloadLevel.load(std::memory_order_relaxed), true);
        if (r.failed != 0) {
            return versionWriteFailure(m_trace, r, path);
        }
        v = file.Read();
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
    m_versionStamp = FileStamp(path);
    return 0;
}

int Updater::WriteVersionInfo() {
    const std::string path = VersionInfoPath();
    if (path.empty()) {
        return 1;  // the folder and id do not fit a path
    }
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    const auto r = VersionInfoIni(path).WriteVersion(
        m_localVersion.load(std::memory_order_relaxed),
        m_localIndex.load(std::memory_order_relaxed), m_levelEnabled != 0,
        m_localLevel.load(std::memory_order_relaxed),
        m_downloadLevel.load(std::memory_order_relaxed), false);
    if (r.failed != 0) {
        return versionWriteFailure(m_trace, r, path);
    }
    m_versionStamp = FileStamp(path);
    return 0;
}

int Updater::WriteLangFileCheck(const char* language, int flag) {
    if (!IsSafeName(language, 32)) {
        return 1;
    }
    const std::string path = VersionInfoPath();
    if (path.empty()) {
        return 1;
    }
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    const auto r = VersionInfoIni(path).WriteLangFileCheck(language, static_cast<unsigned>(flag));
    if (r.failed != 0) {
        return versionWriteFailure(m_trace, r, path);
    }
    return 0;
}

void Updater::ClearLangFileCheck() {
    if (m_languages) {
        m_languages->ClearCheckFlags();
    }
    const std::string path = VersionInfoPath();
    if (!path.empty()) {
        std::lock_guard<std::mutex> hold(m_versionFileLock);
        VersionInfoIni(path).RemoveLangFileCheck();
    }
}

int Updater::ConnectUpdateServer() {
    if (!m_client || m_updateServer.empty()) {
        return 3;
    }
    if (StopRequested()) {
        return 6;
    }
    const int code = m_client->Connect(m_updateServer);
    if (code != 0) {
        m_trace.SetDetail("C%d_%s/%s", code, m_client->ErrorText().c_str(),
                          m_client->TriedAddresses().c_str());
        return StopRequested() ? 6 : 9;
    }
    return 0;
}

int Updater::RequestGameInfo() {
    if (!m_client) {
        return 3;
    }
    if (StopRequested()) {
        return 6;
    }
    GameInfoAnswer answer;
    const int code = m_client->RequestGameInfo(m_gameId, answer);
    const std::string tried = m_client->TriedAddresses();
    if (code != 0) {
        m_trace.SetDetail("G%d/%s", code, tried.c_str());
        return StopRequested() ? 6 : 10;
    }
    if (answer.resultCode != 0) {
        m_trace.SetDetail("R%d/%s", answer.resultCode, tried.c_str());
        return answer.resultCode == 2 ? 12 : 11;
    }
    m_repositoryAddress = answer.repositoryAddress;
    m_trackerAddress = answer.trackerAddress;
    if (!m_repositoryAddress || !m_trackerAddress) {
        return 2;
    }
    return 0;
}

namespace {

// The shared checks of the release and forward answers; the answer's numbers are already
// stored. 0 or 11 with the detail set.
int checkVersionAnswer(Updater& u, const VersionAnswer& a, const std::string& tried,
                       bool checkIndex) {
    ErrorTrace& trace = u.m_trace;
    const int version = u.m_serverVersion.load(std::memory_order_relaxed);
    const int index = u.m_serverIndex.load(std::memory_order_relaxed);
    if (version < 1 || (checkIndex && index < 0)) {
        trace.SetDetail("V/%s_%d_%d", tried.c_str(), version, index);
        return 11;
    }
    u.m_updateMode = a.mode;
    if (a.mode == 1) {
        u.m_threshold = a.sequentialThreshold;
    } else if (a.mode == 2) {
        u.m_threshold = a.directThreshold;
    } else {
        trace.SetDetail("M/%s_%d", tried.c_str(), a.mode);
        return 11;
    }
    if (u.m_threshold < 0) {
        trace.SetDetail("T/%s_%d", tried.c_str(), u.m_threshold);
        return 11;
    }
    const std::string hash = a.fileInfoHash.value_or(std::string());
    if (hash.size() != 40) {
        trace.SetDetail("L/%s_%d", tried.c_str(), static_cast<int>(hash.size()));
        return 11;
    }
    if (!isHexDigest(hash)) {
        trace.SetDetail("H/%s_%s", tried.c_str(), hash.c_str());
        return 11;
    }
    u.m_fileInfoHash = hash;
    return 0;
}

}  // namespace

// The release and the forward answers are read alike; only the release answer carries the
// pre-download index.
int Updater::RequestVersion(bool forward) {
    if (!m_client) {
        return 3;
    }
    if (StopRequested()) {
        return 6;
    }
    VersionAnswer answer;
    const int code = forward ? m_client->RequestForwardVersion(m_gameId, answer)
                             : m_client->RequestReleaseVersion(m_gameId, answer);
    const std::string tried = m_client->TriedAddresses();
    if (code != 0) {
        m_trace.SetDetail("G%d/%s", code, tried.c_str());
        return StopRequested() ? 6 : 10;
    }
    if (answer.resultCode != 0) {
        m_trace.SetDetail("R%d/%s", answer.resultCode, tried.c_str());
        return answer.resultCode == 2 ? 12 : 11;
    }
    m_p2pFlag = answer.p2pFlag;
    m_peerCount = answer.peerCount;
    m_serverVersion.store(answer.version, std::memory_order_relaxed);
    m_serverIndex.store(forward ? 0 : answer.index, std::memory_order_relaxed);
    return checkVersionAnswer(*this, answer, tried, !forward);
}

}  // namespace qv
