// One known peer of a torrent: its address, what it has, its connection and the choke and
// interest state towards it, and its byte counters.
//
// Ownership: reference counted (0 means one holder; the release that reaches -1 deletes
// the entry). The torrent's peer list holds one reference, a peer connection another while
// it uses the entry, and Torrent::ChooseSourcePeer hands a chosen entry out with one more.
// A listed entry also holds one activity hold of its torrent.
//
// Locks: the torrent's peer-list lock guards the list links; m_bitfieldLock the
// availability map; m_connectionLock the connection pointer and the sending of messages;
// the torrent's counters lock the byte counters and the meters. Order: peer-list lock, then
// the connection or bitfield lock, then the counters lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/piece_bitfield.h"
#include "p2p/rate_meter.h"

namespace qv {

class PeerSession;
class Torrent;

class PeerEntry {
public:
    PeerEntry(Torrent* torrent, uint32_t now);
    PeerEntry(const PeerEntry&) = delete;
    PeerEntry& operator=(const PeerEntry&) = delete;

    void AddReference() { m_references.fetch_add(1); }
    // Deletes the entry when the count reaches -1.
    void Release();

    std::atomic<int32_t> m_references{0};
    Torrent* const m_torrent;
    std::string m_address;  // dotted IPv4
    uint16_t m_port = 0;
    std::unique_ptr<uint8_t[]> m_peerId;  // 20 bytes from the handshake, or null

    std::mutex m_bitfieldLock;
    PieceBitfield m_availability;

    std::atomic<uint32_t> m_hasConnection{0};
    std::mutex m_connectionLock;
    PeerSession* m_connection = nullptr;

    // Engine thread under the peer-list lock.
    int32_t m_attemptsLeft = 0;
    uint32_t m_lastChange = 0;
    std::atomic<int32_t> m_failures{0};

    // Set after a message went out, read without a lock.
    // Its requests in the upload queue (the queue's count, for the network's looks).
    std::atomic<int32_t> m_queuedUploads{0};
    // Joined but waiting in the torrent's line for a place: kept choked until placed.
    std::atomic<uint32_t> m_waitingForPlace{0};
    std::atomic<uint32_t> m_amChoking{1};
    std::atomic<uint32_t> m_amInterested{0};
    std::atomic<uint32_t> m_peerChoking{1};
    std::atomic<uint32_t> m_peerInterested{0};

    // Under the torrent's counters lock.
    uint64_t m_sent = 0;
    uint64_t m_received = 0;
    RateMeter m_sendMeter;
    RateMeter m_receiveMeter;

    // Under the download scheduler's lock: the pipeline's floor before a rate is measured
    // (0 = the scheduler's least), set after each whole floor of blocks the peer delivers
    // to what it delivers in the scheduler's pipeline time (at most doubled), and the
    // current round of that count.
    int32_t m_pipelineFloor = 0;
    int32_t m_pipelineRound = 0;
    uint32_t m_pipelineRoundStart = 0;
    // Also under the scheduler's lock: requests of this peer withdrawn unanswered (their
    // blocks may still come, and are dropped), and blocks it sent that were neither asked
    // nor such a late answer.
    int32_t m_lateBlocks = 0;
    int32_t m_unaskedBlocks = 0;
    // Also under the scheduler's lock, its delivery record: blocks answered since its
    // requests were last withdrawn unanswered (a choke or a time-out) and since it joined,
    // whether it was ever asked, withdrawals in a row
    // that found fewer blocks answered than withdrawn, and the clock time before which it
    // is not asked again.
    int32_t m_deliveredSinceWithdrawal = 0;
    int64_t m_deliveredInAll = 0;
    bool m_everAsked = false;
    int32_t m_withdrawalStrikes = 0;
    uint32_t m_askAfter = 0;

    // Links of the torrent's peer list, under its peer-list lock.
    PeerEntry* m_previous = nullptr;
    PeerEntry* m_next = nullptr;

private:
    ~PeerEntry() = default;
};

}  // namespace qv
