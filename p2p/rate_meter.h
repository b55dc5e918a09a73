// Bytes per second of a growing counter, averaged over the last five updates.
//
// The meter keeps the counter's value and the tick at each of its last five updates; the
// rate compares the newest value with the one five updates back. At the engine's cadence of
// one update a second that is a five-second average. The caller passes the tick (ms of the
// engine's clock) so that tests drive time; the owner's counters lock guards the meter.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace qv {

class RateMeter {
public:
    static constexpr int kSlots = 5;

    // All ticks = now, all samples 0, rate 0.
    void Reset(uint32_t now);
    // Takes the counter's current value. Two updates in the same millisecond change nothing.
    void Update(uint64_t counter, uint32_t now);

    void Reset(const Clock& clock) { Reset(static_cast<uint32_t>(clock.NowMs())); }
    void Update(uint64_t counter, const Clock& clock) {
        Update(counter, static_cast<uint32_t>(clock.NowMs()));
    }

    int32_t Rate() const { return m_rate; }

private:
    uint32_t m_ticks[kSlots] = {};
    uint64_t m_samples[kSlots] = {};
    int32_t m_nextSlot = 0;
    int32_t m_rate = 0;
};

}  // namespace qv
