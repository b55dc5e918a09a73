// The second game's worker: one session over the socket, polled with the stop's eventfd and
// the keep-alive's time; the packets it receives go to HandlePacket, a file command's raw
// data to the download in hand. No exception leaves it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "gamemodules/v2/v2_session.h"

namespace qv::v2 {

namespace {

void RunSession(PatchUpdater& u) {
    using Clock = std::chrono::steady_clock;
    auto lastKeepAlive = Clock::now();
    bool connecting = true;
    std::string packet;
    while (!u.stopping.load()) {
        const int fd = u.socket.load();
        if (fd < 0) break;
        int timeout = -1;
        if (u.connected) {
            const auto due = lastKeepAlive + u.keepAlive;
            if (Clock::now() >= due) {
                PacketBuilder p(5);
                Send(u, p);
                lastKeepAlive = Clock::now();
                continue;
            }
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()) + 1;
        }
        pollfd p[2] = {{fd, static_cast<short>(connecting ? POLLOUT : POLLIN), 0}, {u.wakeFd, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
        if ((p[1].revents & POLLIN) != 0 || u.stopping.load()) break;
        if (p[0].revents == 0) continue;
        if (connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                Failed(u, kGameUpdaterErrorConnect);
                break;
            }
            connecting = false;
            Status(u, std::string("업데이트 서버에 연결되었습니다."));
            SendHello(u);
            u.connected = true;
            lastKeepAlive = Clock::now() - u.keepAlive;  // the first keep-alive goes out at once
            continue;
        }
        char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (!u.completed) Failed(u, u.failure != 0 ? u.failure : kGameUpdaterErrorConnectionLost);
            break;
        }
        size_t at = 0;
        while (at < static_cast<size_t>(n) && !u.completed) {
            if (u.download.mode != Mode::Packets) {
                at += TakeDownloadData(u, buffer + at, static_cast<size_t>(n) - at);
                continue;
            }
            u.receiver.Feed(buffer + at, static_cast<size_t>(n) - at);
            at = static_cast<size_t>(n);
            while (true) {
                while (u.download.mode == Mode::Packets && u.receiver.Next(packet)) {
                    HandlePacket(u, packet);
                }
                if (u.download.mode == Mode::Packets) break;
                // Raw data that came with the command belong to the download; what follows
                // its end is packets again, which may begin the next download.
                const std::string rest = u.receiver.TakeRest();
                size_t used = 0;
                while (used < rest.size() && u.download.mode != Mode::Packets) {
                    used += TakeDownloadData(u, rest.data() + used, rest.size() - used);
                }
                if (used == rest.size()) break;
                u.receiver.Feed(rest.data() + used, rest.size() - used);
            }
            if (!u.receiver.Feed("", 0)) {  // a packet over the buffer or under the header
                CloseSocket(u);
                break;
            }
        }
        if (u.shut) {  // a failed file, a broken exchange or the completion ended the session
            if (!u.completed) Failed(u, u.failure != 0 ? u.failure : kGameUpdaterErrorConnectionLost);
            break;
        }
        if (u.socket.load() < 0) break;
    }
}

// No exception leaves the worker: the run ends with a failure event instead.
void Worker(PatchUpdater* up) {
    try {
        RunSession(*up);
    } catch (...) {
        up->AbandonDownload();
        Status(*up, std::string("The update stopped on an internal error."));
        Failed(*up, kGameUpdaterErrorInternal);
    }
}

}  // namespace

bool MakeSocket(PatchUpdater& u) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    const int old = u.socket.exchange(fd);
    if (old >= 0) ::close(old);
    return true;
}

int StartWorker(PatchUpdater& u) {
    if (u.worker.joinable()) {
        if (!u.stopping.load() && u.socket.load() >= 0 && !u.completed) return 4;
        u.worker.join();
    }
    const int fd = u.socket.load();
    if (fd < 0) return 4;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(u.host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 4;
    sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    ::freeaddrinfo(list);
    target.sin_port = htons(u.port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
        return 4;
    }
    u.connected = false;
    u.shut = false;
    u.failure = 0;
    u.completed = false;
    u.stopping.store(false);
    u.receiver = PacketReceiver();
    u.AbandonDownload();
    u.ClearWake();
    try {
        u.worker = std::thread(Worker, &u);
    } catch (...) {  // no thread to be had (memory, a thread limit): the start fails
        return 4;
    }
    return 0;
}

}  // namespace qv::v2
