// The state machine against the scripted updater module (library and wrapper personalities)
// and a recording user interface, on a manual clock: scenario tables of the update road.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/publisher.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/event_reports.h"
#include "launcher/core/game_info.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/core/testing/fake_updater_script.h"
#include "launcher/core/testing/recording_ui.h"
#include "launcher/core/testing/state_fixture.h"
#include "launcher/core/timer_service.h"
#include "launcher/core/update_states.h"
#include "platform/files.h"
#include "launcher/core/updater_binding.h"
#include "platform/clock.h"
#include "platform/registry_store.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

// Keeps the "State - X" lines of the debug log: the path the machine took.
class StateTrace : public DebugLogView {
public:
    // Takes the text after the marker, whose length is 8, and cuts the line ends off. Lines
    // without the marker are ignored, so states holds the entered states in order, repeats
    // included.
    int AppendLine(const std::string& line, int) override {
        const std::size_t at = line.find("State - ");
        if (at != std::string::npos) {
            std::string name = line.substr(at + 8);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            states.push_back(name);
        }
        return 1;
    }
    std::vector<std::string> states;
};

// The view factory in Open is a lambda without captures, so it reaches the current trace through
// this pointer. Open sets it, and TearDown clears it after the log has been reset.
StateTrace* g_trace = nullptr;

// The code text the error display shows for a category and code ("E02023").
std::string StringPrintfCode(int category, int code) { return ErrorCodeText(category, code, "", ""); }

// The name is the middle part of the registry key that InstallGame writes,
// HKLM\Software\Zelmar\Demo. If the two differ, the installed game is not found.
void SetLauncherInstanceNameForTest() { SetLauncherInstanceName("Zelmar"); }

// Drives the one process-wide machine with a scripted updater module and a clock that moves when a
// test advances it. A test sets the script, the server answers or the options, enters a state and
// runs the timers until a recorded call or state appears. Because the machine, the records, the
// log and the reports are shared by the process, Open and TearDown have to bring each of them back
// to a known state.
class StateMachineTest : public StateFixture {
protected:
    void SetUp() override { Open("library"); }

    // Can be called again within a test, to change the personality or to start the next row of a
    // table, so it first undoes what the last run left behind. It also resets the script and the
    // server answers: changes to them belong after the call.
    void Open(const std::string& personality) {
        machine().Reset();
        ResetSharedRecords();
        UnloadUpdaterLibrary();
        // The handle came from the library that has just been unloaded. Null makes the next entry
        // into the check create a new updater.
        UpdaterHandle() = nullptr;
        ErrorRecord::Instance().Clear();
        ErrorRecord::Instance().context = ErrorDisplayContext{};
        // Errors land in box.calls instead of on a screen, which lets the tests count them and
        // read their text.
        ErrorRecord::Instance().context.messageBox = &box;
        EventReports::Instance().Configure(&sink, "QVLauncher");
        EventReports::Instance().ResetFlags();
        trace = StateTrace{};
        g_trace = &trace;
        box.calls.clear();
        ui.calls.clear();
        // Starting the game succeeds unless a test sets this to 0.
        ui.launchResult = 1;
        ui.uiMode = 0;
        sink.sent.clear();
        DebugLog::Instance().Reset();
        DebugLog::Instance().SetEnabled(true);
        DebugLog::Instance().SetViewFactory([]() -> DebugLogView* { return g_trace; });

        const std::string folder = qvtest::testBinPath("fake-updater/" + personality).string();
        SetUpdaterLibraryFolder(folder);
        const std::string file = folder + (personality == "library" ? "/QVUpdater.so" : "/QVUpdaterWrapper.so");
        // A second Open would otherwise keep one more reference to the module loaded before.
        if (module) ::dlclose(module);
        // dlopen of a file that is already loaded gives the same object, so the script fetched
        // here is the one that the launcher's own binding runs against.
        module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        // The reset comes before the script is used, because a module that stayed loaded would
        // still hold the values and the log of an earlier run.
        reinterpret_cast<void (*)()>(::dlsym(module, "QVFakeUpdaterReset"))();
        script = reinterpret_cast<FakeUpdaterScript* (*)()>(::dlsym(module, "QVFakeUpdaterScript"))();
        // A phase ends after three ticks by default. Tests that must act while it is running raise
        // the number for that phase.
        for (int& ticks : script->phaseTicks) ticks = 3;
        // Seeding has no end of its own here; the seed test watches it past ten ticks and then
        // stops it.
        script->phaseTicks[kFakeSeed] = -1;

        // The wrapper tests that need kUpdateMethodOutside set it after Open, since this line
        // would overwrite an earlier value.
        UpdateMethodCode() = personality == "library" ? kUpdateMethodUpdater : kUpdateMethodFirstGame;
        server = ServerInfo{};
        server.GameName = "Demo";
        server.GameInstallDir = (dir / "game").string();
        std::filesystem::create_directories(server.GameInstallDir);
        server.UpdateServerAddress2 = "127.0.0.1:1";
        server.UpdateMethodCode = UpdateMethodCode();
        // These answers let the whole road run by itself, from the check to the start of the game.
        // With AutoExeFlag at 2 the user's AutoGameRun decides instead, and with P2PEnableFlag at
        // 2 the user's P2PEnabled does.
        server.ExeEnableFlag = 1;
        server.AutoExeFlag = 1;
        server.AutoUpdateFlag = 1;
        server.P2PEnableFlag = 1;
        options = UserOptions{1, 1, 1};
        gameInfo = GameInfoXml{};

        // The environment points at the fixture's own gameInfo and options, so a test can change
        // them after Open and the states see the new values.
        StateEnvironment env = GameEnvironment();
        env.gameInfo = &gameInfo;
        env.options = &options;
        env.launcherFolder = (dir / "launcher").string();
        // A failed ASSERT in a helper leaves just that helper. The wrapper notices it and ends
        // Open too, so the test does not go on with a half-started machine.
        ASSERT_NO_FATAL_FAILURE(StartMachine(std::move(env)));
    }

    // Table tests call this after each row and the framework calls it once more at the end, so a
    // second run in a row must do no harm; clearing module below is part of that.
    void TearDown() override {
        machine().Reset();
        // Destroy calls into the updater library, so it has to come before the unloading.
        bound::Destroy();
        UnloadUpdaterLibrary();
        if (module) ::dlclose(module);
        module = nullptr;
        ErrorRecord::Instance().Clear();
        ErrorRecord::Instance().context = ErrorDisplayContext{};
        // The shared reporter must let go of sink, which is a member of this fixture and dies with
        // it.
        EventReports::Instance().Configure(nullptr, "");
        DebugLog::Instance().Reset();
        ResetSharedRecords();
        g_trace = nullptr;
    }

    static CStateMachine& machine() { return CStateMachine::Instance(); }
    // Compares the whole recorded text, arguments included: "SetUiMode 1" does not match a call
    // with another number.
    bool Called(const std::string& call) const {
        return std::find(ui.calls.begin(), ui.calls.end(), call) != ui.calls.end();
    }
    // The limit is time on the manual clock, not real time. False means that the limit passed
    // without done becoming true.
    bool RunUntil(const std::function<bool()>& done, std::uint64_t maxMs = 60'000) {
        return timers.AdvanceUntil(done, maxMs);
    }
    std::string Log() const { return script->log; }
    int Flag(int key) const { return SharedRecords().flags.Get(key); }
    // An installed game as the launcher finds it: its folder, named in the registry.
    void InstallGame(std::string& game) {
        // The folder is handed back through the parameter because ASSERT needs a void function.
        // Callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        game = (dir / "installed").string();
        std::filesystem::create_directories(game);
        ASSERT_EQ(registry.SetString("HKLM\\Software\\Zelmar\\Demo", "BaseDir", game), RegistryError::Ok);
        SetLauncherInstanceNameForTest();
    }

    FakeMessageBox box;
    RecordingEventSink sink;
    GameInfoXml gameInfo;
    UserOptions options;
    StateTrace trace;
    void* module = nullptr;
    // Points into the loaded module and is valid while module stays open; each Open fetches it
    // anew.
    FakeUpdaterScript* script = nullptr;
};

using Path = std::vector<std::string>;

TEST_F(StateMachineTest, PatchThenStartTheGame) {
    script->needPatch = 1;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("LaunchGame"); }));
    // check_before_run is on by default: the start checks again, then verifies.
    EXPECT_EQ(trace.states, (Path{"Check", "Patch", "EnableGame", "Check", "Verify", "StartGame"}));
    // The phase changes when the launch has succeeded; after a failed launch it stays at ready, as
    // the launch failure test shows.
    EXPECT_EQ(SharedRecords().runPhase, kRunPhaseStarted);
    EXPECT_TRUE(Called("SetUiMode 1"));
    EXPECT_TRUE(Called("StartCpuMonitor"));
    EXPECT_TRUE(Called("SetProgress 100"));
    EXPECT_EQ(machine().CurrentId(), kStateStartGame);
    EXPECT_NE(Log().find("StartPatch 0"), std::string::npos);
    EXPECT_NE(Log().find("StartVerify 0 0"), std::string::npos);
    EXPECT_TRUE(box.calls.empty());
    // One report for the patch and one for the start, although the check is entered twice on the
    // way.
    EXPECT_EQ(sink.sent, (std::vector<std::string>{"/Update3/Demo", "/Run3/Demo"}));
}

TEST_F(StateMachineTest, ScenarioTable) {
    struct Case {
        const char* name;
        int needPatch;
        int needDownload;
        int autoSeparate;
        int checkBeforeRun;  // as the game info says
        int exeEnable;
        Path path;
    };
    // With the check before the run, EnableGame leads through Check and Verify; without it,
    // straight to StartGame. In the third row a needed download goes to Patch because
    // AutoSeparateUpdateFlag is set. In the last row the road ends at EnableGame because the
    // server does not let the game run.
    const std::array<Case, 4> kCases{{
        {"no patch", 0, 0, 0, 1, 1, {"Check", "EnableGame", "Check", "Verify", "StartGame"}},
        {"no check before run", 1, 0, 0, 0, 1, {"Check", "Patch", "EnableGame", "StartGame"}},
        {"download handled by a patch", 0, 1, 1, 0, 1, {"Check", "Patch", "EnableGame", "StartGame"}},
        {"game may not run", 0, 0, 0, 0, 0, {"Check", "EnableGame"}},
    }};
    for (const auto& c : kCases) {
        Open("library");
        script->needPatch = c.needPatch;
        script->needDownload = c.needDownload;
        server.AutoSeparateUpdateFlag = c.autoSeparate;
        server.ExeEnableFlag = c.exeEnable;
        // The text is written for "off" alone: with no such setting in the game info the check
        // before the run takes place.
        if (!c.checkBeforeRun) {
            gameInfo.SetText(kInfoLanguageArgument, "<?xml version=\"1.0\"?><check_before_run use=\"off\"/>");
        }
        machine().ChangeState(kStateCheck);
        // The result is not asserted, because the last row never launches. There the five seconds
        // pass, and the path then shows that nothing came after EnableGame.
        RunUntil([&] { return Called("LaunchGame"); }, 5000);
        EXPECT_EQ(trace.states, c.path) << c.name;
        TearDown();
    }
}

TEST_F(StateMachineTest, StopDuringPatchReturnsToThePatchWithoutAnError) {
    script->needPatch = 1;
    // One hundred ticks instead of three keep the patch running when the stop comes.
    script->phaseTicks[kFakePatch] = 100;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStatePatch && machine().PollTimer().tickCount > 5; }));
    int status = -1;
    // The status tells a running patch from one that is merely due: it is kPendingPatchRunning
    // here and kPendingPatch once the stop is complete.
    machine().Current()->GetStatus(&status);
    EXPECT_EQ(status, kPendingPatchRunning);
    machine().ChangeState(kStateStop);
    // The machine waits in the stop state until the worker has ended and then goes back to the
    // state it came from.
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStatePatch; }));
    EXPECT_EQ(SharedRecords().ui.messageText, "IDS_PATCH_STOP");
    // The update button has to be usable again, since the patch is still outstanding and the user
    // may want to go on with it.
    EXPECT_EQ(SharedRecords().ui.updateButton, kControlShownEnabled);
    EXPECT_TRUE(box.calls.empty());
    EXPECT_FALSE(Called("CloseUi"));
    // A poll timer left over would keep asking a worker that has ended.
    EXPECT_EQ(timers.ActiveTimers(), 0u);
    machine().Current()->GetStatus(&status);
    EXPECT_EQ(status, kPendingPatch);
}

TEST_F(StateMachineTest, CloseDuringPatchWaitsForTheStopThenCloses) {
    script->needPatch = 1;
    script->phaseTicks[kFakePatch] = 100;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStatePatch && machine().PollBusy(); }));
    // The flag goes in before the stop state is entered, because the end of the stop is where it
    // decides between closing and returning to the patch.
    SharedRecords().flags.Set(kFlagCloseAfterStop, 1);
    machine().ChangeState(kStateStop);
    // Right after the request the patch worker has not ended yet, so the window must still be
    // open.
    EXPECT_FALSE(Called("CloseUi"));
    ASSERT_TRUE(RunUntil([&] { return Called("CloseUi"); }));
    EXPECT_NE(Log().find("Stop"), std::string::npos);
}

TEST_F(StateMachineTest, StopWithoutARunningWorkerCompletesAtOnce) {
    // Both lines are needed to hold the machine at EnableGame: the server leaves the choice to the
    // user, and the user has automatic start off.
    options.AutoGameRun = 0;
    server.AutoExeFlag = 2;  // the user's choice: no automatic start
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStateEnableGame; }));
    machine().ChangeState(kStateStop);  // the check's worker has ended: Stop answers 4
    // No timer has run since the stop was requested, so the way back to EnableGame was completed
    // inside ChangeState itself.
    EXPECT_EQ(machine().CurrentId(), kStateEnableGame);
    EXPECT_TRUE(box.calls.empty());
    EXPECT_EQ(timers.ActiveTimers(), 0u);
}

TEST_F(StateMachineTest, SeedAfterTheGameEndsAndAFullCheckAfterSeeding) {
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("LaunchGame"); }));
    // No real game runs here, so the test writes the phase that ends the run. Without it the game
    // would count as running and CanSeed would be false.
    SharedRecords().runPhase = kRunPhaseEnded;  // the processor-load monitor saw the end
    ASSERT_TRUE(machine().CanSeed());
    machine().ChangeState(kStateSeed);
    // Ten ticks are well past the three that end the other phases, so seeding is seen to go on.
    ASSERT_TRUE(RunUntil([&] { return machine().PollTimer().tickCount >= 10; }));
    EXPECT_TRUE(Called("RefreshDetailView"));
    // The file-check button while seeding: stop, then a full verification.
    SharedRecords().flags.Set(kFlagVerifyAfterSeed, 1);
    machine().ChangeState(kStateStop);
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStateVerify; }));
    // The first number is 1 for the full verification; the one before a game start logs 0 there.
    EXPECT_NE(Log().find("StartVerify 1 0"), std::string::npos);

    // With the flag at 2 the user's switched-off option decides. With 1 the server decides and the
    // option is ignored. A running game rules seeding out in either case.
    options.P2PEnabled = 0;
    server.P2PEnableFlag = 2;
    EXPECT_FALSE(machine().CanSeed());
    server.P2PEnableFlag = 1;
    EXPECT_TRUE(machine().CanSeed());
    SharedRecords().runPhase = kRunPhaseStarted;
    EXPECT_FALSE(machine().CanSeed());
}

TEST_F(StateMachineTest, SelfUpdateFlowReportsToTheDialog) {
    // In this flow the machine does not walk on by itself. It reports the end of a phase to the
    // dialog, and the test plays the dialog by entering the next state.
    machine().SetFlowKind(kFlowSelfUpdate);
    script->needPatch = 1;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("OnCheckCompleted 1"); }));
    machine().ChangeState(kStatePatch, 1);
    ASSERT_TRUE(RunUntil([&] { return Called("OnPatchCompleted"); }));
    // The verification reads this flag when it starts, so it is set first. It is used up by one
    // run, which the test for 0 below confirms.
    SharedRecords().flags.Set(kFlagVerifyFull, 1);
    machine().ChangeState(kStateVerify);
    ASSERT_TRUE(RunUntil([&] { return Called("OnVerifyCompleted 0"); }));
    EXPECT_EQ(Flag(kFlagVerifyFull), 0);
    // The report carries the launcher's name instead of the game's, and there is no run report
    // because no game was started.
    EXPECT_EQ(sink.sent, (std::vector<std::string>{"/Update3/QVLauncher"}));
}

TEST_F(StateMachineTest, CheckOnlyVerifyFindingADamagedFileTellsTheDialog) {
    machine().SetFlowKind(kFlowSelfUpdate);
    // A difference found by a check-only run is an answer, not an error: the dialog gets 1 and no
    // box is shown.
    script->phaseResult[kFakeVerify] = kQVUpdaterVerifyDifference;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("OnCheckCompleted 0"); }));
    SharedRecords().flags.Set(kFlagVerifyFull, 1);
    // Set together with the full flag, before the state is entered.
    SharedRecords().flags.Set(kFlagVerifyCheckOnly, 1);
    machine().ChangeState(kStateVerify);
    ASSERT_TRUE(RunUntil([&] { return Called("OnVerifyCompleted 1"); }));
    EXPECT_TRUE(box.calls.empty());
}

TEST_F(StateMachineTest, RefusalsAreReportedAndTheStateStays) {
    struct Case {
        const char* name;
        std::function<void(FakeUpdaterScript&)> script;
        int state;       // where the machine stands afterwards
        int category;    // of the error shown
        int code;
        // True when the updater cannot be created or a running phase ends badly; false when a
        // start call or the question for the verdict is refused.
        bool startFailed;
    };
    const std::vector<Case> kCases{
        {"create refused", [](FakeUpdaterScript& s) { s.createResult = kQVUpdaterNoMemory; }, kStateCheck, 2, 2, true},
        {"check refused", [](FakeUpdaterScript& s) { s.startResult[kFakeCheck] = kQVUpdaterNoComponent; }, kStateCheck,
         2, 3, false},
        {"check failed", [](FakeUpdaterScript& s) { s.phaseResult[kFakeCheck] = kQVUpdaterConnectFailed; }, kStateCheck,
         2, 9, true},
        {"verdict failed", [](FakeUpdaterScript& s) { s.checkUpdateResult = kQVUpdaterAnswerRefused; }, kStateCheck, 2,
         11, false},
        {"patch refused",
         [](FakeUpdaterScript& s) {
             // Without a needed patch the machine would go on to EnableGame and never make the
             // call that is refused here.
             s.needPatch = 1;
             s.startResult[kFakePatch] = kQVUpdaterBusy;
         },
         kStatePatch, 2, 5, false},
        {"patch failed",
         [](FakeUpdaterScript& s) {
             // The patch starts normally this time and fails at its end, which is why
             // OnStartFailed is expected in this row and not in the one before.
             s.needPatch = 1;
             s.phaseResult[kFakePatch] = kQVUpdaterDigestMismatch;
         },
         kStatePatch, 2, 23, true},
    };
    for (const auto& c : kCases) {
        Open("library");
        // Applied after Open, which would reset the script.
        c.script(*script);
        machine().ChangeState(kStateCheck);
        RunUntil([&] { return !box.calls.empty(); }, 5000);
        // One more second after the first box would bring out a second box, a late change of state
        // or a timer still polling.
        timers.Advance(1000);
        EXPECT_EQ(machine().CurrentId(), c.state) << c.name;
        ASSERT_EQ(box.calls.size(), 1u) << c.name << ": " << (box.calls.empty() ? "" : box.calls[0].text + " | " + box.calls.back().text);
        // The code text joins a two-digit category and a three-digit code: category 2 with code 23
        // reads E02023.
        EXPECT_NE(box.calls[0].text.find(StringPrintfCode(c.category, c.code)), std::string::npos)
            << c.name << ": " << box.calls[0].text;
        EXPECT_EQ(Called("OnStartFailed"), c.startFailed) << c.name;
        EXPECT_EQ(timers.ActiveTimers(), 0u) << c.name;
        TearDown();
    }
}

TEST_F(StateMachineTest, BindingFailureIsCategory3Code13) {
    SetUpdaterLibraryFolder((dir / "nothing-here").string());
    machine().ChangeState(kStateCheck);
    // The box is there without a single tick of the clock, so the failed binding is reported while
    // the state is being entered.
    ASSERT_EQ(box.calls.size(), 1u);
    EXPECT_NE(box.calls[0].text.find("E03013"), std::string::npos) << box.calls[0].text;
    EXPECT_TRUE(Called("OnStartFailed"));
}

TEST_F(StateMachineTest, AFailedCreateIsTriedAgainOnTheNextEntry) {
    script->createResult = kQVUpdaterNoMemory;
    machine().ChangeState(kStateCheck);
    // A failed create must leave no handle. The next entry takes null as the sign to try again.
    EXPECT_EQ(UpdaterHandle(), nullptr);
    script->createResult = 0;
    machine().ChangeState(kStateCheck);
    EXPECT_NE(UpdaterHandle(), nullptr);
    std::size_t creates = 0;
    // Log() returns a new copy for each search, so just the position is carried on. Starting again
    // at + 1 makes the loop move past the hit and end.
    for (std::size_t at = Log().find("Create"); at != std::string::npos; at = Log().find("Create", at + 1)) ++creates;
    EXPECT_EQ(creates, 2u);
}

TEST_F(StateMachineTest, CheckFailureWithAStartRequestStillEnablesTheGame) {
    // A start the user has already asked for outweighs the failed check: the failure is still
    // reported, but the machine goes on to EnableGame instead of staying in the check.
    SharedRecords().flags.Set(kFlagStartRequested, 1);
    script->phaseResult[kFakeCheck] = kQVUpdaterConnectFailed;
    gameInfo.SetText(kInfoLanguageArgument, "<?xml version=\"1.0\"?><check_before_run use=\"off\"/>");
    options.AutoGameRun = 0;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStateEnableGame; }));
    EXPECT_TRUE(Called("OnStartFailed"));
}

TEST_F(StateMachineTest, LaunchFailureLeavesTheGameReadyToStartAgain) {
    ui.launchResult = 0;
    gameInfo.SetText(kInfoLanguageArgument, "<?xml version=\"1.0\"?><check_before_run use=\"off\"/>");
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("LaunchGame"); }));
    // The phase stays at ready and not at started, so the user can press start again. The machine
    // remains in StartGame with the notice shown.
    EXPECT_EQ(SharedRecords().runPhase, kRunPhaseReady);
    EXPECT_EQ(SharedRecords().ui.noticeText, "IDS_START_GAME_FAIL");
    EXPECT_EQ(machine().CurrentId(), kStateStartGame);
}

TEST_F(StateMachineTest, AutoExitClosesRightAfterTheStart) {
    server.AutoExitFlag = 1;
    machine().ChangeState(kStateCheck);
    // Closing has to follow the launch and not replace it, hence the look at LaunchGame
    // afterwards.
    ASSERT_TRUE(RunUntil([&] { return Called("CloseUi"); }));
    EXPECT_TRUE(Called("LaunchGame"));
}

TEST_F(StateMachineTest, LevelsAreDownloadedThenInstalled) {
    gameInfo.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"on\" total=\"3\"><a>1</a></game_level_update>");
    gameInfo.SetText(kInfoLanguageArgument, "<?xml version=\"1.0\"?><check_before_run use=\"off\"/>");
    // Level 1 of 3 is installed, which leaves 2 and 3 to be downloaded.
    script->localLevel = 1;
    server.AutoUpdateFlag = 0;
    // Automatic start is off, so after the downloads the machine waits for the install button
    // instead of launching.
    options.AutoGameRun = 0;
    server.AutoExeFlag = 2;
    machine().ChangeState(kStateCheck);
    // Enable game finds a level to download, downloads 2 and 3, then waits.
    ASSERT_TRUE(RunUntil([&] { return script->downloadLevel == 3 && !machine().PollBusy(); }));
    EXPECT_EQ(machine().CurrentId(), kStateDownloadLevel);
    EXPECT_TRUE(Called("Flash"));
    EXPECT_NE(Log().find("Create 1 3"), std::string::npos);
    // Level 3 is downloaded while level 1 is installed, so there is something to install. The
    // downloads have reached the total of 3, so there is nothing more to fetch.
    EXPECT_TRUE(machine().CanInstallNextLevel());
    EXPECT_FALSE(machine().CanDownloadNextLevel());
    // The level install button.
    machine().ChangeState(kStateInstallLevel);
    // Entering the install state once installs both levels and then starts the game, even though
    // automatic start is off.
    ASSERT_TRUE(RunUntil([&] { return Called("LaunchGame"); }));
    EXPECT_EQ(script->localLevel, 3);
    EXPECT_FALSE(machine().CanInstallNextLevel());
}

TEST_F(StateMachineTest, LevelQueriesTable) {
    gameInfo.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"on\" total=\"3\"><a>1</a></game_level_update>");
    // The level queries go through the updater handle, which does not exist before the check has
    // been entered.
    machine().ChangeState(kStateCheck);  // creates the updater
    struct Case {
        int local;
        int download;
        int phase;
        bool canDownload;
        bool canInstall;
    };
    // A download is possible while neither the installed nor the downloaded level has reached the
    // total of 3. An install is possible when the downloaded level is above the installed one and
    // the game is not running. In the last row, 1 installed and 2 downloaded, both hold at once.
    constexpr std::array<Case, 5> kCases{{
        {2, 0, kRunPhaseReady, true, false},
        {2, 3, kRunPhaseReady, false, true},
        {2, 3, kRunPhaseStarted, false, false},
        {3, 3, kRunPhaseReady, false, false},
        {1, 2, kRunPhaseReady, true, true},
    }};
    for (const auto& c : kCases) {
        script->localLevel = c.local;
        script->downloadLevel = c.download;
        SharedRecords().runPhase = c.phase;
        EXPECT_EQ(machine().CanDownloadNextLevel(), c.canDownload) << c.local << "/" << c.download;
        EXPECT_EQ(machine().CanInstallNextLevel(), c.canInstall) << c.local << "/" << c.download;
    }
    // A failing level query is shown once and makes the queries false.
    script->levelQueryResult = kQVUpdaterThreadFailure;
    // The error must not be taken for a low level number, which would offer a download.
    EXPECT_FALSE(machine().CanDownloadNextLevel());
    EXPECT_FALSE(box.calls.empty());
}

// A failed phase's box says where (the step trace), which file, and why (the updater's
// message), through the library as through the wrapper. A level getter that fails later is
// told by the step trace and the file alone: the message belongs to the call that set it.
TEST_F(StateMachineTest, AFailedPatchShowsTheUpdatersCauseBesideTheFile) {
    struct Case {
        const char* personality;
        int methodCode;
        // The expected end of the box text: code and step trace, then on the next line the file
        // and the updater's message.
        const char* want;
    };
    const Case kCases[] = {
        {"library", kUpdateMethodUpdater, "E02023fake error log\nfake/file.bin: fake error message"},
        {"wrapper", kUpdateMethodOutside, "E02023fake error log\nfake/file.bin: fake error message"},
    };
    for (const Case& c : kCases) {
        Open(c.personality);
        // Has to follow Open, which sets the method code by personality and would give the wrapper
        // a different one.
        UpdateMethodCode() = c.methodCode;
        script->needPatch = 1;
        script->phaseResult[kFakePatch] = kQVUpdaterDigestMismatch;
        machine().ChangeState(kStateCheck);
        RunUntil([&] { return !box.calls.empty(); }, 5000);
        ASSERT_EQ(box.calls.size(), 1u) << c.personality;
        const std::string& text = box.calls[0].text;
        // Compares the tail of the text. The min keeps the start position from wrapping below zero
        // when the text is shorter than the expected end; the comparison then simply fails.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(c.want))), c.want)
            << c.personality << ": " << text;
        if (c.methodCode == kUpdateMethodUpdater) {  // the wrapper has no level getters
            // The patch error is still in the record. Without clearing it, the query below would
            // show that one again instead of its own, as the last step of this block demonstrates.
            ErrorRecord::Instance().Clear();
            script->levelQueryResult = kQVUpdaterThreadFailure;
            // The answer -1 stands for a failed query, so it cannot be mistaken for a level.
            EXPECT_EQ(QueryUpdaterLevel(&bound::GetForceLevel), -1);
            ASSERT_EQ(box.calls.size(), 2u) << c.personality;
            const std::string& later = box.calls[1].text;
            const std::string wantLater = "E02007fake error log\nfake/file.bin";
            EXPECT_EQ(later.substr(later.size() - std::min(later.size(), wantLater.size())), wantLater)
                << c.personality << ": " << later;
            // A getter that fails while another error is still pending shows that one and
            // still answers -1, never the value the failed call left.
            ErrorRecord::Instance().Set(kErrorUpdater, kQVUpdaterThreadFailure, "earlier", "");
            EXPECT_EQ(QueryUpdaterLevel(&bound::GetForceLevel), -1) << c.personality;
            // Three boxes by now: the patch, the failed getter and the error that was already
            // pending.
            EXPECT_EQ(box.calls.size(), 3u) << c.personality;
        }
        TearDown();
    }
}

TEST_F(StateMachineTest, TotalLevelCountOfZeroIsCategory3Code25AndReadAgain) {
    gameInfo.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"on\" total=\"0\"><a>1</a></game_level_update>");
    // A total of 0 with levels switched on counts as an error in the game info, yet the call still
    // returns 0.
    EXPECT_EQ(machine().GetTotalLevelCount(), 0);
    EXPECT_EQ(ErrorRecord::Instance().code, 25);
    ErrorRecord::Instance().Clear();
    gameInfo.SetText(kInfoLevelUpdate, "<?xml version=\"1.0\"?><game_level_update use=\"on\" total=\"4\"><a>1</a></game_level_update>");
    // The failed reading was not kept: once the text is corrected, the next call sees 4.
    EXPECT_EQ(machine().GetTotalLevelCount(), 4);
}

TEST_F(StateMachineTest, WrapperPersonalityPatchesAndStarts) {
    Open("wrapper");
    ASSERT_EQ(script->wrapper, 1);
    // Overrides the code that Open chose for this personality.
    UpdateMethodCode() = kUpdateMethodOutside;  // code 5: the wrapper asks for the patch
    script->needPatch = 1;
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("LaunchGame"); }));
    // The same six steps as with the library, so the choice of module does not change the road.
    EXPECT_EQ(trace.states, (Path{"Check", "Patch", "EnableGame", "Check", "Verify", "StartGame"}));
    EXPECT_NE(Log().find("SetUpdateMethodCode 5"), std::string::npos);
    // Progress in hundredths of a percent still shows as a percent.
    EXPECT_TRUE(Called("SetProgress 100"));
    EXPECT_TRUE(box.calls.empty());
}

TEST_F(StateMachineTest, GetStateAndCreateStates) {
    // Ids outside the range fall back to the installer download state instead of giving null, both
    // above (12) and below (-1).
    EXPECT_EQ(machine().GetState(12)->GetId(), kStateInstallerDownload);
    EXPECT_EQ(machine().GetState(-1)->GetId(), kStateInstallerDownload);
    EXPECT_EQ(machine().GetState(kStateSeed)->GetId(), kStateSeed);
    // Creation is all or nothing: when it fails, no state is left, not even those with ids below
    // 5. A later full creation works again.
    EXPECT_FALSE(machine().CreateStates(5));
    for (int id = 0; id < kStateCount; ++id) EXPECT_EQ(machine().GetState(id), nullptr);
    EXPECT_TRUE(machine().CreateStates());
}

// The states write the server answers (an installed game's folder, the installer's path), so
// without them there are no states: such a write has nowhere else to go and be lost.
TEST_F(StateMachineTest, StatesLiveOnlyOverServerAnswers) {
    // A copy, so that the test can take the server answers away and put them back while the other
    // pointers stay as they were.
    StateEnvironment env = machine().Env();
    env.server = nullptr;
    // Setting an environment without server answers also drops the states that already exist.
    machine().SetEnvironment(env);
    EXPECT_EQ(machine().GetState(kStateInstallerDownload), nullptr);
    EXPECT_FALSE(machine().CreateStates());
    for (int id = 0; id < kStateCount; ++id) EXPECT_EQ(machine().GetState(id), nullptr);
    // With no state to enter, the change is ignored and the current id stays at -1.
    machine().ChangeState(kStateInstallerDownload);
    EXPECT_EQ(machine().CurrentId(), -1);

    env.server = &server;
    machine().SetEnvironment(env);
    ASSERT_TRUE(machine().CreateStates());
    // Emptied so that the folder found at the end must have been written by the state, not left
    // over from Open.
    server.GameInstallDir.clear();
    std::string game;
    ASSERT_NO_FATAL_FAILURE(InstallGame(game));
    // Entering the state is enough: it looks the game up in the registry and stores the folder in
    // the server answers at once.
    machine().ChangeState(kStateInstallerDownload);
    EXPECT_EQ(server.GameInstallDir, game);
}

TEST_F(StateMachineTest, AnInstalledGameOpensTheGameFlowAtTheCheck) {
    // Without a folder and without a registry entry the game counts as not installed, so the state
    // asks for the installer download.
    server.GameInstallDir.clear();
    machine().ChangeState(kStateInstallerDownload);
    EXPECT_EQ(machine().CurrentId(), kStateInstallerDownload);
    EXPECT_EQ(SharedRecords().ui.noticeText, "IDS_NEED_INSTALLER_DOWNLOAD");
    std::string game;
    ASSERT_NO_FATAL_FAILURE(InstallGame(game));
    // The registry entry now exists, as it would after an installer has run. The state finds the
    // folder, stores it and hands over to the game flow.
    machine().ChangeState(kStateInstallerRun);
    ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() != kStateInstallerRun; }));
    EXPECT_EQ(server.GameInstallDir, game);
    EXPECT_EQ(trace.states.back(), "Check");
}

TEST(SelfUpdateFolder, OnlyALastFolderNamedTempIsCut) {
    struct Case {
        const char* folder;
        const char* result;
    };
    // The last folder name is compared as a whole, without regard to case, and a slash at the end
    // does not matter. "contemporary" merely contains the word and "temp2" merely begins with it.
    // "/temp" stays because cutting it would leave no folder above it but the root.
    constexpr std::array<Case, 6> kCases{{
        {"/opt/qv/temp", "/opt/qv"},
        {"/opt/qv/Temp", "/opt/qv"},
        {"/opt/qv/TEMP/", "/opt/qv"},
        {"/opt/contemporary/qv", "/opt/contemporary/qv"},
        {"/tmp/temp2", "/tmp/temp2"},
        {"/temp", "/temp"},
    }};
    for (const auto& c : kCases) EXPECT_EQ(SelfUpdateInstallDir(c.folder), c.result) << c.folder;
}

TEST(DeleteList, RemovesOnlyInsideTheGameFolderNeverThroughLinks) {
    qvtest::TempDir dir;
    const std::string game = (dir / "game").string();
    std::filesystem::create_directories(dir / "game" / "cache" / "sub");
    std::filesystem::create_directories(dir / "outside");
    qvtest::writeFile(dir / "game" / "old.dll", "x");
    qvtest::writeFile(dir / "game" / "cache" / "sub" / "a", "x");
    qvtest::writeFile(dir / "game" / "cache" / ".keep", "x");
    qvtest::writeFile(dir / "outside" / "precious", "x");
    // Two kinds of link lead out of the game folder, one to a folder and one straight to a file.
    std::filesystem::create_symlink(dir / "outside", dir / "game" / "link");
    std::filesystem::create_symlink(dir / "outside" / "precious", dir / "game" / "filelink");
    // As the launcher holds it: the player's own links among its entries held.
    Folder held = Folder::OpenJudged(game, false, nullptr);
    ASSERT_TRUE(held.Valid());
    held.HoldOwnLinks({}, 0);

    // The number says what the entry is: 1 here removes a single file, 2 below a folder with its
    // contents.
    EXPECT_TRUE(RemoveDeleteListEntry(held, 1, "old.dll"));
    EXPECT_FALSE(std::filesystem::exists(dir / "game" / "old.dll"));
    // Each of the next five calls tries another way out: a parent step, a path through a linked
    // folder, a linked file, the linked folder itself and an absolute path. The file outside must
    // survive them.
    EXPECT_FALSE(RemoveDeleteListEntry(held, 1, "../outside/precious"));
    EXPECT_FALSE(RemoveDeleteListEntry(held, 1, "link/precious"));
    EXPECT_FALSE(RemoveDeleteListEntry(held, 1, "filelink"));
    EXPECT_FALSE(RemoveDeleteListEntry(held, 2, "link"));
    EXPECT_FALSE(RemoveDeleteListEntry(held, 1, (dir / "outside" / "precious").string()));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "precious"));
    // A folder holding a dot file keeps it and stays.
    EXPECT_FALSE(RemoveDeleteListEntry(held, 2, "cache"));
    EXPECT_TRUE(std::filesystem::exists(dir / "game" / "cache" / ".keep"));
    // False does not mean that nothing was removed: the folder stays because of the dot file, but
    // sub is already gone.
    EXPECT_FALSE(std::filesystem::exists(dir / "game" / "cache" / "sub"));
    EXPECT_FALSE(RemoveDeleteListEntry(held, 3, "http://x/"));
}

TEST(GameExecutable, OnlyARelativePathInsideTheFolder) {
    qvtest::TempDir dir;
    std::filesystem::create_directories(dir / "game" / "bin");
    qvtest::writeFile(dir / "game" / "bin" / "game", "x");
    // Opening a pipe for reading normally blocks until somebody writes to it, so a test that hangs
    // here points at an open that waits.
    ASSERT_EQ(::mkfifo((dir / "game" / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "game" / "bin" / "game", dir / "game" / "link");
    const Folder game = Folder::Open((dir / "game").string());
    std::string path;
    // The backslash of the configured path is turned into a slash before the file is looked up.
    EXPECT_TRUE(ResolveGameExecutable(game, "bin\\game", path));
    EXPECT_EQ(path, (dir / "game" / "bin" / "game").string());
    EXPECT_FALSE(ResolveGameExecutable(game, "/bin/sh", path));
    // This path would lead back to the right file, yet the parent step alone is enough to refuse
    // it.
    EXPECT_FALSE(ResolveGameExecutable(game, "../game/bin/game", path));
    // The folder exists but is not a file that could be started.
    EXPECT_FALSE(ResolveGameExecutable(game, "bin", path));
    EXPECT_FALSE(ResolveGameExecutable(game, "", path));
    // Never waited on, never through a link.
    int error = 0;
    EXPECT_FALSE(ResolveGameExecutable(game, "pipe", path, &error));
    // The two error codes tell the refusals apart: EINVAL for something that is not a regular
    // file, ELOOP for a link.
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(ResolveGameExecutable(game, "link", path, &error));
    EXPECT_EQ(error, ELOOP);
}

TEST(RemainingTime, EstimateFromPercentAndTicks) {
    // The state remembers the last percent and estimate between the calls, so the order of the
    // lines below is part of the test.
    ProgressDisplayState state;
    // At 0 percent there is nothing to divide by, and the answer is 0.
    EXPECT_EQ(EstimateRemaining(state, 0, 5), 0);
    EXPECT_EQ(EstimateRemaining(state, 25, 100), 30);  // 10 s for 25 %: 30 s to go
    EXPECT_EQ(EstimateRemaining(state, 25, 120), 32);  // unchanged percent: plus the 2 s since
    // The percent has changed, so the estimate is made anew: 200 ticks are 20 s for the first
    // half, which leaves 20 s for the other.
    EXPECT_EQ(EstimateRemaining(state, 50, 200), 20);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(StateMachineTest, PublisherLanguagesAndBandwidthLimitsReachTheUpdater) {
    SetLauncherInstanceName("Astreon");  // publisher 2 chooses its update languages
    gameInfo.SetText(kInfoLanguagePak, "<?xml version=\"1.0\"?><game_language_pak><Eng>en.pak</Eng>"
                                       "<Deu>de.pak</Deu></game_language_pak>");
    gameInfo.SetText(kInfoLanguageArgument,
                     "<?xml version=\"1.0\"?><max_bandwidth p2p_upload=\"0\" web_download=\"5000\"/>");
    // One entry into the check is enough: the settings reach the updater while it is being
    // created, before a timer has run.
    machine().ChangeState(kStateCheck);
    // The name is shared by the process, so it is put back before the first expectation can fail.
    SetLauncherInstanceName("Zelmar");
    const std::string log = Log();
    // French has no pak in the game info but is still passed, with an empty path; the line feed in
    // the search text proves that nothing follows it. An upload limit of 0 is a value and is
    // passed on, unlike a missing one.
    for (const char* line : {"SetL10NPathTable Eng en.pak", "SetL10NPathTable Deu de.pak", "SetL10NPathTable Fra \n",
                             "SelectLangCode Eng", "SelectLangCode Fra", "SetUploadBandwidthLimit 0",
                             "SetHttpDownloadBandwidthLimit 5000"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("SetDownloadBandwidthLimit"), std::string::npos);  // -1: not passed
}

TEST_F(StateMachineTest, FirstGameModuleResult100IsShownInTheNoticePanel) {
    Open("wrapper");
    // The notice for result 100 belongs to this method code. Open already chooses it for the
    // wrapper; it is repeated here because the test depends on it.
    UpdateMethodCode() = kUpdateMethodFirstGame;
    script->phaseResult[kFakeVerify] = 100;
    ErrorRecord::Instance().context.lookupMessage = [](std::string_view key) -> std::string {
        // Other keys come back unchanged, so the two-line text can come from no other message.
        return key == "QVUpdater_100" ? "first line\nsecond line" : std::string(key);
    };
    machine().ChangeState(kStateCheck);
    ASSERT_TRUE(RunUntil([&] { return Called("OnStartFailed"); }));
    EXPECT_EQ(machine().CurrentId(), kStateVerify);
    // Hides the fixture's recording interface of the same name for the rest of this test.
    const UiStateRecord& ui = SharedRecords().ui;
    EXPECT_EQ(ui.noticeState, kControlShownEnabled);
    // The shown error text up to its first line feed, the rest below it.
    EXPECT_NE(ui.noticeText.find("first line"), std::string::npos) << ui.noticeText;
    EXPECT_EQ(ui.noticeText.find('\n'), std::string::npos) << ui.noticeText;
    // The detail begins with the line feed itself, followed directly by the second line; the title
    // above it must contain none.
    EXPECT_EQ(ui.noticeDetail.find("\nsecond line"), 0u) << ui.noticeDetail;
    // The start button is visible but not enabled, since the verification has failed.
    EXPECT_EQ(ui.startButton, kControlShown);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(StateMachineTest, LevelDownloadWhileTheGameRunsWritesTheStopReason) {
    struct Case {
        int flag;  // the request that stops the download
        const char* reason;
        bool closes;
    };
    // Stopping just the download writes reason 0 and leaves the window open; closing the launcher
    // writes 1 and closes it after the stop.
    constexpr std::array<Case, 2> kCases{{{kFlagLevelDownloadStopped, "0", false}, {kFlagCloseAfterStop, "1", true}}};
    for (const auto& c : kCases) {
        Open("library");
        SetLauncherInstanceName("Zelmar");
        ASSERT_EQ(registry.SetString("HKLM\\Software\\Zelmar\\Demo", "BaseDir", server.GameInstallDir), RegistryError::Ok);
        // The command line is the source of the hand-off file checked below. It carries a session
        // key so that the test can see it being left out.
        machine().Env().commandText = "\"/q/QVLauncher\" /GameID:\"Demo\" /SessKey:\"SECRET\" /CompanyID:\"1\"";
        machine().Env().instanceName = "Zelmar";
        gameInfo.SetText(kInfoLevelUpdate,
                         "<?xml version=\"1.0\"?><game_level_update use=\"on\" total=\"3\"><a>1</a></game_level_update>");
        gameInfo.SetText(kInfoLanguageArgument, "<?xml version=\"1.0\"?><check_before_run use=\"off\"/>");
        script->localLevel = 1;
        // Long enough that the download is still running when the stop is requested.
        script->phaseTicks[kFakeLevelDownload] = 1000;
        machine().ChangeState(kStateCheck);
        ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStateDownloadLevel && machine().PollBusy(); }));
        // With automatic start on and the check before the run off, the game has been started
        // already and the level is downloaded beside it.
        EXPECT_EQ(SharedRecords().runPhase, kRunPhaseStarted);
        const std::string ini = server.GameInstallDir + "/Launcher.ini";
        // Read before the stop: the command line is written as soon as the download runs beside
        // the game, and the stop reason is added later.
        const std::string handOff = qvtest::readFile(ini);
        EXPECT_NE(handOff.find("/GameID:\"Demo\""), std::string::npos) << handOff;
        EXPECT_EQ(handOff.find("SECRET"), std::string::npos) << handOff;
        EXPECT_TRUE(machine().IsLevelDownloadUnfinished());

        // The request is marked first and the stop state entered second, because the reason is
        // chosen from the flag when the stop completes.
        SharedRecords().flags.Set(c.flag, 1);
        machine().ChangeState(kStateStop);
        ASSERT_TRUE(RunUntil([&] { return machine().CurrentId() == kStateDownloadLevel && !machine().PollBusy(); }));
        EXPECT_NE(qvtest::readFile(ini).find("StopReason=" + std::string(c.reason)), std::string::npos)
            << qvtest::readFile(ini);
        // The flag is used up by this stop, so the next one does not inherit its reason.
        EXPECT_EQ(Flag(kFlagLevelDownloadStopped), 0);
        EXPECT_EQ(Called("CloseUi"), c.closes);
        TearDown();
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST_F(StateMachineTest, PendingWorkCodesOfTheIdleStates) {
    // The close question words itself by these codes.
    struct Case {
        int state;
        int fullDownloadPending;
        int runPhase;
        int status;
    };
    // Check, Seed and Stop report nothing pending even with the download flag set. For Verify the
    // flag makes the difference: 0 in the patching phase gives a pending patch, 1 gives a pending
    // download.
    constexpr std::array<Case, 9> kCases{{
        {kStateCheck, 1, kRunPhaseReady, kPendingNothing},
        {kStateSeed, 1, kRunPhaseEnded, kPendingNothing},
        {kStateStop, 1, kRunPhaseReady, kPendingNothing},
        {kStatePatch, 0, kRunPhasePatching, kPendingPatch},
        {kStateEnableGame, 1, kRunPhaseReady, kPendingDownload},
        {kStateStartGame, 0, kRunPhaseStarted, kPendingNothing},
        {kStateVerify, 0, kRunPhasePatching, kPendingPatch},
        {kStateVerify, 1, kRunPhaseReady, kPendingDownload},
        {kStateDownload, 1, kRunPhaseStarted, kPendingDownload},
    }};
    for (const auto& c : kCases) {
        SharedRecords().flags.Set(kFlagFullDownloadPending, c.fullDownloadPending);
        SharedRecords().runPhase = c.runPhase;
        // A state that wrote no status would leave -1, which matches none of the expected codes.
        int status = -1;
        // The states are asked without being entered, so no worker is running and the codes are
        // those of waiting work.
        machine().GetState(c.state)->GetStatus(&status);
        EXPECT_EQ(status, c.status) << "state " << c.state;
    }
}

}  // namespace
}  // namespace qv
