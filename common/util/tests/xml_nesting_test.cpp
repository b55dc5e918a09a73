#include "common/util/xml_nesting.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <array>
#include <chrono>
#include <string>

#include "tests/support/test_support.h"

namespace {

using namespace qv;
using qvtest::nestedXml;

// The deepest element of what TinyXML built, whether or not it finished the parse.
int TreeDepth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
        if (c->ToElement()) deepest = std::max(deepest, 1 + TreeDepth(c));
    }
    return deepest;
}

// Each case nests elements three deep in a way a careless scan could miss or miscount, or
// stays within two levels in a way a careless scan could count as deeper.
struct Case {
    const char* name;
    std::string text;
    bool tooDeep;  // with a bound of 2
};

const std::array<Case, 16> kCases{{
    {"an empty element one past the bound", "<a><b><c/></b></a>", true},
    {"three open levels", nestedXml(3), true},
    {"self-closing at the bound", "<a><b/><b/></a>", false},
    {"slash inside a quoted value is no self-close", "<a><b x=\"/\"><c></c></b></a>", true},
    {"'>' inside a quoted value does not end the tag", "<a x='>'><b><c y=\">\"></c></b></a>", true},
    {"quotes in text hide nothing", "<a>\"<b>\"<c></c></b></a>", true},
    {"tags inside a comment do not count", "<a><!-- <b><c><d> --><b></b></a>", false},
    {"a comment ends at its first -->", "<a><!-- x --><b><c></c></b></a>", true},
    {"tags inside CDATA do not count", "<a><![CDATA[<b><c><d>]]><b/></a>", false},
    {"a document type ends at its first '>'",
     "<!DOCTYPE x [<!ELEMENT a ANY>]><a><b><c></c></b></a>", true},
    {"a declaration's quote hides nothing", "<?xml version=\">\"?><a><b><c></c></b></a>", true},
    {"an unknown node ends at its first '>'", "<a><1 x=\"><b><c></c></b>\"></a>", true},
    {"closing tags count down", "<a><b></b><b></b><b></b></a>", false},
    {"an unfinished tag counts as open", "<a><b><c", true},
    {"names from byte 127 up open elements", "<\xC3\xA9><\xC3\xA9><\xC3\xA9></\xC3\xA9></\xC3\xA9></\xC3\xA9>", true},
    {"underscore names open elements", "<_a><_b><_c/></_b></_a>", true},
}};

TEST(XmlNesting, TableAgreesWithWhatTinyXmlBuilds) {
    for (const Case& c : kCases) {
        const XmlNestingFault fault = FindXmlNestingFault(c.text, 2);
        EXPECT_EQ(fault.found, c.tooDeep) << c.name;
        // Whatever TinyXML makes of the text, it never nests deeper than the scan allowed.
        TiXmlDocument doc;
        doc.Parse(c.text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (!fault.found) {
            EXPECT_LE(TreeDepth(&doc), 2) << c.name;
        }
    }
}

TEST(XmlNesting, BoundIsInclusiveAndTheFaultPointsAtTheElement) {
    EXPECT_FALSE(FindXmlNestingFault(nestedXml(kMaxXmlNesting)).found);
    const std::string deep = "<?xml version=\"1.0\"?>\n<root>\n  " + nestedXml(kMaxXmlNesting);
    const XmlNestingFault fault = FindXmlNestingFault(deep);
    ASSERT_TRUE(fault.found);
    EXPECT_EQ(fault.row, 3);
    // <root> is level 1, so the element that goes past the bound is the last "<a>" opened.
    EXPECT_EQ(fault.column, 3 + 3 * (kMaxXmlNesting - 1));
    EXPECT_FALSE(FindXmlNestingFault("").found);
    EXPECT_FALSE(FindXmlNestingFault("no markup at all").found);
}

TEST(XmlNesting, HostileDepthIsRefusedQuickly) {
    // The size of document that overflowed the parser's stack.
    const std::string hostile = nestedXml(50000);
    const auto start = std::chrono::steady_clock::now();
    const XmlNestingFault fault = FindXmlNestingFault(hostile);
    EXPECT_TRUE(fault.found);
    EXPECT_EQ(fault.row, 1);
    EXPECT_EQ(fault.column, 3 * kMaxXmlNesting + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
