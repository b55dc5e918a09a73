// The client of the engine's own binary tracker: one short TCP exchange per announce, a
// 71-byte request and one reply listing peers as IPv4 address and port.
//
// Ownership: the client owns its buffer pool reference, its 2-byte-header parser and its
// one-thread worker pool, and its node plumbing is FramedTcpClient's
// (net/framed_tcp_client.h); the node of an exchange owns itself until OnClose. The reply is
// an owned copy that lives until the next Announce or Destroy.
//
// Threads: Announce blocks its caller (the tracker's single worker) until the exchange is
// over; the socket events run on the client's own worker thread. Exchanges never overlap,
// because only one thread calls Announce. Wire layout, numbers and why: docs/p2p-tracker.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/framed_tcp_client.h"

namespace qv {

class Clock;

// One peer record of a reply, in host byte order.
struct QVTrackerPeer {
    std::uint32_t address = 0;  // a.b.c.d is (a << 24) | (b << 16) | (c << 8) | d
    std::uint16_t port = 0;
};

// Results of QVTracker::Announce.
enum QVTrackerResult : int {
    kQVTrackerOk = 0,            // a reply was received and is held
    kQVTrackerBadArgument = 1,   // no URL or info-hash, port 0, peers wanted <= 0, event > 3
    kQVTrackerNoMemory = 2,      // no memory, or no packet buffer
    kQVTrackerPortZero = 4,      // the URL names port 0
    kQVTrackerUnresolved = 5,    // the host name cannot be resolved
    kQVTrackerNoConnection = 6,  // no resolved address could start a connection
    kQVTrackerTimeout = 7,       // no reply within the time-out
    kQVTrackerNoReply = 8,       // the exchange ended without an accepted reply
};

class QVTracker final : public FramedTcpClient {
public:
    static constexpr std::int32_t kAnnounceLength = 71;
    static constexpr std::uint8_t kAnnounceType = 1;
    static constexpr std::uint8_t kReplyType = 2;
    static constexpr std::int32_t kReplyHeaderLength = 16;
    static constexpr std::int32_t kPeerRecordLength = 6;
    static constexpr std::uint16_t kDefaultPort = 29271;
    static constexpr std::int32_t kTimeoutSeconds = 10;
    // Receive buffer and send limit of an exchange's node.
    static constexpr std::int32_t kSocketBufferSize = 4096;
    // The length word is read as signed 16-bit, so nothing longer can be framed.
    static constexpr std::int32_t kMaxPacketLength = 32767;

    // The clock times the exchange (tests pass a manual one).
    explicit QVTracker(Clock& clock);
    QVTracker();
    ~QVTracker();
    QVTracker(const QVTracker&) = delete;
    QVTracker& operator=(const QVTracker&) = delete;

    // 0; 2 the buffer pool or parser could not be made; 3 the worker pool could not be
    // started. A failure frees what was made.
    int Initialize();
    // Waits for the worker pool (and so for a closing node), then frees the prepared
    // request, the reply, the parser and the pool reference. 0.
    int Destroy();

    // One exchange; results as QVTrackerResult. event 0 regular, 1 started, 2 completed,
    // 3 stopped. peerId may be null (20 zero bytes are sent); only the low 8 bits of
    // peersWanted go on the wire.
    int Announce(std::int32_t event, const char* url, const std::uint8_t* infoHash,
                 const std::uint8_t* peerId, std::uint16_t listenPort, std::uint64_t uploaded,
                 std::uint64_t downloaded, std::uint64_t left, std::int32_t peersWanted);

    // The reply held after Announce returned 0; empty otherwise. An accepted reply is at
    // least the header long and holds every record its (non-negative) count announces.
    bool HasReply() const { return !m_reply.empty(); }
    const std::vector<char>& Reply() const { return m_reply; }
    std::int32_t ReplyInterval() const;
    // The count byte read as signed: 0 to 127, or negative for a byte of 128 or more.
    std::int32_t ReplyPeerCount() const;
    // False outside 0 .. ReplyPeerCount() - 1.
    bool ReplyPeer(std::int32_t index, QVTrackerPeer* peer) const;

    // ---- the wire format, on its own ----
    // Fills the 71 request bytes.
    static void BuildAnnounce(char* out, std::int32_t event, const std::uint8_t* infoHash,
                              const std::uint8_t* peerId, std::uint16_t listenPort,
                              std::uint64_t uploaded, std::uint64_t downloaded,
                              std::uint64_t left, std::int32_t peersWanted);
    // Host and port of a tracker URL: an optional "http://" (any case), the host, an
    // optional ":port" and an optional path. 0; 4 when the port is 0.
    static int ParseTrackerUrl(const char* url, std::string* host, std::uint16_t* port);
    // True when the bytes are a reply this client accepts: type 2, a length word equal to
    // the length, the whole header and every record of a non-negative count.
    static bool IsAcceptableReply(const char* data, std::int32_t length);

    // PacketParserHandler
    std::int32_t GetPacketLength(PacketParser* parser, const char* header) override;
    void OnPacket(PacketParser* parser, PacketBuffer* packet) override;

private:
    // Makes the node of one exchange and starts its connect; false when it could not be
    // started (the node is closed again then).
    bool StartConnection(const char* address, std::uint16_t port);
    void ReleasePrepared();
    void WaitNodeGone();
    // FramedTcpClient: the prepared request goes out once connected; the caller of
    // Announce learns when the node is gone.
    void OnConnected(TcpConnection* connection) override;
    void OnNodeGone() override;

    Clock& m_clock;
    // Signals the caller of Announce that the exchange's node has gone.
    std::mutex m_waitLock;
    std::condition_variable m_waitCond;
    bool m_nodeGone = true;

    std::int32_t m_timeoutSeconds = kTimeoutSeconds;

    // Under the connection lock: the request waits here until the connection is up.
    PacketBuffer* m_prepared = nullptr;
    // Written on the worker thread while the node exists, read by the caller after it has
    // gone.
    std::vector<char> m_reply;
};

}  // namespace qv
