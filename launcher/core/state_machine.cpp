#include "launcher/core/state_machine.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/util/progress_text.h"
#include "common/util/publisher.h"
#include "common/util/string_format.h"
#include "launcher/core/command_line.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/event_reports.h"
#include "launcher/core/game_info.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/launcher_ini.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/message_table.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_access.h"
#include "launcher/core/timer_service.h"
#include "launcher/core/update_states.h"
#include "launcher/core/updater_binding.h"

namespace qv {
namespace {

using namespace state_access;

const char* OrEmpty(const char* text) { return text ? text : ""; }


bool LevelUpdateInUse() {
    const GameInfoXml* info = CStateMachine::Instance().Env().gameInfo;
    return info != nullptr && info->IsLevelOptionOn("use");
}

struct Levels {
    int local = -1;
    int total = -1;
    int download = -1;
};

Levels ReadLevels(CStateMachine& machine) {
    Levels levels;
    if (UpdateMethodCode() != kUpdateMethodUpdater) return levels;
    levels.local = QueryUpdaterLevel(&bound::GetLocalLevel);
    levels.total = machine.TotalLevelCountOrShownError();
    levels.download = QueryUpdaterLevel(&bound::GetDownloadLevel);
    return levels;
}

}  // namespace

int QueryUpdaterLevel(int (*getter)(int*)) {
    int value = 0;
    const int r = getter(&value);
    ErrorRecord& record = ErrorRecord::Instance();
    // A failed getter is told by an error already pending, else by its own; either way the
    // caller gets -1, never the value the failed call left.
    if (r != 0 && !record.Pending()) {
        record.Set(kErrorUpdater, r, OrEmpty(bound::GetErrorLog()), OrEmpty(bound::GetErrorFileName()));
    }
    if (record.Pending()) {
        record.Show();
        return -1;
    }
    return value;
}

CStateMachine& CStateMachine::Instance() {
    static CStateMachine machine;
    return machine;
}

void CStateMachine::SetEnvironment(StateEnvironment env) {
    m_env = std::move(env);
    if (m_env.server == nullptr) DestroyStates();
}

bool CStateMachine::CreateStates(int failAt) {
    DestroyStates();
    if (m_env.server == nullptr) return false;
    bool ok = true;
    for (int id = 0; id < kStateCount; ++id) {
        if (id == failAt) {
            ok = false;
            continue;
        }
        m_states[id] = MakeState(id, *this);
        if (!m_states[id]) ok = false;
    }
    if (!ok) DestroyStates();
    return ok;
}

void CStateMachine::DestroyStates() {
    EndPoll();
    m_current = nullptr;
    m_previous = nullptr;
    for (auto& state : m_states) state.reset();
}

CState* CStateMachine::GetState(int id) {
    if (id < 1 || id >= kStateCount) id = kStateInstallerDownload;
    return m_states[id].get();
}

void CStateMachine::ChangeState(int id, int flag) {
    m_previous = m_current;
    m_current = GetState(id);
    if (m_current) m_current->Enter(flag);
}

int CStateMachine::CurrentId() const { return m_current ? m_current->GetId() : -1; }

int CStateMachine::GetTotalLevelCount() {
    if (m_levelTotal != 0) return m_levelTotal;
    m_levelTotal = m_env.gameInfo ? m_env.gameInfo->GetLevelOptionInt("total") : 0;
    if (m_levelTotal > 0) return m_levelTotal;
    ErrorRecord::Instance().Set(kErrorLauncher, kLauncherNoLevelCount, "ITL", StringPrintf("%d", m_levelTotal));
    return m_levelTotal;
}

int CStateMachine::TotalLevelCountOrShownError() {
    const int total = GetTotalLevelCount();
    if (!ErrorRecord::Instance().Pending()) return total;
    ErrorRecord::Instance().Show();
    return -1;
}

bool CStateMachine::CanDownloadNextLevel() {
    if (!LevelUpdateInUse()) return false;
    const Levels l = ReadLevels(*this);
    if (l.local == -1 || l.total == -1 || l.download == -1) return false;
    return (l.download == 0 ? l.local : l.download) < l.total;
}

bool CStateMachine::CanInstallNextLevel() {
    if (!LevelUpdateInUse()) return false;
    const Levels l = ReadLevels(*this);
    if (l.local == -1 || l.total == -1 || l.download == -1) return false;
    const int phase = SharedRecords().runPhase;
    return l.local != l.total && l.local < l.download && phase != kRunPhaseStarted && phase != kRunPhaseEnded;
}

bool CStateMachine::IsLevelDownloadUnfinished() {
    const int phase = SharedRecords().runPhase;
    if (CurrentId() != kStateDownloadLevel || (phase != kRunPhaseStarted && phase != kRunPhaseEnded)) return false;
    int download = -1;
    int total = -1;
    if (UpdateMethodCode() == kUpdateMethodUpdater) {
        download = QueryUpdaterLevel(&bound::GetDownloadLevel);
        total = GetTotalLevelCount();
    }
    return download == -1 || download < total;
}

bool CStateMachine::CanSeed() {
    return SharedRecords().runPhase == kRunPhaseEnded && EffectiveP2P() && Flags().Get(kFlagFullDownloadPending) == 0 &&
           !CanDownloadNextLevel();
}

int CStateMachine::RefreshDetailView() { return m_observer ? m_observer->RefreshDetailView() : 0; }

void CStateMachine::CloseUi() {
    if (m_observer) m_observer->CloseUi();
}

void CStateMachine::StartPoll(int stateId, std::uint32_t periodMs, bool setBusy) {
    if (m_env.timers == nullptr) return;
    if (m_poll.timerId != 0) m_env.timers->KillTimer(m_poll.timerId);
    m_poll.tickCount = 0;
    m_poll.reportTickCount = 0;
    m_poll.timerId = m_env.timers->SetTimer(periodMs, [this, stateId] {
        // A state destroyed meanwhile has no poll any more.
        CState* state = m_states[stateId].get();
        if (state != nullptr) state->Poll();
    });
    if (setBusy) m_poll.busy = 1;
}

void CStateMachine::EndPoll() {
    if (m_poll.timerId != 0 && m_env.timers != nullptr) m_env.timers->KillTimer(m_poll.timerId);
    m_poll = StatePollTimer{};
}

void CStateMachine::Reset() {
    DestroyStates();
    m_observer = nullptr;
    m_levelTotal = 0;
    m_flowKind = kFlowGame;
    m_progress = ProgressDisplayState{};
    m_env = StateEnvironment{};
}

// ---- shared operations --------------------------------------------------------------------

CManagedUI* Ui() { return CStateMachine::Instance().Observer(); }

void ApplyUi() {
    if (CManagedUI* ui = Ui()) ui->ApplyUiState();
}

void DebugLine(const std::string& text) {
    DebugLog& log = DebugLog::Instance();
    if (log.Enabled()) log.Write(text);
}

bool GameExeEnabled() {
    const StateEnvironment& env = CStateMachine::Instance().Env();
    return (env.server && env.server->ExeEnableFlag != 0) || env.adminMode;
}

bool EffectiveP2P() {
    const StateEnvironment& env = CStateMachine::Instance().Env();
    const int serverFlag = env.server ? env.server->P2PEnableFlag : 0;
    if (env.options) return env.options->EffectiveP2P(serverFlag);
    return serverFlag != 0 && serverFlag != 2;
}

void SetStartButtonFor(int mode) {
    const StateEnvironment& env = CStateMachine::Instance().Env();
    UiRecord().SetStartButton(mode, env.server && env.server->ExeEnableFlag != 0, env.adminMode);
}

void ReportUpdaterError(int result) {
    ErrorRecord& record = ErrorRecord::Instance();
    if (!record.Pending()) record.Set(kErrorUpdater, result, OrEmpty(bound::GetErrorMessage()), "");
    record.Show();
}

void ShowUpdaterError(int phaseResult) {
    const bool handle = UpdaterHandle() != nullptr;
    const std::string log = handle ? OrEmpty(bound::GetErrorLog()) : "";
    const std::string file = handle ? OrEmpty(bound::GetErrorFileName()) : "";
    ErrorRecord& record = ErrorRecord::Instance();
    record.Set(kErrorUpdater, phaseResult, log, file);
    // The step trace says where the phase failed; the message says why (the folder in use,
    // a full disk), which the player can act on.
    if (handle) {
        std::string_view cause = OrEmpty(bound::GetErrorMessage());
        while (!cause.empty() && (cause.front() == '\n' || cause.front() == '\r')) cause.remove_prefix(1);
        record.cause.assign(cause);
    }
    record.Show();
}

bool ArgumentsAccepted(const launcher::LauncherCommandLine& cmd) {
    const launcher::ArgumentCheck check = launcher::CheckArguments(cmd);
    if (check.code == 0) return true;
    ErrorRecord& record = ErrorRecord::Instance();
    record.Set(kErrorLauncher, check.code, check.detail, check.extra);
    record.Show(true);
    return false;
}

StateEnvironment MakeStateEnvironment(const launcher::LauncherCommandLine& cmd, const std::string& commandText,
                                      TimerService& timers, ServerInfo& server, GameInfoXml& gameInfo,
                                      LauncherConfig& config, const RegistryStore& registry, UserOptions& options) {
    StateEnvironment env;
    env.timers = &timers;
    env.server = &server;
    env.gameInfo = &gameInfo;
    env.config = &config;
    env.registry = &registry;
    env.options = &options;
    env.gameId = cmd.GameID;
    env.launcherId = cmd.LauncherID;
    env.adminMode = cmd.AdminMode != 0;
    env.commandText = commandText;
    env.instanceName = GetLauncherInstanceName();
    env.launcherFolder = config.ExeFolder();
    return env;
}

void ReportDownloadStatistics() {
    QVUpdaterStatus status{};
    if (bound::GetStatus(&status) != 0) return;
    if (status.m_downloaded == 0 && status.m_uploaded == 0 && status.m_httpDownloaded == 0) return;
    EventReports::Instance().ReportDownload(CStateMachine::Instance().Env().gameId, status.m_downloaded,
                                            status.m_uploaded, status.m_httpDownloaded);
}

std::int64_t EstimateRemaining(ProgressDisplayState& state, int percent, int tickCount) {
    if (percent != state.lastPercent) {
        state.lastPercent = percent;
        state.lastPercentTick = tickCount;
        const std::int64_t elapsedMs = static_cast<std::int64_t>(tickCount) * kPollPeriodMs;
        state.estimate = percent <= 0 ? 0
                                      : EstimateRemainingSeconds(
                                            static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsedMs, 0, UINT32_MAX)),
                                            static_cast<std::uint32_t>(percent));
        return state.estimate;
    }
    if (percent == 0) return 0;
    // The remembered estimate plus the whole seconds since the percent last changed.
    return state.estimate + (tickCount - state.lastPercentTick) * static_cast<std::int64_t>(kPollPeriodMs) / 1000;
}

void ProgressTick(int mode, int parts, const InstallerProgress& installer) {
    CStateMachine& machine = CStateMachine::Instance();
    StatePollTimer& poll = machine.PollTimer();
    UiStateRecord& ui = UiRecord();
    CManagedUI* observer = Ui();
    const bool code6 = UpdateMethodCode() == kUpdateMethodUpdater;
    if (mode == kUiCompleted) {
        if (parts & kPartPercent) {
            ui.percent = 100;
            if (observer) observer->SetProgress(ui.Progress(), ui.Message());
        }
        if (parts & kPartRemaining) {
            ui.statusText.clear();
            if (observer) observer->SetStatusText(ui.Status());
        }
        if ((parts & kPartLevel) && code6) {
            const int download = QueryUpdaterLevel(&bound::GetDownloadLevel);
            if (download != -1) LauncherIni::WriteLevelProgress(LauncherIni::GameFolder(), download, 100);
        }
        return;
    }
    ++poll.tickCount;
    ++poll.reportTickCount;
    if (parts & kPartPercent) {
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        if (installer) {
            installer(done, total);
        } else {
            bound::GetUpdateSize(&total, &done);
        }
        ui.percent = ComputePercent(done, total);
        if (installer && ui.percent == 100) {
            // Nothing is left to stop once every byte is there.
            ui.installerStopButton = kControlShown;
            ApplyUi();
        }
        if (observer) observer->SetProgress(ui.Progress(), ui.Message());
    }
    if ((parts & kPartStage) && code6) {
        int stage = 0;
        if (bound::GetPatchStatus(&stage) != 0) return;
        ProgressDisplayState& progress = machine.Progress();
        if (stage != progress.lastStage) {
            progress.lastStage = stage;
            ui.messageText = PatchStageText(UpdateMethodCode(), stage, [](int& local, int& server) {
                return bound::GetGlobalVersion(&local, &server) == 0;
            });
        }
    }
    if (poll.reportTickCount < kReportTicks) return;
    if (parts & kPartRemaining) {
        const std::int64_t seconds = EstimateRemaining(machine.Progress(), ui.percent, poll.tickCount);
        std::string text = ui.percent == 0 ? std::string() : RemainingTimeText(static_cast<std::uint32_t>(seconds));
        if (!text.empty()) text = LookupMessage("IDS_REMAIN_TIME") + text;
        ui.statusText = text;
        if (observer) observer->SetStatusText(ui.Status());
    }
    if ((parts & kPartLevel) && code6) {
        const int download = QueryUpdaterLevel(&bound::GetDownloadLevel);
        const int local = download == -1 ? -1 : QueryUpdaterLevel(&bound::GetLocalLevel);
        if (download != -1 && local != -1) {
            const int level = download == 0 ? local + 1 : download + 1;
            LauncherIni::WriteLevelProgress(LauncherIni::GameFolder(), level, ui.percent);
        }
    }
    if (parts & kPartDetail) {
        machine.RefreshDetailView();
        QVUpdaterStatus status{};
        bound::GetStatus(&status);
        if (observer) observer->UpdateDetailView(&status);
    }
    poll.reportTickCount = 0;
}

void ShowEnableGameNotice(int mode) {
    CStateMachine& machine = CStateMachine::Instance();
    UiStateRecord& ui = UiRecord();
    ui.noticeState = kControlShownEnabled;
    if (!GameExeEnabled()) {
        ui.noticeText = LookupMessage("IDS_DISABLE_GAME");
        ui.noticeDetail.clear();
        return;
    }
    if (machine.CanDownloadNextLevel() || Flags().Get(kFlagFullDownloadPending) == 0) {
        const ServerInfo* server = machine.Env().server;
        ui.noticeText = (server ? server->GameName : std::string()) + " " + LookupMessage("IDS_ENABLE_GAME");
        ui.noticeDetail.clear();
        return;
    }
    ui.levelOptionBox = ui.levelOptionControl = mode == kUiStarted ? kControlShown : kControlShownEnabled;
    ui.noticeText = LookupMessage("IDS_ENABLE_DOWNLOAD");
    ui.noticeDetail = LookupMessage("IDS_ENABLE_DOWNLOAD_DETAIL");
}

void ShowLevelDownloadMessage(int mode) {
    CStateMachine& machine = CStateMachine::Instance();
    UiStateRecord& ui = UiRecord();
    ui.messageState = kControlShownEnabled | kMessageTwoLines | kMessageImage;
    ui.levelMessageState = kControlShownEnabled;
    int total = -1;
    int download = -1;
    int local = -1;
    if (UpdateMethodCode() == kUpdateMethodUpdater) {
        total = machine.TotalLevelCountOrShownError();
        download = QueryUpdaterLevel(&bound::GetDownloadLevel);
        local = QueryUpdaterLevel(&bound::GetLocalLevel);
    }
    if (download == -1 || local == -1) return;
    int shown = total;
    if (download == 0) shown = local + 1;
    else if (download < total) shown = download + 1;
    if (shown > total) shown = total;
    ui.messageText = FormatOneNumber(LookupMessage("IDS_DOWNLOAD_TOTAL_LEVEL"), total);
    ui.messageDetail = FormatOneNumber(LookupMessage("IDS_LEVEL_TOOLTIP_TITLE2"), shown);
    switch (mode) {
        case kUiStarted: ui.levelMessageText = LookupMessage("IDS_DOWNLOAD_START"); break;
        case kUiProgress: ui.levelMessageText = LookupMessage("IDS_DOWNLOADING"); break;
        case kUiStopping: ui.levelMessageText = LookupMessage("IDS_DOWNLOAD_STOPPING"); break;
        case kUiStopped: ui.levelMessageText = LookupMessage("IDS_DOWNLOAD_STOP"); break;
        default: break;
    }
}

void SetVerifyButtons(int mode) {
    int a = 0;
    if (mode == kUiStarted) a = kControlShown;
    else if (mode == kUiCompleted || mode == kUiStopped) a = kControlShownEnabled;
    else return;
    CStateMachine& machine = CStateMachine::Instance();
    UiStateRecord& ui = UiRecord();
    switch (SharedRecords().runPhase) {
        case kRunPhasePatching:
            ui.startButton = 0;
            ui.updateButton = a;
            break;
        case kRunPhaseLevelInstall:
            ui.startButton = 0;
            if (Flags().Get(kFlagLevelActionRequested) || Flags().Get(kFlagLevelInstallStopped)) ui.updateButton = a;
            else ui.installLevelButton = a;
            break;
        case kRunPhaseReady:
        case kRunPhaseVerifyAfterEnd:
            SetStartButtonFor(mode);
            if (!machine.CanDownloadNextLevel() && Flags().Get(kFlagFullDownloadPending)) {
                ui.levelOptionBox = ui.levelOptionControl = a;
            }
            break;
        default:
            if (machine.CanDownloadNextLevel() || Flags().Get(kFlagFullDownloadPending)) ui.levelDownloadButton = a;
            break;
    }
}

}  // namespace qv
