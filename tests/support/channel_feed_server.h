// A scripted channel feed server on loopback for the first game's module: for every
// channel version the client sends (4 bytes), it sends the next scripted reply and records
// the version. Replies are built from the wire's pieces (counts, announcements, files,
// trailers; big-endian integers, the trailer count little-endian). A reply may end the
// connection after its bytes, or send only part of them.
//
// The port is a setting: 0 picks a free one; the module's default is 2003. One connection
// at a time, served on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace qvtest {

class ChannelFeedServer final : public LoopbackServer {
public:
    static constexpr uint16_t kDefaultPort = 2003;

    struct Reply {
        std::string bytes;
        bool closeAfter = false;  // end the connection once the bytes are sent
        // With pause: the first pauseAt bytes are sent, pause runs on the server's thread
        // (a test changes the game meanwhile), then the rest follows.
        size_t pauseAt = 0;
        std::function<void()> pause{};
    };

    explicit ChannelFeedServer(uint16_t port = 0);
    ~ChannelFeedServer();

    void addReply(Reply reply);
    std::vector<uint32_t> versions() const;  // every version received, in order
    int connections() const { return m_connections.load(); }

    // Wire pieces.
    static std::string Count(int32_t count);
    // The announcement of a channel count and a server id (a negative count).
    static std::string Announcement(uint16_t channelCount, uint16_t serverId);
    // One file: name length, name (CP949 bytes), size, gzip data, then the channel's version.
    static std::string File(const std::string& name, const std::string& gzipData, uint32_t version);
    static std::string Trailer(uint32_t count);  // little-endian count, then count x 2 bytes
    static std::string BigEndian(uint32_t value);

private:
    void Serve();

    std::atomic<int> m_connections{0};
    mutable std::mutex m_lock;
    std::deque<Reply> m_replies;
    std::vector<uint32_t> m_versions;
};

}  // namespace qvtest
