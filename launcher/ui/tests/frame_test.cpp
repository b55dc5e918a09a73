// The frame on the headless window system against the fake update server: the start-up
// sequence (each failure with its error category and detail, and where it stops), the close
// questions while work is pending, the timers, and the CPU rule for the game's end.
#include "launcher/ui/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/core/updater_binding.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/dialogs/main_dialog.h"
#include "launcher/ui/program.h"
#include "launcher/ui/single_instance.h"
#include "launcher/ui/skin/base_dialog.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_loader.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "launcher/ui/tests/error_record_fixture.h"
#include "platform/registry_store.h"
#include "platform/window/headless.h"
#include "platform/window/services.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"

namespace qv::launcher {
namespace {

namespace an = UpdateServerToZelmarLauncher;
namespace fs = std::filesystem;
using dialogs::CMainDialog;

// The demo skin's archive, with entries replaced or removed ("" removes).
void WriteSkinPak(const fs::path& file, const std::map<std::string, std::string>& changes) {
    // Entries come from the demo skin's files on disk, so a key in changes that matches none of
    // them has no effect. Two archives built from the same folder differ only in the names listed
    // in changes.
    PackWriter writer;
    const fs::path root = qvtest::DemoSkinRoot();
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // The key is the path below the root with backslashes: Skin/default/Eng/skin.xml is looked
        // up and stored as Skin\default\Eng\skin.xml. A key written with forward slashes would
        // match nothing.
        std::string name = fs::relative(entry.path(), root).string();
        for (char& c : name)
            if (c == '/') c = '\\';
        auto change = changes.find(name);
        if (change != changes.end() && change->second.empty()) continue;
        // A failed ASSERT returns from this helper only, not from the caller; the test is still
        // marked as failed, but SetUp goes on with its next step.
        ASSERT_TRUE(writer.Add(name, change != changes.end() ? change->second : qvtest::readFile(entry.path())));
    }
    ASSERT_TRUE(writer.WriteTo(file.string()));
}

// A state whose pending work a test chooses.
class PendingState final : public CState {
public:
    explicit PendingState(CStateMachine& m) : CState(m) {}
    // The machine sees this object as the patch state. The other overrides do nothing and return
    // 0, so status is the only thing here that can steer the frame.
    int GetId() const override { return kStatePatch; }
    int Enter(int) override { return 0; }
    int Start() override { return 0; }
    int Stop() override { return 0; }
    int OnStopped() override { return 0; }
    int OnCompleted() override { return 0; }
    void GetStatus(int* s) override { *s = status; }
    void UpdateUI(int) override {}
    // Public, so a test can change the pending work between two close messages without installing
    // another state.
    int status = kPendingNothing;
};

// Holds one launcher environment in a temporary folder: real config, packs, skin and state
// machine, but a fake server, recording boxes and a headless window system. SetUp writes the files
// and fills the process-wide singletons, Start builds the frame, and TearDown empties the
// singletons again. Some tests call SetUp and TearDown by hand to get a fresh environment per
// case, so the pair must stay repeatable.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listening());
        folder = dir.path();
        // skinChanges is read here, so a test that wants another skin must fill it before SetUp
        // runs, not after.
        WriteSkinPak(folder / "Skin.pak", skinChanges);
        fs::copy_file(qvtest::binPath("Message.pak"), folder / "Message.pak");
        // SelfUpdate=1 makes a plain Start run the self-update dialog. Eng is the locale later
        // handed to the licence dialog and the one whose skin folder the skin tests change.
        qvtest::writeFile(folder / "QVLauncher.ini", "[Settings]\nLocale=Eng\nSelfUpdate=1\n");
        ASSERT_TRUE(config.InitPathsAt(folder.string(), false));
        packs = std::make_unique<PackLibrary>(folder.string());
        // This replaces the whole display context, so the message lookup has to be set after it;
        // in the other order the lookup would be wiped.
        qvtest::ShowErrorsInto(&coreBox);
        ErrorRecord::Instance().context.lookupMessage = [](std::string_view key) { return LookupMessage(key); };
        MessageTable::Instance().Clear();
        ASSERT_TRUE(LoadMessageTable(config, *packs, coreBox));
        ResetSharedRecords();
        skin::RegisterSkinWidgets();
        skin.SetSources(skin::PackSources(*packs));
        // Errors raised in the skin layer go into the same record as the core's errors, which lets
        // the tests compare one kind of error text for both.
        skin::SetDialogErrorSink([](int c, int code, const std::string& d, const std::string& e) {
            ErrorRecord::Instance().Set(c, code, d, e);
        });
        DebugLog::Instance().Reset();

        an::GameInfo_LaunchAck launch;
        launch.set_mgamename("Demo Game");
        launch.set_mexefilename("DemoGame.bin");
        launch.set_mupdatemethodcode(6);
        server.setAnswer(kGameInfoLaunchType, launch);
        an::ServiceInfo_DisplayAck display;
        display.set_mskinname("default");
        display.set_mpostpageurl("http://127.0.0.1:9/news");
        server.setAnswer(kServiceInfoDisplayType, display);
        an::CompanyInfoAck company;
        // The licence version a successful start must write into the config. A second start then
        // finds the same 3 and does not ask.
        company.set_mlicenseversion(3);
        server.setAnswer(kCompanyInfoType, company);

        // The program's wiring; the command line is parsed only when a test starts the frame.
        CStateMachine::Instance().Reset();
        CStateMachine::Instance().SetEnvironment(
            MakeStateEnvironment(cmd, {}, timers, info, gameInfo, config, registry, options));
    }
    void TearDown() override {
        // The frame goes first, while the state machine, the skin and the error record it was
        // wired to still exist. The rest then returns the singletons to an empty state for the
        // next test or case.
        frame.reset();
        CStateMachine::Instance().Reset();
        skin::SetDialogErrorSink(nullptr);
        skin.UnloadSkin();
        ResetSharedRecords();
        qvtest::ForgetErrors();
        // The running tests point ui at their frame, which was destroyed above, so the pointer
        // must not outlive this function.
        ErrorRecord::Instance().ui = nullptr;
        MessageTable::Instance().Clear();
        ResetUpdaterBindings();
    }

    FrameServices Services() {
        // Starts from the program's own wiring and replaces only what would reach outside the
        // test: the boxes, the URL opener, the CPU counters, the program path and the dialogs. A
        // service added to the program's wiring is therefore used here as it is unless it is
        // replaced below.
        FrameServices s =
            MakeFrameServices(system, cmd, config, *packs, info, gameInfo, options, registry, skin, timers, starter);
        s.systemBox = &systemBox;
        s.urlOpener = &urlOpener;
        s.cpuStatPath = (folder / "stat").string();
        s.programPath = (folder / "QVLauncher").string();
        s.dialogs.license = [this](CQVFrame&, int company, const std::string& logo, const std::string& locale) {
            licenseCalls.push_back(std::to_string(company) + " " + logo + " " + locale);
            return licenseAnswer;
        };
        // A default outcome lets the start-up go on; result 2 cancels it, and restart ends it with
        // a path to start again.
        s.dialogs.selfUpdate = [this](CQVFrame&) {
            ++selfUpdateRuns;
            return selfUpdate;
        };
        s.dialogs.notice = [this](CQVFrame& f, const std::string& text) {
            // The fixture owns the window object and reuses it. After the frame has closed the
            // notice, the object is still set although its window is gone, so a test must reset
            // noticeWindow before it asks for a new notice.
            if (!noticeWindow) {
                noticeWindow = std::make_unique<win::Window>();
                if (!noticeWindow->Create(system, f.Handle(), win::Rect{10, 10, 210, 90}, "", win::WS_VISIBLE)) return win::kNoWindow;
            }
            noticeWindow->SetWindowText(text);
            noticeWindow->ShowWindow(win::SW_SHOW);
            return noticeWindow->Handle();
        };
        s.dialogs.detailView = [this](CQVFrame& f) {
            if (!detailWindow) {
                detailWindow = std::make_unique<win::Window>();
                // Created without the visible style and returned hidden, so a visible detail
                // window proves that the frame itself showed it.
                if (!detailWindow->Create(system, f.Handle(), win::Rect{20, 20, 220, 120}, "detail", 0)) return win::kNoWindow;
            }
            return detailWindow->Handle();
        };
        s.dialogs.messageBox = [this](CQVFrame& f, const std::string& text, const std::string&, int type) {
            // The record is the box type, a blank and the text, such as "3 " before an error text;
            // the title is dropped. The frame's state is sampled here because it is only
            // observable while the box is open.
            boxes.push_back(std::to_string(type) + " " + text);
            openDuringBox = f.MessageBoxOpen();
            enabledDuringBox = f.IsWindowEnabled();
            // With no answer queued the box says 1, which means yes. Queued answers are used from
            // the front: {2} answers the first box with 2 and later ones with 1.
            if (boxAnswers.empty()) return 1;
            const int a = boxAnswers.front();
            boxAnswers.erase(boxAnswers.begin());
            return a;
        };
        return s;
    }

    bool Start(const std::string& options = "") {
        // The extra options follow the fixed ones, and the fake server's endpoint replaces the
        // update address, so every request of the start-up goes to the fake.
        ParseCommandLine("\"/opt/QVLauncher\" /GameID:\"DemoGame\" /LauncherID:\"QVLauncher\" /CompanyID:\"0\" "
                         "/LUpdateAddr:\"" + server.endpoint() + "\" " + options,
                         cmd);
        cmd.LauncherName = DeriveLauncherName(cmd.LauncherID);
        // The new frame is built before the assignment destroys an old one, so a test that starts
        // twice resets frame first. After a failed CreateFrame the object stays, and the tests
        // read FailedStep from it.
        frame = std::make_unique<CQVFrame>(Services());
        return frame->CreateFrame("Zelmar");
    }
    // Every error text shown in a system box, in order.
    std::vector<std::string> Shown() const {
        // Errors can reach the user through two boxes, the error record's and the frame's own.
        // Both are read, so an empty result means neither showed anything.
        std::vector<std::string> texts;
        for (const auto& c : coreBox.calls) texts.push_back(c.text);
        for (const auto& c : systemBox.shown) texts.push_back(c.text);
        return texts;
    }
    win::Window* Control(int id) {
        // Needs a frame that has built its main dialog. Tests that rely on a control check the
        // returned pointer before use.
        return system.FromHandle(frame->MainDialog()->GetDlgItem(id));
    }
    // Moves the headless clock, so timers fire without real waiting.
    void Advance(std::uint64_t ms) { backend.Advance(system, ms); }

    std::map<std::string, std::string> skinChanges;
    qvtest::TempDir dir;
    fs::path folder;
    qvtest::FakeUpdateServer server;
    win::HeadlessBackend backend;
    // Members are built in declaration order: the window system needs the backend, the timers need
    // the window system, and the registry's path needs dir. Keep these in order.
    win::WindowSystem system{backend};
    WindowTimerService timers{system};
    win::ConsoleMessageBox systemBox;
    win::RecordingUrlOpener urlOpener;
    FakeMessageBox coreBox;
    FakeProgramStarter starter;
    LauncherCommandLine cmd;
    LauncherConfig config;
    std::unique_ptr<PackLibrary> packs;
    ServerInfo info;
    GameInfoXml gameInfo;
    UserOptions options;
    RegistryStore registry{(dir.path() / "registry.ini").string()};
    skin::SkinLayout skin;
    std::unique_ptr<CQVFrame> frame;
    std::vector<std::string> licenseCalls;
    int licenseAnswer = 1;
    SelfUpdateOutcome selfUpdate;
    int selfUpdateRuns = 0;
    std::vector<std::string> boxes;
    std::vector<int> boxAnswers;
    // Starts at a value the frame does not report, as enabledDuringBox starts at true, so the
    // checks on both can only pass once a box has really been open.
    int openDuringBox = -1;
    std::unique_ptr<win::Window> noticeWindow;
    std::unique_ptr<win::Window> detailWindow;
    bool enabledDuringBox = true;
};

// Follows one successful start from the requests to the loaded page, then starts again on the same
// config to show what was remembered.
TEST_F(FrameTest, StartUpBuildsTheWindowAndStoresTheLicence) {
    // Crash reports of an earlier run lie beside the program, with another log.
    qvtest::writeFile(folder / "QVLauncher 2026-01-02 03-04-05.dmp", "core");
    qvtest::writeFile(folder / "QVLauncher 2026-01-02 03-04-05.log", "report");
    qvtest::writeFile(folder / "install.log", "kept");
    // The text after << is evaluated only on failure, and a start may fail with nothing shown,
    // hence the check before Shown()[0].
    ASSERT_TRUE(Start()) << (Shown().empty() ? "" : Shown()[0]);
    EXPECT_EQ(frame->FailedStep(), StartupStep::kNone);
    EXPECT_TRUE(Shown().empty());
    ASSERT_NE(frame->MainDialog(), nullptr);
    EXPECT_EQ(frame->MainDialog()->GetWindowText(), "Normal");
    EXPECT_EQ(selfUpdateRuns, 1);
    EXPECT_EQ(licenseCalls, (std::vector<std::string>{"0 Skin\\CompanyLogo\\0\\ Eng"}));
    EXPECT_EQ(config.GetLicenseVersion(0), 3);
    EXPECT_EQ(info.GameName, "Demo Game");
    EXPECT_EQ(CStateMachine::Instance().FlowKind(), kFlowGame);
    // The company icon came from memory: no folder was written, nothing else deleted.
    const auto* top = backend.TopLevel(frame->Handle());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->bigIconSize, 32);
    EXPECT_GT(top->smallIconSize, 0);  // the pack's icon has one 32-pixel entry
    EXPECT_FALSE(fs::exists(folder / "Skin"));
    EXPECT_FALSE(fs::exists(folder / "QVLauncher 2026-01-02 03-04-05.dmp"));
    EXPECT_FALSE(fs::exists(folder / "QVLauncher 2026-01-02 03-04-05.log"));
    EXPECT_TRUE(fs::exists(folder / "install.log"));

    // Shown, the frame takes the skin's size and its page starts a second later.
    frame->ShowWindow(win::SW_SHOW);
    system.ProcessPending();
    EXPECT_EQ(frame->GetWindowRect().Width(), 800);
    EXPECT_EQ(frame->GetWindowRect().Height(), 560);
    // The frame is centred on the headless screen: 1024 wide less 800 leaves 224, so the left edge
    // is at 112.
    EXPECT_EQ(frame->GetWindowRect().left, (1024 - 800) / 2);
    EXPECT_EQ(frame->MainDialog()->Browser(), nullptr);
    Advance(1000);
    ASSERT_NE(frame->MainDialog()->Browser(), nullptr);

    // An accepted licence of the same version is not asked again.
    frame.reset();
    licenseCalls.clear();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(licenseCalls.empty());
}

// Runs each failure in a fresh environment and checks the step it stopped at, the text shown, and
// that no window is left.
TEST_F(FrameTest, EachStartUpFailureEndsWithItsError) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        StartupStep step;
        std::string shown;  // the code text in the system box; empty: nothing shown
    };
    // A refused request shows the server's result in the code and the request in the detail:
    // result 5 for the launch request gives E01005 and GGL. Game requests all fail with 4, so only
    // the detail tells them apart. The last two cases are the user's own choice and show nothing.
    const std::vector<Case> cases = {
        {"launch request", [this] { server.setResult(kGameInfoLaunchType, 5); }, StartupStep::kLauncherInfo,
         "E01005\r\nGGL"},
        {"display request", [this] { server.setResult(kServiceInfoDisplayType, 7); },
         StartupStep::kLauncherInfo, "E01007\r\nGSID"},
        {"company request", [this] { server.setResult(kCompanyInfoType, 9); }, StartupStep::kLauncherInfo,
         "E01009\r\nGCI"},
        {"update request", [this] { server.setResult(kGameInfoUpdateType, 4); }, StartupStep::kGameInfo,
         "E01004\r\nGGU"},
        {"executable request", [this] { server.setResult(kGameInfoExeEnableType, 4); },
         StartupStep::kGameInfo, "E01004\r\nGGE"},
        {"release request", [this] { server.setResult(kVersionInfoReleaseType, 4); },
         StartupStep::kGameInfo, "E01004\r\nGVR"},
        {"language request", [this] { server.setResult(kGameInfoLanguageType, 4); },
         StartupStep::kGameInfo, "E01004\r\nGGA"},
        {"self-update cancelled", [this] { selfUpdate.result = 2; }, StartupStep::kSelfUpdate, ""},
        {"licence declined", [this] { licenseAnswer = 2; }, StartupStep::kLicense, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first pass undoes the SetUp that the test framework already ran; after the last pass
        // the framework's own TearDown matches the last SetUp.
        TearDown();
        // The server lives through all cases, so a result set by one case would still fail the
        // next. These four game requests are cleared here; the three launcher requests get their
        // answers anew in SetUp.
        for (int type : {kGameInfoUpdateType, kGameInfoExeEnableType, kVersionInfoReleaseType, kGameInfoLanguageType})
            server.setResult(type, 0);
        selfUpdate = SelfUpdateOutcome{};
        licenseAnswer = 1;
        coreBox.calls.clear();
        fs::remove(folder / "Skin.pak");
        // SetUp copies this file with copy_file, which fails if the target exists, so the old copy
        // has to go first.
        fs::remove(folder / "Message.pak");
        fs::remove(folder / "QVLauncher.ini");
        SetUp();
        // Comes after SetUp, which sets the launcher answers again, and before Start, which sends
        // the requests.
        c.arrange();
        EXPECT_FALSE(Start());
        EXPECT_EQ(frame->FailedStep(), c.step);
        EXPECT_FALSE(*frame);
        const std::vector<std::string> shown = Shown();
        if (c.shown.empty()) {
            EXPECT_TRUE(shown.empty()) << shown[0];
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_NE(shown[0].find(c.shown), std::string::npos) << shown[0];
        }
        // The error must be cleared once shown, or a later step could take it for its own.
        EXPECT_EQ(ErrorRecord::Instance().category, kErrorNone);
    }
}

TEST_F(FrameTest, SkinFailuresEndWithLauncherErrors) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        StartupStep step;
        std::string shown;
    };
    const std::string gameSkin = qvtest::ReadDemoEntry("Skin\\default\\Eng\\skin.xml");
    std::string noClose = gameSkin;
    // Cuts one button from a copy of the description and leaves the rest as it was, so the skin
    // still loads and the failure comes only when the main dialog looks for the button.
    ASSERT_TRUE(qvtest::CutElement(noClose, "<Button Id=\"1009\""));
    const std::vector<Case> cases = {
        {"self-update skin unreadable XML", {{"Skin\\SelfUpdate\\Eng\\skin.xml", "<Skin><Common>"}},
         StartupStep::kSelfUpdateSkin, "E03007\r\nOPX"},
        {"game skin without its description", {{"Skin\\default\\Eng\\skin.xml", ""}, {"Skin\\default\\Jpn\\skin.xml", ""}},
         StartupStep::kGameInfo, ""},
        {"main dialog without its close button", {{"Skin\\default\\Eng\\skin.xml", noClose}}, StartupStep::kMainDialog,
         "E03018"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        coreBox.calls.clear();
        for (const char* f : {"Skin.pak", "Message.pak", "QVLauncher.ini"}) fs::remove(folder / f);
        // Set before SetUp, which builds the archive from it.
        skinChanges = c.changes;
        SetUp();
        EXPECT_FALSE(Start());
        EXPECT_EQ(frame->FailedStep(), c.step);
        const std::vector<std::string> shown = Shown();
        if (c.shown.empty()) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_FALSE(shown.empty());
            EXPECT_NE(shown[0].find(c.shown), std::string::npos) << shown[0];
        }
    }
}

// Runs three starts on one fixture. selfUpdate.restart stays true throughout, so the second start
// can succeed only if the dialog is really skipped, and the third shows that the version check
// ends the start-up before the dialog.
TEST_F(FrameTest, SelfUpdateRestartAndForcedReinstallEndTheStartUp) {
    selfUpdate.restart = true;
    selfUpdate.restartPath = "/opt/launcher/Temp/QVLauncher";
    EXPECT_FALSE(Start());
    EXPECT_EQ(frame->FailedStep(), StartupStep::kSelfUpdate);
    EXPECT_TRUE(frame->RestartRequested());
    EXPECT_EQ(frame->RestartPath(), "/opt/launcher/Temp/QVLauncher");
    EXPECT_TRUE(Shown().empty());

    // SelfUpdate "No" skips the dialog whatever the settings say.
    frame.reset();
    selfUpdateRuns = 0;
    ASSERT_TRUE(Start("/SelfUpdate:\"No\""));
    EXPECT_EQ(selfUpdateRuns, 0);

    // An installed launcher of another version than the server's installer: the forced guide.
    frame.reset();
    an::GameInfo_LaunchAck launch;
    launch.set_mautoinstallflag(1);
    launch.set_mupdatemethodcode(6);
    server.setAnswer(kGameInfoLaunchType, launch);
    an::ServiceInfo_DisplayAck display;
    display.set_mfulldownloadversion("2.0");
    server.setAnswer(kServiceInfoDisplayType, display);
    coreBox.calls.clear();
    EXPECT_FALSE(Start());
    EXPECT_EQ(frame->FailedStep(), StartupStep::kLauncherVersion);
    ASSERT_EQ(coreBox.calls.size(), 1u);
    EXPECT_EQ(coreBox.calls[0].text, LookupMessage("IDS_REINSTALL_GUIDE_FORCE"));
}

// Takes the fixture to a shown, running frame with a state whose pending work the test sets. The
// state is made current after CreateStates, and the self-update is skipped to keep the start
// short.
class FrameRunningTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(Start("/SelfUpdate:\"No\""));
        frame->ShowWindow(win::SW_SHOW);
        system.ProcessPending();
        // From here errors go to the frame's skinned box, recorded in boxes, and no longer to
        // coreBox.
        ErrorRecord::Instance().ui = frame.get();
        ASSERT_TRUE(CStateMachine::Instance().CreateStates());
        CStateMachine::Instance().SetObserver(frame.get());
        pending = std::make_unique<PendingState>(CStateMachine::Instance());
        CStateMachine::Instance().SetCurrent(pending.get());
    }
    void TearDown() override {
        // The machine lets go of the state before anything is torn down, and the state itself is
        // freed last, after the frame and the machine can no longer ask it for its status.
        CStateMachine::Instance().SetCurrent(nullptr);
        FrameTest::TearDown();
        pending.reset();
    }
    std::unique_ptr<PendingState> pending;
};

TEST_F(FrameRunningTest, ClosingAsksWhileWorkIsPending) {
    win::Window* closeButton = Control(dialogs::kMainClose);
    ASSERT_NE(closeButton, nullptr);

    // A patch runs: the question; no keeps the window and gives the close button back.
    pending->status = kPendingPatchRunning;
    // 2 is the no answer, so the window must survive with its button, its enabled state and its
    // box counter restored.
    boxAnswers = {2};
    frame->SendMessage(win::WM_CLOSE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "1 " + LookupMessage("IDS_UPDATE_WORKING_PATCH") + LookupMessage("IDS_LAUNCHER_EXIT_CONFIRM"));
    EXPECT_EQ(openDuringBox, 1);
    EXPECT_FALSE(enabledDuringBox);
    EXPECT_TRUE(*frame);
    EXPECT_TRUE(closeButton->IsWindowEnabled());
    EXPECT_TRUE(frame->IsWindowEnabled());
    EXPECT_EQ(frame->MessageBoxOpen(), 0);

    // A download is pending and the updater polls: yes goes through the stop state, which
    // closes the window once the updater has stopped (at once here: none is bound).
    pending->status = kPendingDownload;
    // A nonzero id marks the updater poll as active; the later check for 0 shows that closing
    // stopped it.
    CStateMachine::Instance().PollTimer().timerId = 77;
    boxAnswers = {1};
    frame->SendMessage(win::WM_CLOSE);
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], "1 " + LookupMessage("IDS_UPDATE_REMAIN_DOWNLOAD") + LookupMessage("IDS_LAUNCHER_EXIT_CONFIRM"));
    EXPECT_EQ(SharedRecords().flags.Get(kFlagCloseAfterStop), 1);
    EXPECT_EQ(CStateMachine::Instance().PollTimer().timerId, 0u);
    EXPECT_FALSE(*frame);
}

TEST_F(FrameRunningTest, ASecondStartsCloseNeverAsks) {
    pending->status = kPendingPatchRunning;
    // The pending work is the same as in the test that asks, so the message parameter alone makes
    // the difference.
    frame->SendMessage(win::WM_CLOSE, win::WPARAM(kCloseByNewInstance));
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(*frame);
}

TEST_F(FrameRunningTest, NothingPendingClosesWithoutAQuestion) {
    pending->status = kPendingNothing;
    frame->SendMessage(win::WM_CLOSE);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(*frame);
    // A closed frame must no longer be the machine's observer, or state changes would be reported
    // to a window that is gone.
    EXPECT_EQ(CStateMachine::Instance().Observer(), nullptr);
}

TEST_F(FrameRunningTest, DisplayOperationsReachTheMainDialog) {
    UiStateRecord& ui = SharedRecords().ui;
    ui.percent = 37;
    frame->SetProgress(ui.Progress(), ui.Message());
    auto* bar = dynamic_cast<skin::CSkinProgressBar*>(Control(dialogs::kMainProgress));
    // The cast gives null for a missing control and for one of another class, so this check covers
    // both.
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetPos(), 37);
    ui.statusText = "2 min left";
    frame->SetStatusText(ui.Status());
    EXPECT_EQ(Control(dialogs::kMainStateText)->GetWindowText(), "2 min left");
    ui.startButton = kControlShownEnabled;
    frame->ApplyUiState();
    EXPECT_TRUE(Control(dialogs::kMainStart)->IsWindowVisible());

    // An error shown while the frame is the user interface goes to the skinned box.
    ErrorRecord::Instance().FillAndShow(kErrorLauncher, kLauncherGameStartFailed, "2_/x");
    ASSERT_EQ(boxes.size(), 1u);
    // rfind from position 0 finds the text only at the very start, so this checks the box type,
    // not just a 3 somewhere in the text.
    EXPECT_EQ(boxes[0].rfind("3 ", 0), 0u);
    EXPECT_NE(boxes[0].find("E03008"), std::string::npos);

    // Compact mode: the skin's small size, the "Mini" title, and the page timer does nothing.
    frame->SetUiMode(1);
    EXPECT_EQ(frame->MainDialog()->GetWindowText(), "Mini");
    EXPECT_EQ(frame->GetWindowRect().Width(), 400);
    EXPECT_EQ(frame->GetWindowRect().Height(), 160);
    EXPECT_EQ(frame->GetUiMode(), 1);
    // Three seconds is well past the one second after which the normal page starts, so a missing
    // browser is due to the mode and not to the clock.
    Advance(3000);
    EXPECT_EQ(frame->MainDialog()->Browser(), nullptr);
}

TEST_F(FrameRunningTest, ShowingTheDetailViewAppliesTheUiState) {
    UiStateRecord& ui = SharedRecords().ui;
    ui.startButton = kControlShownEnabled;
    EXPECT_FALSE(Control(dialogs::kMainStart)->IsWindowVisible()) << "not applied yet";
    frame->ShowDetailView();
    ASSERT_NE(detailWindow, nullptr);
    EXPECT_TRUE(detailWindow->IsWindowVisible());
    EXPECT_TRUE(Control(dialogs::kMainStart)->IsWindowVisible()) << "the record was applied";
    // The window is a child of the frame's, so it is released here while the frame still exists.
    detailWindow.reset();
}

TEST_F(FrameRunningTest, InstallerFilesGoOneTickAtATimeNeverThroughLinks) {
    const fs::path download = config.GetInstallPath(true, "DemoGame", false);
    fs::create_directories(download);
    qvtest::writeFile(download / "setup1.exe", "a");
    fs::create_directories(download / "setup2.exe");  // cannot be deleted as a file: stays
    qvtest::writeFile(folder / "outside.txt", "precious");
    fs::create_symlink(folder / "outside.txt", download / "link.exe");
    // The list mixes a plain file, a directory that blocks its deletion, a link and a name that
    // climbs out of the folder. Only entries inside the folder may go, and the file outside must
    // keep its content.
    info.InstallerFiles = {"setup1.exe", "setup2.exe", "link.exe", "../outside.txt"};
    frame->DeleteInstallerFiles();
    Advance(1000);
    EXPECT_FALSE(fs::exists(download / "setup1.exe"));
    EXPECT_TRUE(fs::exists(download / "setup2.exe"));
    EXPECT_FALSE(frame->InstallerFilesDeleted());
    // Three more ticks change nothing while setup2.exe is in the way. Once it is gone, a single
    // tick is enough to finish.
    Advance(3000);
    EXPECT_FALSE(frame->InstallerFilesDeleted());
    fs::remove(download / "setup2.exe");
    Advance(1000);
    EXPECT_TRUE(frame->InstallerFilesDeleted());
    EXPECT_EQ(SharedRecords().flags.Get(kFlagInstallerFilesKept), 1);
    // symlink_status looks at the link itself, while exists would follow it to its target. The
    // link must be deleted and the target kept.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(download / "link.exe")));
    EXPECT_EQ(qvtest::readFile(folder / "outside.txt"), "precious");
}

TEST_F(FrameRunningTest, MinimiseHidesTheNoticeAndRestoreShowsItAgain) {
    ASSERT_EQ(frame->ShowNotice(""), 0);
    ASSERT_EQ(frame->ShowNotice("Patch ready"), 1);
    // Kept in a variable because the frame forgets the handle when the notice closes, and the test
    // still has to ask about that window.
    const win::HWND notice = frame->NoticeWindow();
    ASSERT_TRUE(system.IsWindowVisible(notice));
    frame->SendMessage(win::WM_SYSCOMMAND, win::SC_MINIMIZE);
    EXPECT_FALSE(system.IsWindowVisible(notice));
    frame->SendMessage(win::WM_SYSCOMMAND, win::SC_RESTORE);
    EXPECT_TRUE(system.IsWindowVisible(notice));

    // A notice closed while minimised stays closed; a modal message closes an open notice.
    frame->SendMessage(win::WM_SYSCOMMAND, win::SC_MINIMIZE);
    frame->CloseNotice();
    frame->SendMessage(win::WM_SYSCOMMAND, win::SC_RESTORE);
    EXPECT_FALSE(system.IsWindow(notice));
    // The notice callback creates a window only when this pointer is empty.
    noticeWindow.reset();
    ASSERT_EQ(frame->ShowNotice("Again"), 1);
    frame->ShowMessage("Sure?", CManagedUI::kBoxQuestion);
    EXPECT_EQ(frame->NoticeWindow(), win::kNoWindow);
    noticeWindow.reset();
}

// /proc/stat lines: busy samples add user time, quiet ones idle time.
class StatFile {
public:
    // Writes at once, so the file exists before the monitor takes its first sample.
    explicit StatFile(fs::path path) : m_path(std::move(path)) { Write(); }
    // The counters only grow, and the load comes from the difference of two samples. One call adds
    // 100 ticks in all, 90 of them user time: from 1000 and 1000 to 1090 and 1010, a load of 90
    // percent. Quiet adds 1 and 99, a load of 1 percent.
    void Busy() { m_user += 90, m_idle += 10, Write(); }
    void Quiet() { m_user += 1, m_idle += 99, Write(); }

private:
    void Write() {
        // The first number is user time and the fourth is idle time. The cpu0 line never changes,
        // so a reader that took it in place of the total would see no load at all.
        qvtest::writeFile(m_path, "cpu  " + std::to_string(m_user) + " 0 0 " + std::to_string(m_idle) +
                                      " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n");
    }
    fs::path m_path;
    std::uint64_t m_user = 1000, m_idle = 1000;
};

TEST_F(FrameRunningTest, TheGameEndsWhenTheMachineIsQuietAndItsProcessIsGone) {
    StatFile stat(folder / "stat");
    qvtest::writeFile(folder / "DemoGame.bin", "#!/bin/sh\n");
    // The game file has to exist and be executable, although the fake starter runs nothing and
    // only hands out a process id.
    fs::permissions(folder / "DemoGame.bin", fs::perms::owner_all);
    info.GameInstallDir = folder.string();
    ASSERT_EQ(frame->LaunchGame(), 1);
    ASSERT_EQ(starter.calls.size(), 1u);
    EXPECT_EQ(starter.calls[0].workingDir, folder.string());
    const pid_t pid = frame->GamePid();
    ASSERT_GT(pid, 0);
    // Disabled by hand, so that finding it enabled at the end proves the game's end gave it back.
    Control(dialogs::kMainFileCheck)->EnableWindow(false);
    SharedRecords().runPhase = kRunPhaseStarted;

    frame->StartCpuMonitor();
    // The file is written before each one-second tick, so every sample finds new counters; two
    // equal samples would have no difference to work with.
    for (int i = 0; i < 5; ++i) stat.Busy(), Advance(1000);
    EXPECT_TRUE(frame->GameStarted());
    // Quiet for well over 30 samples while the game's process still runs: not ended.
    for (int i = 0; i < 40; ++i) stat.Quiet(), Advance(1000);
    EXPECT_EQ(SharedRecords().runPhase, kRunPhaseStarted);
    EXPECT_TRUE(frame->CpuUsage().Running());

    // A verification is refused while it runs (its files are in use).
    boxAnswers = {1};
    // Sent straight to the dialog, past the disabled button, so the refusal is tested in the
    // command's handling and not in the control.
    frame->MainDialog()->SendMessage(win::WM_COMMAND, win::MAKEWPARAM(dialogs::kMainFileCheck, 0), 0);
    EXPECT_NE(CStateMachine::Instance().CurrentId(), kStateVerify);

    // Its process ends: the next quiet sample ends the game.
    starter.running[pid] = false;
    stat.Quiet();
    Advance(1000);
    EXPECT_EQ(SharedRecords().runPhase, kRunPhaseEnded);
    EXPECT_TRUE(Control(dialogs::kMainFileCheck)->IsWindowEnabled());
    EXPECT_FALSE(frame->CpuUsage().Running());
}

}  // namespace
}  // namespace qv::launcher
