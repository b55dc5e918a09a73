// The wrapper's proxy: its runs against the fake game updater module (its events turned
// into progress, status lines and error texts; stop and destroy during a run) and, for
// update-method code 5, against the older update server fixture.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/older_update_server.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"
#include "wrapper/updater_proxy.h"

using namespace qv::wrapper;
using qvtest::OlderUpdateServer;

namespace {

struct ProxyDeleter {
    void operator()(UpdaterProxy* p) const { delete p; }
};
using Proxy = std::unique_ptr<UpdaterProxy, ProxyDeleter>;

class WrapperProxy : public ::testing::Test {
protected:
    void SetUp() override {
        // Every method code loads the fake module from the test folder (the real modules
        // are tested apart).
        SetModuleFolderForTest(qvtest::testBinPath("").string());
        SetModuleFileForTest(2, "QVUniUpdater2.dll");
        SetModuleFileForTest(4, "QVUniUpdater2.dll");
    }
    void TearDown() override {
        SetModuleFileForTest(2, "");
        SetModuleFileForTest(4, "");
        SetModuleFolderForTest("");
    }

    void Script(const std::string& events, const std::string& more = "") {
        qvtest::writeFile(m_dir / "fake_module.ini",
                          "[Module]\nEvents=" + events + "\n" + more);
    }

    Proxy Make(int method, const std::string& server = "127.0.0.1:1", const std::string& id = "Game1") {
        QVUpdaterCreateInfo info{id.c_str(), m_dir.path().c_str(), server.c_str(), 0, 0, 0, 0};
        UpdaterProxy* p = nullptr;
        EXPECT_EQ(UpdaterProxy::Create(&info, &p), kQVUpdaterOk);
        Proxy proxy(p);
        if (proxy) {
            EXPECT_EQ(proxy->SetMethodCode(method), kQVUpdaterOk);
            QueryLimits limits;
            limits.connect = std::chrono::seconds(10);
            limits.answer = std::chrono::seconds(10);
            proxy->SetLimitsForTest(limits);
        }
        return proxy;
    }

    static int Finish(UpdaterProxy& proxy) {
        int result = -1;
        EXPECT_TRUE(qvtest::waitFor([&] { return proxy.IsCompleted(&result) != kQVUpdaterBusy; }));
        return result;
    }
    static int RunToEnd(UpdaterProxy& proxy, UpdaterProxy::Run run, int fullCheck = 0) {
        const int started = proxy.StartWorker(run, fullCheck);
        if (started != kQVUpdaterOk) {
            return 1000 + started;
        }
        return Finish(proxy);
    }

    std::string Log() const {
        std::ifstream in(m_dir / "fake_module.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::vector<std::string> Lines(UpdaterProxy& proxy) {
        QVUpdaterFileList list{};
        EXPECT_EQ(proxy.CopyFileList(&list), kQVUpdaterOk);
        std::vector<std::string> lines;
        for (int i = 0; i < list.m_count; ++i) {
            lines.push_back(list.m_items[i]->m_path);
        }
        UpdaterProxy::FreeFileList(&list);
        return lines;
    }

    qvtest::TempDir m_dir;
};

}  // namespace

TEST_F(WrapperProxy, CreateReadsTheServerAddressAndRefusesBadTexts) {
    struct Case {
        const char* server;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"updates.example", "updates.example", 27500},
        {"updates.example:2710", "updates.example", 2710},
        {"updates.example:", "updates.example", 0},
        {"a:b:70000", "a:b", 4464},  // the number is cut to 16 bits
    };
    for (const Case& c : cases) {
        QVUpdaterCreateInfo info{"G", "/tmp", c.server, 0, 0, 0, 0};
        UpdaterProxy* p = nullptr;
        ASSERT_EQ(UpdaterProxy::Create(&info, &p), kQVUpdaterOk) << c.server;
        Proxy proxy(p);
        EXPECT_EQ(proxy->ServerHost(), c.host) << c.server;
        EXPECT_EQ(proxy->ServerPort(), c.port) << c.server;
    }
    const std::string longId(64, 'g'), longHost(100, 'h'), longDir("/" + std::string(259, 'd'));
    struct Refused {
        const char* name;
        QVUpdaterCreateInfo info;
    } refused[] = {
        {"null id", {nullptr, "/tmp", "h", 0, 0, 0, 0}},
        {"null folder", {"G", nullptr, "h", 0, 0, 0, 0}},
        {"null server", {"G", "/tmp", nullptr, 0, 0, 0, 0}},
        {"id of 64 bytes", {longId.c_str(), "/tmp", "h", 0, 0, 0, 0}},
        {"id with a path", {"../G", "/tmp", "h", 0, 0, 0, 0}},
        {"id with a Korean letter", {"\xEA\xB0\x80", "/tmp", "h", 0, 0, 0, 0}},
        {"host of 100 bytes", {"G", "/tmp", longHost.c_str(), 0, 0, 0, 0}},
        {"folder of 260 units", {"G", longDir.c_str(), "h", 0, 0, 0, 0}},
    };
    for (const Refused& r : refused) {
        UpdaterProxy* p = nullptr;
        EXPECT_EQ(UpdaterProxy::Create(&r.info, &p), kQVUpdaterBadArgument) << r.name;
        EXPECT_EQ(p, nullptr) << r.name;
    }
    EXPECT_EQ(UpdaterProxy::Create(nullptr, nullptr), kQVUpdaterBadArgument);
}

TEST_F(WrapperProxy, MethodCodeAndRunsWithoutModule) {
    QVUpdaterCreateInfo info{"G", m_dir.path().c_str(), "127.0.0.1:1", 0, 0, 0, 0};
    UpdaterProxy* p = nullptr;
    ASSERT_EQ(UpdaterProxy::Create(&info, &p), kQVUpdaterOk);
    Proxy proxy(p);
    int result = 0;
    EXPECT_EQ(proxy->IsCompleted(&result), kQVUpdaterNoWorker);
    EXPECT_EQ(proxy->Stop(), kQVUpdaterNoWorker);
    // No method code: the check cannot bind anything; nothing is reported as needed.
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterBadArgument);
    int needPatch = 9, needDownload = 9;
    proxy->CheckUpdate(&needPatch, &needDownload);
    EXPECT_EQ(needPatch, 0);
    EXPECT_EQ(needDownload, 0);
    EXPECT_EQ(proxy->SetMethodCode(4), kQVUpdaterOk);
    EXPECT_EQ(proxy->SetMethodCode(6), kQVUpdaterBadArgument);
    EXPECT_EQ(proxy->SetMethodCode(3), kQVUpdaterBadArgument);
    EXPECT_EQ(proxy->MethodCode(), 4);
    // A patch run before any check has no module.
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Patch), kQVUpdaterNoComponent);
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Download), kQVUpdaterOk);
    EXPECT_EQ(proxy->Stop(), kQVUpdaterNoWorker);
}

// Each script of module events ends the patch run with the mapped result and leaves the
// error texts the launcher reads.
TEST_F(WrapperProxy, ModuleEventsEndThePatchRun) {
    const std::string longText(300, 'x');
    struct Case {
        const char* events;
        int result;
        std::string log;
        std::string file;
    } cases[] = {
        {"status:a|finish", 0, "", ""},
        {"fail:9", 6, "", ""},
        {"fail:12", 17, "", ""},  // a link refused: a write failure
        {"fail:13", 1, "", ""},
        {"failnull", 7, "", ""},
        {"fail:101", 101, "", ""},
        {"fail:100", 100, "", ""},
        {"fail:65541", 14, "", ""},  // the low 16 bits: 5
        {"raw:42|raw:15|raw:18|fail:2", 9, "", ""},
        {"status:Text/a.dat|error:Disk %d full|fail:5", 14, "\nDisk %d full", "Text/a.dat"},
        {"error:no line yet|fail:8", 18, "\nno line yet", ""},
        {"status:\xEB\xB0\x94|error:\xEC\x97\x90\xEB\x9F\xAC|fail:6", 15, "\n\xEC\x97\x90\xEB\x9F\xAC",
         "\xEB\xB0\x94"},
    };
    for (const Case& c : cases) {
        Script(c.events);
        Proxy proxy = Make(2);
        ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk) << c.events;
        EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Patch), c.result) << c.events;
        EXPECT_EQ(std::string(proxy->ErrorLog()), c.log) << c.events;
        EXPECT_EQ(std::string(proxy->ErrorFileName()), c.file) << c.events;
        EXPECT_TRUE(Lines(*proxy).empty()) << c.events;  // emptied when the run ended
    }
    Script("error:" + longText + "|fail:1");
    Proxy proxy = Make(4);
    ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk);
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Patch), kQVUpdaterThreadFailure);
    EXPECT_EQ(std::string(proxy->ErrorLog()), "\n" + std::string(254, 'x'));
}

TEST_F(WrapperProxy, StatusLinesAndProgressWhileTheModuleWorks) {
    Script("overall:0:0|status:A|status:A|file:100:40|status:B|status:A|file:2000:1500|overall:10:5",
           "WaitForStop=1\n");
    Proxy proxy = Make(2);
    ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk);
    ASSERT_EQ(proxy->StartWorker(UpdaterProxy::Run::Patch, 0), kQVUpdaterOk);
    uint64_t total = 0, done = 0;
    ASSERT_TRUE(qvtest::waitFor([&] {
        proxy->GetUpdateSize(&total, &done);
        return done == 5050;
    }));
    EXPECT_EQ(total, 10000u);
    // A second start while the run goes on changes nothing.
    EXPECT_EQ(proxy->StartWorker(UpdaterProxy::Run::Verify, 1), kQVUpdaterBusy);
    proxy->GetUpdateSize(&total, &done);
    EXPECT_EQ(done, 5050u);

    QVUpdaterFileList list{};
    ASSERT_EQ(proxy->CopyFileList(&list), kQVUpdaterOk);
    ASSERT_EQ(list.m_count, 3);
    EXPECT_STREQ(list.m_items[0]->m_path, "A");
    EXPECT_EQ(list.m_items[0]->m_size, 100u);
    EXPECT_EQ(list.m_items[0]->m_done, 40u);
    EXPECT_STREQ(list.m_items[1]->m_path, "B");
    EXPECT_EQ(list.m_items[1]->m_size, 0u);
    EXPECT_STREQ(list.m_items[2]->m_path, "A");
    EXPECT_EQ(list.m_items[2]->m_size, 2000u);
    EXPECT_EQ(list.m_items[2]->m_done, 1500u);
    EXPECT_EQ(list.m_items[2]->m_extra, 0);
    EXPECT_EQ(UpdaterProxy::FreeFileList(&list), kQVUpdaterOk);
    EXPECT_EQ(list.m_count, 0);
    EXPECT_EQ(list.m_items, nullptr);

    // Stop: the module is stopped, then removed; the run ends stopped.
    EXPECT_EQ(proxy->Stop(), kQVUpdaterOk);
    EXPECT_EQ(Finish(*proxy), kQVUpdaterStopped);
    EXPECT_NE(Log().find("stop\nworker end\nremove\n"), std::string::npos) << Log();
    EXPECT_TRUE(Lines(*proxy).empty());
    // A new run starts at 1 % again.
    Script("", "WaitForStop=1\n");
    ASSERT_EQ(proxy->StartWorker(UpdaterProxy::Run::Verify, 0), kQVUpdaterOk);
    proxy->GetUpdateSize(&total, &done);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(proxy->Stop(), kQVUpdaterOk);
    EXPECT_EQ(Finish(*proxy), kQVUpdaterStopped);
}

TEST_F(WrapperProxy, StartFailuresAndCreation) {
    // Method 2: a failed start removes the instance and ends with kQVUpdaterNoWorker.
    Script("finish", "StartResult=3\n");
    Proxy second = Make(2);
    ASSERT_EQ(RunToEnd(*second, UpdaterProxy::Run::Check), kQVUpdaterOk);
    EXPECT_EQ(RunToEnd(*second, UpdaterProxy::Run::Patch), kQVUpdaterNoWorker);
    // Method 4: the same start result is no failure; the run ends with the module's finish.
    Proxy first = Make(4);
    ASSERT_EQ(RunToEnd(*first, UpdaterProxy::Run::Check), kQVUpdaterOk);
    EXPECT_EQ(RunToEnd(*first, UpdaterProxy::Run::Patch), kQVUpdaterOk);
    // Verify: fullCheck chooses the module's full check.
    Script("finish");
    EXPECT_EQ(RunToEnd(*first, UpdaterProxy::Run::Verify, 1), kQVUpdaterOk);
    EXPECT_EQ(RunToEnd(*first, UpdaterProxy::Run::Verify, 0), kQVUpdaterOk);
    const std::string log = Log();
    EXPECT_LT(log.rfind("fullcheck"), log.rfind("start"));
    // The block: header 0/1, the game id, folder, port and host (methods 2 and 4). The folder is
    // the one the run locked, as a path through the descriptor it holds.
    const std::size_t created = log.find("create id=Game1 dir=/proc/self/fd/");
    ASSERT_NE(created, std::string::npos) << log;
    EXPECT_NE(log.find(" port=1 host=127.0.0.1 host2= header=0,1", created), std::string::npos) << log;
    // Creation refused by the module: kQVUpdaterNoComponent.
    Script("finish", "CreateFails=1\n");
    EXPECT_EQ(RunToEnd(*first, UpdaterProxy::Run::Patch), kQVUpdaterNoComponent);
}

TEST_F(WrapperProxy, SeedWaitsForStopAndDestroyStopsARun) {
    Script("status:A", "WaitForStop=1\n");
    Proxy proxy = Make(2);
    ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk);
    ASSERT_EQ(proxy->StartWorker(UpdaterProxy::Run::Seed, 0), kQVUpdaterOk);
    int result = 0;
    EXPECT_EQ(proxy->IsCompleted(&result), kQVUpdaterBusy);
    EXPECT_EQ(proxy->Stop(), kQVUpdaterOk);
    EXPECT_EQ(Finish(*proxy), kQVUpdaterStopped);

    ASSERT_EQ(proxy->StartWorker(UpdaterProxy::Run::Patch, 0), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return Lines(*proxy).size() == 1; }));
    proxy.reset();  // destroy during the run: the module is stopped and removed first
    EXPECT_NE(Log().find("stop\nworker end\nremove\n"), std::string::npos) << Log();
}

TEST_F(WrapperProxy, MissingModuleFileFailsTheCheck) {
    SetModuleFileForTest(2, "NoSuchModule.dll");
    Proxy proxy = Make(2);
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterNoComponent);
    EXPECT_FALSE(proxy->ModuleBound());
    // A library that lacks the module's names is refused the same way.
    SetModuleFileForTest(2, "qvplatform_testlib.dll");
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterNoComponent);
    EXPECT_FALSE(proxy->ModuleBound());
}

// Method 5: the legacy version file and the server's answers decide; the module gets the
// repository address and the second update-server address.
TEST_F(WrapperProxy, Method5AsksTheServerThenBindsTheModule) {
    struct Case {
        const char* versionFile;
        uint32_t global, step;
        int needPatch;
    } cases[] = {
        {nullptr, 3, 0, 1},
        {"CurrentVersion=3\nSeparateStatus=0\n", 3, 0, 0},
        {"CurrentVersion=3\nSeparateStatus=1\n", 3, 0, 1},
        {"CurrentVersion=4\nForwarding=1\n", 3, 0, 0},
        {"CurrentVersion=3\nForwarding=1\n", 3, 0, 1},
        {"CurrentVersion=-1\nSeparateStatus=4\n", 1, 0, 1},
        {"CurrentVersion=5\nSeparateStatus=-2\n", 5, 0, 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir / "VersionInfo_Game1.ini");
        if (c.versionFile != nullptr) {
            qvtest::writeFile(m_dir / "VersionInfo_Game1.ini", std::string("[UpdInfo]\n") + c.versionFile);
        }
        OlderUpdateServer server;
        qvtest::OlderGameInfo game;
        game.gameId = "Game1";
        game.repositoryAddress = "repo.local";
        game.updateServerAddress2 = "us2.local";
        server.setGameInfo(game);
        server.setVersionInfo({"Game1", c.global, c.step, 0});
        Proxy proxy = Make(5, "127.0.0.1:" + std::to_string(server.port()));
        ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk) << c.versionFile;
        int needPatch = -1, needDownload = -1;
        proxy->CheckUpdate(&needPatch, &needDownload);
        EXPECT_EQ(needPatch, c.needPatch) << (c.versionFile ? c.versionFile : "no file");
        EXPECT_EQ(needDownload, 0);
        // A second check asks only for the version.
        ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2].type, 5);
    }
    Script("finish");
    OlderUpdateServer server;
    qvtest::OlderGameInfo game;
    game.repositoryAddress = "repo.local";
    game.updateServerAddress2 = "us2.local";
    server.setGameInfo(game);
    server.setVersionInfo({"Game1", 2, 0, 0});
    Proxy proxy = Make(5, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk);
    EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Patch), kQVUpdaterOk);
    EXPECT_NE(Log().find("host=repo.local host2=us2.local"), std::string::npos) << Log();
}

TEST_F(WrapperProxy, Method5Failures) {
    auto withServer = [&](const std::function<void(OlderUpdateServer&)>& setUp, int expected,
                          const char* name) {
        OlderUpdateServer server;
        setUp(server);
        Proxy proxy = Make(5, "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), expected) << name;
        return proxy;
    };
    qvtest::OlderGameInfo method4;
    method4.updateMethodCode = 4;
    Proxy p = withServer([&](OlderUpdateServer& s) { s.setGameInfo(method4); }, 11, "method 4 answer");
    EXPECT_EQ(p->RepositoryAddress(), "");
    p = withServer([&](OlderUpdateServer& s) {
        s.setGameInfo({});
        s.setVersionInfo({"G", 0, 0, 0});
    }, 11, "version 0");
    EXPECT_EQ(p->ServerGlobalVersion(), 0);
    withServer([&](OlderUpdateServer& s) { s.setGameInfo({}, 3); }, 11, "server error");
    withServer([&](OlderUpdateServer& s) { s.setBehaviour(3, qvtest::FakeUpdateServer::Behaviour::Disconnect); },
               10, "dropped");
    // Nobody listens: the connection fails.
    Proxy none = Make(5, "127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort()));
    EXPECT_EQ(RunToEnd(*none, UpdaterProxy::Run::Check), kQVUpdaterConnectFailed);
}

TEST_F(WrapperProxy, StopAndDestroyDuringAServerWait) {
    OlderUpdateServer server;
    qvtest::FakeUpdateServer::Reply held;
    held.hold = true;
    server.setReply(3, held);
    Proxy proxy = Make(5, "127.0.0.1:" + std::to_string(server.port()));
    QueryLimits limits;
    limits.answer = std::chrono::hours(3);  // as long as the original waited
    proxy->SetLimitsForTest(limits);
    ASSERT_EQ(proxy->StartWorker(UpdaterProxy::Run::Check, 0), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return server.requestCount() == 1; }));
    EXPECT_EQ(proxy->Stop(), kQVUpdaterOk);
    EXPECT_EQ(Finish(*proxy), kQVUpdaterStopped);

    ASSERT_EQ(proxy->StartWorker(UpdaterProxy::Run::Check, 0), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return server.requestCount() == 2; }));
    proxy.reset();  // destroy: the wait ends, the worker is joined
    server.releaseHeld();
}

namespace {

// A file system that refuses locks (here the test's fault): the module runs all the same,
// and a run that succeeded says in its trace and message that it went without the lock; a
// lock that fails otherwise (an I/O error, the test's fault again) ends the run with its
// cause before the module starts.
TEST_F(WrapperProxy, WithoutLocksTheModuleRunsAndTheRunSaysSo) {
    Script("status:a|finish");
    qv::SetFolderLockFaultForTest([](const std::string&) { return ENOLCK; });
    Proxy proxy = Make(2);
    ASSERT_EQ(RunToEnd(*proxy, UpdaterProxy::Run::Check), kQVUpdaterOk);
    const int result = RunToEnd(*proxy, UpdaterProxy::Run::Patch);
    qv::SetFolderLockFaultForTest(nullptr);
    EXPECT_EQ(result, kQVUpdaterOk);
    EXPECT_EQ(std::string(proxy->ErrorLog()), "\nLCK_N" + std::to_string(ENOLCK));
    EXPECT_EQ(std::string(proxy->ErrorMessage()), qv::kFolderWithoutLockMessage);
    EXPECT_EQ(std::string(proxy->ErrorFileName()), (m_dir / qv::kFolderLockName).string());

    Script("error:the module ran|fail:5");
    qv::SetFolderLockFaultForTest([](const std::string&) { return EIO; });
    const int failed = RunToEnd(*proxy, UpdaterProxy::Run::Verify);
    qv::SetFolderLockFaultForTest(nullptr);
    EXPECT_EQ(failed, kQVUpdaterCreateFailed);
    EXPECT_EQ(std::string(proxy->ErrorLog()), "\nLCK_C" + std::to_string(EIO));
    EXPECT_EQ(std::string(proxy->ErrorMessage()), std::strerror(EIO));
}

}  // namespace
