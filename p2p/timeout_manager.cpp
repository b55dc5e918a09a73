/*
 * Keeps entries in a linked list by last activity, with m_owner telling which manager an entry is
 * in. Add, Remove and Touch check that owner under the lock before they change any link, so misuse
 * leaves the list as it was. Expire walks from the oldest end and stops at the first entry still
 * fresh.
 */
#include "p2p/timeout_manager.h"

#include <new>

#include "p2p/intrusive_list.h"

namespace qv {

std::unique_ptr<TimeoutManager> TimeoutManager::Create(TimeoutManagerHandler* handler,
                                                       Clock& clock) {
    if (handler == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<TimeoutManager>(new (std::nothrow) TimeoutManager(*handler, clock));
}

void TimeoutManager::Unlink(Timeout* entry) {
    UnlinkEntry(entry, m_oldest, m_newest, &Timeout::m_prev, &Timeout::m_next);
}

void TimeoutManager::Append(Timeout* entry) {
    LinkLast(entry, m_oldest, m_newest, &Timeout::m_prev, &Timeout::m_next);
}

int TimeoutManager::Add(Timeout* entry) {
    if (entry == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The owner is read under this manager's lock only; an entry moving between managers
    // concurrently is the caller's bug, as with any entry used on two threads unguarded.
    if (entry->m_owner != nullptr) {
        return -1;
    }
    entry->m_owner = this;
    ++m_count;
    // The tick is read under the lock: read earlier, two threads could append in the opposite
    // order to their ticks and break the ordering Expire relies on.
    entry->m_lastActivity = Now();
    Append(entry);
    return 0;
}

int TimeoutManager::Remove(Timeout* entry) { return Requeue(entry, false); }

int TimeoutManager::Touch(Timeout* entry) { return Requeue(entry, true); }

int TimeoutManager::Requeue(Timeout* entry, bool keep) {
    if (entry == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (entry->m_owner != this) {
        return -1;
    }
    Unlink(entry);
    if (keep) {
        entry->m_lastActivity = Now();
        Append(entry);
    } else {
        entry->m_owner = nullptr;
        --m_count;
    }
    return 0;
}

void TimeoutManager::Expire(uint32_t ms) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    uint32_t now = Now();
    Timeout* entry = m_oldest;
    while (entry != nullptr) {
        // Saved before the call, since the handler may remove the entry or move it to the newest
        // end, which changes its m_next.
        Timeout* next = entry->m_next;
        // Unsigned subtraction survives the tick's wrap: last activity 0xFFFFFF00 and now 0x100
        // give 512 ms. An entry idle for exactly ms is kept.
        if (static_cast<uint32_t>(now - entry->m_lastActivity) <= ms) {
            break;
        }
        m_handler.OnTimeout(this, entry);
        entry = next;
    }
}

bool TimeoutManager::Empty() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_oldest == nullptr;
}

}  // namespace qv
