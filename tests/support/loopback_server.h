// The frame of the scripted loopback servers of the tests: a listening socket on 127.0.0.1, one
// thread that serves, and a stop that ends both a wait for a client and a client's connection.
// A server derives from it, starts its serving function in its constructor and calls stop() in
// its destructor, before its own members go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qvtest {

class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool listening() const { return m_listenFd >= 0; }
    uint16_t port() const { return m_port; }
    // Shuts the listening socket and the client's connection down and waits for the thread.
    void stop();

protected:
    // port 0 picks a free one.
    explicit LoopbackServer(uint16_t port);
    ~LoopbackServer();
    // Runs serve on the server's thread, when the socket listens.
    void Start(std::function<void()> serve);
    // The next client's connection (the one stop() shuts down), or -1 once stopping.
    int AcceptClient();
    // Closes the client's connection that AcceptClient gave.
    void CloseClient(int fd);
    // Sends all the bytes; false when the connection ended first.
    static bool SendAll(int fd, const std::string& bytes);

    std::atomic<bool> m_stopping{false};

private:
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_clientFd{-1};
};

}  // namespace qvtest
