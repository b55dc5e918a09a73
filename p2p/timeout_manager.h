// Entries ordered by their last activity, oldest first, and an expiry pass over them.
//
// The peer network keeps one manager for keep-alives and one for silent connections (those
// awaiting their handshake are the admission's, p2p/peer_admission.h); its sessions derive
// from Timeout. Entries join and are touched only at the newest end with
// the current tick, so the list stays ordered and every operation but Expire is constant
// time; Expire visits the expired entries and one more.
//
// Threads: Add, Remove and Touch run on worker threads, Expire on the engine thread; one
// re-entrant lock per manager serialises them. The handler runs under that lock and may
// Touch or Remove the entry it is given (same thread), but must not wait for a thread that
// needs the lock. An entry belongs to at most one manager and must leave it before it dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace qv {

class TimeoutManager;

class Timeout {
public:
    Timeout() = default;
    explicit Timeout(const Clock& clock) : m_lastActivity(static_cast<uint32_t>(clock.NowMs())) {}
    virtual ~Timeout() = default;
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;

    TimeoutManager* Owner() const { return m_owner; }
    uint32_t LastActivity() const { return m_lastActivity; }

private:
    friend class TimeoutManager;
    TimeoutManager* m_owner = nullptr;
    uint32_t m_lastActivity = 0;  // tick in ms
    Timeout* m_prev = nullptr;    // toward the oldest
    Timeout* m_next = nullptr;    // toward the newest
};

class TimeoutManagerHandler {
public:
    virtual void OnTimeout(TimeoutManager* manager, Timeout* entry) = 0;

protected:
    ~TimeoutManagerHandler() = default;
};

class TimeoutManager {
public:
    TimeoutManager(TimeoutManagerHandler& handler, Clock& clock) : m_handler(handler), m_clock(clock) {}
    TimeoutManager(const TimeoutManager&) = delete;
    TimeoutManager& operator=(const TimeoutManager&) = delete;

    // A new empty manager, or null for a null handler.
    static std::unique_ptr<TimeoutManager> Create(TimeoutManagerHandler* handler,
                                                  Clock& clock = Clock::System());
    // Entries still listed are not touched.
    static void Destroy(std::unique_ptr<TimeoutManager> manager) { manager.reset(); }

    // Each returns 0, or -1 for misuse with nothing changed: Add of a null or owned entry;
    // Remove or Touch of an entry this manager does not own.
    int Add(Timeout* entry);
    int Remove(Timeout* entry);
    int Touch(Timeout* entry);

    // Reports, oldest first, every entry idle for more than ms milliseconds.
    void Expire(uint32_t ms);

    // Under the manager's lock: true when no entry is listed (other threads add entries).
    bool Empty();

    Timeout* Oldest() const { return m_oldest; }
    Timeout* Newest() const { return m_newest; }
    static Timeout* NextNewer(const Timeout* entry) { return entry->m_next; }

private:
    uint32_t Now() const { return static_cast<uint32_t>(m_clock.NowMs()); }
    void Unlink(Timeout* entry);
    void Append(Timeout* entry);
    // Remove (keep false) or Touch (keep true): an entry of this manager leaves its place,
    // and when kept joins again at the newest end.
    int Requeue(Timeout* entry, bool keep);

    TimeoutManagerHandler& m_handler;
    Clock& m_clock;
    std::recursive_mutex m_lock;
    Timeout* m_oldest = nullptr;
    Timeout* m_newest = nullptr;
    std::size_t m_count = 0;
};

}  // namespace qv
