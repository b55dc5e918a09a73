/*
 * Runs the launcher's main window from start-up to shutdown. Creating the window carries out the
 * start-up sequence inside WM_CREATE, where a failing step is noted in m_failedStep and ends the
 * creation. StartStateMachine() then makes the frame the observer of the state machine, which
 * drives status, progress, messages and the game launch through it, while the main dialog's
 * buttons come back through the command object and FrameMachine. Services are borrowed pointers
 * and optional callbacks, so their owners must outlive the frame. Closing passes through
 * OnClose(), which may refuse or wait for the updater to stop, and OnDestroy() then takes
 * everything down in a fixed order.
 */
#include "launcher/ui/frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/publisher.h"
#include "common/util/string_format.h"
#include "launcher/core/crash_reporter.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/launcher_ini.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/system_services.h"
#include "launcher/core/updater_binding.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/dialogs/level_tooltip.h"
#include "launcher/ui/dialogs/main_dialog.h"
#include "launcher/ui/game_launch.h"
#include "launcher/ui/single_instance.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_loader.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/startup_core.h"
#include "launcher/ui/startup_info.h"
#include "platform/files.h"
#include "platform/window/controls.h"
#include "platform/window/gfx.h"
#include "platform/window/services.h"

namespace qv::launcher {
namespace {

CQVFrame* g_frame = nullptr;

// Kind 0 is used for plain lines, 1 for section marks and state changes, 2 for something refused
// or left out.
void Log(const std::string& text, int kind = 0) {
    DebugLog& log = DebugLog::Instance();
    if (log.Enabled()) log.Write(text, kind);
}

// The main dialog's buttons act on the real state machine, except that a verification is
// refused while the game the launcher started still runs: its files are open and in use.
class FrameMachine final : public dialogs::MainDialogMachine {
public:
    explicit FrameMachine(CQVFrame& frame) : m_frame(frame), m_real(dialogs::RealMainDialogMachine()) {}
    int CurrentId() override { return m_real.CurrentId(); }
    void ChangeState(int id, int flag) override {
        // Asked afresh at each request, so the first verification requested after the game has
        // ended goes through. Code that calls CStateMachine directly does not pass this check.
        if (id == kStateVerify && m_frame.GameProcessRunning()) {
            Log("Verify refused: the game still runs", 2);
            return;
        }
        m_real.ChangeState(id, flag);
    }
    void SetFlag(int key, int value) override { m_real.SetFlag(key, value); }
    bool CanInstallNextLevel() override { return m_real.CanInstallNextLevel(); }
    bool CanDownloadNextLevel() override { return m_real.CanDownloadNextLevel(); }
    bool CanSeed() override { return m_real.CanSeed(); }

private:
    CQVFrame& m_frame;
    dialogs::MainDialogMachine& m_real;
};

}  // namespace

FrameServices MakeFrameServices(win::WindowSystem& system, LauncherCommandLine& cmd, LauncherConfig& config,
                                PackLibrary& packs, ServerInfo& server, GameInfoXml& gameInfo, UserOptions& options,
                                const RegistryStore& registry, skin::SkinLayout& skin, TimerService& timers,
                                ProgramStarter& starter) {
    // The references guarantee that these pointers are set. The remaining members, such as the
    // dialog callbacks, the system box, the URL opener and the work area, keep their defaults
    // until the caller fills them in.
    FrameServices services;
    services.system = &system;
    services.cmd = &cmd;
    services.config = &config;
    services.packs = &packs;
    services.server = &server;
    services.gameInfo = &gameInfo;
    services.options = &options;
    services.registry = &registry;
    services.skin = &skin;
    services.timers = &timers;
    services.starter = &starter;
    return services;
}

CQVFrame::CQVFrame(FrameServices services) : m_services(std::move(services)) {
    g_frame = this;
    m_cpuUsage = std::make_unique<CCpuUsage>(*m_services.timers, m_services.cpuStatPath);
    m_machine = std::make_unique<FrameMachine>(*this);
    // The commands hold on to the machine and the frame by reference, so m_machine has to be
    // created first.
    m_commands = std::make_unique<dialogs::MainDialogCommands>(*m_machine, *this, *m_services.server, *m_services.options);
}

CQVFrame::~CQVFrame() {
    // The monitor's callback captures this frame, so it stops before anything else goes. The
    // window is destroyed here, while the members that OnDestroy() uses still exist.
    m_cpuUsage->Stop();
    if (*this) DestroyWindow();
    // Cleared only if it still points here, so destroying an older frame does not hide a newer
    // one.
    if (g_frame == this) g_frame = nullptr;
}

CQVFrame* CQVFrame::Current() { return g_frame; }

bool CQVFrame::CreateFrame(const std::string& className) {
    // The window starts with an empty rectangle; its size comes from the skin in OnSize(). A false
    // result can mean that any start-up step failed, not just the window creation.
    return Create(*m_services.system, win::kNoWindow, win::Rect{0, 0, 0, 0}, className, 0);
}

// ---- the start-up sequence --------------------------------------------------------------

bool CQVFrame::StartupFails(StartupStep step) {
    m_failedStep = step;
    return false;
}

// Each step builds on the ones before it: the launcher information chooses the self-update skin,
// the game information chooses the game skin, and the main dialog is created after that skin is
// loaded. The states are not started here; StartStateMachine() does that separately.
int CQVFrame::OnCreate() {
    LauncherCommandLine& cmd = *m_services.cmd;
    LauncherConfig& config = *m_services.config;
    ServerInfo& server = *m_services.server;
    // Comes first so that the command-line values below reach the log. Any value other than 1
    // leaves the log setting as it is.
    if (cmd.EnableLog == 1) DebugLog::Instance().SetEnabled(true);
    Log("InitArg");
    Log("--------WEB -> Launcher------------", 1);
    Log("LUpdateAddr = " + cmd.LUpdateAddr);
    Log("LauncherID = " + cmd.LauncherID);
    Log("LauncherName = " + cmd.LauncherName);
    Log("GameID = " + cmd.GameID);
    Log(StringPrintf("CompanyID = %d", cmd.CompanyID));
    Log("ParamUser = " + cmd.ParamUser);

    // Kind 2 is the logo folder, the same kind ShowLicensePage() looks up for its page. Kinds 0
    // and 1 are the self-update and game skins.
    if (!ChooseSkinFolder(2)) return StartupFails(StartupStep::kLogoSkinFolder), -1;
    SetFrameIcons();
    m_session.SetServerAddress(cmd.LUpdateAddr);

    // The level count is handed over as a function, so it is asked for when it is needed and not
    // at this point.
    StartupServices startup = CoreStartupServices(*m_services.gameInfo, server,
                                                  [] { return CStateMachine::Instance().GetTotalLevelCount(); });
    if (!LoadServerInfo(m_session, 0, cmd, server, startup) || !ChooseSkinFolder(0))
        return StartupFails(StartupStep::kLauncherInfo), -1;
    // The shared copy of the method code is set after each of the two loads, because both fill the
    // same ServerInfo and other code reads only the copy.
    UpdateMethodCode() = server.UpdateMethodCode;

    if (server.AutoInstallFlag == 1 && !server.FullDownloadVersion.empty()) {
        // A missing registry counts as a failed version check. The check is made only when the
        // install flag is 1 and the server names a version.
        if (!m_services.registry || !CheckLauncherVersion(*m_services.registry, server.FullDownloadVersion)) {
            ShowReinstallGuide("IDS_REINSTALL_GUIDE_FORCE");
            return StartupFails(StartupStep::kLauncherVersion), -1;
        }
    }
    if (!LoadSkin(0)) return StartupFails(StartupStep::kSelfUpdateSkin), -1;

    if (cmd.SelfUpdate == 1 && config.ReadSelfUpdate() != 0) {
        bool cancelled = false;
        // A requested restart also leaves here as a failed step, since RunSelfUpdate() returns 1
        // for it; m_restart and m_restartPath tell it apart from a real failure.
        if (RunSelfUpdate(cancelled) != 0 || cancelled) return StartupFails(StartupStep::kSelfUpdate), -1;
    }
    CStateMachine::Instance().SetFlowKind(kFlowGame);
    ErrorRecord::Instance().context.gameFlow = true;
    DeleteOldCrashReports();

    if (!LoadServerInfo(m_session, 1, cmd, server, startup) || !ChooseSkinFolder(1))
        return StartupFails(StartupStep::kGameInfo), -1;
    UpdateMethodCode() = server.UpdateMethodCode;
    CStateMachine::Instance().Env().gameId = cmd.GameID;
    ErrorRecord::Instance().context.gameId = cmd.GameID;

    if (!LoadSkin(1)) return StartupFails(StartupStep::kGameSkin), -1;
    if (ShowLicensePage() == 0) return StartupFails(StartupStep::kLicense), -1;
    SetUiMode(0);
    if (CreateMainDialog() == 0) return StartupFails(StartupStep::kMainDialog), -1;
    config.ReadUserOptions(*m_services.options);
    return 0;
}

bool CQVFrame::ChooseSkinFolder(int kind) {
    // A local copy, because the lookup may change the name. Only the game skin, kind 1, takes the
    // result back into the server information.
    std::string skinName = m_services.server->SkinName;
    const std::string folder =
        m_services.config->GetSkinDirectory(kind, skinName, m_services.cmd->CompanyID, *m_services.packs);
    if (kind == 1) m_services.server->SkinName = skinName;
    if (folder.empty()) {
        ErrorRecord::Instance().Show();
        return false;
    }
    m_services.skin->SetSkinFolder(kind, folder);
    return true;
}

bool CQVFrame::LoadSkin(int kind) {
    skin::SkinLayout& skin = *m_services.skin;
    ErrorRecord& record = ErrorRecord::Instance();
    std::string text;
    // A failed read shows the error as it was recorded by then. The two later failures set their
    // own record with the skin's error code and path.
    if (!ReadPackFile(*m_services.packs, skin.SkinXmlPath(), text)) {
        record.Show();
        return false;
    }
    if (!skin.LoadSkinDocument(&text)) {
        record.Set(kErrorLauncher, kLauncherSkinLoadFailed, skin.GetSkinErrorCode(), skin.GetSkinErrorPath());
        record.Show();
        return false;
    }
    bool loaded = false;
    if (kind == 0) loaded = skin.LoadSelfUpdateSkin(*System(), Handle());
    else if (kind == 1) loaded = skin.LoadGameSkin(System(), Handle());
    else return false;
    if (!loaded) {
        record.Set(kErrorLauncher, kLauncherDialogSkinFailed, skin.GetSkinErrorCode(), skin.GetSkinErrorPath());
        record.Show();
        return false;
    }
    if (kind == 1) {
        // From here OnSize() and SetUiMode() take the frame's size from the skin; until then they
        // leave it alone.
        m_frameLayout = true;
        // From now on errors appear in the skinned message box.
        record.context.mainSkinLoaded = true;
    }
    return true;
}

// Returns 1 when the launcher must restart and 0 otherwise; a cancel is reported through the
// parameter alone, so the caller has to look at both. Without a self-update callback the default
// outcome is used.
int CQVFrame::RunSelfUpdate(bool& cancelled) {
    Log("Start SelfUpdate");
    cancelled = false;
    SelfUpdateOutcome outcome;
    if (m_services.dialogs.selfUpdate) outcome = m_services.dialogs.selfUpdate(*this);
    if (outcome.result == win::IDCANCEL) cancelled = true;
    // Stop and Destroy go through the bound updater functions, so they run before the library is
    // unloaded. The bindings are reset afterwards, so that no pointer into the unloaded library
    // remains.
    bound::Stop();
    bound::Destroy();
    if (UpdaterFunctions().module) UnloadUpdaterLibrary();
    ResetUpdaterBindings();
    // Calls through unbound entries above recorded error 3/6, which is no error here.
    if (ErrorRecord::Instance().category == kErrorLauncher && ErrorRecord::Instance().code == kLauncherUpdaterNotBound)
        ErrorRecord::Instance().Clear();
    if (outcome.restart) {
        m_restart = true;
        m_restartPath = outcome.restartPath;
        return 1;
    }
    CStateMachine& machine = CStateMachine::Instance();
    // The observer goes first so that states being destroyed cannot call into the frame. The game
    // flow creates its own states later.
    machine.SetObserver(nullptr);
    machine.DestroyStates();
    Log("End SelfUpdate");
    return 0;
}

void CQVFrame::DeleteOldCrashReports() {
    // Only the crash reporter's own files ("<program> YYYY-MM-DD HH-MM-SS.dmp/.log") are
    // deleted; any other log beside the program stays.
    if (m_services.programPath.empty()) return;
    // The qualifier is needed: without it the name finds this member function, which takes no
    // argument.
    qv::DeleteOldCrashReports(CrashFileBase(m_services.programPath));
}

int CQVFrame::ShowLicensePage() {
    LauncherConfig& config = *m_services.config;
    const int companyId = m_services.cmd->CompanyID;
    const int version = m_services.server->LicenseVer;
    // Compared for equality, not order, so a lower server version asks again as well. The accepted
    // version is kept per company.
    if (config.GetLicenseVersion(companyId) == version) return 1;
    std::string skinName = m_services.server->SkinName;
    const std::string logoFolder = config.GetSkinDirectory(2, skinName, companyId, *m_services.packs);
    int result = 0;
    if (m_services.dialogs.license) {
        result = m_services.dialogs.license(*this, companyId, logoFolder, config.GetLocale());
    } else if (m_services.systemBox) {
        result = m_services.systemBox->Show(Handle(), LookupMessage("IDS_LICENSE_AGREE"), LookupMessage("IDS_LAUNCHER_NAME"),
                                            win::MB_OKCANCEL) == win::IDOK
                     ? 1
                     : 0;
    }
    // With neither a license callback nor a system box the result stays 0, which counts as
    // declined. The version is stored only after acceptance, so a refusal leads to the same
    // question at the next start.
    if (result != 1) return 0;
    config.SetLicenseVersion(companyId, version);
    return 1;
}

int CQVFrame::CreateMainDialog() {
    if (m_mainDialog) return 0;
    // Kept in a local until it is complete, because the rest of the frame takes a non-null
    // m_mainDialog to mean a working dialog. A second call returns 0 and leaves the existing
    // dialog alone.
    auto dialog = std::make_unique<dialogs::CMainDialog>(*m_commands, *m_services.server, *m_services.skin);
    if (!dialog->CreateMainDialog(*System(), Handle())) {
        // The dialog base recorded 16, 17 or 18: shown in a system box, and the frame ends.
        ErrorRecord::Instance().Show(true);
        // A failed creation can leave a window behind; it is destroyed before the local object
        // goes.
        if (*dialog) dialog->DestroyWindow();
        return 0;
    }
    m_mainDialog = std::move(dialog);
    // The timer's first tick starts the dialog's browser, see OnTimer(), so that work is kept out
    // of the creation itself.
    SetTimer(kWebPageTimerId, kFrameTimerMs);
    m_mainDialog->ShowWindow(win::SW_SHOW);
    return 1;
}

void CQVFrame::SetFrameIcons() { LoadCompanyIcons(); }

void CQVFrame::LoadCompanyIcons() {
    // The icon is decoded from the pack's bytes in memory: nothing is written to disk and
    // nothing is deleted afterwards. Both sizes count in the frame's pictures' budget.
    const std::string path = m_services.config->GetIconPath(m_services.cmd->CompanyID, *m_services.packs);
    std::string data;
    if (path.empty() || !ReadPackFile(*m_services.packs, path, data)) return;  // 3/23 stays unshown
    std::shared_ptr<gfx::Image> big = m_services.skin->DecodeFramePicture(data, 32);
    std::shared_ptr<gfx::Image> small = m_services.skin->DecodeFramePicture(data, 16);
    m_smallIcon = small;
    // One decoded size is enough; the other pointer may then be null.
    if (big || small) System()->SetIcons(Handle(), big, small);
}

void CQVFrame::StartStateMachine() {
    CStateMachine& machine = CStateMachine::Instance();
    // Observer and error context are set before the states are created, so that what happens
    // during creation can already reach this frame.
    machine.SetObserver(this);
    ErrorRecord::Instance().context.stateUi = this;
    if (!machine.CreateStates()) return;
    machine.SetFlowKind(kFlowGame);
    machine.ChangeState(kStateInstallerDownload, 0);
}

// ---- CManagedUI ---------------------------------------------------------------------------

void CQVFrame::ApplyUiState() {
    // The log window follows the flow: one line per state entered.
    static const char* const kStateNames[kStateCount] = {
        "InstallerDownload", "InstallerRun", "Check", "Patch",  "EnableGame",   "StartGame",
        "Verify",            "Download",     "Seed",  "Stop",   "InstallLevel", "DownloadLevel"};
    const int id = CStateMachine::Instance().CurrentId();
    // Repeated calls within one state log a single line. The bounds protect the name table, whose
    // order has to match the state ids.
    if (id != m_loggedState && id >= 0 && id < kStateCount) {
        m_loggedState = id;
        Log(std::string("State: ") + kStateNames[id], 1);
    }
    if (!m_mainDialog) return;
    m_mainDialog->ApplyUiState(SharedRecords().ui, m_uiMode == 1, GetPublisherId(m_services.cmd->LauncherName),
                               UpdateMethodCode());
    // Done after the dialog has applied the record, so that HideFlag has the last word on the
    // settings button.
    if (m_services.server->HideFlag != 0)
        if (win::Window* settings = MainControl(dialogs::kMainSettings)) settings->ShowWindow(win::SW_HIDE);
}

void CQVFrame::Redraw() { Repaint(); }

void CQVFrame::Repaint() {
    win::WindowSystem& system = *System();
    if (m_mainDialog && m_mainDialog->IsWindowVisible()) m_mainDialog->Invalidate(true);
    if (m_detailView != win::kNoWindow && system.IsWindowVisible(m_detailView)) system.InvalidateRect(m_detailView, nullptr, true);
    if (m_levelToolTip && *m_levelToolTip && m_levelToolTip->IsWindowVisible()) {
        // The level tooltip belongs to the two level states. A repaint in any other state hides it
        // instead of redrawing it.
        const int id = CStateMachine::Instance().CurrentId();
        if (id == kStateDownloadLevel || id == kStateInstallLevel) m_levelToolTip->Invalidate(true);
        else m_levelToolTip->ShowWindow(win::SW_HIDE);
    }
}

// Returns null when the dialog, its window or the control is missing, so callers test the result
// and need no check of their own for the dialog.
win::Window* CQVFrame::MainControl(int id) const {
    if (!m_mainDialog || !*m_mainDialog) return nullptr;
    return System()->FromHandle(m_mainDialog->GetDlgItem(id));
}

void CQVFrame::SetProgress(const UiProgressGroup* progress, const UiMessageGroup*) {
    if (!progress) return;
    // A control of another class under this id casts to null and is skipped.
    if (auto* bar = dynamic_cast<skin::CSkinProgressBar*>(MainControl(dialogs::kMainProgress))) {
        bar->SetPos(progress->percent);
        bar->Invalidate(false);
        // Paints at once instead of waiting for the message loop, so the bar moves even while the
        // caller keeps the loop busy.
        System()->UpdateWindow(bar->Handle());
    }
}

void CQVFrame::SetStatusText(const UiStatusGroup* status) {
    if (!status) return;
    if (win::Window* text = MainControl(dialogs::kMainStateText)) {
        text->SetWindowText(status->statusText);
        text->Invalidate(true);
    }
}

int CQVFrame::RefreshDetailView() {
    if (m_detailView == win::kNoWindow || !System()->IsWindowVisible(m_detailView)) return 0;
    if (m_services.dialogs.refreshDetailView) m_services.dialogs.refreshDetailView();
    return 1;
}

int CQVFrame::UpdateDetailView(const QVUpdaterStatus* status) {
    // Unlike RefreshDetailView(), this asks only that the window exists, so a hidden detail view
    // keeps receiving new values and is current when shown again.
    if (m_detailView == win::kNoWindow || !System()->IsWindow(m_detailView) || !status) return 0;
    if (m_services.dialogs.updateDetailView) m_services.dialogs.updateDetailView(*status);
    return 1;
}

void CQVFrame::BringToFront() { System()->GetBackend().RaiseTopLevel(Handle()); }

// Returns kAnswerOk or kAnswerCancel. When there is nothing to show the text with, the answer is
// cancel, so a question is never taken as agreed without a user.
int CQVFrame::ShowMessage(const char* text, int boxType) {
    const std::string message = text ? text : "";
    const std::string caption = LookupMessage("IDS_LAUNCHER_NAME");
    // A second message while one is open goes to a system box owned by the frame.
    if (m_messageBoxOpen == 1) {
        if (!m_services.systemBox) return kAnswerCancel;
        const int answer = m_services.systemBox->Show(Handle(), message, caption,
                                                      boxType == kBoxQuestion ? win::MB_OKCANCEL : win::MB_OK);
        return answer == win::IDOK ? kAnswerOk : kAnswerCancel;
    }
    CloseNotice();
    const bool wasEnabled = IsWindowEnabled();
    if (wasEnabled) EnableWindow(false);
    // Set before the box opens, because messages can arrive while it is up. A nested ShowMessage()
    // then takes the system box path above, and ShowNotice() refuses.
    m_messageBoxOpen = 1;
    BringToFront();
    int answer = kAnswerCancel;
    if (m_services.dialogs.messageBox) {
        answer = m_services.dialogs.messageBox(*this, message, caption, boxType);
    } else if (m_services.systemBox) {
        const win::UINT type = boxType == kBoxQuestion ? win::MB_OKCANCEL : (boxType == kBoxError ? win::MB_OK | win::MB_ICONERROR : win::MB_OK);
        answer = m_services.systemBox->Show(Handle(), message, caption, type) == win::IDOK ? kAnswerOk : kAnswerCancel;
    }
    if (!IsWindowEnabled()) EnableWindow(true);
    m_messageBoxOpen = 0;
    return answer;
}

int CQVFrame::ShowNotice(const char* text) {
    // Returning 0 here leaves a notice that is already open untouched.
    if (!text || !*text || m_messageBoxOpen == 1 || !m_services.dialogs.notice) return 0;
    BringToFront();
    m_notice = m_services.dialogs.notice(*this, text);
    return m_notice != win::kNoWindow ? 1 : 0;
}

void CQVFrame::CloseNotice() {
    // The notice may have closed by itself, hence the IsWindow test. Handle and hidden mark are
    // reset in either case, so a later restore does not try to show a window that is gone.
    if (m_notice != win::kNoWindow && System()->IsWindow(m_notice)) System()->DestroyWindow(m_notice);
    m_notice = win::kNoWindow;
    m_noticeHidden = 0;
}

int CQVFrame::LaunchGame() {
    LauncherConfig& config = *m_services.config;
    GameLaunchInputs in = CoreGameLaunchInputs(*m_services.server, *m_services.cmd, *m_services.gameInfo,
                                               config.GetGameLocale(), config.GetGameRegion());
    // Levels can be asked of the updater only when the updater method is in use; otherwise both
    // functions answer -1. They are passed as functions, so nothing is queried at this point.
    if (UpdateMethodCode() == kUpdateMethodUpdater) {
        in.forceLevel = [] { return QueryUpdaterLevel(&bound::GetForceLevel); };
        in.localLevel = [] { return QueryUpdaterLevel(&bound::GetLocalLevel); };
    } else {
        in.forceLevel = [] { return -1; };
        in.localLevel = [] { return -1; };
    }
    GameLaunch launch;
    GameLaunchFailure failure;
    ErrorRecord& record = ErrorRecord::Instance();
    if (!BuildGameLaunch(in, launch, failure)) {
        // Only a bad executable is shown to the user; other build failures just return 0. The
        // detail joins error number and path, so system error 2 for /games/a gives "2_/games/a".
        if (failure.error == GameLaunchError::kBadExecutable) {
            record.Set(kErrorLauncher, kLauncherGameStartFailed, StringPrintf("%d_%s", failure.systemError, failure.path.c_str()));
            record.Show();
        }
        return 0;
    }
    for (const std::string& left : launch.leftOut) Log("Game argument left out: " + left, 2);
    pid_t pid = 0;
    std::string error;
    // Cleared so that a value left by an earlier call is not reported as the reason the start
    // failed.
    errno = 0;
    if (!m_services.starter || !m_services.starter->Start(launch.argv, launch.workingDir, pid, error)) {
        // The start's own reason, taken before anything else can change errno.
        const int startError = m_services.starter ? errno : ENOSYS;
        record.Set(kErrorLauncher, kLauncherGameStartFailed, StringPrintf("%d_%s", startError, launch.executable.c_str()));
        record.Show();
        return 0;
    }
    // This id is what GameProcessRunning() checks, and through it both the refusal of a
    // verification and the end of the game in OnCpuSample() depend on it.
    m_gamePid = pid;
    Log("Game started: " + launch.executable);
    return 1;
}

bool CQVFrame::GameProcessRunning() {
    if (m_gamePid <= 0 || !m_services.starter) return false;
    // The first answer of "not running" also clears the id, so later calls return false without
    // asking the starter again.
    if (m_services.starter->IsRunning(m_gamePid)) return true;
    m_gamePid = 0;  // reaped: the id may belong to someone else from now on
    return false;
}

void CQVFrame::HideDetailView() {
    if (m_detailView != win::kNoWindow && System()->IsWindowVisible(m_detailView)) {
        System()->ShowWindow(m_detailView, win::SW_HIDE);
        // Clears the mark set by minimizing, so restoring the frame does not bring back a view
        // that was hidden for another reason.
        m_detailHidden = 0;
    }
}

void CQVFrame::SetUiMode(int mode) {
    // Stored before the resize below, because OnSize() reads the mode to pick the frame size. Mode
    // 0 does no more than this; mode 1 also switches dialog, skin and frame to the compact layout.
    m_uiMode = mode;
    if (mode != 1) return;
    if (m_mainDialog) m_mainDialog->EnterCompactLayout();
    if (m_levelToolTip && *m_levelToolTip) m_levelToolTip->ShowWindow(win::SW_HIDE);
    m_services.skin->m_miniMode = 1;
    if (m_frameLayout) {
        const skin::Pair size = m_services.skin->GetFrameSize(true);
        SetWindowPos(win::kNoWindow, 0, 0, size.a, size.b, win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    }
    Repaint();
}

// The callback captures this frame, which is why both OnDestroy() and the destructor stop the
// monitor.
void CQVFrame::StartCpuMonitor() { m_cpuUsage->Start([this] { OnCpuSample(); }); }

// Infers the game's start and end from processor load plus the process id. Example: quiet, busy,
// quiet with the process alive, quiet after it ended. The second sample logs the start, the third
// changes nothing and the fourth logs the end.
void CQVFrame::OnCpuSample() {
    if (m_cpuUsage->IsBusy()) {
        if (!m_gameStarted) {
            m_gameStarted = 1;
            Log("Game Start");
        }
        return;
    }
    // A quiet machine before the first busy sample means the game has not got going yet, not that
    // it ended.
    if (!m_gameStarted) return;
    // A quiet machine alone does not end the game: its process must have ended too.
    if (GameProcessRunning()) return;
    Log("Game End");
    SharedRecords().runPhase = kRunPhaseEnded;
    if (win::Window* check = MainControl(dialogs::kMainFileCheck)) check->EnableWindow(true);
    CStateMachine& machine = CStateMachine::Instance();
    // Seeding starts only if the machine allows it; otherwise the current state is left as it is.
    if (machine.CanSeed()) machine.ChangeState(kStateSeed, 0);
    m_cpuUsage->Stop();
}

void CQVFrame::CloseUi() {
    // Destroys the window directly and so bypasses OnClose(): no question is asked and the updater
    // is not told to stop.
    if (*this) DestroyWindow();
}

void CQVFrame::DeleteInstallerFiles() {
    KillTimer(kInstallerTimerId);
    // The value marks a name as deleted. emplace() leaves an existing entry alone, so a second
    // call adds new names without resetting those already dealt with.
    for (const std::string& name : m_services.server->InstallerFiles) m_installerFiles.emplace(name, 0);
    SetTimer(kInstallerTimerId, kFrameTimerMs);
}

void CQVFrame::OnInstallerTimer() {
    KillTimer(kInstallerTimerId);
    const std::string folder = m_services.config->GetInstallPath(true, m_services.cmd->GameID, false);
    // With no names yet there is nothing to finish, so the timer is set again and the list is
    // looked at on the next tick.
    if (m_installerFiles.empty()) {
        SetTimer(kInstallerTimerId, kFrameTimerMs);
        return;
    }
    const Folder held = Folder::Open(folder);
    for (auto& [name, deleted] : m_installerFiles) {
        if (deleted) continue;
        // Server-chosen names stay inside the folder; a link is removed, never followed.
        std::string path;
        struct stat st {};
        // A name counts as done when it would leave the folder, when no such file exists or when
        // it has been removed.
        if (!SafeJoin(folder, name, path) || !StatIn(held, name, st) || RemoveFileIn(held, name)) {
            deleted = 1;
            continue;
        }
        // A file that cannot be removed ends this pass and is tried again on the next tick. With
        // three files and the second one held, the first is marked, and the third waits until the
        // second is gone.
        SetTimer(kInstallerTimerId, kFrameTimerMs);
        return;
    }
    // path-text: the installer's download folder itself, emptied through the folder held above
    ::rmdir(folder.c_str());
    // Reached once no name is left to do. rmdir removes only an empty folder and its result is
    // ignored, so a folder with other files in it stays and the work still counts as finished.
    m_installerFilesDeleted = 1;
    SharedRecords().flags.Set(kFlagInstallerFilesKept, 1);
}

void CQVFrame::Flash() { System()->FlashWindow(Handle(), true); }

void CQVFrame::UpdateLevelToolTip(int kind) {
    if (!m_levelToolTip) {
        auto tip = std::make_unique<dialogs::CLevelToolTip>(*m_services.skin);
        const dialogs::LevelValues values = dialogs::QueryLevelValues(UpdateMethodCode());
        // After a failed creation m_levelToolTip stays null, so the next call tries again.
        if (!tip->CreateToolTip(*System(), Handle(), values.total)) return;
        m_levelToolTip = std::move(tip);
    }
    if (*m_levelToolTip) m_levelToolTip->Update(kind, dialogs::QueryLevelValues(UpdateMethodCode()));
}

int CQVFrame::OpenDetailView() {
    // An existing window is reused; one that was closed in the meantime is created anew through
    // the callback. Returns 0 if no window comes of it.
    if (m_detailView == win::kNoWindow || !System()->IsWindow(m_detailView)) {
        m_detailView = m_services.dialogs.detailView ? m_services.dialogs.detailView(*this) : win::kNoWindow;
        if (m_detailView == win::kNoWindow) return 0;
    }
    // The frame's own UI state operation: what the main dialog shows follows the record.
    ApplyUiState();
    System()->ShowWindow(m_detailView, win::SW_SHOW);
    return 1;
}

void CQVFrame::ShowLevelToolTip() {
    if (!m_levelToolTip) UpdateLevelToolTip(-1);
    if (!m_levelToolTip || !*m_levelToolTip || !m_mainDialog) return;
    const win::HWND area = m_mainDialog->GetDlgItem(dialogs::kMainLevelInfo);
    if (area == win::kNoWindow) return;
    const win::Rect r = System()->GetWindowRect(area);
    const win::Rect tip = m_levelToolTip->GetClientRect();
    // The tip hangs below the level area with left edges aligned: an area with left 40 and bottom
    // 300 puts it at 40, 300. It is shown without activation, so the keyboard focus stays where it
    // was.
    m_levelToolTip->SetWindowPos(win::kNoWindow, r.left, r.bottom, tip.Width(), tip.Height(),
                                 win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    m_levelToolTip->ShowWindow(win::SW_SHOWNOACTIVATE);
}

void CQVFrame::HideLevelToolTip() {
    if (m_levelToolTip && *m_levelToolTip && m_levelToolTip->IsWindowVisible()) m_levelToolTip->ShowWindow(win::SW_HIDE);
}

// ---- MainDialogHost --------------------------------------------------------------------

void CQVFrame::Minimize() { SendMessage(win::WM_SYSCOMMAND, win::SC_MINIMIZE, 0); }
// Posted rather than sent, so a button handler that calls this returns before the window can be
// destroyed.
void CQVFrame::Close() { PostMessage(win::WM_CLOSE, 0, 0); }
int CQVFrame::AskOkCancel(const std::string& text) { return ShowMessage(text.c_str(), kBoxQuestion); }
void CQVFrame::RunSettings() {
    if (m_services.dialogs.settings) m_services.dialogs.settings(*this);
}
bool CQVFrame::OpenUrl(const std::string& url) { return m_services.urlOpener && m_services.urlOpener->Open(url); }
bool CQVFrame::FileDownloadChecked() {
    win::Window* box = MainControl(dialogs::kMainFileDownloadBox);
    // A missing checkbox counts as not checked.
    return box && box->SendMessage(win::BM_GETCHECK) == win::BST_CHECKED;
}
bool CQVFrame::FindGameInstallDir(const std::string& gameId) {
    std::string folder;
    return m_services.registry && GetGameInstallDir(*m_services.registry, gameId, folder);
}
void CQVFrame::WriteLauncherInfoForGame(const std::string& gameId) {
    const StateEnvironment& env = CStateMachine::Instance().Env();
    LauncherIni::WriteLauncherInfoForGame(LauncherIni::GameFolder(), env.commandText, env.instanceName, m_services.cmd->GameID,
                                          gameId);
}

bool CQVFrame::LevelOptionOn() { return m_services.gameInfo && m_services.gameInfo->IsLevelOptionOn("use"); }

std::string CQVFrame::PostPageUrl() {
    if (!m_services.gameInfo || !m_services.config) return {};
    return m_services.gameInfo->GetText(kInfoPostPage, m_services.config->GetLocale());
}

// ---- window messages --------------------------------------------------------------------

win::LRESULT CQVFrame::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    // WM_SYSCOMMAND and WM_ACTIVATE go on to DefWindowProc, which does the actual minimizing,
    // restoring and activating. OnSysCommand() therefore still sees the windows as they were
    // before.
    switch (msg) {
    case win::WM_CREATE: return OnCreate();
    case win::WM_DESTROY: OnDestroy(); return 0;
    case win::WM_SIZE: OnSize(); return 0;
    case win::WM_ERASEBKGND: return 1;
    case win::WM_CLOSE:
        // OnClose() decides; on false the window stays, either because the user declined or
        // because the stop state will close it later.
        if (OnClose(wParam)) DestroyWindow();
        return 0;
    case win::WM_SYSCOMMAND: OnSysCommand(wParam); break;
    case win::WM_TIMER: OnTimer(win::UINT(wParam)); return 0;
    case win::WM_ACTIVATE:
        if (wParam != 0) Repaint();
        break;
    default: break;
    }
    return DefWindowProc(msg, wParam, lParam);
}

void CQVFrame::OnSize() {
    // There is nothing to fit before dialog and skin are ready, and an iconic window's size must
    // not be taken for the frame's.
    if (!m_mainDialog || !m_frameLayout || System()->IsIconic(Handle())) return;
    const skin::Pair size = m_services.skin->GetFrameSize(m_uiMode == 1);
    if (m_uiMode != 0 && m_uiMode != 1) return;
    const win::Rect now = GetWindowRect();
    // SetWindowPos can bring another WM_SIZE. Resizing only on a difference lets that second call
    // find the right size and end the cycle.
    if (now.Width() != size.a || now.Height() != size.b) {
        int x = now.left, y = now.top;
        // Centring applies to the normal layout when it is not being restored; otherwise the top
        // left corner stays put. A work area from 0 to 1920 and a frame 800 wide give x = (1920 -
        // 800) / 2 = 560.
        if (m_uiMode == 0 && m_restoring != 1) {
            // Centred on the screen's work area (the frame has no owner).
            const win::Rect& screen = m_services.workArea;
            x = screen.left + (screen.Width() - size.a) / 2;
            y = screen.top + (screen.Height() - size.b) / 2;
        }
        SetWindowPos(win::kNoWindow, x, y, size.a, size.b, win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    }
    m_mainDialog->SetWindowPos(win::kNoWindow, 0, 0, size.a, size.b, win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    m_mainDialog->Invalidate(true);
}

bool CQVFrame::OnClose(win::WPARAM wParam) {
    CStateMachine& machine = CStateMachine::Instance();
    // A newer launcher instance asking this one to close skips the question, but still waits for
    // the updater below.
    if (wParam != win::WPARAM(kCloseByNewInstance)) {
        win::Window* closeButton = MainControl(dialogs::kMainClose);
        // Disabled while the question is open, and enabled again only if the user declines.
        if (closeButton) closeButton->EnableWindow(false);
        int status = kPendingNothing;
        if (CState* state = machine.Current()) state->GetStatus(&status);
        static const char* const kKeys[] = {nullptr, "IDS_UPDATE_WORKING_PATCH", "IDS_UPDATE_WORKING_DOWNLOAD",
                                            "IDS_UPDATE_REMAIN_PATCH", "IDS_UPDATE_REMAIN_DOWNLOAD"};
        // The status indexes the key table, whose entry 0 is null, so the range check has to come
        // before the lookup. Status 2, for example, joins the working-download text with the exit
        // question.
        if (status >= 1 && status <= 4) {
            const std::string text = LookupMessage(kKeys[status]) + LookupMessage("IDS_LAUNCHER_EXIT_CONFIRM");
            if (ShowMessage(text.c_str(), kBoxQuestion) != kAnswerOk) {
                if (closeButton) closeButton->EnableWindow(true);
                return false;
            }
        }
    }
    if (machine.PollTimer().timerId != 0) {
        // The updater stops first; the stop state closes the window when it has stopped.
        SharedRecords().flags.Set(kFlagCloseAfterStop, 1);
        machine.ChangeState(kStateStop, 0);
        return false;
    }
    // Reached only when the updater is not being polled. The reason is written for an unfinished
    // level download and nothing else.
    if (machine.IsLevelDownloadUnfinished()) LauncherIni::WriteStopReason(LauncherIni::GameFolder(), 1);
    return true;
}

void CQVFrame::OnDestroy() {
    // Timers and monitor stop first so that nothing calls into a half-closed frame. The windows
    // follow, and the skin is unloaded after the windows that draw with it. The states go before
    // the updater functions they may still need.
    KillTimer(kInstallerTimerId);
    KillTimer(kWebPageTimerId);
    m_cpuUsage->Stop();
    CloseNotice();
    if (m_detailView != win::kNoWindow && System()->IsWindow(m_detailView)) System()->DestroyWindow(m_detailView);
    m_detailView = win::kNoWindow;
    if (m_levelToolTip && *m_levelToolTip) m_levelToolTip->DestroyWindow();
    if (m_mainDialog && *m_mainDialog) m_mainDialog->DestroyWindow();
    m_services.skin->UnloadSkin();
    CStateMachine& machine = CStateMachine::Instance();
    machine.SetObserver(nullptr);
    machine.DestroyStates();
    ErrorRecord& record = ErrorRecord::Instance();
    // Each pointer is cleared only if it refers to this frame, so another user interface
    // registered there is kept.
    if (record.ui == this) record.ui = nullptr;
    if (record.context.stateUi == this) record.context.stateUi = nullptr;
    bound::Destroy();
    if (UpdaterFunctions().module) UnloadUpdaterLibrary();
    ResetUpdaterBindings();
    // Calls to the updater without a loaded library leave this error behind, which says nothing
    // about the run itself.
    if (record.category == kErrorLauncher && record.code == kLauncherUpdaterNotBound) record.Clear();
    System()->PostQuitMessage(1);
}

void CQVFrame::OnSysCommand(win::WPARAM wParam) {
    win::WindowSystem& system = *System();
    if (wParam == win::SC_RESTORE) {
        // OnSize() reads this and keeps the frame where it was instead of centring it again.
        m_restoring = 1;
        if (m_detailHidden == 1 && system.IsWindow(m_detailView)) system.ShowWindow(m_detailView, win::SW_SHOW);
        if (m_noticeHidden == 1 && system.IsWindow(m_notice)) system.ShowWindow(m_notice, win::SW_SHOW);
    } else if (wParam == win::SC_MINIMIZE) {
        m_restoring = 0;
        // Both marks are reset and then set only for windows visible at this moment, so a restore
        // shows exactly what this minimize hid and not a view that was already closed.
        m_detailHidden = 0;
        m_noticeHidden = 0;
        if (m_detailView != win::kNoWindow && system.IsWindowVisible(m_detailView)) {
            system.ShowWindow(m_detailView, win::SW_HIDE);
            m_detailHidden = 1;
        }
        if (m_notice != win::kNoWindow && system.IsWindowVisible(m_notice)) {
            system.ShowWindow(m_notice, win::SW_HIDE);
            m_noticeHidden = 1;
        }
    }
}

void CQVFrame::OnTimer(win::UINT id) {
    if (id == kInstallerTimerId) {
        OnInstallerTimer();
    } else if (id == kWebPageTimerId) {
        // Makes the timer a single shot. The compact mode starts no browser; in normal mode a
        // dialog that does not exist yet means another try after the next interval.
        KillTimer(kWebPageTimerId);
        if (m_uiMode != 0) return;
        if (m_mainDialog) m_mainDialog->EnsureBrowser(false);
        else SetTimer(kWebPageTimerId, kFrameTimerMs);
    }
}

}  // namespace qv::launcher
