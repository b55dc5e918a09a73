// Torrents made by mktorrent, verified by qvp2p against their own files: the metainfo of a
// real tool, our layout and our hash checks have to agree byte for byte.
#include <array>
#include <filesystem>

#include "p2p/tests/torrent_fixture.h"

namespace {

namespace fs = std::filesystem;

class DiskTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
        m_content = m_dir.path() / "save" / "content";
        fs::create_directories(m_content / "sub" / "deeper");
        // Sizes that put file borders inside pieces of 32 KiB (mktorrent -l 15).
        qvtest::writeFile(m_content / "a.bin", qvtest::randomBytes(300001, 1));
        qvtest::writeFile(m_content / "sub" / "b.bin", qvtest::randomBytes(7, 2));
        qvtest::writeFile(m_content / "sub" / "deeper" / "c d.bin", qvtest::randomBytes(70000, 3));
        m_torrent = (m_dir.path() / "content.torrent").string();
        auto made = qvtest::runCommand({"mktorrent", "-l", "15", "-o", m_torrent, m_content.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    qvtest::CommandResult Verify() {
        return qvtest::runCommand({qvtest::binPath("qvp2p").string(), "verify", m_torrent,
                                   (m_dir.path() / "save").string()});
    }

    qvtest::TempDir m_dir;
    fs::path m_content;
    std::string m_torrent;
};

TEST_F(DiskTool, MktorrentTorrentVerifiesAgainstItsOwnFiles) {
    // 370008 bytes in pieces of 32768: 12 pieces.
    auto r = Verify();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "pieces present: 12 of 12\nmissing: none\nbytes left: 0\n");

    // One changed byte in a.bin (piece 3) and the tiny middle file gone (piece 9, which
    // also holds the ends of a.bin and the start of c d.bin).
    std::string a = qvtest::readFile(m_content / "a.bin");
    a[3 * 32768 + 10] ^= 0x40;
    qvtest::writeFile(m_content / "a.bin", a);
    fs::remove(m_content / "sub" / "b.bin");
    r = Verify();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "pieces present: 10 of 12\nmissing: 3,9\nbytes left: 65536\n");
}

TEST_F(DiskTool, VerifyRefusesWhatItCannotCheck) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
    };
    const std::array<Case, 3> cases{{
        {"no folder", {"verify", m_torrent, (m_dir.path() / "nowhere").string()}, 1},
        {"no torrent", {"verify", (m_dir.path() / "none.torrent").string(), m_dir.path().string()}, 1},
        {"usage", {"verify", m_torrent}, 2},
    }};
    for (const Case& c : cases) {
        std::vector<std::string> argv{qvtest::binPath("qvp2p").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = qvtest::runCommand(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
    }
}

}  // namespace
