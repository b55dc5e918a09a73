// The one interface through which the launcher core (the state machine, its states and the
// error record) reaches the window. The core never touches a window itself: it fills the
// shared records of state_records.h and calls these operations, on the user-interface
// thread only.
//
// Implementers: the main frame (game flow) and the self-update dialog (self-update flow),
// and recording fakes in tests. The core holds a pointer to the current implementer and
// never owns it; with a null pointer every call is skipped. The destructor is protected and
// not virtual: implementers are destroyed through their own class, never through this one.
#pragma once

#include "launcher/core/state_records.h"
#include "updater/qvupdater_api.h"

namespace qv {

class CManagedUI {
public:
    // Box types of ShowMessage and its answers.
    static constexpr int kBoxNotice = 0;    // a plain notice with OK
    static constexpr int kBoxQuestion = 1;  // a question with OK and Cancel
    static constexpr int kBoxError = 3;     // the error display of the error record
    static constexpr int kAnswerOk = 1;
    static constexpr int kAnswerCancel = 2;

    // Kinds of UpdateLevelToolTip.
    static constexpr int kLevelDownloadStarted = 0;
    static constexpr int kLevelDownloadCompleted = 1;
    static constexpr int kLevelInstallStarted = 2;
    static constexpr int kLevelInstallCompleted = 3;

    // Shows the whole UiStateRecord; called after any change of it.
    virtual void ApplyUiState() = 0;
    // Repaints the window after a completed phase.
    virtual void Redraw() = 0;
    // Progress tick: progress is fields 0-1 of UiStateRecord (the percent is shown), message
    // fields 16-18 (passed along, not read by the implementers).
    virtual void SetProgress(const UiProgressGroup* progress, const UiMessageGroup* message) = 0;
    // The remaining-time text changed: status is fields 22-24; the first text is shown.
    virtual void SetStatusText(const UiStatusGroup* status) = 0;
    // Once a second during a transfer: non-zero when a detail view is open and refreshed.
    virtual int RefreshDetailView() = 0;
    // Right after RefreshDetailView, with the updater's current transfer status.
    virtual int UpdateDetailView(const QVUpdaterStatus* status) = 0;
    // A phase could not start or failed (check, patch, level install).
    virtual void OnStartFailed() = 0;
    // A modal question or message; box type kBox*; answer kAnswerOk or kAnswerCancel.
    virtual int ShowMessage(const char* text, int boxType) = 0;
    // A non-modal notice; 1 when shown.
    virtual int ShowNotice(const char* text) = 0;
    virtual void CloseNotice() = 0;
    // Self-update flow only.
    virtual void OnCheckCompleted(int patchNeeded) = 0;
    virtual void OnVerifyCompleted(int damaged) = 0;
    virtual void OnPatchCompleted() = 0;
    // Starts the game; non-zero when the game process was created.
    virtual int LaunchGame() = 0;
    virtual void HideDetailView() = 0;
    // 0 normal window, 1 compact mode.
    virtual void SetUiMode(int mode) = 0;
    virtual int GetUiMode() = 0;
    // Watches the processor load for the game's start and end (RunPhase 4 at its end).
    virtual void StartCpuMonitor() = 0;
    // The launcher closes itself.
    virtual void CloseUi() = 0;
    // Deletes the downloaded installer files (after the installer ran).
    virtual void DeleteInstallerFiles() = 0;
    // Draws the user's attention (taskbar flash).
    virtual void Flash() = 0;
    // kLevel* above.
    virtual void UpdateLevelToolTip(int kind) = 0;

protected:
    ~CManagedUI() = default;
};

}  // namespace qv
