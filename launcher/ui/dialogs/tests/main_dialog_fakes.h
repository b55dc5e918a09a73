// The main dialog's surroundings for its tests: a state machine that records the changes it
// is asked for, a host that records the addresses it is asked to open, and the demo skin with
// every control of the main dialog added.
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
    int minimised = 0;
    std::vector<std::string> opened;
};

// The demo skin's main dialog with every control of the dialog added (unless it has them).
inline std::string SkinWithAllMainControls(const std::string& demo) {
    if (demo.find("<Button Id=\"1017\"") != std::string::npos) return demo;
    std::string controls;
    int x = 20;
    for (int id : {1046, 1008, 1009, 1017, 1016, 1019, 1020, 1021, 1018, 1022, 1033, 1049, 1039, 1040, 1031}) {
        controls += "<Button Id=\"" + std::to_string(id) + "\" NormalPos=\"" + std::to_string(x % 700) + "," +
                    std::to_string(400 + (x / 700) * 32) + "\" NormalSize=\"40,30\" MiniPos=\"" + std::to_string(x / 4) +
                    ",5\" Image=\"button.png\"/>\n";
        x += 45;
    }
    const std::string text = "BackColor=\"28,40,64\" FontColor=\"230,235,245\" DisableFontColor=\"120,120,120\" Font=\"Normal\"";
    for (int id : {1095, 1026, 1094})
        controls += "<Static Id=\"" + std::to_string(id) + "\" NormalPos=\"20," + std::to_string(id - 600) +
                    "\" NormalSize=\"200,20\" MiniPos=\"20,100\" Text=\"\" " + text + "/>\n";
    controls += "<Label Id=\"1088\" NormalPos=\"520,220\" NormalSize=\"260,40\" MiniPos=\"10,10\" FirstText=\"\" "
                "SecondText=\"\" BackColor=\"28,40,64\" FontColor=\"230,235,245\" FirstFont=\"Normal\" SecondFont=\"Small\"/>\n";
    controls += "<CheckBox Id=\"1093\" NormalPos=\"600,470\" NormalSize=\"20,20\" Image=\"checkbox.png\"/>\n";
    std::string skin = demo;
    const std::size_t end = skin.find("</MainDlg>");
    skin.insert(end, controls);
    return skin;
}

}  // namespace qv::dialogs::testing
