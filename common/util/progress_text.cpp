/*
 * Four independent conversions with no calls between them: the two numeric ones check their
 * divisor first, the two text ones pick their units from the size of the value.
 */
#include "common/util/progress_text.h"

#include <cinttypes>
#include <cstdio>

namespace qv {

std::int32_t ComputePercent(std::uint64_t part, std::uint64_t whole) {
    if (part == 0 || whole == 0) return 0;
    // The product is formed in 128 bits because part * 100 would wrap in 64. Dividing last leaves
    // a single truncation: 2 of 3 gives 200 / 3 = 66.
    const unsigned __int128 percent = static_cast<unsigned __int128>(part) * 100u / whole;
    if (percent > static_cast<unsigned __int128>(INT32_MAX)) return INT32_MAX;
    return static_cast<std::int32_t>(percent);
}

std::string FormatByteSize(std::uint64_t bytes) {
    const double size = static_cast<double>(bytes);
    char text[64];
    // The unit is chosen before "%.1f" rounds, so 1048575 bytes is still under one MB and prints
    // as "1024.0 KB".
    if (size / 1073741824.0 >= 1.0) {
        std::snprintf(text, sizeof text, "%.1f GB", size / 1073741824.0);
    } else if (size / 1048576.0 >= 1.0) {
        std::snprintf(text, sizeof text, "%.1f MB", size / 1048576.0);
    } else if (size / 1024.0 >= 1.0) {
        std::snprintf(text, sizeof text, "%.1f KB", size / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " Bytes", bytes);
    }
    return text;
}

std::int64_t EstimateRemainingSeconds(std::uint32_t elapsedMs, std::uint32_t percentDone) {
    if (percentDone == 0) return 0;
    const long double e = elapsedMs;
    // 30000 ms at 25 percent projects a total of 120000 ms; less the 30000 spent, 90 s remain.
    // Past 100 percent the result is negative.
    const long double seconds = (e * (100.0L / percentDone) - e) / 1000.0L;
    return static_cast<std::int64_t>(seconds);
}

std::string FormatDuration(std::uint32_t seconds, std::string_view hourText, std::string_view minText,
                           std::string_view secText) {
    std::string text;
    const std::uint32_t hours = seconds / 3600;
    // The remainder takes out whole hours: 3723 / 60 = 62, and 62 % 60 = 2.
    const std::uint32_t minutes = seconds / 60 % 60;
    const std::uint32_t secs = seconds % 60;
    if (hours != 0) {
        text += std::to_string(hours);
        text += hourText;
    }
    if (minutes != 0) {
        text += " " + std::to_string(minutes);
        text += minText;
    }
    if (secs != 0) {
        text += " " + std::to_string(secs);
        text += secText;
    }
    return text;
}

}  // namespace qv
