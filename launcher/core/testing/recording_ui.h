// A recording CManagedUI for tests of the core: every call is kept in order as one line
// ("ShowMessage 3 <text>", "SetProgress 40", ...), and the operations that answer do so
// from fields a test sets. Single-threaded like the core.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/managed_ui.h"

namespace qv {

class RecordingUi final : public CManagedUI {
public:
    void ApplyUiState() override { Record("ApplyUiState"); }
    void Redraw() override { Record("Redraw"); }
    void SetProgress(const UiProgressGroup* progress, const UiMessageGroup*) override {
        Record("SetProgress " + std::to_string(progress ? progress->percent : -1));
    }
    void SetStatusText(const UiStatusGroup* status) override {
        Record("SetStatusText " + (status ? status->statusText : std::string("(null)")));
    }
    int RefreshDetailView() override {
        Record("RefreshDetailView");
        return detailViewOpen;
    }
    int UpdateDetailView(const QVUpdaterStatus* status) override {
        Record("UpdateDetailView " + std::to_string(status ? status->m_downloaded : 0));
        return detailViewOpen;
    }
    void OnStartFailed() override { Record("OnStartFailed"); }
    int ShowMessage(const char* text, int boxType) override {
        Record("ShowMessage " + std::to_string(boxType) + " " + (text ? text : ""));
        if (messageAnswers.empty()) return kAnswerOk;
        const int answer = messageAnswers.front();
        messageAnswers.pop_front();
        return answer;
    }
    int ShowNotice(const char* text) override {
        Record(std::string("ShowNotice ") + (text ? text : ""));
        return text && *text ? 1 : 0;
    }
    void CloseNotice() override { Record("CloseNotice"); }
    void OnCheckCompleted(int patchNeeded) override { Record("OnCheckCompleted " + std::to_string(patchNeeded)); }
    void OnVerifyCompleted(int damaged) override { Record("OnVerifyCompleted " + std::to_string(damaged)); }
    void OnPatchCompleted() override { Record("OnPatchCompleted"); }
    int LaunchGame() override {
        Record("LaunchGame");
        return launchResult;
    }
    void HideDetailView() override { Record("HideDetailView"); }
    void SetUiMode(int mode) override {
        Record("SetUiMode " + std::to_string(mode));
        uiMode = mode;
    }
    int GetUiMode() override { return uiMode; }
    void StartCpuMonitor() override { Record("StartCpuMonitor"); }
    void CloseUi() override {
        Record("CloseUi");
        if (onCloseUi) onCloseUi();
    }
    void DeleteInstallerFiles() override { Record("DeleteInstallerFiles"); }
    void Flash() override { Record("Flash"); }
    void UpdateLevelToolTip(int kind) override { Record("UpdateLevelToolTip " + std::to_string(kind)); }

    std::vector<std::string> calls;
    std::deque<int> messageAnswers;  // ShowMessage answers in order; kAnswerOk once they run out
    int detailViewOpen = 0;
    int launchResult = 1;
    int uiMode = 0;
    // What closing does besides being recorded (the frame destroys the states with its window).
    std::function<void()> onCloseUi;

private:
    void Record(std::string line) { calls.push_back(std::move(line)); }
};

}  // namespace qv
