// The stored manifest: exact bytes as written, what the reader accepts and refuses, the
// container's result codes, and the two loaders.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "tests/support/test_support.h"
#include "updater/error_trace.h"
#include "updater/file_info.h"
#include "updater/manifest.h"

namespace {

using qv::FileInfo;
using qv::FileInfoMap;

// Exactly 40 hex digits in mixed case, so a test that compares stored bytes also shows that the
// digest's letter case survives a write.
const std::string kSha1A = "0123456789abcdef0123456789ABCDEF01234567";
const std::string kSha1B(40, 'b');

std::string Utf16LeBytes(const std::u16string& text, bool bom) {
    return qv::EncodeUtf16Le(text, bom);
}

// Uses EXPECT rather than ASSERT because an ASSERT can't return from a function with a result.
// After a failed conversion the caller goes on with whatever is in out, and the failure is still
// recorded.
std::u16string U16(const std::string& utf8) {
    std::u16string out;
    EXPECT_TRUE(qv::Utf8ToUtf16(utf8, out)) << utf8;
    return out;
}

std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a signed char the byte FF would be negative, and c >> 4 would
    // index in front of digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds a record through the text setters, so each field is parsed and checked from text. Value
// text joins two numbers: "21" is level 2 and flag 1, "7" is level 0 and flag 7.
FileInfo Record(const std::string& path, const std::string& size, const std::string& sha1,
                const std::string& value) {
    FileInfo info;
    EXPECT_TRUE(info.SetFilePath(path)) << path;
    EXPECT_TRUE(info.SetFileSizeText(size)) << size;
    EXPECT_TRUE(info.SetSha1Text(sha1)) << sha1;
    EXPECT_TRUE(info.SetValueText(value)) << value;
    return info;
}

// Writes a manifest file with the given UTF-16 text and reads it into map.
int ReadText(const qvtest::TempDir& dir, FileInfoMap& map, const std::u16string& text,
             bool bom = true) {
    // Tests that later rewrite the map or open the file a second time rely on this fixed name
    // inside dir.
    const auto path = dir / "FileInfoMap_G.dat";
    qvtest::writeFile(path, Utf16LeBytes(text, bom));
    EXPECT_EQ(map.Open(path.c_str()), 0);
    // The map stays attached to the file after this, so the caller can go on to Rewrite without
    // another Open.
    return map.Read();
}

// Runs a python3 one-liner on the file at path (its sys.argv[1]): an independent reader or
// writer of UTF-16.
qvtest::CommandResult Python(const std::string& script, const std::string& path) {
    return qvtest::runCommand({"/usr/bin/python3", "-c", script, path});
}

// Opens the manifest file at path into map and reads all of it. Call under
// ASSERT_NO_FATAL_FAILURE.
void OpenAndRead(FileInfoMap& map, const std::string& path) {
    // A failed ASSERT leaves just this helper, not the test that called it, which is why the
    // caller has to wrap the call to stop as well.
    ASSERT_EQ(map.Open(path.c_str()), 0);
    ASSERT_EQ(map.Read(), 0);
}

// Opens the manifest file at path into map and writes it afresh, empty. Call under
// ASSERT_NO_FATAL_FAILURE.
void OpenEmptied(FileInfoMap& map, const std::string& path) {
    ASSERT_EQ(map.Open(path.c_str()), 0);
    // Rewriting a map without records leaves a file that holds the byte order mark FF FE and
    // nothing else.
    ASSERT_EQ(map.Rewrite(), 0);
}

// Three records whose key order by UTF-16 code units differs from the order of their
// code points (U+1F600 is D83D DE00, below U+FF5E) and from the order of insertion.
void FillGolden(FileInfoMap& map) {
    // 5000000000 does not fit in 32 bits, so this record shows that large sizes are kept whole.
    ASSERT_EQ(map.Insert(Record("Data\\\xEF\xBD\x9E.txt", "5000000000", kSha1B, "0")), 0);
    // A negative size stands for the unsigned 32-bit value with the same bits: -1294967296 +
    // 4294967296 = 3000000000. The stored text keeps the negative spelling.
    ASSERT_EQ(map.Insert(Record("data\\\xF0\x9F\x98\x80.bin", "-1294967296", kSha1B, "7")), 0);
    ASSERT_EQ(map.Insert(Record("Data\\\xC3\x9Cn\xC3\xAF.pak", "5", kSha1A, "21")), 0);
}

TEST(ManifestFile, RewriteWritesTheStoredFormatByteForByte) {
    qvtest::TempDir dir;
    const auto path = dir / "FileInfoMap_G.dat";
    FileInfoMap map;
    ASSERT_EQ(map.Open(path.c_str()), 0);
    // The records go in with U+FF5E first and the umlaut path last. The expected file has them the
    // other way round, so a writer that kept insertion order would fail.
    FillGolden(map);
    ASSERT_EQ(map.Rewrite(), 0);

    // FF FE, then "Data\Ünï.pak:5:<sha A>:21\r\n", "data\😀.bin:-1294967296:<b*40>:7\r\n",
    // "Data\～.txt:5000000000:<b*40>:0\r\n", all UTF-16LE.
    std::string shaB;
    // The letter b is 0x62, and UTF-16LE puts the low byte first, which gives 6200 for each of the
    // 40 digits.
    for (int i = 0; i < 40; ++i) shaB += "6200";
    // Hex of each 16-bit unit, low byte first: "4400" is D (0044), and "3dd800de" is the surrogate
    // pair D83D DE00. The literals follow the fields of a line, with 3a00 for a colon and 0d000a00
    // for the line end.
    const std::string golden =
        "fffe"
        "44006100740061005c00dc006e00ef002e00700061006b00"
        "3a0035003a00"
        "30003100320033003400350036003700380039006100620063006400650066003000310032003300"
        "34003500360037003800390041004200430044004500460030003100320033003400350036003700"
        "3a00320031000d000a00"
        "64006100740061005c003dd800de2e00620069006e00"
        "3a002d0031003200390034003900360037003200390036003a00" +
        shaB +
        "3a0037000d000a00"
        "44006100740061005c005eff2e00740078007400"
        "3a003500300030003000300030003000300030003000"
        "3a00" +
        shaB + "3a0030000d000a00";
    // Comparing hex rather than raw bytes keeps a failure message readable, since the file is full
    // of zero bytes.
    EXPECT_EQ(ToHex(qvtest::readFile(path)), golden);

    // An independent UTF-16 decoder sees the same three lines.
    const auto py = Python(
        "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read()"
        ".decode('utf-16').encode('utf-8'))",
        path);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out,
              "Data\\\xC3\x9Cn\xC3\xAF.pak:5:" + kSha1A + ":21\r\n"
              "data\\\xF0\x9F\x98\x80.bin:-1294967296:" + kSha1B + ":7\r\n"
              "Data\\\xEF\xBD\x9E.txt:5000000000:" + kSha1B + ":0\r\n");

    // And our reader gets back what was written.
    FileInfoMap again;
    ASSERT_NO_FATAL_FAILURE(OpenAndRead(again, path));
    ASSERT_EQ(again.Count(), 3u);
    // The lookup spells the path in capitals while the file has "Data" and ".txt": the key ignores
    // case, the stored path does not.
    const FileInfo* big = again.Find("DATA\\\xEF\xBD\x9E.TXT");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->m_fileSize, 5000000000u);
    const FileInfo* mid = again.Find("data\\\xF0\x9F\x98\x80.bin");
    ASSERT_NE(mid, nullptr);
    // Read back as the unsigned size, although the line itself says -1294967296.
    EXPECT_EQ(mid->m_fileSize, 3000000000u);
    EXPECT_EQ(mid->m_flag, 7u);
    EXPECT_EQ(mid->m_level, 0);
}

TEST(ManifestFile, ReadsWhatPythonWrites) {
    // A file written by another tool, without byte order mark and with LF line ends.
    qvtest::TempDir dir;
    const auto path = dir / "m.dat";
    // Python's utf-16-le codec adds no byte order mark, and the binary mode keeps the line end a
    // bare LF. After both levels of escaping the path ends in one backslash and an x.
    const auto py = Python(
        "import sys; open(sys.argv[1], 'wb').write(('d\\u00fcr\\U0001F600\\\\x:12:' + 'c' * 40 +"
        " ':31\\n').encode('utf-16-le'))",
        path);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    FileInfoMap map;
    ASSERT_NO_FATAL_FAILURE(OpenAndRead(map, path));
    const FileInfo* info = map.Find("D\xC3\xBCR\xF0\x9F\x98\x80\\x");
    ASSERT_NE(info, nullptr);
    // The path keeps the spelling of the file, not the one used for the lookup.
    EXPECT_EQ(info->m_filePath, "d\xC3\xBCr\xF0\x9F\x98\x80\\x");
    EXPECT_EQ(info->m_fileSize, 12u);
    // The value 31 splits into level 3 and flag 1.
    EXPECT_EQ(info->m_level, 3);
    EXPECT_EQ(info->m_flag, 1u);
}

struct ReadCase {
    const char* name;
    std::u16string text;  // file content after the byte order mark
    // 305 means that at least one line was refused; the good lines are in the map all the same,
    // which count checks.
    int result;
    std::size_t count;
    const char* present;  // a path that must be in the map, or null
    const char* absent;   // a path that must not be, or null
};

TEST(ManifestRead, CaseTable) {
    const std::u16string sha = U16(kSha1A);
    // Most of the refused rows put this line in front of the bad one, so a count of 1 shows that
    // one bad line does not cost the others.
    const std::u16string good = u"good.txt:5:" + sha + u":21\r\n";
    // One unit more than the longest accepted path, the 260 units of path260.
    const std::u16string longPath(261, u'p');
    const std::u16string path260(260, u'p');
    // 300 units of path: a reader that cut lines at 260 would find a good line in its tail.
    const std::u16string tail = u"tail.txt:5:" + sha + u":1";
    // 354 units in all. The tail would be a valid line by itself, so finding tail.txt in the map
    // would mean that the reader had split the line.
    const std::u16string over = std::u16string(300, u'x') + u"\\" + tail;
    // Here the good line comes only after the huge one, so finding good.txt proves that the reader
    // picks up again at the next line end.
    const std::u16string huge = std::u16string(2000, u'y') + u"\\" + tail;
    // The array's size is fixed, so a further row needs the number raised as well. Repeated colons
    // count as one separator, which is why "a.txt::5::" still gives four fields. -2147483649 is
    // one below the smallest signed 32-bit number. The row with a NUL passes its length, 6,
    // because a plain literal would be cut at the NUL. Names of state files are refused at the top
    // of the folder, while the same name below sub is an ordinary file.
    const std::array<ReadCase, 32> cases{{
        {"plain line", good, 0, 1, "good.txt", nullptr},
        {"level 2 flag 1 and level 0 flag 7", good + u"b:5:" + sha + u":7", 0, 2, "b", nullptr},
        {"double colons are one separator", u"a.txt::5::" + sha + u"::1\r\n", 0, 1, "a.txt",
         nullptr},
        {"leading blanks and blank lines", u"\r\n \t\r\n  " + good + u"\n\n", 0, 1, "good.txt",
         nullptr},
        {"path of 260 units", path260 + u":5:" + sha + u":1", 0, 1, nullptr, nullptr},
        {"size 0", good + u"z.txt:0:" + sha + u":1", 305, 1, "good.txt", "z.txt"},
        {"size that converts to 0", good + u"z.txt:abc:" + sha + u":1", 305, 1, nullptr, "z.txt"},
        {"digest of 39", good + u"z.txt:5:" + sha.substr(1) + u":1", 305, 1, nullptr, "z.txt"},
        {"digest of 41", good + u"z.txt:5:" + sha + u"0:1", 305, 1, nullptr, "z.txt"},
        {"path of 261", good + longPath + u":5:" + sha + u":1", 305, 1, "good.txt", nullptr},
        {"three fields", good + u"z.txt:5:" + sha, 305, 1, nullptr, "z.txt"},
        {"five fields", good + u"z.txt:5:" + sha + u":1:9", 305, 1, nullptr, "z.txt"},
        {"negative value", good + u"z.txt:5:" + sha + u":-3", 305, 1, nullptr, "z.txt"},
        {"size below 32 bits", good + u"z.txt:-2147483649:" + sha + u":1", 305, 1, nullptr,
         "z.txt"},
        {"over-long line is one bad line", good + over + u"\r\n" + good, 305, 1, "good.txt",
         "tail.txt"},
        {"line beyond the line cap", huge + u"\r\n" + good, 305, 1, "good.txt", "tail.txt"},
        {"parent component", good + u"..\\evil.txt:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"inner parent component", good + u"a\\..\\..\\evil:5:" + sha + u":1", 305, 1, nullptr,
         nullptr},
        {"dot component", good + u".\\a:5:" + sha + u":1", 305, 1, nullptr, ".\\a"},
        {"absolute slash", good + u"/etc/passwd:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"absolute backslash", good + u"\\abs:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"empty component", good + u"a\\\\b:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"drive prefix", good + u"C:\\Windows\\x:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"control character", good + u"a\tb:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"NUL in a path", good + std::u16string(u"a\0b:5:", 6) + sha + u":1",
         305, 1, nullptr, nullptr},
        {"work area", good + u"$patch$\\3\\x:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"folder lock file", good + u"$PATCH$.lock:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"version state file", good + u"VERSIONINFO_G.ini:5:" + sha + u":1", 305, 1, nullptr,
         nullptr},
        {"manifest file", good + u"FileInfoMap_G.dat:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"state file names deeper down are files", u"sub\\FileInfoMap_G.dat:5:" + sha + u":1", 0,
         1, "sub\\fileinfomap_g.dat", nullptr},
        {"lone surrogate", good + u"a\xD800.txt:5:" + sha + u":1", 305, 1, nullptr, nullptr},
        {"later line of the same key wins", u"Dir\\A.txt:5:" + sha + u":1\r\ndir\\a.TXT:6:" + sha +
                                                u":1\r\n",
         0, 1, "DIR\\A.TXT", nullptr},
    }};
    for (const ReadCase& c : cases) {
        // A fresh folder and map for each row: records can't leak from one row to the next, and
        // Open on a map that is still attached would answer 307.
        qvtest::TempDir dir;
        FileInfoMap map;
        EXPECT_EQ(ReadText(dir, map, c.text), c.result) << c.name;
        EXPECT_EQ(map.Count(), c.count) << c.name;
        // Null means that the row makes no claim here, for instance where the count alone settles
        // it.
        if (c.present) {
            EXPECT_NE(map.Find(c.present), nullptr) << c.name;
        }
        if (c.absent) {
            EXPECT_EQ(map.Find(c.absent), nullptr) << c.name;
        }
    }
}

TEST(ManifestRead, FieldValuesAndByteOrderMark) {
    // The second size, " 0012x", tests the lenient number reading: the blank and the zeros are
    // skipped and the x ends the number, giving 12.
    const std::u16string text = u"a:5:" + U16(kSha1A) + u":21\r\nb: 0012x:" + U16(kSha1A) + u":7";
    // The mark is optional to the reader, so both forms of the file must give the same records.
    for (bool bom : {true, false}) {
        qvtest::TempDir dir;
        FileInfoMap map;
        ASSERT_EQ(ReadText(dir, map, text, bom), 0) << "bom " << bom;
        const FileInfo* a = map.Find("a");
        const FileInfo* b = map.Find("b");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->m_fileSize, 5u);
        EXPECT_EQ(a->m_level, 2);
        EXPECT_EQ(a->m_flag, 1u);
        EXPECT_EQ(b->m_fileSize, 12u);  // read like the C run-time: blanks, digits, stop
        EXPECT_EQ(b->m_level, 0);
        EXPECT_EQ(b->m_flag, 7u);
    }
}

TEST(ManifestRead, CaseDuplicatesRewriteAsOneLineWithTheLaterPath) {
    qvtest::TempDir dir;
    FileInfoMap map;
    const std::u16string sha = U16(kSha1A);
    // Repeating a key is not an error: the result is 0 although two lines name the same path in
    // different case.
    ASSERT_EQ(ReadText(dir, map,
                       u"Zeta.txt:1:" + sha + u":0\r\nDir\\A.txt:5:" + sha + u":1\r\ndir\\a.TXT:6:" +
                           sha + u":1\r\nalpha:2:" + sha + u":0\r\n"),
              0);
    ASSERT_EQ(map.Rewrite(), 0);
    // Lines come out in key order without regard to case. By plain character codes Zeta (Z is 5A)
    // would stand before alpha (a is 61). The surviving duplicate has the size and the spelling of
    // the later line.
    EXPECT_EQ(qvtest::readFile(dir / "FileInfoMap_G.dat"),
              Utf16LeBytes(u"alpha:2:" + sha + u":0\r\ndir\\a.TXT:6:" + sha + u":1\r\nZeta.txt:1:" +
                               sha + u":0\r\n",
                           true));
}

TEST(ManifestRead, CutFileEndIsABadLineAndTheRestIsKept) {
    qvtest::TempDir dir;
    const auto path = dir / "m.dat";
    // The extra "b" is a single byte, half a UTF-16 unit, so the file has an odd length and ends
    // in the middle of a character.
    qvtest::writeFile(path, Utf16LeBytes(u"a:5:" + U16(kSha1A) + u":1\r\n", true) + "b");
    FileInfoMap map;
    ASSERT_EQ(map.Open(path.c_str()), 0);
    EXPECT_EQ(map.Read(), 305);
    EXPECT_NE(map.Find("a"), nullptr);
}

TEST(ManifestFile, ResultCodes) {
    qvtest::TempDir dir;
    const std::string path = (dir / "m.dat").string();
    FileInfoMap map;
    const FileInfo info = Record("x.txt", "5", kSha1A, "1");

    // The order of the checks in this test matters: the first group needs a map that no Open has
    // attached yet, the second one that is attached.
    EXPECT_EQ(map.Open(nullptr), 300);
    EXPECT_EQ(map.Remove(nullptr), 300);
    EXPECT_EQ(map.Open(dir.path().c_str()), 301) << "a folder";
    EXPECT_EQ(map.Open((dir / "missing" / "m.dat").c_str()), 301);
    // The failed opens above must leave the map unattached. Writing then answers 302, reading 308.
    EXPECT_EQ(map.Rewrite(), 302);
    EXPECT_EQ(map.Append(info), 302);
    EXPECT_EQ(map.Read(), 308);

    ASSERT_EQ(map.Open(path.c_str()), 0);
    // A second Open without a Close is refused, even for the same path.
    EXPECT_EQ(map.Open(path.c_str()), 307);
    // The Open above created the file, so it exists but has no bytes, not even a byte order mark.
    // That differs from a manifest without records, which still has the mark.
    EXPECT_EQ(map.Read(), 303) << "a new, empty file";
    EXPECT_EQ(map.Remove("x.txt"), 304);
    EXPECT_EQ(map.Insert(info), 0);
    // Replacing a record has a code of its own rather than 0, so a caller that tests for 0 alone
    // would take a replacement for a failure.
    EXPECT_EQ(map.Insert(info), FileInfoMap::kReplaced);
    EXPECT_EQ(map.Remove("X.TXT"), 0);
    // One Remove empties the map after two Inserts, so the second Insert replaced the record
    // instead of adding another.
    EXPECT_EQ(map.Count(), 0u);

    FileInfo unsafe = info;
    // Setting the field directly goes round the check in SetFilePath, so Insert has to test the
    // path itself.
    unsafe.m_filePath = "../x";
    EXPECT_EQ(map.Insert(unsafe), 305) << "a record the file could not hold";
    // Needed before the next Open, which would otherwise answer 307.
    map.Close();

    // A manifest too large to hold is refused before anything is allocated; a sparse file
    // costs no disk.
    const std::string big = (dir / "big.dat").string();
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // One UTF-16 unit above the limit. ftruncate extends the file without writing data.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(FileInfoMap::kMaxFileBytes + 2)), 0);
    ::close(fd);
    ASSERT_EQ(map.Open(big.c_str()), 0);
    // The size is checked by Read, not by Open, which has just accepted the file.
    EXPECT_EQ(map.Read(), 306);
}

TEST(ManifestFile, AppendedLinesCountAndTheLastOneWins) {
    qvtest::TempDir dir;
    const std::string path = (dir / "m.dat").string();
    {
        FileInfoMap map;
        // The inner block ends the writing map's life before the second map opens the file, so the
        // checks below see what reached the disk.
        ASSERT_NO_FATAL_FAILURE(OpenEmptied(map, path));
        EXPECT_EQ(qvtest::readFile(path), std::string("\xFF\xFE"));
        ASSERT_EQ(map.Append(Record("a.txt", "5", kSha1A, "1")), 0);
        // Append adds a line without looking for an earlier one of the same key. The duplicate is
        // settled on reading, where the later line gives both the size 9 and the spelling A.TXT.
        ASSERT_EQ(map.Append(Record("A.TXT", "9", kSha1A, "2")), 0);
    }
    FileInfoMap map;
    ASSERT_NO_FATAL_FAILURE(OpenAndRead(map, path));
    ASSERT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.Find("a.txt")->m_fileSize, 9u);
    EXPECT_EQ(map.Find("a.txt")->m_filePath, "A.TXT");
}

TEST(ManifestFile, FailedAppendLeavesNoHalfLine) {
    qvtest::TempDir dir;
    const std::string path = (dir / "m.dat").string();
    FileInfoMap map;
    ASSERT_NO_FATAL_FAILURE(OpenEmptied(map, path));
    ASSERT_EQ(map.Append(Record("a.txt", "5", kSha1A, "1")), 0);
    const std::string before = qvtest::readFile(path);

    // A file-size limit a few bytes above the current size makes the next line's write stop
    // part-way (this test runs in a process of its own).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    // The next line takes 52 units, or 104 bytes, so ten bytes of room let in just "b.txt" before
    // the write is refused. Only the soft limit is lowered, so the process may raise it again
    // afterwards.
    tight.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int rc = map.Append(Record("b.txt", "5", kSha1A, "1"));
    // Restored before the result is looked at, so the checks and anything they write do not run
    // under the tight limit.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(rc, FileInfoMap::kWriteFailed);
    // The same bytes as before the call: the ten that fitted must have been taken off again.
    EXPECT_EQ(qvtest::readFile(path), before);

    FileInfoMap again;
    ASSERT_EQ(again.Open(path.c_str()), 0);
    EXPECT_EQ(again.Read(), 0);
    EXPECT_EQ(again.Count(), 1u);
}

TEST(ManifestFile, FailedRewriteLeavesTheOldFileWhole) {
    qvtest::TempDir dir;
    const std::string path = (dir / "m.dat").string();
    const std::string before = Utf16LeBytes(u"a:5:" + U16(kSha1A) + u":1\r\n", true);
    qvtest::writeFile(path, before);
    FileInfoMap map;
    ASSERT_NO_FATAL_FAILURE(OpenAndRead(map, path));
    ASSERT_EQ(map.Insert(Record("b", "7", kSha1A, "0")), 0);
    // The hook's return value acts as the errno of a failed step, and Rewrite turns ENOSPC into
    // FileError::NoSpace.
    qv::SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return ENOSPC; });
    const int rc = map.Rewrite();
    // The hook is set for the process, not for this map, so it has to go before the second rewrite
    // and before a failed ASSERT could leave the test.
    qv::SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(rc, static_cast<int>(qv::FileError::NoSpace));
    EXPECT_EQ(qvtest::readFile(path), before);
    // The file is still attached, and a later rewrite succeeds.
    ASSERT_EQ(map.Rewrite(), 0);
    // After a rewrite the map must append to the new file, not to the one it replaced. The count
    // of 3 below is a and b from the rewrite plus c from here.
    ASSERT_EQ(map.Append(Record("c", "1", kSha1A, "0")), 0);
    FileInfoMap again;
    ASSERT_NO_FATAL_FAILURE(OpenAndRead(again, path));
    EXPECT_EQ(again.Count(), 3u);
}

// The context points at the trace in the same object, so a copied fixture would report into the
// trace of the original. Create it in place, as the tests do.
struct LoaderFixture {
    qvtest::TempDir dir;
    qv::ErrorTrace trace;
    qv::ManifestContext context;
    LoaderFixture() {
        context.installDir = dir.path().string();
        // The id becomes part of the manifest's name: "G" gives FileInfoMap_G.dat, the name
        // LocalPath returns.
        context.gameId = "G";
        context.trace = &trace;
    }
    std::string LocalPath() const { return (dir / "FileInfoMap_G.dat").string(); }
};

TEST(ManifestLoad, LocalManifestIsCreatedOrRebuiltFromItsGoodLines) {
    LoaderFixture f;
    {
        qv::FileInfoMap map;
        // No manifest exists yet. That is not a failure: the loader creates one with just the byte
        // order mark and leaves the map open on it.
        ASSERT_EQ(qv::LoadLocalManifest(f.context, &map), kQVUpdaterOk);
        EXPECT_TRUE(map.IsOpen());
        EXPECT_EQ(map.Count(), 0u);
        EXPECT_EQ(qvtest::readFile(f.LocalPath()), std::string("\xFF\xFE"));
    }
    const std::u16string sha = U16(kSha1A);
    // Two good lines out of order, with an unsafe path between them and an unfinished line at the
    // end. The loader must keep the two and store them sorted.
    qvtest::writeFile(f.LocalPath(),
                      Utf16LeBytes(u"b:5:" + sha + u":1\r\n..\\x:5:" + sha + u":1\r\na:3:" + sha +
                                       u":0\r\ngarbage",
                                   true));
    qv::FileInfoMap map;
    ASSERT_EQ(qv::LoadLocalManifest(f.context, &map), kQVUpdaterOk);
    EXPECT_EQ(map.Count(), 2u);
    EXPECT_EQ(qvtest::readFile(f.LocalPath()),
              Utf16LeBytes(u"a:3:" + sha + u":0\r\nb:5:" + sha + u":1\r\n", true));
    // A repair that succeeds counts as normal work and leaves nothing in the trace.
    EXPECT_EQ(f.trace.Text(), "");
}

TEST(ManifestLoad, LocalManifestFailures) {
    LoaderFixture f;
    qv::FileInfoMap map;
    EXPECT_EQ(qv::LoadLocalManifest(f.context, nullptr), kQVUpdaterBadArgument);

    f.context.gameId = "../G";
    EXPECT_EQ(qv::LoadLocalManifest(f.context, &map), kQVUpdaterBadArgument) << "a game id that leaves the folder";
    f.context.gameId = "G";

    // A stop request is answered with its own result. Setting the callback back to null means that
    // nobody asks for a stop.
    f.context.stopRequested = [] { return true; };
    EXPECT_EQ(qv::LoadLocalManifest(f.context, &map), kQVUpdaterStopped);
    f.context.stopRequested = nullptr;

    f.context.installDir = (f.dir / "missing").string();
    f.trace.Push(qv::steps::RFI);
    EXPECT_EQ(qv::LoadLocalManifest(f.context, &map), kQVUpdaterOpenFailed);
    // The trace line is put together from the pushed step's name, the letter O for the open and
    // the container's code 301.
    EXPECT_EQ(f.trace.Text(), "\nRFI_O301");
    f.context.installDir = f.dir.path().string();

    // A damaged manifest whose rewrite fails: reported, and the old file is left as it was.
    const std::string damaged = Utf16LeBytes(u"bad line", true);
    qvtest::writeFile(f.LocalPath(), damaged);
    qv::SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return EIO; });
    const int rc = qv::LoadLocalManifest(f.context, &map);
    qv::SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(rc, kQVUpdaterWriteFailed);
    // The step pushed earlier still leads the line, and the text of the earlier open failure is
    // gone: the trace shows the latest failure alone.
    EXPECT_EQ(f.trace.Text(), "\nRFI_W" + std::to_string(static_cast<int>(qv::FileError::Io)));
    // After a failed repair the map is closed, so a caller can't go on with a manifest that was
    // not stored.
    EXPECT_FALSE(map.IsOpen());
    EXPECT_EQ(qvtest::readFile(f.LocalPath()), damaged);
}

TEST(ManifestLoad, ServerManifestThatCannotBeTrustedIsDeleted) {
    struct Case {
        const char* name;
        std::string content;
        int result;
        const char* detail;
        // Drives three checks: whether the file still exists, whether the map is open and whether
        // it holds the one record.
        bool kept;
    };
    const std::u16string sha = U16(kSha1A);
    // One bad line is enough to refuse the whole file, whereas the local loader drops such a line
    // and rebuilds. An empty file has a different result from a damaged one, but is deleted as
    // well.
    const std::array<Case, 4> cases{{
        {"good", Utf16LeBytes(u"a:5:" + sha + u":1\r\n", true), kQVUpdaterOk, "", true},
        {"unsafe path", Utf16LeBytes(u"a:5:" + sha + u":1\r\n..\\..\\b:5:" + sha + u":1", true),
         kQVUpdaterAnswerRefused, "\nP305_7", false},
        {"bad line", Utf16LeBytes(u"a:5:" + sha, true), kQVUpdaterAnswerRefused, "\nP305_7", false},
        {"empty", "", kQVUpdaterReadFailed, "\nR303_7", false},
    }};
    for (const Case& c : cases) {
        LoaderFixture f;
        // This number ends the detail text, hence the _7 in the table. The fixture further down
        // leaves it unset and gets _0.
        f.trace.m_value = 7;
        const std::string path = (f.dir / "FileInfoMap_G_7.dat").string();
        qvtest::writeFile(path, c.content);
        qv::FileInfoMap map;
        EXPECT_EQ(qv::LoadServerManifest(f.context, &map, path.c_str()), c.result) << c.name;
        EXPECT_EQ(f.trace.Text(), c.detail) << c.name;
        EXPECT_EQ(qv::PathExists(path), c.kept) << c.name;
        EXPECT_EQ(map.IsOpen(), c.kept) << c.name;
        // The unsafe path case has a good line for a, yet the count must be 0: records read before
        // the refusal are dropped too.
        EXPECT_EQ(map.Count(), c.kept ? 1u : 0u) << c.name;
    }
    LoaderFixture f;
    qv::FileInfoMap map;
    EXPECT_EQ(qv::LoadServerManifest(f.context, &map, nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(qv::LoadServerManifest(f.context, &map, f.dir.path().c_str()), kQVUpdaterOpenFailed);
    EXPECT_EQ(f.trace.Text(), "\nO301_0");
}

}  // namespace

namespace {

// Whatever the reader accepts from damaged input, the rewrite stores in a form the reader
// takes back whole: mutated manifests built from the characters that matter to the format.
TEST(ManifestRead, RewriteOfAnyReadableInputReadsBackUnchanged) {
    // Four of the 24 characters are colons, so field separators turn up more often than the rest
    // and the field count is often upset.
    const std::u16string alphabet = u"::::\r\n\\/.a B0123456789\t$";
    // The length is given because the string starts with a NUL. It also holds both halves of a
    // surrogate pair, which are invalid when they stand alone.
    const std::u16string odd = std::u16string(u"\0\xD800\xDC00\xFEFF\x7F", 5);
    const std::string lines = "dir\\a.bin:12:" + kSha1A + ":31\r\ndir\\b.bin:7:" + kSha1A +
                              ":0\r\nc:-5:" + kSha1A + ":2\r\n";
    std::size_t kept = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        // Two bytes make one edit, so a text gets between 1 and 6: seed 6 gives 2 bytes, seed 5
        // gives 12. The seed in a failure message names the input to repeat.
        const std::string noise = qvtest::randomBytes(2 + 2 * (seed % 6), seed);
        std::u16string text = U16(lines);
        for (std::size_t i = 0; i + 1 < noise.size(); i += 2) {
            // One byte reaches the whole text, which starts at 163 units. A byte of 200, for
            // example, lands on 200 - 163 = 37.
            const std::size_t at = static_cast<unsigned char>(noise[i]) % text.size();
            const unsigned char pick = static_cast<unsigned char>(noise[i + 1]);
            // The same byte picks the character and the kind of edit. 201 gives 201 % 5 = 1, the
            // high surrogate, and being odd it overwrites; 4 gives a carriage return and, being
            // even, inserts it.
            const char16_t c = pick < 200 ? alphabet[pick % alphabet.size()] : odd[pick % odd.size()];
            if (pick & 1) {
                text[at] = c;
            } else {
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            }
        }
        qvtest::TempDir dir;
        FileInfoMap map;
        const int rc = ReadText(dir, map, text, seed % 2 == 0);
        // Damage may cost lines, but no other code is accepted: the file must still be readable as
        // a whole.
        ASSERT_TRUE(rc == 0 || rc == 305) << "seed " << seed << " rc " << rc;
        ASSERT_EQ(map.Rewrite(), 0) << "seed " << seed;
        FileInfoMap again;
        ASSERT_EQ(again.Open((dir / "FileInfoMap_G.dat").c_str()), 0);
        // Here 305 is not allowed: a line that the rewrite produced must not be refused on the way
        // back.
        ASSERT_EQ(again.Read(), 0) << "seed " << seed;
        kept += map.Count();
        ASSERT_EQ(again.Count(), map.Count()) << "seed " << seed;
        for (const auto& [key, info] : map.Items()) {
            // Find ignores case, so the path is compared again below to catch a change in its
            // spelling.
            const FileInfo* back = again.Find(info->m_filePath.c_str());
            ASSERT_NE(back, nullptr) << "seed " << seed;
            EXPECT_EQ(back->m_filePath, info->m_filePath);
            EXPECT_EQ(back->m_fileSize, info->m_fileSize);
            EXPECT_EQ(back->m_sha1Text, info->m_sha1Text);
            EXPECT_EQ(back->Value(), info->Value());
        }
    }
    // Keeps the test from passing on empty maps: over 60 seeds, more than one record per text must
    // survive on average.
    EXPECT_GT(kept, 60u) << "the mutations should leave many lines readable";
}

}  // namespace
