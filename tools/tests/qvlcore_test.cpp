// qvlcore against archives made by an independent script and the shipped message pack.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Packs xml as the English message table of a fresh folder and asks `qvlcore msg` for IDS_X:
// with expected empty the table loads and the program prints loaded; otherwise it ends 1 and
// says the table is refused with expected's words. underChecker runs it under the memory checker.
void ExpectMessageTableOutcome(const std::string& xml, const char* expected, const char* loaded, bool underChecker) {
    const std::string qvlcore = qvtest::binPath("qvlcore").string();
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "Message.xml", xml);
    const auto packed = qvtest::runCommand({qvlcore, "pack-build", (dir / "Message.pak").string(),
                                            "Message\\Eng\\Message.xml=" + (dir / "Message.xml").string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    std::vector<std::string> command{qvlcore, "msg", "IDS_X", "--lang", "Eng", "--dir", dir.path().string()};
    const auto r = qvtest::runCommand(underChecker ? qvtest::underMemoryChecker(std::move(command)) : command);
    if (*expected == '\0') {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, loaded);
        return;
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("the message table for Eng in ") + dir.path().string() + " is refused: " + expected),
              std::string::npos)
        << r.err;
}

TEST(Qvlcore, PackCatPrintsAnEntryOfAnIndependentlyMadeArchive) {
    qvtest::TempDir dir;
    const auto made = qvtest::runCommand(
        {"/usr/bin/python3", "-c",
         "import struct,sys\n"
         "n='Skin\\\\default\\\\Jpn\\\\Skin.xml'.encode('utf-16-le')\n"
         "body=b'<skin name=\"default\"/>'\n"
         "e=n+b'\\0'*(520-len(n))+struct.pack('<III',12+532,len(body),0)\n"
         "open(sys.argv[1],'wb').write(b'ZLPK'+struct.pack('<II',1,0)+e+body)\n",
         (dir / "Skin.pak").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string qvlcore = qvtest::binPath("qvlcore").string();
    const auto cat = qvtest::runCommand({qvlcore, "pack-cat", (dir / "Skin.pak").string(), "SKIN\\Default\\jpn\\skin.xml"});
    EXPECT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, "<skin name=\"default\"/>");
    const auto list = qvtest::runCommand({qvlcore, "pack-list", (dir / "Skin.pak").string()});
    EXPECT_EQ(list.out, "Skin\\default\\Jpn\\Skin.xml\t544\t22\n");
    qvtest::writeFile(dir / "Bad.pak", "ZLPK\xff\xff\xff\xff");
    const auto bad = qvtest::runCommand({qvlcore, "pack-list", (dir / "Bad.pak").string()});
    EXPECT_NE(bad.exitCode, 0);
}

TEST(Qvlcore, MessagesAndIniDefaults) {
    const std::string qvlcore = qvtest::binPath("qvlcore").string();
    const std::string bin = qvtest::binPath("").string();
    const auto jpn = qvtest::runCommand({qvlcore, "msg", "IDS_START_GAME", "--dir", bin});
    EXPECT_EQ(jpn.exitCode, 0) << jpn.err;
    EXPECT_EQ(jpn.out, "\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0\xe3\x82\x92\xe8\xb5\xb7\xe5\x8b\x95\xe3\x81\x97\xe3\x81\xa6"
                       "\xe3\x81\x84\xe3\x81\xbe\xe3\x81\x99...\n");
    const auto fra = qvtest::runCommand({qvlcore, "msg", "IDS_START_GAME", "--lang", "Fra", "--dir", bin});
    EXPECT_EQ(fra.out, "Lancement du jeu...\n");

    qvtest::TempDir dir;
    const auto ini = qvtest::runCommand({qvlcore, "ini-defaults", dir.path().string()});
    ASSERT_EQ(ini.exitCode, 0) << ini.err;
    const auto read = qvtest::runCommand({"/usr/bin/python3", "-c",
                                          "import configparser,sys\nc=configparser.ConfigParser()\n"
                                          "c.read(sys.argv[1])\ns=c['Settings']\n"
                                          "print(s['Locale'],s['SelfUpdate'],s['Game_Locale'],s['Update_Eng'])",
                                          (dir / "QVLauncher.ini").string()});
    EXPECT_EQ(read.out, "Jpn 1 Eng 1\n") << read.err;
}

// Message tables that arrive by self-update and are hostile: each is refused with its cause and
// place (the parser tells rows; a byte that is not UTF-8 has its column too), never with a
// signal, and no byte past the text is read (checked under valgrind where it is installed). A
// table nested exactly as deep as allowed still loads. The texts of the fuzz corpora hide
// 200,000 nested elements behind a declaration whose quoted value holds "><!--" or
// "><![CDATA[" (the parser's own depth count refuses them), or behind a lead byte (not UTF-8).
TEST(Qvlcore, HostileMessageTablesAreRefusedWithTheirCause) {
    struct Case {
        const char* name;
        std::string xml;
        const char* expected;  // on standard error; empty: the table loads
    };
    // The root and its entry are two levels, so the nesting inside the entry adds to them.
    const Case cases[] = {
        {"a lead byte at the end", "<M><I>x</I>\xD6", "not UTF-8 at row 1, column 12"},
        {"a lead byte at the end of a later line", "<M>\n<I>x</I></M>\n\xF0", "not UTF-8 at row 3, column 1"},
        {"one level past the bound", "<M>\n<I>" + qvtest::nestedXml(30, "\n<a>x</a>") + "</I></M>",
         "nested too deep at row 3"},
        {"at the bound", "<M><I>" + qvtest::nestedXml(30, "x") + "</I></M>", ""},
        {"an end tag of another name", "<M>\n<I>x</J></M>", "not well-formed XML at row 2"},
        {"a declaration's value holding a comment start", qvtest::xmlFuzzCase("xml-declaration-comment-frame.xml"),
         "nested too deep at row 1"},
        {"a declaration's value holding a CDATA start", qvtest::xmlFuzzCase("xml-declaration-cdata-frame.xml"),
         "nested too deep at row 1"},
        {"a lead byte before a comment start", qvtest::xmlFuzzCase("xml-lead-byte-comment-frame.xml"),
         "not UTF-8 at row 1, column 70"},
        {"a lead byte before a value's quote", qvtest::xmlFuzzCase("xml-lead-byte-quoted-comment-frame.xml"),
         "not UTF-8 at row 1, column 54"},
        // The same with 200,000 elements are past the size bound: refused before anything is read.
        {"600 KB behind a declaration", qvtest::xmlFuzzCase("xml-declaration-comment.xml"),
         "larger than 262144 bytes, passed at row 1, column 262145"},
        {"600 KB behind a lead byte", qvtest::xmlFuzzCase("xml-lead-byte-comment.xml"),
         "larger than 262144 bytes, passed at row 1, column 262145"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectMessageTableOutcome(c.xml, c.expected, "IDS_X\n", true);
    }
}

// A message table is read in time linear in its text, whatever its shape: past its size bound
// (256 KiB; the shipped tables are about 20 KB) it is refused before it is read, and so is one
// with a tag that could carry more than 64 attributes (the parser compares each attribute with
// every earlier one of its element: 50,000 on one entry held the program for seconds). Each
// refusal names why and where. A table at the size bound, and an entry at the attribute
// bound, load.
TEST(Qvlcore, MessageTablesPastTheirBoundsAreRefusedWithWhyAndWhere) {
    auto attributes = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"\"";
        return s;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Message>\n<IDS_X";
    auto table = [&](const std::string& attrs, std::size_t size) {  // padded with blanks to size
        std::string text = head + attrs + ">x</IDS_X>\n</Message>\n";
        if (text.size() < size) text.insert(head.size() + attrs.size(), size - text.size(), ' ');
        return text;
    };
    constexpr std::size_t kBound = 256 * 1024;
    struct Case {
        const char* name;
        std::string xml;
        const char* expected;  // on standard error; empty: the table loads
    };
    const Case cases[] = {
        {"50,000 attributes on one entry", table(attributes(50000), 0),
         "larger than 262144 bytes, passed at row 3, column 262096"},
        {"20,000 attributes on one entry, within the size bound", table(attributes(20000), 0),
         "a tag at row 3, column 1 could carry more than 64 attributes"},
        {"65 attributes on one entry", table(attributes(65), 0),
         "a tag at row 3, column 1 could carry more than 64 attributes"},
        {"64 attributes on one entry", table(attributes(64), 0), ""},
        {"at the size bound", table("", kBound), ""},
        {"one byte past the size bound", table("", kBound + 1), "larger than 262144 bytes, passed at row 4, column 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectMessageTableOutcome(c.xml, c.expected, "x\n", false);
    }
}

// The installer description and the game-info texts as a run reads them for a game that is not
// installed. A description nested within the bound is read (its URL is the one downloaded), one
// level more is refused, so the run falls back to the text as a plain URL, as for any parse
// error. Texts that end in a lead byte are read in their code page and no byte past them is
// read (checked under valgrind where it is installed). The fuzz corpora's game-info texts with
// 200,000 elements after a declaration's quoted value holding "><!--" or "><![CDATA[" (refused
// by the parser's own depth count), or inside a comment that starts after a code-page lead byte
// (read as a comment) end in no signal: the run goes on to the download.
TEST(Qvlcore, HostileInstallerDescriptionsAreReadWithinTheirBound) {
    auto description = [](int depth, const std::string& tail) {
        // full_download_url, Info and Url are three levels: the rest is nested inside Url.
        return "<?xml version=\"1.0\"?><full_download_url><Info Type=\"Install\"><Url>"
               "http://127.0.0.1:1/setup.exe" +
               qvtest::nestedXml(depth) + "</Url></Info>" + (tail.empty() ? "</full_download_url>" : tail);
    };
    const std::string gameInfo = "<?xml version=\"1.0\"?><game_level_update use=\"on\"><x>1</x>";
    struct Case {
        const char* name;
        std::string fullDownloadUrl;
        std::string gameInfo;
        const char* downloaded;  // the end of the error text that names what was downloaded
    };
    const Case cases[] = {
        {"nested at the bound", description(29, ""), gameInfo + "</game_level_update>", "_setup.exe\n"},
        {"nested one past the bound", description(30, ""), gameInfo + "</game_level_update>",
         "_full_download_url>\n"},
        // Inside an element that is still open, where the parser steps over the lead byte.
        {"lead bytes at the ends", description(0, "\xD6"), gameInfo + "\xF0", "_Info>\xD6\n"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const char* file : {"xml-declaration-comment.xml", "xml-declaration-cdata.xml", "xml-lead-byte-comment.xml",
                             "xml-lead-byte-quoted-comment.xml", "xml-declaration-comment-frame.xml",
                             "xml-declaration-cdata-frame.xml", "xml-lead-byte-comment-frame.xml",
                             "xml-lead-byte-quoted-comment-frame.xml"}) {
        all.push_back({file, description(29, ""), qvtest::xmlFuzzCase(file), "_setup.exe\n"});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const qvtest::ScopedEnv registry("QV_REGISTRY_FILE", (dir / "registry.ini").c_str());
        qvtest::writeFile(dir / "server-info.ini", "[ServerInfo]\nGameName=Demo\nExeFileName=Demo.bin\n"
                                                   "FullDownloadType=2\nAutoInstallFlag=1\nFullDownloadUrl=" +
                                                       c.fullDownloadUrl + "\nGameLanguageArgument=" + c.gameInfo +
                                                       "\nGameLevelUpdate=" + c.gameInfo + "\n");
        const auto r = qvtest::runCommand(qvtest::underMemoryChecker(
            {qvtest::binPath("qvlcore").string(), "run", "--server-info", (dir / "server-info.ini").string(),
             "--timeout", "120", "--installer-folder", (dir / "installers").string(), "/GameID:DemoGame",
             "/LauncherID:QVLauncher", "/CompanyID:1", "/LUpdateAddr:127.0.0.1:1"}));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("state: InstallerDownload"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.downloaded), std::string::npos) << r.out;
    }
}

}  // namespace
