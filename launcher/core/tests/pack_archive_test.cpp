// Pack archives: written by our writer and by an independent python3 struct script, read
// back; hostile archives refused before anything is believed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "launcher/core/error_record.h"
#include "launcher/core/pack_archive.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

// An independent writer: the layout as a reader outside this project would see it.
constexpr const char* kPythonWriter = R"PY(
import struct, sys
out, pairs = sys.argv[1], sys.argv[2:]
files = [(pairs[i], pairs[i + 1].encode('utf-8')) for i in range(0, len(pairs), 2)]
table, data = b'', b''
offset = 12 + 532 * len(files)
for name, body in files:
    raw = name.encode('utf-16-le')
    table += raw + b'\0' * (520 - len(raw)) + struct.pack('<III', offset + len(data), len(body), 0)
    data += body
open(out, 'wb').write(b'ZLPK' + struct.pack('<II', len(files), 0) + table + data)
)PY";

// Stores v low byte first, matching the '<I' fields of the script: 0x20 becomes 20 00 00 00. It
// overwrites four bytes in place and does not grow the string, so at + 4 must not pass s.size().
void PutU32At(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(PackArchive, ReadsWhatAnIndependentWriterMade) {
    qvtest::TempDir dir;
    const auto result = qvtest::runCommand({"/usr/bin/python3", "-c", kPythonWriter, (dir / "Message.pak").string(),
                                            "Message\\Jpn\\Message.xml", "<m><IDS_A>\xe3\x81\x82</IDS_A></m>",
                                            "Message\\Eng\\Message.xml", "<m><IDS_A>a</IDS_A></m>",
                                            "Message\\Empty.txt", ""});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    PackLibrary library(dir.path().string());
    std::string data;
    // The part before the first backslash picks the archive, Message.pak, while the entry inside
    // still carries the whole path. Both are matched without regard to case.
    ASSERT_TRUE(ReadPackFile(library, "message\\JPN\\message.XML", data));
    EXPECT_EQ(data, "<m><IDS_A>\xe3\x81\x82</IDS_A></m>");
    // An empty entry has size 0 and its offset is the end of the file. It still reads as a
    // success, so the return value, not the data, tells it from a missing entry.
    ASSERT_TRUE(ReadPackFile(library, "Message\\Empty.txt", data));
    EXPECT_EQ(data, "");
    EXPECT_FALSE(ReadPackFile(library, "Message\\Fra\\Message.xml", data));
}

TEST(PackArchive, OurWriterMatchesTheLayoutByteForByte) {
    qvtest::TempDir dir;
    ASSERT_EQ(qvtest::runCommand({"/usr/bin/python3", "-c", kPythonWriter, (dir / "py.pak").string(), "Skin\\a.xml",
                                  "hello", "Skin\\b\\c.bmp", "BM\x01\x02"})
                  .exitCode,
              0);
    PackWriter writer;
    ASSERT_TRUE(writer.Add("Skin\\a.xml", "hello"));
    ASSERT_TRUE(writer.Add("Skin\\b\\c.bmp", "BM\x01\x02"));
    // The whole file must agree: a 12-byte header, two entries of 532 bytes, then 5 and 4 bytes of
    // data, 1085 in total. The body bytes stay below 0x80, so the script's UTF-8 encoding leaves
    // them unchanged.
    EXPECT_EQ(writer.Build(), qvtest::readFile(dir / "py.pak"));
    // The name field has 520 bytes, or 260 UTF-16 units. A name of 260 characters would fill it
    // and leave no room for the ending zero.
    EXPECT_FALSE(writer.Add(std::string(260, 'x'), "too long a name"));
}

TEST(PackLibrary, SharesOpenFilesAndNeverRetriesABrokenArchive) {
    qvtest::TempDir dir;
    PackWriter writer;
    ASSERT_TRUE(writer.Add("Skin\\default\\Jpn\\Skin.xml", "<skin/>"));
    ASSERT_TRUE(writer.WriteTo((dir / "Skin.pak").string()));
    qvtest::writeFile(dir / "Broken.pak", "ZLPX");
    PackLibrary library(dir.path().string());

    PackFile* a = library.OpenFile("Skin\\default\\Jpn\\Skin.xml");
    PackFile* b = library.OpenFile("SKIN\\DEFAULT\\jpn\\skin.xml");
    ASSERT_NE(a, nullptr);
    // Two spellings of one path share one PackFile, which counts its openers, so it takes two
    // releases to bring the number of open files back to 0.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->references, 2);
    EXPECT_EQ(a->Size(), 7u);
    library.Release(a);
    library.Release(b);
    EXPECT_EQ(library.OpenFileCount(), 0u);

    EXPECT_EQ(library.OpenFile("NoSeparator"), nullptr);
    EXPECT_EQ(library.OpenFile("Broken\\x"), nullptr);
    // Broken.pak has already failed once here. Asking for a different entry of it must be refused
    // from the remembered error, without another disk open.
    const int opens = library.DiskOpens();
    EXPECT_EQ(library.OpenFile("Broken\\y"), nullptr);
    EXPECT_EQ(library.DiskOpens(), opens);
    EXPECT_EQ(library.ArchiveError("broken"), PackError::BadHeader);
    // An archive name cannot lead the reader out of its folder.
    EXPECT_EQ(library.OpenFile("..\\x"), nullptr);
}

TEST(PackArchive, HostileArchivesAreRefused) {
    PackWriter writer;
    ASSERT_TRUE(writer.Add("A\\one", "12345"));
    ASSERT_TRUE(writer.Add("A\\two", "67890"));
    const std::string good = writer.Build();
    // The second table entry starts at byte 544. Within an entry the name takes bytes 0 to 519,
    // the offset stands at 520 and the size at 524.
    const std::size_t secondEntry = 12 + 532;

    struct Case {
        const char* name;
        std::string bytes;
        PackError expected;
    };
    std::vector<Case> cases;
    cases.push_back({"good", good, PackError::Ok});
    cases.push_back({"short header", good.substr(0, 11), PackError::BadHeader});
    std::string magic = good;
    magic[3] = 'X';
    cases.push_back({"wrong magic", magic, PackError::BadHeader});
    std::string hugeCount = good;
    PutU32At(hugeCount, 4, 0xFFFFFFFFu);
    cases.push_back({"count far too large", hugeCount, PackError::TableTooLarge});
    // Three entries would need 12 + 3 * 532 = 1608 bytes, but the file has 12 + 1064 + 10 = 1086.
    std::string oneTooMany = good;
    PutU32At(oneTooMany, 4, 3);
    cases.push_back({"count one too many", oneTooMany, PackError::TableTooLarge});
    // The second body starts at 1081 and its 5 bytes end exactly at 1086, the file size. A size of
    // 6 ends at 1087.
    std::string pastEnd = good;
    PutU32At(pastEnd, secondEntry + 524, 6);  // the last entry ends one byte beyond the file
    cases.push_back({"last entry one byte past the end", pastEnd, PackError::EntryPastEnd});
    // In 32 bits 0xFFFFFFF0 + 0x20 gives 0x10, which lies well inside the file, so a check of the
    // wrapped sum would accept this entry.
    std::string wrap = good;
    PutU32At(wrap, secondEntry + 520, 0xFFFFFFF0u);
    PutU32At(wrap, secondEntry + 524, 0x20);  // offset + size wraps in 32 bits
    cases.push_back({"offset plus size wraps", wrap, PackError::EntryPastEnd});
    std::string unterminated = good;
    for (std::size_t i = 0; i < 520; i += 2) {
        unterminated[secondEntry + i] = 'x';
        unterminated[secondEntry + i + 1] = 0;
    }
    cases.push_back({"name without its end", unterminated, PackError::BadName});
    std::string lone = good;
    // Bytes 12 and 13 are the first unit of the first name, here 0xD800. The unit after it is the
    // backslash, not the low surrogate that would complete a pair.
    lone[12] = '\x00';
    lone[13] = '\xD8';  // a lone high surrogate
    cases.push_back({"name not UTF-16", lone, PackError::BadName});

    qvtest::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "A.pak";
        qvtest::writeFile(path, c.bytes);
        PackArchive archive;
        EXPECT_EQ(archive.Open(path.string()), c.expected) << c.name;
        EXPECT_EQ(archive.IsOpen(), c.expected == PackError::Ok) << c.name;
    }
}

TEST(PackArchive, ReadPackFileRecordsTheFailure) {
    ErrorRecord::Instance().Clear();
    qvtest::TempDir dir;
    PackLibrary library(dir.path().string());
    // Old content shows that a failed read empties the output instead of leaving it as it was.
    std::string data = "stale";
    EXPECT_FALSE(ReadPackFile(library, "Message\\Jpn\\Message.xml", data));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ErrorRecord::Instance().category, kErrorLauncher);
    EXPECT_EQ(ErrorRecord::Instance().code, 23);
    // Code 23 covers both ways to fail. The detail tells them apart: OF when the file could not be
    // opened, RD when its data could not be read.
    EXPECT_EQ(ErrorRecord::Instance().detail, "\r\nOF");
    EXPECT_EQ(ErrorRecord::Instance().extra, "Message\\Jpn\\Message.xml");
    ErrorRecord::Instance().Clear();
}

TEST(PackArchive, AShortDataReadFailsInsteadOfReturningGarbage) {
    qvtest::TempDir dir;
    PackWriter writer;
    ASSERT_TRUE(writer.Add("A\\big", std::string(1000, 'z')));
    ASSERT_TRUE(writer.WriteTo((dir / "A.pak").string()));
    PackLibrary library(dir.path().string());
    // Opening and releasing once makes the library accept the archive while it is still whole. The
    // later read goes through the same library object.
    PackFile* file = library.OpenFile("A\\big");
    ASSERT_NE(file, nullptr);
    library.Release(file);
    // The file shrinks after it was checked: the read must fail, not hand back half.
    ASSERT_EQ(::truncate((dir / "A.pak").c_str(), 12 + 532 + 10), 0);
    // The file now has 554 bytes: the header and table are intact, but just 10 of the 1000 data
    // bytes are left.
    ErrorRecord::Instance().Clear();
    std::string data;
    EXPECT_FALSE(ReadPackFile(library, "A\\big", data));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ErrorRecord::Instance().code, 23);
    EXPECT_EQ(ErrorRecord::Instance().detail, "\r\nRD");
    ErrorRecord::Instance().Clear();
}

}  // namespace
}  // namespace qv
