// The launcher's one top-level window. Its creation runs the whole start-up sequence: the
// launcher's answers from the update server, the self-update, the game's answers, the skin,
// the licence and the main dialog. Afterwards it is the game flow's user interface: the
// state machine and the error record call its 22 CManagedUI operations, and it answers the
// window's own life (close with a question while work is pending, minimise and restore,
// compact mode, the installer-file and web-page timers, the end of the started game).
//
// Everything outside the frame is handed in through FrameServices, so the same frame runs
// in the program (GTK backend, real packs and server) and in tests (headless backend, fake
// server, fake dialogs). The dialogs it opens but does not own (self-update, licence, the
// skinned message box and notice, the detail view, the settings) come in as FrameDialogs:
// each has a plain fallback, so the frame works before all of them exist.
//
// User-interface thread only; nothing here takes a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "launcher/core/cpu_usage.h"
#include "launcher/core/managed_ui.h"
#include "launcher/ui/dialogs/main_dialog_logic.h"
#include "net/update_server_session.h"
#include "platform/window/window.h"

namespace qv {
class GameInfoXml;
class LauncherConfig;
class PackLibrary;
class ProgramStarter;
class RegistryStore;
class TimerService;
struct ServerInfo;
struct UserOptions;
namespace skin {
class SkinLayout;
}
namespace win {
class FolderPicker;
class MessageBoxService;
class UrlOpener;
}  // namespace win
namespace dialogs {
class CMainDialog;
class CLevelToolTip;
}  // namespace dialogs
}  // namespace qv

namespace qv::launcher {

struct LauncherCommandLine;
class CQVFrame;

// Frame timers.
inline constexpr win::UINT kInstallerTimerId = 5;
inline constexpr win::UINT kWebPageTimerId = 6;
inline constexpr win::UINT kFrameTimerMs = 1000;

// What the self-update run left: the dialog's result and its restart request.
struct SelfUpdateOutcome {
    int result = 1;  // 1 IDOK, 2 IDCANCEL
    bool restart = false;
    std::string restartPath;
};

// The dialogs the frame opens. An unset entry has a plain fallback (noted per entry).
struct FrameDialogs {
    // The self-update dialog, run modally over the frame. Unset: nothing to update (IDOK).
    std::function<SelfUpdateOutcome(CQVFrame&)> selfUpdate;
    // The licence dialog for (company id, logo folder, locale); 1 accepted. Unset: the
    // system message box asks OK/Cancel with the text of IDS_LICENSE_AGREE.
    std::function<int(CQVFrame&, int companyId, const std::string& logoFolder, const std::string& locale)> license;
    // The skinned modal message box (text, caption, box type) -> 1 OK, 2 Cancel. Unset: the
    // system message box owned by the frame.
    std::function<int(CQVFrame&, const std::string& text, const std::string& caption, int type)> messageBox;
    // The modeless notice: shows the text in the notice window (made when needed) and
    // returns its window. Unset: no notice window (ShowNotice answers 0).
    std::function<win::HWND(CQVFrame&, const std::string& text)> notice;
    // The detail view: made on first use, returns its window; refresh and status hand-over.
    std::function<win::HWND(CQVFrame&)> detailView;
    std::function<void()> refreshDetailView;
    std::function<void(const QVUpdaterStatus&)> updateDetailView;
    // The settings dialog, run modally. Unset: nothing happens.
    std::function<void(CQVFrame&)> settings;
};

// Everything the frame uses and does not own.
struct FrameServices {
    win::WindowSystem* system = nullptr;
    win::MessageBoxService* systemBox = nullptr;  // system message boxes owned by the frame
    win::UrlOpener* urlOpener = nullptr;
    win::FolderPicker* folderPicker = nullptr;  // the install folder's BROWSE
    LauncherCommandLine* cmd = nullptr;
    LauncherConfig* config = nullptr;
    PackLibrary* packs = nullptr;
    ServerInfo* server = nullptr;
    GameInfoXml* gameInfo = nullptr;
    UserOptions* options = nullptr;
    const RegistryStore* registry = nullptr;
    skin::SkinLayout* skin = nullptr;
    TimerService* timers = nullptr;      // the core's timers (the CPU sampler)
    ProgramStarter* starter = nullptr;   // starts the game
    std::string cpuStatPath = "/proc/stat";
    // The program's own path (crash report names); empty: no crash reports are looked for.
    std::string programPath;
    // The screen's work area the full window is centred in.
    win::Rect workArea{0, 0, 1024, 768};
    FrameDialogs dialogs;
};

// The services over the records the program keeps for the frame (the states share them); the
// caller adds what its platform gives: the boxes, the folder picker, the paths, the dialogs.
FrameServices MakeFrameServices(win::WindowSystem& system, LauncherCommandLine& cmd, LauncherConfig& config,
                                PackLibrary& packs, ServerInfo& server, GameInfoXml& gameInfo, UserOptions& options,
                                const RegistryStore& registry, skin::SkinLayout& skin, TimerService& timers,
                                ProgramStarter& starter);

// Start-up steps, in order, for tests and the log.
enum class StartupStep : int {
    kNone = 0,
    kLogoSkinFolder,
    kLauncherInfo,
    kLauncherVersion,
    kSelfUpdateSkin,
    kSelfUpdate,
    kGameInfo,
    kGameSkin,
    kLicense,
    kMainDialog,
};

class CQVFrame final : public win::Window, public CManagedUI, public dialogs::MainDialogHost {
public:
    explicit CQVFrame(FrameServices services);
    ~CQVFrame() override;

    // The process's frame, or null.
    static CQVFrame* Current();

    // Creates the window (no parent, empty rectangle); its creation runs the start-up
    // sequence. False when a step failed (the error was shown where it had one) or a
    // restart was requested (RestartRequested()).
    bool CreateFrame(const std::string& className);
    // The step that ended the start-up (kNone when it went through).
    StartupStep FailedStep() const { return m_failedStep; }
    bool RestartRequested() const { return m_restart; }
    const std::string& RestartPath() const { return m_restartPath; }

    // After the window exists: the frame becomes the state machine's user interface and the
    // installer-download state is entered.
    void StartStateMachine();

    // Operations of the main dialog.
    // Makes the detail view on first use and shows it; 1 when shown.
    int OpenDetailView();
    void ShowDetailView() override { OpenDetailView(); }
    void ShowLevelToolTip() override;
    void HideLevelToolTip() override;

    // ---- CManagedUI ----
    void ApplyUiState() override;
    void Redraw() override;
    void SetProgress(const UiProgressGroup* progress, const UiMessageGroup* message) override;
    void SetStatusText(const UiStatusGroup* status) override;
    int RefreshDetailView() override;
    int UpdateDetailView(const QVUpdaterStatus* status) override;
    void OnStartFailed() override {}
    int ShowMessage(const char* text, int boxType) override;
    int ShowNotice(const char* text) override;
    void CloseNotice() override;
    void OnCheckCompleted(int) override {}
    void OnVerifyCompleted(int) override {}
    void OnPatchCompleted() override {}
    int LaunchGame() override;
    void HideDetailView() override;
    void SetUiMode(int mode) override;
    int GetUiMode() override { return m_uiMode; }
    void StartCpuMonitor() override;
    void CloseUi() override;
    void DeleteInstallerFiles() override;
    void Flash() override;
    void UpdateLevelToolTip(int kind) override;

    // The CPU sampler's notification (after each one-second sample).
    void OnCpuSample();

    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // ---- for tests and the program ----
    dialogs::CMainDialog* MainDialog() const { return m_mainDialog.get(); }
    int MessageBoxOpen() const { return m_messageBoxOpen; }
    bool GameStarted() const { return m_gameStarted != 0; }
    // The frame's small icon from the company's logo folder (null when it has none); the
    // licence dialog takes it as its own.
    std::shared_ptr<gfx::Image> SmallIcon() const { return m_smallIcon; }
    pid_t GamePid() const { return m_gamePid; }
    // True while the game process started by LaunchGame still runs (its process handle).
    bool GameProcessRunning();
    CCpuUsage& CpuUsage() { return *m_cpuUsage; }
    bool InstallerFilesDeleted() const { return m_installerFilesDeleted != 0; }
    const std::map<std::string, int>& InstallerFileFlags() const { return m_installerFiles; }
    win::HWND NoticeWindow() const { return m_notice; }
    win::HWND DetailWindow() const { return m_detailView; }
    const FrameServices& Services() const { return m_services; }

private:
    // MainDialogHost.
    void Minimize() override;
    void Close() override;
    int AskOkCancel(const std::string& text) override;
    void RunSettings() override;
    bool OpenUrl(const std::string& url) override;
    bool FileDownloadChecked() override;
    bool FindGameInstallDir(const std::string& gameId) override;
    void WriteLauncherInfoForGame(const std::string& gameId) override;
    bool LevelOptionOn() override;
    std::string PostPageUrl() override;

    // Start-up sequence.
    int OnCreate();
    bool ChooseSkinFolder(int kind);
    bool LoadSkin(int kind);
    int RunSelfUpdate(bool& cancelled);
    void DeleteOldCrashReports();
    int ShowLicensePage();
    int CreateMainDialog();
    void SetFrameIcons();
    void LoadCompanyIcons();
    bool StartupFails(StartupStep step);

    // Window life.
    void OnDestroy();
    void OnSize();
    bool OnClose(win::WPARAM wParam);
    void OnSysCommand(win::WPARAM wParam);
    void OnTimer(win::UINT id);
    void OnInstallerTimer();
    void Repaint();
    void BringToFront();
    win::Window* MainControl(int id) const;

    FrameServices m_services;
    int m_uiMode = 0;
    std::unique_ptr<dialogs::MainDialogMachine> m_machine;
    std::unique_ptr<dialogs::MainDialogCommands> m_commands;
    std::unique_ptr<dialogs::CMainDialog> m_mainDialog;
    UpdateServerSession m_session;
    bool m_frameLayout = false;  // the game skin's frame sizes are loaded
    win::HWND m_detailView = win::kNoWindow;
    std::unique_ptr<dialogs::CLevelToolTip> m_levelToolTip;
    win::HWND m_notice = win::kNoWindow;
    std::unique_ptr<CCpuUsage> m_cpuUsage;
    int m_gameStarted = 0;
    std::shared_ptr<gfx::Image> m_smallIcon;
    int m_restoring = 0;
    int m_detailHidden = 0;
    int m_noticeHidden = 0;
    int m_messageBoxOpen = 0;
    std::map<std::string, int> m_installerFiles;
    int m_installerFilesDeleted = 0;
    pid_t m_gamePid = 0;
    bool m_restart = false;
    std::string m_restartPath;
    StartupStep m_failedStep = StartupStep::kNone;
    int m_loggedState = -1;
};

}  // namespace qv::launcher
