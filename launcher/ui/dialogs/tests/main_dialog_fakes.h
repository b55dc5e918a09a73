// The main dialog's surroundings for its tests: a state machine that records the changes it
// is asked for and a host that records the addresses it is asked to open.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/state_machine.h"
#include "launcher/ui/dialogs/main_dialog_logic.h"

namespace qv::dialogs::testing {  // NOLINT

class CountingMachine final : public MainDialogMachine {
public:
    int CurrentId() override { return current; }
    void ChangeState(int id, int flag) override { calls.push_back(std::to_string(id) + "/" + std::to_string(flag)); }
    void SetFlag(int, int) override {}
    bool CanInstallNextLevel() override { return false; }
    bool CanDownloadNextLevel() override { return false; }
    bool CanSeed() override { return false; }
    int current = kStateCheck;
    std::vector<std::string> calls;
};

class NullHost final : public MainDialogHost {
public:
    void Minimize() override { ++minimised; }
    void Close() override {}
    void ShowDetailView() override {}
    int AskOkCancel(const std::string&) override { return 2; }
    void RunSettings() override {}
    bool OpenUrl(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    bool FileDownloadChecked() override { return false; }
    bool FindGameInstallDir(const std::string&) override { return false; }
    void WriteLauncherInfoForGame(const std::string&) override {}
    bool LevelOptionOn() override { return levelOption; }
    void ShowLevelToolTip() override { tips.push_back("show"); }
    void HideLevelToolTip() override { tips.push_back("hide"); }
    std::string PostPageUrl() override { return postPage; }
    int minimised = 0;
    bool levelOption = false;
    std::string postPage;
    std::vector<std::string> tips;
    std::vector<std::string> opened;
};

}  // namespace qv::dialogs::testing
