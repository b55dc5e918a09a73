// Interlocked reference counts in the two conventions the network core uses.
//
// Shared records (socket endpoints and contexts, TCP nodes, result records) count
// "further holders": 0 means one holder, each extra holder adds one, and the holder
// whose release brings the count to -1 frees the record. Packet buffers count plainly:
// they start at 1 and are freed when the count reaches 0. Both are one class here so
// that the free-at value is written once per convention, never at each call site.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

template <std::int32_t Initial, std::int32_t FreeAt>
class RefCount {
public:
    RefCount() = default;
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // Adds one holder. The caller must already hold a reference (so the count cannot
    // be at the free value).
    void AddRef() { m_count.fetch_add(1, std::memory_order_relaxed); }

    // Adds one holder unless the last holder has already let go; false then, and the
    // record must not be touched through this count any more.
    bool TryAddRef()
    {
        std::int32_t cur = m_count.load(std::memory_order_relaxed);
        while (cur > FreeAt) {
            if (m_count.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    // Drops one holder; true for exactly one caller: the one that must free.
    bool Release() { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1 == FreeAt; }

    // Starts a new life of a recycled record (nobody else may hold it at this moment).
    void Reset(std::int32_t value = Initial) { m_count.store(value, std::memory_order_release); }

    std::int32_t Value() const { return m_count.load(std::memory_order_acquire); }

private:
    std::atomic<std::int32_t> m_count{Initial};
};

// 0 = one holder, freed at -1.
using HolderCount = RefCount<0, -1>;
// Starts at 1, freed at 0.
using BufferCount = RefCount<1, 0>;

}  // namespace qv
