#include "tests/support/fake_tracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qvtest {

namespace {

std::uint64_t GetU64(const std::string& s, std::size_t offset)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(s[offset + static_cast<std::size_t>(i)]);
    }
    return value;
}

}  // namespace

bool FakeTracker::Start()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void FakeTracker::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

std::string FakeTracker::Url() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void FakeTracker::SetMode(Mode mode)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_mode = mode;
}

void FakeTracker::SetPeers(std::vector<FakePeer> peers, std::int32_t interval)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_peers = std::move(peers);
    m_interval = interval;
    m_mode = Mode::Reply;
}

void FakeTracker::SetRawReply(std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_raw = std::move(bytes);
    m_mode = Mode::Raw;
}

std::vector<FakeAnnounce> FakeTracker::Announces()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_announces;
}

std::size_t FakeTracker::AnnounceCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_announces.size();
}

bool FakeTracker::WaitForAnnounces(std::size_t count, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, deadline,
                              [&] { return m_announces.size() >= count; });
}

std::string FakeTracker::BuildReply(std::int32_t interval, const std::vector<FakePeer>& peers,
                                    int countByte)
{
    std::size_t length = 16 + 6 * peers.size();
    std::string out(length, '\0');
    out[0] = static_cast<char>(length & 0xFF);
    out[1] = static_cast<char>((length >> 8) & 0xFF);
    out[2] = 2;
    out[3] = static_cast<char>(countByte >= 0 ? countByte : static_cast<int>(peers.size()));
    auto u = static_cast<std::uint32_t>(interval);
    for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    for (std::size_t k = 0; k < peers.size(); ++k) {
        in_addr a{};
        ::inet_pton(AF_INET, peers[k].address.c_str(), &a);
        std::memcpy(&out[16 + 6 * k], &a.s_addr, 4);  // already network order
        out[20 + 6 * k] = static_cast<char>(peers[k].port >> 8);
        out[21 + 6 * k] = static_cast<char>(peers[k].port & 0xFF);
    }
    return out;
}

void FakeTracker::Serve()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop) return;
        }
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Handle(fd);
        ::close(fd);
    }
}

void FakeTracker::Handle(int fd)
{
    // Read one request: its first two bytes give its length. Poll in short slices so a
    // stop is never held up by a quiet client.
    std::string request;
    std::size_t wanted = 2;
    auto readSome = [&](bool& closed) {
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) return;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            closed = true;
            return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    };
    bool closed = false;
    while (request.size() < wanted && !closed) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop) return;
        }
        readSome(closed);
        if (request.size() >= 2 && wanted == 2) {
            wanted = static_cast<std::uint8_t>(request[0]) |
                     (static_cast<std::size_t>(static_cast<std::uint8_t>(request[1])) << 8);
            if (wanted < 2) wanted = 2;
        }
    }
    if (request.size() < wanted) return;

    Mode mode;
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        FakeAnnounce a;
        a.raw = request;
        if (request.size() >= 71) {
            a.event = static_cast<std::uint8_t>(request[3]);
            std::memcpy(a.infoHash.data(), request.data() + 4, 20);
            std::memcpy(a.peerId.data(), request.data() + 24, 20);
            a.port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(request[44]) |
                                                (static_cast<std::uint8_t>(request[45]) << 8));
            a.uploaded = GetU64(request, 46);
            a.downloaded = GetU64(request, 54);
            a.left = GetU64(request, 62);
            a.peersWanted = static_cast<std::uint8_t>(request[70]);
        }
        m_announces.push_back(std::move(a));
        m_changed.notify_all();
        mode = m_mode;
        if (mode == Mode::Reply) reply = BuildReply(m_interval, m_peers);
        if (mode == Mode::Raw) reply = m_raw;
    }
    if (mode == Mode::Reply || mode == Mode::Raw) {
        std::size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        // Let the client close first, as it does after a reply, so the reply is never
        // cut by a reset; a client that keeps quiet is left at stop.
        ::shutdown(fd, SHUT_WR);
    }
    if (mode == Mode::CloseWithoutReply) return;
    closed = false;
    while (!closed) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop) return;
        }
        request.clear();
        readSome(closed);
    }
}

}  // namespace qvtest
