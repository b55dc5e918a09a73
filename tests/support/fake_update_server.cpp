#include "tests/support/fake_update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <google/protobuf/message_lite.h>

#include "common/protocol/update_server_framing.h"

namespace qvtest {

FakeUpdateServer::FakeUpdateServer(const std::string& address, std::uint16_t port, int backlog)
    : m_address(address)
{
    if (pipe2(m_wakePipe, O_CLOEXEC) != 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    m_listenFd = fd;
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

FakeUpdateServer::~FakeUpdateServer()
{
    stop();
    for (int& fd : m_wakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

std::string FakeUpdateServer::endpoint() const
{
    return m_address + ":" + std::to_string(m_port);
}

void FakeUpdateServer::setReply(int type, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies[type] = std::move(reply);
}

void FakeUpdateServer::setAnswer(int type, const google::protobuf::MessageLite& answer,
                                 std::int32_t resultCode)
{
    Reply reply;
    reply.resultCode = resultCode;
    reply.body = answer.SerializeAsString();
    setReply(type, std::move(reply));
}

void FakeUpdateServer::setResult(int type, std::int32_t resultCode)
{
    Reply reply;
    reply.resultCode = resultCode;
    setReply(type, std::move(reply));
}

void FakeUpdateServer::setBehaviour(int type, Behaviour behaviour)
{
    Reply reply;
    reply.behaviour = behaviour;
    setReply(type, std::move(reply));
}

void FakeUpdateServer::releaseHeld()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_released = true;
    m_stopCond.notify_all();
}

std::vector<FakeUpdateServer::Request> FakeUpdateServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

size_t FakeUpdateServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests.size();
}

void FakeUpdateServer::stop()
{
    if (m_stopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopCond.notify_all();
    }
    if (m_wakePipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(m_wakePipe[1], &byte, 1);
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listenFd >= 0) close(m_listenFd);
    m_listenFd = -1;

    // No new connection appears once the accept thread has ended.
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        connections.swap(m_connections);
    }
    for (auto& c : connections) shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
        if (c->thread.joinable()) c->thread.join();
        close(c->fd);
    }
}

void FakeUpdateServer::acceptLoop()
{
    while (!m_stopping.load()) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_accepted;
        ++m_open;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        std::lock_guard<std::mutex> lock(m_lock);
        connection->thread = std::thread([this, fd] { serve(fd); });
        m_connections.push_back(std::move(connection));
    }
}

void FakeUpdateServer::serve(int fd)
{
    std::string pending;
    char chunk[4096];
    bool open = true;
    while (open && !m_stopping.load()) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        while (open && pending.size() >= 2) {
            const size_t length =
                qv::ReadFrameLength(reinterpret_cast<const std::uint8_t*>(pending.data()));
            if (length < qv::kRequestHeaderSize) {
                open = false;  // no request frame can be this short
                break;
            }
            if (pending.size() < length) break;
            Request request;
            request.frame = pending.substr(0, length);
            pending.erase(0, length);
            qv::RequestFrameHeader header;
            qv::ReadRequestHeader(reinterpret_cast<const std::uint8_t*>(request.frame.data()),
                                  request.frame.size(), header);
            request.type = header.type;
            request.body = request.frame.substr(qv::kRequestHeaderSize);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(request);
            }
            open = answer(fd, request);
        }
    }
    // The descriptor stays open until stop(), so it is never reused while stop() may
    // still shut it down.
    shutdown(fd, SHUT_RDWR);
    --m_open;
}

bool FakeUpdateServer::answer(int fd, const Request& request)
{
    Reply reply;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        auto it = m_replies.find(request.type);
        if (it != m_replies.end()) reply = it->second;
        if (reply.hold) {
            m_stopCond.wait(lock, [this] { return m_released || m_stopping.load(); });
            if (m_stopping.load()) return false;
        }
        if (reply.delay.count() > 0 &&
            m_stopCond.wait_for(lock, reply.delay, [this] { return m_stopping.load(); }))
            return false;
    }
    const std::uint16_t type =
        static_cast<std::uint16_t>(reply.answerType >= 0 ? reply.answerType : request.type);
    std::string bytes;
    switch (reply.behaviour) {
    case Behaviour::Answer:
        if (!qv::EncodeAnswerFrame(type, reply.resultCode, reply.body, bytes)) return false;
        break;
    case Behaviour::Silence: return true;
    case Behaviour::Disconnect: return false;
    case Behaviour::Reset: {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
    }
    case Behaviour::ShortFrame:
        bytes = std::string("\x06\x00", 2) + static_cast<char>(type & 0xFF) +
                static_cast<char>(type >> 8) + std::string(2, '\0');
        break;
    case Behaviour::Garbage: bytes = std::string("\x01\x00\xFF\xFF\xFF\xFF\xFF\xFF", 8); break;
    case Behaviour::Raw: bytes = reply.raw; break;
    }
    return sendAll(fd, bytes, reply.chunkSize) && !reply.closeAfter;
}

bool FakeUpdateServer::sendAll(int fd, const std::string& bytes, size_t chunkSize)
{
    size_t done = 0;
    while (done < bytes.size()) {
        size_t piece = bytes.size() - done;
        if (chunkSize > 0 && piece > chunkSize) piece = chunkSize;
        ssize_t n = send(fd, bytes.data() + done, piece, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
        if (chunkSize > 0) {
            // Give the client a chance to see each piece on its own.
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_stopCond.wait_for(lock, std::chrono::milliseconds(20),
                                    [this] { return m_stopping.load(); }))
                return false;
        }
    }
    return true;
}

}  // namespace qvtest
