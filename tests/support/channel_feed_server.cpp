#include "tests/support/channel_feed_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace qvtest {

ChannelFeedServer::ChannelFeedServer(uint16_t port) : LoopbackServer(port) {
    Start([this] { Serve(); });
}

ChannelFeedServer::~ChannelFeedServer() { stop(); }

void ChannelFeedServer::addReply(Reply reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies.push_back(std::move(reply));
}

std::vector<uint32_t> ChannelFeedServer::versions() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_versions;
}

void ChannelFeedServer::Serve() {
    for (int fd = AcceptClient(); fd >= 0; fd = AcceptClient()) {
        ++m_connections;
        bool open = true;
        while (open && !m_stopping.load()) {
            uint8_t version[4];
            size_t got = 0;
            while (got < 4) {
                const ssize_t n = ::recv(fd, version + got, 4 - got, 0);
                if (n <= 0 && !(n < 0 && errno == EINTR)) {
                    open = false;
                    break;
                }
                if (n > 0) got += static_cast<size_t>(n);
            }
            if (!open) {
                break;
            }
            Reply reply;
            bool have = false;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_versions.push_back((uint32_t{version[0]} << 24) | (uint32_t{version[1]} << 16) |
                                     (uint32_t{version[2]} << 8) | version[3]);
                if (!m_replies.empty()) {
                    reply = std::move(m_replies.front());
                    m_replies.pop_front();
                    have = true;
                }
            }
            if (!have) {
                continue;  // nothing scripted: silence
            }
            const size_t pauseAt = reply.pause ? std::min(reply.pauseAt, reply.bytes.size()) : 0;
            if (pauseAt > 0 && SendAll(fd, reply.bytes.substr(0, pauseAt))) {
                reply.pause();
            }
            if (!SendAll(fd, reply.bytes.substr(pauseAt)) || reply.closeAfter) {
                open = false;
            }
        }
        CloseClient(fd);
    }
}

std::string ChannelFeedServer::BigEndian(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(value >> (24 - 8 * i));
    }
    return out;
}

std::string ChannelFeedServer::Count(int32_t count) { return BigEndian(static_cast<uint32_t>(count)); }

std::string ChannelFeedServer::Announcement(uint16_t channelCount, uint16_t serverId) {
    const uint32_t v = (uint32_t{serverId} << 16) | channelCount;
    return Count(-static_cast<int32_t>(v));
}

std::string ChannelFeedServer::File(const std::string& name, const std::string& gzipData, uint32_t version) {
    std::string out;
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out += BigEndian(static_cast<uint32_t>(gzipData.size()));
    out += gzipData;
    out += BigEndian(version);
    return out;
}

std::string ChannelFeedServer::Trailer(uint32_t count) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(count >> (8 * i));
    }
    out += std::string(2 * static_cast<size_t>(count < 1024 ? count : 0), '\x01');
    return out;
}

}  // namespace qvtest
