// A program a wire test starts, its standard input and output pipes to the test: the test
// reads the lines it prints, and closing its input ends a seeding client. Killed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace qvtest {

class PipedChild {
public:
    // argv[0]: a path, or a name looked up on PATH.
    explicit PipedChild(const std::vector<std::string>& argv) {
        // Close-on-exec, so the child keeps only the ends it is given as 0 and 1.
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~PipedChild() {
        CloseInput();
        // Its own teardown is of no interest here.
        Kill();
        if (m_stdout >= 0) close(m_stdout);
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Ends it at once, as a crash or a power cut would: no handler, no clean-up.
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    // Waits for its end (killed past the deadline): the wait status, or -1 when killed.
    int Wait(std::chrono::milliseconds deadline = kPatientWait) {
        const int status = m_pid > 0 ? waitChild(m_pid, deadline) : -1;
        m_pid = -1;
        return status;
    }
    // Ends its input: a seeding client stops and reports.
    void CloseInput() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
    }
    // The next line of its output, or empty at its end.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (read(m_stdout, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

}  // namespace qvtest
