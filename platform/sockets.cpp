/*
 * Pushes a buffer through send in a loop, sleeping in poll only while the socket has no room, with
 * the time left worked out afresh before each sleep.
 */
#include "platform/sockets.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace qv {

bool SendAll(int fd, const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (n == 0) errno = EIO;
            return false;
        }
        // Rounded up, so 0.3 ms left waits 1 ms instead of counting as 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd room{fd, POLLOUT, 0};
        const int wait = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        // A poll that times out returns 0, and send gets one more try.
        if (::poll(&room, 1, wait) < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace qv
