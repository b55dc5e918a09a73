// A binary tracker on loopback for tests of the tracker client and the announces: it
// records every request it reads and answers each connection as configured (a reply built
// from its peer list, raw bytes, a close without reply, or silence until the client goes).
// Plain blocking sockets on a thread of its own, so it shares nothing with the engine's
// network core that it tests.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

struct FakeAnnounce {
    std::string raw;  // the request bytes as read
    std::uint8_t event = 0;
    std::array<std::uint8_t, 20> infoHash{};
    std::array<std::uint8_t, 20> peerId{};
    std::uint16_t port = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
    std::uint8_t peersWanted = 0;
};

struct FakePeer {
    std::string address;  // dotted IPv4
    std::uint16_t port = 0;
};

class FakeTracker {
public:
    enum class Mode {
        Reply,              // a well-formed reply with the configured peers and interval
        Raw,                // the configured bytes, as they are
        CloseWithoutReply,  // reads the request and closes
        Silent,             // reads the request and waits for the client to close
    };

    FakeTracker() = default;
    ~FakeTracker() { Stop(); }
    FakeTracker(const FakeTracker&) = delete;
    FakeTracker& operator=(const FakeTracker&) = delete;

    // Listens on 127.0.0.1 on a port the system picks. False when that fails.
    bool Start();
    void Stop();
    std::uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>", the form a torrent's tracker URL takes.
    std::string Url() const;

    void SetMode(Mode mode);
    void SetPeers(std::vector<FakePeer> peers, std::int32_t interval);
    void SetRawReply(std::string bytes);

    std::vector<FakeAnnounce> Announces();
    std::size_t AnnounceCount();
    // Waits (real time) until at least count announces were read.
    bool WaitForAnnounces(std::size_t count, std::chrono::milliseconds deadline = kPatientWait);

    // The reply layout: header (length, type 2, count, interval, two unread words), then
    // address and port of each peer in network byte order. countByte overrides the count
    // byte when it is not -1.
    static std::string BuildReply(std::int32_t interval, const std::vector<FakePeer>& peers,
                                  int countByte = -1);

private:
    void Serve();
    void Handle(int fd);

    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    Mode m_mode = Mode::Reply;
    std::vector<FakePeer> m_peers;
    std::int32_t m_interval = 1800;
    std::string m_raw;
    std::vector<FakeAnnounce> m_announces;
};

}  // namespace qvtest
