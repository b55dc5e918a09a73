/*
 * Pins the percent, size, remaining-time and duration conversions to exact results. The rows
 * gather where a result changes form: zero input, the step from one unit to the next, truncation,
 * and the largest values the parameters can hold.
 */
#include "common/util/progress_text.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>

namespace {

using namespace qv;

TEST(UtilProgressText, ComputePercent) {
    struct Case {
        std::uint64_t part, whole;
        std::int32_t expected;
    };
    // The row with UINT64_MAX on both sides gives 100 only if the product does not wrap at 64
    // bits.
    const std::array<Case, 9> cases{{
        {1, 3, 33},
        {0, 10, 0},
        {10, 0, 0},
        {29, 100, 29},  // a double quotient would give 28.999...
        {2, 3, 66},
        {100, 100, 100},
        {150, 100, 150},
        {UINT64_MAX, UINT64_MAX, 100},
        {UINT64_MAX, 1, INT32_MAX},
    }};
    for (const auto& c : cases) EXPECT_EQ(ComputePercent(c.part, c.whole), c.expected) << c.part << "/" << c.whole;
}

TEST(UtilProgressText, FormatByteSize) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // No unit follows GB, so 5 * 2^40 bytes comes out as 5120.0 GB. UINT64_MAX becomes 2^64 as a
    // double, and 2^64 / 2^30 = 17179869184.
    const std::array<Case, 9> cases{{
        {0, "0 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1610612736, "1.5 GB"},
        {5ull << 40, "5120.0 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    }};
    for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(UtilProgressText, EstimateRemainingSeconds) {
    struct Case {
        std::uint32_t elapsedMs, percent;
        std::int64_t seconds;
    };
    // UINT32_MAX ms at 1 percent leaves 99 times as much, 425201762205 ms, far past 32 bits before
    // the division by 1000.
    const std::array<Case, 6> cases{{
        {30000, 25, 90},
        {30000, 100, 0},
        {1000, 3, 32},  // 1000 * 33.33 - 1000 = 32333 ms, truncated
        {999, 50, 0},
        {UINT32_MAX, 1, 425201762},
        {5000, 0, 0},  // no estimate before the first percent
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(EstimateRemainingSeconds(c.elapsedMs, c.percent), c.seconds) << c.elapsedMs << " at " << c.percent;
    }
}

TEST(UtilProgressText, FormatDuration) {
    EXPECT_EQ(FormatDuration(3723, "h", "m", "s"), "1h 2m 3s");
    EXPECT_EQ(FormatDuration(0, "h", "m", "s"), "");
    // The leading blank stays even when no hours or minutes come before it.
    EXPECT_EQ(FormatDuration(10, " hour", " min", " sec"), " 10 sec");
    EXPECT_EQ(FormatDuration(3600, "h", "m", "s"), "1h");
    EXPECT_EQ(FormatDuration(7260, "h", "m", "s"), "2h 1m");
}

}  // namespace
