// The launcher's update and launch flow: a state machine of twelve states on the
// user-interface thread, driven only by calls from the user interface (a button, a dialog
// starting the flow) and by the poll timer that watches the running updater phase.
//
// CStateMachine is the state context: flow kind, observer (the CManagedUI of the frame or
// the self-update dialog, not owned), current and previous state, the twelve states and the
// cached level total. It reaches everything outside itself through StateEnvironment: the
// timer service, the server answers, the game info, the configuration, the registry, the
// options of the command line. The states fill the shared UiStateRecord and call the
// observer; they never touch a window. One poll timer exists at a time (StatePollTimer).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "launcher/core/state_records.h"
#include "updater/qvupdater_api.h"

namespace qv {

class CManagedUI;
class Clock;
class GameInfoXml;
class LauncherConfig;
class Random;
class RegistryStore;
class TimerService;
struct ServerInfo;
struct UserOptions;

namespace launcher {
struct LauncherCommandLine;
}  // namespace launcher

// State ids.
enum StateId : int {
    kStateInstallerDownload = 0,
    kStateInstallerRun = 1,
    kStateCheck = 2,
    kStatePatch = 3,
    kStateEnableGame = 4,
    kStateStartGame = 5,
    kStateVerify = 6,
    kStateDownload = 7,
    kStateSeed = 8,
    kStateStop = 9,
    kStateInstallLevel = 10,
    kStateDownloadLevel = 11,
};
constexpr int kStateCount = 12;

// Display modes of UpdateUI.
enum UiMode : int { kUiIdle = 0, kUiStarted = 1, kUiProgress = 2, kUiCompleted = 3, kUiStopping = 4, kUiStopped = 5 };

// Pending-work codes of GetStatus.
enum PendingWork : int {
    kPendingNothing = 0,
    kPendingPatchRunning = 1,
    kPendingDownloadRunning = 2,
    kPendingPatch = 3,
    kPendingDownload = 4,
};

// Flow kinds.
constexpr int kFlowSelfUpdate = 0;
constexpr int kFlowGame = 1;

// The poll period of every phase, and of the installer-run state.
constexpr std::uint32_t kPollPeriodMs = 100;
constexpr std::uint32_t kInstallerRunPeriodMs = 1000;
// Report ticks per second at 100 ms ticks.
constexpr int kReportTicks = 10;

// What the states need of the rest of the launcher. Pointers are not owned; a state that
// needs a missing one does without (no config: no settings; no registry: nothing installed).
struct StateEnvironment {
    TimerService* timers = nullptr;
    ServerInfo* server = nullptr;
    GameInfoXml* gameInfo = nullptr;
    LauncherConfig* config = nullptr;
    const RegistryStore* registry = nullptr;
    UserOptions* options = nullptr;
    Random* random = nullptr;
    // Options of the command line.
    std::string gameId;
    std::string launcherId;
    bool adminMode = false;
    std::string commandText;     // the canonical command text (for Launcher.ini)
    std::string instanceName;    // "Zelmar" for QVLauncher
    std::string launcherFolder;  // the launcher program's folder (self-update flow)
};

class CStateMachine;

class CState {
public:
    explicit CState(CStateMachine& machine) : m_machine(machine) {}
    virtual ~CState() = default;
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    virtual int GetId() const = 0;
    virtual int Enter(int flag) = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    virtual int OnStopped() = 0;
    virtual int OnCompleted() = 0;
    virtual void GetStatus(int* status) { *status = kPendingNothing; }
    virtual void UpdateUI(int mode) = 0;
    // One tick of this state's poll timer.
    virtual void Poll() {}

protected:
    CStateMachine& m_machine;
};

// The shared poll timer record.
struct StatePollTimer {
    std::uint32_t timerId = 0;
    int busy = 0;
    int tickCount = 0;
    int reportTickCount = 0;
};

// Shared by all polls: the remaining-time estimate and the last patch stage shown.
struct ProgressDisplayState {
    int lastPercent = 0;
    int lastPercentTick = 0;  // poll tick count when the percent last changed
    std::int64_t estimate = 0;
    int lastStage = 0;
};

class CStateMachine {
public:
    // The process-wide context.
    static CStateMachine& Instance();

    // The states read and write the server answers, so they live only over them: an
    // environment without server answers ends the states.
    void SetEnvironment(StateEnvironment env);
    StateEnvironment& Env() { return m_env; }

    // Constructs the twelve states; false (and nothing constructed) when one cannot be made
    // or the environment holds no server answers. The failAt hook makes the construction of
    // that id fail (tests).
    bool CreateStates(int failAt = -1);
    // Ends a running poll and deletes every state.
    void DestroyStates();
    // The state of ids 1 to 11; any other id gives the installer-download state.
    CState* GetState(int id);
    // previous := current; current := GetState(id); Enter(flag) of the new current state.
    void ChangeState(int id, int flag = 0);

    CState* Current() const { return m_current; }
    CState* Previous() const { return m_previous; }
    void SetCurrent(CState* state) { m_current = state; }
    int CurrentId() const;
    CManagedUI* Observer() const { return m_observer; }
    void SetObserver(CManagedUI* ui) { m_observer = ui; }
    int FlowKind() const { return m_flowKind; }
    void SetFlowKind(int kind) { m_flowKind = kind; }
    bool GameFlow() const { return m_flowKind == kFlowGame; }

    // Level queries.
    int GetTotalLevelCount();
    // GetTotalLevelCount for a caller that goes on without a count: a pending error is shown
    // and the count is then -1.
    int TotalLevelCountOrShownError();
    bool CanDownloadNextLevel();
    bool CanInstallNextLevel();
    bool IsLevelDownloadUnfinished();
    bool CanSeed();

    // Forwards to the observer (0 / nothing without one).
    int RefreshDetailView();
    void CloseUi();

    // The poll timer: starts calling the state's Poll every period. False when a poll is
    // busy and setBusy is asked (the phase must not start).
    void StartPoll(int stateId, std::uint32_t periodMs, bool setBusy);
    void EndPoll();
    StatePollTimer& PollTimer() { return m_poll; }
    bool PollBusy() const { return m_poll.busy != 0; }
    ProgressDisplayState& Progress() { return m_progress; }

    // Back to the start values (program end, tests): states destroyed, observer cleared.
    void Reset();

private:
    StateEnvironment m_env;
    int m_levelTotal = 0;
    int m_flowKind = kFlowGame;
    CManagedUI* m_observer = nullptr;
    CState* m_current = nullptr;
    CState* m_previous = nullptr;
    std::array<std::unique_ptr<CState>, kStateCount> m_states;
    StatePollTimer m_poll;
    ProgressDisplayState m_progress;
};

// ---- shared operations of the states ------------------------------------------------------

// The updater error of a result code: a pending error is shown as it is; otherwise category
// 2, the code, the updater's error message.
void ReportUpdaterError(int result);
// A failed phase: category 2, the phase result, the updater's error log and file name.
void ShowUpdaterError(int phaseResult);
// After a completed phase in the game flow: the download event when anything moved.
void ReportDownloadStatistics();

// The progress tick of a running phase (mode 2) or a completed one (mode 3); parts is a bit
// set: 1 percent, 2 remaining time, 4 detail view, 8 level progress, 16 patch stage.
constexpr int kPartPercent = 1;
constexpr int kPartRemaining = 2;
constexpr int kPartDetail = 4;
constexpr int kPartLevel = 8;
constexpr int kPartStage = 16;
// The byte counts of an installer download, the percent's source in place of the updater's.
using InstallerProgress = std::function<void(std::uint64_t& done, std::uint64_t& total)>;
void ProgressTick(int mode, int parts, const InstallerProgress& installer = {});
// The remaining-time estimate (seconds) from the percent at the current tick count.
std::int64_t EstimateRemaining(ProgressDisplayState& state, int percent, int tickCount);

// Shared display operations.
void ShowEnableGameNotice(int mode);
void ShowLevelDownloadMessage(int mode);
void SetVerifyButtons(int mode);
// SetStartButton with the server's executable flag and the admin option.
void SetStartButtonFor(int mode);
// The server allows the game to run, or the launcher runs in admin mode.
bool GameExeEnabled();
// Peer-to-peer effectively on (the server's flag, 2 leaving it to the user).
bool EffectiveP2P();
// The observer, or null; every call through it is skipped without one.
CManagedUI* Ui();
void ApplyUi();
void DebugLine(const std::string& text);
// A level getter of the updater (local, download or force level): the value, or -1 when the
// updater could not tell. Its failure is set from the updater's step trace and file (not its
// message, which belongs to the call that set it) unless an error is pending, and shown.
int QueryUpdaterLevel(int (*getter)(int*));

// ---- the states' common base --------------------------------------------------------------

// What every state shares: no stop, stopped or completed work unless it says otherwise, and
// one rule for Start: nothing starts while a phase's poll is busy (a second press of a
// button, a timer that fires late). A state's own start is StartNow.
class StateBase : public CState {
public:
    using CState::CState;
    int Start() final {
        if (m_machine.PollBusy()) return 0;
        return StartNow();
    }
    int Stop() override { return 0; }
    int OnStopped() override { return 0; }
    int OnCompleted() override { return 0; }
    void UpdateUI(int) override {}

protected:
    // The state's start, once no poll is busy.
    virtual int StartNow() = 0;
    // UpdateUI (mode) then ApplyUiState.
    void Show(int mode) {
        UpdateUI(mode);
        ApplyUi();
    }
    void StartPoll(std::uint32_t period = kPollPeriodMs, bool busy = true) {
        m_machine.StartPoll(GetId(), period, busy);
    }
    // After an updater start that returned r: the poll when it started, else its error
    // reported. Returns r.
    int PollStarted(int r) {
        if (r == 0) StartPoll();
        else ReportUpdaterError(r);
        return r;
    }
    bool Ticked() const { return m_machine.PollBusy() && m_machine.PollTimer().tickCount > 0; }
};

// The states' environment of a program run: its services, and the options of the command
// line parsed from the canonical text commandText. The instance name is the process's.
StateEnvironment MakeStateEnvironment(const launcher::LauncherCommandLine& cmd, const std::string& commandText,
                                      TimerService& timers, ServerInfo& server, GameInfoXml& gameInfo,
                                      LauncherConfig& config, const RegistryStore& registry, UserOptions& options);

// The start-up check of the command line's options: false, with the launcher's error (category
// 3) shown, when one is refused.
bool ArgumentsAccepted(const launcher::LauncherCommandLine& cmd);

}  // namespace qv
