// Whole-buffer sends and reads on a blocking test socket, for the tests that play a peer
// byte by byte against the peer wire (the system's own list of TCP connections, where a
// test sees the seeder's side of a connection, is in net/tests/loopback_socket.h).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/tests/loopback_socket.h"

namespace qvtest {

// False once the other side stops taking bytes (closed, reset, or the socket's time-out).
inline bool SendAll(int fd, const char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool SendAll(int fd, const std::string& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

// False at the end of the stream, on an error or at the socket's receive time-out.
inline bool ReadExact(int fd, char* out, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        ssize_t n = recv(fd, out + at, size - at, 0);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qvtest
