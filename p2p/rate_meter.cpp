#include "p2p/rate_meter.h"

namespace qv {

void RateMeter::Reset(uint32_t now) {
    for (int i = 0; i < kSlots; ++i) {
        m_ticks[i] = now;
        m_samples[i] = 0;
    }
    m_nextSlot = 0;
    m_rate = 0;
}

void RateMeter::Update(uint64_t counter, uint32_t now) {
    int i = m_nextSlot;
    int newest = (i + kSlots - 1) % kSlots;
    // A second update in the millisecond of the last one would measure over a shorter
    // window and use up a slot; it changes nothing instead.
    if (now == m_ticks[i] || now == m_ticks[newest]) {
        return;
    }
    // Unsigned arithmetic throughout: the tick wraps after 49 days and the difference of
    // two ticks stays right across the wrap.
    uint64_t elapsed = static_cast<uint32_t>(now - m_ticks[i]);
    uint64_t rate = (counter - m_samples[i]) * 1000 / elapsed;
    m_rate = static_cast<int32_t>(static_cast<uint32_t>(rate));
    m_ticks[i] = now;
    m_samples[i] = counter;
    m_nextSlot = (i + 1) % kSlots;
}

}  // namespace qv
