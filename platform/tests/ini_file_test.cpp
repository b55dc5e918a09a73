/*
 * Exercises INI reading, lookup, editing and saving, first on strings in memory and then on files
 * in temporary folders. One table of lookups feeds two tests: the first asks the parser directly,
 * the second writes the flagged rows to disk and holds both ReadProfileString and Python's
 * configparser to the same expected values. The later tests edit a document with Set and the
 * delete calls, then compare the serialized text or the stored file byte for byte. Tests that need
 * python3 or iconv skip themselves when the tool is absent. The rename hook outlives the call that
 * sets it, so the test that installs it also clears it.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <map>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "tests/support/test_support.h"

namespace {

using namespace qv;

// One lookup against one text. When found is false the value field stays empty and is not
// compared: the caller's default is expected instead.
struct ReadCase {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    bool found;
    std::string value;
    bool pythonAgrees;  // configparser reads the same (exact section spelling, no quotes/dupes)
};

// The size is spelled out: a seventeenth row without raising 16 does not compile, while removing a
// row and leaving 16 would append a zeroed row whose null name and section reach the parser. Of
// the quote rows, ""x"" loses its outer pair and reads as "x", while "abc keeps its lone quote.
// The last row shows that case is ignored for non-ASCII letters too.
const std::array<ReadCase, 16> kReadCases{{
    {"plain", "[Settings]\nLocale=Jpn\n", "Settings", "Locale", true, "Jpn", true},
    {"names ignore case", "[Settings]\nLocale=Jpn\n", "SETTINGS", "locale", true, "Jpn", false},
    {"blanks trimmed", "[ Settings ]\n  Locale \t=  Jpn  \n", "Settings", "Locale", true, "Jpn", false},
    {"double quotes stripped", "[S]\nPath=\"C:\\Games\\QV\"\n", "S", "Path", true, "C:\\Games\\QV", false},
    {"single quotes stripped", "[S]\nName= 'a b' \n", "S", "Name", true, "a b", false},
    {"only one pair stripped", "[S]\nV=\"\"x\"\"\n", "S", "V", true, "\"x\"", false},
    {"unbalanced quote kept", "[S]\nV=\"abc\n", "S", "V", true, "\"abc", false},
    {"comment line", "[S]\n;Locale=Eng\n", "S", "Locale", false, "", true},
    {"first key wins", "[S]\nK=1\nK=2\n", "S", "K", true, "1", false},
    {"first section wins", "[S]\nK=1\n[s]\nK=2\n", "S", "K", true, "1", false},
    {"no key before a section", "K=0\n[S]\nX=1\n", "S", "K", false, "", false},
    {"equals inside value", "[S]\nURL=http://h/?a=b&c=d\n", "S", "URL", true, "http://h/?a=b&c=d", true},
    {"empty value", "[S]\nK=\n", "S", "K", true, "", true},
    {"crlf line ends", "[S]\r\nK=v\r\n", "S", "K", true, "v", true},
    {"inline semicolon is data", "[S]\nK=v ; note\n", "S", "K", true, "v ; note", true},
    {"latin section ignores case", "[\xC3\x89t\xC3\xA9]\nk=1\n", "\xC3\xA9T\xC3\x89", "K", true, "1", false},
}};

TEST(IniFile, ReadingRules) {
    for (const auto& c : kReadCases) {
        IniFile ini;
        ini.Parse(c.text);
        // The seed is not empty so that the "empty value" row proves something: for K= the call
        // must overwrite it with an empty string, not just return true.
        std::string value = "untouched";
        EXPECT_EQ(ini.Get(c.section, c.key, value), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.name;
        }
        // An empty value counts as present, so K= yields "" here and not "dflt". GetInt differs:
        // it takes its default for an empty value.
        EXPECT_EQ(ini.GetString(c.section, c.key, "dflt"), c.found ? c.value : "dflt") << c.name;
    }
}

TEST(IniFile, ReadingRulesAgreeWithConfigparser) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    qvtest::TempDir dir;
    // One interpreter for every case: arguments come in threes (file, section, key), answers
    // come back one per case, "1<value>" or "0", each ended by 0x1E.
    const char* script =
        "import configparser,sys\n"
        "a=sys.argv[1:]\n"
        "for i in range(0,len(a),3):\n"
        "  p=configparser.RawConfigParser(strict=False)\n"
        "  p.optionxform=str\n"
        "  p.read(a[i],encoding='utf-8')\n"
        "  s,k=a[i+1],a[i+2]\n"
        "  sys.stdout.write(('1'+p.get(s,k) if p.has_option(s,k) else '0')+'\\x1e')\n";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    // Keeps the rows in the order their arguments were added, since the answers carry no name and
    // are matched by position. The pointers stay valid because the table is a constant that
    // outlives the test.
    std::vector<const ReadCase*> asked;
    for (const auto& c : kReadCases) {
        if (!c.pythonAgrees) continue;
        // The number is the count of rows asked so far, so each case gets a file of its own and
        // the interpreter can read them all after the loop.
        const auto path = dir / ("case" + std::to_string(asked.size()) + ".ini");
        qvtest::writeFile(path, c.text);
        argv.insert(argv.end(), {path.string(), c.section, c.key});
        asked.push_back(&c);
        // The default is a control character that no row expects, so a missing key cannot pass for
        // an empty value.
        EXPECT_EQ(ReadProfileString(path.string(), c.section, c.key, "\x01"), c.found ? c.value : "\x01") << c.name;
    }
    const auto r = qvtest::runCommand(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Walks the answers by their end marks. The first two flagged rows are "plain" and "comment
    // line", so the output begins 1Jpn, 0x1E, 0, 0x1E: the first mark is at 4, the next answer
    // starts at 5 and its mark is at 6. The leading 1 keeps a found but empty value ("1") apart
    // from a missing key ("0").
    std::size_t start = 0;
    for (const ReadCase* c : asked) {
        const std::size_t end = r.out.find('\x1e', start);
        ASSERT_NE(end, std::string::npos) << c->name;
        EXPECT_EQ(r.out.substr(start, end - start), c->found ? "1" + c->value : "0") << c->name;
        start = end + 1;
    }
}

TEST(IniFile, ParseThenSerializeLosesNothing) {
    // Whatever a file holds, reading and writing it back unchanged gives the same bytes.
    static const char kAlphabet[] = "[]=;\r\n \tKkSs\"'\xC3\xA9\0";
    // The length is passed because the alphabet ends in a NUL of its own, which a constructor
    // given just the pointer would drop. Subtracting 1 removes the terminator, leaving 17
    // characters.
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const std::string noise = qvtest::randomBytes(64, seed);
        std::string text;
        for (unsigned char c : noise) text.push_back(alphabet[c % alphabet.size()]);
        // Every third seed drops the text built from INI characters and uses raw bytes instead, so
        // 66 of the 200 rounds also cover bytes outside the alphabet.
        if (seed % 3 == 0) text = qvtest::randomBytes(48, seed);
        IniFile ini;
        ini.Parse(text);
        // Equality covers what a parser easily normalizes: mixed line ends, a last line without
        // one, stray blanks, NULs and lines that are no valid entry.
        EXPECT_EQ(ini.Serialize(), text) << "seed " << seed;
    }
}

TEST(IniFile, IntegersReadLeadingDigits) {
    struct Case {
        const char* value;  // nullptr: key missing
        int expected;
    };
    // Digits are read after optional blanks and a sign, and reading stops at the first other
    // character, so 0x10 gives 0 and 12ab gives 12. Text without digits gives 0, not the default;
    // 42 is kept for an empty value or a missing key. Numbers out of range stop at the limit:
    // 99999999999 is above 2147483647 and becomes INT_MAX.
    const std::array<Case, 11> cases{{
        {"12", 12},
        {" -7 ", -7},
        {"+3", 3},
        {"12ab", 12},
        {"ab", 0},
        {"-", 0},
        {"0x10", 0},
        {"", 42},  // empty value: the default
        {nullptr, 42},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    }};
    for (const auto& c : cases) {
        IniFile ini;
        // A null value must not reach the string concatenation, so the missing key is made by a
        // section with no entry at all.
        ini.Parse(c.value ? std::string("[S]\nN=") + c.value + "\n" : std::string("[S]\n"));
        EXPECT_EQ(ini.GetInt("s", "n", 42), c.expected) << (c.value ? c.value : "(missing)");
    }
}

TEST(IniFile, RewriteKeepsWhatItDoesNotChange) {
    IniFile ini;
    ini.Parse(
        "; written by the installer\r\n"
        "[Settings]\r\n"
        "Locale = Jpn\r\n"
        "Unknown=keep me\r\n"
        "\r\n"
        "[Logger]\r\n"
        "Level=2\r\n"
        "[Gone]\r\n"
        "x=1\r\n");
    EXPECT_TRUE(ini.Set("settings", "LOCALE", "Eng"));  // keeps the stored spelling of the key
    // The new key goes after the last entry of its section and before the blank line that
    // separates it from [Logger], so the layout survives.
    EXPECT_TRUE(ini.Set("Settings", "SelfUpdate", "0"));
    EXPECT_TRUE(ini.Set("DownloadInfo", "StopReason", "3"));
    // Removing the last key leaves the [Logger] header standing; a section goes away through
    // DeleteSection.
    EXPECT_TRUE(ini.DeleteKey("LOGGER", "level"));
    EXPECT_TRUE(ini.DeleteSection("gone"));
    // A second delete returns false because nothing matched, which lets a caller tell a change
    // from a call without effect.
    EXPECT_FALSE(ini.DeleteKey("Logger", "Level"));
    EXPECT_FALSE(ini.DeleteSection("Gone"));
    // The changed line is written anew as Locale=Eng, without the blanks around the equals sign,
    // while untouched lines keep their bytes. The new section lands at the end, and added lines
    // take the CRLF ends of the file.
    EXPECT_EQ(ini.Serialize(),
              "; written by the installer\r\n"
              "[Settings]\r\n"
              "Locale=Eng\r\n"
              "Unknown=keep me\r\n"
              "SelfUpdate=0\r\n"
              "\r\n"
              "[Logger]\r\n"
              "[DownloadInfo]\r\n"
              "StopReason=3\r\n");
}

TEST(IniFile, RefusesNamesAndValuesThatWouldBreakTheFile) {
    IniFile ini;
    ini.Parse("[S]\nK=1\n");
    const std::string before = ini.Serialize();
    // Each refused input would read back as something else. Here the line would be a=b=v, which
    // parses as key a with value b=v; ;K would become a comment and " K" would be trimmed to K.
    EXPECT_FALSE(ini.Set("S", "a=b", "v"));
    EXPECT_FALSE(ini.Set("S", "K", "line\nbreak"));
    // The explicit length 4 carries the NUL into the string; from the bare literal it would hold
    // just "nul" and be a valid value.
    EXPECT_FALSE(ini.Set("S", "K", std::string("nul\0", 4)));
    EXPECT_FALSE(ini.Set("a]b", "K", "v"));
    EXPECT_FALSE(ini.Set("", "K", "v"));
    EXPECT_FALSE(ini.Set("S", "", "v"));
    EXPECT_FALSE(ini.Set("S", ";K", "v"));
    EXPECT_FALSE(ini.Set("S", " K", "v"));
    EXPECT_EQ(ini.Serialize(), before);
}

TEST(IniFile, SavedFileReadsBackInConfigparser) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    qvtest::TempDir dir;
    const std::string path = (dir / "QVLauncher.ini").string();
    ASSERT_TRUE(WriteProfileString(path, "Settings", "Locale", "Jpn"));
    ASSERT_TRUE(WriteProfileString(path, "Settings", "InstallFilePath", "/home/u/Games/QV"));
    ASSERT_TRUE(WriteProfileString(path, "CompanyID_3", "License_Version", "7"));
    // Must change the first entry in place although the case differs. With a separate [settings]
    // section configparser, which tells section names apart by case, would still print Jpn; a
    // second locale key in the same section would make its strict default raise an error.
    ASSERT_TRUE(WriteProfileString(path, "settings", "locale", "Deu"));
    const auto r = qvtest::runCommand(
        {"/usr/bin/python3", "-c",
         "import configparser,sys\n"
         "p=configparser.RawConfigParser()\n"
         "p.read(sys.argv[1])\n"
         "print(p.get('Settings','Locale'),p.get('Settings','InstallFilePath'),p.getint('CompanyID_3','License_Version'))",
         path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Deu /home/u/Games/QV 7\n");
    EXPECT_EQ(ReadProfileInt(path, "companyid_3", "license_version", -1), 7);
}

TEST(IniFile, MissingFileReadsAsEmpty) {
    qvtest::TempDir dir;
    const std::string path = (dir / "absent.ini").string();
    IniFile ini;
    // Starts as an error so that the check below shows Load storing Ok itself. An absent file
    // counts as an empty document, not as a failure.
    FileError err = FileError::Io;
    EXPECT_TRUE(ini.Load(path, &err));
    EXPECT_EQ(err, FileError::Ok);
    EXPECT_TRUE(ini.SectionNames().empty());
    EXPECT_EQ(ReadProfileString(path, "S", "K", "dflt"), "dflt");
    EXPECT_EQ(ReadProfileInt(path, "S", "K", -1), -1);
    EXPECT_FALSE(PathExists(path)) << "reading must not create the file";
}

TEST(IniFile, FailedSaveLeavesTheOldFileWhole) {
    qvtest::TempDir dir;
    const std::string path = (dir / "state.ini").string();
    qvtest::writeFile(path, "[S]\nK=old\n");
    // A nonzero return makes the save fail at the moment before the new file would replace the old
    // one, the point where a careless save could lose data or leave its temporary file.
    SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return EIO; });
    EXPECT_FALSE(WriteProfileString(path, "S", "K", "new"));
    // Must be cleared before the write below, which would otherwise fail as well, as would saves
    // in later tests of this process.
    SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(qvtest::readFile(path), "[S]\nK=old\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file may stay behind";
    EXPECT_TRUE(WriteProfileString(path, "S", "K", "new"));
    EXPECT_EQ(qvtest::readFile(path), "[S]\nK=new\n");
}

TEST(IniFile, Utf16FileStaysUtf16) {
    if (!qvtest::haveProgram("iconv")) GTEST_SKIP() << "iconv missing";
    qvtest::TempDir dir;
    const std::string path = (dir / "hand-off.ini").string();
    std::string bytes;
    ASSERT_TRUE(Utf8ToUtf16LeBytes("[LauncherInfo]\r\nName=\xED\x95\x9C\r\n", true, bytes));
    qvtest::writeFile(path, bytes);
    EXPECT_EQ(ReadProfileString(path, "launcherinfo", "name"), "\xED\x95\x9C");
    ASSERT_TRUE(WriteProfileString(path, "LauncherInfo", "Argument", "/GameID:\"Varneth\""));
    const std::string stored = qvtest::readFile(path);
    ASSERT_GE(stored.size(), 2u);
    // These two bytes are the UTF-16 little-endian byte order mark: adding a key must keep the
    // encoding found at load.
    EXPECT_EQ(stored.substr(0, 2), "\xFF\xFE");
    // The mark is cut off first because iconv, told the byte order by name, would turn it into a
    // character at the front of the output and spoil the comparison.
    const auto r = qvtest::runCommand({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, stored.substr(2));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "[LauncherInfo]\r\nName=\xED\x95\x9C\r\nArgument=/GameID:\"Varneth\"\r\n");
}

}  // namespace

// A file of a held folder keeps to the folder's road: read by LoadIn or from the reader's
// descriptor (LoadFrom), written by SaveIn, and Save never turns it into a path text; a pipe
// at the name is never waited on.
namespace qv {
namespace {

TEST(IniFile, ADocumentOfAHeldFolderIsSavedOnlyThroughIt) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "game" / "a.ini", "[S]\nk=1\n");
    const Folder game = Folder::Open((dir / "game").string());
    ASSERT_TRUE(game.Valid());

    IniFile held;
    ASSERT_TRUE(held.LoadIn(game, "a.ini"));
    ASSERT_TRUE(held.Set("S", "k", "2"));
    FileError error = FileError::Ok;
    // Save has no path to use for a document that came through a folder handle, so it must refuse
    // with InvalidPath. The check after it shows the file on disk still holds k=1.
    EXPECT_FALSE(held.Save(&error));
    EXPECT_EQ(error, FileError::InvalidPath);
    EXPECT_EQ(qvtest::readFile(dir / "game" / "a.ini"), "[S]\nk=1\n");
    ASSERT_TRUE(held.SaveIn(game, "a.ini", &error));
    EXPECT_EQ(qvtest::readFile(dir / "game" / "a.ini"), "[S]\nk=2\n");

    const ReadOpen opened = OpenPlainFileIn(game, "a.ini");
    ASSERT_EQ(opened.at, AtName::Plain);
    IniFile fromDescriptor;
    ASSERT_TRUE(fromDescriptor.LoadFrom(opened.fd, "a.ini"));
    EXPECT_EQ(fromDescriptor.GetInt("S", "k", 0), 2);
    // A document read from a descriptor is in the same position: the name given to LoadFrom does
    // not serve as a place to save to.
    EXPECT_FALSE(fromDescriptor.Save());
    EXPECT_FALSE(IniFile().LoadFrom(-1, "none"));

    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // LoadIn that waited would hang the test. It must return at once and report Damaged.
    ASSERT_EQ(::mkfifo((dir / "game" / "b.ini").c_str(), 0600), 0);
    IniFile pipe;
    AtName at = AtName::Plain;
    EXPECT_FALSE(pipe.LoadIn(game, "b.ini", &error, &at));
    EXPECT_EQ(at, AtName::Damaged);

    // The path road stays for a private file.
    IniFile own;
    // The file does not exist yet. Load still succeeds and remembers the path, which is what lets
    // Save work without one and create the file.
    ASSERT_TRUE(own.Load((dir / "own.ini").string()));
    ASSERT_TRUE(own.Set("S", "k", "3"));
    EXPECT_TRUE(own.Save());
}

}  // namespace
}  // namespace qv
