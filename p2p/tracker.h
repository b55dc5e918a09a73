// Tracker announces: once per engine tick and torrent, Tracker::Update decides whether an
// announce is due; the announces themselves run one at a time on the tracker's own task
// queue (one worker thread) through the binary tracker client, and the peers of each
// reply are added to the torrent's peer list.
//
// The tracker sees a torrent and its session only through the two small interfaces below,
// so it is driven and tested without the rest of the engine. TrackerTorrent's announce
// state belongs to the torrent; the tracker reads and writes it only under its lock.
//
// Threads: Update on the engine thread, PostStopAnnounce on the thread that stops a
// torrent, OnTask on the tracker's worker (blocking it for up to the client's time-out).
// Locks: the announce lock is taken alone; the counters are read under the torrent's
// counters lock (innermost); peers are added under its peer-list lock. Numbers and why:
// docs/p2p-tracker.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/socket_engine.h"
#include "p2p/qv_tracker.h"

namespace qv {

class Clock;
class Torrent;

// A torrent's announce state, as references to the torrent's own fields.
struct TrackerAnnounceState {
    std::mutex& lock;               // guards the fields below, except the last result
    std::int32_t& pending;          // announce tasks posted and not yet finished
    std::uint32_t& startedAnnounced;
    std::uint32_t& completedAnnounced;
    std::uint32_t& lastAnnounceTick;  // ms tick of the start, or of the last attempt
    std::int32_t& failedAnnounces;    // back-off factor
    std::int32_t& announceInterval;   // seconds between regular announces
    std::atomic<std::int32_t>& lastAnnounceResult;
};

// What the tracker needs of a torrent.
class TrackerTorrent {
public:
    // Takes an activity hold for a posted announce: returns a target that stays valid
    // until its Release, or null when the torrent is idle or memory ran out.
    virtual TrackerTorrent* Acquire() = 0;
    virtual void Release() = 0;
    virtual bool IsStopped() = 0;
    // Empty when the torrent has no tracker; such a torrent never announces.
    virtual const std::string& TrackerUrl() = 0;
    virtual const std::uint8_t* InfoHash() = 0;  // 20 bytes
    virtual std::int32_t PeersWanted() = 0;
    // Under the torrent's counters lock.
    virtual void ReadCounters(std::uint64_t* uploaded, std::uint64_t* downloaded,
                              std::uint64_t* left) = 0;
    virtual TrackerAnnounceState AnnounceState() = 0;
    // Under the peer-list lock: lists a new peer entry (one connection attempt left)
    // unless one with this address and port is listed. 0 added or already listed; 2 the
    // entry could not be made.
    virtual int AddPeer(const char* address, std::uint16_t port) = 0;

protected:
    ~TrackerTorrent() = default;
};

// What the tracker needs of its session.
class TrackerSession {
public:
    virtual const std::uint8_t* PeerId() = 0;  // 20 bytes, or null
    virtual std::uint16_t ListenPort() = 0;    // 0: no torrent announces
    virtual Clock& GetClock() = 0;

protected:
    ~TrackerSession() = default;
};

// Last announce results that are not the engine's general codes.
enum TrackerAnnounceResult : std::int32_t {
    kAnnouncePortZero = 1000,      // the tracker URL names port 0
    kAnnounceUnresolved = 1001,    // the tracker host name could not be resolved
    kAnnounceNoConnection = 1002,  // no address could be connected
    kAnnounceTimeout = 1003,       // no reply within the time-out
    kAnnounceNoReply = 1004,       // the tracker closed without a reply
};

class Tracker final : public IoTaskQueueHandler {
public:
    enum AnnounceKind : std::int32_t {
        kRegular = 1,
        kStarted = 2,
        kCompleted = 3,
        kStopped = 4,
    };
    // Each failed announce adds this much wait before the next attempt.
    static constexpr std::int32_t kBackOffUnitMs = 30000;
    // The back-off factor stops growing here: at most 5 minutes between attempts (plus
    // the interval for regular announces).
    static constexpr std::int32_t kMaxFailedAnnounces = 10;
    // A reply's interval is held to this range, so a tracker cannot make the engine
    // announce on every tick nor never again.
    static constexpr std::int32_t kMinAnnounceIntervalSeconds = 60;
    static constexpr std::int32_t kMaxAnnounceIntervalSeconds = 86400;

    Tracker() = default;
    ~Tracker() { Destroy(); }
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // 0 ready; 1 null session; 2 no memory or the pool or queue failed; 9 the client's
    // worker pool failed. A failure frees what was made.
    int Initialize(TrackerSession* session);
    // Waits for a running announce, then frees the queue, the pool and the client. 0.
    int Destroy();

    // At the torrent's start: nothing announced yet, no back-off, no interval, and the
    // last announce tick is now (so the started announce is due at once).
    void ResetAnnounceState(TrackerTorrent* torrent);
    // The per-tick decision: 0 nothing due or posted; 1 null torrent; 6 stopped torrent;
    // 9 the post failed (the caller stops the torrent).
    int Update(TrackerTorrent* torrent);
    // Holds the torrent and posts an announce of the kind: 0; 1 kind outside 1 to 4; 9 no
    // hold or the post failed.
    int PostAnnounce(TrackerTorrent* torrent, std::int32_t kind);
    // The stopped announce of a torrent being stopped (sent only when a started announce
    // had succeeded). 0 posted or nothing to do (no tracker, port 0); 1 null; 9.
    int PostStopAnnounce(TrackerTorrent* torrent);

    // The same for the engine's torrents (p2p/tracker_torrent.cpp).
    void ResetAnnounceState(Torrent* torrent);
    int Update(Torrent* torrent);
    int PostStopAnnounce(Torrent* torrent);

    // One announce on the tracker's worker; data is the held TrackerTorrent.
    void OnTask(IoTaskQueue* queue, std::int32_t kind, void* data) override;

    // The announce result of the client mapped to a last announce result.
    static std::int32_t MapAnnounceResult(int clientResult);
    // False for addresses no peer can have: unspecified, broadcast, multicast.
    static bool IsUsablePeerAddress(std::uint32_t address);

private:
    std::uint32_t NowTick();
    // Runs the client's exchange and adds the reply's peers; the last announce result.
    // counters: uploaded, downloaded, left.
    std::int32_t RunAnnounce(TrackerTorrent* torrent, std::int32_t kind,
                             const std::uint64_t counters[3], bool* succeeded);

    TrackerSession* m_session = nullptr;
    std::unique_ptr<QVTracker> m_client;
    IoTaskPool m_workers;
};

}  // namespace qv
