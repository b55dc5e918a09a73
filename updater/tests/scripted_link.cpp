/*
 * Counts each request in a log shared with the test, then either copies the scripted answer out
 * through Reply or parks the calling thread in Block. Interrupt, called from another thread, sets
 * a flag under the lock and wakes the waiter. The flag stays set until Rearm, so a blocked request
 * that starts in between returns at once.
 */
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
    // The predicate covers spurious wake-ups and an Interrupt that came before the wait began.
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

template <class Answer>
int ScriptedLink::Reply(std::atomic<int>& count, const std::string& gameId, const Answer& scripted, int code,
                        Answer& answer) {
    ++count;
    m_log->lastGameId = gameId;
    if (m_script->blockRequests) {
        // A blocked request leaves the caller's answer untouched, since the copy comes after this
        // return.
        return Block();
    }
    answer = scripted;
    return code;
}

int ScriptedLink::RequestGameInfo(const std::string& gameId, qv::GameInfoAnswer& answer) {
    return Reply(m_log->gameInfoRequests, gameId, m_script->gameInfo, m_script->gameInfoCode, answer);
}

int ScriptedLink::RequestReleaseVersion(const std::string& gameId, qv::VersionAnswer& answer) {
    return Reply(m_log->releaseRequests, gameId, m_script->release, m_script->releaseCode, answer);
}

int ScriptedLink::RequestForwardVersion(const std::string& gameId, qv::VersionAnswer& answer) {
    return Reply(m_log->forwardRequests, gameId, m_script->forward, m_script->forwardCode, answer);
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
