#include "common/util/xml_text.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <array>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace qv;
using qvtest::nestedXml;

// Texts that end inside a UTF-8 sequence, or hold one that is not UTF-8; the place is the
// first byte that starts no valid sequence.
struct Case {
    const char* name;
    std::string text;
    int row;
    int column;
};

const std::array<Case, 6> kNotUtf8{{
    {"a two-byte lead byte at the end", "<M><I>x</I>\xD6", 1, 12},
    {"a four-byte lead byte at the end", "<M><I>x</I>\xF0", 1, 12},
    {"a three-byte sequence cut short", "<M>\n<I>\xE3\x81</I></M>", 2, 4},
    {"a continuation byte alone", "<M>\x80</M>", 1, 4},
    {"an overlong form", "<M>\xC0\xAF</M>", 1, 4},
    {"an encoded surrogate", "<M>\n\n<I a=\"\xED\xA0\x80\"/></M>", 3, 7},
}};

TEST(XmlText, Utf8FormatsRefuseWhatIsNotUtf8AtItsPlace) {
    for (const Case& c : kNotUtf8) {
        TiXmlDocument doc;
        const XmlTextCheck check = ParseXmlText(doc, c.text, XmlTextRule::kUtf8, TIXML_ENCODING_UTF8);
        EXPECT_EQ(check.fault, XmlTextFault::kNotUtf8) << c.name;
        EXPECT_EQ(check.row, c.row) << c.name;
        EXPECT_EQ(check.column, c.column) << c.name;
        EXPECT_EQ(doc.RootElement(), nullptr) << c.name;
    }
    TiXmlDocument doc;
    const std::string good = "\xEF\xBB\xBF<M><I>\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80</I></M>";
    EXPECT_EQ(ParseXmlText(doc, good, XmlTextRule::kUtf8, TIXML_ENCODING_UTF8).fault, XmlTextFault::kNone);
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->FirstChildElement("I")->GetText(), "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80");
}

// A code-page text is not refused for its bytes: the parser reads it within the room after
// its end (the sanitizer builds and valgrind see no read past the buffer).
TEST(XmlText, CodePageTextsAreParsedWithinTheirRoom) {
    for (const Case& c : kNotUtf8) {
        TiXmlDocument doc;
        const XmlTextCheck check = ParseXmlText(doc, c.text, XmlTextRule::kCodePage, TIXML_ENCODING_UTF8);
        EXPECT_EQ(check.fault, XmlTextFault::kNone) << c.name;
    }
    const std::string text = "<M><I>x</I>\xD6";
    const std::string padded = XmlTextWithRoom(text);
    ASSERT_GE(padded.size(), text.size() + 4);
    EXPECT_EQ(padded.substr(0, text.size()), text);
    EXPECT_EQ(padded.find_first_not_of('\0', text.size()), std::string::npos);
}

TEST(XmlText, NestingAtTheBoundParsesAndOneMoreIsRefused) {
    for (const XmlTextRule rule : {XmlTextRule::kUtf8, XmlTextRule::kCodePage}) {
        TiXmlDocument doc;
        EXPECT_EQ(ParseXmlText(doc, nestedXml(kMaxXmlNesting), rule, TIXML_ENCODING_UTF8).fault, XmlTextFault::kNone);
        EXPECT_FALSE(doc.Error());
        EXPECT_NE(doc.RootElement(), nullptr);
        const XmlTextCheck deep = ParseXmlText(doc, nestedXml(kMaxXmlNesting + 1), rule, TIXML_ENCODING_UTF8);
        EXPECT_EQ(deep.fault, XmlTextFault::kTooDeep);
        EXPECT_EQ(deep.row, 1);
        EXPECT_EQ(deep.column, 3 * kMaxXmlNesting + 1);
        // Nothing of an earlier parse is left in a document a refused text was meant for.
        EXPECT_EQ(doc.RootElement(), nullptr);
        EXPECT_FALSE(doc.Error());
    }
}

}  // namespace
