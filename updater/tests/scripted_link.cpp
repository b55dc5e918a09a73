#include "updater/tests/scripted_link.h"

namespace qvtest {

int ScriptedLink::Connect(const std::string&) {
    ++m_log->connects;
    return m_script->connectCode;
}

int ScriptedLink::Disconnect() {
    ++m_log->disconnects;
    return 0;
}

int ScriptedLink::Block() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_log->blocked = true;
    m_wake.wait(hold, [this] { return m_interrupted; });
    m_log->blocked = false;
    return 4;
}

void ScriptedLink::Interrupt() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_interrupted = true;
    }
    m_wake.notify_all();
}

void ScriptedLink::Rearm() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_interrupted = false;
}

int ScriptedLink::RequestGameInfo(const std::string& gameId, qv::GameInfoAnswer& answer) {
    ++m_log->gameInfoRequests;
    m_log->lastGameId = gameId;
    if (m_script->blockRequests) {
        return Block();
    }
    answer = m_script->gameInfo;
    return m_script->gameInfoCode;
}

int ScriptedLink::RequestReleaseVersion(const std::string& gameId, qv::VersionAnswer& answer) {
    ++m_log->releaseRequests;
    m_log->lastGameId = gameId;
    if (m_script->blockRequests) {
        return Block();
    }
    answer = m_script->release;
    return m_script->releaseCode;
}

int ScriptedLink::RequestForwardVersion(const std::string& gameId, qv::VersionAnswer& answer) {
    ++m_log->forwardRequests;
    m_log->lastGameId = gameId;
    if (m_script->blockRequests) {
        return Block();
    }
    answer = m_script->forward;
    return m_script->forwardCode;
}

qv::VersionAnswer GoodRelease() {
    qv::VersionAnswer a;
    a.resultCode = 0;
    a.p2pFlag = 1;
    a.peerCount = 20;
    a.version = 5;
    a.index = 0;
    a.mode = 1;
    a.sequentialThreshold = 3;
    a.directThreshold = 10;
    a.fileInfoHash = std::string("0123456789abcdefABCDEF0123456789abcdef01");
    return a;
}

}  // namespace qvtest
