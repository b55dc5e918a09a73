// The launcher's road (qvlcore run: the state machine with the real QVUpdater.so) in a shared
// install where a member of the group puts things at the names the launcher reads and writes
// or has the updater read: its hand-off file "Launcher.ini", the game's version file and its
// manifest. Whatever sits there (a pipe, a socket, a folder, his link to a root-only file, a
// 0600 file of his), the run of root and the run of another member end at once (never the
// time-out): the launcher replaces its hand-off file through the held game folder, and runs
// the file check itself when its check or its patch ends on the version file or the manifest;
// the game starts at the latest release, and no byte of the root-only file is read or lands
// anywhere. The next honest run, by the other user, ends as well with plain files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_update_server_process.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"
#include "tools/tests/qvlcore_demo.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGame = "DemoGame";
// The group of the shared install, the member who plants, and the member who plays.
constexpr gid_t kSharedGroup = 4242;
constexpr uid_t kPlanter = 65533;
constexpr uid_t kPlayer = 65534;
// What the root-only file holds: a [Game] section the launcher would read and delete, and lines
// no member may ever read.
constexpr const char* kRootOnly = "[Game]\nNormalStart=true\nNormalStop=true\n[Secret]\npassword=hunter2\n";

enum class Planted { Pipe, Socket, Folder, HisLink, HisPrivateFile };
enum class At { LauncherIni, VersionFile, Manifest };

const char* NameOf(Planted p) {
    switch (p) {
    case Planted::Pipe: return "a pipe";
    case Planted::Socket: return "a socket";
    case Planted::Folder: return "a folder";
    case Planted::HisLink: return "his link to a root-only file";
    case Planted::HisPrivateFile: return "a 0600 file of his";
    }
    return "?";
}

// 'f' plain file, 'd' folder, 'l' link, 'p' pipe, 's' socket, '-' nothing (not followed).
char KindAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return '-';
    return S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISFIFO(st.st_mode) ? 'p' : 's';
}

// Release 1 of the demo game in a shared install (root:group, folders 2775, files 0664), its
// folder in a registry store every member can read, the update server answering for it, and
// the programs copied where a member can run them.
struct SharedDemo {
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    qvtest::SampleGameOptions options;
    qvtest::PublishedSampleGame published;
    fs::path install = dir / "games" / kGame;
    fs::path outside = dir / "outside";
    fs::path serverInfo = dir / "server-info.ini";
    fs::path registry = dir / "registry.ini";
    fs::path prog = dir / "prog";
    std::unique_ptr<qvtest::UpdateServerProcess> server;

    SharedDemo() {
        EXPECT_EQ(qvtest::PublishDemoAtRelease1(nginx, 24, install, options, published), "");
        qvtest::writeFile(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=" + install.string() + "\n");
        qvtest::writeFile(serverInfo, "[ServerInfo]\nGameName=Demo Game\nExeFileName=DemoGame.bin\nExeArgument=-window\n");
        server = std::make_unique<qvtest::UpdateServerProcess>(published.serverValues, dir / "port");
        EXPECT_TRUE(server->ok);
        qvtest::copyInto(prog, {qvtest::binPath("qvlcore"), qvtest::binPath("QVUpdater.so"),
                                qvtest::binPath("libqvcore.so"), qvtest::binPath("Message.pak")});
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(prog, fs::perms(0755));
        ::chmod(registry.c_str(), 0644);
        ::chmod(serverInfo.c_str(), 0644);
    }

    // Release 1 afresh, shared with the group.
    void Reinstall() {
        fs::remove_all(install);
        ASSERT_EQ(qvtest::InstallSampleRelease1(options, published, install), "");
        fs::copy_file(qvtest::binPath("qvlcore_fake_game"), install / "DemoGame.bin");
        ::chown(install.c_str(), 0, kSharedGroup);
        ::chmod(install.c_str(), 02775);
        for (const auto& e : fs::recursive_directory_iterator(install)) {
            ::lchown(e.path().c_str(), 0, kSharedGroup);
            ::chmod(e.path().c_str(), e.is_directory() ? 02775 : (e.path().filename() == "DemoGame.bin" ? 0775 : 0664));
        }
        fs::remove_all(outside);
        fs::create_directories(outside);
    }

    // qvlcore run as root or as the member kPlayer (his only group the shared one), ended after
    // two minutes (124) so a wait shows as one.
    qvtest::CommandResult Run(std::optional<uid_t> uid) const {
        const fs::path home = dir / (uid ? "home-member" : "home-root");
        fs::create_directories(home);
        std::vector<std::string> argv{"timeout", "120"};
        if (uid) {
            ::chown(home.c_str(), *uid, *uid);
            argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                                     "--groups=" + std::to_string(kSharedGroup)});
        }
        argv.insert(argv.end(), {"env", "LD_LIBRARY_PATH=" + prog.string(), "HOME=" + home.string(),
                                 "QV_REGISTRY_FILE=" + registry.string(),
                                 "QV_FAKE_GAME_RECORD=" + (home / "game-args.txt").string(),
                                 (prog / "qvlcore").string(), "run", "--server-info", serverInfo.string(), "--timeout",
                                 "110", "/GameID:DemoGame", "/LauncherID:QVLauncher", "/CompanyID:1",
                                 "/LUpdateAddr:" + server->address, "/SessKey:secret-key"});
        return qvtest::runCommand(argv);
    }

    fs::path VersionFile() const { return install / "VersionInfo_DemoGame.ini"; }
    fs::path LauncherIni() const { return install / "Launcher.ini"; }
    fs::path Manifest() const { return install / "FileInfoMap_DemoGame.dat"; }
    fs::path Secret() const { return outside / "root-only" / "secret"; }

    // Puts p at path as the member kPlanter would; the link leads to the root-only file.
    void Plant(Planted p, const fs::path& path) const {
        fs::remove_all(path);
        switch (p) {
        case Planted::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Planted::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(path)); break;
        case Planted::Folder:
            qvtest::writeFile(path / "his.txt", "his");
            ASSERT_EQ(::chmod(path.c_str(), 02775), 0);
            ASSERT_EQ(::chmod((path / "his.txt").c_str(), 0664), 0);
            ASSERT_EQ(::lchown((path / "his.txt").c_str(), kPlanter, kSharedGroup), 0);
            break;
        case Planted::HisLink:
            qvtest::writeFile(Secret(), kRootOnly);
            ASSERT_EQ(::chmod(Secret().parent_path().c_str(), 0750), 0);
            ASSERT_EQ(::chmod(Secret().c_str(), 0640), 0);
            fs::create_symlink(Secret(), path);
            break;
        case Planted::HisPrivateFile:
            qvtest::writeFile(path, "[Game]\nNormalStart=false\n; his own bytes\n");
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
            break;
        }
        ASSERT_EQ(::lchown(path.c_str(), kPlanter, kSharedGroup), 0);
    }

    // Every file of release 3 in place, as plain files the group can read and write.
    void ExpectRelease3() const {
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, 3)) {
            if (file.content.empty()) continue;
            ASSERT_EQ(KindAt(install / path), 'f') << path;
            EXPECT_TRUE(qvtest::readFile(install / path) == file.content) << path;
        }
        ASSERT_EQ(KindAt(VersionFile()), 'f');
        EXPECT_NE(qvtest::readFile(VersionFile()).find("GlobalVersion=3"), std::string::npos)
            << qvtest::readFile(VersionFile());
    }

    // The plain files below the install (work area aside) the group cannot read.
    std::vector<std::string> ShutOutOfTheGroup() const {
        std::vector<std::string> out;
        for (auto e = fs::recursive_directory_iterator(install); e != fs::recursive_directory_iterator(); ++e) {
            if (e->path().filename() == "$Patch$") {
                e.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            if (::lstat(e->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_gid != kSharedGroup || (st.st_mode & S_IRGRP) == 0) {
                out.push_back(fs::relative(e->path(), install).string());
            }
        }
        return out;
    }
};

// The access time set two days back, so a read (even under relatime) moves it.
void AgeAccessTime(const fs::path& path) {
    struct timespec times[2] = {{::time(nullptr) - 2 * 24 * 3600, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}
long AccessTime(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_atime) : -1;
}

void RunDamageTable(std::optional<uid_t> runner) {
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    SharedDemo demo;
    if (!qvtest::reachableBy(kPlayer, demo.prog / "qvlcore")) GTEST_SKIP() << "uid 65534 cannot reach " << demo.prog;
    const Planted planted[] = {Planted::Pipe, Planted::Socket, Planted::Folder, Planted::HisLink,
                               Planted::HisPrivateFile};
    for (const At at : {At::LauncherIni, At::VersionFile, At::Manifest}) {
        for (const Planted p : planted) {
            const std::string what = std::string(NameOf(p)) + " at " +
                                     (at == At::LauncherIni ? "Launcher.ini" : at == At::VersionFile ? "the version file" : "the manifest") +
                                     (runner ? ", the launcher of a member" : ", root's launcher");
            SCOPED_TRACE(what);
            ASSERT_NO_FATAL_FAILURE(demo.Reinstall());
            const fs::path name = at == At::LauncherIni   ? demo.LauncherIni()
                                  : at == At::VersionFile ? demo.VersionFile()
                                                          : demo.Manifest();
            ASSERT_NO_FATAL_FAILURE(demo.Plant(p, name));
            if (p == Planted::HisLink) {
                ASSERT_NO_FATAL_FAILURE(AgeAccessTime(demo.Secret()));
            }
            const long secretRead = p == Planted::HisLink ? AccessTime(demo.Secret()) : 0;

            const auto started = std::chrono::steady_clock::now();
            const auto run = demo.Run(runner);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
            std::printf("%s: exit %d in %lld ms\n", what.c_str(), run.exitCode, static_cast<long long>(ms));
            EXPECT_NE(run.exitCode, 124) << "waited for the time-out\n" << run.out << run.err;
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("game started"), std::string::npos) << run.out << run.err;
            EXPECT_EQ(run.out.find("start failed"), std::string::npos) << run.out << run.err;
            EXPECT_EQ(run.out.find("error box"), std::string::npos) << run.out << run.err;
            // Root reads a member's 0600 file: to the updater it is a version file of wrong bytes,
            // not damage; the launcher never copies his lines where the group reads them, so to it
            // his file at its own name is damage for root too.
            const bool damage = !(p == Planted::HisPrivateFile && !runner && at != At::LauncherIni);
            if (at != At::LauncherIni && damage) {
                // The check (the version file) or the patch (the manifest) named the damage and the
                // launcher's own file check repaired it.
                EXPECT_NE(run.err.find("the file check repairs it"), std::string::npos) << run.out << run.err;
                EXPECT_NE(run.out.find("state: Verify"), std::string::npos) << run.out;
            }
            if (at == At::LauncherIni && damage) {
                EXPECT_NE(run.err.find("Launcher.ini is "), std::string::npos) << run.err;
            }
            ASSERT_NO_FATAL_FAILURE(demo.ExpectRelease3());
            const char ini = KindAt(demo.LauncherIni());
            EXPECT_TRUE(ini == 'f' || ini == '-') << ini;
            if (ini == 'f') {
                EXPECT_EQ(qvtest::readFile(demo.LauncherIni()).find("hunter2"), std::string::npos);
                EXPECT_EQ(qvtest::readFile(demo.LauncherIni()).find("[Game]"), std::string::npos)
                    << qvtest::readFile(demo.LauncherIni());
            }
            if (p == Planted::HisLink) {
                EXPECT_EQ(AccessTime(demo.Secret()), secretRead) << "read outside the game folder";
                EXPECT_EQ(qvtest::readFile(demo.Secret()), kRootOnly) << "changed outside the game folder";
            }
            if (ini == 'f' && p == Planted::HisPrivateFile && at == At::LauncherIni) {
                EXPECT_EQ(qvtest::readFile(demo.LauncherIni()).find("his own bytes"), std::string::npos);
            }
            EXPECT_EQ(demo.ShutOutOfTheGroup(), std::vector<std::string>{});

            // The next honest run, by the other user, ends as well.
            const auto next = demo.Run(runner ? std::nullopt : std::optional<uid_t>(kPlayer));
            EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
            EXPECT_NE(next.out.find("game started"), std::string::npos) << next.out << next.err;
            EXPECT_EQ(next.err.find("Launcher.ini is "), std::string::npos) << next.err;
            EXPECT_EQ(next.err.find("the file check repairs it"), std::string::npos) << next.err;
            ASSERT_NO_FATAL_FAILURE(demo.ExpectRelease3());
            const char after = KindAt(demo.LauncherIni());
            EXPECT_TRUE(after == 'f' || after == '-') << after;
        }
    }
}

TEST(QvlcoreDamage, WhateverSitsAtTheLaunchersNamesRootsLauncherRepairsItAndStartsTheGame) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two members of a group";
    RunDamageTable(std::nullopt);
}

TEST(QvlcoreDamage, WhateverSitsAtTheLaunchersNamesAMembersLauncherRepairsItAndStartsTheGame) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two members of a group";
    RunDamageTable(kPlayer);
}

}  // namespace
