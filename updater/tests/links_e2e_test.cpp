// Links and other damage in the game folder met by qvupdate: the player's own links (there
// before the run, the player's or root's, leading to the player's or root's folder) are
// followed as meant; every other link is refused and named as a link; no mode changes
// through one. Whatever else a member of a shared install puts at a name (a pipe, a socket,
// a folder, a file the player cannot read) ends no run's wait and is repaired, and what a run
// places stays the group's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "p2p/lzma_file.h"
#include "platform/files.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"
#include "updater/result_text.h"
#include "updater/tests/library_e2e.h"

namespace {

namespace an = UpdateServerToZelmarLauncher;
namespace fs = std::filesystem;

constexpr const char* kGame = "SampleGame";
constexpr uid_t kOther = 65534;

// Release 1 installed, release 3 published behind nginx and the fake update server.
struct World {
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    qvtest::SampleGameOptions options;
    qvtest::PublishedSampleGame published;
    qvtest::FakeUpdateServer server;
    fs::path install = dir.path() / "game";
    fs::path outside = dir.path() / "outside";

    World() {
        options.gameId = kGame;
        options.releases = 3;
        options.files = 24;
        options.publishArgs = {"--repository-address", nginx.url("repository"), "--mode", "sequential"};
        published = qvtest::PublishSampleGame(options, nginx.root());
        EXPECT_TRUE(published.ok()) << published.run.out << published.run.err;
        an::GameInfo_UpdateAck info;
        info.set_mrepositoryserveraddress(nginx.url("repository"));
        info.set_mtrackeraddress("");
        server.setAnswer(qv::kGameInfoUpdateType, info);
        an::VersionInfo_ReleaseAck release;
        release.set_mglobalversion(std::stoul(Value("mGlobalVersion")));
        release.set_mmultiversionupdatemode(std::stoul(Value("mMultiVersionUpdateMode")));
        release.set_msequentialupdatethreshold(std::stoul(Value("mSequentialUpdateThreshold")));
        release.set_mdirectupdatethreshold(std::stoul(Value("mDirectUpdateThreshold")));
        release.set_mfileinfohashvalue(Value("mFileInfoHashValue"));
        server.setAnswer(qv::kVersionInfoReleaseType, release);
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, 1)) {
            if (!file.content.empty()) qvtest::writeFile(install / path, file.content);
        }
        const fs::path manifest = published.gameRepository / "1" / "Patch" /
                                  ("FileInfoMap_" + std::string(kGame) + "_1.dat.zip");
        EXPECT_EQ(qv::DecompressLzmaFile(manifest.c_str(), Manifest().c_str()), 0);
        qvtest::writeFile(VersionFile(), "[VersionInfo]\nGlobalVersion=1\n");
        fs::create_directories(outside);
    }

    std::string Value(const char* name) const {
        return qvtest::ServerValue(published.serverValues, "release", name);
    }
    fs::path Manifest() const { return install / ("FileInfoMap_" + std::string(kGame) + ".dat"); }
    fs::path VersionFile() const { return install / ("VersionInfo_" + std::string(kGame) + ".ini"); }

    // Moves what is at relative to outside/<name> and links it back.
    fs::path MoveOutAndLink(const std::string& relative, const std::string& name) {
        const fs::path to = outside / name;
        fs::rename(install / relative, to);
        fs::create_symlink(to, install / relative);
        return to;
    }

    qvtest::CommandResult Patch() const { return Run("patch"); }

    // qvupdate COMMAND (patch or verify) with more options, as the test's user.
    qvtest::CommandResult Run(const std::string& command, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> argv{qvtest::binPath("qvupdate").string(), command, "--game", kGame, "--dir",
                                      install.string(), "--server", server.endpoint()};
        argv.insert(argv.end(), more.begin(), more.end());
        return qvtest::runCommand(argv);
    }

    // The install at release 3 instead (files, manifest and version file).
    void InstallRelease3() { InstallRelease(3); }
    // The install at release (files, manifest and version file), afresh.
    void InstallRelease(unsigned release) {
        fs::remove_all(install);
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, release)) {
            if (!file.content.empty()) qvtest::writeFile(install / path, file.content);
        }
        const std::string r = std::to_string(release);
        const fs::path manifest = published.gameRepository / r / "Patch" /
                                  ("FileInfoMap_" + std::string(kGame) + "_" + r + ".dat.zip");
        ASSERT_EQ(qv::DecompressLzmaFile(manifest.c_str(), Manifest().c_str()), 0);
        qvtest::writeFile(VersionFile(), "[VersionInfo]\nGlobalVersion=" + r + "\n");
    }
    // Makes the install a shared one, as a group of players keeps it: every folder
    // root:group 2775, every file 0664.
    void Share(gid_t group) const {
        ::chown(install.c_str(), 0, group);
        ::chmod(install.c_str(), 02775);
        for (const auto& e : fs::recursive_directory_iterator(install)) {
            ::lchown(e.path().c_str(), 0, group);
            ::chmod(e.path().c_str(), e.is_directory() ? 02775 : 0664);
        }
    }
    // qvupdate COMMAND with more options as uid (its groups: group alone; none given: as the
    // test's user) with umask mask (and at most files descriptors open, when given), ended
    // after two minutes (124) so a wait shows as one.
    qvtest::CommandResult RunAs(std::optional<uid_t> uid, gid_t group, const std::string& command,
                                const std::vector<std::string>& more, const char* mask = "022",
                                int files = 0) const {
        std::vector<std::string> argv{"timeout", "120"};
        fs::path program = qvtest::binPath("qvupdate");
        if (uid.has_value()) {
            const fs::path prog = dir.path() / "prog";
            if (!fs::exists(prog / "qvupdate")) {
                qvtest::copyInto(prog, {qvtest::binPath("qvupdate"), qvtest::binPath("QVUpdater.so"),
                                        qvtest::binPath("libqvcore.so")});
            }
            fs::permissions(dir.path(), fs::perms(0755));
            fs::permissions(prog, fs::perms(0755));
            program = prog / "qvupdate";
            argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                                     "--groups=" + std::to_string(group), "env", "LD_LIBRARY_PATH=" + prog.string()});
        }
        const std::string limit = files > 0 ? " && ulimit -n " + std::to_string(files) : "";
        argv.insert(argv.end(), {"/bin/sh", "-c", std::string("umask ") + mask + limit + " && exec \"$0\" \"$@\"",
                                 program.string(), command, "--game", kGame, "--dir", install.string(), "--server",
                                 server.endpoint()});
        argv.insert(argv.end(), more.begin(), more.end());
        return qvtest::runCommand(argv);
    }

    // qvupdate patch run by the player uid 65534 from a copy of the programs that user can
    // reach; false (with why) when that user cannot reach it or the folder.
    bool PatchAsPlayer(qvtest::CommandResult& out, std::string& why) const {
        const fs::path prog = dir.path() / "prog";
        qvtest::copyInto(prog, {qvtest::binPath("qvupdate"), qvtest::binPath("QVUpdater.so"),
                                qvtest::binPath("libqvcore.so")});
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(prog, fs::perms(0755));
        if (!qvtest::reachableBy(kOther, prog / "qvupdate") || !qvtest::reachableBy(kOther, install)) {
            why = "uid 65534 cannot reach " + prog.string();
            return false;
        }
        out = qvtest::runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                  "LD_LIBRARY_PATH=" + prog.string(), (prog / "qvupdate").string(), "patch", "--game",
                                  kGame, "--dir", install.string(), "--server", server.endpoint()});
        return true;
    }

    // The release's files below prefix ("data/sub/"), by their path below it.
    std::map<std::string, std::string> Release3Below(const std::string& prefix) const {
        std::map<std::string, std::string> out;
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, 3)) {
            if (!file.content.empty() && path.rfind(prefix, 0) == 0) {
                out[path.substr(prefix.size())] = updatertest::Hex(file.content);
            }
        }
        return out;
    }
};

std::map<std::string, std::string> FilesIn(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) {
            out[fs::relative(e.path(), folder).generic_string()] = updatertest::Hex(qvtest::readFile(e.path()));
        }
    }
    return out;
}

// Gives tree and everything in it (links themselves, not what they lead to) to uid.
void ChownTree(const fs::path& tree, uid_t uid) {
    ASSERT_EQ(::lchown(tree.c_str(), uid, uid), 0) << tree;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    }
}

std::string Line(const std::string& out, const std::string& head) {
    const size_t at = out.find(head);
    if (at == std::string::npos) return {};
    const size_t end = out.find('\n', at);
    return out.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

// The player's own link to a moved sub-folder: the patch ends at the release and its files
// land in the folder the link leads to; the link stays a link.
TEST(UpdaterLinks, ThePlayersOwnLinkedSubFolderIsPatchedWhereItLeads) {
    World w;
    const fs::path moved = w.MoveOutAndLink("data/sub", "sub");
    const auto out = w.Patch();
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("patch done: local version 3"), std::string::npos) << out.out;
    EXPECT_TRUE(fs::is_symlink(w.install / "data/sub"));
    EXPECT_EQ(FilesIn(moved), w.Release3Below("data/sub/"));
}

// A game folder that is itself the player's link (the game moved to another disk): the lock is
// taken in the folder the link leads to, the phase finds that same folder when it opens the
// path again, and the patch ends at the release there; the link stays a link.
TEST(UpdaterLinks, AGameFolderThatIsALinkIsPatchedWhereItLeads) {
    World w;
    const fs::path moved = w.outside / "game";
    fs::rename(w.install, moved);
    fs::create_directory_symlink(moved, w.install);
    const auto out = w.Patch();
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("patch done: local version 3"), std::string::npos) << out.out;
    EXPECT_TRUE(fs::is_symlink(w.install));
    const std::map<std::string, std::string> files = FilesIn(moved);
    for (const auto& [path, hex] : w.Release3Below("")) {
        const auto it = files.find(path);
        EXPECT_TRUE(it != files.end() && it->second == hex) << path;
    }
}

// The same for a player who is not root (uid 65534): the link and the folder it leads to are
// that player's, so the patch follows it; a link of root's leading to root's folder would be
// followed too, and nothing else.
TEST(UpdaterLinks, ANonRootPlayersOwnLinkIsFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    World w;
    const fs::path moved = w.MoveOutAndLink("data/sub", "sub");
    for (const fs::path& tree : {w.install, w.outside}) ASSERT_NO_FATAL_FAILURE(ChownTree(tree, kOther));
    qvtest::CommandResult out;
    std::string why;
    if (!w.PatchAsPlayer(out, why)) GTEST_SKIP() << why;
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_TRUE(fs::is_symlink(w.install / "data/sub"));
    EXPECT_EQ(FilesIn(moved), w.Release3Below("data/sub/"));
}

// A linked version file of the player's, read-only: written where the link leads, the link
// kept and the file's mode unchanged.
TEST(UpdaterLinks, ALinkedVersionFileKeepsItsTargetsMode) {
    World w;
    const fs::path target = w.MoveOutAndLink(w.VersionFile().filename().string(), "VersionInfo.ini");
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    const auto out = w.Patch();
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_TRUE(fs::is_symlink(w.VersionFile()));
    EXPECT_NE(qvtest::readFile(target).find("GlobalVersion=3"), std::string::npos) << qvtest::readFile(target);
}

// Links the rule does not take: refused before anything is written through them, the
// message naming the link's path and saying it is a link; with the player's own link in
// its place the next patch ends at the release.
TEST(UpdaterLinks, LinksNotThePlayersOwnAreRefusedAndNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    struct Case {
        const char* what;
        const char* at;     // below the install folder
        bool linkIsOthers;  // the link belongs to another user
        bool targetIsOthers;  // what it leads to belongs to another user
    };
    const std::array<Case, 3> cases{{
        {"a link to another user's folder", "data/sub", false, true},
        {"another user's link at the game's manifest", "FileInfoMap_SampleGame.dat", true, false},
        {"another user's link at the version file", "VersionInfo_SampleGame.ini", true, false},
    }};
    for (const Case& c : cases) {
        World w;
        const fs::path target = w.MoveOutAndLink(c.at, "moved");
        const std::string before = fs::is_directory(target) ? std::string() : qvtest::readFile(target);
        const auto filesBefore = fs::is_directory(target) ? FilesIn(target) : std::map<std::string, std::string>{};
        const fs::path link = w.install / c.at;
        if (c.linkIsOthers) {
            ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
        }
        if (c.targetIsOthers) {
            ASSERT_EQ(::chown(target.c_str(), kOther, kOther), 0);
        }
        const auto out = w.Patch();
        EXPECT_EQ(out.exitCode, 1) << c.what << out.out << out.err;
        EXPECT_EQ(Line(out.out, "error file: "), link.string()) << c.what << "\n" << out.out;
        EXPECT_EQ(Line(out.out, "error message: "), qv::kRefusedLinkText) << c.what << "\n" << out.out;
        if (fs::is_directory(target)) {
            EXPECT_EQ(FilesIn(target), filesBefore) << c.what << ": written through the link";
        } else {
            EXPECT_EQ(qvtest::readFile(target), before) << c.what << ": written through the link";
        }
        // No release is named whose files are not all in place.
        EXPECT_NE(qvtest::readFile(w.VersionFile()).find("GlobalVersion=1"), std::string::npos) << c.what;
        ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
        const auto again = w.Patch();
        EXPECT_EQ(again.exitCode, 0) << c.what << again.out << again.err;
        std::printf("%s: %s\n", c.what, Line(out.out, "error message: ").c_str());
    }
}

// A chain of links is judged link by link: the game's data/sub is a link to
// outside/shared/maps, itself a link to outside/final, where the release's data/sub files
// lie. Each owner is set per case (root 0, the player 65534, a stranger 65533). Where a link
// on the way is a stranger's, or the way passes a stranger's folder, the patch is refused
// naming the link that broke the rule, and the folder at the end of the chain is not
// touched; a chain that is the running user's own (or root's) throughout is patched through.
TEST(UpdaterLinks, EveryLinkOfAChainIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and folders to other users";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    constexpr uid_t kRoot = 0, kPlayer = kOther, kStranger = 65533;
    struct Case {
        const char* what;
        uid_t runs;      // who runs qvupdate
        uid_t link;      // data/sub
        uid_t shared;    // outside/shared
        uid_t hop;       // outside/shared/maps
        uid_t end;       // outside/final, where the chain ends
        bool relative;   // the links' targets relative ("../../outside/shared/maps", "../final")
        const char* named;  // the link the refusal names (below the test folder), empty when followed
    };
    const std::array<Case, 6> cases{{
        {"root's link through a stranger's link to root's folder", kRoot, kRoot, kPlayer, kPlayer, kRoot, false,
         "outside/shared/maps"},
        {"the same, relative", kRoot, kRoot, kPlayer, kPlayer, kRoot, true, "outside/shared/maps"},
        {"a player's link through a stranger's link to the player's folder", kPlayer, kPlayer, kStranger, kStranger,
         kPlayer, false, "outside/shared/maps"},
        {"root's links through a stranger's folder", kRoot, kRoot, kPlayer, kRoot, kRoot, false, "game/data/sub"},
        {"the player's own chain", kPlayer, kPlayer, kPlayer, kPlayer, kPlayer, true, ""},
        {"root's chain within root's folders", kRoot, kRoot, kRoot, kRoot, kRoot, false, ""},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const fs::path outside = fs::canonical(w.outside);
        const fs::path end = w.MoveOutAndLink("data/sub", "final");
        fs::remove(w.install / "data/sub");
        fs::create_directories(outside / "shared");
        fs::create_directory_symlink(c.relative ? fs::path("../final") : outside / "final", outside / "shared/maps");
        fs::create_directory_symlink(c.relative ? fs::path("../../outside/shared/maps") : outside / "shared/maps",
                                     w.install / "data/sub");
        if (c.runs == kPlayer) {
            ASSERT_NO_FATAL_FAILURE(ChownTree(w.install, kPlayer));
            ASSERT_EQ(::lchown(outside.c_str(), kPlayer, kPlayer), 0);
        }
        ASSERT_EQ(::lchown((w.install / "data/sub").c_str(), c.link, c.link), 0);
        ASSERT_EQ(::lchown((outside / "shared").c_str(), c.shared, c.shared), 0);
        ASSERT_EQ(::lchown((outside / "shared/maps").c_str(), c.hop, c.hop), 0);
        ASSERT_NO_FATAL_FAILURE(ChownTree(end, c.end));
        const auto before = FilesIn(end);

        qvtest::CommandResult out;
        if (c.runs == kPlayer) {
            std::string why;
            if (!w.PatchAsPlayer(out, why)) GTEST_SKIP() << why;
        } else {
            out = w.Patch();
        }
        EXPECT_TRUE(fs::is_symlink(w.install / "data/sub"));
        if (*c.named == '\0') {
            EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
            EXPECT_EQ(FilesIn(end), w.Release3Below("data/sub/"));
            continue;
        }
        EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
        // A relative way is named as walked from the game folder, an absolute one as written.
        const bool walked = c.relative || std::string(c.named).rfind("game/", 0) == 0;
        const fs::path base = walked ? w.dir.path() : fs::canonical(w.dir.path());
        EXPECT_EQ(Line(out.out, "error file: "), (base / c.named).string()) << out.out;
        EXPECT_EQ(Line(out.out, "error message: "), qv::kRefusedLinkText) << out.out;
        EXPECT_EQ(FilesIn(end), before) << "written through the chain";
    }
}

// The game folder's own name and the folders above it are judged as the links below it:
// another user's link there (one who owns the folder's parent can put it there before the
// run) is refused before the lock, naming the link, and nothing is written where it leads,
// not even a lock file; the player's own link at the folder's name is followed.
TEST(UpdaterLinks, ALinkAtTheGameFoldersNameOrAboveIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    constexpr uid_t kRoot = 0, kPlayer = kOther, kStranger = 65533;
    struct Case {
        const char* what;
        uid_t runs;       // who runs qvupdate
        bool above;       // the link is the game folder's parent (else the game folder itself)
        uid_t linkOwner;
        bool followed;
    };
    const std::array<Case, 5> cases{{
        {"another user's link at the folder's name, root runs", kRoot, false, kPlayer, false},
        {"another user's link at a folder above it, root runs", kRoot, true, kPlayer, false},
        {"a stranger's link at the folder's name, the player runs", kPlayer, false, kStranger, false},
        {"the player's own link at the folder's name", kPlayer, false, kPlayer, true},
        {"root's link above the folder, root runs", kRoot, true, kRoot, true},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const fs::path target = w.outside / "game";
        fs::rename(w.install, target);
        // Above: <test>/above -> <test>/outside, the game at <test>/above/game.
        const fs::path link = c.above ? w.dir.path() / "above" : w.install;
        const fs::path named = c.above ? link / "game" : w.install;
        fs::create_directory_symlink(c.above ? w.outside : target, link);
        if (c.runs == kPlayer) {
            ASSERT_NO_FATAL_FAILURE(ChownTree(target, kPlayer));
        }
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const auto before = FilesIn(target);
        qvtest::CommandResult out;
        if (c.runs == kPlayer) {
            std::string why;
            if (!w.PatchAsPlayer(out, why)) GTEST_SKIP() << why;
        } else {
            out = qvtest::runCommand({qvtest::binPath("qvupdate").string(), "patch", "--game", kGame, "--dir",
                                      named.string(), "--server", w.server.endpoint()});
        }
        if (c.followed) {
            EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(FilesIn(target).count("data/sub/" + w.Release3Below("data/sub/").begin()->first), 1u);
            continue;
        }
        EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
        EXPECT_NE(out.out.find("patch failed: result 14"), std::string::npos) << out.out;
        EXPECT_EQ(Line(out.out, "error log: "), "\\nLCK_C" + std::to_string(ELOOP)) << out.out;
        EXPECT_EQ(Line(out.out, "error file: "), link.string()) << out.out;
        EXPECT_EQ(Line(out.out, "error message: "), qv::kRefusedLinkText) << out.out;
        EXPECT_EQ(FilesIn(target), before) << "written through the link";
        EXPECT_FALSE(fs::exists(target / "$Patch$.lock")) << "locked through the link";
    }
}

// A chain of links as long as the kernel follows (kMaxLinksOnWay, the link at data/sub
// included) is patched through; one link more is refused before anything is written, the
// refusal naming the game's link and the rule it broke, not a file of the release behind it.
TEST(UpdaterLinks, AChainPastTheKernelsBoundIsRefusedNamingItsLink) {
    struct Case {
        int links;    // on the way from data/sub to the folder at its end, data/sub included
        bool followed;
    };
    const std::array<Case, 2> cases{{{qv::kMaxLinksOnWay, true}, {qv::kMaxLinksOnWay + 1, false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.links) + " links");
        World w;
        const fs::path end = w.MoveOutAndLink("data/sub", "final");
        fs::remove(w.install / "data/sub");
        // outside/l1 -> outside/l2 -> ... -> outside/final; data/sub -> outside/l1.
        for (int i = 1; i < c.links; ++i) {
            const fs::path next = i + 1 < c.links ? w.outside / ("l" + std::to_string(i + 1)) : end;
            fs::create_directory_symlink(next, w.outside / ("l" + std::to_string(i)));
        }
        fs::create_directory_symlink(w.outside / "l1", w.install / "data/sub");
        const auto before = FilesIn(end);
        const auto out = w.Patch();
        if (c.followed) {
            EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
            EXPECT_EQ(FilesIn(end), w.Release3Below("data/sub/"));
            continue;
        }
        EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
        EXPECT_EQ(Line(out.out, "error file: "), (w.install / "data/sub").string()) << out.out;
        EXPECT_EQ(Line(out.out, "error message: "), qv::kLinkWayTooLongText) << out.out;
        EXPECT_EQ(FilesIn(end), before) << "written through the chain";
    }
}

// Sets a file's access time far before its change time, so that any read of it moves the
// access time on (relatime moves it when it is older than the change).
void AgeAccessTime(const fs::path& file) {
    const struct timespec times[2] = {{1000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Each plain file below (or at) where: its access time, or (withBytes) a digest of its bytes,
// which reading moves the access time on.
std::map<std::string, std::size_t> Seen(const fs::path& where, bool withBytes) {
    std::map<std::string, std::size_t> out;
    const auto add = [&](const fs::path& file) {
        struct stat st {};
        ::stat(file.c_str(), &st);
        out[file.string()] = withBytes ? std::hash<std::string>()(qvtest::readFile(file))
                                       : static_cast<std::size_t>(st.st_atim.tv_sec);
    };
    if (fs::is_regular_file(where)) {
        add(where);
    } else {
        for (const auto& e : fs::recursive_directory_iterator(where)) {
            if (e.is_regular_file()) add(e.path());
        }
    }
    return out;
}

// Another user's link (uid 65534) at a file's name or at a folder's, on each road that reads
// installed files, where it leads to root-only files (0600) holding the very bytes the road
// wants (release 1's for the patch's delta source, release 3's for a verify): it is a damaged
// file. Nothing is read through it (no access time moves, no byte of it reaches the work
// area), a check without repair names the difference and leaves the link, and the patch and
// the repair put the release's file in its place, the link gone and nothing written where
// it led.
TEST(UpdaterLinks, AnotherUsersLinkIsADamagedFileOnEveryRoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    enum class Road { Patch, Check, Repair };
    struct Case {
        const char* what;
        Road road;
        const char* at;  // the link's place below the install folder
    };
    const std::array<Case, 6> cases{{
        {"the patch's delta source, a link at the file's name", Road::Patch, "data/f1.dat"},
        {"the patch's delta source, a link at a folder's name", Road::Patch, "data/sub"},
        {"a check-only verify, a link at the file's name", Road::Check, "data/f1.dat"},
        {"a check-only verify, a link at a folder's name", Road::Check, "data/sub"},
        {"a verify's repair, a link at the file's name", Road::Repair, "data/f1.dat"},
        {"a verify's repair, a link at a folder's name", Road::Repair, "data/sub"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        if (c.road != Road::Patch) {
            ASSERT_NO_FATAL_FAILURE(w.InstallRelease3());
        }
        const fs::path link = w.install / c.at;
        const fs::path target = w.MoveOutAndLink(c.at, "his");
        ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
        std::vector<fs::path> targets{target};
        if (fs::is_directory(target)) {
            for (const auto& e : fs::recursive_directory_iterator(target)) targets.push_back(e.path());
        }
        const auto bytes = Seen(target, true);
        for (const fs::path& t : targets) {
            ASSERT_EQ(::chmod(t.c_str(), fs::is_directory(t) ? 0700 : 0600), 0);
            if (!fs::is_directory(t)) {
                ASSERT_NO_FATAL_FAILURE(AgeAccessTime(t));
            }
        }
        const auto read = Seen(target, false);
        const auto out = c.road == Road::Patch   ? w.Patch()
                         : c.road == Road::Check ? w.Run("verify", {"--full", "1", "--check-only", "1"})
                                                 : w.Run("verify", {"--full", "1"});
        EXPECT_EQ(Seen(target, false), read) << "read through the link\n" << out.out << out.err;
        EXPECT_EQ(Seen(target, true), bytes) << "written through the link";
        if (c.road == Road::Check) {
            EXPECT_EQ(out.exitCode, 3) << out.out << out.err;
            EXPECT_NE(out.out.find("verify: the installation differs from the release"), std::string::npos)
                << out.out;
            EXPECT_TRUE(fs::is_symlink(link)) << "a check without repair changed the folder";
            continue;
        }
        EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
        EXPECT_FALSE(fs::is_symlink(link)) << "the link stayed";
        for (const auto& [path, file] : qvtest::SampleGameRelease(w.options, 3)) {
            if (file.content.empty() || path.rfind(c.at, 0) != 0) continue;
            const fs::path installed = w.install / path;
            const bool plain = fs::is_regular_file(fs::symlink_status(installed));
            EXPECT_TRUE(plain) << path;
            if (!plain) continue;  // failed already; its bytes cannot be read
            EXPECT_EQ(updatertest::Hex(qvtest::readFile(installed)), updatertest::Hex(file.content)) << path;
        }
        EXPECT_NE(qvtest::readFile(w.VersionFile()).find("GlobalVersion=3"), std::string::npos);
    }
}

// The version file names a release only once all its files are in place: a file whose delta
// source is damaged waits for the repair, and when the repair cannot fetch it (its packed
// whole file gone from the repository) the run ends with the version file still at 1, not at
// the middle release whose step left that file out.
TEST(UpdaterVersionFile, NamesNoReleaseWithAFileStillMissing) {
    World w;
    qvtest::writeFile(w.install / "data/f1.dat", "damaged");
    fs::remove(w.published.gameRepository / "3" / "Patch" / "Zip" / "data" / "f1.dat.zip");
    const auto out = w.Patch();
    EXPECT_NE(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(qvtest::readFile(w.VersionFile()).find("GlobalVersion=1"), std::string::npos)
        << qvtest::readFile(w.VersionFile()) << out.out;
}

// Staged files (unpacked whole files, a delta's result) are private until they are placed: a
// patch stopped at a placement (a plain file stands where the release's folder data/sub/deep
// belongs) leaves only 0600 results in its work area, whatever the umask allows. Once placed
// a file takes the release's mode: a replaced file keeps the installed one's, a new one gets
// 0666 less the umask.
TEST(UpdaterStaged, FilesArePrivateUntilPlaced) {
    World w;
    ASSERT_EQ(::chmod((w.install / "data/f1.dat").c_str(), 0604), 0);
    fs::remove_all(w.install / "data/sub/deep");
    qvtest::writeFile(w.install / "data/sub/deep", "not a folder");
    const auto stopped = w.Patch();
    ASSERT_EQ(stopped.exitCode, 1) << stopped.out << stopped.err;
    std::map<std::string, unsigned> staged;  // result: its mode
    for (const auto& e : fs::recursive_directory_iterator(w.install / "$Patch$")) {
        const std::string name = e.path().filename().string();
        const bool packed = name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
        if (!e.is_regular_file() || packed || e.path().string().find("/Patch/") == std::string::npos) continue;
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        staged[fs::relative(e.path(), w.install).string()] = st.st_mode & 07777;
    }
    bool deep = false;  // a result for the folder that could not be made waits in the work area
    for (const auto& [path, mode] : staged) deep = deep || path.find("/data/sub/deep/") != std::string::npos;
    EXPECT_TRUE(deep) << testing::PrintToString(staged);
    for (const auto& [path, mode] : staged) EXPECT_EQ(mode, 0600u) << path;

    fs::remove(w.install / "data/sub/deep");
    const auto done = w.Patch();
    ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const struct {
        const char* path;
        unsigned mode;
    } placed[] = {{"data/f1.dat", 0604}, {"f6.bin", 0666 & ~mask}};
    for (const auto& p : placed) {
        struct stat st {};
        ASSERT_EQ(::stat((w.install / p.path).c_str(), &st), 0) << p.path;
        EXPECT_EQ(st.st_mode & 07777, p.mode) << p.path;
    }
}

// A placed file takes only the permission bits of what it replaces, on each of the patch's
// roads of placing: a release's file put in place and the version file rewritten. In a shared
// install what was there may be a file another member of the group put down set-user-ID,
// set-group-ID or sticky: root's file never carries those bits. An executable stays one, a
// private file private.
TEST(UpdaterStaged, APlacedFileTakesOnlyThePermissionBitsOfWhatItReplaces) {
    World w;
    const auto first = qvtest::SampleGameRelease(w.options, 1);
    const auto last = qvtest::SampleGameRelease(w.options, 3);
    std::vector<std::string> changed;  // files of release 1 that release 3 rewrites
    for (const auto& [path, file] : first) {
        const auto now = last.find(path);
        if (!file.content.empty() && now != last.end() && !now->second.content.empty() &&
            now->second.content != file.content) {
            changed.push_back(path);
        }
    }
    const unsigned planted[] = {04755, 06777, 01777, 02750, 0700};
    ASSERT_GE(changed.size(), std::size(planted));
    std::vector<std::pair<fs::path, unsigned>> cases;  // the file, the mode planted there
    for (std::size_t i = 0; i < std::size(planted); ++i) cases.emplace_back(w.install / changed[i], planted[i]);
    cases.emplace_back(w.VersionFile(), 06777);
    for (const auto& [path, mode] : cases) {
        // His files where root runs the patch (a chown first: it clears those bits).
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path;
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    const auto out = w.Patch();
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    for (std::size_t i = 0; i < std::size(planted); ++i) {
        EXPECT_EQ(qvtest::readFile(w.install / changed[i]), last.at(changed[i]).content) << changed[i];
    }
    EXPECT_NE(qvtest::readFile(w.VersionFile()).find("GlobalVersion=3"), std::string::npos);
    for (const auto& [path, mode] : cases) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode & 0777) << path << ", planted " << std::oct << mode;
    }
}

// The group of a shared install, a member who puts things at names in it, and a second
// member who runs qvupdate there (kOther).
constexpr gid_t kSharedGroup = 4242;
constexpr uid_t kPlanter = 65533;

enum class Planted { Pipe, Socket, Folder, DeepFolder, HisLink, HisPrivateFile };
enum class At { GameFile, DeltaSource, VersionFile, Manifest, Lock };
enum class Road { Check, Patch, Repair, CheckOnly };

const char* NameOf(Planted p) {
    switch (p) {
    case Planted::Pipe: return "a pipe";
    case Planted::Socket: return "a socket";
    case Planted::Folder: return "a folder";
    case Planted::DeepFolder: return "a folder deeper than the descriptor limit";
    case Planted::HisLink: return "his link to a root-only file";
    case Planted::HisPrivateFile: return "a 0600 file of his";
    }
    return "?";
}
const char* NameOf(At a) {
    switch (a) {
    case At::GameFile: return "a game file";
    case At::DeltaSource: return "a delta's source";
    case At::VersionFile: return "the version file";
    case At::Manifest: return "the manifest";
    case At::Lock: return "the lock file";
    }
    return "?";
}
const char* NameOf(Road r) {
    switch (r) {
    case Road::Check: return "check";
    case Road::Patch: return "patch";
    case Road::Repair: return "verify --full";
    case Road::CheckOnly: return "verify --check-only";
    }
    return "?";
}

// The kind of what is at path (not followed): 'f' plain file, 'd' folder, 'l' link, 'p'
// pipe, 's' socket, '-' nothing.
char KindAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return '-';
    return S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISFIFO(st.st_mode) ? 'p' : 's';
}

// A planted deep folder's levels, and the descriptors a run with one planted may hold: a repair
// that kept one a level ended "Too many open files".
constexpr int kDeepLevels = 400;
constexpr int kDeepRunFiles = 256;

// What is left beside path under a name of its own ("<name>." and more): a folder moved aside.
std::vector<std::string> LeftBeside(const fs::path& path) {
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(path.filename().string() + ".", 0) == 0) beside.push_back(name);
    }
    return beside;
}

// Puts p at path as the member kPlanter would (what was there goes first); the link leads to
// a root-only file below outside.
void Plant(Planted p, const fs::path& path, const fs::path& outside) {
    fs::remove_all(path);
    switch (p) {
    case Planted::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Planted::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(path)); break;
    case Planted::Folder:
        // As a member with the group's umask (002) makes it; his file in it.
        qvtest::writeFile(path / "his.txt", "his");
        ASSERT_EQ(::chmod(path.c_str(), 02775), 0);
        ASSERT_EQ(::chmod((path / "his.txt").c_str(), 0664), 0);
        ASSERT_EQ(::lchown((path / "his.txt").c_str(), kPlanter, kSharedGroup), 0);
        break;
    case Planted::DeepFolder: {
        // kDeepLevels levels, each his with his file in it: more than the run may hold
        // descriptors (kDeepRunFiles).
        fs::path level = path;
        for (int i = 0; i < kDeepLevels; ++i, level /= "d") {
            qvtest::writeFile(level / "his.txt", "his");
            ASSERT_EQ(::chmod(level.c_str(), 02775), 0);
            ASSERT_EQ(::chmod((level / "his.txt").c_str(), 0664), 0);
            ASSERT_EQ(::lchown((level / "his.txt").c_str(), kPlanter, kSharedGroup), 0);
            ASSERT_EQ(::lchown(level.c_str(), kPlanter, kSharedGroup), 0);
        }
        break;
    }
    case Planted::HisLink:
        // To a root-only file: 0600 in a folder of its own that is 0700.
        qvtest::writeFile(outside / "root-only/secret", "root-only secret");
        ASSERT_EQ(::chmod((outside / "root-only").c_str(), 0700), 0);
        ASSERT_EQ(::chmod((outside / "root-only/secret").c_str(), 0600), 0);
        fs::create_symlink(outside / "root-only/secret", path);
        break;
    case Planted::HisPrivateFile:
        qvtest::writeFile(path, "his own bytes");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        break;
    }
    ASSERT_EQ(::lchown(path.c_str(), kPlanter, kSharedGroup), 0);
}

// Every plain file below the install (work area aside) is readable by the group.
std::vector<std::string> ShutOutOfTheGroup(const fs::path& install) {
    std::vector<std::string> out;
    for (auto e = fs::recursive_directory_iterator(install); e != fs::recursive_directory_iterator(); ++e) {
        if (e->path().filename() == "$Patch$") {
            e.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(e->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        const bool reaches = st.st_gid == kSharedGroup && (st.st_mode & S_IRGRP) != 0 &&
                             (!S_ISDIR(st.st_mode) || (st.st_mode & S_IXGRP) != 0);
        if (!reaches) out.push_back(fs::relative(e->path(), install).string());
    }
    return out;
}

// What a member of a shared install's group can put at a name (a pipe, a socket, a folder, one
// nested deeper than the run may hold descriptors, his link to a root-only file, a 0600 file
// of his own), where (a game file, a delta's source, the
// version file, the manifest), met by each road of qvupdate, run by root and by a second
// member: each run ends at once (never the time-out's 124); the check and the patch end on
// damage at the updater's own files naming it, a check-only verify reports the difference and
// changes nothing; the patch and the verify's repair end 0 at release 3 with every file a
// plain file the group can read; nothing outside the game folder is read or changed. Root
// reads a member's 0600 file, so to root it is a file of wrong bytes, not damage.
void RunDamageTable(std::optional<uid_t> runner) {
    struct Combination {
        At at;
        Road road;
    };
    const Combination combinations[] = {
        {At::GameFile, Road::Check},      {At::GameFile, Road::Repair},       {At::GameFile, Road::CheckOnly},
        {At::DeltaSource, Road::Patch},   {At::VersionFile, Road::Check},     {At::VersionFile, Road::Patch},
        {At::VersionFile, Road::Repair},  {At::VersionFile, Road::CheckOnly}, {At::Manifest, Road::Check},
        {At::Manifest, Road::Patch},      {At::Manifest, Road::Repair},       {At::Manifest, Road::CheckOnly},
        {At::Lock, Road::Patch},          {At::Lock, Road::Repair},           {At::Lock, Road::CheckOnly},
    };
    const Planted planted[] = {Planted::Pipe,    Planted::Socket, Planted::Folder, Planted::DeepFolder,
                               Planted::HisLink, Planted::HisPrivateFile};
    World w;
    for (const Combination& c : combinations) {
        for (const Planted p : planted) {
            const std::string what = std::string(NameOf(p)) + " at " + NameOf(c.at) + ", " + NameOf(c.road) +
                                     (runner ? " by a member" : " by root");
            SCOPED_TRACE(what);
            ASSERT_NO_FATAL_FAILURE(w.InstallRelease(c.road == Road::Patch ? 1 : 3));
            w.Share(kSharedGroup);
            const fs::path at = c.at == At::VersionFile ? w.VersionFile()
                                : c.at == At::Manifest  ? w.Manifest()
                                : c.at == At::Lock      ? w.install / "$Patch$.lock"
                                                        : w.install / "data/f1.dat";
            fs::remove_all(w.outside);
            fs::create_directories(w.outside);
            ASSERT_NO_FATAL_FAILURE(Plant(p, at, w.outside));
            const char kind = KindAt(at);
            const auto outside = Seen(w.outside, true);
            if (p == Planted::HisLink) {
                ASSERT_NO_FATAL_FAILURE(AgeAccessTime(w.outside / "root-only/secret"));
            }
            const auto outsideRead = Seen(w.outside, false);
            const bool damage = !(p == Planted::HisPrivateFile && !runner);
            const bool own = c.at == At::VersionFile || c.at == At::Manifest;
            const int expected = [&] {
                // The lock file: what holds no lock is replaced under the replacements' turn, a
                // folder with what is in it too (docs/platform.md).
                if (c.at == At::Lock) return 0;
                switch (c.road) {
                case Road::Check: return damage && c.at == At::VersionFile ? 1 : 0;
                case Road::Patch: return damage && own ? 1 : 0;
                case Road::Repair: return 0;
                case Road::CheckOnly: return !damage && c.at == At::VersionFile ? 0 : 3;
                }
                return -1;
            }();
            const auto started = std::chrono::steady_clock::now();
            const int files = p == Planted::DeepFolder ? kDeepRunFiles : 0;
            const auto out =
                c.road == Road::Check   ? w.RunAs(runner, kSharedGroup, "check", {}, "022", files)
                : c.road == Road::Patch ? w.RunAs(runner, kSharedGroup, "patch", {}, "022", files)
                : c.road == Road::Repair
                    ? w.RunAs(runner, kSharedGroup, "verify", {"--full", "1"}, "022", files)
                    : w.RunAs(runner, kSharedGroup, "verify", {"--full", "1", "--check-only", "1"}, "022", files);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started).count();
            std::printf("%s: exit %d in %lld ms\n", what.c_str(), out.exitCode, static_cast<long long>(ms));
            EXPECT_NE(out.exitCode, 124) << "waited for the time-out\n" << out.out << out.err;
            EXPECT_EQ(out.exitCode, expected) << out.out << out.err;
            EXPECT_EQ(Seen(w.outside, false), outsideRead) << "read outside the game folder";
            EXPECT_EQ(Seen(w.outside, true), outside) << "changed outside the game folder";
            if (expected == 1) {
                // Ended at once on the updater's own file, named; nothing replaced it.
                EXPECT_NE(out.out.find("error file: " + at.string() + "\n"), std::string::npos) << out.out;
                if (c.at == At::VersionFile) {
                    EXPECT_NE(out.out.find("result 15\nerror log: \\nRVI_D"), std::string::npos) << out.out;
                }
                EXPECT_EQ(KindAt(at), kind);
                continue;
            }
            if (c.road == Road::Check || c.road == Road::CheckOnly) {
                if (c.road == Road::CheckOnly && expected == 0) {
                    EXPECT_NE(out.out.find("verify done"), std::string::npos) << out.out;
                }
                EXPECT_EQ(KindAt(at), kind) << "a run that writes nothing changed the folder";
                continue;
            }
            EXPECT_NE(out.out.find("done: local version 3"), std::string::npos) << out.out;
            for (const auto& [path, file] : qvtest::SampleGameRelease(w.options, 3)) {
                if (file.content.empty()) continue;
                EXPECT_EQ(KindAt(w.install / path), 'f') << path;
                if (KindAt(w.install / path) == 'f') {
                    EXPECT_EQ(updatertest::Hex(qvtest::readFile(w.install / path)), updatertest::Hex(file.content))
                        << path;
                }
            }
            EXPECT_EQ(KindAt(w.VersionFile()), 'f');
            EXPECT_EQ(KindAt(w.Manifest()), 'f');
            if (KindAt(w.VersionFile()) == 'f') {
                EXPECT_NE(qvtest::readFile(w.VersionFile()).find("GlobalVersion=3"), std::string::npos);
            }
            EXPECT_EQ(ShutOutOfTheGroup(w.install), std::vector<std::string>{});
            EXPECT_EQ(LeftBeside(at), std::vector<std::string>{}) << "a folder moved aside was not removed";
        }
    }
}

TEST(UpdaterDamage, WhateverSitsAtANameEndsAtOnceAndIsRepairedByRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two members of a group";
    RunDamageTable(std::nullopt);
}

TEST(UpdaterDamage, WhateverSitsAtANameEndsAtOnceAndIsRepairedByAMember) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two members of a group";
    RunDamageTable(kOther);
}

// A co-player who patches a shared install with umask 077, and then another member's full
// verify: every file the patch placed and every folder it made stays the group's to read (and
// write), so the verify reads them all and ends 0 (before: the placed files were 0600 and the
// verify ended 15, "Permission denied"); a 0600 file a member left at a name the patch
// replaces does not pass its mode on.
TEST(UpdaterDamage, ACoPlayersUmaskNeverShutsTheGroupOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two members of a group";
    World w;
    w.Share(kSharedGroup);
    fs::remove_all(w.install / "data/sub");  // folders the patch makes anew
    ASSERT_NO_FATAL_FAILURE(Plant(Planted::HisPrivateFile, w.install / "data/f1.dat", w.outside));
    const auto patched = w.RunAs(kPlanter, kSharedGroup, "patch", {}, "077");
    ASSERT_EQ(patched.exitCode, 0) << patched.out << patched.err;
    EXPECT_EQ(ShutOutOfTheGroup(w.install), std::vector<std::string>{});
    const auto verified = w.RunAs(kOther, kSharedGroup, "verify", {"--full", "1"}, "077");
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("verify done: local version 3"), std::string::npos) << verified.out;
    EXPECT_EQ(ShutOutOfTheGroup(w.install), std::vector<std::string>{});
}

// A folder another member made at a game file's name and keeps to himself (0755, his file in
// it) is more than a second member may remove: his repair moves it aside under a fresh name,
// whole, and ends 0 at the release; the folder waits beside for its maker or root. Before,
// the repair ended 1 "Permission denied" for every member until root came.
TEST(UpdaterDamage, AFolderAMemberCannotEmptyIsMovedAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two members of a group";
    World w;
    ASSERT_NO_FATAL_FAILURE(w.InstallRelease(3));
    w.Share(kSharedGroup);
    const fs::path at = w.install / "data/f1.dat";
    ASSERT_NO_FATAL_FAILURE(Plant(Planted::Folder, at, w.outside));
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    const auto member = w.RunAs(kOther, kSharedGroup, "verify", {"--full", "1"});
    EXPECT_EQ(member.exitCode, 0) << member.out << member.err;
    EXPECT_NE(member.out.find("verify done: local version 3"), std::string::npos) << member.out;
    EXPECT_EQ(KindAt(at), 'f');
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(at.parent_path())) {
        if (e.path().filename().string().rfind("f1.dat.", 0) == 0) beside.push_back(e.path());
    }
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(qvtest::readFile(beside[0] / "his.txt"), "his");
    EXPECT_EQ(ShutOutOfTheGroup(w.install), std::vector<std::string>{});
}

// What a member can put at a name of the work area ("$Patch$"): the area itself, a release's
// work folder, its torrent and the torrent's download, the manifest's download, a download
// (a delta's, a whole file's), an unpacked delta, a staged file, the piece files; on the patch
// road (release 1 to 3, sequentially) and on the verify road (release 3 with a damaged file,
// whose repair fetches it with the full torrent). The work area holds only what the running
// player's runs make: whatever else is there, a 0600 file of his own too (to root as well), is
// damage, cleared and made anew. Every run, by root and by a second member, ends 0 well within
// 20 s at release 3 with plain files the group can read; nothing outside is read or changed,
// and no byte of the root-only file the link leads to lands in the game folder.
enum class WorkRoad { Patch, Verify };
struct WorkName {
    WorkRoad road;
    const char* what;
    std::vector<std::string> names;  // below the install folder
    bool folder = false;             // the names are folders'
};

const WorkName kWorkNames[] = {
    {WorkRoad::Patch, "the work area", {"$Patch$"}, true},
    {WorkRoad::Patch, "a release's work folder", {"$Patch$/2"}, true},
    {WorkRoad::Patch, "a release's torrent", {"$Patch$/2/Patch_SampleGame_1_2.torrent"}},
    {WorkRoad::Patch, "the torrent's download", {"$Patch$/2/Patch_SampleGame_1_2.torrent.zip"}},
    {WorkRoad::Patch, "the manifest's download", {"$Patch$/2/FileInfoMap_SampleGame_2.dat.zip"}},
    {WorkRoad::Patch, "the manifest", {"$Patch$/2/FileInfoMap_SampleGame_2.dat"}},
    {WorkRoad::Patch, "the torrent's folder", {"$Patch$/2/Patch"}, true},
    {WorkRoad::Patch, "a delta's download", {"$Patch$/2/Patch/1/data/f1.dat.dlt.zip"}},
    {WorkRoad::Patch, "a delta", {"$Patch$/2/Patch/1/data/f1.dat.dlt"}},
    {WorkRoad::Patch, "a delta's staged file", {"$Patch$/2/Patch/1/data/f1.dat"}},
    {WorkRoad::Patch, "a whole file's download", {"$Patch$/2/Patch/Zip/f18.bin.zip"}},
    {WorkRoad::Patch, "a staged file", {"$Patch$/2/Patch/Zip/f18.bin"}},
    {WorkRoad::Patch, "the piece files' folder", {"$Patch$/2/Patch_SampleGame_1_2.torrent.piece"}, true},
    {WorkRoad::Verify, "the work area", {"$Patch$"}, true},
    {WorkRoad::Verify, "a release's work folder", {"$Patch$/3"}, true},
    {WorkRoad::Verify, "a release's torrent", {"$Patch$/3/Full_SampleGame_3.torrent"}},
    {WorkRoad::Verify, "the torrent's download", {"$Patch$/3/Full_SampleGame_3.torrent.zip"}},
    {WorkRoad::Verify, "a download", {"$Patch$/3/Patch/Zip/data/f1.dat.zip"}},
    {WorkRoad::Verify, "a staged file", {"$Patch$/3/Patch/Zip/data/f1.dat"}},
    {WorkRoad::Verify,
     "the piece files",
     {"$Patch$/3/Full_SampleGame_3.torrent.piece/0", "$Patch$/3/Full_SampleGame_3.torrent.piece/1",
      "$Patch$/3/Full_SampleGame_3.torrent.piece/2", "$Patch$/3/Full_SampleGame_3.torrent.piece/3",
      "$Patch$/3/Full_SampleGame_3.torrent.piece/4", "$Patch$/3/Full_SampleGame_3.torrent.piece/5"}},
};

// The folders on relative's way below install, made as the member kPlanter makes them in a
// shared install (his, the group's, 2775) where missing.
void MakeHisWay(const fs::path& install, const std::string& relative) {
    fs::path at = install;
    const fs::path way = fs::path(relative).parent_path();
    for (const auto& part : way) {
        at /= part;
        if (fs::exists(fs::symlink_status(at))) continue;
        fs::create_directory(at);
        ASSERT_EQ(::lchown(at.c_str(), kPlanter, kSharedGroup), 0) << at;
        ASSERT_EQ(::chmod(at.c_str(), 02775), 0) << at;
    }
}

// Whether any plain file below install holds text.
bool AnyFileHolds(const fs::path& install, const std::string& text) {
    for (const auto& e : fs::recursive_directory_iterator(install)) {
        if (!fs::is_regular_file(e.symlink_status())) continue;
        if (qvtest::readFile(e.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

void RunWorkAreaDamageTable(std::optional<uid_t> runner) {
    const Planted planted[] = {Planted::Pipe, Planted::Socket, Planted::Folder, Planted::HisLink,
                               Planted::HisPrivateFile};
    World w;
    for (const WorkName& n : kWorkNames) {
        for (const Planted p : planted) {
            const bool patch = n.road == WorkRoad::Patch;
            const std::string what = std::string(NameOf(p)) + " at " + n.what + ", " + (patch ? "patch" : "verify --full") +
                                     (runner ? " by a member" : " by root");
            SCOPED_TRACE(what);
            ASSERT_NO_FATAL_FAILURE(w.InstallRelease(patch ? 1 : 3));
            if (!patch) qvtest::writeFile(w.install / "data/f1.dat", "damaged");
            w.Share(kSharedGroup);
            fs::remove_all(w.outside);
            fs::create_directories(w.outside);
            for (const std::string& name : n.names) {
                ASSERT_NO_FATAL_FAILURE(MakeHisWay(w.install, name));
                ASSERT_NO_FATAL_FAILURE(Plant(p, w.install / name, w.outside));
            }
            const auto outside = Seen(w.outside, true);
            if (p == Planted::HisLink) {
                ASSERT_NO_FATAL_FAILURE(AgeAccessTime(w.outside / "root-only/secret"));
            }
            const auto outsideRead = Seen(w.outside, false);
            const auto started = std::chrono::steady_clock::now();
            const auto out = patch ? w.RunAs(runner, kSharedGroup, "patch", {})
                                   : w.RunAs(runner, kSharedGroup, "verify", {"--full", "1"});
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started).count();
            std::printf("%s: exit %d in %lld ms\n", what.c_str(), out.exitCode, static_cast<long long>(ms));
            EXPECT_LT(ms, 20000) << out.out << out.err;
            EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
            EXPECT_NE(out.out.find("done: local version 3"), std::string::npos) << out.out;
            EXPECT_EQ(Seen(w.outside, false), outsideRead) << "read outside the game folder";
            EXPECT_EQ(Seen(w.outside, true), outside) << "changed outside the game folder";
            EXPECT_FALSE(AnyFileHolds(w.install, "root-only secret")) << "a root-only file's bytes in the game folder";
            for (const std::string& name : n.names) {
                const char kind = KindAt(w.install / name);
                // A folder he made in a shared install is one the player may fill: the run works in it.
                if (p == Planted::Folder && n.folder) continue;
                if (p == Planted::HisPrivateFile) {
                    EXPECT_TRUE(kind != 'f' || qvtest::readFile(w.install / name) != "his own bytes") << name;
                } else {
                    EXPECT_NE(kind, p == Planted::Pipe     ? 'p'
                                    : p == Planted::Socket ? 's'
                                    : p == Planted::Folder ? 'd'
                                                           : 'l')
                        << name;
                }
            }
            for (const auto& [path, file] : qvtest::SampleGameRelease(w.options, 3)) {
                if (file.content.empty()) continue;
                EXPECT_EQ(KindAt(w.install / path), 'f') << path;
                if (KindAt(w.install / path) == 'f') {
                    EXPECT_EQ(updatertest::Hex(qvtest::readFile(w.install / path)), updatertest::Hex(file.content))
                        << path;
                }
            }
            EXPECT_EQ(KindAt(w.VersionFile()), 'f');
            if (KindAt(w.VersionFile()) == 'f') {
                EXPECT_NE(qvtest::readFile(w.VersionFile()).find("GlobalVersion=3"), std::string::npos);
            }
            EXPECT_EQ(ShutOutOfTheGroup(w.install), std::vector<std::string>{});
        }
    }
}

TEST(UpdaterDamage, WhateverSitsInTheWorkAreaIsClearedByRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two members of a group";
    RunWorkAreaDamageTable(std::nullopt);
}

TEST(UpdaterDamage, WhateverSitsInTheWorkAreaIsClearedByAMember) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two members of a group";
    RunWorkAreaDamageTable(kOther);
}

// A patch that ends midway leaves its work area behind: root's (stopped where a plain file
// stands in place of a release's folder) with its downloads, torrents and 0600 staged files,
// and a member's killed while it downloads. Another member's patch then ends 0 at release 3:
// what the earlier run left is another user's, cleared and fetched again, never a failure
// ("Permission denied").
TEST(UpdaterDamage, APatchEndedMidwayThenAnotherMembersPatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two members of a group";
    World w;
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "a member's patch killed" : "root's patch stopped");
        ASSERT_NO_FATAL_FAILURE(w.InstallRelease(1));
        w.Share(kSharedGroup);
        if (killed) {
            const fs::path prog = w.dir.path() / "prog";
            if (!fs::exists(prog / "qvupdate")) {
                qvtest::copyInto(prog, {qvtest::binPath("qvupdate"), qvtest::binPath("QVUpdater.so"),
                                        qvtest::binPath("libqvcore.so")});
            }
            fs::permissions(w.dir.path(), fs::perms(0755));
            fs::permissions(prog, fs::perms(0755));
            // The server's downloads slowed to a crawl, so the patch is still at them when it is killed.
            const pid_t pid = qvtest::spawnChild(
                {"setpriv", "--reuid=" + std::to_string(kPlanter), "--regid=" + std::to_string(kPlanter),
                 "--groups=" + std::to_string(kSharedGroup), "env", "LD_LIBRARY_PATH=" + prog.string(),
                 (prog / "qvupdate").string(), "patch", "--game", kGame, "--dir", w.install.string(), "--server",
                 w.server.endpoint(), "--http-limit", "4096"});
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(qvtest::waitFor([&] { return fs::exists(w.install / "$Patch$/2/Patch"); }));
            ::kill(pid, SIGKILL);
            qvtest::waitChild(pid);
        } else {
            fs::remove_all(w.install / "data/sub/deep");
            qvtest::writeFile(w.install / "data/sub/deep", "not a folder");
            const auto stopped = w.RunAs(std::nullopt, kSharedGroup, "patch", {}, "077");
            ASSERT_EQ(stopped.exitCode, 1) << stopped.out << stopped.err;
            fs::remove(w.install / "data/sub/deep");
        }
        ASSERT_TRUE(fs::exists(w.install / "$Patch$/2"));
        const auto out = w.RunAs(kOther, kSharedGroup, "patch", {});
        EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
        EXPECT_NE(out.out.find("patch done: local version 3"), std::string::npos) << out.out;
        for (const auto& [path, file] : qvtest::SampleGameRelease(w.options, 3)) {
            if (!file.content.empty()) {
                EXPECT_EQ(qvtest::readFile(w.install / path), file.content) << path;
            }
        }
        EXPECT_EQ(ShutOutOfTheGroup(w.install), std::vector<std::string>{});
    }
}

}  // namespace
