// QVV2Updater.so against the scripted patch packet server: golden packets, a session with
// every file-command kind, queries, fixed-file checks and the completion; the connection
// failures that end a run with an event; hostile packets and paths; destroy mid-session.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <zlib.h>

#include "gamemodules/interface/game_updater_binding.h"
#include "gamemodules/interface/game_updater_module.h"
#include "gamemodules/interface/tests/module_events.h"
#include "gamemodules/interface/tests/planted_links.h"
#include "gamemodules/v2/patch_packet.h"
#include "platform/files.h"
#include "platform/library_loader.h"
#include "platform/registry_store.h"
#include "platform/text_codec.h"
#include "tests/support/failing_allocations.h"
#include "tests/support/patch_packet_server.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using qvtest::PatchPacketServer;
using P = qvtest::PatchPacketServer;

namespace {

std::string Le(uint32_t v) { return P::D(v); }

// A program file with its trailer: body, 4 bytes, then t0, t1, CRC-32 of the body, 0.
std::string Program(const std::string& body, uint32_t t0, uint32_t t1) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                                     static_cast<uInt>(body.size())));
    return body + Le(0) + Le(t0) + Le(t1) + Le(crc) + Le(0);
}

std::string Zlib(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
    out.resize(size);
    return out;
}

std::string Command(uint32_t id, uint32_t kind, const std::string& data, const std::u16string& name) {
    return P::Packet(3, P::D(id) + P::D(kind) + P::D(static_cast<uint32_t>(data.size())) + P::S(name)) + data;
}

std::string Answer(uint8_t type, uint32_t a, uint32_t b) { return P::Packet(type, P::D(a) + P::D(b)); }

// A patch file of the stand-in library that puts one whole file.
std::string PutPatch(const std::string& name, const std::string& data) {
    return std::string("QVPATCH1") + "P" + static_cast<char>(name.size()) + '\0' + name + Le(data.size()) + data;
}

std::vector<std::string> WithoutKeepAlives(const std::vector<std::string>& got) {
    std::vector<std::string> packets;
    for (const std::string& p : got) {
        if (p[2] != 5) packets.push_back(p);
    }
    return packets;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Files the module writes meanwhile, which must never stay behind.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".part" || ext == ".zip" || ext == ".rtp" || ext == ".new") found.push_back(e.path().string());
    }
    return found;
}

class V2Module : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QV_REGISTRY_FILE", (m_dir / "registry.ini").c_str(), 1);
        ::setenv("QV_PATCHW32_LOG", (m_dir / "patch.log").c_str(), 1);
        // The module reads only the settings beside it, and loads the patch library from its
        // own folder: a copy of it with the patch library's test build, which logs each
        // command line.
        qvtest::copyInto(m_module, {qvtest::binPath("QVV2Updater.so")});
        fs::copy_file(qvtest::testBinPath("patchw32-testlog.so"), m_module / "patchw32.so");
        std::string error;
        m_lib = qv::LoadedLibrary::Load(m_module.string(), "QVV2Updater.dll", error);
        ASSERT_TRUE(m_lib) << error;
        ASSERT_TRUE(m_api.Bind(*m_lib));
        fs::create_directories(m_game);
    }
    void TearDown() override {
        ::unsetenv("QV_REGISTRY_FILE");
        ::unsetenv("QV_PATCHW32_LOG");
    }
    void* Create(uint16_t port, const std::string& moreSettings = "") {
        qvtest::writeFile(m_module / "QVV2Updater.ini", "[Server]\nPort=" + std::to_string(port) + "\n" + moreSettings);
        GameUpdaterCreateBlock block{};
        block.m_context = &m_events;
        block.m_callback = &qvtest::ModuleEvents::Record;
        std::u16string dir;
        qv::Utf8ToUtf16(m_game.string(), dir);
        std::memcpy(block.m_gameDir, dir.c_str(), (dir.size() + 1) * 2);
        std::strcpy(block.m_serverHost, "127.0.0.1");
        return m_api.create(&block);
    }
    bool WaitEnd() {
        return qvtest::waitFor([&] {
            std::lock_guard<std::mutex> guard(m_events.lock);
            return m_events.finished > 0 || !m_events.failures.empty();
        });
    }

    // A session that ran its script to the completion: one finish, no failure, and the
    // instance removed cleanly.
    void ExpectCleanEnd(const PatchPacketServer& server, void* handle) {
        ASSERT_TRUE(WaitEnd());
        EXPECT_EQ(m_events.finished, 1);
        EXPECT_TRUE(m_events.failures.empty());
        EXPECT_TRUE(server.scriptDone());
        EXPECT_EQ(m_api.remove(handle), 0);
    }

    // Runs a session on a new instance through run (m_api.start or m_api.fullCheck) to its clean end;
    // packets gets what the server received, keep-alives left out.
    void RunToCleanEnd(const PatchPacketServer& server, qvHandleFn run, std::vector<std::string>& packets) {
        void* handle = Create(server.port());
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(run(handle), 0);
        ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(server, handle));
        packets = WithoutKeepAlives(server.received());
    }

    void ClearEvents() {
        m_events.finished = 0;
        m_events.failures.clear();
        m_events.lines.clear();
    }
    // The session up to the server's first command: the hello, the file count, the version
    // exchange (no move of staged folders) and its answer.
    static void OpenSession(PatchPacketServer& server) {
        server.expect(0);
        server.send(P::Packet(8, P::D(3)));
        server.send(Answer(5, 5, 1));
        server.expect(1);
    }

    qvtest::TempDir m_dir;
    fs::path m_game = m_dir / "game";
    fs::path m_module = m_dir / "module";
    std::unique_ptr<qv::LoadedLibrary> m_lib;
    qv::GameUpdaterBinding m_api;
    qvtest::ModuleEvents m_events;
};

}  // namespace

TEST(V2Packets, GoldenPackets) {
    std::string out;
    qv::v2::PacketBuilder keepAlive(5);
    ASSERT_TRUE(keepAlive.Finish(out));
    EXPECT_EQ(out, std::string("\x03\x00\x05", 3));
    qv::v2::PacketBuilder hello(0);
    hello.d(0x01020304).d(5);
    ASSERT_TRUE(hello.Finish(out));
    EXPECT_EQ(out, std::string("\x0B\x00\x00\x04\x03\x02\x01\x05\x00\x00\x00", 11));
    qv::v2::PacketBuilder big(2);
    big.S(std::u16string(5000, u'x'));
    EXPECT_FALSE(big.Finish(out));  // over 8192 bytes: not sent

    // Text fields are bounded by the packet and by their room.
    const std::string fields = P::S(u"abc");
    qv::v2::PacketParser parser(reinterpret_cast<const uint8_t*>(fields.data()), fields.size() - 2);
    std::u16string text;
    EXPECT_FALSE(parser.S(text, 259));  // no terminator inside the packet
    qv::v2::PacketParser room(reinterpret_cast<const uint8_t*>(fields.data()), fields.size());
    EXPECT_FALSE(room.S(text, 2));

    // Partial packets are kept across reads; a length under 3 or over 16386 is refused.
    qv::v2::PacketReceiver receiver;
    std::string packet;
    receiver.Feed("\x05", 1);
    EXPECT_FALSE(receiver.Next(packet));
    receiver.Feed("\x00\x08\x01", 3);
    EXPECT_FALSE(receiver.Next(packet));
    receiver.Feed("\x02", 1);
    ASSERT_TRUE(receiver.Next(packet));
    EXPECT_EQ(packet, std::string("\x05\x00\x08\x01\x02", 5));
    qv::v2::PacketReceiver bad;
    EXPECT_TRUE(bad.Feed("\x02\x00", 2));
    EXPECT_FALSE(bad.Next(packet));
    EXPECT_FALSE(bad.Feed("", 0));
    qv::v2::PacketReceiver huge;
    huge.Feed("\x03\x40", 2);  // 16387
    EXPECT_FALSE(huge.Next(packet));

    std::string local;
    EXPECT_TRUE(qv::v2::ServerPathToLocal("/g", u".\\system\\Core.dll", local));
    EXPECT_EQ(local, "/g/system/Core.dll");
    EXPECT_FALSE(qv::v2::ServerPathToLocal("/g", u"..\\evil", local));
    EXPECT_FALSE(qv::v2::ServerPathToLocal("/g", u"a\"b", local));
    EXPECT_FALSE(qv::v2::ServerPathToLocal("/g", u"/etc/passwd", local));
}

// Test switches live in the test builds only: the shipped module reads only the settings
// beside it and the shipped patch library logs nothing.
TEST(V2Files, ShippedFilesHoldNoTestSwitch) {
    struct Case {
        const char* file;
        const char* name;
    };
    for (const Case& c : {Case{"QVV2Updater.so", "QV_V2_SETTINGS"}, Case{"patchw32.so", "QV_PATCHW32_LOG"}}) {
        const std::string shipped = qvtest::readFile(qvtest::binPath(c.file));
        ASSERT_GT(shipped.size(), 0u) << c.file;
        EXPECT_EQ(shipped.find(c.name), std::string::npos) << c.file;
    }
    const std::string testBuild = qvtest::readFile(qvtest::testBinPath("patchw32-testlog.so"));
    ASSERT_GT(testBuild.size(), 0u) << "the test build is made beside the tests";
    EXPECT_NE(testBuild.find("QV_PATCHW32_LOG"), std::string::npos);
}

TEST_F(V2Module, ScriptedSessionWithEveryCommandKind) {
    fs::create_directories(m_game / "system");
    fs::create_directories(m_game / "data");
    qvtest::writeFile(m_game / "VarnethII.exe", Program("program one", 3, 33));
    qvtest::writeFile(m_game / "system/Core.dll", Program("core one", 4, 44));
    qvtest::writeFile(m_game / "system/Varneth2.ini", "[ini]");
    qvtest::writeFile(m_game / "data/old.txt", "old");
    const std::string patch = std::string("QVPATCH1") + "P" + std::string("\x08\x00", 2) + "Core.dll" +
                              Le(8) + "core two";
    const std::string newExe = Program("program two", 9, 99);

    PatchPacketServer server;
    server.expect(0);
    server.send(P::Packet(8, P::D(3)));
    server.send(Answer(5, 5, 1));
    server.expect(1);
    server.send(P::Packet(1, P::S(u".\\system\\Core.dll")));
    server.expect(2);
    server.send(P::Packet(6, P::D(10)));
    server.expect(4);
    server.send(P::Packet(6, P::D(2)));
    server.expect(4);
    server.send(Command(1, 1, "hello", u"data\\a.txt"));
    server.expect(3);
    server.send(Command(2, 4, Zlib("inflated b"), u"data\\b.txt"));
    server.expect(3);
    server.send(P::Packet(3, P::D(3) + P::D(2) + P::D(0) + P::S(u"data\\old.txt")));
    server.expect(3);
    server.send(Command(17, 0, patch, u"system\\Core.dll"));
    server.expect(3);
    server.send(Command(5, 6, Zlib("staged c"), u"stage\\c.txt"));
    server.expect(7);
    server.send(P::Packet(3, P::D(6) + P::D(8) + P::D(0) + P::S(u"x")));
    server.expect(7);
    server.send(Command(7, 3, newExe, u"VarnethII.exe"));
    server.expect(0);
    server.send(Command(8, 1, "", u"data\\empty.txt"));
    server.expect(3);
    server.send(Command(9, 1, "abc", u"..\\evil.txt"));
    server.expect(3);
    server.expect(3);
    server.send(Answer(4, 6, 2));

    std::vector<std::string> packets;
    ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(server, m_api.start, packets));
    ASSERT_GE(packets.size(), 15u);
    EXPECT_EQ(packets[0], P::Packet(0, Le(3) + Le(0)));                    // hello
    EXPECT_EQ(packets[1], P::Packet(1, Le(3) + Le(0) + Le(0)));            // exe, global, separate
    const std::string core = Program("core one", 4, 44);
    EXPECT_EQ(packets[2], P::Packet(2, P::S(u".\\system\\Core.dll") + Le(core.size()) + Le(4) + Le(44) +
                                           Le(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("core one"), 8)))));
    EXPECT_EQ(packets[3], Answer(4, 10, 0));
    EXPECT_EQ(packets[4], Answer(4, 2, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("[ini]"), 5))));
    EXPECT_EQ(packets[5], Answer(3, 1, 0));
    EXPECT_EQ(packets[6], Answer(3, 2, 0));
    EXPECT_EQ(packets[7], Answer(3, 3, 0));
    EXPECT_EQ(packets[8], Answer(3, 17, 0));
    EXPECT_EQ(packets[9], Answer(7, 5, 0));
    EXPECT_EQ(packets[10], Answer(7, 6, 0));
    EXPECT_EQ(packets[11], P::Packet(0, Le(9) + Le(0)));                   // hello after the new program
    EXPECT_EQ(packets[12], Answer(3, 8, 0));
    EXPECT_EQ(packets[13], Answer(3, 9, 1));                               // refused path
    EXPECT_EQ(packets[14], Answer(3, 9, 1));                               // its dropped data

    EXPECT_EQ(qvtest::readFile(m_game / "data/a.txt"), "hello");
    EXPECT_EQ(qvtest::readFile(m_game / "data/b.txt"), "inflated b");
    EXPECT_FALSE(fs::exists(m_game / "data/old.txt"));
    EXPECT_EQ(qvtest::readFile(m_game / "system/Core.dll"), "core two");
    EXPECT_FALSE(fs::exists(m_game / "system/17.rtp"));
    EXPECT_EQ(qvtest::readFile(m_game / "Patch/stage/c.txt"), "staged c");
    EXPECT_EQ(qvtest::readFile(m_game / "VarnethII.exe"), newExe);
    EXPECT_EQ(qvtest::readFile(m_game / "data/empty.txt"), "");
    EXPECT_FALSE(fs::exists(m_dir / "evil.txt"));
    EXPECT_EQ(qvtest::readFile(m_dir / "patch.log"),
              "\"" + (m_game / "system/17.rtp").string() + "\" \"" + (m_game / "system").string() +
                  "\" -q -notzcheck -nop\n");
    qv::RegistryStore registry((m_dir / "registry.ini").string());
    uint32_t global = 0, separate = 0;
    std::string workingDir;
    EXPECT_EQ(registry.GetDword("HKLM\\SOFTWARE\\Quelvar\\V2Client", "global_version", global), qv::RegistryError::Ok);
    EXPECT_EQ(registry.GetDword("HKLM\\SOFTWARE\\Quelvar\\V2Client", "separate_version", separate), qv::RegistryError::Ok);
    EXPECT_EQ(global, 6u);
    EXPECT_EQ(separate, 2u);
    registry.GetString("HKLM\\SOFTWARE\\Quelvar\\V2Client", "workingdir", workingDir);
    EXPECT_EQ(workingDir, m_game.string());
    EXPECT_EQ(m_events.lines.back(), "업데이트가 완료되었습니다.");
}

// A server that sends its file commands one after another, without waiting for their
// results, has them arrive in one read: the raw data of each go to its own file, also when a
// command follows the end of the download before it, and each is answered.
TEST_F(V2Module, FileCommandsThatArriveTogetherAreEachReceived) {
    PatchPacketServer server;
    server.expect(0);
    server.send(Command(1, 1, "first file", u"data\\a.txt") + Command(2, 4, Zlib("second file"), u"data\\b.txt") +
                Command(3, 1, "third file", u"data\\c.txt"));
    server.expect(3);
    server.expect(3);
    server.expect(3);
    server.send(Answer(4, 5, 6));
    std::vector<std::string> packets;
    ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(server, m_api.start, packets));
    EXPECT_EQ(qvtest::readFile(m_game / "data/a.txt"), "first file");
    EXPECT_EQ(qvtest::readFile(m_game / "data/b.txt"), "second file");
    EXPECT_EQ(qvtest::readFile(m_game / "data/c.txt"), "third file");
    const std::vector<std::string> results(packets.begin() + 1, packets.end());
    EXPECT_EQ(results, (std::vector<std::string>{Answer(3, 1, 0), Answer(3, 2, 0), Answer(3, 3, 0)}));
}

TEST_F(V2Module, ConnectionFailuresEndTheRunWithAnEvent) {
    {
        // Nothing listens.
        void* handle = Create(qvtest::freeLoopbackPort());
        ASSERT_EQ(m_api.start(handle), 0);
        ASSERT_TRUE(WaitEnd());
        EXPECT_EQ(m_events.failures, std::vector<int>{2});
        m_api.remove(handle);
    }
    struct Case {
        const char* name;
        std::string after;  // what the server sends after the hello, then it closes
    } cases[] = {
        {"closed after the hello", ""},
        {"packet under the header", std::string("\x02\x00", 2)},
        {"packet over the buffer", std::string("\x03\x40\x01", 3) + std::string(100, 'x')},
        {"disconnect order", P::Packet(2, P::D(3))},
    };
    for (const Case& c : cases) {
        m_events.failures.clear();
        PatchPacketServer server;
        server.expect(0);
        if (!c.after.empty()) server.send(c.after);
        const std::string name = c.name;
        if (name != "packet over the buffer" && name != "disconnect order") server.close();
        void* handle = Create(server.port());
        ASSERT_EQ(m_api.start(handle), 0) << c.name;
        ASSERT_TRUE(WaitEnd()) << c.name;
        EXPECT_EQ(m_events.failures, std::vector<int>{101}) << c.name;
        EXPECT_EQ(m_events.finished, 0) << c.name;
        m_api.remove(handle);
    }
}

TEST_F(V2Module, StopAndDestroyDuringASession) {
    PatchPacketServer server;
    server.expect(0);
    void* handle = Create(server.port());
    ASSERT_EQ(m_api.start(handle), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return server.scriptDone(); }));
    EXPECT_EQ(m_api.stop(handle), 0);
    EXPECT_EQ(m_api.start(handle), 4);  // a stop leaves no socket
    EXPECT_EQ(m_api.downloadInfo(handle) != nullptr, true);
    int other = 0;
    EXPECT_EQ(m_api.downloadInfo(&other), nullptr);
    EXPECT_EQ(m_api.remove(handle), 0);
    EXPECT_EQ(m_api.start(handle), 2);

    PatchPacketServer second;
    second.expect(0);
    handle = Create(second.port());
    ASSERT_EQ(m_api.start(handle), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return second.scriptDone(); }));
    EXPECT_EQ(m_api.remove(handle), 0);  // destroy mid-session: the worker is joined first
    EXPECT_TRUE(qvtest::waitFor([&] { return second.clientClosed(); }));
}

// The full check (a second start on the same instance's new socket) runs the whole session:
// the announcement is answered with zero versions, a staged query copies the file in place
// into the staging folder, kinds 7, 6 and 5 land there or in the fixed list, a refused
// delete is answered as failed, and the next version's announcement moves the staged
// folders into the game (files lying directly in Patch are deleted with it).
TEST_F(V2Module, FullCheckStagesPatchesAndMovesThemIn) {
    fs::create_directories(m_game / "data");
    fs::create_directories(m_game / "system");
    fs::create_directories(m_game / "Patch");
    qvtest::writeFile(m_game / "VarnethII.exe", Program("program one", 3, 33));
    qvtest::writeFile(m_game / "data/d.txt", "in place d");
    qvtest::writeFile(m_game / "Patch/stray.txt", "stray");
    qvtest::writeFile(m_dir / "outside.txt", "keep");

    PatchPacketServer server;
    server.expect(0);
    server.send(P::Packet(8, P::D(4)));
    server.send(Answer(5, 1, 1));  // no move; a full check answers with zero versions
    server.expect(1);
    server.send(P::Packet(7, P::S(u"data\\d.txt")));
    server.expect(6);
    server.send(Command(11, 7, PutPatch("d.txt", "patched d"), u"data\\d.txt"));
    server.expect(7);
    server.send(Command(12, 6, Zlib("staged e"), u"data\\e.txt"));
    server.expect(7);
    server.send(Command(2, 5, Zlib("fixed two"), u"system\\Varneth2.ini.zip"));
    server.expect(4);
    server.send(P::Packet(3, P::D(20) + P::D(2) + P::D(0) + P::S(u"..\\outside.txt")));
    server.expect(3);
    server.send(Answer(5, 9, 0));  // a newer version: the staged folders move in
    server.expect(1);
    server.send(Answer(4, 9, 0));

    std::vector<std::string> packets;
    ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(server, m_api.fullCheck, packets));
    ASSERT_EQ(packets.size(), 8u);
    EXPECT_EQ(packets[0], P::Packet(0, Le(3) + Le(0)));
    EXPECT_EQ(packets[1], P::Packet(1, Le(3) + Le(0) + Le(0)));
    EXPECT_EQ(packets[2], P::Packet(6, P::S(u"data\\d.txt") + Le(0) + Le(0) + Le(0) + Le(0)));
    EXPECT_EQ(packets[3], Answer(7, 11, 0));
    EXPECT_EQ(packets[4], Answer(7, 12, 0));
    EXPECT_EQ(packets[5], Answer(4, 3, 0));  // the next fixed file, missing here
    EXPECT_EQ(packets[6], Answer(3, 20, 1));  // refused delete
    EXPECT_EQ(packets[7], P::Packet(1, Le(3) + Le(0) + Le(0)));

    EXPECT_EQ(qvtest::readFile(m_game / "data/d.txt"), "patched d");
    EXPECT_EQ(qvtest::readFile(m_game / "data/e.txt"), "staged e");
    EXPECT_EQ(qvtest::readFile(m_game / "system/Varneth2.ini"), "fixed two");
    EXPECT_FALSE(fs::exists(m_game / "stray.txt"));
    EXPECT_FALSE(fs::exists(m_game / "Patch"));
    EXPECT_EQ(qvtest::readFile(m_dir / "outside.txt"), "keep");
    EXPECT_TRUE(Leftovers(m_game).empty());
}

// No file may exceed MaxFileBytes: a download announced at the cap is taken, one over it is
// answered as failed and its data dropped; a zlib stream of zeros that inflates to exactly
// the cap is taken, and one that inflates a byte past it (a small bomb) ends the session
// with a failure, the game's file staying as it was, with nothing half-written beside it.
TEST_F(V2Module, FilesOverTheCapFailAndLeaveTheGameAsItWas) {
    constexpr size_t kCap = 1 << 20;
    fs::create_directories(m_game / "data");
    qvtest::writeFile(m_game / "data/big.txt", "old big");
    const std::string bomb = Zlib(std::string(kCap + 1, '\0'));
    ASSERT_LT(bomb.size(), 64u * 1024);

    PatchPacketServer server;
    server.expect(0);
    server.send(Command(1, 1, std::string(kCap + 1, 'x'), u"data\\huge.txt"));
    server.expect(3);
    server.expect(3);
    server.send(Command(3, 1, std::string(kCap, 'y'), u"data\\full.txt"));
    server.expect(3);
    server.send(Command(4, 4, Zlib(std::string(kCap, '\0')), u"data\\exact.bin"));
    server.expect(3);
    server.send(Command(2, 4, bomb, u"data\\big.txt"));

    void* handle = Create(server.port(), "[Files]\nMaxFileBytes=" + std::to_string(kCap) + "\n");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(m_api.start(handle), 0);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(m_events.failures, std::vector<int>{101});
    EXPECT_EQ(m_events.finished, 0);
    EXPECT_EQ(m_api.remove(handle), 0);

    const auto packets = WithoutKeepAlives(server.received());
    ASSERT_GE(packets.size(), 5u);
    EXPECT_EQ(packets[1], Answer(3, 1, 1));
    EXPECT_EQ(packets[2], Answer(3, 1, 1));
    EXPECT_EQ(packets[3], Answer(3, 3, 0));
    EXPECT_EQ(packets[4], Answer(3, 4, 0));
    EXPECT_FALSE(fs::exists(m_game / "data/huge.txt"));
    EXPECT_EQ(fs::file_size(m_game / "data/full.txt"), kCap);
    EXPECT_EQ(fs::file_size(m_game / "data/exact.bin"), kCap);
    EXPECT_EQ(qvtest::readFile(m_game / "data/big.txt"), "old big");
    EXPECT_TRUE(Leftovers(m_game).empty());
}

// A replaced program keeps its permission bits, whether it arrives whole, zlib-packed or as
// the game's new executable: an executable stays one, a private file private. Never the
// set-user-ID, set-group-ID or sticky bit of what was there, which in a shared install may
// be a file another member of the group put down.
class V2ModuleReplacing : public V2Module, public testing::WithParamInterface<unsigned> {};

TEST_P(V2ModuleReplacing, ReplacedFilesKeepTheirPermissionBitsOnly) {
    const unsigned planted = GetParam();
    fs::create_directories(m_game / "data");
    qvtest::writeFile(m_game / "VarnethII.exe", Program("program one", 3, 33));
    qvtest::writeFile(m_game / "data/run.sh", "old");
    qvtest::writeFile(m_game / "data/tool", "old");
    for (const char* f : {"VarnethII.exe", "data/run.sh", "data/tool"}) {
        ASSERT_EQ(::chmod((m_game / f).c_str(), planted), 0);
    }
    const std::string newExe = Program("program two", 9, 99);
    PatchPacketServer server;
    server.expect(0);
    server.send(Command(1, 1, "new run", u"data\\run.sh"));
    server.expect(3);
    server.send(Command(2, 4, Zlib("new tool"), u"data\\tool"));
    server.expect(3);
    server.send(Command(3, 3, newExe, u"VarnethII.exe"));
    server.expect(0);
    server.send(Answer(4, 1, 0));

    void* handle = Create(server.port());
    ASSERT_EQ(m_api.start(handle), 0);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(m_events.finished, 1);
    EXPECT_EQ(m_api.remove(handle), 0);
    EXPECT_EQ(qvtest::readFile(m_game / "data/run.sh"), "new run");
    EXPECT_EQ(qvtest::readFile(m_game / "data/tool"), "new tool");
    EXPECT_EQ(qvtest::readFile(m_game / "VarnethII.exe"), newExe);
    for (const char* f : {"VarnethII.exe", "data/run.sh", "data/tool"}) {
        EXPECT_EQ(ModeOf(m_game / f), planted & 0777) << f << ", planted " << std::oct << planted;
    }
}

INSTANTIATE_TEST_SUITE_P(PlantedModes, V2ModuleReplacing, testing::Values(0755u, 0700u, 04755u, 06777u, 01777u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Mode%04o", info.param);
                             return std::string(name);
                         });

// The patch library's progress callback is exported by name.
TEST_F(V2Module, ExportsThePatchCallbackByName) {
    void* (*callback)(unsigned int, void*) = nullptr;
    ASSERT_TRUE(m_lib->Bind("PatchCallBack", callback));
    const char* text = static_cast<const char*>(callback(1, nullptr));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(callback(2, nullptr), text);
}

// A stop in the middle of a download removes its work file at once, not only when the
// module is removed; the game's file stays.
TEST_F(V2Module, AStopInTheMiddleOfADownloadRemovesItsWorkFile) {
    fs::create_directories(m_game / "data");
    qvtest::writeFile(m_game / "data/z.bin", "old z");
    const std::string packed = Zlib(qvtest::randomBytes(200000, 3));
    PatchPacketServer server;
    server.expect(0);
    server.send(Command(1, 4, packed, u"data\\z.bin").substr(0, 40000));
    server.expect(3);  // never comes: the rest is held back
    void* handle = Create(server.port());
    ASSERT_EQ(m_api.start(handle), 0);
    ASSERT_TRUE(qvtest::waitFor([&] {
        return fs::exists(m_game / "data/z.bin.zip") && fs::file_size(m_game / "data/z.bin.zip") > 0;
    }));
    EXPECT_EQ(m_api.stop(handle), 0);
    EXPECT_TRUE(Leftovers(m_game).empty());
    EXPECT_EQ(qvtest::readFile(m_game / "data/z.bin"), "old z");
    EXPECT_EQ(m_api.remove(handle), 0);
}

// A start that cannot get its worker thread fails with 4 (the caller then ends the run);
// no exception leaves the module.
TEST_F(V2Module, AWorkerThatCannotStartFailsTheStart) {
    PatchPacketServer server;
    server.expect(0);
    void* handle = Create(server.port());
    ASSERT_NE(handle, nullptr);
    int started = -1;
    {
        qvtest::ThreadStartsFail noThreads;
        started = m_api.start(handle);
    }
    EXPECT_EQ(started, 4);
    EXPECT_EQ(m_api.remove(handle), 0);
}

// When memory runs out in the middle of a file (the inflater's 1 MiB buffers), the worker's
// catch-all ends the run with event 17 {1} and no work file (".zip", ".part") stays.
TEST_F(V2Module, MemoryRunningOutLeavesNoWorkFile) {
    fs::create_directories(m_game / "data");
    qvtest::writeFile(m_game / "data/z.bin", "old z");
    PatchPacketServer server;
    server.expect(0);
    server.send(Command(1, 4, Zlib("new z"), u"data\\z.bin"));
    server.expect(3);
    void* handle = Create(server.port());
    ASSERT_NE(handle, nullptr);
    bool ended = false;
    {
        qvtest::FailAllocationsFrom noBigBlocks(std::size_t{1} << 20);
        ASSERT_EQ(m_api.start(handle), 0);
        ended = WaitEnd();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(m_events.failures, std::vector<int>{kGameUpdaterErrorInternal});
    EXPECT_TRUE(Leftovers(m_game).empty());
    EXPECT_EQ(qvtest::readFile(m_game / "data/z.bin"), "old z");
    EXPECT_EQ(m_api.remove(handle), 0);
}

// A game sub-folder linked to a folder outside the game: the player's own link (there
// before the run, the player's, to the player's folder) is written through as meant; another
// user's is refused: a patch through it fails (answered as failed), a file sent into it ends
// the run with the link refused, named in the last status line, and nothing lands outside.
TEST_F(V2Module, WritesIntoALinkedGameSubFolderFollowOnlyThePlayersOwnLink) {
    struct Case {
        const char* name;
        const char* link;  // below the game folder, to the outside folder
        bool others;       // the link belongs to another user
        std::string command;
        std::vector<std::string> answers;  // what the module answers the command with
        int failure;       // the run's failure, 0 for a clean end
        const char* landed;  // what lands in the outside folder, empty for nothing
    };
    const Case cases[] = {
        {"the player's own link: a patch through it", "system/sub", false,
         Command(17, 0, PutPatch("sub/x.dll", "planted"), u"system\\Core.dll"), {Answer(3, 17, 0)}, 0, "x.dll"},
        {"the player's own link: a file sent into it", "data", false, Command(1, 1, "sent", u"data\\a.txt"),
         {Answer(3, 1, 0)}, 0, "a.txt"},
        {"another user's link: a patch through it", "system/sub", true,
         Command(17, 0, PutPatch("sub/x.dll", "planted"), u"system\\Core.dll"), {Answer(3, 17, 3)}, 0, ""},
        {"another user's link: a file sent into it", "data", true, Command(1, 1, "planted", u"data\\a.txt"), {},
         kGameUpdaterErrorLinkRefused, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.others && ::geteuid() != 0) continue;  // giving a link away needs root
        fs::remove_all(m_game);
        fs::remove_all(m_dir / "outside");
        fs::create_directories((m_game / c.link).parent_path());
        fs::create_directories(m_dir / "outside");
        fs::create_directory_symlink(m_dir / "outside", m_game / c.link);
        if (c.others) {
            ASSERT_EQ(::lchown((m_game / c.link).c_str(), 65534, 65534), 0);
        }
        qvtest::writeFile(m_game / "VarnethII.exe", Program("program one", 3, 33));
        ClearEvents();
        PatchPacketServer server;
        OpenSession(server);
        server.send(c.command);
        for (size_t i = 0; i < c.answers.size(); ++i) server.expect(3);
        if (c.failure == 0) server.send(Answer(4, 6, 2));

        if (c.failure == 0) {
            std::vector<std::string> packets;
            ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(server, m_api.start, packets));
            ASSERT_EQ(packets.size(), 2 + c.answers.size());
            EXPECT_EQ(std::vector<std::string>(packets.begin() + 2, packets.end()), c.answers);
        } else {
            void* handle = Create(server.port());
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(m_api.start(handle), 0);
            ASSERT_TRUE(WaitEnd());
            EXPECT_EQ(m_events.failures, std::vector<int>{c.failure});
            EXPECT_NE(std::find(m_events.lines.begin(), m_events.lines.end(), (m_game / c.link).string()),
                      m_events.lines.end())
                << ::testing::PrintToString(m_events.lines);
            EXPECT_EQ(m_api.remove(handle), 0);
        }
        if (*c.landed == '\0') {
            EXPECT_TRUE(fs::is_empty(m_dir / "outside"));
        } else {
            EXPECT_TRUE(fs::exists(m_dir / "outside" / c.landed));
        }
        EXPECT_TRUE(fs::is_symlink(m_game / c.link));
    }
}

namespace {

// xdelta3's delta (no checksum, no secondary compression, no application header) from
// source to target, made in scratch.
std::string XDelta(const fs::path& scratch, const std::string& source, const std::string& target) {
    qvtest::writeFile(scratch / "source", source);
    qvtest::writeFile(scratch / "target", target);
    const auto r = qvtest::runCommand({"xdelta3", "-e", "-f", "-A", "-n", "-S", "none", "-s", (scratch / "source").string(),
                                       (scratch / "target").string(), (scratch / "delta").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qvtest::readFile(scratch / "delta");
}

// A patch file of the stand-in library that applies one delta.
std::string DeltaPatch(const std::string& name, const std::string& delta) {
    return std::string("QVPATCH1") + "V" + static_cast<char>(name.size()) + '\0' + name + Le(delta.size()) + delta;
}

}  // namespace

// What a member of the game folder's group can plant for a run as root, on every road of the
// second game: his link (at the file, or in place of its folder) to a root-only file where
// the server asks about a file, where a patch takes its source, or at a received file while
// it arrives. Nothing is read through it: a file asked about is absent (zeros), a patch's
// source is damaged (the patch fails), a received file is read back through the descriptor
// it was written through; the run names the link, and no root-only byte reaches the server
// or a file of the game. The player's own links are still read, and a staged copy is
// private until placed.
TEST_F(V2Module, AnotherUsersLinkIsNeverReadThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
    ASSERT_TRUE(qvtest::haveProgram("xdelta3"));
    qvtest::TempDir scratch;
    const std::string genuine(qvtest::kRootOnlyText.size(), 'g');  // the source a delta was made for
    const std::string own = Program("the player's d", 7, 77);
    const std::string ownState = Le(own.size()) + Le(7) + Le(77) + Le(crc32(0L, reinterpret_cast<const Bytef*>(own.data()), static_cast<uInt>(own.size() - 20)));
    const std::string copyDelta = XDelta(scratch.path(), genuine, genuine);  // the source's bytes as they are
    const std::string ownDelta = XDelta(scratch.path(), genuine, "patched " + genuine);
    const std::string fromServer = "z from the server";
    const std::string zlibData = Zlib(fromServer);
    const std::string zCommand = Command(4, 4, zlibData, u"data\\z.txt");
    struct Case {
        const char* name;
        const char* planted;    // below the game folder
        enum { OthersFile, OthersFolder, OwnFile, OthersDuringReceipt } kind;
        std::string ownData;    // the player's own link's file
        std::string command;
        std::string answer;     // the module's answer to it
        bool named;             // a status line names the planted link
        const char* result;     // data/<file> after the run ("" for none to look at)
        std::string expected;
    };
    const Case cases[] = {
        {"a file asked about: another user's link at it", "data/d.txt", Case::OthersFile, "",
         P::Packet(7, P::S(u"data\\d.txt")), P::Packet(6, P::S(u"data\\d.txt") + Le(0) + Le(0) + Le(0) + Le(0)), true, "", ""},
        {"a file asked about: another user's link in place of its folder", "data", Case::OthersFolder, "",
         P::Packet(7, P::S(u"data\\d.txt")), P::Packet(6, P::S(u"data\\d.txt") + Le(0) + Le(0) + Le(0) + Le(0)), true, "", ""},
        {"a file asked about: the player's own link", "data/d.txt", Case::OwnFile, own,
         P::Packet(7, P::S(u"data\\d.txt")), P::Packet(6, P::S(u"data\\d.txt") + ownState), false, "", ""},
        {"a patch's source: another user's link at it", "data/d.txt", Case::OthersFile, "",
         Command(17, 0, DeltaPatch("d.txt", copyDelta), u"data\\d.txt"), Answer(3, 17, 3), false, "", ""},
        {"a patch's source: the player's own link", "data/d.txt", Case::OwnFile, genuine,
         Command(17, 0, DeltaPatch("d.txt", ownDelta), u"data\\d.txt"), Answer(3, 17, 0), false, "d.txt",
         "patched " + genuine},
        {"a received file: another user's link put at its name meanwhile", "data/z.txt.zip",
         Case::OthersDuringReceipt, "", zCommand, Answer(3, 4, 0), false, "z.txt", fromServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir outside;
        fs::remove_all(m_game);
        fs::create_directories(m_game / "data");
        qvtest::writeFile(m_game / "VarnethII.exe", Program("program one", 3, 33));
        const fs::path at = m_game / c.planted;
        fs::remove_all(at);
        std::atomic<bool> swapped{false};
        if (c.kind == Case::OthersFile) {
            ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(outside.path(), "d.txt")));
        } else if (c.kind == Case::OthersFolder) {
            ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(outside.path(), "d.txt").parent_path()));
        } else if (c.kind == Case::OwnFile) {
            qvtest::writeFile(outside.path() / "own.txt", c.ownData);
            fs::create_symlink(outside.path() / "own.txt", at);
        }
        ClearEvents();
        PatchPacketServer server;
        OpenSession(server);
        if (c.kind == Case::OthersDuringReceipt) {
            const fs::path secret = qvtest::RootOnlyFile(outside.path(), "z.zip", Zlib(qvtest::kRootOnlyText));
            const size_t half = c.command.size() - zlibData.size() / 2;
            server.send(c.command.substr(0, half));
            server.call([&, secret] {
                if (!qvtest::waitFor([&] { return fs::exists(at); })) return;
                fs::rename(at, outside.path() / "moved-aside.zip");
                swapped = qvtest::PlantOthersLink(at, secret);
            });
            server.send(c.command.substr(half));
        } else {
            server.send(c.command);
        }
        server.expect(static_cast<uint8_t>(c.answer[2]));
        server.send(Answer(4, 6, 2));
        std::vector<std::string> packets;
        ASSERT_NO_FATAL_FAILURE(RunToCleanEnd(server, m_api.start, packets));
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[2], c.answer);
        if (c.kind == Case::OthersDuringReceipt) {
            EXPECT_TRUE(swapped);
        }
        EXPECT_EQ(qvtest::FilesHolding(m_game, "secret line"), std::vector<std::string>{});
        const bool named = std::any_of(m_events.lines.begin(), m_events.lines.end(), [&](const std::string& line) {
            return line == at.string();
        });
        EXPECT_EQ(named, c.named) << ::testing::PrintToString(m_events.lines);
        if (*c.result != '\0') {
            EXPECT_EQ(qvtest::readFile(m_game / "data" / c.result), c.expected);
        }
        if (c.kind == Case::OwnFile && c.answer[2] == 6) {
            EXPECT_EQ(ModeOf(m_game / "Patch/data/d.txt"), 0600u) << "a staged copy is private until placed";
        }
    }
}
