// A running launcher_instance_probe (instance_probe.cpp), the stand-in first instance of the
// single-instance tests, with its end: reaped once, and stopped if still running at the end of
// the test.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "launcher/ui/single_instance.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv::launcher {

struct InstanceProbe {
    pid_t pid = -1;
    std::string socketPath;
    bool reaped = false;

    // linger: when asked to close, the probe drops its socket but keeps the lock until that
    // file exists.
    InstanceProbe(const std::string& dir, const std::string& name, const std::string& mode, bool ignoreClose = false,
                  const std::string& linger = "") {
        std::vector<std::string> argv = {qvtest::testBinPath("launcher_instance_probe").string(), dir, name, mode};
        if (ignoreClose) argv.push_back("ignore-close");
        if (!linger.empty()) argv.insert(argv.end(), {"linger", linger});
        std::string error;
        EXPECT_TRUE(SpawnProcess(argv, "", pid, &error)) << error;
        socketPath = dir + "/" + name + ".sock";
        // The socket file appears at bind, a moment before the probe listens: wait until it
        // answers. It took the lock before, so asking for the lock then cannot race its start.
        EXPECT_TRUE(qvtest::waitFor([&] {
            std::string answer;
            return SendInstanceRequest(socketPath, "MODE", answer) && IsInstanceLocked(dir, name);
        }));
    }
    InstanceProbe(const InstanceProbe&) = delete;
    InstanceProbe& operator=(const InstanceProbe&) = delete;
    // Reaps the probe once it ended and remembers it, so its pid is never waited for or
    // signalled again.
    bool Ended() {
        if (reaped) return true;
        int code = 0;
        bool running = true;
        reaped = TryWaitProcess(pid, code, running) && !running;
        return reaped;
    }
    ~InstanceProbe() {
        if (pid > 0 && !Ended()) {
            kill(pid, SIGTERM);
            int code = 0;
            WaitProcess(pid, code);
        }
    }
};

}  // namespace qv::launcher
