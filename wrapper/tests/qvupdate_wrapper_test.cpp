// qvupdate with --method drives the updater wrapper the way it drives the updater library:
// the same subcommands, here for update-method code 5 against the older update server
// and the fake module beside the wrapper.
#include <gtest/gtest.h>

#include "tests/support/older_update_server.h"
#include "tests/support/test_support.h"

namespace {

qvtest::CommandResult Qvupdate(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qvtest::binPath("qvupdate").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::runCommand(argv);
}

}  // namespace

TEST(WrapperQvupdate, CheckAndPatchThroughTheWrapper) {
    qvtest::OlderUpdateServer server;
    server.setGameInfo({});
    server.setVersionInfo({"Game1", 3, 0, 0});
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "VersionInfo_Game1.ini", "[UpdInfo]\nCurrentVersion=2\n");
    qvtest::writeFile(dir / "fake_module.ini",
                      "[Module]\nEvents=status:Data/a.pak|overall:2:1|overall:2:2|finish\n");
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> common = {"--game", "Game1", "--dir", dir.path().string(),
                                             "--server", address, "--method", "5"};

    std::vector<std::string> check = {"check"};
    check.insert(check.end(), common.begin(), common.end());
    auto r = Qvupdate(check);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check update: result 0, needPatch 1, needDownload 0"), std::string::npos) << r.out;

    std::vector<std::string> patch = {"patch"};
    patch.insert(patch.end(), common.begin(), common.end());
    r = Qvupdate(patch);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;

    // The module's failure comes out as the result, its error text as the log.
    qvtest::writeFile(dir / "fake_module.ini", "[Module]\nEvents=status:b.dat|error:Disk full|fail:5\n");
    r = Qvupdate(patch);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("patch failed: result 14"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error log: \\nDisk full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error file: b.dat"), std::string::npos) << r.out;

    check[check.size() - 1] = "3";
    r = Qvupdate(check);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}
