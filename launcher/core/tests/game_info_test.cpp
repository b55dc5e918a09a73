// Game-info XML texts and the installer description.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "launcher/core/game_info.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

TEST(GameInfoXml, PlainTextsAndXmlTextsAnswerLookups) {
    GameInfoXml info;
    info.SetText(kInfoPostPage, "http://news.example/page");
    EXPECT_EQ(info.GetText(kInfoPostPage, "Jpn"), "http://news.example/page");
    EXPECT_EQ(info.Lookup(kInfoPostPage, "Jpn"), "");
    EXPECT_EQ(info.ErrorCode(), kInfoOk);

    info.SetText(kInfoPostPage, "<?xml version=\"1.0\"?><postpage><JPN>http://j/</JPN><Eng>http://e/</Eng></postpage>");
    EXPECT_EQ(info.ErrorCode(), kInfoOk);
    EXPECT_EQ(info.GetText(kInfoPostPage, "jpn"), "http://j/");
    EXPECT_EQ(info.GetText(kInfoPostPage, "ENG"), "http://e/");
    EXPECT_EQ(info.GetText(kInfoPostPage, "Fra"), "");

    info.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update Use=\"ON\"><x>1</x></game_level_update>");
    EXPECT_TRUE(info.IsLevelOptionOn("use"));
    EXPECT_EQ(info.GetLevelOptionInt("total"), 0);
    info.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"off\" total=\"3\"><x/></game_level_update>");
    EXPECT_FALSE(info.IsLevelOptionOn("use"));  // the earlier "ON" is forgotten
    EXPECT_EQ(info.GetLevelOptionInt("total"), 3);
}

TEST(GameInfoXml, ParseErrorsAreKeptNotFatal) {
    struct Case {
        int kind;
        const char* text;
        int code;
    };
    constexpr std::array<Case, 4> kCases{{
        {kInfoLanguagePak, "<?xml version=\"1.0\"?><game_language_pak><Eng>a</Eng>", kInfoSyntax},
        {kInfoLanguagePak, "<?xml version=\"1.0\"?><other><Eng>a</Eng></other>", kInfoNoRoot},
        {kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"on\"/>", kInfoNoChild},
        {kInfoLanguagePak, "<?xml version=\"1.0\"?><game_language_pak><ENG>e.pak</ENG></game_language_pak>", kInfoOk},
    }};
    for (const auto& c : kCases) {
        GameInfoXml info;
        info.SetText(c.kind, c.text);
        EXPECT_EQ(info.ErrorCode(), c.code) << c.text;
        if (c.code == kInfoSyntax) {
            // The parser's error id, row and name (it tells no column).
            EXPECT_EQ(info.ErrorText(), "tinyxml errorid = 15, errorRow = 1, errorDesc = XML_ERROR_PARSING");
        }
    }
    GameInfoXml info;
    info.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"on\"/>");
    EXPECT_TRUE(info.IsLevelOptionOn("use"));  // attributes are read even without children
}

// Texts nested past the bound are syntax errors with their cause and row, whatever hides the
// nesting from a reader that guesses where the parser's tags are: the fuzz corpora's texts put
// 200,000 nested elements behind a declaration's quoted value holding "><!--" or "><![CDATA[".
TEST(GameInfoXml, TextsNestedTooDeepAreSyntaxErrors) {
    std::string deep = "<?xml version=\"1.0\"?>\n<game_language_pak>";
    for (int i = 0; i < 20000; ++i) deep += "<x>";
    const std::string texts[] = {deep, qvtest::xmlFuzzCase("xml-declaration-comment-frame.xml"),
                                 qvtest::xmlFuzzCase("xml-declaration-cdata-frame.xml")};
    for (const std::string& text : texts) {
        const std::string expected =
            "nested deeper than 32 elements at errorRow = " + std::string(text == deep ? "2" : "1");
        for (int kind : {kInfoLanguageArgument, kInfoLanguagePak, kInfoLevelUpdate}) {
            GameInfoXml info;
            info.SetText(kind, text);
            EXPECT_EQ(info.ErrorCode(), kInfoSyntax) << kind;
            EXPECT_EQ(info.ErrorText(), expected) << kind;
        }
        FullDownloadInfo full;
        EXPECT_EQ(full.Load(text, "Demo"), FullDownloadInfo::kParseError);
        EXPECT_EQ(full.ErrorText(), expected);
    }
}

// Every text is read in time linear in its size: past the size bound (what one answer frame
// carries) or with a tag that could carry more than the attribute bound it is a syntax error
// that says why and where, before the parser sees it; at both bounds it is read.
TEST(GameInfoXml, TextsPastTheirBoundsAreSyntaxErrorsThatSayWhyAndWhere) {
    auto attributes = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"1\"";
        return s;
    };
    const std::string head = "<?xml version=\"1.0\"?>\n";
    auto padded = [&](const std::string& body, std::size_t size) {  // blanks after the declaration
        return head + std::string(size - head.size() - body.size(), ' ') + body;
    };
    const std::string levels = "<game_level_update use=\"on\"><x>1</x></game_level_update>";
    const std::string installer =
        "<full_download_url><Info Type=\"Install\"><Url>http://h/setup.exe</Url></Info></full_download_url>";
    struct Case {
        const char* name;
        std::string text;
        const char* refusal;  // empty: read
    };
    const Case cases[] = {
        {"game info at the size bound", padded(levels, kMaxGameInfoBytes), ""},
        {"game info one byte past", padded(levels, kMaxGameInfoBytes + 1),
         "larger than 65536 bytes at errorRow = 2, errorCol = 65515"},
        {"installer text at the size bound", padded(installer, kMaxGameInfoBytes), ""},
        {"installer text one byte past", padded(installer, kMaxGameInfoBytes + 1),
         "larger than 65536 bytes at errorRow = 2, errorCol = 65515"},
        {"a 600 KB text", qvtest::xmlFuzzCase("xml-declaration-comment.xml"),
         "larger than 65536 bytes at errorRow = 1, errorCol = 65537"},
        {"64 attributes", head + "<game_level_update use=\"on\"" + attributes(63) + "><x>1</x></game_level_update>"
                                 "<full_download_url" + attributes(64) + "><Info Type=\"Install\"><Url>u</Url></Info>"
                                 "</full_download_url>", ""},
        {"65 attributes", head + "<game_level_update use=\"on\"" + attributes(64) + "><x>1</x></game_level_update>"
                                 "<full_download_url" + attributes(65) + "><Info Type=\"Install\"><Url>u</Url></Info>"
                                 "</full_download_url>",
         "a tag with more than 64 attributes at errorRow = 2, errorCol = 1"},
        {"5,000 attributes", head + "<game_level_update" + attributes(5000) + "><x>1</x></game_level_update>",
         "a tag with more than 64 attributes at errorRow = 2, errorCol = 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameInfoXml info;
        info.SetText(kInfoLevelUpdate, c.text);
        FullDownloadInfo full;
        const int loaded = full.Load(c.text, "Demo");
        if (*c.refusal == '\0') {
            EXPECT_EQ(info.ErrorCode(), c.text.find("game_level") != std::string::npos ? kInfoOk : kInfoNoRoot)
                << info.ErrorText();
            EXPECT_EQ(loaded, c.text.find("full_download_url") != std::string::npos ? FullDownloadInfo::kOk
                                                                                   : FullDownloadInfo::kNoRoot)
                << full.ErrorText();
            continue;
        }
        EXPECT_EQ(info.ErrorCode(), kInfoSyntax);
        EXPECT_EQ(info.ErrorText(), c.refusal);
        EXPECT_EQ(loaded, FullDownloadInfo::kParseError);
        EXPECT_EQ(full.ErrorText(), c.refusal);
    }
}

// A code-page lead byte takes no byte after it: the fuzz corpora's texts that put 200,000 nested
// elements after a lead byte and a comment start (in text, or in a value whose quote follows the
// lead byte) are read as the parser reads them, the elements inside the comment, no deeper than
// the elements around it.
TEST(GameInfoXml, LeadBytesBeforeACommentHideNothing) {
    GameInfoXml info;
    info.SetText(kInfoLanguageArgument, qvtest::xmlFuzzCase("xml-lead-byte-comment-frame.xml"));
    EXPECT_EQ(info.ErrorCode(), kInfoOk) << info.ErrorText();
    EXPECT_EQ(info.GetText(kInfoLanguageArgument, "eng"), "x\xE3");
    EXPECT_EQ(info.Lookup(kInfoLanguageArgument, "format"), "-lang:%s");
    info.SetText(kInfoLanguageArgument, qvtest::xmlFuzzCase("xml-lead-byte-quoted-comment-frame.xml"));
    EXPECT_EQ(info.ErrorCode(), kInfoNoChild) << "the comment is the element's only child";
    EXPECT_EQ(info.Lookup(kInfoLanguageArgument, "format"), "\xE3");
}

TEST(GameInfoXml, LanguageArgumentCarriesTheExtraElements) {
    const char* text =
        "<?xml version=\"1.0\"?>"
        "<game_language_argument format=\"-lang:%s\"><Eng>en</Eng><ENG>second</ENG></game_language_argument>"
        "<delete><file>old.dll</file><folder>cache</folder><url>http://x/</url><other>o</other><file/></delete>"
        "<game_region_argument format=\"%s=%s\"><r name=\"region\" value=\"na\"/><r name=\"srv\" value=\"2\"/></game_region_argument>"
        "<check_before_run use=\"OFF\"/>"
        "<convert_info game_id=\"Old\" url=\"http://c/\" redirect=\"on\"/>"
        "<max_bandwidth p2p_upload=\"100\" p2p_download=\"abc\" web_download=\"300\"/>";
    GameInfoXml info;
    info.SetText(kInfoLanguageArgument, text);
    EXPECT_EQ(info.ErrorCode(), kInfoOk);
    EXPECT_EQ(info.GetText(kInfoLanguageArgument, "eng"), "en");  // first of a repeated name
    EXPECT_EQ(info.Lookup(kInfoLanguageArgument, "FORMAT"), "-lang:%s");
    ASSERT_EQ(info.DeleteList().size(), 4u);
    EXPECT_EQ(info.DeleteList()[0].kind, 1);
    EXPECT_EQ(info.DeleteList()[1].kind, 2);
    EXPECT_EQ(info.DeleteList()[2].kind, 3);
    EXPECT_EQ(info.DeleteList()[3].kind, 0);
    EXPECT_EQ(info.RegionFormat(), "%s=%s");
    ASSERT_EQ(info.RegionPairs().size(), 2u);
    EXPECT_EQ(info.RegionPairs()[1].second, "2");
    EXPECT_EQ(info.CheckBeforeRun(), 1);  // only the exact lower-case "off" clears it
    EXPECT_EQ(info.ConvertGameId(), "Old");
    EXPECT_EQ(info.ConvertRedirect(), 1);
    EXPECT_EQ(info.UploadLimit(), 100);
    EXPECT_EQ(info.DownloadLimit(), -1);
    EXPECT_EQ(info.HttpDownloadLimit(), 300);

    // The same kind set again: nothing of the first text survives.
    info.SetText(kInfoLanguageArgument,
                 "<?xml version=\"1.0\"?><game_language_argument><Deu>de</Deu></game_language_argument>"
                 "<check_before_run use=\"off\"/>");
    EXPECT_TRUE(info.DeleteList().empty());
    EXPECT_TRUE(info.RegionPairs().empty());
    EXPECT_EQ(info.GetText(kInfoLanguageArgument, "eng"), "");
    EXPECT_EQ(info.CheckBeforeRun(), 0);
    EXPECT_EQ(info.ConvertGameId(), "");
    EXPECT_EQ(info.UploadLimit(), -1);
}

TEST(FullDownloadInfo, InstallerDescriptions) {
    struct Case {
        const char* text;
        int result;
        int kind;
    };
    constexpr std::array<Case, 9> kCases{{
        {"", FullDownloadInfo::kEmpty, 2},
        {"http://plain/", FullDownloadInfo::kNotXml, 2},
        {"<?xml version=\"1.0\"?><full_download_url>", FullDownloadInfo::kParseError, 2},
        {"<?xml version=\"1.0\"?><other/>", FullDownloadInfo::kNoRoot, 2},
        {"<?xml version=\"1.0\"?><FullDownloadUrl/>", FullDownloadInfo::kNoChild, 2},
        {"<?xml version=\"1.0\"?><full_download_url><Info><Url>u</Url></Info></full_download_url>",
         FullDownloadInfo::kBadType, 2},
        {"<?xml version=\"1.0\"?><full_download_url><Info Type=\"Install\"/><Other/></full_download_url>",
         FullDownloadInfo::kOtherElement, 2},
        {"<?xml version=\"1.0\"?><full_download_url><Info Type=\"Convert\"/></full_download_url>",
         FullDownloadInfo::kNoSourceGame, 2},
        {"<?xml version=\"1.0\"?><full_download_url><info Type=\"Install\"><Url>http://a/</Url><URL>http://b/</URL>"
         "</info><Info Type=\"Convert\" FromGameId=\"Old\" RegPath=\"Quelvar\" RegKey=\"dir\"><Url>http://c/</Url>"
         "</Info></full_download_url>",
         FullDownloadInfo::kOk, 1},
    }};
    for (const auto& c : kCases) {
        FullDownloadInfo info;
        EXPECT_EQ(info.Load(c.text, "Demo"), c.result) << c.text;
        EXPECT_EQ(info.GetKind(), c.kind) << c.text;
    }
    FullDownloadInfo info;
    ASSERT_EQ(info.Load(kCases[8].text, "Demo"), 0);
    EXPECT_EQ(info.Install().gameId, "Demo");
    EXPECT_EQ(info.Install().urls, "http://a/;http://b/");
    EXPECT_EQ(info.Convert().gameId, "Old");
    EXPECT_EQ(info.Convert().registryPath, "Quelvar");
    EXPECT_EQ(info.Convert().registryValue, "dir");
    EXPECT_EQ(info.Convert().urls, "http://c/");
}

// The installer description has the nesting bound of the other texts; a text that ends in a
// lead byte is read in its code page, the byte after the document ignored.
TEST(FullDownloadInfo, NestingBoundAndTextsEndingInALeadByte) {
    auto nested = [](int depth) {
        // full_download_url and Info are two levels, Url a third: the rest is nested inside Url.
        return "<?xml version=\"1.0\"?><full_download_url><Info Type=\"Install\"><Url>" + qvtest::nestedXml(depth) +
               "</Url></Info></full_download_url>";
    };
    FullDownloadInfo info;
    EXPECT_EQ(info.Load(nested(29), "Demo"), FullDownloadInfo::kOk);
    EXPECT_EQ(info.Load(nested(30), "Demo"), FullDownloadInfo::kParseError);
    EXPECT_NE(info.ErrorText().find("nested deeper than 32 elements"), std::string::npos) << info.ErrorText();
    EXPECT_EQ(info.GetKind(), 2);
    EXPECT_EQ(info.Load("<?xml version=\"1.0\"?><full_download_url><Info Type=\"Install\"/></full_download_url>\xD6",
                        "Demo"),
              FullDownloadInfo::kOk);
    EXPECT_EQ(info.GetKind(), 0);
    GameInfoXml game;
    game.SetText(kInfoLanguagePak, "<?xml version=\"1.0\"?><game_language_pak><Eng>e</Eng></game_language_pak>\xD6");
    EXPECT_EQ(game.GetText(kInfoLanguagePak, "eng"), "e");
}

}  // namespace
}  // namespace qv
