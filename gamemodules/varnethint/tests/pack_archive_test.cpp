// The first game's pack archives: DES known answers, encrypted indexes decrypted by
// OpenSSL and compared, and create, merge and compaction read back by a reader of the
// test's own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "gamemodules/varnethint/pack_archive.h"
#include "tests/support/test_support.h"

using namespace qv::varnethint;
namespace fs = std::filesystem;

namespace {

const std::string kKeyText = "Qv1Pk7Zx";

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// OpenSSL's DES-ECB over whole blocks, as the game's reader decrypts.
std::string OpensslDes(const std::string& data, const PackCipher& cipher, bool decrypt) {
    auto r = qvtest::runCommand({"openssl", "enc", decrypt ? "-d" : "-e", "-des-ecb", "-nopad", "-K",
                                 Hex(cipher.Key().data(), 8), "-provider", "legacy", "-provider", "default"},
                                data);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

struct Entry {
    std::string name;
    uint32_t offset;
    std::string data;
};

// The test's reader: index records (decrypted by OpenSSL when encrypted) and their data.
std::vector<Entry> ReadArchive(const fs::path& base, const PackCipher* cipher) {
    const std::string index = qvtest::readFile(base.string() + ".idx");
    const std::string pack = qvtest::readFile(base.string() + ".pak");
    uint32_t count = 0;
    std::memcpy(&count, index.data(), 4);
    std::string records = index.substr(4, count * 28);
    EXPECT_EQ(records.size(), count * 28u);
    if (cipher != nullptr) {
        const size_t whole = records.size() / 8 * 8;
        records = OpensslDes(records.substr(0, whole), *cipher, true) + records.substr(whole);
    }
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        const char* r = records.data() + i * 28;
        uint32_t offset = 0, size = 0;
        std::memcpy(&offset, r, 4);
        std::memcpy(&size, r + 24, 4);
        entries.push_back({std::string(r + 4, strnlen(r + 4, 20)), offset, pack.substr(offset, size)});
    }
    return entries;
}

class VarnethPack : public ::testing::Test {
protected:
    void SetUp() override { m_cipher.SetKey(kKeyText); }
    PackWriter Writer() {
        return PackWriter(qv::Folder::Open(m_dir.path().string()), m_cipher, [this](const std::string& m) { m_messages.push_back(m); });
    }
    void Put(const std::string& relative, const std::string& data) {
        fs::create_directories((m_dir / relative).parent_path());
        qvtest::writeFile(m_dir / relative, data);
    }
    std::string Marked(const std::string& data) { return std::string("\x04\x03\x02\x01", 4) + data; }

    qvtest::TempDir m_dir;
    PackCipher m_cipher;
    std::vector<std::string> m_messages;
};

}  // namespace

TEST(VarnethDes, KnownAnswersAndKeyText) {
    // FIPS 46 worked example: key 133457799BBCDFF1, plaintext 0123456789ABCDEF.
    PackCipher cipher;
    cipher.SetKey(std::string("\x13\x34\x57\x79\x9B\xBC\xDF\xF1", 8));
    uint8_t block[12] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4};
    cipher.Encrypt(block, sizeof block);
    EXPECT_EQ(Hex(block, 12), "85e813540f0ab40501020304");  // the tail under 8 bytes stays clear
    cipher.Decrypt(block, sizeof block);
    EXPECT_EQ(Hex(block, 8), "0123456789abcdef");
    // The key text folds into 8 bytes by XOR.
    cipher.SetKey("ABCDEFGHab");
    EXPECT_EQ(cipher.Key()[0], 'A' ^ 'a');
    EXPECT_EQ(cipher.Key()[1], 'B' ^ 'b');
    EXPECT_EQ(cipher.Key()[2], 'C');
    // Our encryption is OpenSSL's.
    const std::string plain = qvtest::randomBytes(64, 3);
    std::string ours = plain;
    cipher.Encrypt(reinterpret_cast<uint8_t*>(ours.data()), ours.size());
    EXPECT_EQ(ours, OpensslDes(plain, cipher, false));
}

TEST(VarnethDes, NamesOrderAndBuckets) {
    EXPECT_LT(ComparePackNames("a.til", "B.til"), 0);
    EXPECT_EQ(ComparePackNames("ABC", "abc"), 0);
    EXPECT_LT(ComparePackNames("ab", "abc"), 0);
    EXPECT_LT(ComparePackNames("_", "A"), 0);  // 'A' folds to 'a' (97), after '_' (95)
    EXPECT_EQ(PackBucket("ab"), 3);
}

TEST_F(VarnethPack, CreateAndMergeATile) {
    Put("Tile/B.til", "bbbbbbbb");
    Put("Tile/a.til", "aaaa");
    PackWriter writer = Writer();
    ASSERT_TRUE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
    auto entries = ReadArchive(m_dir / "Tile", nullptr);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a.til");
    EXPECT_EQ(entries[0].data, "aaaa");
    EXPECT_EQ(entries[1].name, "B.til");
    EXPECT_EQ(entries[1].data, "bbbbbbbb");
    EXPECT_FALSE(fs::exists(m_dir / "Tile/a.til"));
    EXPECT_FALSE(fs::exists(m_dir / "Tile/B.til"));

    // Shorter: in place, the pack keeps its length. Longer: appended, the old bytes a gap.
    Put("Tile/B.til", "BB");
    Put("Tile/a.til", "AAAAAAAAAA");
    Put("Tile/c.til", "c");
    ASSERT_TRUE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
    entries = ReadArchive(m_dir / "Tile", nullptr);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a.til");
    EXPECT_EQ(entries[0].data, "AAAAAAAAAA");
    EXPECT_GE(entries[0].offset, 12u);  // appended (after c.til when that was listed first)
    EXPECT_EQ(entries[1].name, "B.til");
    EXPECT_EQ(entries[1].data, "BB");
    EXPECT_EQ(entries[1].offset, 4u);
    EXPECT_EQ(entries[2].name, "c.til");
    EXPECT_EQ(fs::file_size(m_dir / "Tile.pak"), 12u + 10u + 1u);
}

TEST_F(VarnethPack, EncryptedIndexAndCompaction) {
    Put("Kesa/KStext/b.txt", "plain text b that the writer encrypts");
    Put("Kesa/KStext/a.txt", Marked("already stored form"));
    Put("Kesa/KStext/c.txt", "c");
    PackWriter writer = Writer();
    ASSERT_TRUE(writer.PackFolder("Kesa/KStext", "Kesa/KStext", true, PackWriterKind::ContentSet));
    // 3 records: 80 bytes encrypted, the last 4 clear.
    const std::string index = qvtest::readFile(m_dir / "Kesa/KStext.idx");
    ASSERT_EQ(index.size(), 4u + 84u);
    auto entries = ReadArchive(m_dir / "Kesa/KStext", &m_cipher);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[0].data, "already stored form");
    EXPECT_EQ(entries[1].name, "b.txt");
    const std::string source = "plain text b that the writer encrypts";
    const size_t whole = source.size() / 8 * 8;
    EXPECT_EQ(entries[1].data, OpensslDes(source.substr(0, whole), m_cipher, false) + source.substr(whole));
    EXPECT_EQ(entries[2].data, "c");

    // A longer a.txt makes the pack grow: the archive is compacted into name order.
    Put("Kesa/KStext/a.txt", Marked("a much longer stored form of a"));
    ASSERT_TRUE(writer.PackFolder("Kesa/KStext", "Kesa/KStext", true, PackWriterKind::ContentSet));
    entries = ReadArchive(m_dir / "Kesa/KStext", &m_cipher);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].offset, 0u);
    EXPECT_EQ(entries[0].data, "a much longer stored form of a");
    EXPECT_EQ(entries[1].offset, entries[0].data.size());
    EXPECT_EQ(entries[2].offset, entries[1].offset + entries[1].data.size());
    EXPECT_EQ(fs::file_size(m_dir / "Kesa/KStext.pak"), entries[2].offset + 1);
    EXPECT_FALSE(fs::exists(m_dir / "Kesa/KStext.$$$"));
}

TEST_F(VarnethPack, BaseWriterMarkerRules) {
    // Creating Text when one source lacks the marker fails and deletes nothing; a source of
    // exactly the 4 marker bytes is not marked.
    Put("Text/a.txt", Marked("good"));
    Put("Text/b.txt", std::string("\x04\x03\x02\x01", 4));
    PackWriter writer = Writer();
    EXPECT_FALSE(writer.PackFolder("Text", "Text", true, PackWriterKind::Base));
    ASSERT_FALSE(m_messages.empty());
    EXPECT_EQ(m_messages.back(), "Error opening source file.");
    EXPECT_TRUE(fs::exists(m_dir / "Text/a.txt"));
    EXPECT_TRUE(fs::exists(m_dir / "Text/b.txt"));

    fs::remove(m_dir / "Text/b.txt");
    ASSERT_TRUE(writer.PackFolder("Text", "Text", true, PackWriterKind::Base));
    // Merging: a source without marker is left out and kept for a later run.
    Put("Text/c.txt", "no marker");
    Put("Text/d.txt", Marked("dd"));
    ASSERT_TRUE(writer.PackFolder("Text", "Text", true, PackWriterKind::Base));
    auto entries = ReadArchive(m_dir / "Text", &m_cipher);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "d.txt");
    EXPECT_TRUE(fs::exists(m_dir / "Text/c.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "Text/d.txt"));
}

TEST_F(VarnethPack, BucketsAndRefusals) {
    Put("Sprite/ab", "sprite ab");  // 97 + 98 = 195, bucket 3
    Put("Surf/ba", "surf ba");      // the same bucket
    Put("Sprite/" + std::string(20, 'n'), "too long a name");
    PackWriter writer = Writer();
    ASSERT_TRUE(writer.PackFolderByBucket("Sprite"));
    ASSERT_TRUE(writer.PackFolderByBucket("Surf"));
    auto entries = ReadArchive(m_dir / "Sprite03", nullptr);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "ab");
    EXPECT_EQ(entries[1].name, "ba");
    EXPECT_TRUE(fs::exists(m_dir / ("Sprite/" + std::string(20, 'n'))));  // skipped, kept
    ASSERT_FALSE(m_messages.empty());

    // An index shorter than its count fails the step and keeps the sources.
    Put("Tile.idx", std::string("\x05\x00\x00\x00", 4) + std::string(28, '\0'));
    Put("Tile.pak", "");
    Put("Tile/x.til", "x");
    EXPECT_FALSE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
    EXPECT_TRUE(fs::exists(m_dir / "Tile/x.til"));

    // Without a key the encrypted archives are not packed.
    PackCipher none;
    PackWriter keyless(qv::Folder::Open(m_dir.path().string()), none, [this](const std::string& m) { m_messages.push_back(m); });
    Put("Text/a.txt", Marked("a"));
    EXPECT_FALSE(keyless.PackFolder("Text", "Text", true, PackWriterKind::Base));
    EXPECT_TRUE(fs::exists(m_dir / "Text/a.txt"));
    EXPECT_NE(m_messages.back().find("No pack key"), std::string::npos);
}

// A create that fails part way (a source that cannot be stored) leaves the pack file that
// was there before, and no temporary file.
TEST_F(VarnethPack, FailedCreateKeepsThePreviousPackFile) {
    Put("Tile.pak", "previous pack");
    Put("Tile/a.til", "aaaa");
    Put("Tile/b.til", "");  // empty: "Error opening source file."
    PackWriter writer = Writer();
    EXPECT_FALSE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
    EXPECT_EQ(qvtest::readFile(m_dir / "Tile.pak"), "previous pack");
    EXPECT_FALSE(fs::exists(m_dir / "Tile.idx"));
    EXPECT_FALSE(fs::exists(m_dir / "Tile.$$$"));
    EXPECT_TRUE(fs::exists(m_dir / "Tile/a.til"));  // the step's sources stay for the next run
    ASSERT_FALSE(m_messages.empty());
    EXPECT_EQ(m_messages.back(), "Error opening source file.");
}

// A download the receiver left behind (".gz", ".part") is never packed, and stays.
TEST_F(VarnethPack, ReceiverWorkFilesAreNeverPacked) {
    Put("Tile/a.til", "aaaa");
    Put("Tile/t.til.gz", "compressed");
    Put("Tile/u.til.part", "half");
    PackWriter writer = Writer();
    ASSERT_TRUE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
    const auto entries = ReadArchive(m_dir / "Tile", nullptr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.til");
    EXPECT_TRUE(fs::exists(m_dir / "Tile/t.til.gz"));
    EXPECT_TRUE(fs::exists(m_dir / "Tile/u.til.part"));
}

// Whatever stands at the pack's name or at its temporary name (a pipe, a folder, one nested
// deeper than a walk of a descriptor a level could go, a link to a file outside, a socket) is
// damage: it goes through the held folder, never opened, followed or waited on, and the pack
// and its index are made (anew, where the damage stood in an archive's place) from the files
// at hand; the outside file keeps its bytes and mode, nothing stays beside. Before, a pipe at
// the temporary name held the step, and a folder or link failed it with the run said done.
TEST_F(VarnethPack, DamageAtThePacksNamesIsRepaired) {
    enum class Kind { Pipe, Folder, DeepFolder, Link, Socket };
    struct Case {
        const char* at;
        Kind kind;
        bool archived;  // an archive was there before (a merge's road)
    };
    std::vector<Case> cases;
    for (const char* at : {"Tile.$$$", "Tile.pak"}) {
        for (const Kind kind : {Kind::Pipe, Kind::Folder, Kind::DeepFolder, Kind::Link, Kind::Socket}) {
            cases.push_back({at, kind, false});
            if (std::string(at) == "Tile.pak") cases.push_back({at, kind, true});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " kind " + std::to_string(static_cast<int>(c.kind)) +
                     (c.archived ? ", archived" : ""));
        qvtest::TempDir dir, outside;
        qvtest::writeFile(outside / "file", "outside file");
        ASSERT_EQ(::chmod((outside / "file").c_str(), 0444), 0);
        std::vector<std::string> messages;
        PackWriter writer(qv::Folder::Open(dir.path().string()), m_cipher,
                          [&](const std::string& m) { messages.push_back(m); });
        fs::create_directories(dir / "Tile");
        if (c.archived) {
            qvtest::writeFile(dir / "Tile/b.til", "bbbb");
            ASSERT_TRUE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
        }
        const fs::path at = dir / c.at;
        fs::remove_all(at);
        switch (c.kind) {
        case Kind::Pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
        case Kind::Folder: qvtest::writeFile(at / "inside", "inside"); break;
        case Kind::DeepFolder: {
            fs::path level = at;
            for (int i = 0; i < 200; ++i) level /= "d";
            fs::create_directories(level);
            fs::create_symlink(outside / "file", level / "out");
            break;
        }
        case Kind::Link: fs::create_symlink(outside / "file", at); break;
        case Kind::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(at)); break;
        }
        qvtest::writeFile(dir / "Tile/a.til", "aaaa");
        rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit low = old;
        low.rlim_cur = 64;  // fewer than the deep folder's levels
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const bool packed = writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_TRUE(packed) << ::testing::PrintToString(messages);
        EXPECT_EQ(writer.FailedFile(), "");
        const auto entries = ReadArchive(dir / "Tile", nullptr);
        std::vector<std::string> names;
        for (const Entry& e : entries) names.push_back(e.name + "=" + e.data);
        // What the damage stood in place of (b.til's pack) is gone: only the files at hand.
        EXPECT_EQ(names, std::vector<std::string>{"a.til=aaaa"});
        EXPECT_EQ(qvtest::readFile(outside / "file"), "outside file");
        struct stat st {};
        ASSERT_EQ(::stat((outside / "file").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"Tile", "Tile.idx", "Tile.pak"}));
        EXPECT_EQ(fs::symlink_status(dir / "Tile.pak").type(), fs::file_type::regular);
        EXPECT_FALSE(fs::exists(dir / "Tile/a.til"));
    }
}

// A pack another user keeps to himself (his 0600 file at the pack's name, its index beside)
// is no pack the player may merge into: it goes, and the pack and its index are made anew
// from the player's files at hand; the step ends well.
TEST_F(VarnethPack, APackThePlayerMayNotWriteIsMadeAnew) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    qvtest::TempDir dir;
    fs::create_directories(dir / "Tile");
    qvtest::writeFile(dir / "Tile.pak", "his pack bytes");
    qvtest::writeFile(dir / "Tile.idx", std::string("\x01\x00\x00\x00", 4) + std::string(28, '\0'));
    ASSERT_EQ(::chmod((dir / "Tile.pak").c_str(), 0600), 0);
    ASSERT_EQ(::chown((dir / "Tile.pak").c_str(), 65533, 65533), 0);
    qvtest::writeFile(dir / "Tile/a.til", "aaaa");
    for (const fs::path& p : {dir.path(), dir / "Tile", dir / "Tile.idx", dir / "Tile/a.til"}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        PackWriter writer(qv::Folder::Open(dir.path().string()), m_cipher, [](const std::string&) {});
        ::_exit(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto entries = ReadArchive(dir / "Tile", nullptr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.til");
    EXPECT_EQ(entries[0].data, "aaaa");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Tile.pak").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

// A pack that cannot be written fails its step naming the file and its cause (here a
// file-size limit the new pack goes past), keeps the previous pack and the step's files.
TEST_F(VarnethPack, APackThatCannotBeWrittenNamesItsFile) {
    Put("Tile.pak", "previous pack");
    Put("Tile/a.til", qvtest::randomBytes(96 * 1024, 4));
    PackWriter writer = Writer();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool packed = writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_FALSE(packed);
    EXPECT_EQ(writer.FailedFile(), "Tile.$$$");
    EXPECT_EQ(writer.FailedErr(), EFBIG);
    EXPECT_EQ(qvtest::readFile(m_dir / "Tile.pak"), "previous pack");
    EXPECT_FALSE(fs::exists(m_dir / "Tile.$$$"));
    EXPECT_TRUE(fs::exists(m_dir / "Tile/a.til"));
}

// A group folder the player replaced by a link is never packed through it: the step
// fails once with its cause, the linked files keep their place and nothing is packed. A
// link among a group's files is left out and left alone.
TEST_F(VarnethPack, LinkedGroupFoldersAndSourcesAreNeverPacked) {
    qvtest::TempDir outside;
    qvtest::writeFile(outside / "a.til", "outside a");
    fs::create_symlink(outside.path(), m_dir / "Tile");
    fs::create_symlink(outside.path(), m_dir / "Sprite");
    PackWriter writer = Writer();
    EXPECT_FALSE(writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages.back().rfind("Cannot read Tile: ", 0), 0u) << m_messages.back();
    EXPECT_FALSE(writer.PackFolderByBucket("Sprite"));
    ASSERT_EQ(m_messages.size(), 2u);
    EXPECT_EQ(m_messages.back().rfind("Cannot read Sprite: ", 0), 0u) << m_messages.back();
    EXPECT_EQ(qvtest::readFile(outside / "a.til"), "outside a");
    EXPECT_FALSE(fs::exists(m_dir / "Tile.pak"));
    EXPECT_FALSE(fs::exists(m_dir / "Tile.idx"));
    EXPECT_FALSE(fs::exists(m_dir / "Sprite03.idx"));

    Put("Text/b.txt", "bbbb");
    fs::create_symlink(outside / "a.til", m_dir / "Text/a.txt");
    ASSERT_TRUE(writer.PackFolder("Text", "Text", false, PackWriterKind::Base));
    const auto entries = ReadArchive(m_dir / "Text", nullptr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "b.txt");
    EXPECT_TRUE(fs::is_symlink(m_dir / "Text/a.txt"));
    EXPECT_EQ(qvtest::readFile(outside / "a.til"), "outside a");
}

namespace {

// An unencrypted index image of the records {name, offset, size}.
struct Planted {
    const char* name;
    uint32_t offset;
    uint32_t size;
};
std::string IndexImage(const std::vector<Planted>& records, uint32_t count) {
    std::string image(reinterpret_cast<const char*>(&count), 4);
    for (const Planted& p : records) {
        char r[28] = {};
        std::memcpy(r, &p.offset, 4);
        std::strncpy(r + 4, p.name, 19);
        std::memcpy(r + 24, &p.size, 4);
        image.append(r, 28);
    }
    return image;
}

}  // namespace

// An index whose records do not fit the pack (damaged, or planted to have a merge write far
// past the pack's end or over another file) is refused before anything is written: the pack
// keeps its bytes, the step fails naming it, and its files stay for the next run. Records that
// end exactly at the pack's end still merge.
TEST_F(VarnethPack, IndexThatDoesNotFitThePackIsRefusedAsDamaged) {
    const std::string pack = "aaaabbbbbbbbcc";  // 14 bytes
    struct Case {
        const char* name;
        std::vector<Planted> records;
        uint32_t count;
        const char* reason;  // empty: the index fits and the merge goes on
    };
    const std::vector<Case> cases = {
        {"a planted offset far past the end", {{"a.til", 0, 4}, {"t.til", 1090519040u, 10}}, 2,
         "the index puts \"t.til\" at bytes 1090519040 to 1090519050, past its 14 bytes"},
        {"one byte past the end", {{"a.til", 0, 4}, {"b.til", 4, 8}, {"c.til", 12, 3}}, 3,
         "the index puts \"c.til\" at bytes 12 to 15, past its 14 bytes"},
        {"an offset and size that wrap 32 bits", {{"t.til", 0xFFFFFFF0u, 0x20}}, 1,
         "the index puts \"t.til\" at bytes 4294967280 to 4294967312, past its 14 bytes"},
        {"two files over the same bytes", {{"a.til", 0, 6}, {"b.til", 4, 8}}, 2,
         "the index puts \"a.til\" and \"b.til\" over the same bytes"},
        {"a count over the bound", {}, PackWriter::kMaxRecords + 1,
         "its index counts 1048577 files, over 1048576"},
        {"a count longer than the index", {{"a.til", 0, 4}}, 2, "its index is shorter than its count of 2 files"},
        {"ending exactly at the end", {{"a.til", 0, 4}, {"b.til", 4, 8}, {"c.til", 12, 2}}, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        qvtest::writeFile(dir / "Tile.pak", pack);
        qvtest::writeFile(dir / "Tile.idx", IndexImage(c.records, c.count));
        fs::create_directories(dir / "Tile");
        qvtest::writeFile(dir / "Tile/t.til", "tttttttttt");
        std::vector<std::string> messages;
        PackWriter writer(qv::Folder::Open(dir.path().string()), m_cipher,
                          [&](const std::string& m) { messages.push_back(m); });
        const bool packed = writer.PackFolder("Tile", "Tile", false, PackWriterKind::Base);
        if (*c.reason == '\0') {
            EXPECT_TRUE(packed);
            EXPECT_TRUE(writer.DamagedPack().empty());
            EXPECT_EQ(fs::file_size(dir / "Tile.pak"), pack.size() + 10);
            continue;
        }
        EXPECT_FALSE(packed);
        EXPECT_EQ(writer.DamagedPack(), "Tile.pak");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.back(), std::string("The pack Tile.pak is damaged: ") + c.reason + ".");
        EXPECT_EQ(qvtest::readFile(dir / "Tile.pak"), pack);
        EXPECT_EQ(qvtest::readFile(dir / "Tile.idx"), IndexImage(c.records, c.count));
        EXPECT_EQ(qvtest::readFile(dir / "Tile/t.til"), "tttttttttt");
    }
}
