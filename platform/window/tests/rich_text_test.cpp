// The rich-text reader: fixture pages against the plain text unrtf makes of them, the escapes
// unrtf gets wrong against our own expectations, hostile pages, link detection, and the
// rich-text window on the headless backend.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/window/headless.h"
#include "platform/window/native_controls.h"
#include "platform/window/rich_text.h"
#include "tests/support/test_support.h"

namespace qv::win {
namespace {

// The folder comes from a compile-time macro, so the fixtures are found whatever the working
// directory is. The trailing slash lets a file name be appended as it stands.
const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/platform/window/tests/rtf/";

// Splits on any white space, so a comparison of two results ignores how lines are broken and
// blanks are repeated: "a  b\nc" and "a b c" both give {a, b, c}.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// unrtf's HTML output reduced to text (line breaks kept, tags dropped, entities decoded).
// unrtf writes a page's pictures into its working folder, so it runs in a folder of its own.
std::string UnrtfText(const std::string& file) {
    // The order of the steps matters. The path is made absolute because the child runs in another
    // folder. Comments go before tags, since a comment may hold a '>' that would end a tag match
    // early. Line breaks become newlines before the other tags are dropped, or the words on both
    // sides would join. Entities are decoded last, so that a decoded '<' is not taken for a tag.
    static const char kScript[] =
        "import html, os, re, subprocess, sys, tempfile\n"
        "with tempfile.TemporaryDirectory() as work:\n"
        "    out = subprocess.run(['unrtf', '--html', os.path.abspath(sys.argv[1])], cwd=work,\n"
        "                         capture_output=True, text=True, check=True).stdout\n"
        "body = out.split('<body>', 1)[1].split('</body>', 1)[0]\n"
        "body = re.sub(r'<!--.*?-->', '', body, flags=re.S)\n"
        "body = re.sub(r'<br>', '\\n', body)\n"
        "body = re.sub(r'<[^>]*>', '', body)\n"
        "sys.stdout.write(html.unescape(body).replace('\\xa0', ' '))\n";
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded here and whatever was printed is still returned. With check=True a failing unrtf
    // makes the script itself exit with an error.
    auto r = qvtest::runCommand({"/usr/bin/python3", "-c", kScript, file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST(RichTextReader, FixturePagesReadAsUnrtfReadsThem) {
    for (const char* name : {"licence-basic.rtf", "unicode-escapes.rtf", "codepage-escapes.rtf",
                             "unknown-control-words.rtf", "japanese-cp932.rtf"}) {
        const std::string path = kFixtures + name;
        RichDocument doc;
        const RtfResult r = ReadRtf(qvtest::readFile(path), doc);
        // This check is not fatal, so one bad page still leaves the others to be compared.
        EXPECT_TRUE(r.ok) << name << ": " << r.error << " at " << r.offset;
        const std::string ours = doc.PlainText();
        // Words are compared rather than raw text because the HTML route does not keep the same
        // blanks and line ends. The reader's full text is printed on a mismatch.
        EXPECT_EQ(Words(ours), Words(UnrtfText(path))) << name << "\nours: " << ours;
    }
}

TEST(RichTextReader, FallbackCountsFollowTheirGroups) {
    // unrtf mishandles \uc2 and \uc0, so this page is held against the text the format defines.
    RichDocument doc;
    ASSERT_TRUE(ReadRtf(qvtest::readFile(kFixtures + "uc-fallback-counts.rtf"), doc).ok);
    // The expected lines hold the escaped character alone. A fallback character that was not
    // skipped would show up as extra text, and one skipped too many would eat into the words that
    // follow.
    EXPECT_EQ(doc.PlainText(),
              "Two fallbacks: \xE6\x97\xA5 done.\nNo fallback: \xE6\x9C\xAC done.\nBack to one: \xE6\x9C\xAC.\n");
}

TEST(RichTextReader, CharacterAttributesBecomeRuns) {
    RichDocument doc;
    // The single blank after a control word ends the word and is not text, which is why two blanks
    // after \b0 and \plain leave one blank in the output. The colour table opens with an empty
    // entry, so \cf1 picks the red one. Closing the inner group drops italic and underline again.
    ASSERT_TRUE(ReadRtf("{\\rtf1{\\fonttbl{\\f0 Arial;}{\\f1 MS UI Gothic;}}{\\colortbl ;\\red255\\green0\\blue0;}"
                        "\\f0 plain \\b bold\\b0  {\\i\\ul italic} \\cf1\\fs40 big red\\plain  \\f1 jp}",
                        doc)
                    .ok);
    struct Expect {
        std::string text;
        bool bold, italic, underline;
        int halfPoints;
        // Alpha stands in the top byte, so red is 0xFFFF0000. Text for which the page picked no
        // colour has 0.
        std::uint32_t colour;
        std::string font;
    };
    // A run ends wherever an attribute changes, so lone blanks between differently styled words
    // are runs of their own. The page sets no size at first, which gives 24 half points. \plain
    // takes the run after "big red" back from 40 to 24 and from red to 0.
    const std::vector<Expect> expected = {
        {"plain ", false, false, false, 24, 0, "Arial"},
        {"bold", true, false, false, 24, 0, "Arial"},
        {" ", false, false, false, 24, 0, "Arial"},
        {"italic", false, true, true, 24, 0, "Arial"},
        {" ", false, false, false, 24, 0, "Arial"},
        {"big red", false, false, false, 40, 0xFFFF0000, "Arial"},
        {" ", false, false, false, 24, 0, "Arial"},
        {"jp", false, false, false, 24, 0, "MS UI Gothic"},
    };
    // Fatal on purpose: the loop below indexes the document's runs by the expected count and would
    // read past the end if there were fewer.
    ASSERT_EQ(doc.runs.size(), expected.size()) << doc.PlainText();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& r = doc.runs[i];
        const auto& e = expected[i];
        EXPECT_EQ(r.text, e.text) << i;
        EXPECT_EQ(r.bold, e.bold) << i;
        EXPECT_EQ(r.italic, e.italic) << i;
        EXPECT_EQ(r.underline, e.underline) << i;
        EXPECT_EQ(r.halfPoints, e.halfPoints) << i;
        EXPECT_EQ(r.colour, e.colour) << i;
        EXPECT_EQ(r.fontFamily, e.font) << i;
    }
}

TEST(RichTextReader, BadPagesStopWithAReasonAndKeepWhatWasRead) {
    struct Case {
        const char* what;
        std::string rtf;
        // The text that must still be in the document after the read, whether or not the read
        // succeeded.
        std::string keptText;
    };
    // Groups left open keep the text read so far, while the oversized page keeps nothing at all.
    // That page is kMaxRtfBytes plus 8 bytes long: 7 for the opening and 1 for the closing brace.
    // The 100000 nested braces must end in an error and not in an exhausted stack.
    const Case cases[] = {
        {"not rich text", "plain words", ""},
        {"the text ends inside a group", "{\\rtf1 one {\\b two", "one two"},
        {"a backslash at the very end", "{\\rtf1 one\\", "one"},
        {"groups nested without end", "{\\rtf1 x" + std::string(100000, '{'), "x"},
        {"a page beyond the size limit", "{\\rtf1 " + std::string(kMaxRtfBytes, 'a') + "}", ""},
    };
    for (const auto& k : cases) {
        RichDocument doc;
        const RtfResult r = ReadRtf(k.rtf, doc);
        EXPECT_FALSE(r.ok) << k.what;
        EXPECT_FALSE(r.error.empty()) << k.what;
        // The offset may equal the size, because a page that breaks off is at fault at its very
        // end.
        EXPECT_LE(r.offset, k.rtf.size()) << k.what;
        EXPECT_EQ(doc.PlainText(), k.keptText) << k.what;
    }
    // Damage inside the text is skipped, never fatal.
    const Case tolerated[] = {
        {"a broken hex escape", "{\\rtf1 a\\'zzb}", "azzb"},
        {"an overlong control word", "{\\rtf1 a\\" + std::string(100, 'q') + " b}", "ab"},  // the blank ends the word
        {"a huge parameter", "{\\rtf1 a\\fs99999999999999999 b\\u99999999999 c}", "ab\xEF\xBF\xBF"},  // c: the fallback
        {"an unknown code page", "{\\rtf1\\ansicpg77777 caf\\'e9}", "caf\xC3\xA9"},
        {"text after the document's end", "{\\rtf1 one}} two", "one"},
    };
    // These reads must report success. In the first case the broken escape loses its backslash and
    // quote while "zz" stays as text; in the last, whatever follows the closing brace of the
    // document is ignored.
    for (const auto& k : tolerated) {
        RichDocument doc;
        EXPECT_TRUE(ReadRtf(k.rtf, doc).ok) << k.what;
        EXPECT_EQ(doc.PlainText(), k.keptText) << k.what;
    }
}

TEST(RichTextLinks, AddressesBecomeLinkRuns) {
    struct Case {
        std::string text;
        std::vector<std::string> links;
        std::vector<std::string> runs;
    };
    const Case cases[] = {
        {"see http://127.0.0.1/a.html.", {"http://127.0.0.1/a.html"}, {"see ", "http://127.0.0.1/a.html", "."}},
        {"(https://127.0.0.1/x?y=1) and www.example.test", {"https://127.0.0.1/x?y=1", "http://www.example.test"},
         {"(", "https://127.0.0.1/x?y=1", ") and ", "www.example.test"}},
        {"nohttp://x here", {}, {"nohttp://x here"}},
        {"just http:// alone", {}, {"just http:// alone"}},
        {"mail mailto:someone@127.0.0.1", {"mailto:someone@127.0.0.1"}, {"mail ", "mailto:someone@127.0.0.1"}},
        {"xwww.a www.b, HTTP://C.test www. mailto:d",
         {"http://www.b", "HTTP://C.test", "mailto:d"},
         {"xwww.a ", "www.b", ", ", "HTTP://C.test", " www. ", "mailto:d"}},
        {"https://a http://b www.c https://d", {"https://a", "http://b", "http://www.c", "https://d"},
         {"https://a", " ", "http://b", " ", "www.c", " ", "https://d"}},
    };
    for (const auto& k : cases) {
        RichDocument doc;
        // The document is built by hand as one run, so the splitting seen below is the work of
        // DetectLinks and not of the reader.
        doc.runs.push_back(TextRun{});
        doc.runs[0].text = k.text;
        DetectLinks(doc);
        EXPECT_EQ(doc.Links(), k.links) << k.text;
        std::vector<std::string> runs;
        for (const auto& r : doc.runs) runs.push_back(r.text);
        EXPECT_EQ(runs, k.runs) << k.text;
        EXPECT_EQ(doc.PlainText(), k.text) << "link detection never changes the text";
    }
}

// A licence page that is one long run of addresses shows every one of them as a link. (Searching
// the whole run again and copying it whole for every address made such a page of 300 KB take
// minutes; the time is not asserted here.)
TEST(RichTextLinks, APageOfManyAddressesShowsEveryOneAsALink) {
    // With 12 characters for an address and its blank, the page comes to about 600 KB. It has to
    // stay within kMaxRtfBytes, or SetRtf would refuse it.
    constexpr int kAddresses = 50000;
    std::string page = "{\\rtf1 ";
    for (int i = 0; i < kAddresses; ++i) page += "www.a" + std::to_string(i % 10) + ".test ";
    page += "}";
    HeadlessBackend backend;
    WindowSystem ws(backend);
    Window parent;
    ASSERT_TRUE(parent.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 300, 200), "", WS_VISIBLE));
    RichTextWindow view;
    ASSERT_TRUE(view.CreateView(ws, parent.Handle(), Rect::FromXYWH(10, 10, 200, 150), 1100));
    ASSERT_TRUE(view.SetRtf(page).ok);
    auto* native = backend.TextViewOf(view.Handle());
    ASSERT_NE(native, nullptr);
    EXPECT_TRUE(native->ClickLink("http://www.a9.test"));
    // Counts runs, not distinct targets: the page repeats ten addresses, and each occurrence must
    // be a link of its own.
    std::size_t links = 0;
    for (const auto& run : view.Document().runs) links += run.link.empty() ? 0 : 1;
    EXPECT_EQ(links, static_cast<std::size_t>(kAddresses));
    view.DestroyWindow();
}

// A parent that records the links its rich-text view reports.
class LinkParent : public Window {
public:
    std::vector<std::string> links;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_NOTIFY) {
            // The code is read through the common header first. The cast to the larger LinkNotify
            // follows only once the code says that this is what the pointer leads to.
            const auto* h = reinterpret_cast<const NMHDR*>(l);
            if (h->code == EN_LINK) {
                const auto* n = reinterpret_cast<const LinkNotify*>(l);
                EXPECT_EQ(n->msg, WM_LBUTTONUP);
                links.push_back(n->url);
            }
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

TEST(RichTextWindowTest, ShowsThePageAndReportsLinkClicks) {
    HeadlessBackend backend;
    WindowSystem ws(backend);
    LinkParent parent;
    ASSERT_TRUE(parent.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 300, 200), "", WS_VISIBLE));
    RichTextWindow view;
    ASSERT_TRUE(view.CreateView(ws, parent.Handle(), Rect::FromXYWH(10, 10, 200, 150), 1100));
    EXPECT_TRUE(view.SetRtf(qvtest::readFile(kFixtures + "licence-basic.rtf")).ok);
    auto* native = backend.TextViewOf(view.Handle());
    ASSERT_NE(native, nullptr);
    EXPECT_NE(native->GetPlainText().find("END USER LICENCE AGREEMENT"), std::string::npos);
    EXPECT_TRUE(native->ClickLink("http://127.0.0.1/support"));
    // A click on an address the page does not hold fails and must not reach the parent either,
    // which the single entry checked next confirms.
    EXPECT_FALSE(native->ClickLink("http://127.0.0.1/not-on-the-page"));
    EXPECT_EQ(parent.links, (std::vector<std::string>{"http://127.0.0.1/support"}));
    view.DestroyWindow();
    EXPECT_EQ(backend.TextViewOf(view.Handle()), nullptr);
}

}  // namespace
}  // namespace qv::win
