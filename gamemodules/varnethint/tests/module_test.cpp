// VarnethIntUpdater.so loaded as the wrapper loads it, against the scripted channel feed
// server: the channel orders, the files and version files they leave, the swap of the
// game executable, the packing, hostile input, and stop during a blocked receive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "gamemodules/interface/game_updater_binding.h"
#include "gamemodules/interface/game_updater_module.h"
#include "gamemodules/interface/tests/module_events.h"
#include "gamemodules/interface/tests/planted_links.h"
#include "platform/files.h"
#include "platform/library_loader.h"
#include "platform/text_codec.h"
#include "tests/support/channel_feed_server.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using qvtest::ChannelFeedServer;

namespace {

std::string Le(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

class VarnethModule : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The module reads only the settings beside it: a copy of it in the test's folder,
        // where Settings() writes them.
        qvtest::copyInto(m_src.path(), {qvtest::binPath("VarnethIntUpdater.so")});
        m_lib = qv::LoadedLibrary::Load(m_src.path().string(), "VarnethIntUpdater.dll", error);
        ASSERT_TRUE(m_lib) << error;
        ASSERT_TRUE(m_api.Bind(*m_lib));
        ASSERT_TRUE(m_lib->Bind("qvPauseUpdater", m_pause));
        fs::create_directories(m_game.path());
        qvtest::writeFile(m_game / "time.dat", Le(10));
        qvtest::writeFile(m_game / "restime.dat", Le(20));
        qvtest::writeFile(m_game / "varneth.exe", "old program");
        qvtest::writeFile(m_src / "dummy", "");
    }
    void Settings(const std::string& more = "", uint16_t port = 0, const std::string& key = "Qv1Pk7Zx") {
        const fs::path path = m_src / "VarnethIntUpdater.ini";
        qvtest::writeFile(path, "[Channel]\nPort=" + std::to_string(port != 0 ? port : m_server.port()) +
                                    "\nTrailerWaitMs=300\n[Pack]\nKey=" + key + "\n" + more);
    }

    std::string Gz(const std::string& content) {
        qvtest::writeFile(m_src / "f", content);
        auto r = qvtest::runCommand({"gzip", "-c", "-n", (m_src / "f").string()});
        EXPECT_EQ(r.exitCode, 0);
        return r.out;
    }

    void* Create() {
        GameUpdaterCreateBlock block{};
        block.m_header1 = 1;
        block.m_context = &m_events;
        block.m_callback = &qvtest::ModuleEvents::Record;
        std::u16string dir;
        qv::Utf8ToUtf16(m_game.path().string() + "/", dir);
        std::memcpy(block.m_gameDir, dir.c_str(), (dir.size() + 1) * 2);
        std::strcpy(block.m_serverHost, "127.0.0.1");
        block.m_serverPort = 1;
        return m_api.create(&block);
    }

    // Runs an update to its end (the worker's own end).
    // One delivery (a count and its file records), then an empty one, to a new instance run
    // to its end.
    void DeliverAndRun(const std::string& delivery) {
        m_server.addReply({delivery});
        m_server.addReply({ChannelFeedServer::Count(0)});
        Run(Create());
    }
    void Run(void* handle) {
        ASSERT_EQ(m_api.start(handle), 0);
        ASSERT_TRUE(qvtest::waitFor([&] {
            std::lock_guard<std::mutex> guard(m_events.lock);
            return !m_events.lines.empty() && (m_events.lines.back() == "업데이트가 중단되었습니다." ||
                                               m_events.finished > 0);
        }));
        EXPECT_EQ(m_api.remove(handle), 0);
    }

    uint32_t Version(const std::string& file) {
        const std::string bytes = qvtest::readFile(m_game / file);
        EXPECT_EQ(bytes.size(), 4u) << file;
        uint32_t v = 0;
        std::memcpy(&v, bytes.data(), 4);
        return v;
    }

    std::map<std::string, std::string> Tree() {
        std::map<std::string, std::string> tree;
        for (const auto& e : fs::recursive_directory_iterator(m_game.path())) {
            if (e.is_regular_file()) {
                tree[fs::relative(e.path(), m_game.path()).string()] = qvtest::sha1sumOf(e.path());
            }
        }
        return tree;
    }
    std::string Sha1(const std::string& content) {
        qvtest::writeFile(m_src / "sha", content);
        return qvtest::sha1sumOf(m_src / "sha");
    }

    std::unique_ptr<qv::LoadedLibrary> m_lib;
    qv::GameUpdaterBinding m_api;
    qvHandleFn m_pause = nullptr;
    qvtest::TempDir m_game, m_src;
    ChannelFeedServer m_server;
    qvtest::ModuleEvents m_events{0xFFFF};  // the module carries more than the code
};

}  // namespace

// Without an announcement the run asks channels 1 and 3, writes no server id, swaps in
// the delivered program and packs what arrived.
TEST_F(VarnethModule, ChannelsOneAndThreeWithoutAnnouncement) {
    Settings();
    m_server.addReply({ChannelFeedServer::Count(3) +
                       ChannelFeedServer::File("varneth.new", Gz("new program"), 11) +
                       ChannelFeedServer::File("Sprite/ab", Gz("sprite ab"), 12) +
                       ChannelFeedServer::File("Tile\\t.til", Gz("tile"), 13)});
    m_server.addReply({ChannelFeedServer::Count(1) + ChannelFeedServer::File("Kesa\\x.dat", Gz("kesa x"), 31)});
    void* handle = Create();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(m_events.failures.empty());
    Run(handle);
    EXPECT_EQ(m_server.versions(), (std::vector<uint32_t>{10, 0}));
    EXPECT_EQ(m_events.finished, 1);
    EXPECT_EQ(m_events.lines.back(), "바르네스를 실행 하려면 '게임시작'을 누르십시오.");
    const auto tree = Tree();
    const std::map<std::string, std::string> expected = {
        {"time.dat", Sha1(Le(13))},
        {"restime.dat", Sha1(Le(20))},
        {"Kesa/KStime.dat", Sha1(Le(31))},
        {"Kesa/x.dat", Sha1("kesa x")},
        {"varneth.exe", Sha1("new program")},
        {"varneth.old", Sha1("old program")},
        {"Sprite03.pak", Sha1("sprite ab")},
        {"Sprite03.idx", Sha1(Le(1) + Le(0) + "ab" + std::string(18, '\0') + Le(9))},
        {"Tile.pak", Sha1("tile")},
        {"Tile.idx", Sha1(Le(1) + Le(0) + "t.til" + std::string(15, '\0') + Le(4))},
    };
    EXPECT_EQ(tree, expected);
    // The five pack steps counted (the record outlives the instance: it is the module's).
    static int any;
    EXPECT_EQ(GameUpdaterLoad(m_api.downloadInfo(&any)->m_done), 5);
}

// Only the settings beside the module count: a file the environment names (the old test
// switch) is not read, and the shipped module holds no such name.
TEST_F(VarnethModule, ReadsOnlyTheSettingsBesideIt) {
    Settings();
    qvtest::writeFile(m_src / "elsewhere.ini", "[Channel]\nPort=1\n");
    ::setenv("QV_VARNETHINT_SETTINGS", (m_src / "elsewhere.ini").c_str(), 1);
    m_server.addReply({ChannelFeedServer::Count(0)});
    m_server.addReply({ChannelFeedServer::Count(0)});
    Run(Create());
    ::unsetenv("QV_VARNETHINT_SETTINGS");
    EXPECT_EQ(m_server.versions(), (std::vector<uint32_t>{10, 0}));
    EXPECT_EQ(m_events.finished, 1);
    EXPECT_EQ(qvtest::readFile(qvtest::binPath("VarnethIntUpdater.so")).find("QV_VARNETHINT_SETTINGS"),
              std::string::npos);
}

TEST_F(VarnethModule, AnnouncementWithTrailerEndsAfterChannelTwo) {
    Settings();
    m_server.addReply({ChannelFeedServer::Announcement(2, 3) + ChannelFeedServer::Count(0)});
    m_server.addReply({ChannelFeedServer::Count(1) + ChannelFeedServer::File("a.txt", Gz("A"), 21) +
                       ChannelFeedServer::Trailer(2)});
    void* handle = Create();
    Run(handle);
    EXPECT_EQ(m_server.versions(), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(Version("restime.dat"), 21u);
    EXPECT_EQ(Version("serverid.dat"), 3u);
    EXPECT_EQ(qvtest::readFile(m_game / "a.txt"), "A");
    EXPECT_EQ(m_events.finished, 1);
}

TEST_F(VarnethModule, AnnouncementWithoutTrailerRunsAllFourChannels) {
    Settings();
    m_server.addReply({ChannelFeedServer::Announcement(4, 7) + ChannelFeedServer::Count(0)});
    m_server.addReply({ChannelFeedServer::Count(1) + ChannelFeedServer::File("b.txt", Gz("B"), 22)});  // no trailer
    m_server.addReply({ChannelFeedServer::Count(1) + ChannelFeedServer::File("Kesa/KStile/k.til", Gz("K"), 32)});
    m_server.addReply({ChannelFeedServer::Count(0) + ChannelFeedServer::Trailer(0)});
    void* handle = Create();
    Run(handle);
    EXPECT_EQ(m_server.versions(), (std::vector<uint32_t>{10, 20, 0, 0}));
    EXPECT_EQ(Version("Kesa/KStime.dat"), 32u);
    EXPECT_EQ(Version("serverid.dat"), 7u);
    // The content set was packed too.
    EXPECT_TRUE(fs::exists(m_game / "Kesa/KStile.idx"));
    EXPECT_FALSE(fs::exists(m_game / "Kesa/KStile/k.til"));
    EXPECT_EQ(m_events.finished, 1);
}

TEST_F(VarnethModule, HostileInputEndsTheRunAsABrokenConnection) {
    struct Case {
        const char* name;
        std::string reply;
        bool closeAfter;
    } cases[] = {
        {"name with ..", ChannelFeedServer::Count(1) + ChannelFeedServer::File("../evil", "x", 1), false},
        {"absolute name", ChannelFeedServer::Count(1) + ChannelFeedServer::File("/tmp/evil", "x", 1), false},
        {"name length 0", ChannelFeedServer::Count(1) + std::string(1, '\0'), false},
        {"size 0", ChannelFeedServer::Count(1) + std::string("\x01q", 2) + ChannelFeedServer::BigEndian(0), false},
        {"dropped mid-file", ChannelFeedServer::Count(1) + std::string("\x01q", 2) +
                                 ChannelFeedServer::BigEndian(100) + "abc", true},
    };
    for (const Case& c : cases) {
        m_events.lines.clear();
        m_events.failures.clear();
        m_events.finished = 0;
        ChannelFeedServer server;
        const fs::path path = m_src / "VarnethIntUpdater.ini";
        qvtest::writeFile(path, "[Channel]\nPort=" + std::to_string(server.port()) + "\n");
        server.addReply({c.reply, c.closeAfter});
        void* handle = Create();
        Run(handle);
        EXPECT_EQ(m_events.failures, std::vector<int>{101}) << c.name;
        EXPECT_EQ(m_events.finished, 0) << c.name;
        EXPECT_FALSE(fs::exists(m_game.path().parent_path() / "evil")) << c.name;
        EXPECT_EQ(qvtest::readFile(m_game / "time.dat"), Le(10)) << c.name;
        EXPECT_FALSE(fs::exists(m_game / "q.gz")) << c.name;  // no partial download stays
    }
    // A trailer count over 256 values is refused the same way.
    ChannelFeedServer server;
    const fs::path path = m_src / "VarnethIntUpdater.ini";
    qvtest::writeFile(path, "[Channel]\nPort=" + std::to_string(server.port()) + "\n");
    server.addReply({ChannelFeedServer::Announcement(2, 1) + ChannelFeedServer::Count(0)});
    server.addReply({ChannelFeedServer::Count(0) + ChannelFeedServer::Trailer(257)});
    m_events.failures.clear();
    m_events.lines.clear();
    Run(Create());
    EXPECT_EQ(m_events.failures, std::vector<int>{101});
}

TEST_F(VarnethModule, StopEndsABlockedReceiveAtOnce) {
    Settings();  // the receive time-out stays at its default of hours
    void* handle = Create();
    ASSERT_EQ(m_api.start(handle), 0);
    EXPECT_EQ(m_api.start(handle), 4);  // one worker at a time
    ASSERT_TRUE(qvtest::waitFor([&] { return m_server.versions().size() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(m_api.stop(handle), 0);
        stopped.store(true);
    });
    EXPECT_TRUE(qvtest::waitFor([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_EQ(m_api.stop(handle), 4);
    EXPECT_EQ(m_pause(handle), 9);
    EXPECT_TRUE(m_events.failures.empty());
    EXPECT_EQ(m_events.lines.back(), "업데이트가 중단되었습니다.");
    EXPECT_EQ(m_api.remove(handle), 0);
}

TEST_F(VarnethModule, MissingGameStateAndNullHandles) {
    Settings();
    fs::remove(m_game / "restime.dat");
    void* handle = Create();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(m_events.failures, std::vector<int>{100});  // sent before create returned
    EXPECT_EQ(m_api.remove(handle), 0);
    EXPECT_EQ(m_api.start(nullptr), 2);
    EXPECT_EQ(m_api.stop(nullptr), 2);
    EXPECT_EQ(m_api.remove(nullptr), 2);
    EXPECT_EQ(m_api.downloadInfo(nullptr), nullptr);
    EXPECT_EQ(m_api.create(nullptr), nullptr);
}

// A file that fails (a damaged CRC, a refused stored name, an output or an announced size
// over MaxFileBytes) fails the run: the channel keeps the version of its last good file,
// so the next run fetches the failed one again, and nothing of it is left or packed.
TEST_F(VarnethModule, AFailedFileFailsTheRunAndNeverReachesAnArchive) {
    constexpr size_t kCap = 1 << 20;
    const std::string good = Gz("tile b content");
    std::string badCrc = good;
    badCrc[badCrc.size() - 8] ^= 0x55;
    std::string badName = good.substr(0, 10) + "../x" + std::string(1, '\0') + good.substr(10);
    badName[3] = static_cast<char>(badName[3] | 0x08);
    const std::string bomb = Gz(std::string(4 * kCap, '\0'));
    ASSERT_LT(bomb.size(), kCap / 100);
    struct Case {
        const char* name;
        std::string file;  // the second file of channel 1, after a good one
    } cases[] = {
        {"damaged CRC-32", ChannelFeedServer::File("Tile/b.til", badCrc, 12)},
        {"refused stored name", ChannelFeedServer::File("Tile/b.til", badName, 12)},
        {"output over the cap", ChannelFeedServer::File("Tile/b.til", bomb, 12)},
        {"announced over the cap",
         std::string("\x0A", 1) + "Tile/b.til" + ChannelFeedServer::BigEndian(kCap + 1) + "abc"},
    };
    for (const Case& c : cases) {
        m_events.lines.clear();
        m_events.failures.clear();
        m_events.finished = 0;
        fs::remove_all(m_game / "Tile");
        qvtest::writeFile(m_game / "time.dat", Le(10));
        ChannelFeedServer server;
        Settings("[Files]\nMaxFileBytes=" + std::to_string(kCap) + "\n", server.port());
        server.addReply({ChannelFeedServer::Count(2) + ChannelFeedServer::File("Tile/a.til", Gz("tile a"), 11) +
                         c.file});
        Run(Create());
        EXPECT_EQ(m_events.failures, std::vector<int>{101}) << c.name;
        EXPECT_EQ(m_events.finished, 0) << c.name;
        EXPECT_EQ(qvtest::readFile(m_game / "time.dat"), Le(11)) << c.name;
        EXPECT_EQ(qvtest::readFile(m_game / "Tile/a.til"), "tile a") << c.name;
        EXPECT_FALSE(fs::exists(m_game / "Tile.pak")) << c.name;
        EXPECT_FALSE(fs::exists(m_game / "Tile.idx")) << c.name;
        for (const auto& e : fs::recursive_directory_iterator(m_game.path())) {
            EXPECT_NE(e.path().filename(), "b.til") << c.name;
            EXPECT_NE(e.path().extension(), ".gz") << c.name << " " << e.path();
            EXPECT_NE(e.path().extension(), ".part") << c.name << " " << e.path();
            if (e.is_regular_file()) {
                EXPECT_LE(e.file_size(), kCap) << c.name << " " << e.path();
            }
        }
    }
}

// Without a pack key only the encrypted archive (Text) waits: its files stay loose, while
// the other groups are packed and the run ends well.
TEST_F(VarnethModule, WithoutAPackKeyOnlyTheEncryptedArchiveWaits) {
    Settings("", 0, "");
    DeliverAndRun(ChannelFeedServer::Count(2) + ChannelFeedServer::File("Text/t.txt", Gz("text"), 11) +
                  ChannelFeedServer::File("Tile/t.til", Gz("tile"), 12));
    EXPECT_EQ(m_events.finished, 1);
    EXPECT_EQ(qvtest::readFile(m_game / "Text/t.txt"), "text");
    EXPECT_FALSE(fs::exists(m_game / "Text.idx"));
    EXPECT_EQ(qvtest::readFile(m_game / "Tile.pak"), "tile");
    EXPECT_FALSE(fs::exists(m_game / "Tile/t.til"));
}

// The delivered program takes the old one's place with its permission bits, and so does a
// file decompressed over another: an executable stays one, a private file private. Never the
// set-user-ID, set-group-ID or sticky bit of what was there: in a shared install that may be
// a file another member of the group put down, and the new program, root's, would run as root.
class VarnethModuleReplacing : public VarnethModule, public testing::WithParamInterface<unsigned> {};

TEST_P(VarnethModuleReplacing, ReplacedProgramsKeepTheirPermissionBitsOnly) {
    const unsigned planted = GetParam();
    Settings();
    fs::create_directories(m_game / "tools");
    qvtest::writeFile(m_game / "tools/run.sh", "old");
    ASSERT_EQ(::chmod((m_game / "varneth.exe").c_str(), planted), 0);
    ASSERT_EQ(::chmod((m_game / "tools/run.sh").c_str(), planted), 0);
    DeliverAndRun(ChannelFeedServer::Count(2) + ChannelFeedServer::File("varneth.new", Gz("new program"), 11) +
                  ChannelFeedServer::File("tools/run.sh", Gz("new run"), 12));
    EXPECT_EQ(m_events.finished, 1);
    EXPECT_EQ(qvtest::readFile(m_game / "varneth.exe"), "new program");
    EXPECT_EQ(qvtest::readFile(m_game / "tools/run.sh"), "new run");
    for (const char* placed : {"varneth.exe", "tools/run.sh"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((m_game / placed).c_str(), &st), 0) << placed;
        EXPECT_EQ(st.st_mode & 07777, planted & 0777) << placed << ", planted " << std::oct << planted;
    }
}

INSTANTIATE_TEST_SUITE_P(PlantedModes, VarnethModuleReplacing, testing::Values(0755u, 0700u, 04755u, 06777u, 01777u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Mode%04o", info.param);
                             return std::string(name);
                         });

// A file announced and decompressed at exactly MaxFileBytes is taken (input without the
// gzip magic passes through unchanged, so its output is as long as its announcement).
TEST_F(VarnethModule, AFileAtTheCapIsTaken) {
    constexpr size_t kCap = 1 << 20;
    Settings("[Files]\nMaxFileBytes=" + std::to_string(kCap) + "\n");
    DeliverAndRun(ChannelFeedServer::Count(1) + ChannelFeedServer::File("Tile/c.til", std::string(kCap, 'z'), 11));
    EXPECT_EQ(m_events.finished, 1);
    EXPECT_TRUE(m_events.failures.empty());
    EXPECT_EQ(fs::file_size(m_game / "Tile.pak"), kCap);
    EXPECT_EQ(Version("time.dat"), 11u);
}

// A stop that lands while a file is being received (its name read, its size not yet there)
// leaves no work file: the ".gz" goes with the stop, the game's own file stays.
TEST_F(VarnethModule, AStopInTheMiddleOfAFileLeavesNoWorkFile) {
    Settings();
    fs::create_directories(m_game / "Tile");
    qvtest::writeFile(m_game / "Tile/t.til", "old tile");
    const std::string file = ChannelFeedServer::File("Tile/t.til", Gz("new tile"), 5);
    m_server.addReply({ChannelFeedServer::Count(1) + file.substr(0, 1 + std::strlen("Tile/t.til"))});
    void* handle = Create();
    ASSERT_EQ(m_api.start(handle), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return fs::exists(m_game / "Tile/t.til.gz"); }));
    EXPECT_EQ(m_api.stop(handle), 0);
    EXPECT_FALSE(fs::exists(m_game / "Tile/t.til.gz"));
    EXPECT_EQ(qvtest::readFile(m_game / "Tile/t.til"), "old tile");
    EXPECT_TRUE(m_events.failures.empty());
    EXPECT_EQ(m_api.remove(handle), 0);
}

// The caller of this module waits for the run's end event whatever the start returned, so
// a worker that cannot be started must end the run itself.
TEST_F(VarnethModule, AWorkerThatCannotStartEndsTheRun) {
    Settings();
    void* handle = Create();
    ASSERT_NE(handle, nullptr);
    {
        qvtest::ThreadStartsFail noThreads;
        EXPECT_EQ(m_api.start(handle), 4);
    }
    EXPECT_EQ(m_events.failures, std::vector<int>{kGameUpdaterErrorInternal});
    EXPECT_EQ(m_server.connections(), 0);
    ASSERT_EQ(m_api.start(handle), 0);  // a later start, with threads to be had, runs
    EXPECT_EQ(m_api.remove(handle), 0);
}

// When memory runs out while a file is received (its 32 KiB receive buffer), the worker's
// catch-all ends the run with event 17 {1} and no ".gz" stays in the game.
TEST_F(VarnethModule, MemoryRunningOutLeavesNoWorkFile) {
    Settings();
    fs::create_directories(m_game / "Tile");
    qvtest::writeFile(m_game / "Tile/t.til", "old tile");
    m_server.addReply({ChannelFeedServer::Count(1) + ChannelFeedServer::File("Tile/t.til", Gz("new tile"), 5)});
    void* handle = Create();
    ASSERT_NE(handle, nullptr);
    bool ended = false;
    {
        qvtest::FailAllocationsFrom noBigBlocks(32768);  // the receive buffer's size
        ASSERT_EQ(m_api.start(handle), 0);
        ended = qvtest::waitFor([&] {
            std::lock_guard<std::mutex> guard(m_events.lock);
            return !m_events.failures.empty();
        });
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(m_events.failures, std::vector<int>{kGameUpdaterErrorInternal});
    EXPECT_FALSE(fs::exists(m_game / "Tile/t.til.gz"));
    EXPECT_EQ(qvtest::readFile(m_game / "Tile/t.til"), "old tile");
    EXPECT_EQ(m_api.remove(handle), 0);
}

// A game sub-folder the player replaced by a link: the player's own link is written through
// as meant; another user's stops the update at the file sent into it, with the link refused
// as the run's failure and its path in the last status line; nothing lands outside and the
// channel keeps its version. A file-size limit fails the run as a write naming the file.
TEST_F(VarnethModule, AFileThatCannotBeWrittenSaysWhy) {
    struct Case {
        const char* name;
        bool link;      // Tile linked to an outside folder
        bool others;    // the link belongs to another user
        bool sizeLimit; // writes past 64 KiB fail (EFBIG)
        int failure;    // 0: the run ends well
    };
    const Case cases[] = {
        {"the player's own link", true, false, false, 0},
        {"another user's link", true, true, false, kGameUpdaterErrorLinkRefused},
        {"a file-size limit", false, false, true, kGameUpdaterErrorWriteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.others && ::geteuid() != 0) continue;  // giving a link away needs root
        qvtest::TempDir outside;
        fs::remove_all(m_game / "Tile");
        if (c.link) fs::create_directory_symlink(outside.path(), m_game / "Tile");
        if (c.others) {
            ASSERT_EQ(::lchown((m_game / "Tile").c_str(), 65534, 65534), 0);
        }
        qvtest::writeFile(m_game / "time.dat", Le(10));
        m_events.failures.clear();
        m_events.lines.clear();
        m_events.finished = 0;
        Settings();
        const std::string gz = Gz(c.sizeLimit ? qvtest::randomBytes(256 * 1024, 5) : std::string("tile a"));
        rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        if (c.sizeLimit) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = old;
            limit.rlim_cur = 64 * 1024;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        DeliverAndRun(ChannelFeedServer::Count(1) + ChannelFeedServer::File("Tile/a.til", gz, 11));
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        if (c.failure == 0) {
            EXPECT_TRUE(m_events.failures.empty()) << ::testing::PrintToString(m_events.lines);
            EXPECT_EQ(Version("time.dat"), 11u);
            EXPECT_TRUE(fs::is_symlink(m_game / "Tile"));
            continue;
        }
        EXPECT_EQ(m_events.failures, std::vector<int>{c.failure});
        const std::string named = c.link ? (m_game / "Tile").string() : (m_game / "Tile/a.til.gz").string();
        EXPECT_NE(std::find(m_events.lines.begin(), m_events.lines.end(), named), m_events.lines.end())
            << ::testing::PrintToString(m_events.lines);
        if (c.link) {
            EXPECT_TRUE(fs::is_empty(outside.path()));
            EXPECT_TRUE(fs::is_symlink(m_game / "Tile"));
        }
        EXPECT_EQ(Version("time.dat"), 10u);
    }
}

// What a member of the game folder's group can plant for a run as root at a version file:
// his link (at the file, or in place of its folder) to a root-only file, or a pipe. Nothing
// is read through it: it counts as no version file (time.dat: the game's state is missing,
// 100; a content set's: version 0), the run says which file and why, and a pipe never holds
// the module's creation. The player's own link is still read.
TEST_F(VarnethModule, AVersionFileThatIsAnotherUsersLinkOrAPipeCountsAsNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
    struct Case {
        const char* name;
        const char* planted;  // below the game folder
        enum { OthersLink, OthersFolderLink, Pipe, OwnLink } kind;
        int failure;                  // 0: the run goes on
        std::vector<uint32_t> sent;   // the versions the server got
    };
    const Case cases[] = {
        {"another user's link at time.dat", "time.dat", Case::OthersLink, 100, {}},
        {"another user's link in place of Kesa", "Kesa", Case::OthersFolderLink, 0, {10, 0}},
        {"a pipe at time.dat", "time.dat", Case::Pipe, 100, {}},
        {"a pipe at Kesa/KStime.dat", "Kesa/KStime.dat", Case::Pipe, 0, {10, 0}},
        {"the player's own link at time.dat", "time.dat", Case::OwnLink, 0, {10, 0}},
    };
    Settings();
    uint32_t secretVersion = 0;
    std::memcpy(&secretVersion, qvtest::kRootOnlyText.data(), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir scratch;
        const fs::path at = m_game / c.planted;
        fs::create_directories(m_game / "Kesa");
        fs::remove_all(at);
        switch (c.kind) {
        case Case::OthersLink:
            ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(scratch.path(), "secret")));
            break;
        case Case::OthersFolderLink:
            ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(scratch.path(), "KStime.dat").parent_path()));
            break;
        case Case::Pipe:
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
            break;
        case Case::OwnLink:
            qvtest::writeFile(scratch.path() / "time.dat", Le(10));
            fs::create_symlink(scratch.path() / "time.dat", at);
            break;
        }
        {
            std::lock_guard<std::mutex> guard(m_events.lock);
            m_events.lines.clear();
            m_events.failures.clear();
            m_events.finished = 0;
        }
        const size_t before = m_server.versions().size();
        std::atomic<void*> handle{nullptr};
        std::atomic<bool> created{false};
        std::thread create([&] {
            handle = Create();
            created = true;
        });
        const bool prompt = qvtest::waitFor([&] { return created.load(); }, std::chrono::seconds(10));
        if (!prompt && c.kind == Case::Pipe) {
            const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked reader go
            if (writer >= 0) ::close(writer);
        }
        create.join();
        EXPECT_TRUE(prompt) << "the module's creation waited on what was planted";
        if (m_events.failures.empty()) {
            m_server.addReply({ChannelFeedServer::Count(0)});
            m_server.addReply({ChannelFeedServer::Count(0)});
            Run(handle);
        } else {
            EXPECT_EQ(m_api.remove(handle), 0);
        }
        EXPECT_EQ(m_events.failures, c.failure == 0 ? std::vector<int>{} : std::vector<int>{c.failure});
        const std::vector<uint32_t> all = m_server.versions();
        EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent);
        EXPECT_EQ(std::count(all.begin(), all.end(), secretVersion), 0) << "a root-only byte reached the server";
        const bool named = std::any_of(m_events.lines.begin(), m_events.lines.end(), [&](const std::string& line) {
            return line == at.string();
        });
        EXPECT_EQ(named, c.kind != Case::OwnLink) << ::testing::PrintToString(m_events.lines);
        EXPECT_TRUE(qvtest::FilesHolding(m_game.path(), "secret line").empty());
        fs::remove_all(at);
        qvtest::writeFile(m_game / "time.dat", Le(10));
    }
}

// A received file moved aside while it still arrives, and another user's link to a root-only
// gzip put at its name: the module decompresses what it received, through the descriptor it
// wrote, never the file at the name; nothing of the root-only file reaches the game.
TEST_F(VarnethModule, AReceivedFileIsReadBackThroughTheDescriptorItWasWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
    Settings();
    qvtest::TempDir scratch;
    const fs::path secret = qvtest::RootOnlyFile(scratch.path(), "secret.gz", Gz(qvtest::kRootOnlyText));
    const std::string gz = Gz("tile from the server");
    ChannelFeedServer::Reply reply{ChannelFeedServer::Count(1) + ChannelFeedServer::File("Tile/t.til", gz, 11)};
    reply.pauseAt = 4 + 1 + std::string("Tile/t.til").size() + 4 + gz.size() / 2;
    std::atomic<bool> swapped{false};
    reply.pause = [&] {
        const fs::path received = m_game / "Tile/t.til.gz";
        if (!qvtest::waitFor([&] { return fs::exists(received); })) return;
        fs::rename(received, scratch.path() / "moved-aside.gz");
        swapped = qvtest::PlantOthersLink(received, secret);
    };
    m_server.addReply(std::move(reply));
    m_server.addReply({ChannelFeedServer::Count(0)});
    Run(Create());
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(m_events.failures.empty()) << ::testing::PrintToString(m_events.lines);
    EXPECT_EQ(qvtest::FilesHolding(m_game.path(), "secret line"), std::vector<std::string>{});
    EXPECT_FALSE(qvtest::FilesHolding(m_game.path(), "tile from the server").empty());
    EXPECT_EQ(Version("time.dat"), 11u);
}
