#include "tests/support/loopback_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace qvtest {

namespace {
// How often a wait for a client looks at the stop flag.
constexpr int kAcceptPollMs = 50;
}  // namespace

LoopbackServer::LoopbackServer(uint16_t port) {
    uint16_t bound = 0;
    const int fd = listenLoopback(port, bound);
    if (fd < 0) return;
    m_listenFd = fd;
    m_port = bound;
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::Start(std::function<void()> serve) {
    if (m_listenFd >= 0) m_thread = std::thread(std::move(serve));
}

void LoopbackServer::stop() {
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_listenFd >= 0) {
        ::shutdown(m_listenFd, SHUT_RDWR);
    }
    const int client = m_clientFd.load();
    if (client >= 0) {
        ::shutdown(client, SHUT_RDWR);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

int LoopbackServer::AcceptClient() {
    while (!m_stopping.load()) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, kAcceptPollMs) <= 0) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            m_clientFd.store(fd);
            return fd;
        }
    }
    return -1;
}

void LoopbackServer::CloseClient(int fd) {
    m_clientFd.store(-1);
    ::close(fd);
}

bool LoopbackServer::SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qvtest
