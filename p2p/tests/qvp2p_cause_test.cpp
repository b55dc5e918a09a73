// qvp2p get says why a download ended: the engine's code, the system error and, where that is
// an errno, the system's words for it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/tests/session_fixture.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"

namespace {

std::string Quoted(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) text += "'" + a + "' ";
    return text;
}

// The save folder is a small tmpfs of its own (a private mount, so nothing outside the test
// sees it); where no mount can be made, a file-size limit makes the write fail instead
// (EFBIG, "File too large").
TEST(Qvp2pGet, AFullDiskIsSaidInWords) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    const std::string torrent =
        qvtest::MakeTorrent(nginx.root() / "seed", "content", {{"big.bin", qvtest::randomBytes(400000, 7)}});
    const std::filesystem::path out = dir / "out";
    std::filesystem::create_directories(out);
    const std::string get = Quoted({qvtest::binPath("qvp2p").string(), "get", torrent, out.string(), "--webseed",
                                    nginx.url("seed")});
    const bool mounts = qvtest::runCommand({"unshare", "-m", "true"}).exitCode == 0;
    const std::vector<std::string> argv =
        mounts ? std::vector<std::string>{"unshare", "-m", "sh", "-c",
                                          "mount -t tmpfs -o size=128k tmpfs '" + out.string() + "' && exec " + get}
               : std::vector<std::string>{"sh", "-c", "ulimit -f 64; trap '' XFSZ; exec " + get};
    const auto r = qvtest::runCommand(argv);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const int cause = mounts ? ENOSPC : EFBIG;
    EXPECT_NE(r.err.find("qvp2p: download failed: code "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", error " + std::to_string(cause) + " (" + std::strerror(cause) + "), "), std::string::npos)
        << r.err;
    if (mounts) {
        EXPECT_NE(r.err.find("code 11 (disk full), error 28"), std::string::npos) << "the disk-full code: " << r.err;
    }
}

}  // namespace
