// A helper program run by an HTTP test fixture (nginx, the python3 misbehaving server).
// The child gets /dev/null as input, the given descriptor (or /dev/null) as output and
// error, no other open descriptor, and SIGTERM when the starting thread ends, so a test
// that dies leaves no server behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qvtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is a full path. outputFd -1 sends output to /dev/null. Throws when the
    // program cannot be started at all.
    void start(const std::vector<std::string>& argv, int outputFd = -1);
    // True once the child has ended (it is reaped then).
    bool exited();
    // SIGTERM, a grace period, then SIGKILL; reaps the child.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

}  // namespace qvtest
