// End to end: qvlcore run for a game that is not installed. The display answer names a
// script installer on nginx; the run downloads it, runs it (it lays down release 1 and
// records the install folder in the registry store, as an installer does), and then the
// game is checked, patched to release 3 by the real QVUpdater.so and started.
#include <signal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "tests/support/fake_update_server_process.h"
#include "tools/tests/qvlcore_demo.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGame = "DemoGame";

using qvtest::UpdateServerProcess;

TEST(QvlcoreInstallRun, MissingGameIsInstalledByItsInstallerThenPatchedAndStarted) {
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    // What the installer lays down: release 1 with its manifest and version file.
    const fs::path payload = dir / "payload";
    qvtest::SampleGameOptions options;
    qvtest::PublishedSampleGame published;
    ASSERT_EQ(qvtest::PublishDemoAtRelease1(nginx, 12, payload, options, published), "");

    const fs::path install = dir / "games" / kGame;
    const fs::path registry = dir / "registry.ini";
    nginx.putFile("setup/DemoGameSetup.exe",
                  "mkdir -p '" + install.string() + "' && cp -R '" + payload.string() + "/.' '" + install.string() +
                      "/' && printf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Zelmar\\\\DemoGame]\\nBaseDir=" +
                      install.string() + "\\n' >> '" + registry.string() + "'\n");

    ::setenv("QV_REGISTRY_FILE", registry.c_str(), 1);
    const fs::path serverInfo = dir / "server-info.ini";
    qvtest::writeFile(serverInfo, "[ServerInfo]\nGameName=Demo Game\nExeFileName=DemoGame.bin\nExeArgument=-window\n"
                                  "FullDownloadType=2\nAutoInstallFlag=1\nFullDownloadUrl=" +
                                      nginx.url("setup/DemoGameSetup.exe") + "\n");

    UpdateServerProcess server(published.serverValues, dir / "port");
    ASSERT_TRUE(server.ok);
    const auto run = qvtest::runCommand(
        {qvtest::binPath("qvlcore").string(), "run", "--server-info", serverInfo.string(), "--timeout", "240",
         "--installer-runner", "/bin/sh", "--installer-folder", (dir / "installers").string(), "/GameID:DemoGame",
         "/LauncherID:QVLauncher", "/CompanyID:1", "/LUpdateAddr:" + server.address});
    ::unsetenv("QV_REGISTRY_FILE");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line : {"state: InstallerDownload", "state: InstallerRun", "state: Check", "state: Patch",
                             "game started", "run: done"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_TRUE(fs::exists(dir / "installers" / kGame / "DemoGameSetup.exe"));
    for (const auto& [path, file] : qvtest::SampleGameRelease(options, 3)) {
        EXPECT_EQ(qvtest::readFile(install / path), file.content) << path;
    }
    EXPECT_NE(qvtest::readFile(install / "VersionInfo_DemoGame.ini").find("GlobalVersion=3"), std::string::npos);
}

}  // namespace
