// A stand-in first instance for the single-instance tests: takes the lock, answers on the
// socket with a fixed window mode and ends when asked to close (unless told to ignore it).
//   launcher_instance_probe DIR NAME MODE [ignore-close | linger FILE]
// linger: when asked to close, it stops answering and removes its socket as a launcher does at
// the end of its loop, but keeps the lock until FILE exists (at most 120 s), as if its
// teardown took that long.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "launcher/ui/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string dir = argv[1];
    const std::string name = argv[2];
    std::string mode = argv[3];
    const bool ignoreClose = argc > 4 && std::string(argv[4]) == "ignore-close";
    const std::string linger = argc > 5 && std::string(argv[4]) == "linger" ? argv[5] : "";
    qv::launcher::InstanceServer server;
    bool busy = false;
    std::string error;
    if (!server.Lock(dir, name, busy, error) || !server.Listen(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return busy ? 3 : 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    bool done = false;
    qv::launcher::InstanceRequests handlers;
    handlers.mode = [&] { return mode; };
    handlers.close = [&](int code) {
        std::printf("CLOSE %d\n", code);
        if (!ignoreClose) done = true;
    };
    handlers.raise = [] { std::printf("RAISE\n"); };
    while (!done) {
        pollfd p{server.ListenFd(), POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) server.ServeOne(handlers);
        std::fflush(stdout);
    }
    if (!linger.empty()) {
        server.StopListening();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (access(linger.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
