/*
 * Checks the text codec against fixed byte sequences and against outside references: Python's
 * strict decoder for UTF-8 validity, and iconv for UTF-16LE and CP949. Conversions are run in both
 * directions, and refused input is mostly given an output that already holds text, to show that a
 * failure empties it. The tests that need an outside program skip themselves when it is missing.
 * The last tests fix the sort order by UTF-16 code units and the folding of case one unit at a
 * time.
 */
#include "platform/text_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/clock.h"

#include "tests/support/test_support.h"

namespace {

using namespace qv;

TEST(TextCodec, Utf8RoundTripsThroughUtf16) {
    struct Case {
        const char* name;
        std::string utf8;
        // Expected UTF-16 code units, not bytes or characters: "a", an emoji and "z" are 6 bytes
        // and 3 characters but 4 units, as the emoji takes a surrogate pair.
        std::size_t units;
    };
    const std::array<Case, 7> cases{{
        {"empty", "", 0},
        {"ascii", "QVLauncher.ini", 14},
        {"latin-1", "caf\xC3\xA9", 4},
        {"korean", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", 3},
        {"last bmp", "\xEF\xBF\xBF", 1},
        {"emoji (surrogate pair)", "a\xF0\x9F\x98\x80z", 4},
        {"highest code point", "\xF4\x8F\xBF\xBF", 2},
    }};
    for (const auto& c : cases) {
        std::u16string utf16;
        ASSERT_TRUE(Utf8ToUtf16(c.utf8, utf16)) << c.name;
        EXPECT_EQ(utf16.size(), c.units) << c.name;
        // Starts at a count that no case expects, so a call that returns true without storing a
        // result is caught.
        std::size_t units = 99;
        EXPECT_TRUE(Utf16Length(c.utf8, units)) << c.name;
        EXPECT_EQ(units, c.units) << c.name;
        std::string back;
        ASSERT_TRUE(Utf16ToUtf8(utf16, back)) << c.name;
        EXPECT_EQ(back, c.utf8) << c.name;
    }
    std::u16string pair;
    ASSERT_TRUE(Utf8ToUtf16("\xF0\x9F\x98\x80", pair));
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(pair, (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
}

TEST(TextCodec, InvalidUtf8IsRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // An overlong form spells a code point in more bytes than it needs: C0 AF carries 0x2F, the
    // slash, which fits in one byte. F4 90 80 80 would come to 0x110000, one past the highest code
    // point.
    const std::array<Case, 10> cases{{
        {"lone continuation", "a\x80"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong 3-byte", "\xE0\x80\xAF"},
        {"overlong 4-byte", "\xF0\x80\x80\xAF"},
        {"encoded high surrogate", "\xED\xA0\x80"},
        {"encoded low surrogate", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"truncated at end", "ab\xE3\x81"},
        {"5-byte lead", "\xF8\x88\x80\x80\x80"},
        {"bad continuation", "\xE3\x41\x81"},
    }};
    for (const auto& c : cases) {
        // The old text must be gone after the failure, so a caller that ignores the result does
        // not go on with it.
        std::u16string utf16 = u"stale";
        EXPECT_FALSE(IsValidUtf8(c.bytes)) << c.name;
        EXPECT_FALSE(Utf8ToUtf16(c.bytes, utf16)) << c.name;
        EXPECT_TRUE(utf16.empty()) << c.name;
        std::size_t units = 7;
        EXPECT_FALSE(Utf16Length(c.bytes, units)) << c.name;
        std::string cp949;
        EXPECT_FALSE(Utf8ToCp949(c.bytes, cp949)) << c.name;
    }
}

TEST(TextCodec, Utf8ValidityAgreesWithPython) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    // Short strings drawn mostly from lead and continuation bytes, so every kind of
    // malformation turns up; Python's strict decoder is the reference.
    static const unsigned char kBytes[] = {0x41, 0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                           0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF};
    qv::SeededRandom random(2024);
    std::vector<std::string> samples;
    std::string hexLines;
    for (int i = 0; i < 3000; ++i) {
        std::string sample;
        // At least one byte, because split() in the script drops blank lines and every later
        // answer would then belong to the wrong sample.
        const std::uint32_t length = 1 + random.Below(5);
        for (std::uint32_t j = 0; j < length; ++j) sample.push_back(static_cast<char>(kBytes[random.Below(sizeof kBytes)]));
        static const char* hex = "0123456789abcdef";
        // Hex keeps the script's input plain ASCII, so Python does not meet the malformed bytes
        // while reading stdin, only in the decode call under test.
        for (unsigned char c : sample) {
            hexLines.push_back(hex[c >> 4]);
            hexLines.push_back(hex[c & 15]);
        }
        hexLines.push_back('\n');
        samples.push_back(sample);
    }
    const auto r = qvtest::runCommand(
        {"/usr/bin/python3", "-c",
         "import sys\n"
         "out=[]\n"
         "for line in sys.stdin.read().split():\n"
         "  try:\n"
         "    bytes.fromhex(line).decode('utf-8','strict'); out.append('1')\n"
         "  except UnicodeDecodeError:\n"
         "    out.append('0')\n"
         "print(''.join(out),end='')\n"},
        hexLines);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The script prints one digit per sample, in order. Equal sizes are what allow r.out[i] to be
    // read for samples[i] below.
    ASSERT_EQ(r.out.size(), samples.size());
    int valid = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool ours = IsValidUtf8(samples[i]);
        valid += ours;
        std::string shown;
        for (unsigned char c : samples[i]) shown += std::to_string(c) + " ";
        EXPECT_EQ(ours, r.out[i] == '1') << "bytes " << shown;
    }
    EXPECT_GT(valid, 100) << "the sample must hold valid sequences too";
}

TEST(TextCodec, LoneSurrogatesAreRefused) {
    const std::array<std::u16string, 4> cases{{
        {char16_t(0xD800)},
        {u'a', char16_t(0xDC00)},
        {char16_t(0xDE00), char16_t(0xD83D)},  // reversed pair
        {char16_t(0xD83D), u'x'},
    }};
    // Half a surrogate pair has no UTF-8 form, whether it stands at the end, before an ordinary
    // unit or in the wrong order.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string out = "stale";
        EXPECT_FALSE(Utf16ToUtf8(cases[i], out)) << "case " << i;
        EXPECT_TRUE(out.empty()) << "case " << i;
    }
}

TEST(TextCodec, Utf16LeBytesMatchIconv) {
    if (!qvtest::haveProgram("iconv")) GTEST_SKIP() << "iconv missing";
    const std::string text = "Patch \xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 done";
    std::string bytes;
    ASSERT_TRUE(Utf8ToUtf16LeBytes(text, false, bytes));
    // Naming the byte order in UTF-16LE makes iconv leave out the byte order mark, so its output
    // matches the form without one and the mark is added by hand below.
    const auto ref = qvtest::runCommand({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, text);
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    EXPECT_EQ(bytes, ref.out);

    std::string withBom;
    ASSERT_TRUE(Utf8ToUtf16LeBytes(text, true, withBom));
    EXPECT_EQ(withBom, "\xFF\xFE" + ref.out);

    std::string back;
    // The mark belongs to the encoding and not to the text, so both byte forms must come back as
    // the same string.
    ASSERT_TRUE(Utf16LeBytesToUtf8(withBom, back));
    EXPECT_EQ(back, text);
    ASSERT_TRUE(Utf16LeBytesToUtf8(bytes, back));
    EXPECT_EQ(back, text);

    // The literal is split so that the letter a is not read as another digit of the hex escape
    // before it.
    EXPECT_FALSE(Utf16LeBytesToUtf8(std::string("\xFF\xFE" "a", 3), back)) << "odd byte count";
    // 3D D8 is the unit 0xD83D with its low byte first, a high surrogate with nothing after it.
    // The size is even, so this gets past the odd-count refusal.
    EXPECT_FALSE(Utf16LeBytesToUtf8(std::string("\x3D\xD8", 2), back)) << "lone surrogate";
}

TEST(TextCodec, Cp949MatchesIconvBothWays) {
    if (!qvtest::haveProgram("iconv")) GTEST_SKIP() << "iconv missing";
    const std::array<std::string, 4> texts{{
        "plain ascii",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x8C\xA8\xEC\xB9\x98",  // Korean, EUC-KR range
        "\xEB\xB6\x81\xEB\x98\xA0",  // syllables only in the CP949 extension
        "\xE6\xBC\xA2\xE5\xAD\x97 + \xE3\x81\x8B\xE3\x81\xAA",  // hanja and kana
    }};
    for (const auto& text : texts) {
        std::string cp949;
        ASSERT_TRUE(Utf8ToCp949(text, cp949)) << text;
        const auto ref = qvtest::runCommand({"iconv", "-f", "UTF-8", "-t", "CP949"}, text);
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        EXPECT_EQ(cp949, ref.out) << text;
        std::string back;
        // Decodes iconv's bytes and not the codec's own, so matching mistakes in the two
        // directions cannot hide each other.
        ASSERT_TRUE(Cp949ToUtf8(ref.out, back)) << text;
        EXPECT_EQ(back, text);
    }
}

TEST(TextCodec, Cp949RefusesWhatItCannotCarry) {
    std::string out;
    EXPECT_FALSE(Utf8ToCp949("\xF0\x9F\x98\x80", out)) << "emoji has no CP949 form";
    EXPECT_FALSE(Cp949ToUtf8("\xB0", out)) << "truncated double-byte character";
    EXPECT_FALSE(Cp949ToUtf8("\xFF\xFF", out)) << "unassigned bytes";
}

TEST(TextCodec, CompareUtf16OrdersByCodeUnits) {
    // U+FF5E sorts before U+1F600 by UTF-8 bytes (EF < F0) but after it by UTF-16 code
    // units (0xFF5E > 0xD83D, the high surrogate).
    const std::string fullwidthTilde = "\xEF\xBD\x9E";
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_GT(CompareUtf16(fullwidthTilde, emoji), 0);
    EXPECT_LT(fullwidthTilde.compare(emoji), 0) << "byte order differs, which is the point";
    EXPECT_EQ(CompareUtf16("abc", "abc"), 0);
    // When one text runs out first, the shorter one sorts first.
    EXPECT_LT(CompareUtf16("ab", "abc"), 0);
    EXPECT_GT(CompareUtf16("b", "abc"), 0);
}

TEST(TextCodec, CaseFoldingIsPerCodeUnit) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The signs U+00D7 and U+00F7 lie 0x20 apart, just like the Latin-1 letter pairs around them,
    // so a plain range rule would wrongly make them equal.
    const std::array<Case, 8> cases{{
        {"QVLauncher.INI", "qvlauncher.ini", true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},       // Été / éTÉ
        {"\xC3\x97", "\xC3\xB7", false},                         // × is not ÷
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x82\xC3\x93" "D\xC5\xB9", true},  // Łódź
        {"\xCE\xA3", "\xCF\x83", true},                          // Σ σ
        {"\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6", true},          // Ё Ж
        {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},                  // full-width A a
        {"\xED\x95\x9C", "\xED\x95\x9D", false},                 // Hangul has no case
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsNoCaseUtf8(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(FoldCaseUtf8("ABC\xC3\x84"), "abc\xC3\xA4");
    // C3 84 is a capital letter outside ASCII. Full folding turns it into C3 A4, while the ASCII
    // form must leave both bytes alone.
    EXPECT_EQ(AsciiLower("ABC\xC3\x84"), "abc\xC3\x84");
    EXPECT_TRUE(EqualsNoCaseAscii("Update_ENG", "update_eng"));
    EXPECT_FALSE(EqualsNoCaseAscii("Update_ENG", "update_en"));
    // Holds only if both sides are folded: by raw bytes 'a' (0x61) would sort after 'A' (0x41).
    EXPECT_LT(CompareNoCaseAscii("abc", "ABD"), 0);
}

}  // namespace
