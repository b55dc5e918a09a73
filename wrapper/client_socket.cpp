/*
 * Runs one TCP connection on a non-blocking socket: the owner's thread connects and sends, while
 * an event thread waits in poll, assembles length-prefixed frames and hands them to the callback.
 * Both threads share the descriptors and the flags m_running and m_connected. Close writes the
 * eventfd and nothing reads it, so once signalled it ends every later poll at once. The callback,
 * the minimum frame and the receive limit are read without a lock and must be set before
 * ConnectTo.
 */
#include "wrapper/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sockets.h"

namespace qv::wrapper {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and caps the answer at 1000, so with 2500 ms left the caller
// waits in slices and looks at its flag between them. With less than one millisecond left it gives
// 0, which ReadExactly takes as expired.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > 1000 ? 1000 : static_cast<int>(left.count());
}

}  // namespace

ClientSocket::ClientSocket() { m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ClientSocket::~ClientSocket() {
    Close();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_socket >= 0) {
        ::close(m_socket);
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
    }
}

int ClientSocket::ConnectTo(const char* address, uint16_t port) {
    // An object carries one connection: Close leaves m_socket set, so a second ConnectTo is
    // refused, as is one on an object whose eventfd could not be made.
    if (address == nullptr || port == 0 || m_socket >= 0 || m_wakeFd < 0 || m_thread.joinable()) {
        return 1;
    }
    std::strncpy(m_address, address, sizeof m_address - 1);
    m_port = port;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, m_address, &target.sin_addr) != 1) {
        return 1;
    }
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_socket < 0) {
        return 1;
    }
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
        ::close(m_socket);
        m_socket = -1;
        return 1;
    }
    m_running.store(true);
    try {
        m_thread = std::thread(&ClientSocket::EventThread, this);
    } catch (...) {
        m_running.store(false);
        return 1;
    }
    return 0;
}

int ClientSocket::Send(const void* frame, size_t length) {
    if (frame == nullptr || length == 0 || length > kFrameBufferSize || !m_connected.load()) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_sendLock);
    // The limit starts once the lock is held, so time spent behind another send does not count
    // against this one.
    if (!SendAll(m_socket, frame, length, Clock::now() + m_sendLimit)) {
        return 0;
    }
    return static_cast<int>(length);
}

int ClientSocket::Close() {
    // The flags fall before the wake, so the woken thread finds m_running false. Nothing is joined
    // or closed here, which lets a callback call Close on the event thread itself.
    m_running.store(false);
    m_connected.store(false);
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
    }
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
    return 0;
}

void ClientSocket::Signal(int event, void* data) {
    if (m_callback != nullptr) {
        m_callback(m_callbackContext, event, data);
    }
}

bool ClientSocket::ReadExactly(uint8_t* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        if (!m_running.load()) {
            return false;
        }
        const ssize_t r = ::recv(m_socket, out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            return false;  // the peer closed in the middle of the frame
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        const int wait = MillisecondsUntil(deadline);
        if (wait == 0) {
            return false;
        }
        pollfd p[2] = {{m_socket, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(p, 2, wait);
    }
    return true;
}

bool ClientSocket::ReceiveFrame(uint8_t* buffer) {
    const auto deadline = Clock::now() + m_receiveLimit;
    if (!ReadExactly(buffer, 2, deadline)) {
        return false;
    }
    // Bytes 0x0A 0x01 announce 10 + 256 = 266, so 264 more are read. The test against 2 below
    // keeps total - 2 from wrapping when the owner sets a smaller minimum.
    const size_t total = static_cast<size_t>(buffer[0]) | (static_cast<size_t>(buffer[1]) << 8);
    if (total < m_minimumFrame || total < 2 || total > kFrameBufferSize) {
        return false;  // not a frame this buffer may hold: the stream cannot be trusted
    }
    return ReadExactly(buffer + 2, total - 2, deadline);
}

void ClientSocket::EventThread() {
    uint8_t buffer[kFrameBufferSize] = {};
    bool connected = false;
    while (m_running.load()) {
        pollfd p[2] = {{m_socket, static_cast<short>(connected ? POLLIN : POLLOUT), 0},
                       {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // A Close seen here ends the loop without a callback; one that interrupts ReceiveFrame is
        // reported as kSocketClosed.
        if ((p[1].revents & POLLIN) != 0 || !m_running.load()) {
            break;
        }
        if (!connected) {
            if (p[0].revents == 0) {
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection wakes the poll just as an established one does; SO_ERROR tells
            // the two apart.
            if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                m_running.store(false);
                Signal(kSocketClosed, nullptr);
                return;
            }
            connected = true;
            m_connected.store(true);
            Signal(kSocketConnected, nullptr);
            continue;
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        if (!ReceiveFrame(buffer)) {
            m_connected.store(false);
            m_running.store(false);
            // A send under way ends at once, as it does after Close.
            ::shutdown(m_socket, SHUT_RDWR);
            Signal(kSocketClosed, nullptr);
            return;
        }
        Signal(kSocketFrame, buffer);
        // The callback may use the frame only until it returns: the buffer is cleared here and
        // holds the next frame.
        std::memset(buffer, 0, sizeof buffer);
    }
    m_connected.store(false);
}

}  // namespace qv::wrapper
