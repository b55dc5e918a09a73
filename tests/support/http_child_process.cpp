/*
 * Starts a program by fork and exec, polls it and ends it. m_pid stays above zero from start()
 * until exited() or stop() reaps the child, and start() throws meanwhile. A failed exec shows only
 * as an early exit.
 */
#include "tests/support/http_child_process.h"

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace qvtest {

void ChildProcess::start(const std::vector<std::string>& argv, int outputFd) {
    if (m_pid > 0) throw std::logic_error("child already running");
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) throw std::runtime_error("cannot open /dev/null");
    int out = outputFd >= 0 ? outputFd : devNull;
    pid_t parent = getpid();

    // Only async-signal-safe calls between fork and exec: the test process has threads.
    pid_t pid = fork();
    if (pid == 0) {
        // Linux sends this when the forking thread ends, so call start() from a thread that
        // outlives the child.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the prctl call would trigger no signal.
        if (getppid() != parent) _exit(127);
        // Blocked signals and an ignored SIGPIPE would survive exec.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        syscall(SYS_close_range, 3U, ~0U, 0U);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    close(devNull);
    if (pid < 0) throw std::runtime_error("fork failed");
    m_pid = pid;
}

bool ChildProcess::exited() {
    if (m_pid <= 0) return true;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    // ECHILD means the child was reaped elsewhere; its pid may be reused, so forget it.
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        m_pid = -1;
        return true;
    }
    return false;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (!waitFor([this] { return exited(); }, grace)) {
        // Not yet reaped, so the pid still names this child.
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

}  // namespace qvtest
