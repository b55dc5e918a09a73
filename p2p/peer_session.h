// One TCP connection of the peer wire: its parser, its connection slot, whether the
// handshake is done, and the peer entry it serves.
//
// Ownership: the peer network makes a session for an outgoing attempt (joined to its
// entry at once) or when an accept completes (joined to a new entry once the peer's
// handshake was accepted), and destroys it in the connection's disconnect or failed
// connect. While joined, the session holds one reference of its entry and one activity
// hold of the entry's torrent; the entry points back at it (under the entry's connection
// lock) from the accepted handshake to the disconnect. The session sits in one of the
// network's three time-out lists from its connect until it is closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/timeout_manager.h"

namespace qv {

class PacketBuffer;
class PacketParser;
class PeerEntry;
class TcpConnection;

class PeerSession final : public Timeout {
public:
    PeerSession(const Clock& clock, PacketParser* parser) : Timeout(clock), m_parser(parser) {}
    ~PeerSession() override;

    // Graceful close when the peer has been sent everything written for it; with bytes not
    // yet sent (in our queue behind the system's, or the system's) a reset, as Abort: a peer
    // that stopped reading would otherwise keep them, in the system, after its place and
    // budget were given back. A send of ours that is still to be taken keeps the
    // connection (and its place) until it ends: the stall watch cuts one that never does.
    void Close();
    // Abortive close: the socket closes at once with a reset, what the peer has not taken
    // is dropped, and its bytes and slot are given back as the disconnect follows.
    void Abort();
    // 0 when the socket took the buffer (its reference then belongs to the send); -1
    // without a connection or buffer or when refused (the caller keeps its reference).
    int Send(PacketBuffer* buffer);

    PacketParser* const m_parser;                // owned
    // Set by the connect event, cleared by the disconnect event on a worker thread while the
    // engine may be closing or sending: read it once per use.
    std::atomic<TcpConnection*> m_connection{nullptr};
    std::atomic<uint32_t> m_handshakeDone{0};
    PeerEntry* m_entry = nullptr;                // one reference, or null before acceptance
    // Set once the session is being closed: packets still framed are not acted on.
    std::atomic<uint32_t> m_closing{0};
    // The longest payload this peer may announce once the torrent is known: a bitfield of
    // the torrent or a piece message of the largest block, whichever is larger.
    uint32_t m_maxPayload = 0;
    // Piece messages handed to the connection whose send has not finished: a peer that
    // does not read keeps them all (PeerNetworkLimits::maxUnsentPieces).
    std::atomic<int32_t> m_unsentPieces{0};
    // Their bytes (headers included): the connection's own share of our memory
    // (PeerNetworkLimits::maxUnsentBytes).
    std::atomic<int64_t> m_unsentBytes{0};
    // Set when SendPiece found the connection full: the upload queue holds requests that
    // wait for this peer to read, and the send that frees half the room says so.
    std::atomic<uint32_t> m_sendWaiting{0};
    // Piece messages whose send finished: with the bytes the peer acknowledged, the sign
    // that a queue moves.
    std::atomic<uint64_t> m_sentPieces{0};
    // The engine thread's watch on a queue that may stand still: since when, and the
    // counts seen then.
    bool m_stallWatched = false;
    uint32_t m_stallSinceMs = 0;
    uint64_t m_stallSent = 0;
    uint64_t m_stallAcked = 0;
    // Bytes of every message written to the socket. Each tick the engine thread compares
    // them with the bytes the peer acknowledged: what the system's send queue still holds
    // for it (m_kernelQueued, unsent all the same, with what was written since that look,
    // m_writtenSinceLook: HeldBySystem), and the rate it reads at, over the last
    // second or so; two seconds of that rate (at most PeerNetworkLimits::
    // maxUnsentBytesInAll) is what this connection may hold, in our queue and the
    // system's, whatever the others hold (m_unsentFloor). A peer that never reads
    // measures 0.
    std::atomic<uint64_t> m_writtenBytes{0};
    std::atomic<int64_t> m_kernelQueued{0};
    std::atomic<int64_t> m_writtenSinceLook{0};
    int64_t HeldBySystem() const { return m_kernelQueued.load() + m_writtenSinceLook.load(); }
    std::atomic<int64_t> m_unsentFloor{0};
    uint32_t m_rateStartMs = 0;      // under the registry lock, as the windows below
    uint64_t m_rateStartAcked = 0;
    uint64_t m_lastAcked = 0;
    uint64_t m_piecesCredited = 0;
    // Payload bytes of the piece messages written to the socket.
    std::atomic<uint64_t> m_pieceBytesWritten{0};
    // What the peer gave or took: payload bytes of the blocks stored from it, and of the
    // blocks written to it as far as it acknowledged them (counted each tick from
    // m_lastAcked, at most the block bytes written): what it read of what it was sent, this
    // window and the one before (PeerNetworkLimits::rateWindowMs, PeerAdmission::Judge).
    std::atomic<uint64_t> m_movedBytes{0};
    // Under the network's registry lock: when the handshake was done (engine clock, ms),
    // and the windows of m_movedBytes, rolled by the engine thread.
    uint32_t m_joinedMs = 0;
    uint32_t m_windowStartMs = 0;
    uint64_t m_windowStartBytes = 0;
    uint64_t m_lastWindowBytes = 0;
    uint32_t m_lastWindowMs = 0;  // the window before, 0 before the first has ended
    // What it did with what it was given (PeerAdmission::Joined): set by SendPiece when a
    // request of its waited for its socket, taken by the engine's next look; the looks
    // (each tick while it holds a place) and those at which it held more than a second of
    // its reading unread, rolled with the windows above; when it last asked for a block
    // or gave one (engine clock, ms).
    std::atomic<uint32_t> m_refusedSinceLook{0};
    // Looks at which it had requests waiting for their turn, its socket taking more, count
    // as wanting more than it is given.
    uint32_t m_looks = 0;  // under the registry lock, as the windows
    uint32_t m_heldLooks = 0;
    uint32_t m_wantLooks = 0;
    uint32_t m_windowStartLooks = 0;
    uint32_t m_windowStartHeld = 0;
    uint32_t m_windowStartWant = 0;
    uint32_t m_lastWindowLooks = 0;
    uint32_t m_lastWindowHeld = 0;
    uint32_t m_lastWindowWant = 0;
    bool m_rateMeasured = false;  // its reading rate was measured once (m_unsentFloor)
    std::atomic<uint32_t> m_lastUsefulMs{0};
    // Under the registry lock: joined but waiting in its torrent's line for a place
    // (choked; PeerAdmission), since when.
    bool m_waiting = false;
    uint32_t m_waitingSinceMs = 0;
    // When (engine clock, ms, 0 for not yet) the peer first said it was interested: its
    // answer to our handshake and bitfield, a round trip of its own after it joined.
    std::atomic<uint32_t> m_interestedAtMs{0};
    // Requests dropped since the peer was last choked: while above 0 each new request is
    // dropped too, until the queued ones are served (PeerNetworkLimits::maxDroppedRequests).
    std::atomic<int64_t> m_droppedRequests{0};
};

}  // namespace qv
