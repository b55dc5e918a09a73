// Numbers and texts of the progress displays: percentages, byte sizes, remaining time and
// durations. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// part * 100 / whole, truncated; 0 when either is 0. Computed exactly in integers (a double
// quotient can land just under a whole number, 29 / 100 * 100 = 28.999...). Results above
// INT32_MAX (part far above whole) are clamped.
std::int32_t ComputePercent(std::uint64_t part, std::uint64_t whole);

// 1024-based: "%.1f GB", "%.1f MB" or "%.1f KB" of the largest unit whose value is at least
// 1, else "<n> Bytes".
std::string FormatByteSize(std::uint64_t bytes);

// Seconds still to go when elapsedMs brought percentDone percent:
// (e * (100 / p) - e) / 1000 in long double, truncated toward zero. 0 when percentDone is 0
// (no estimate yet).
std::int64_t EstimateRemainingSeconds(std::uint32_t elapsedMs, std::uint32_t percentDone);

// "<h><hourText> <m><minText> <s><secText>", each part only when its number is not 0, the
// minute and second parts with a leading blank; "" for 0 seconds. The unit texts are the
// caller's message texts (IDS_HOUR, IDS_MIN, IDS_SEC).
std::string FormatDuration(std::uint32_t seconds, std::string_view hourText, std::string_view minText,
                           std::string_view secText);

}  // namespace qv
