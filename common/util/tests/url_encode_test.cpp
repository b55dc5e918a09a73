/*
 * Checks percent-encoding through its out-parameter, returning and general forms, then the ids
 * that publisher names map to. The publisher test writes the process-wide instance name and leaves
 * its last value set.
 */
#include "common/util/url_encode.h"

#include <gtest/gtest.h>

#include <array>

#include "common/util/publisher.h"

namespace {

using namespace qv;

TEST(UtilUrlEncode, KeepsUnreservedAndEncodesTheRest) {
    struct Case {
        std::string in;
        const char* out;
    };
    // The text with a zero byte is built with an explicit length, since a plain literal would end
    // at that byte.
    const std::array<Case, 7> cases{{
        {"a b", "a%20b"},
        {"dir/file", "dir%2Ffile"},
        {"~user", "~user"},
        {"\xE9", "%E9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {std::string("\0\xFF%+", 4), "%00%FF%25%2B"},
        {"-Q1234-\x01\x7F", "-Q1234-%01%7F"},
    }};
    for (const auto& c : cases) {
        // Starting from old text shows that the result replaces it and is not appended.
        std::string out = "stale";
        EXPECT_EQ(UrlEncode(out, c.in.data(), static_cast<std::ptrdiff_t>(c.in.size())), 0) << c.out;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(UrlEncode(c.in), c.out);
    }
    // Null input and lengths of 0 or less give -1, and the old text is gone afterwards.
    std::string out = "stale";
    EXPECT_EQ(UrlEncode(out, nullptr, 3), -1);
    EXPECT_EQ(UrlEncode(out, "abc", 0), -1);
    EXPECT_EQ(UrlEncode(out, "abc", -1), -1);
    EXPECT_EQ(out, "");
}

TEST(UtilUrlEncode, GeneralFormTakesKeptSetAndDigitCase) {
    // This set keeps '.' but not '-' or '~', so those two come out as %2d and %7e; false selects
    // the lower-case digits.
    const auto keepDot = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
    };
    EXPECT_EQ(PercentEncode("a b\r\n-~.\xE9", keepDot, false), "a%20b%0d%0a%2d%7e.%e9");
}

TEST(UtilPublisher, ExactNamesOnly) {
    struct Case {
        const char* name;
        int id;
    };
    const std::array<Case, 7> cases{{
        {"Zelmar", 1}, {"Astreon", 2}, {"QVWest", 3}, {"zelmar", 0}, {"QVWEST", 0}, {"", 0}, {"Zelmar ", 0},
    }};
    for (const auto& c : cases) EXPECT_EQ(GetPublisherId(c.name), c.id) << c.name;
    EXPECT_EQ(GetPublisherId(), 0);
    SetLauncherInstanceName("Astreon");
    EXPECT_EQ(GetPublisherId(), 2);
    SetLauncherInstanceName("ASTREON");
    EXPECT_EQ(GetPublisherId(), 0);
}

}  // namespace
