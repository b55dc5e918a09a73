// An update-server link that plays answers from a script, for tests of the check phase
// that must not depend on a network: fixed client codes, answers, texts, and a request
// that blocks until the updater interrupts it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "updater/update_server_link.h"

namespace qvtest {

struct LinkScript {
    int connectCode = 0;
    int gameInfoCode = 0;
    int releaseCode = 0;
    int forwardCode = 0;
    qv::GameInfoAnswer gameInfo{0, std::string("http://127.0.0.1/repo"), std::string("127.0.0.1:29271")};
    qv::VersionAnswer release{};
    qv::VersionAnswer forward{};
    std::string errorText;
    std::string tried = "0100007f";
    bool blockRequests = false;  // requests wait until Interrupt, then fail with 4
};

// Counters the test reads after the phase.
struct LinkLog {
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> gameInfoRequests{0};
    std::atomic<int> releaseRequests{0};
    std::atomic<int> forwardRequests{0};
    std::atomic<bool> blocked{false};  // a request is waiting right now
    std::string lastGameId;
};

class ScriptedLink final : public qv::UpdateServerLink {
public:
    ScriptedLink(std::shared_ptr<LinkScript> script, std::shared_ptr<LinkLog> log)
        : m_script(std::move(script)), m_log(std::move(log)) {}

    int Connect(const std::string& address) override;
    int Disconnect() override;
    int RequestGameInfo(const std::string& gameId, qv::GameInfoAnswer& answer) override;
    int RequestReleaseVersion(const std::string& gameId, qv::VersionAnswer& answer) override;
    int RequestForwardVersion(const std::string& gameId, qv::VersionAnswer& answer) override;
    std::string ErrorText() const override { return m_script->errorText; }
    std::string TriedAddresses() const override { return m_script->tried; }
    void Interrupt() override;
    void Rearm() override;

private:
    int Block();
    // One request: counted and its game noted, then blocked or answered as scripted.
    template <class Answer>
    int Reply(std::atomic<int>& count, const std::string& gameId, const Answer& scripted, int code, Answer& answer);

    std::shared_ptr<LinkScript> m_script;
    std::shared_ptr<LinkLog> m_log;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};

// A valid release answer: version 5, index 0, sequential mode, threshold 3.
qv::VersionAnswer GoodRelease();

}  // namespace qvtest
