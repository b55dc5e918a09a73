// Received gzip files, made by the gzip tool itself (with and without stored names), and
// damaged or hostile ones made from them.
#include <gtest/gtest.h>

#include "gamemodules/varnethint/gzip_reader.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The received file at path below dir decompressed as the channel client does it: below
// dir held open.
int DecompressReceivedFile(const qvtest::TempDir& dir, const fs::path& path,
                           uint64_t maxBytes = qv::varnethint::kDefaultMaxFileBytes) {
    const qv::Folder folder = qv::Folder::Open(dir.path().string());
    return qv::varnethint::DecompressReceivedFile(path.string(), maxBytes, &folder);
}

// gzip's own output for a file; storeName false omits the name (gzip -n).
std::string Gzip(const fs::path& source, bool storeName) {
    auto r = qvtest::runCommand({"gzip", "-c", storeName ? "-N" : "-n", source.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(VarnethGzip, DecompressesWhatGzipMade) {
    qvtest::TempDir dir;
    fs::create_directories(dir / "Text");
    fs::create_directories(dir / "src");
    const std::string text = qvtest::randomBytes(200000, 7);
    qvtest::writeFile(dir / "src/a.txt", text);
    qvtest::writeFile(dir / "src/b", "plain b");

    struct Case {
        const char* name;
        std::string gz;          // bytes of the received ".gz"
        const char* received;    // received name in the work folder (".gz" appended)
        const char* output;      // expected output
        std::string content;
    } cases[] = {
        {"stored name replaces the received one", Gzip(dir / "src/a.txt", true), "Text/a", "Text/a.txt", text},
        {"no stored name", Gzip(dir / "src/b", false), "b.dat", "b.dat", "plain b"},
        {"not gzip at all", "just bytes", "c.bin", "c.bin", "just bytes"},
        {"two members", Gzip(dir / "src/b", false) + Gzip(dir / "src/b", false), "d.dat", "d.dat",
         "plain bplain b"},
        {"empty file", "", "e.dat", "e.dat", ""},
    };
    for (const Case& c : cases) {
        const fs::path gz = dir / (std::string(c.received) + ".gz");
        qvtest::writeFile(gz, c.gz);
        EXPECT_EQ(DecompressReceivedFile(dir, gz), 0) << c.name;
        EXPECT_EQ(qvtest::readFile(dir / c.output), c.content) << c.name;
        EXPECT_FALSE(fs::exists(gz)) << c.name;
    }
    // The path may also be given without ".gz".
    qvtest::writeFile(dir / "f.dat.gz", Gzip(dir / "src/b", false));
    EXPECT_EQ(DecompressReceivedFile(dir, dir / "f.dat"), 0);
    EXPECT_EQ(qvtest::readFile(dir / "f.dat"), "plain b");
}

TEST(VarnethGzip, DamagedAndHostileFilesAreRefusedAndKept) {
    qvtest::TempDir dir;
    fs::create_directories(dir / "w/sub");
    qvtest::writeFile(dir / "b", "plain b content");
    const std::string good = Gzip(dir / "b", false);
    // A header with FNAME set and a name of our choosing before the deflate data.
    auto withName = [&](const std::string& name) {
        std::string out = good.substr(0, 10);
        out[3] = static_cast<char>(out[3] | 0x08);
        return out + name + std::string(1, '\0') + good.substr(10);
    };
    std::string badCrc = good;
    badCrc[badCrc.size() - 8] ^= 0x55;
    struct Case {
        const char* name;
        std::string gz;
    } cases[] = {
        {"damaged CRC-32", badCrc},
        {"damaged length", good.substr(0, good.size() - 1) + "\x7F"},
        {"cut short", good.substr(0, good.size() - 6)},
        {"stored name with ..", withName("../evil")},
        {"stored name with a folder", withName("sub/x")},
        {"stored name with a backslash", withName("..\\x")},
        {"stored name ..", withName("..")},
        {"stored name not in the game's code page", withName("\xFF\xFEx")},
        {"damaged deflate data", good.substr(0, 10) + "\xFF\xFF\xFF\xFF" + good.substr(14)},
    };
    for (const Case& c : cases) {
        const fs::path gz = dir / "w/sub/r.gz";
        qvtest::writeFile(gz, c.gz);
        EXPECT_EQ(DecompressReceivedFile(dir, gz), 1) << c.name;
        EXPECT_TRUE(fs::exists(gz)) << c.name;
        EXPECT_FALSE(fs::exists(dir / "w/sub/r")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "w/evil")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "w/sub/r.part")) << c.name;
    }
    // A plain stored name is taken.
    qvtest::writeFile(dir / "w/sub/r.gz", withName("named.txt"));
    EXPECT_EQ(DecompressReceivedFile(dir, dir / "w/sub/r.gz"), 0);
    EXPECT_EQ(qvtest::readFile(dir / "w/sub/named.txt"), "plain b content");
    // A stored name in the game's code page (CP949) becomes its UTF-8 file name.
    qvtest::writeFile(dir / "w/sub/r.gz", withName("\xC7\xD1\xB1\xDB.txt"));
    EXPECT_EQ(DecompressReceivedFile(dir, dir / "w/sub/r.gz"), 0);
    EXPECT_EQ(qvtest::readFile(dir / "w/sub/\xED\x95\x9C\xEA\xB8\x80.txt"), "plain b content");
    EXPECT_EQ(DecompressReceivedFile(dir, dir / "missing.gz"), 1);
}

// The output is bounded: a gzip of zeros (made by gzip) decompresses at exactly the cap and
// fails one byte under it, keeping the ".gz" and leaving nothing half-written. The output
// takes the mode of the file it replaces.
TEST(VarnethGzip, OutputIsBoundedByTheCap) {
    qvtest::TempDir dir;
    constexpr size_t kSize = 3 << 20;
    qvtest::writeFile(dir / "zeros", std::string(kSize, '\0'));
    const std::string bomb = Gzip(dir / "zeros", false);
    ASSERT_LT(bomb.size(), kSize / 100);
    qvtest::writeFile(dir / "z.gz", bomb);
    EXPECT_EQ(DecompressReceivedFile(dir, dir / "z.gz", kSize - 1), 1);
    EXPECT_TRUE(fs::exists(dir / "z.gz"));
    EXPECT_FALSE(fs::exists(dir / "z"));
    EXPECT_FALSE(fs::exists(dir / "z.part"));

    qvtest::writeFile(dir / "z", "old program");
    fs::permissions(dir / "z", fs::perms(0755));
    EXPECT_EQ(DecompressReceivedFile(dir, dir / "z.gz", kSize), 0);
    EXPECT_EQ(fs::file_size(dir / "z"), kSize);
    EXPECT_EQ(fs::status(dir / "z").permissions() & fs::perms::all, fs::perms(0755));
}
