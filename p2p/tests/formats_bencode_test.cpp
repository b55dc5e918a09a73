/*
 * Checks the bencode parser against short hand-written texts: which forms it accepts, which
 * positions and counts it records, and how dictionary lookups behave. Whole texts mostly go
 * through a helper that hands the parsed elements to an owning tree and passes on the return code,
 * 0 or -1. The last test calls the single-value parser directly and follows its position argument
 * from call to call. Elements are downcast with static_cast, which checks nothing at run time, so
 * the kind has to be right before a field is read.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "p2p/bencode.h"

namespace {

using qv::BencodeElement;
using qv::BencodeKind;
using qv::BencodeTree;

// The explicit size carries texts with zero bytes through whole. The returned tree takes over the
// first element, so callers release nothing themselves, and a caller that does not care about the
// code leaves rc out.
BencodeTree Parse(const std::string& text, int* rc = nullptr) {
    BencodeElement* first = nullptr;
    int result = qv::ParseBencode(text.data(), static_cast<int32_t>(text.size()), &first);
    if (rc != nullptr) {
        *rc = result;
    }
    return BencodeTree(first);
}

TEST(FormatsBencode, IntegersAndStringsAcceptOnlyCanonicalForms) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;  // integers
    };
    // The range limits come in pairs: ...807 passes and ...808 fails, while with a minus sign
    // ...808 passes and ...809 fails. 92233720368547758070 is INT64_MAX with a zero appended, so
    // it leaves the range by a whole digit rather than by one.
    const std::array<Case, 17> cases{{
        {"i0e", true, 0},
        {"i42e", true, 42},
        {"i-17e", true, -17},
        {"i9223372036854775807e", true, INT64_MAX},
        {"i-9223372036854775808e", true, INT64_MIN},
        {"i9223372036854775808e", false, 0},
        {"i-9223372036854775809e", false, 0},
        {"i92233720368547758070e", false, 0},
        {"i-0e", false, 0},
        {"i03e", false, 0},
        {"ie", false, 0},
        {"i-e", false, 0},
        {"i12", false, 0},
        {"i", false, 0},
        {"i1x", false, 0},
        {"i+1e", false, 0},
        {"x", false, 0},
    }};
    for (const Case& c : cases) {
        int rc = 0;
        BencodeTree tree = Parse(c.text, &rc);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.text;
        if (c.ok && tree) {
            ASSERT_EQ(tree->m_kind, BencodeKind::Integer) << c.text;
            EXPECT_EQ(static_cast<qv::BencodeInteger&>(*tree).m_value, c.value) << c.text;
            // The length covers the i and the e as well as the digits: "i-17e" gives 5.
            EXPECT_EQ(tree->m_length, static_cast<int32_t>(std::string(c.text).size())) << c.text;
        }
    }

    struct StringCase {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // The texts with a zero byte are built with an explicit size, because a string made from the
    // bare literal would end at the zero. 2147483648 is INT32_MAX + 1, a length that no int32_t
    // can hold.
    const std::array<StringCase, 8> strings{{
        {"0:", true, ""},
        {"3:abc", true, "abc"},
        {std::string("3:a\0c", 5), true, std::string("a\0c", 3)},
        {"01:a", false, ""},
        {"3:ab", false, ""},
        {"3", false, ""},
        {"3x:abc", false, ""},
        {"2147483648:a", false, ""},
    }};
    for (const StringCase& c : strings) {
        int rc = 0;
        BencodeTree tree = Parse(c.text, &rc);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.text;
        if (c.ok && tree) {
            ASSERT_EQ(tree->m_kind, BencodeKind::String);
            const auto& s = static_cast<qv::BencodeString&>(*tree);
            EXPECT_EQ(s.View(), c.bytes);
            // m_count leaves this extra byte out; for "0:" it is found at index 0.
            EXPECT_EQ(s.m_bytes[s.m_count], '\0') << "a zero byte follows the bytes";
        }
    }
}

TEST(FormatsBencode, ContainersRecordPositionsAndOrder) {
    const std::string text = "d1:bli1ei2ee1:a3:xyz1:bi9ee";
    int rc = 0;
    BencodeTree tree = Parse(text, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(tree->m_kind, BencodeKind::Dictionary);
    const auto& dict = static_cast<qv::BencodeDictionary&>(*tree);
    // The repeated key counts too: b, a and b make three entries.
    EXPECT_EQ(dict.m_count, 3);
    EXPECT_EQ(dict.m_start, 0);
    EXPECT_EQ(dict.m_length, static_cast<int32_t>(text.size()));

    // Keys keep their order and may repeat; Find takes the first.
    const qv::BencodeList* list = dict.FindList("b");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->m_count, 2);
    // Positions are offsets into the whole text, not into the enclosing dictionary. The list
    // starts at 4, after d and 1:b, and its length of 8 includes its own l and e.
    EXPECT_EQ(text.substr(static_cast<size_t>(list->m_start), static_cast<size_t>(list->m_length)),
              "li1ei2ee");
    EXPECT_EQ(dict.FindInteger("b"), nullptr) << "the second \"b\" is never reached";
    ASSERT_NE(dict.FindString("a"), nullptr);
    EXPECT_EQ(dict.FindString("a")->View(), "xyz");
    EXPECT_EQ(dict.Find("c"), nullptr);
    EXPECT_EQ(dict.Find(""), nullptr);

    // Several top-level values are chained; every byte must belong to one.
    BencodeTree chain = Parse("i1e3:abcle", &rc);
    ASSERT_EQ(rc, 0);
    // The links are asserted one at a time because the next line follows them; a null m_next would
    // otherwise crash the test instead of failing it.
    ASSERT_NE(chain->m_next, nullptr);
    ASSERT_NE(chain->m_next->m_next, nullptr);
    EXPECT_EQ(chain->m_next->m_next->m_kind, BencodeKind::List);
    EXPECT_EQ(chain->m_next->m_next->m_next, nullptr);
}

TEST(FormatsBencode, KeysCompareOverTheirWholeLength) {
    // The size of 19 counts the zero byte: 1 for d, 7 for the first key, 3 for i1e, 4 for 2:ab, 3
    // for i2e and 1 for e. A comparison that stopped at the zero would take the first key for "ab"
    // and find 1 instead of 2.
    const std::string text("d5:ab\0cdi1e2:abi2ee", 19);
    BencodeTree tree = Parse(text);
    ASSERT_TRUE(tree);
    const auto& dict = static_cast<qv::BencodeDictionary&>(*tree);
    // A key with a zero byte does not stand for its part before the zero.
    ASSERT_NE(dict.FindInteger("ab"), nullptr);
    EXPECT_EQ(dict.FindInteger("ab")->m_value, 2);
    ASSERT_NE(dict.FindInteger(std::string_view("ab\0cd", 5)), nullptr);
    EXPECT_EQ(dict.FindInteger(std::string_view("ab\0cd", 5))->m_value, 1);
}

TEST(FormatsBencode, MalformedContainersAndHostileShapesFail) {
    struct Case {
        std::string text;
        const char* why;
    };
    // The text nested one level too deep closes all its lists, so depth is the sole reason to
    // refuse it. The million lists are left open as well.
    const std::array<Case, 9> cases{{
        {"di1e1:xe", "integer key"},
        {"d1:a", "dictionary without end"},
        {"d1:ae", "key without value"},
        {"li1e", "list without end"},
        {"li1ex", "unknown byte inside list"},
        {"de\n", "trailing line break"},
        {"i1ei2", "incomplete second top-level value"},
        {std::string(qv::kMaxBencodeDepth + 1, 'l') + std::string(qv::kMaxBencodeDepth + 1, 'e'),
         "nesting beyond the limit"},
        {std::string(1000000, 'l'), "a million open lists (no stack overflow)"},
    }};
    for (const Case& c : cases) {
        int rc = 0;
        BencodeTree tree = Parse(c.text, &rc);
        EXPECT_EQ(rc, -1) << c.why;
    }
    int rc = 0;
    BencodeTree atLimit = Parse(std::string(qv::kMaxBencodeDepth, 'l') +
                                    std::string(qv::kMaxBencodeDepth, 'e'),
                                &rc);
    EXPECT_EQ(rc, 0) << "nesting up to the limit is fine";

    // Too many elements: refused before memory grows with them.
    std::string many = "l";
    // The list holds kMaxBencodeElements integers and is itself an element, so the text has one
    // more than the constant.
    for (int32_t i = 0; i < qv::kMaxBencodeElements; ++i) {
        many += "i0e";
    }
    many += "e";
    Parse(many, &rc);
    EXPECT_EQ(rc, -1);

    EXPECT_EQ(qv::ParseBencode(nullptr, 3, nullptr), -1);
    // The pointer starts as a non-null dummy that is not dereferenced, so the null check below
    // proves that the refused call wrote to it.
    BencodeElement* first = reinterpret_cast<BencodeElement*>(1);
    EXPECT_EQ(qv::ParseBencode("i1e", 0, &first), -1);
    EXPECT_EQ(first, nullptr);
}

TEST(FormatsBencode, ValueParserMovesOnlyOnSuccess) {
    const std::string text = "i5e4:spami";
    // pos is both the start and the result: i5e moves it from 0 to 3 and 4:spam from 3 to 9. The
    // lone i at 9 is an unfinished integer, so the third call returns nothing and pos stays at 9.
    int32_t pos = 0;
    BencodeTree a(qv::ParseBencodeValue(text.data(), static_cast<int32_t>(text.size()), &pos));
    ASSERT_TRUE(a);
    EXPECT_EQ(pos, 3);
    BencodeTree b(qv::ParseBencodeValue(text.data(), static_cast<int32_t>(text.size()), &pos));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->m_start, 3);
    EXPECT_EQ(pos, 9);
    BencodeTree c(qv::ParseBencodeValue(text.data(), static_cast<int32_t>(text.size()), &pos));
    EXPECT_FALSE(c);
    EXPECT_EQ(pos, 9);
}

}  // namespace
