// The fake update server program (qv-fake-update-server) as a child process on a free
// loopback port, for end-to-end tests of programs that ask it; stopped at the end.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qvtest {

class UpdateServerProcess {
public:
    // config: the server's answers (see qv-fake-update-server); portFile: where it writes its port.
    UpdateServerProcess(const std::filesystem::path& config, const std::filesystem::path& portFile) {
        std::string error;
        ok = qv::SpawnProcess({binPath("qv-fake-update-server").string(), "--listen", "127.0.0.1:0", "--port-file",
                               portFile.string(), "--config", config.string()},
                              "", pid, &error);
        ok = ok && waitFor([&] { return std::filesystem::exists(portFile) && std::filesystem::file_size(portFile) > 0; });
        if (ok) address = "127.0.0.1:" + readFile(portFile);
        while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    }
    ~UpdateServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int code = 0;
            qv::WaitProcess(pid, code);
        }
    }
    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

    bool ok = false;
    pid_t pid = -1;
    std::string address;  // "127.0.0.1:<port>"
};

}  // namespace qvtest
