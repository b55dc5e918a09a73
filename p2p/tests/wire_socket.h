// Whole-buffer sends and reads on a blocking test socket, for the tests that play a peer
// byte by byte against the peer wire, and the system's own list of TCP connections, where
// a test sees the seeder's side of a connection without opening one.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// One IPv4 TCP socket as /proc/net/tcp lists it: addresses in host order, the state as
// the kernel numbers it, and the bytes its send queue holds (written, not acknowledged).
struct TcpRow {
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 0;
    int state = 0;
    std::int64_t sendQueue = 0;
};
inline constexpr int kTcpEstablished = 0x01;
inline constexpr int kTcpListen = 0x0A;

// Every socket of this machine's network namespace whose local port is port: the
// listener and each connection accepted on it (the seeder's side), whoever owns them.
inline std::vector<TcpRow> TcpRowsOnPort(std::uint16_t port) {
    std::vector<TcpRow> rows;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    // "ADDRESS:PORT" in hex; the address is in network order, read as a little-endian number.
    auto endpoint = [](const std::string& field, std::uint32_t* address, std::uint16_t* at) {
        const auto colon = field.find(':');
        if (colon == std::string::npos) return false;
        const unsigned long raw = std::stoul(field.substr(0, colon), nullptr, 16);
        *address = ((raw & 0xFF) << 24) | ((raw & 0xFF00) << 8) | ((raw >> 8) & 0xFF00) | (raw >> 24);
        *at = static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
        return true;
    };
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        TcpRow row;
        if (!(fields >> slot >> local >> remote >> state >> queues) ||
            !endpoint(local, &row.localAddress, &row.localPort) || row.localPort != port ||
            !endpoint(remote, &row.remoteAddress, &row.remotePort)) {
            continue;
        }
        row.state = static_cast<int>(std::stoul(state, nullptr, 16));
        row.sendQueue = static_cast<std::int64_t>(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace qvtest
