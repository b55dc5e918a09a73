// Recording fakes of the core's outside services, for tests of the core and of the parts
// built on it. Each records every call in order and answers from a script; none starts,
// opens, shows or sends anything. Single-threaded like the core itself.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "launcher/core/system_services.h"

namespace qv {

class FakeProgramStarter final : public ProgramStarter {
public:
    struct Call {
        std::vector<std::string> argv;
        std::string workingDir;
    };
    bool Start(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
               std::string& error) override;
    bool IsRunning(pid_t pid) override;

    std::vector<Call> calls;
    bool failNext = false;         // the next Start fails with "start refused"
    std::map<pid_t, bool> running;  // started programs run until a test sets false
    pid_t nextPid = 1000;
};

class FakeUrlOpener final : public UrlOpener {
public:
    // Records every address asked for; opens (returns true for) only web addresses.
    bool Open(const std::string& url) override;
    std::vector<std::string> asked;
    std::vector<std::string> opened;
};

class FakeMessageBox final : public SystemMessageBox {
public:
    struct Call {
        std::string text;
        std::string caption;
        std::uint32_t type;
    };
    int Show(const std::string& text, const std::string& caption, std::uint32_t type) override;
    std::vector<Call> calls;
    std::deque<int> answers;  // answered in order; kIdOk once they run out
};

class RecordingEventSink final : public EventSink {
public:
    void Send(const std::string& eventPath) override { sent.push_back(eventPath); }
    std::vector<std::string> sent;
};

}  // namespace qv
