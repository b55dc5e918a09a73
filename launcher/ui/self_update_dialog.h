// The self-update dialog: the state machine's user interface while the launcher checks,
// patches and verifies its own files (flow kind 0). A running program cannot replace itself,
// so an update takes three runs of the launcher, each a new process with the same command
// line:
//
//   run 1, launcher folder, patch needed: stays hidden, copies the launcher's five files into
//          the "Temp" subfolder and asks to be restarted as Temp/QVLauncher;
//   run 2, the Temp copy: shows itself, patches and verifies the launcher folder, and asks to
//          be restarted as the launcher folder's QVLauncher;
//   run 3, launcher folder, nothing to patch: stays hidden, verifies, deletes "Temp" and lets
//          the game flow go on.
//
// The frame runs the dialog modally during its start-up and reads Result(), m_restart and
// m_restartPath afterwards; the restart itself is the program's. The dialog hands itself to
// the process-wide state machine (whose environment the frame has set: timers, server
// answers, launcher id and folder) and lets go of it when its window is destroyed; the frame
// destroys the states after the run.
//
// Errors go to the launcher's error record and are shown there; the skin base reports its
// errors through the dialog error sink, which the program points at the same record.
// User-interface thread only.
#pragma once

#include <string>

#include "launcher/core/managed_ui.h"
#include "launcher/ui/skin/base_dialog.h"
#include "platform/window/window.h"

namespace qv::launcher {

// The launcher's files copied into "Temp", in this order, after the running program itself.
inline constexpr const char* kSelfUpdateFiles[] = {"QVLauncher.ini", "QVUpdater.so", "Skin.pak", "Message.pak"};
inline constexpr const char* kSelfUpdateTempFolder = "Temp";
// Control ids of the skin element "SelfUpdateDlg".
inline constexpr int kSelfUpdateProgress = 1014;
inline constexpr int kSelfUpdateStatus = 1013;
// The colour key of the dialog window: magenta, as a COLORREF.
inline constexpr std::uint32_t kSelfUpdateColorKey = 0x00FF00FF;
// The pause after the bar shows 100 before the dialog goes on, so the user sees it full.
inline constexpr std::uint32_t kSelfUpdateFullBarPauseMs = 200;

// The path steps of the three runs, on a program path with '/' separators. Plain functions so
// that the table of runs can be checked without windows.
//
// True when the folder holding the program is named "Temp" (any letter case).
bool RunningFromTemp(const std::string& exePath);
// The program to start next: from "Temp", the same file name in the parent folder; otherwise
// the same file name in the "Temp" subfolder. False (path empty) for a path without '/'.
bool MakeRestartPath(const std::string& exePath, std::string& restartPath);
// Creates "Temp" in the program's folder and copies the program and the four launcher files
// into it, each replacing what is there (a bare program name: the current folder). A "Temp" that is a symbolic link or no folder is
// refused, and every file is written through a new file renamed into place, so nothing outside
// the launcher folder is ever written through a link. Errors: category 3 code 14, detail
// "PS1_<errno>_<folder>" (Temp not usable) or "PS2_<errno>_<target>" (first failed copy).
bool BackupLauncherFiles(const std::string& exePath);
// Deletes "Temp" of the program's folder with its content. Names beginning with a dot stay
// (and the folder with them); symbolic links are removed themselves, never followed, so the
// deletion never leaves the launcher folder. False only for a path without '/'.
bool CleanTempFolder(const std::string& exePath);

class CSelfUpdateDialog final : public win::Dialog, public CManagedUI, public skin::CBaseDialog {
public:
    // exePath: the running program ('/' separators); the program passes ExecutablePath().
    explicit CSelfUpdateDialog(std::string exePath, skin::SkinLayout& skin = skin::SkinLayout::Instance());
    ~CSelfUpdateDialog() override;

    // Runs the dialog modally with owner disabled meanwhile (kNoWindow: none). The window
    // starts hidden and shows itself only when this run patches (run 2). Returns IDOK (done, or
    // a restart is asked for: see m_restart) or IDCANCEL (failure, shown already).
    int RunModal(win::WindowSystem& system, win::HWND owner);
    // Where the dialog is centred (the desktop's size; the program passes the monitor's).
    void SetDesktopSize(win::Size size) { m_desktop = size; }

    bool Ended() const { return m_ended; }
    int Result() const { return m_result; }
    bool Visible() const { return m_visible != 0; }

    int m_restart = 0;          // 1 when the dialog ended asking for a restart
    std::string m_restartPath;  // the program to start then

    // CBaseDialog
    bool BindControls() override;
    // Window
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // CManagedUI
    void ApplyUiState() override {}
    void Redraw() override {}
    void SetProgress(const UiProgressGroup* progress, const UiMessageGroup* message) override;
    void SetStatusText(const UiStatusGroup*) override {}
    int RefreshDetailView() override { return 1; }
    int UpdateDetailView(const QVUpdaterStatus*) override { return 1; }
    void OnStartFailed() override { End(win::IDCANCEL); }
    // Questions of the states during the self-update are answered Cancel, unseen.
    int ShowMessage(const char*, int) override { return kAnswerCancel; }
    int ShowNotice(const char*) override { return 0; }
    void CloseNotice() override {}
    void OnCheckCompleted(int patchNeeded) override;
    void OnVerifyCompleted(int damaged) override;
    void OnPatchCompleted() override;
    int LaunchGame() override { return 0; }
    void HideDetailView() override {}
    void SetUiMode(int) override {}
    int GetUiMode() override { return 0; }
    void StartCpuMonitor() override {}
    void CloseUi() override {}
    void DeleteInstallerFiles() override {}
    void Flash() override {}
    void UpdateLevelToolTip(int) override {}

private:
    bool OnInitDialog();
    void Fail();  // shows the error record and ends with IDCANCEL
    void End(int result);
    void ResizeToSkin();
    void CentreOnDesktop();
    void ShowProgressFull();
    // Runs next after the full bar has been seen for kSelfUpdateFullBarPauseMs.
    void AfterPause(void (CSelfUpdateDialog::*next)());
    void VerifyAfterPatch();
    void RestartFromTemp();
    // Ends the run with a restart of the launcher from its copy; where the copy's path cannot
    // be made, fails with the restart error and this detail.
    void EndWithRestart(const char* detail);

    std::string m_exePath;
    win::Size m_desktop{1024, 768};
    int m_visible = 0;
    bool m_ended = false;
    int m_result = win::IDCANCEL;
    std::uint32_t m_pauseTimer = 0;
};

}  // namespace qv::launcher
