/*
 * Runs the name and host rules and the UTF-8 cut over tables whose rows sit at their limits and
 * just past them. Each text of the first table is put to three rules at once, so a row also shows
 * where they differ.
 */
#include "common/util/names.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

TEST(Names, PlainOptionAndHostRulesAtTheirBounds) {
    struct Case {
        std::string text;
        bool plain, option, host;
    };
    // 253 characters pass as a host even with ":1" after them, while 254 alone do not: the port
    // does not count toward that limit.
    const std::array<Case, 18> cases{{
        {"Varneth", true, true, true},
        {"a_b-c.d", true, false, true},
        {std::string(63, 'a'), true, true, true},
        {std::string(64, 'a'), false, true, true},
        {".", false, false, false},
        {"..", false, false, false},
        {"", false, false, false},
        {"a/b", false, false, false},
        {"a b", false, false, false},
        {"host:1", false, false, true},
        {"host:65535", false, false, true},
        {"host:65536", false, false, false},
        {"host:080", false, false, false},
        {"host:", false, false, false},
        {"-host", true, false, false},
        {".host", true, false, false},
        {std::string(253, 'h') + ":1", false, false, true},
        {std::string(254, 'h'), false, true, false},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(qv::IsPlainName(c.text), c.plain) << c.text;
        EXPECT_EQ(qv::IsOptionName(c.text), c.option) << c.text;
        EXPECT_EQ(qv::IsHostAndPort(c.text), c.host) << c.text;
    }
    // A caller's own bound: the wrapper's game-id field, the updater's language code.
    EXPECT_TRUE(qv::IsPlainName(std::string(63, 'a')));
    EXPECT_FALSE(qv::IsPlainName(std::string(64, 'a')));
    // The second argument replaces the default bound: three characters fit in 3, a fourth is too
    // many.
    EXPECT_TRUE(qv::IsPlainName("Jpn", 3));
    EXPECT_FALSE(qv::IsPlainName("Jpn_", 3));
}

TEST(Names, Utf8CutNeverSplitsACharacter) {
    // The literal is split before "c" because a hex escape would take that letter in as one more
    // digit.
    const std::string text = "ab\xC3\xA9" "c\xF0\x9F\x98\x80";  // a b é c 😀: 1+1+2+1+4 bytes
    // A limit of 3 falls inside the two-byte character and backs up to 2; a limit of 8 falls
    // inside the last one and backs up to 5.
    const std::array<std::pair<std::size_t, std::string>, 7> cases{{
        {0, ""},
        {2, "ab"},
        {3, "ab"},
        {4, "ab\xC3\xA9"},
        {8, "ab\xC3\xA9" "c"},
        {9, text},
        {100, text},
    }};
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(qv::CutUtf8ToBytes(text, bytes), expected) << bytes;
}

}  // namespace
