// What the settings tests share, with and without windows: a sandbox holding
// "QVLauncher.ini", the launcher configuration over it, the server's answers and the live user
// options, and the dialog's context recording what it tells the updater about language packs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/ui/dialogs/settings_logic.h"
#include "tests/support/test_support.h"

namespace qv::dialogs::testing {  // NOLINT

struct SettingsFiles {
    // The configuration over the sandbox, and no launcher language chosen yet in this run.
    bool OpenSettings() {
        ChosenLauncherLocale().clear();
        ini = dir / "QVLauncher.ini";
        return config.InitPathsAt(dir.path().string(), false);
    }
    void CloseSettings() { ChosenLauncherLocale().clear(); }

    SettingsContext Context(int publisher, int method = 6) {
        SettingsContext c;
        c.publisherId = publisher;
        c.updateMethodCode = method;
        c.currentStateId = kStateCheck;
        c.server = &server;
        c.options = &options;
        c.selectLanguage = [this](const char* code, bool on) { languageCalls.push_back(std::string(code) + (on ? "+" : "-")); };
        return c;
    }

    qvtest::TempDir dir;
    std::filesystem::path ini;
    LauncherConfig config;
    ServerInfo server;
    UserOptions options;
    std::vector<std::string> languageCalls;
};

}  // namespace qv::dialogs::testing
