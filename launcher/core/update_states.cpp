/*
 * Runs the launcher's update states: those that drive the updater library through the bound::
 * calls, and those that offer and launch the game. A state's Enter shows its idle look and calls
 * Start, StartNow issues the library call, Poll asks for the result on each tick, and OnCompleted
 * or OnStopped picks the next state. States share no members; they hand information on through
 * Flags(), the run phase behind Phase(), the control record behind UiRecord() and the error
 * record. CheckState has to be entered before the phase states, because it binds the library and
 * creates the updater they use. The functions at the end build states by id and resolve
 * delete-list and executable paths below the game folder.
 */
#include "launcher/core/update_states.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/util/folders.h"
#include "common/util/publisher.h"
#include "common/util/string_format.h"
#include "launcher/core/error_record.h"
#include "launcher/core/event_reports.h"
#include "launcher/core/game_info.h"
#include "launcher/core/installer_states.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/launcher_ini.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/message_table.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_access.h"
#include "launcher/core/updater_binding.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

using namespace state_access;

// Covers the phase StartGameState sets after a launch and the ended phase alike, so true means
// that the game was launched, not that it is still up.
bool IsRunning(int phase) { return phase == kRunPhaseStarted || phase == kRunPhaseEnded; }

// Answers false wherever the question does not apply or cannot be answered: in the launcher's own
// update, under another update method, or without config or registry. The notice is then simply
// not shown.
bool ManifestMissing() {
    StateEnvironment& env = Env();
    if (!CStateMachine::Instance().GameFlow() || UpdateMethodCode() != kUpdateMethodUpdater) return false;
    if (env.config == nullptr || env.registry == nullptr) return false;
    return !env.config->HasFileManifest(env.gameId, *env.registry, LauncherIni::GameFolder());
}

// Completion of the running phase: r the query's result, res the phase result.
struct Completion {
    int r = 0;
    int res = 0;
    // With stoppedCountsAsRunning a stopped phase (r = 0, res = kQVUpdaterStopped) still counts as
    // running, so a phase's poll neither reports a requested stop as an error nor completes on it.
    // StopState waits for that end and calls OnStopped.
    bool Running(bool stoppedCountsAsRunning) const {
        return r == kQVUpdaterBusy || (r == 0 && res == kQVUpdaterStopped && stoppedCountsAsRunning);
    }
    // True when the finished phase failed; the error has then been reported.
    bool ReportedFailure() const {
        // Callers must rule out a busy library first, because kQVUpdaterBusy in r would be
        // reported here as an error. A failed query goes before the phase result: with r = 5 and
        // res = 7 only the 5 is reported.
        if (r == 0 && res == 0) return false;
        if (r != 0) ReportUpdaterError(r);
        else ShowUpdaterError(res);
        return true;
    }
};
Completion QueryCompletion() {
    Completion c;
    c.r = bound::IsCompleted(&c.res);
    return c;
}

// ---- repair by the file check ---------------------------------------------------------------

// The updater's step code of the version file's read: a check's error log that opens with it
// ended on the version file.
constexpr const char* kVersionReadStep = "RVI";

// Whether the check that just failed ended on damage at the version file's name once the
// update server had said the release: no patch may start from a release nobody can tell,
// but a full verify proves every file against the server's release and writes the file anew.
bool CheckEndedOnDamage() {
    int local = 0;
    int server = 0;
    // rfind with position 0 tests nothing but the start of the log, so a log beginning "\nRVI_"
    // matches while the same step code further down does not. The server version has to be above
    // zero, since the verify needs a release to compare with.
    const char* log = bound::GetErrorLog();
    return bound::GetGlobalVersion(&local, &server) == 0 && server > 0 && log != nullptr &&
           std::string_view(log).rfind(std::string("\n") + kVersionReadStep + "_", 0) == 0;
}

// Whether the patch that just failed named the game's version file or its manifest, the
// updater's own files a full verify writes anew, as its file.
bool PatchEndedOnOwnFile() {
    // The comparison is exact and on the full path: install folder "/games/x" and game id "abc"
    // match "/games/x/VersionInfo_abc.ini" and "/games/x/FileInfoMap_abc.dat", and nothing else.
    // Without a game id no such name can be built, so the answer is false.
    const char* file = bound::GetErrorFileName();
    const StateEnvironment& env = Env();
    if (file == nullptr || *file == '\0' || env.gameId.empty()) return false;
    const std::string folder = Server().GameInstallDir;
    return file == folder + "/VersionInfo_" + env.gameId + ".ini" || file == folder + "/FileInfoMap_" + env.gameId + ".dat";
}

// Where a phase of the game's updater ended on damage it can repair (repairable, asked only of
// the updater library, whose every query is bound), the file check runs as the user's would,
// and the road goes on from its end; tried once a run by each state (tried), so damage that
// comes back is shown as the error it is. True when it runs.
bool RepairByFileCheck(CStateMachine& machine, bool& tried, int result, bool (*repairable)()) {
    // repairable() stands last so that the short circuit keeps it from querying the library before
    // the update method is known to be the updater's. A stopped phase is no damage and is left to
    // the caller.
    if (tried || !machine.GameFlow() || UpdateMethodCode() != kUpdateMethodUpdater || result == kQVUpdaterStopped ||
        !repairable()) {
        return false;
    }
    // Set before the state change and not reset here: a full verify can lead back to the check,
    // and without this mark damage that persists would send the launcher round check and verify
    // without end.
    tried = true;
    const char* file = bound::GetErrorFileName();
    const char* message = bound::GetErrorMessage();
    const std::string line = StringPrintf("damage at %s (%s): the file check repairs it",
                                          file && *file ? file : "the game's own files", message ? message : "");
    DebugLine(line);
    std::fprintf(stderr, "QVLauncher: %s\n", line.c_str());
    if (CManagedUI* ui = Ui()) ui->CloseNotice();
    // Both flags are written, because a check-only request left over from before would make the
    // verify merely report differences instead of restoring the files.
    Flags().Set(kFlagVerifyFull, 1);
    Flags().Set(kFlagVerifyCheckOnly, 0);
    machine.ChangeState(kStateVerify);
    return true;
}

// ---- the states ---------------------------------------------------------------------------

class CheckState final : public StateBase {
public:
    using StateBase::StateBase;
    int GetId() const override { return kStateCheck; }

    // Binds the library, creates and configures the updater, then starts the check. In the game
    // flow a successful create is remembered in m_created and later entries go straight to Start;
    // the launcher's own update sets up again on each entry. Errors are shown here, so the return
    // value is 0 even when the set-up failed.
    int Enter(int) override {
        DebugLine("State - Check");
        if (m_created) return Start();
        StateEnvironment& env = Env();
        std::string bindError;
        // Comes before any bound:: call of this entry. When binding fails there is no library to
        // ask for an error text, so the error record is filled by hand from bindError.
        if (!BindUpdaterLibrary(bindError, UpdateMethodCode())) {
            ErrorRecord::Instance().Set(kErrorLauncher, kLauncherBindFailed, bindError, "");
            ErrorRecord::Instance().Show();
            if (CManagedUI* ui = Ui()) ui->OnStartFailed();
            return 0;
        }
        QVUpdaterCreateInfo info{};
        std::string gameId;
        std::string installDir;
        const bool levels = env.gameInfo && env.gameInfo->IsLevelOptionOn("use");
        // The launcher's own update runs under the launcher id in the folder SelfUpdateInstallDir
        // derives. Incoming peers and levels stay at the zeros that info{} gave them.
        if (!m_machine.GameFlow()) {
            gameId = env.launcherId;
            installDir = SelfUpdateInstallDir(env.launcherFolder);
            DebugLine("gameDir : " + installDir);
        } else {
            gameId = env.gameId;
            installDir = Server().GameInstallDir;
            info.m_allowIncoming = EffectiveP2P() ? 1 : 0;
            // The level count is asked for under the updater method alone. Any other method passes
            // -1, which the cast to 32 unsigned bits turns into 4294967295.
            if (levels) {
                info.m_levelEnabled = 1;
                const int count =
                    UpdateMethodCode() == kUpdateMethodUpdater ? m_machine.TotalLevelCountOrShownError() : -1;
                info.m_levelCount = static_cast<std::uint32_t>(count);
            }
        }
        const std::string server = Server().UpdateServerAddress2;
        // info holds bare pointers into gameId, installDir and server. These strings must be
        // complete by now and must live, unchanged, until bound::Create has returned.
        info.m_gameId = gameId.c_str();
        info.m_installDir = installDir.c_str();
        info.m_updateServer = server.c_str();
        info.m_p2pPort = env.random ? RandomListenPort(*env.random) : RandomListenPort(Random::System());
        DebugLine("GameId : " + gameId);
        const int created = bound::Create(info);
        if (created != 0) {
            ReportUpdaterError(created);
            if (CManagedUI* ui = Ui()) ui->OnStartFailed();
            return 0;
        }
        // Marked only now: a failed create is tried again on the next entry.
        if (m_machine.GameFlow()) m_created = true;
        // A negative limit is not passed on, so the library keeps its own setting; a limit of 0 is
        // passed like any other number.
        if (env.gameInfo) {
            if (env.gameInfo->UploadLimit() >= 0) bound::SetUploadBandwidthLimit(static_cast<int>(env.gameInfo->UploadLimit()));
            if (env.gameInfo->DownloadLimit() >= 0) {
                bound::SetDownloadBandwidthLimit(static_cast<int>(env.gameInfo->DownloadLimit()));
            }
            if (env.gameInfo->HttpDownloadLimit() >= 0) {
                bound::SetHttpDownloadBandwidthLimit(static_cast<int>(env.gameInfo->HttpDownloadLimit()));
            }
        }
        if (const int r = bound::SetUpdateMethodCode(UpdateMethodCode()); r != 0) {
            ReportUpdaterError(r);
            if (CManagedUI* ui = Ui()) ui->OnStartFailed();
            return 0;
        }
        const int publisher = GetPublisherId();
        // Language packs are set up for publishers 2 and 3 under the updater method. All path
        // tables go in first, in a loop of their own, before the second loop selects or deselects
        // any language.
        if (m_machine.GameFlow() && UpdateMethodCode() == kUpdateMethodUpdater && (publisher == 2 || publisher == 3)) {
            static const char* const kLanguages[] = {"Eng", "Deu", "Fra"};
            for (const char* language : kLanguages) {
                const std::string paths = env.gameInfo ? env.gameInfo->GetText(kInfoLanguagePak, language) : "";
                if (const int r = bound::SetL10NPathTable(language, paths.c_str()); r != 0) {
                    ReportUpdaterError(r);
                    return 0;
                }
            }
            for (const char* language : kLanguages) {
                // Without a config each language counts as switched on. A language that is off is
                // deselected explicitly rather than skipped, so the library is told the state of
                // all three.
                const bool on = env.config == nullptr || env.config->GetUpdateLanguageFlag(language) != 0;
                const int r = on ? bound::SelectLangCode(language) : bound::DeselectLangCode(language);
                if (r != 0) {
                    ReportUpdaterError(r);
                    if (CManagedUI* ui = Ui()) ui->OnStartFailed();
                    return 0;
                }
            }
        }
        // Done before the sections below are deleted, since those calls work through
        // LauncherIni::GameFolder().
        if (env.registry) LauncherIni::HoldGameFolder(*env.registry, env.gameId);
        if (levels) {
            LauncherIni::DeleteSection(LauncherIni::GameFolder(), "LauncherInfo");
            LauncherIni::DeleteSection(LauncherIni::GameFolder(), "DownloadInfo");
        }
        Show(kUiIdle);
        return Start();
    }

    int StartNow() override {
        return PollStarted(bound::StartCheck());
    }

    // Only busy keeps this poll going. Unlike in the phase states a stopped result is not taken
    // for running here, which works because Stop ends the poll before the library is told to stop.
    void Poll() override {
        const Completion c = QueryCompletion();
        if (c.r == kQVUpdaterBusy) return;
        m_machine.EndPoll();
        // The repair is tried before ReportedFailure, because that call shows the error as a side
        // effect. A failed query (c.r) is never repaired, only a failed check.
        if (c.r == 0 && c.res != 0 && RepairByFileCheck(m_machine, m_repairTried, c.res, CheckEndedOnDamage)) return;
        if (!c.ReportedFailure()) {
            OnCompleted();
            return;
        }
        if (CManagedUI* ui = Ui()) ui->OnStartFailed();
        // A check made on the way to a launch goes back to EnableGameState when it fails;
        // otherwise the machine stays in this state with the window told.
        if (Flag(kFlagStartRequested)) m_machine.ChangeState(kStateEnableGame);
    }

    // Turns the library's answer into flags and the next state. With patch = 0 and download = 1,
    // AutoSeparateUpdateFlag sets kFlagPatchHandlesDownload and leads to the patch; without it
    // kFlagFullDownloadPending is set and the game can be started first, through the verify if a
    // start was already requested.
    int OnCompleted() override {
        int patch = 0;
        int download = 0;
        const int r = bound::CheckUpdate(&patch, &download);
        if (r != 0) {
            // An error already waiting in the record is shown as it stands; the bare code r is
            // turned into a message only when there is none.
            if (ErrorRecord::Instance().Pending()) ErrorRecord::Instance().Show();
            else ShowUpdaterError(r);
            return 0;
        }
        if (download) {
            if (Server().AutoSeparateUpdateFlag) Flags().Set(kFlagPatchHandlesDownload, 1);
            else Flags().Set(kFlagFullDownloadPending, 1);
        }
        DebugLine(StringPrintf("patch = %d, download = %d", patch, download));
        // The launcher's own update goes no further by itself: the window is told whether a patch
        // is due, and no state change follows from here.
        if (!m_machine.GameFlow()) {
            if (CManagedUI* ui = Ui()) ui->OnCheckCompleted(patch);
        } else if (patch || Flag(kFlagPatchHandlesDownload)) {
            m_machine.ChangeState(kStatePatch);
        } else if (Flag(kFlagStartRequested)) {
            m_machine.ChangeState(kStateVerify);
        } else {
            m_machine.ChangeState(kStateEnableGame);
        }
        return 0;
    }

    // StopState calls this before bound::Stop. With the poll already ended, the interrupted check
    // is not reported as a failed one.
    int Stop() override {
        m_machine.EndPoll();
        return 0;
    }

    void UpdateUI(int mode) override {
        if (mode != kUiIdle) return;
        UiStateRecord& ui = UiRecord();
        ui.ResetControlStates();
        ui.messageState = kControlShownEnabled;
        ui.messageText = T("IDS_CHECK_START");
    }

private:
    // Set once the game's updater exists, and never for the launcher's own update.
    bool m_created = false;
    bool m_repairTried = false;  // the file check ran for damage this check met
};

// What the phase states share (patch, verify, download, seed and the level states): the
// start's ending, the poll of patch, verify, download and level install (running ticks show
// progress; the end reports or completes), the stop and the stopped look.
class PhaseState : public StateBase {
public:
    using StateBase::StateBase;

protected:
    // Returns true while the phase still runs (after the progress tick and the display).
    bool RunningTick(int parts) {
        // The answer is kept in m_last, so that after a false return the callers judge the end of
        // the phase from this same query instead of asking the library again.
        m_last = QueryCompletion();
        if (!m_last.Running(true)) return false;
        ProgressTick(kUiProgress, parts);
        Show(kUiProgress);
        return true;
    }
    void Completed() {
        // The last progress and the statistics go out before OnCompleted, because that may change
        // the state and with it start the next job.
        ProgressTick(kUiCompleted, kPartPercent | kPartRemaining);
        if (m_machine.GameFlow()) ReportDownloadStatistics();
        OnCompleted();
    }
    // Before a patch or a verify that has to build the game's file manifest first: the notice
    // that says so.
    void NoticeManifestBuild() {
        if (!ManifestMissing()) return;
        if (CManagedUI* ui = Ui()) ui->ShowNotice(T("IDS_FILE_INFO_MAP_CREATE").c_str());
    }
    // The completed look, redrawn, and the window flashed.
    void ShowCompletedAndFlash(CManagedUI* ui) {
        Show(kUiCompleted);
        if (!ui) return;
        ui->Redraw();
        ui->Flash();
    }
    // A failed patch: the stopped look, and the window told the start failed.
    void ShowStartFailed() {
        // UpdateUI only fills the control record. ApplyUi puts it on the screen, once the window
        // has been told of the failure.
        UpdateUI(kUiStopped);
        if (CManagedUI* ui = Ui()) ui->OnStartFailed();
        ApplyUi();
    }
    // The end of a phase's start: the started look and the poll, or the error reported and
    // the stopped look. Returns r.
    int StartedOrStopped(int r) {
        // The poll is started only for a job that really began. After a failed start there is no
        // worker whose end it could wait for, so the error and the stopped look follow at once.
        if (r == 0) {
            Show(kUiStarted);
            StartPoll();
        } else {
            ReportUpdaterError(r);
            Show(kUiStopped);
        }
        return r;
    }
    // A failed phase that the file check repairs instead (RepairByFileCheck): true when it runs.
    virtual bool RepairInstead(int) { return false; }
    // The poll of a phase that installs: a failure shows the failed start, success completes.
    void PollInstall(int parts) {
        // The poll ends before anything else is decided, since both the repair and the completion
        // may enter a state that starts a poll of its own.
        if (RunningTick(parts)) return;
        m_machine.EndPoll();
        // Only a phase result can be repaired, never a failed query. The test precedes
        // ReportedFailure, so a repaired failure is not also shown as an error.
        if (m_last.r == 0 && m_last.res != 0 && RepairInstead(m_last.res)) return;
        if (m_last.ReportedFailure()) {
            ShowStartFailed();
            return;
        }
        Completed();
    }
    // The poll of a phase that downloads: true once it ended well, with its last progress
    // shown and its statistics reported; a failure shows the stopped look.
    bool PollDownloadEnded(int parts) {
        // False covers two cases, still running and failed, because the caller has nothing left to
        // do in either: the failure has been reported and shown here.
        if (RunningTick(parts)) return false;
        m_machine.EndPoll();
        if (m_last.ReportedFailure()) {
            Show(kUiStopped);
            return false;
        }
        // Unlike PollInstall this does not call OnCompleted. The caller does, and so can act in
        // between, as DownloadState does with its completion report.
        ProgressTick(kUiCompleted, kPartPercent | kPartRemaining);
        ReportDownloadStatistics();
        return true;
    }
    // The controls of a patch (the game's or a level's) in the modes both share;
    // messageState is how the message line shows.
    static void ShowPatchControls(int mode, int messageState) {
        // In this record 0 hides a control, kControlShown shows it disabled and
        // kControlShownEnabled shows it ready for use. Modes that do not reset the record first
        // leave the controls they do not name as the previous mode set them.
        UiStateRecord& ui = UiRecord();
        switch (mode) {
            case kUiIdle:
                ui.ResetControlStates();
                ui.updateButton = ui.fileCheckButton = ui.noticeState = kControlShownEnabled;
                ui.noticeText = T("IDS_NEED_UPDATE");
                ui.noticeDetail.clear();
                break;
            case kUiStarted:
                ui.detailButton = ui.progressState = kControlShownEnabled;
                ui.updateButton = 0;
                ui.stopUpdateButton = kControlShownEnabled;
                ui.fileCheckButton = kControlShown;
                ui.messageState = messageState;
                ui.messageText = T("IDS_PATCH_START");
                ui.statusState = kControlShownEnabled;
                ui.noticeState = 0;
                break;
            case kUiCompleted:
                ui.ResetControlStates();
                ShowEnableGameNotice(kUiCompleted);
                SetStartButtonFor(kUiCompleted);
                break;
            case kUiStopping:
                ui.updateButton = 0;
                // The button stays visible but disabled, so that a stop already under way cannot
                // be asked for a second time.
                ui.stopUpdateButton = kControlShown;
                ui.messageText = T("IDS_PATCH_STOPPING");
                ui.statusState = 0;
                break;
            case kUiStopped:
                ui.updateButton = kControlShownEnabled;
                ui.stopUpdateButton = 0;
                ui.fileCheckButton = kControlShownEnabled;
                ui.noticeState = 0;
                ui.messageState = messageState;
                ui.messageText = T("IDS_PATCH_STOP");
                break;
            // kUiProgress ends up nowhere in this switch on purpose: PatchState and
            // InstallLevelState handle it themselves and return before they call this function.
            default: break;
        }
    }

public:
    int Stop() override {
        // The poll ends first and the stopping look follows. StopState then stops the library,
        // waits for the worker with its own poll and calls OnStopped on this state.
        m_machine.EndPoll();
        Show(kUiStopping);
        return 0;
    }
    int OnStopped() override {
        Show(kUiStopped);
        return 0;
    }

protected:
    // Written by RunningTick and read once that has returned false. SeedState does not use it; its
    // poll keeps a local Completion.
    Completion m_last;
};

// Installs the update the check found. Afterwards the launcher's own update hands over to the
// window, while a game goes on to the verify when a start was requested, else to EnableGameState.
class PatchState final : public PhaseState {
public:
    using PhaseState::PhaseState;
    int GetId() const override { return kStatePatch; }

    int Enter(int flag) override {
        DebugLine("State - Patch");
        // The phase stays at patching when a verify follows directly, which is how
        // VerifyState::GetStatus still reports a pending patch there.
        Phase() = kRunPhasePatching;
        Show(kUiIdle);
        // Without AutoUpdateFlag and with flag 0 the state only shows the update notice and waits;
        // the patch begins when Start is called later.
        if (Server().AutoUpdateFlag || flag) Start();
        return 0;
    }

    int StartNow() override {
        NoticeManifestBuild();
        // The launcher's own patch is reported under the launcher id, a game's patch under the
        // game id; with an empty id no event is sent.
        const std::string& id = m_machine.GameFlow() ? Env().gameId : Env().launcherId;
        if (!id.empty()) EventReports::Instance().ReportUpdate(id);
        return StartedOrStopped(bound::StartPatch(Flag(kFlagPatchHandlesDownload)));
    }

    void Poll() override { PollInstall(kPartPercent | kPartStage | kPartRemaining | kPartDetail); }
    // Damage at the version file or the manifest ends the patch naming it; the file check
    // writes both anew.
    bool RepairInstead(int result) override {
        return RepairByFileCheck(m_machine, m_repairTried, result, PatchEndedOnOwnFile);
    }

    int OnCompleted() override {
        CManagedUI* ui = Ui();
        if (!m_machine.GameFlow()) {
            if (ui) ui->OnPatchCompleted();
            return 0;
        }
        if (ui) ui->CloseNotice();
        // CheckState routes to this state as long as the flag is set. Left on, the next check
        // would come back here even with patch = 0.
        Flags().Set(kFlagPatchHandlesDownload, 0);
        // A start requested before the patch is not forgotten: the short verify comes next and,
        // when it ends well, goes on to StartGameState.
        if (Flag(kFlagStartRequested)) {
            m_machine.ChangeState(kStateVerify);
            return 0;
        }
        ShowCompletedAndFlash(ui);
        m_machine.ChangeState(kStateEnableGame);
        return 0;
    }

    void GetStatus(int* status) override { *status = Ticked() ? kPendingPatchRunning : kPendingPatch; }

    void UpdateUI(int mode) override {
        // A progress tick leaves all controls alone. It changes at most the message, and that only
        // under a method other than the updater's.
        if (mode == kUiProgress) {
            if (UpdateMethodCode() != kUpdateMethodUpdater) UiRecord().messageText = T("IDS_PATCHING");
            return;
        }
        ShowPatchControls(mode, kControlShownEnabled);
    }

private:
    bool m_repairTried = false;  // the file check ran for damage a patch met
};

// Checks the game's files, in full when kFlagVerifyFull is set, otherwise briefly before a launch.
// A short verify that ends well leads straight to StartGameState. After a full one the run phase
// and the start flag decide between seeding, EnableGameState, a new check and staying here.
class VerifyState final : public PhaseState {
public:
    using PhaseState::PhaseState;
    int GetId() const override { return kStateVerify; }

    int Enter(int) override {
        DebugLine("State - Verify");
        // A start is requested, the game has not been launched in this run, and its last end was
        // not a normal one: the user may choose a full verify. Without a window the answer counts
        // as cancel, and the short verify runs.
        if (Flag(kFlagStartRequested) && !IsRunning(Phase()) && !LauncherIni::CheckNormalGameEnd(LauncherIni::GameFolder())) {
            CManagedUI* ui = Ui();
            const int answer = ui ? ui->ShowMessage(T("IDS_GAME_EXECUTED_ABNORMAL").c_str(), CManagedUI::kBoxQuestion)
                                  : CManagedUI::kAnswerCancel;
            if (answer == CManagedUI::kAnswerOk) {
                // With this phase OnCompleted goes to EnableGameState without looking at the start
                // flag.
                Phase() = kRunPhaseVerifyAfterEnd;
                Flags().Set(kFlagVerifyFull, 1);
            }
        }
        Show(kUiIdle);
        return Start();
    }

    int StartNow() override {
        NoticeManifestBuild();
        const int r = bound::StartVerify(Flag(kFlagVerifyFull), Flag(kFlagVerifyCheckOnly));
        // StartedOrStopped is not used because ClearFlags has to run before the stopped look is
        // drawn. That look reads kFlagVerifyFull, so after a failed start it does not set the text
        // for a stopped file check.
        if (r == 0) {
            Show(kUiStarted);
            StartPoll();
        } else {
            ReportUpdaterError(r);
            ClearFlags();
            Show(kUiStopped);
        }
        return r;
    }

    void Poll() override {
        if (RunningTick(kPartPercent | kPartRemaining | kPartDetail)) return;
        m_machine.EndPoll();
        CManagedUI* ui = Ui();
        // A difference is an answer, not an error. In a check-only run the window gets 1 for it,
        // where OnCompleted passes 0 for files that all match.
        if (m_last.r == 0 && m_last.res == kQVUpdaterVerifyDifference) {
            if (Flag(kFlagVerifyCheckOnly) && ui) ui->OnVerifyCompleted(1);
            return;
        }
        if (m_last.r != 0 || m_last.res != 0) {
            // Spelled out instead of calling ReportedFailure, because a result of 100 under the
            // first game's method needs the notice panel in place of the stopped look.
            if (m_last.r != 0) {
                ReportUpdaterError(m_last.r);
                UpdateUI(kUiStopped);
            } else {
                ShowUpdaterError(m_last.res);
                if (UpdateMethodCode() == kUpdateMethodFirstGame && m_last.res == 100) ShowErrorNotice();
                else UpdateUI(kUiStopped);
            }
            if (ui) ui->OnStartFailed();
            ApplyUi();
            // Cleared last, since the stopped look above still reads kFlagVerifyFull to choose its
            // message.
            ClearFlags();
            return;
        }
        Completed();
    }

    int OnCompleted() override {
        CManagedUI* ui = Ui();
        if (!m_machine.GameFlow()) {
            if (ui) ui->OnVerifyCompleted(0);
            ClearFlags();
            return 0;
        }
        if (ui) ui->CloseNotice();
        // The short verify only guards a launch, so the launch follows directly, without the
        // completed look or the flash of the window.
        if (!Flag(kFlagVerifyFull)) {
            ClearFlags();
            m_machine.ChangeState(kStateStartGame);
            return 0;
        }
        // The completed look depends on kFlagVerifyFull, so it must be drawn before ClearFlags
        // below.
        ShowCompletedAndFlash(ui);
        LauncherIni::DeleteSection(LauncherIni::GameFolder(), "Game");
        const int phase = Phase();
        ClearFlags();
        // If the game was launched in this run, the state changes only when seeding is possible,
        // and the start is not offered again. Otherwise a requested start returns to
        // EnableGameState, and a plain file check runs the update check anew.
        if (IsRunning(phase)) {
            if (m_machine.CanSeed()) m_machine.ChangeState(kStateSeed);
        } else if (phase == kRunPhaseVerifyAfterEnd) {
            m_machine.ChangeState(kStateEnableGame);
        } else {
            m_machine.ChangeState(Flag(kFlagStartRequested) ? kStateEnableGame : kStateCheck);
        }
        return 0;
    }

    int OnStopped() override {
        // Drawn before ClearFlags, so that the text for a stopped file check appears when the full
        // verify was the one interrupted.
        Show(kUiStopped);
        ClearFlags();
        if (m_machine.CanSeed()) m_machine.ChangeState(kStateSeed);
        return 0;
    }

    void GetStatus(int* status) override {
        // The order ranks the pending work: a patch goes before an installable level, and both go
        // before a level or full download that still has to be fetched.
        if (Phase() == kRunPhasePatching) *status = kPendingPatch;
        else if (m_machine.CanInstallNextLevel()) *status = kPendingPatch;
        else if (m_machine.CanDownloadNextLevel() || Flag(kFlagFullDownloadPending)) *status = kPendingDownload;
        else *status = kPendingNothing;
    }

    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        const bool full = Flag(kFlagVerifyFull) != 0;
        switch (mode) {
            case kUiIdle:
                ui.ResetControlStates();
                ui.startButton = kControlShown;
                break;
            case kUiStarted:
                ui.progressState = kControlShownEnabled;
                ui.noticeState = 0;
                ui.detailButton = ui.messageState = kControlShownEnabled;
                if (full) {
                    SetVerifyButtons(kUiStarted);
                    ui.fileCheckButton = 0;
                    ui.stopButton = ui.statusState = kControlShownEnabled;
                    ui.messageText = T("IDS_VERIFY_START");
                } else {
                    // The level options appear, disabled, only for a pending full download without
                    // a next level to fetch.
                    if (!m_machine.CanDownloadNextLevel() && Flag(kFlagFullDownloadPending)) {
                        ui.levelOptionBox = ui.levelOptionControl = kControlShown;
                    }
                    ui.messageText = T("IDS_VERIFY_BEFORE_EXECUTE_GAME");
                }
                break;
            case kUiProgress:
                if (full) ui.messageText = T("IDS_VERIFYING");
                break;
            case kUiCompleted:
                ui.detailButton = 0;
                if (full) {
                    SetVerifyButtons(kUiCompleted);
                    ui.progressState = 0;
                    ui.fileCheckButton = kControlShownEnabled;
                    ui.stopButton = 0;
                    ui.messageText = T("IDS_VERIFY_COMPLETE");
                }
                break;
            case kUiStopping:
                ui.stopButton = kControlShown;
                ui.statusState = 0;
                ui.messageText = T(full ? "IDS_VERIFY_STOPPING" : "IDS_LAUNCHER_EXIT");
                break;
            case kUiStopped:
                SetVerifyButtons(kUiStopped);
                ui.fileCheckButton = kControlShownEnabled;
                ui.stopButton = 0;
                if (full) ui.messageText = T("IDS_VERIFY_STOP");
                break;
            default: break;
        }
    }

private:
    // Both flags describe a single run. Left set, they would turn the short verify before the next
    // launch into a full or check-only one.
    static void ClearFlags() {
        Flags().Set(kFlagVerifyFull, 0);
        Flags().Set(kFlagVerifyCheckOnly, 0);
    }
    // Under the first game's module a result of 100 is shown in the notice panel.
    static void ShowErrorNotice() {
        UiStateRecord& ui = UiRecord();
        ui.messageText.clear();
        ui.startButton = kControlShown;
        ui.progressState = ui.detailButton = ui.fileCheckButton = ui.stopButton = 0;
        ui.noticeState = kControlShownEnabled;
        // Expects the record to hold the text ShowUpdaterError has just shown. It is split at the
        // first line break: "Title\nmore" gives the notice "Title" and the detail "\nmore", with
        // the break kept at the head of the detail. A text without a break becomes the detail
        // alone.
        const std::string& shown = ErrorRecord::Instance().text;
        const std::size_t lf = shown.find('\n');
        if (lf == std::string::npos) {
            ui.noticeText.clear();
            ui.noticeDetail = shown;
        } else {
            ui.noticeText = shown.substr(0, lf);
            ui.noticeDetail = shown.substr(lf);
        }
    }
};

// Runs the full download through the updater library. CheckState marks it as pending in
// kFlagFullDownloadPending, and StartGameState enters here after a launch when
// kFlagDownloadAfterStart is set, so the game may be running meanwhile.
class DownloadState final : public PhaseState {
public:
    using PhaseState::PhaseState;
    int GetId() const override { return kStateDownload; }

    int Enter(int) override {
        DebugLine("State - Download");
        Show(kUiIdle);
        return Start();
    }

    int StartNow() override { return StartedOrStopped(bound::StartDownload()); }

    void Poll() override {
        if (!PollDownloadEnded(kPartPercent | kPartRemaining | kPartDetail)) return;
        int localVersion = 0;
        int serverVersion = 0;
        int localIndex = 0;
        int serverIndex = 0;
        // The results of both queries are not examined. The completion report goes out in any
        // case, with the zeros above for a value that was not written.
        bound::GetGlobalVersion(&localVersion, &serverVersion);
        bound::GetDownloadIndex(&localIndex, &serverIndex);
        EventReports::Instance().ReportDownloadComplete(Env().gameId, localVersion, localIndex);
        OnCompleted();
    }

    int OnCompleted() override {
        // From here on GetStatus no longer reports a download as pending, and StartGameState no
        // longer offers one.
        Flags().Set(kFlagFullDownloadPending, 0);
        Show(kUiCompleted);
        CManagedUI* ui = Ui();
        if (ui) ui->Redraw();
        // Automatic exit goes before seeding. Without it nothing more happens while the game still
        // runs; the flash and the seeding are kept for a game that has ended.
        if (Server().AutoExitFlag) {
            m_machine.CloseUi();
        } else if (Phase() == kRunPhaseEnded) {
            if (ui) ui->Flash();
            if (m_machine.CanSeed()) m_machine.ChangeState(kStateSeed);
        }
        return 0;
    }

    void GetStatus(int* status) override {
        *status = Ticked() ? kPendingDownloadRunning : Flag(kFlagFullDownloadPending) ? kPendingDownload : kPendingNothing;
    }

    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        switch (mode) {
            case kUiIdle:
                ui.ResetControlStates();
                ui.progressState = ui.detailButton = ui.messageState = kControlShownEnabled;
                break;
            case kUiStarted:
                ui.fileCheckButton = kControlShown;
                ui.levelDownloadButton = 0;
                ui.levelStopButton = kControlShownEnabled;
                ui.messageText = T("IDS_DOWNLOAD_START");
                ui.statusState = kControlShownEnabled;
                break;
            case kUiProgress: ui.messageText = T("IDS_DOWNLOADING"); break;
            case kUiCompleted:
                ui.ResetControlStates();
                if (Phase() == kRunPhaseStarted) {
                    ui.noticeState = kControlShown;
                    ui.fileCheckButton = kControlShown;
                    ui.noticeText = Server().GameName + " " + T("IDS_ENABLE_GAME");
                    ui.noticeDetail = T("IDS_ENABLE_LAUNCHER_EXIT");
                } else if (Phase() == kRunPhaseEnded) {
                    ui.noticeState = kControlShown;
                    ui.fileCheckButton = kControlShownEnabled;
                    ui.noticeText = T("IDS_COMPLETE_DOWNLOAD");
                    ui.noticeDetail.clear();
                }
                break;
            case kUiStopping:
                ui.levelDownloadButton = 0;
                ui.levelStopButton = kControlShown;
                ui.messageText = T("IDS_DOWNLOAD_STOPPING");
                ui.statusState = 0;
                break;
            case kUiStopped:
                ui.levelDownloadButton = kControlShownEnabled;
                ui.levelStopButton = 0;
                // The file check can be used again after a stop unless the game is running; then
                // the button is only shown.
                ui.fileCheckButton = Phase() == kRunPhaseStarted ? kControlShown : kControlShownEnabled;
                ui.messageText = T("IDS_DOWNLOAD_STOP");
                break;
            default: break;
        }
    }
};

// Seeds until it is stopped. There is no percentage to show, so its poll refreshes just the detail
// view, and its idle look keeps the controls it does not name as the previous state left them.
class SeedState final : public PhaseState {
public:
    using PhaseState::PhaseState;
    int GetId() const override { return kStateSeed; }

    int Enter(int) override {
        DebugLine("State - Seed");
        Show(kUiIdle);
        return Start();
    }
    int StartNow() override {
        return PollStarted(bound::StartSeed());
    }
    void Poll() override {
        const Completion c = QueryCompletion();
        if (c.Running(true)) {
            StatePollTimer& poll = m_machine.PollTimer();
            ++poll.tickCount;
            // Counted apart from tickCount and set back to 0 after each refresh, so the detail
            // view is renewed on tick kReportTicks, then on twice that number, and so on, not on
            // each tick.
            if (++poll.reportTickCount >= kReportTicks) {
                m_machine.RefreshDetailView();
                QVUpdaterStatus status{};
                bound::GetStatus(&status);
                if (CManagedUI* ui = Ui()) ui->UpdateDetailView(&status);
                poll.reportTickCount = 0;
            }
            return;
        }
        m_machine.EndPoll();
        if (!c.ReportedFailure()) OnCompleted();
    }
    int OnStopped() override {
        Show(kUiStopped);
        // A file check requested during seeding has to wait for the seeding to stop; here the
        // request becomes a full verify. The flag is cleared first, so that a later stop of the
        // seeding does not start another verify.
        if (Flag(kFlagVerifyAfterSeed)) {
            Flags().Set(kFlagVerifyAfterSeed, 0);
            Flags().Set(kFlagVerifyFull, 1);
            m_machine.ChangeState(kStateVerify);
        }
        return 0;
    }
    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        if (mode == kUiIdle) {
            ui.detailButton = ui.fileCheckButton = ui.noticeState = kControlShownEnabled;
            ui.stopButton = 0;
            ui.noticeText = T("IDS_SEED_START");
            ui.noticeDetail = Server().P2PEnableFlag == 2 ? T("IDS_SEED_START_DETAIL") : std::string();
            ui.statusText.clear();
            if (CManagedUI* observer = Ui()) observer->SetStatusText(ui.Status());
        } else if (mode == kUiStopping) {
            ui.messageText = T("IDS_SEED_STOPPING");
        } else if (mode == kUiStopped) {
            ui.detailButton = 0;
            ui.noticeText = Server().GameName + " " + T("IDS_ENABLE_GAME");
            ui.noticeDetail = T("IDS_ENABLE_LAUNCHER_EXIT");
        }
    }
};

// Stops the job of the state that was current before it, then makes that state current again and
// calls its OnStopped. This state is only passed through while the worker winds down.
class StopState final : public StateBase {
public:
    using StateBase::StateBase;
    int GetId() const override { return kStateStop; }

    int Enter(int) override {
        DebugLine("State - Stop");
        CState* previous = m_machine.Previous();
        if (previous == nullptr) return 0;
        // Stopping may close the window, which destroys every state, this one included:
        // nothing of them is used after the installer download's stop.
        const int previousId = previous->GetId();
        // Has to come before bound::Stop: it ends the previous state's poll, which would otherwise
        // see the interrupted job end and judge it itself.
        previous->Stop();
        if (previousId == kStateInstallerDownload) return 0;
        // No updater works while the launcher waits for an installer: there is nothing to
        // stop, and asking the updater would only report that it has no worker.
        if (previousId == kStateInstallerRun) return OnCompleted();
        Start();
        return 0;
    }
    int StartNow() override {
        const int r = bound::Stop();
        // Zero means that the stop was accepted, not that the worker has ended; Poll waits for
        // that.
        if (r == 0) {
            StartPoll(kPollPeriodMs, false);
            return 0;
        }
        // Even a failed stop goes through OnCompleted. Otherwise the machine would stay in this
        // state and the previous one would never get its stopped look.
        if (ErrorRecord::Instance().Pending()) {
            ErrorRecord::Instance().Show();
            OnCompleted();
            return r;
        }
        // No worker means that there was nothing left to stop, which is no error for the user.
        if (r != kQVUpdaterNoWorker) ReportUpdaterError(r);
        OnCompleted();
        return r;
    }
    void Poll() override {
        int res = 0;
        // Whatever the answer, anything but busy ends the wait. res is ignored, because a stopped,
        // failed or finished job is over in the same way.
        if (bound::IsCompleted(&res) == kQVUpdaterBusy) return;
        m_machine.EndPoll();
        OnCompleted();
    }
    int OnCompleted() override {
        if (CState* previous = m_machine.Previous()) {
            // SetCurrent instead of ChangeState, since entering the state again would start the
            // job just stopped. It comes before OnStopped, because that may itself change the
            // state, as SeedState does for a requested verify.
            m_machine.SetCurrent(previous);
            previous->OnStopped();
        }
        // Stands last because closing the window can destroy the states, this one too; nothing of
        // them may be used afterwards.
        if (Flag(kFlagCloseAfterStop)) m_machine.CloseUi();
        return 0;
    }
};

// The resting point between updating and playing: it installs a level that is ready, launches when
// asked or configured to, and otherwise lets the next level download while the user decides.
class EnableGameState final : public StateBase {
public:
    using StateBase::StateBase;
    int GetId() const override { return kStateEnableGame; }

    int Enter(int flag) override {
        DebugLine("State - EnableGame");
        Phase() = kRunPhaseReady;
        Show(kUiIdle);
        // A downloaded level is installed before any start, even one that flag asks for.
        if (m_machine.CanInstallNextLevel()) {
            m_machine.ChangeState(kStateInstallLevel);
            return 0;
        }
        StateEnvironment& env = Env();
        // Without options there is no automatic run. A non-zero flag starts the game regardless,
        // which InstallLevelState uses after its work and DownloadLevelState after a stop.
        const bool automatic =
            env.options && env.options->EffectiveAutoGameRun(Flags(), Server().ExeEnableFlag, env.adminMode, Server().AutoExeFlag);
        if (automatic || flag) {
            Start();
            return 0;
        }
        // Reached only when no start follows. When the game is launched, StartGameState begins the
        // level download instead.
        if (m_machine.CanDownloadNextLevel()) m_machine.ChangeState(kStateDownloadLevel);
        return 0;
    }
    int StartNow() override {
        Show(kUiStarted);
        // Set before the state change, as the check, patch and verify read it to carry on towards
        // the launch. With CheckBeforeRun at 1 and nothing to patch, the way is CheckState,
        // VerifyState, StartGameState; with any other value the launch follows at once.
        Flags().Set(kFlagStartRequested, 1);
        const GameInfoXml* info = Env().gameInfo;
        if (info != nullptr && info->CheckBeforeRun() == 1) m_machine.ChangeState(kStateCheck);
        else m_machine.ChangeState(kStateStartGame);
        return 0;
    }
    void GetStatus(int* status) override { *status = Flag(kFlagFullDownloadPending) ? kPendingDownload : kPendingNothing; }
    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        if (mode == kUiIdle) {
            ui.ResetControlStates();
            ShowEnableGameNotice(kUiIdle);
            ui.fileCheckButton = kControlShownEnabled;
            ui.startButton = GameExeEnabled() ? kControlShownEnabled : kControlShown;
        } else if (mode == kUiStarted) {
            ui.fileCheckButton = ui.startButton = kControlShown;
            if (!m_machine.CanDownloadNextLevel() && Flag(kFlagFullDownloadPending)) {
                ui.levelOptionBox = ui.levelOptionControl = kControlShown;
            }
        }
    }
};

// Launches the game and then decides what the launcher does beside it: close, download, or stay
// open in its smaller mode.
class StartGameState final : public StateBase {
public:
    using StateBase::StateBase;
    int GetId() const override { return kStateStartGame; }

    int Enter(int) override {
        DebugLine("State - StartGame");
        return Start();
    }
    int StartNow() override {
        Show(kUiStarted);
        StateEnvironment& env = Env();
        if (!env.gameId.empty()) EventReports::Instance().ReportRun(env.gameId);
        if (env.gameInfo) {
            // Cleared away before the launch. The result is not examined, so an entry that is
            // absent or cannot be removed does not hold up the game.
            for (const DeleteEntry& entry : env.gameInfo->DeleteList()) {
                RemoveDeleteListEntry(LauncherIni::GameFolder(), entry.kind, entry.path);
            }
        }
        CManagedUI* ui = Ui();
        // LaunchGame returns 0 for a failed launch, and a missing window counts as one. The phase
        // goes back to ready and this state stays current, with its buttons set for another try.
        if (ui == nullptr || ui->LaunchGame() == 0) {
            Phase() = kRunPhaseReady;
            UiStateRecord& record = UiRecord();
            record.fileCheckButton = kControlShownEnabled;
            SetStartButtonFor(kUiCompleted);
            ShowEnableGameNotice(kUiCompleted);
            // Written after ShowEnableGameNotice, so that the failure text replaces the usual
            // notice.
            record.noticeText = T("IDS_START_GAME_FAIL");
            record.noticeDetail.clear();
            ApplyUi();
            return 0;
        }
        // The launcher closes only when nothing is left for it to do here. With a full download
        // pending, no poll busy and no level to fetch it stays open, and the download below starts
        // if kFlagDownloadAfterStart is set.
        if (Server().AutoExitFlag && (!Flag(kFlagFullDownloadPending) || m_machine.PollBusy()) &&
            !m_machine.CanDownloadNextLevel()) {
            m_machine.CloseUi();
            return 0;
        }
        ui->HideDetailView();
        // Must be set before the state changes below: the download states read this phase to keep
        // the file check disabled while the game runs.
        Phase() = kRunPhaseStarted;
        ui->SetUiMode(1);
        ui->StartCpuMonitor();
        Show(kUiCompleted);
        if (Flag(kFlagFullDownloadPending) && !m_machine.PollBusy() && Flag(kFlagDownloadAfterStart)) {
            m_machine.ChangeState(kStateDownload);
        } else if (m_machine.CanDownloadNextLevel()) {
            LauncherIni::WriteLauncherInfo(LauncherIni::GameFolder(), env.commandText, env.instanceName);
            m_machine.ChangeState(kStateDownloadLevel);
        }
        return 0;
    }
    void GetStatus(int* status) override { *status = Flag(kFlagFullDownloadPending) ? kPendingDownload : kPendingNothing; }
    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        if (mode == kUiStarted) {
            ui.ResetControlStates();
            ui.startButton = ui.fileCheckButton = kControlShown;
            ui.noticeState = kControlShownEnabled;
            ui.noticeText = T("IDS_START_GAME");
            ui.noticeDetail.clear();
            const bool option = !m_machine.CanDownloadNextLevel() && Flag(kFlagFullDownloadPending);
            ui.levelOptionBox = ui.levelOptionControl = option ? kControlShown : 0;
        } else if (mode == kUiCompleted) {
            if (GameExeEnabled()) {
                // Levels are fetched without a click, so they need no button here. A pending full
                // download without levels is offered through the download button instead of the
                // notice that the launcher may be closed.
                if (m_machine.CanDownloadNextLevel() || !Flag(kFlagFullDownloadPending)) {
                    ui.noticeText = Server().GameName + " " + T("IDS_ENABLE_GAME");
                    ui.noticeDetail = T("IDS_ENABLE_LAUNCHER_EXIT");
                } else {
                    ui.levelDownloadButton = kControlShownEnabled;
                    ui.noticeText = T("IDS_ENABLE_DOWNLOAD");
                    ui.noticeDetail.clear();
                }
            } else {
                ui.noticeText = T("IDS_DISABLE_GAME");
                ui.noticeDetail.clear();
            }
        }
    }
};

// Fetches the levels one after another, before the launch or beside the running game. OnCompleted
// calls Start again while levels remain, unless the one just fetched is to be installed first.
class DownloadLevelState final : public PhaseState {
public:
    using PhaseState::PhaseState;
    int GetId() const override { return kStateDownloadLevel; }

    int Enter(int) override {
        DebugLine("State - DownloadLevel");
        Show(kUiIdle);
        return Start();
    }
    int StartNow() override {
        // Under another update method no job and no poll is started, and the state just keeps its
        // idle look.
        if (UpdateMethodCode() != kUpdateMethodUpdater) return 0;
        LauncherIni::DeleteSection(LauncherIni::GameFolder(), "DownloadInfo");
        const int r = StartedOrStopped(bound::DownloadNextLevel());
        if (r == 0) {
            if (CManagedUI* ui = Ui()) ui->UpdateLevelToolTip(CManagedUI::kLevelDownloadStarted);
        }
        return r;
    }
    void Poll() override {
        CManagedUI* ui = Ui();
        // Mode 1 is the look StartGameState switches to after a launch; the level part of the
        // progress is added only there.
        const bool compact = ui && ui->GetUiMode() == 1;
        if (PollDownloadEnded(kPartPercent | kPartRemaining | kPartDetail | (compact ? kPartLevel : 0))) OnCompleted();
    }
    int OnCompleted() override {
        CManagedUI* ui = Ui();
        const bool compact = ui && ui->GetUiMode() == 1;
        ProgressTick(kUiCompleted, kPartPercent | kPartRemaining | (compact ? kPartLevel : 0));
        Show(kUiCompleted);
        if (ui) {
            ui->Redraw();
            ui->UpdateLevelToolTip(CManagedUI::kLevelDownloadCompleted);
        }
        // Automatic installing comes first, but never once the game has been launched. With it off
        // and two levels left, Start runs for the second level, and the window flashes after that
        // one ends. After a launch the last level closes the launcher if AutoExitFlag is set.
        if (Server().AutoUpdateFlag && !IsRunning(Phase())) {
            m_machine.ChangeState(kStateInstallLevel);
        } else if (m_machine.CanDownloadNextLevel()) {
            Start();
        } else if (!IsRunning(Phase())) {
            if (ui) ui->Flash();
        } else if (Server().AutoExitFlag) {
            m_machine.CloseUi();
        }
        return 0;
    }
    int OnStopped() override {
        Show(kUiStopped);
        // On a close or an explicit stop of the download the state stays as it is, and the reason
        // is noted in the game folder if a level is unfinished.
        if (Flag(kFlagCloseAfterStop) || Flag(kFlagLevelDownloadStopped)) {
            if (m_machine.IsLevelDownloadUnfinished()) {
                // 0 stands for the explicit stop, 1 for closing the launcher. With both flags set
                // the explicit stop wins, and its flag is used up.
                int reason = 0;
                if (Flag(kFlagLevelDownloadStopped)) Flags().Set(kFlagLevelDownloadStopped, 0);
                else if (Flag(kFlagCloseAfterStop)) reason = 1;
                LauncherIni::WriteStopReason(LauncherIni::GameFolder(), reason);
            }
            return 0;
        }
        // The download was stopped to make way for something else. A level that is ready goes in
        // first; otherwise the 1 makes EnableGameState start the game at once.
        if (m_machine.CanInstallNextLevel()) m_machine.ChangeState(kStateInstallLevel);
        else m_machine.ChangeState(kStateEnableGame, 1);
        return 0;
    }
    void GetStatus(int* status) override {
        if (Ticked()) *status = kPendingDownloadRunning;
        else if (m_machine.CanDownloadNextLevel()) *status = kPendingDownload;
        else if (m_machine.CanInstallNextLevel()) *status = kPendingPatch;
        else *status = kPendingNothing;
    }
    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        switch (mode) {
            case kUiIdle:
                ui.ResetControlStates();
                ui.startButton = GameExeEnabled() ? kControlShownEnabled : kControlShown;
                ui.progressState = ui.messageState = kControlShownEnabled;
                break;
            case kUiStarted:
                ui.detailButton = kControlShownEnabled;
                ui.fileCheckButton = kControlShown;
                ui.levelDownloadButton = 0;
                ui.levelStopButton = ui.statusState = kControlShownEnabled;
                ShowLevelDownloadMessage(kUiStarted);
                break;
            case kUiProgress: ShowLevelDownloadMessage(kUiProgress); break;
            case kUiCompleted:
                ui.detailButton = ui.startButton = ui.levelDownloadButton = ui.levelStopButton = 0;
                ui.fileCheckButton = Phase() == kRunPhaseStarted ? kControlShown : kControlShownEnabled;
                // Once the game has been launched, installing is not offered, because the level's
                // files would change beneath it.
                ui.installLevelButton = IsRunning(Phase()) ? 0 : kControlShownEnabled;
                // The notice that all levels are there waits for the last one; between levels the
                // notice is left alone.
                if (!m_machine.CanDownloadNextLevel()) {
                    ui.noticeState = kControlShown;
                    ui.noticeText = T("IDS_DOWNLOAD_COMPLETE_ALL_LEVEL");
                    ui.noticeDetail.clear();
                }
                break;
            case kUiStopping:
                ui.levelDownloadButton = 0;
                ui.levelStopButton = kControlShown;
                ui.statusState = 0;
                ShowLevelDownloadMessage(kUiStopping);
                break;
            case kUiStopped:
                ui.levelDownloadButton = kControlShownEnabled;
                ui.levelStopButton = 0;
                ui.fileCheckButton = Phase() == kRunPhaseStarted ? kControlShown : kControlShownEnabled;
                ShowLevelDownloadMessage(kUiStopped);
                break;
            default: break;
        }
    }
};

// Installs the level fetched last, with the controls of a patch, and then returns to the launch or
// to the next level's download.
class InstallLevelState final : public PhaseState {
public:
    using PhaseState::PhaseState;
    int GetId() const override { return kStateInstallLevel; }

    int Enter(int) override {
        DebugLine("State - InstallLevel");
        Phase() = kRunPhaseLevelInstall;
        Show(kUiIdle);
        // A mark left by an earlier stopped install must not count against this one.
        Flags().Set(kFlagLevelInstallStopped, 0);
        return Start();
    }
    int StartNow() override {
        if (UpdateMethodCode() != kUpdateMethodUpdater) return 0;
        EventReports::Instance().ReportUpdate(Env().gameId);
        const int r = StartedOrStopped(bound::InstallNextLevel());
        if (r == 0) {
            if (CManagedUI* ui = Ui()) ui->UpdateLevelToolTip(CManagedUI::kLevelInstallStarted);
        }
        return r;
    }
    // RepairInstead is not overridden here, so a failed level install is shown as an error and no
    // file check is started for it.
    void Poll() override { PollInstall(kPartPercent | kPartRemaining | kPartDetail); }
    int OnCompleted() override {
        Show(kUiCompleted);
        if (CManagedUI* ui = Ui()) {
            ui->Redraw();
            ui->UpdateLevelToolTip(CManagedUI::kLevelInstallCompleted);
            ui->Flash();
        }
        if (Flag(kFlagLevelActionRequested)) Flags().Set(kFlagLevelActionRequested, 0);
        if (GameExeEnabled()) {
            // With the last level in and a full download still pending, this flag makes
            // StartGameState go on to that download after the launch.
            if (!m_machine.CanDownloadNextLevel() && Flag(kFlagFullDownloadPending)) {
                Flags().Set(kFlagDownloadAfterStart, 1);
            }
            // The 1 starts the game without a click, but EnableGameState still installs a further
            // level first if one is ready. While the game cannot be started yet, the next level is
            // fetched instead.
            m_machine.ChangeState(kStateEnableGame, 1);
        } else if (m_machine.CanDownloadNextLevel()) {
            m_machine.ChangeState(kStateDownloadLevel);
        }
        return 0;
    }
    void GetStatus(int* status) override {
        if (Ticked()) *status = kPendingPatchRunning;
        else if (m_machine.CanInstallNextLevel()) *status = kPendingPatch;
        else *status = kPendingNothing;
    }
    void UpdateUI(int mode) override {
        const int message = kControlShownEnabled | kMessageImage;
        if (mode == kUiProgress) {
            int total = 0;
            int done = 0;
            bound::GetUpdateFileCount(&total, &done);
            UiStateRecord& ui = UiRecord();
            ui.messageState = message;
            // done counts finished files, so done + 1 names the one in work: with 4 of 10 finished
            // the line shows 5 and 10.
            ui.messageText = T("IDS_PATCHING") + " " + FormatNumbers(T("IDS_PROGRESS_FILE_COUNT"), {done + 1, total});
            return;
        }
        ShowPatchControls(mode, message);
        // Corrections after the shared look: its completed mode resets the controls, so the file
        // check is switched on again here, and its stopping mode does not touch messageState, so
        // the image bit is set here.
        if (mode == kUiCompleted) UiRecord().fileCheckButton = kControlShownEnabled;
        if (mode == kUiStopping) UiRecord().messageState = message;
    }
};

// exeFileName or a delete list's path ('\\' or '/') as a path below the game folder, when it
// stays there.
bool BelowGameFolder(std::string relative, std::string& out) {
    // Backslashes are converted before the join, because on this platform they are ordinary
    // characters of a name: "..\\x" would pass as one plain file name, while "../x" can be
    // recognised as leaving the folder. "data\\old.pak" becomes "data/old.pak".
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    // With an empty root the result stays relative, as the folder-based calls of the users of this
    // function need it.
    return SafeJoin("", relative, out);
}

}  // namespace

// The caller owns the new state and must expect null for an id that is not listed. The machine is
// taken by reference and has to outlive the state.
std::unique_ptr<CState> MakeState(int id, CStateMachine& machine) {
    switch (id) {
        case kStateInstallerDownload: return MakeInstallerDownloadState(machine);
        case kStateInstallerRun: return MakeInstallerRunState(machine);
        case kStateCheck: return std::make_unique<CheckState>(machine);
        case kStatePatch: return std::make_unique<PatchState>(machine);
        case kStateEnableGame: return std::make_unique<EnableGameState>(machine);
        case kStateStartGame: return std::make_unique<StartGameState>(machine);
        case kStateVerify: return std::make_unique<VerifyState>(machine);
        case kStateDownload: return std::make_unique<DownloadState>(machine);
        case kStateSeed: return std::make_unique<SeedState>(machine);
        case kStateStop: return std::make_unique<StopState>(machine);
        case kStateInstallLevel: return std::make_unique<InstallLevelState>(machine);
        case kStateDownloadLevel: return std::make_unique<DownloadLevelState>(machine);
        default: return nullptr;
    }
}

// A launcher that runs from a "temp" subfolder updates the folder above it: "/opt/qv/Temp/" loses
// its last slash, then the component "Temp" in any letter case, and gives "/opt/qv". Any other
// folder comes back without trailing slashes.
std::string SelfUpdateInstallDir(const std::string& launcherFolder) {
    std::string folder = launcherFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    // A name without a slash, or one directly below the root such as "/temp", is kept, since
    // cutting it would leave an empty path.
    if (slash == std::string::npos || slash == 0) return folder;
    if (EqualsNoCaseAscii(std::string_view(folder).substr(slash + 1), "temp")) folder.resize(slash);
    return folder;
}

// Kind 1 removes a regular file and kind 2 a directory with its contents; other kinds are refused.
// True means that this call removed the entry, so one that was not there gives false.
bool RemoveDeleteListEntry(const Folder& game, int kind, const std::string& relativePath) {
    if (kind != 1 && kind != 2) return false;
    std::string relative;
    // A link on the way could lead the deletion out of the game folder, so such a path is refused
    // before anything is looked up or removed.
    if (!game.Valid() || !BelowGameFolder(relativePath, relative) || LinkOnWayIn(game, relative)) {
        return false;
    }
    struct stat st {};
    if (!StatIn(game, relative, st)) return false;
    // The kind must agree with what is on the disk: a file entry that names a directory removes
    // nothing, and neither does the reverse.
    if (kind == 1) return S_ISREG(st.st_mode) && RemoveFileIn(game, relative);
    if (!S_ISDIR(st.st_mode)) return false;
    DeleteDirectoryTreeIn(game, relative);
    // Success is judged by looking again, not by the deletion's own answer. Only ENOENT proves
    // that the directory is gone; any other error, such as a denied access, counts as not removed.
    return !StatIn(game, relative, st) && errno == ENOENT;
}

// path is written only on success and keeps its old value otherwise. The error number, if wanted,
// is 0 on success.
bool ResolveGameExecutable(const Folder& game, const std::string& exeFileName, std::string& path,
                           int* systemError) {
    // Gives err a target in either case, so the code below can set it without testing systemError
    // for null.
    int unused = 0;
    int& err = systemError != nullptr ? *systemError : unused;
    // Set in advance for the refusals of the next test: an invalid folder, an empty name or a path
    // that leaves the game folder. Later the file check's own error number replaces it.
    err = EINVAL;
    std::string relative;
    if (!game.Valid() || exeFileName.empty() || !BelowGameFolder(exeFileName, relative)) return false;
    err = PlainFileWithoutLinksIn(game, relative);
    if (err != 0) return false;
    path = game.Path() + "/" + relative;
    return true;
}

}  // namespace qv
