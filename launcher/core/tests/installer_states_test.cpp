// The installer states on the state machine: a game that is not installed gets its installer
// downloaded from nginx, run (a shell script that writes the registry value an installer
// writes) after the user's confirmation, and the flow goes on to the check; an installed game
// goes straight to the check; the refusals the states report.
#include "launcher/core/installer_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/util/publisher.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/server_info.h"
#include "launcher/core/setup_downloader.h"
#include "launcher/core/system_services.h"
#include "launcher/core/testing/recording_ui.h"
#include "launcher/core/testing/state_fixture.h"
#include "launcher/core/timer_service.h"
#include "platform/registry_store.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class InstallerStatesTest : public StateFixture {
protected:
    void SetUp() override {
        SetLauncherInstanceName("Zelmar");
        game = (dir / "game").string();
        ASSERT_NO_FATAL_FAILURE(StartMachine(GameEnvironment()));
        InstallerEnv() = InstallerEnvironment{};
        InstallerEnv().starter = &starter;
        InstallerEnv().runner = {"/bin/sh"};
        InstallerEnv().installRoot = (dir / "installers").string();
        server.FullDownloadType = 2;
        server.AutoInstallFlag = 1;
    }
    void TearDown() override {
        CStateMachine::Instance().Reset();
        InstallerEnv() = InstallerEnvironment{};
        ErrorRecord::Instance().Clear();
        ResetSharedRecords();
    }

    // The installer: a script that records the game's folder where the launcher looks for it.
    std::string InstallerScript() const {
        return "mkdir -p '" + game + "'\nprintf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\ZELMAR\\\\Demo]\\nBASEDIR=" + game +
               "\\n' >> '" + (dir / "m.ini").string() + "'\n";
    }
    bool RunUntil(const std::function<bool()>& done) {
        return qvtest::waitFor([&] {
            timers.Advance(kPollPeriodMs);
            return done();
        });
    }
    bool Called(const std::string& prefix) const {
        return std::any_of(ui.calls.begin(), ui.calls.end(),
                           [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    }
    int CurrentId() const { return CStateMachine::Instance().CurrentId(); }
    std::string Trace() const {
        std::string text = "state " + std::to_string(CurrentId()) + ", error " +
                           std::to_string(ErrorRecord::Instance().category) + "/" +
                           std::to_string(ErrorRecord::Instance().code) + ", calls:";
        for (const std::string& call : ui.calls) text += "\n  " + call;
        return text;
    }

    std::string game;
    SpawnProgramStarter starter;
};

TEST_F(InstallerStatesTest, MissingGameIsDownloadedInstalledAndChecked) {
    qvtest::NginxFixture nginx;
    const std::string cab = qvtest::randomBytes(200000, 4);
    nginx.putFile("setup/Setup.exe", InstallerScript());
    nginx.putFile("setup/data.cab", cab);
    server.FullDownloadUrl = nginx.url("setup/Setup.exe") + ";" + nginx.url("setup/data.cab");

    CStateMachine::Instance().ChangeState(kStateInstallerDownload);
    ASSERT_TRUE(RunUntil([&] { return CurrentId() == kStateInstallerRun; })) << Trace();
    const fs::path folder = dir / "installers" / "Demo";
    EXPECT_EQ(qvtest::readFile(folder / "data.cab"), cab);
    EXPECT_EQ(server.InstallerPath, (folder / "Setup.exe").string());
    EXPECT_EQ(server.InstallerFiles, (std::vector<std::string>{"Setup.exe", "data.cab"}));
    EXPECT_TRUE(Called("ShowMessage 1 IDS_INSTALLER_RUN_CONFIRM"));  // asked before running it

    ASSERT_TRUE(RunUntil([&] { return CurrentId() == kStateCheck; }));
    EXPECT_EQ(server.GameInstallDir, game);
    EXPECT_EQ(SharedRecords().flags.Get(kFlagInstallerFilesKept), 1);
}

// The HTTP downloader laid out as a full client's torrent lays out its files: in the
// "FullClient" folder inside the install-file folder.
class FullClientLayout final : public AbstractSetupFileDownloader {
public:
    FullClientLayout() : m_http(CreateSetupFileDownloader(2)) {}
    int Initialize() override { return m_http->Initialize(); }
    int Uninitialize() override { return m_http->Uninitialize(); }
    int SetUrlList(const std::string& urls, std::string& name) override { return m_http->SetUrlList(urls, name); }
    int AddUrl(const std::string& url) override { return m_http->AddUrl(url); }
    int SetFolder(const std::string& folder) override {
        fs::create_directories(folder + "/FullClient");
        return m_http->SetFolder(folder + "/FullClient");
    }
    int StartQuery() override { return m_http->StartQuery(); }
    int StartCheckLocal() override { return m_http->StartCheckLocal(); }
    int StartDownload(bool resume) override { return m_http->StartDownload(resume); }
    int GetResult() override { return m_http->GetResult(); }
    int Stop() override { return m_http->Stop(); }
    void GetProgress(std::uint64_t* done, std::uint64_t* total) override { m_http->GetProgress(done, total); }
    int GetDetailCode() override { return m_http->GetDetailCode(); }
    std::string GetDetailText() override { return m_http->GetDetailText(); }
    std::string GetDetailAddress() override { return m_http->GetDetailAddress(); }
    const char* GetKindName() override { return m_http->GetKindName(); }
    void GetFileNames(std::vector<std::string>& names) override { m_http->GetFileNames(names); }

private:
    std::unique_ptr<AbstractSetupFileDownloader> m_http;
};

TEST_F(InstallerStatesTest, AFullClientsInstallerRunsFromItsFullClientFolder) {
    qvtest::NginxFixture nginx;
    nginx.putFile("setup/Setup.exe", InstallerScript());
    server.FullDownloadUrl = nginx.url("setup/Setup.exe");
    server.FullDownloadType = 4;
    InstallerEnv().makeDownloader = [](int, const TorrentInstallSource&) -> std::unique_ptr<AbstractSetupFileDownloader> {
        return std::make_unique<FullClientLayout>();
    };
    CStateMachine::Instance().ChangeState(kStateInstallerDownload);
    ASSERT_TRUE(RunUntil([&] { return CurrentId() == kStateInstallerRun; })) << Trace();
    EXPECT_EQ(server.InstallerPath, (dir / "installers" / "Demo" / "FullClient" / "Setup.exe").string());
    ASSERT_TRUE(RunUntil([&] { return CurrentId() == kStateCheck; })) << Trace();
    EXPECT_EQ(server.GameInstallDir, game);
}

// A downloader whose phases end when the test says so, with the byte counts it sets.
class ScriptedDownloader final : public AbstractSetupFileDownloader {
public:
    struct Script {
        std::uint64_t done = 0, total = 1000;
        int result = kSetupBusy;
    };
    explicit ScriptedDownloader(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    int Initialize() override { return kSetupOk; }
    int Uninitialize() override { return kSetupOk; }
    int SetUrlList(const std::string&, std::string& name) override {
        name = "Setup.exe";
        return kSetupOk;
    }
    int AddUrl(const std::string&) override { return kSetupOk; }
    int SetFolder(const std::string&) override { return kSetupOk; }
    int StartQuery() override { return kSetupOk; }
    int StartCheckLocal() override { return kSetupOk; }
    int StartDownload(bool) override { return kSetupOk; }
    int GetResult() override { return m_script->result; }
    int Stop() override { return kSetupNoWorker; }
    void GetProgress(std::uint64_t* done, std::uint64_t* total) override {
        *done = m_script->done;
        *total = m_script->total;
    }
    int GetDetailCode() override { return 0; }
    std::string GetDetailText() override { return {}; }
    std::string GetDetailAddress() override { return {}; }
    const char* GetKindName() override { return "HTTP"; }
    void GetFileNames(std::vector<std::string>& names) override { names = {"Setup.exe"}; }

private:
    std::shared_ptr<Script> m_script;
};

// What the download shows while it runs: the downloading text, the percent, once a second
// the remaining time, a pending download for the close question, and at 100 % a stop
// button that can no longer be pressed.
TEST_F(InstallerStatesTest, TheRunningDownloadShowsItsProgress) {
    auto script = std::make_shared<ScriptedDownloader::Script>();
    server.FullDownloadUrl = "http://127.0.0.1:1/setup/Setup.exe";
    InstallerEnv().makeDownloader = [script](int, const TorrentInstallSource&) -> std::unique_ptr<AbstractSetupFileDownloader> {
        return std::make_unique<ScriptedDownloader>(script);
    };
    CStateMachine& machine = CStateMachine::Instance();
    machine.ChangeState(kStateInstallerDownload);
    script->result = kSetupOk;  // the size query, then the local check
    timers.Advance(kPollPeriodMs);
    timers.Advance(kPollPeriodMs);
    script->result = kSetupBusy;  // the download runs
    script->done = 100;
    const UiStateRecord& ui = SharedRecords().ui;
    EXPECT_EQ(ui.statusState, kControlShownEnabled);
    for (int tick = 0; tick < 10; ++tick) timers.Advance(kPollPeriodMs);
    EXPECT_EQ(ui.percent, 10);
    EXPECT_EQ(ui.messageText, "IDS_INSTALLER_DOWNLOADING");
    EXPECT_EQ(ui.installerStopButton, kControlShownEnabled);
    EXPECT_FALSE(ui.statusText.empty()) << "no remaining time after a second";
    int status = 0;
    machine.Current()->GetStatus(&status);
    EXPECT_EQ(status, kPendingDownloadRunning);
    script->done = 1000;
    timers.Advance(kPollPeriodMs);
    EXPECT_EQ(ui.percent, 100);
    EXPECT_EQ(ui.installerStopButton, kControlShown);
    script->result = kSetupOk;
}

// An installed game found at the start: "the game is installed", not "the installer download
// has completed"; a stopped download's text is a key every language has.
TEST_F(InstallerStatesTest, TextsOfAnInstalledGameAndAStoppedDownload) {
    fs::create_directories(game);
    ASSERT_EQ(registry.SetString("HKLM\\Software\\Zelmar\\Demo", "BaseDir", game), RegistryError::Ok);
    CState* state = CStateMachine::Instance().GetState(kStateInstallerDownload);
    CStateMachine::Instance().ChangeState(kStateInstallerDownload);
    state->UpdateUI(kUiCompleted);
    EXPECT_EQ(SharedRecords().ui.messageText, "IDS_INSTALLER_RUN_COMPLETE");
    state->UpdateUI(kUiStopped);
    EXPECT_EQ(SharedRecords().ui.messageText, "IDS_INSTALLER_DOWNLOAD_STOP");
    EXPECT_EQ(SharedRecords().ui.installerButton, kControlShownEnabled);
}

// The installer run's notice names the converter in convert mode, as the download's texts do.
TEST_F(InstallerStatesTest, TheInstallerRunNoticeNamesTheConverterInConvertMode) {
    struct Case {
        int mode;
        const char* text;
        const char* detail;
    };
    const Case cases[] = {{0, "IDS_INSTALLER_RUN_START", "IDS_INSTALLER_RUN_START_DETAIL"},
                          {1, "IDS_CONVERTER_RUN_START", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FullDownloadInfo info;
        info.SetMode(c.mode);
        InstallerEnv().fullDownload = &info;
        ResetSharedRecords();
        CStateMachine::Instance().GetState(kStateInstallerRun)->UpdateUI(kUiStarted);
        const UiStateRecord& ui = SharedRecords().ui;
        EXPECT_EQ(ui.noticeText, c.text);
        EXPECT_EQ(ui.noticeDetail, c.detail);
        EXPECT_EQ(ui.noticeState, kControlShownEnabled);
        EXPECT_EQ(ui.startButton, kControlShown);
        InstallerEnv().fullDownload = nullptr;
    }
}

TEST_F(InstallerStatesTest, DeclinedInstallerIsNotRun) {
    qvtest::NginxFixture nginx;
    nginx.putFile("setup/Setup.exe", InstallerScript());
    server.FullDownloadUrl = nginx.url("setup/Setup.exe");
    ui.messageAnswers = {CManagedUI::kAnswerCancel};
    CStateMachine::Instance().ChangeState(kStateInstallerDownload);
    ASSERT_TRUE(RunUntil([&] { return CurrentId() == kStateInstallerRun; }));
    timers.Advance(5 * kInstallerRunPeriodMs);
    EXPECT_EQ(CurrentId(), kStateInstallerRun);  // still waiting: nothing installed the game
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(InstallerStatesTest, InstalledGameGoesStraightToTheCheck) {
    fs::create_directories(game);
    ASSERT_EQ(registry.SetString("HKLM\\Software\\Zelmar\\Demo", "BaseDir", game), RegistryError::Ok);
    server.FullDownloadUrl = "http://127.0.0.1:1/never/Setup.exe";
    CStateMachine::Instance().ChangeState(kStateInstallerDownload);
    EXPECT_EQ(CurrentId(), kStateCheck);
    EXPECT_EQ(server.GameInstallDir, game);
}

// Closing the window in either installer state: the window goes (destroying the states, as
// the frame does), nothing runs on a freed state and no error is shown, since nothing failed.
TEST_F(InstallerStatesTest, ClosingInAnInstallerStateEndsQuietly) {
    qvtest::NginxFixture nginx;
    nginx.putFile("setup/Setup.exe", InstallerScript() + "exit 0\n");
    server.FullDownloadUrl = nginx.url("setup/Setup.exe");
    ui.messageAnswers = {CManagedUI::kAnswerCancel};  // the installer waited for never runs
    for (const int waitIn : {kStateInstallerDownload, kStateInstallerRun}) {
        SCOPED_TRACE(waitIn);
        ASSERT_TRUE(CStateMachine::Instance().CreateStates());
        ui.calls.clear();
        ui.onCloseUi = [] { CStateMachine::Instance().DestroyStates(); };
        server.AutoInstallFlag = waitIn == kStateInstallerRun ? 1 : 0;  // 0: waits for the player's start
        CStateMachine::Instance().ChangeState(kStateInstallerDownload);
        if (waitIn == kStateInstallerRun) {
            ASSERT_TRUE(RunUntil([&] { return CurrentId() == kStateInstallerRun; }));
        }
        ASSERT_EQ(CurrentId(), waitIn);
        SharedRecords().flags.Set(kFlagCloseAfterStop, 1);
        CStateMachine::Instance().ChangeState(kStateStop, 0);
        EXPECT_TRUE(Called("CloseUi")) << Trace();
        EXPECT_EQ(ErrorRecord::Instance().category, 0) << Trace();
        EXPECT_EQ(ErrorRecord::Instance().text, "") << Trace();  // nothing was shown
        ErrorRecord::Instance().Clear();
        ResetSharedRecords();
    }
}

TEST_F(InstallerStatesTest, RefusalsAreShownWithTheirCodes) {
    struct Case {
        const char* name;
        std::string url;
        int type;
        int category;
        int code;
        std::string detail;
    };
    qvtest::NginxFixture nginx;
    const Case cases[] = {
        {"no installer URL", "", 2, kErrorLauncher, kLauncherNoInstallerUrl, "\r\n"},
        {"unknown type", "http://h/Setup.exe", 7, kErrorLauncher, kLauncherInstallerTypeUnknown, "\r\n"},
        {"no installer name", "http://h/readme.txt", 2, kErrorLauncher, kLauncherInstallerNoFileName, "\r\n"},
        {"missing on the server", nginx.url("gone/Setup.exe"), 2, kErrorSetupDownloader, kSetupHttpFailed,
         "\r\nIIP_HTTP_404_0100007f_Setup.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStateMachine::Instance().DestroyStates();
        ASSERT_TRUE(CStateMachine::Instance().CreateStates());
        ErrorRecord::Instance().Clear();
        server.FullDownloadUrl = c.url;
        server.FullDownloadType = c.type;
        CStateMachine::Instance().ChangeState(kStateInstallerDownload);
        RunUntil([&] { return ErrorRecord::Instance().code != 0; });
        EXPECT_EQ(ErrorRecord::Instance().code, c.code);
        EXPECT_EQ(ErrorRecord::Instance().detail, c.detail);
        EXPECT_FALSE(ErrorRecord::Instance().Pending());  // shown
        EXPECT_EQ(CurrentId(), kStateInstallerDownload);
    }
}

}  // namespace
}  // namespace qv
