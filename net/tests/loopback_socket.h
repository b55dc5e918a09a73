// Plain blocking sockets on 127.0.0.1 for the far end of the network tests and the echo
// benchmark: what the code under test talks to, kept apart from it; a far end that stops
// acknowledging; and the system's own list of TCP connections, where a test sees the
// server's side of a connection (also once no process owns it) without opening one.
#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {

inline sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A connection to 127.0.0.1:port (close-on-exec); the descriptor, or -1.
inline int ConnectLoopbackPlain(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Drops, at the peer's own socket, every segment that carries data before its system takes
// it: from then on the peer acknowledges nothing more of what it is sent, as one whose side
// drops our data segments. Acknowledgements, resets and a bare end of stream still come in.
// False when the system refuses the filter.
inline bool DropIncomingData(int fd)
{
    // A TCP socket's filter sees the segment from its TCP header on: data follows the
    // header's length (the high four bits of byte 12, in words of 4 bytes).
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 12),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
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
// listener and each connection accepted on it (the server's side), whoever owns them (a
// connection closed with bytes still queued stays listed, owned by no process).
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
