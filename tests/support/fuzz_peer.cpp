#include "tests/support/fuzz_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/test_support.h"

namespace qvtest {

namespace {

struct Listening {
    int fd = -1;
    uint16_t port = 0;
};

// The process's one listening socket, made at its first use and kept to the end.
const Listening& Listener() {
    static const Listening listening = [] {
        Listening l;
        l.fd = listenLoopback(0, l.port);
        return l;
    }();
    return listening;
}

// Ends a connection with a reset: no FIN goes out, so neither end stays in TIME_WAIT.
void Reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// A connection waiting to be accepted, or -1.
int TakeWaiting() {
    pollfd p{Listener().fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return -1;
    return ::accept4(Listener().fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

size_t LittleEndian16(const std::string& bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | (static_cast<size_t>(static_cast<uint8_t>(bytes[at + 1])) << 8);
}

}  // namespace

uint16_t FuzzPeer::Port() { return Listener().port; }

FuzzPeer::FuzzPeer(const uint8_t* data, size_t size, Pace pace)
    : m_pace(pace), m_input(reinterpret_cast<const char*>(data), size) {
    m_wake = Listener().fd >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (m_wake < 0) {
        // Without its server a reader would see nothing but a refused connection, every time.
        std::fprintf(stderr, "FuzzPeer: no loopback server: %s\n", std::strerror(errno));
        std::abort();
    }
    // A connection that an earlier input's reader made after its peer ended is nobody's now.
    for (int stale = TakeWaiting(); stale >= 0; stale = TakeWaiting()) Reset(stale);
    if (m_pace == Pace::kWhole) {
        m_out = m_input;
        m_taken = m_input.size();
        m_endQueued = true;
    }
    m_thread = std::thread([this] { Serve(); });
}

FuzzPeer::~FuzzPeer() { End(); }

void FuzzPeer::End() {
    if (m_ending.exchange(true)) return;
    if (m_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_fd < 0) m_fd = TakeWaiting();  // made, but never taken by the thread
    if (m_fd >= 0) Reset(m_fd);
    m_fd = -1;
    if (m_wake >= 0) ::close(m_wake);
    m_wake = -1;
}

void FuzzPeer::HalfClose() {
    m_halfClosed = true;
    // A reader that closed first would be left in TIME_WAIT by our FIN: it gets the reset.
    if (!m_readerClosed) ::shutdown(m_fd, SHUT_WR);
}

void FuzzPeer::AnswerFrame() {
    if (m_endQueued) return;
    const size_t left = m_input.size() - m_taken;
    if (left == 0) {
        m_endQueued = true;  // asked, with nothing left to answer
        return;
    }
    const size_t length = std::max<size_t>(2, left >= 2 ? LittleEndian16(m_input, m_taken) : left);
    const size_t take = std::min(length, left);
    m_out.append(m_input, m_taken, take);
    m_taken += take;
    if (take < length) m_endQueued = true;  // the input ends inside the frame
}

void FuzzPeer::Serve() {
    while (m_fd < 0) {
        pollfd p[2] = {{Listener().fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        if ((p[0].revents & POLLIN) != 0) {
            m_fd = ::accept4(Listener().fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
    }
    while (true) {
        if (m_out.empty() && m_endQueued && !m_halfClosed) HalfClose();
        const short events = static_cast<short>((m_readerClosed ? 0 : POLLIN) | (m_out.empty() ? 0 : POLLOUT));
        pollfd p[2] = {{events != 0 ? m_fd : -1, events, 0}, {m_wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        if (!m_out.empty() && (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                m_out.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                m_out.clear();  // the reader is gone: nothing more reaches it
                m_endQueued = true;
            }
        }
        if (!m_readerClosed && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            char buffer[8192];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                if (m_pace == Pace::kAnswerEachFrame) {
                    m_in.append(buffer, static_cast<size_t>(n));
                    while (m_in.size() >= 2) {
                        const size_t length = std::max<size_t>(2, LittleEndian16(m_in, 0));
                        if (m_in.size() < length) break;
                        m_in.erase(0, length);
                        AnswerFrame();
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                m_readerClosed = true;
            }
        }
    }
}

}  // namespace qvtest
