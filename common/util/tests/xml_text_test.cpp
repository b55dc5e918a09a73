#include "common/util/xml_text.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <array>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace qv;
using qvtest::nestedXml;

// A size bound no text of these tests reaches, where the size is not what is tested.
constexpr std::size_t kRoomy = 1 << 20;

// The depth of the deepest element of what the parser built.
int TreeDepth(const tinyxml2::XMLNode* node) {
    int deepest = 0;
    for (const tinyxml2::XMLElement* c = node->FirstChildElement(); c; c = c->NextSiblingElement()) {
        deepest = std::max(deepest, 1 + TreeDepth(c));
    }
    return deepest;
}

// `depth` elements <a>, each opened on a row of its own: the n-th is on row n.
std::string nestedRows(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>\n";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// Texts that end inside a UTF-8 sequence, or hold one that is not UTF-8; the place is the
// first byte that starts no valid sequence.
struct TextCase {
    const char* name;
    std::string text;
    int row;
    int column;
};

const std::array<TextCase, 6> kNotUtf8{{
    {"a two-byte lead byte at the end", "<M><I>x</I>\xD6", 1, 12},
    {"a four-byte lead byte at the end", "<M><I>x</I>\xF0", 1, 12},
    {"a three-byte sequence cut short", "<M>\n<I>\xE3\x81</I></M>", 2, 4},
    {"a continuation byte alone", "<M>\x80</M>", 1, 4},
    {"an overlong form", "<M>\xC0\xAF</M>", 1, 4},
    {"an encoded surrogate", "<M>\n\n<I a=\"\xED\xA0\x80\"/></M>", 3, 7},
}};

TEST(XmlText, Utf8FormatsRefuseWhatIsNotUtf8AtItsPlace) {
    for (const TextCase& c : kNotUtf8) {
        XmlTextDocument doc;
        const XmlTextCheck check = ParseXmlText(doc, c.text, XmlTextRule::kUtf8, kRoomy);
        EXPECT_EQ(check.fault, XmlTextFault::kNotUtf8) << c.name;
        EXPECT_EQ(check.row, c.row) << c.name;
        EXPECT_EQ(check.column, c.column) << c.name;
        EXPECT_EQ(doc.RootElement(), nullptr) << c.name;
    }
    XmlTextDocument doc;
    const std::string good = "\xEF\xBB\xBF<M><I>\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80</I></M>";
    EXPECT_EQ(ParseXmlText(doc, good, XmlTextRule::kUtf8, kRoomy).fault, XmlTextFault::kNone);
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->FirstChildElement("I")->GetText(), "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80");
}

// A code-page text is not refused for its bytes, and they come back as they were: the parser
// takes no byte for the start of a longer sequence, so a lead byte swallows neither a quote nor
// the '<' of a comment after it. Texts that end in a lead byte are read with nothing past their
// end (the programs' tests run them under valgrind, which sees into the parser's library).
TEST(XmlText, CodePageTextsAreParsedByteForByte) {
    for (const TextCase& c : kNotUtf8) {
        XmlTextDocument doc;
        EXPECT_EQ(ParseXmlText(doc, c.text, XmlTextRule::kCodePage, kRoomy).fault, XmlTextFault::kNone) << c.name;
    }
    XmlTextDocument doc;
    // CP949 ("\xB0\xA1", "\xC7\xD1") and Shift-JIS ("\x95\x5C", "\x83\x5C": trail bytes that are
    // backslashes).
    const std::string cp = "<M a=\"\xB0\xA1\x95\x5C\" b=\"\xE3\">\xC7\xD1\x83\x5C<I>\xE3<!--<a><a>--></I></M>";
    ASSERT_EQ(ParseXmlText(doc, cp, XmlTextRule::kCodePage, kRoomy).fault, XmlTextFault::kNone);
    ASSERT_FALSE(doc.Error()) << doc.ErrorName();
    const tinyxml2::XMLElement* m = doc.RootElement();
    EXPECT_STREQ(m->Attribute("a"), "\xB0\xA1\x95\x5C");
    EXPECT_STREQ(m->Attribute("b"), "\xE3");
    EXPECT_STREQ(m->GetText(), "\xC7\xD1\x83\x5C");
    const tinyxml2::XMLElement* i = m->FirstChildElement("I");
    EXPECT_STREQ(i->GetText(), "\xE3");
    EXPECT_EQ(i->FirstChildElement(), nullptr) << "the elements inside the comment are no elements";
    EXPECT_NE(i->LastChild()->ToComment(), nullptr);
}

// What the readers of skins, message tables and game-info texts rely on: entities decoded,
// attribute values as written, element text trimmed with its runs of white space made one
// blank, CDATA as written, text after the document's last node ignored.
TEST(XmlText, TextsReadAsTheFormatsExpect) {
    XmlTextDocument doc;
    const std::string text = "<?xml version=\"1.0\"?>\r\n<M a=\"  two  blanks &amp; &#x41;&#66; \">\n"
                             "  <I>  one\r\n\t two  &lt;three&gt; </I><J><![CDATA[  <kept>  ]]></J>"
                             "<K>   </K></M>\n\xD6";
    ASSERT_EQ(ParseXmlText(doc, text, XmlTextRule::kCodePage, kRoomy).fault, XmlTextFault::kNone);
    ASSERT_FALSE(doc.Error()) << doc.ErrorName();
    const tinyxml2::XMLElement* m = doc.RootElement();
    EXPECT_STREQ(m->Attribute("a"), "  two  blanks & AB ");
    EXPECT_STREQ(m->FirstChildElement("I")->GetText(), "one two <three>");
    EXPECT_STREQ(m->FirstChildElement("J")->GetText(), "  <kept>  ");
    EXPECT_EQ(m->FirstChildElement("K")->GetText(), nullptr) << "white space alone is no text";

    struct Broken {
        const char* name;
        std::string text;
        tinyxml2::XMLError error;
        int row;
    };
    const Broken broken[] = {
        {"nothing", "", tinyxml2::XML_ERROR_EMPTY_DOCUMENT, 0},
        {"text after an element left open", "<M>\n<I>x</I>\nrest", tinyxml2::XML_ERROR_PARSING_TEXT, 3},
        {"an end tag of another name", "<M>\n<I>x</J></M>", tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, 2},
        {"a comment left open after the root", "<M/><!-- x", tinyxml2::XML_ERROR_PARSING_COMMENT, 1},
    };
    for (const Broken& b : broken) {
        EXPECT_EQ(ParseXmlText(doc, b.text, XmlTextRule::kCodePage, kRoomy).fault, XmlTextFault::kNone) << b.name;
        EXPECT_EQ(doc.ErrorID(), b.error) << b.name << ": " << doc.ErrorName();
        EXPECT_EQ(doc.ErrorLineNum(), b.row) << b.name;
    }
}

TEST(XmlText, NestingAtTheBoundParsesAndOneMoreIsRefusedAtItsRow) {
    for (const XmlTextRule rule : {XmlTextRule::kUtf8, XmlTextRule::kCodePage}) {
        XmlTextDocument doc;
        EXPECT_EQ(ParseXmlText(doc, nestedRows(kMaxXmlNesting), rule, kRoomy).fault, XmlTextFault::kNone);
        EXPECT_FALSE(doc.Error());
        EXPECT_EQ(TreeDepth(&doc), kMaxXmlNesting);
        const XmlTextCheck deep = ParseXmlText(doc, nestedRows(kMaxXmlNesting + 1), rule, kRoomy);
        EXPECT_EQ(deep.fault, XmlTextFault::kTooDeep);
        EXPECT_EQ(deep.row, kMaxXmlNesting + 1);
        EXPECT_EQ(deep.column, 0) << "the parser tells no column";
        // Nothing of an earlier parse is left in a document a refused text was meant for.
        EXPECT_EQ(doc.RootElement(), nullptr);
        EXPECT_FALSE(doc.Error());

        // The first element past the bound in document order: a branch at the bound comes
        // first, a deeper one follows on a later row.
        const std::string branches = "<r>" + nestedXml(kMaxXmlNesting - 1) + "<b/>\n\n" +
                                     nestedXml(kMaxXmlNesting - 2, "<c/>\n<c><d/></c>") + "</r>";
        const XmlTextCheck later = ParseXmlText(doc, branches, rule, kRoomy);
        EXPECT_EQ(later.fault, XmlTextFault::kTooDeep);
        EXPECT_EQ(later.row, 4);
    }
}

// The parser counts its own depth and stops at its bound, so no nesting reaches its stack;
// what it read past kMaxXmlNesting is refused. The hostile texts kept for the fuzz corpora hide
// 200,000 nested elements from a reader that ends a declaration at its first '>' (the parser
// reads its quoted values), or from one that takes a code-page lead byte for the start of a
// longer sequence (this parser takes it alone, so the comment start after it is one, and the
// elements inside the comment are no elements); nesting that really is inside a comment, CDATA
// or a value is no nesting either.
TEST(XmlText, TheParsersOwnCountRefusesHostileNesting) {
    struct Hostile {
        const char* file;
        XmlTextFault asCodePage;
        int depthAsRead;  // of what the parser built, when it is not refused
        XmlTextFault asUtf8;
    };
    const Hostile hostile[] = {
        {"xml-declaration-comment.xml", XmlTextFault::kTooDeep, 0, XmlTextFault::kTooDeep},
        {"xml-declaration-cdata.xml", XmlTextFault::kTooDeep, 0, XmlTextFault::kTooDeep},
        {"xml-declaration-comment-frame.xml", XmlTextFault::kTooDeep, 0, XmlTextFault::kTooDeep},
        {"xml-declaration-cdata-frame.xml", XmlTextFault::kTooDeep, 0, XmlTextFault::kTooDeep},
        {"xml-lead-byte-comment.xml", XmlTextFault::kNone, 2, XmlTextFault::kNotUtf8},
        {"xml-lead-byte-quoted-comment.xml", XmlTextFault::kNone, 1, XmlTextFault::kNotUtf8},
    };
    for (const Hostile& h : hostile) {
        const std::string text = qvtest::xmlFuzzCase(h.file);
        XmlTextDocument doc;
        const XmlTextCheck asCodePage = ParseXmlText(doc, text, XmlTextRule::kCodePage, kRoomy);
        EXPECT_EQ(asCodePage.fault, h.asCodePage) << h.file;
        if (h.asCodePage == XmlTextFault::kTooDeep) {
            EXPECT_EQ(asCodePage.row, 1) << h.file;
            EXPECT_EQ(doc.RootElement(), nullptr) << h.file;
        } else {
            EXPECT_FALSE(doc.Error()) << h.file << ": " << doc.ErrorName();
            EXPECT_EQ(TreeDepth(&doc), h.depthAsRead) << h.file;
        }
        EXPECT_EQ(ParseXmlText(doc, text, XmlTextRule::kUtf8, kRoomy).fault, h.asUtf8) << h.file;
    }
    // Just inside the parser's own bound: its recursion at its deepest, and the walk over it.
    const std::string parserDeepest = nestedXml(TINYXML2_MAX_ELEMENT_DEPTH - 2);
    XmlTextDocument doc;
    EXPECT_EQ(ParseXmlText(doc, parserDeepest, XmlTextRule::kUtf8, kRoomy).fault, XmlTextFault::kTooDeep);
    EXPECT_EQ(ParseXmlText(doc, nestedRows(3 * TINYXML2_MAX_ELEMENT_DEPTH), XmlTextRule::kUtf8, kRoomy).row,
              TINYXML2_MAX_ELEMENT_DEPTH - 1)
        << "past the parser's bound, the row where it stopped";

    const std::string deep = nestedXml(50000);
    const std::string hidden[] = {
        "<M><!--" + deep + "--></M>",
        "<M><![CDATA[" + deep + "]]></M>",
        "<M a=\"" + deep + "\"/>",
        "<?xml version=\"1.0\" x=\"" + deep + "\"?><M/>",
    };
    for (const std::string& text : hidden) {
        EXPECT_EQ(ParseXmlText(doc, text, XmlTextRule::kUtf8, kRoomy).fault, XmlTextFault::kNone) << text.substr(0, 20);
        EXPECT_FALSE(doc.Error()) << text.substr(0, 20) << ": " << doc.ErrorName();
        EXPECT_EQ(TreeDepth(&doc), 1) << text.substr(0, 20);
    }
}

// A text at its size bound is read, one byte more is refused at that byte, before anything
// else is looked at (the byte past the bound is not UTF-8 here).
TEST(XmlText, ATextAtItsSizeBoundIsReadAndOneByteMoreIsRefusedAtThatByte) {
    const std::string head = "<M>\n<I>";
    const std::string tail = "</I></M>";
    for (const std::size_t bound : {std::size_t{64}, std::size_t{4096}}) {
        const std::string atBound = head + std::string(bound - head.size() - tail.size(), 'x') + tail;
        ASSERT_EQ(atBound.size(), bound);
        XmlTextDocument doc;
        EXPECT_EQ(ParseXmlText(doc, atBound, XmlTextRule::kUtf8, bound).fault, XmlTextFault::kNone) << bound;
        EXPECT_FALSE(doc.Error()) << bound;
        const XmlTextCheck past = ParseXmlText(doc, atBound + "\xD6", XmlTextRule::kUtf8, bound);
        EXPECT_EQ(past.fault, XmlTextFault::kTooLarge) << bound;
        EXPECT_EQ(past.row, 2) << bound;
        EXPECT_EQ(past.column, static_cast<int>(bound - 4) + 1) << bound << ": row 2 starts after \"<M>\\n\"";
        EXPECT_EQ(doc.RootElement(), nullptr) << bound;
    }
}

// n attributes a0="" a1="" ..., each after `gap`.
std::string attributes(int n, const std::string& gap = " ") {
    std::string s;
    for (int i = 0; i < n; ++i) s += gap + "a" + std::to_string(i) + "=\"\"";
    return s;
}

// The parser compares each attribute's name with every earlier one of its element: a tag that
// could carry more than the bound is refused before parsing, at its '<', whatever the parser
// would take for a tag there. Every shape below is one the parser reads as attributes.
TEST(XmlText, ATagWithMoreAttributesThanTheBoundIsRefusedAtItsStart) {
    const int n = kMaxXmlAttributes;
    struct Case {
        const char* name;
        std::string text;  // with one attribute more than the bound
        int row;
        int column;
    };
    const Case cases[] = {
        {"an empty element", "<M>\n  <I" + attributes(n + 1) + "/></M>", 2, 3},
        {"an element with text", "<M><I" + attributes(n + 1) + ">x</I></M>", 1, 4},
        {"the root", "<M" + attributes(n + 1) + "/>", 1, 1},
        {"no blank between attributes", "<M><I b=''" + attributes(n, "") + "/></M>", 1, 4},
        {"white space around the '='", "<M><I a = 'x'\n b\t=\r\n\"y\"" + attributes(n - 1) + "/></M>", 1, 4},
        {"values holding '<', '>' and the other quote",
         "<M><I x='<\">' y=\"'>'<\" z='=='" + attributes(n - 2) + "/></M>", 1, 4},
        {"an end tag, whose attributes the parser reads too", "<M><I></I" + attributes(n + 1) + "></M>", 1, 7},
        {"after a quote in text", "<M>don't<I" + attributes(n + 1) + "/></M>", 1, 9},
        {"after a quote in a comment", "<M><!-- \" --><I" + attributes(n + 1) + "/></M>", 1, 14},
        {"in a declaration", "<?xml" + attributes(n + 1) + "?><M/>", 1, 1},
    };
    for (const XmlTextRule rule : {XmlTextRule::kUtf8, XmlTextRule::kCodePage}) {
        for (const Case& c : cases) {
            XmlTextDocument doc;
            const XmlTextCheck check = ParseXmlText(doc, c.text, rule, kRoomy);
            EXPECT_EQ(check.fault, XmlTextFault::kTooManyAttributes) << c.name;
            EXPECT_EQ(check.row, c.row) << c.name;
            EXPECT_EQ(check.column, c.column) << c.name;
            EXPECT_EQ(doc.RootElement(), nullptr) << c.name;
        }
    }
    // At the bound an element is read with all its attributes; '=' that are no attribute's do
    // not count: a run of them, and those inside values, text and comments.
    XmlTextDocument doc;
    const std::string atBound = "<M><!-- " + std::string(200, '=') + " --><I" + attributes(n) +
                                " /><J v=\"" + std::string(200, '=') + "\">a=b c=d</J></M>";
    ASSERT_EQ(ParseXmlText(doc, atBound, XmlTextRule::kUtf8, kRoomy).fault, XmlTextFault::kNone);
    ASSERT_FALSE(doc.Error()) << doc.ErrorName();
    int read = 0;
    for (const tinyxml2::XMLAttribute* a = doc.RootElement()->FirstChildElement("I")->FirstAttribute(); a;
         a = a->Next()) {
        ++read;
    }
    EXPECT_EQ(read, n);
    // Many tags at the bound one after another are no tag past it.
    std::string many = "<M>";
    for (int i = 0; i < 100; ++i) many += "<I" + attributes(n) + "/>";
    EXPECT_EQ(ParseXmlText(doc, many + "</M>", XmlTextRule::kUtf8, kRoomy).fault, XmlTextFault::kNone);
}

}  // namespace
