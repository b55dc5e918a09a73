// Linked only into the test build of the enabler (test-bin/BrowserPrep): the tests name their
// own stand-in browsers by $QV_ENABLER_BROWSERS (comma-separated) and shorten the restart's
// exit wait by $QV_ENABLER_EXIT_WAIT_MS. Unset, the test build behaves as the shipped
// program, which does not contain this file.
#include <cstdlib>
#include <string>
#include <vector>

#include "enabler/browser_processes.h"

namespace {

void FromTestEnvironment(std::vector<std::string>& names, qv::enabler::BrowserRestartOptions& options) {
    if (const char* setting = std::getenv("QV_ENABLER_BROWSERS"); setting != nullptr && *setting != '\0') {
        names.clear();
        std::string current;
        for (const char* p = setting;; ++p) {
            if (*p == ',' || *p == '\0') {
                if (!current.empty()) names.push_back(current);
                current.clear();
                if (*p == '\0') break;
            } else {
                current.push_back(*p);
            }
        }
    }
    if (const char* text = std::getenv("QV_ENABLER_EXIT_WAIT_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 0 && value <= 600000) options.exitWaitMs = static_cast<int>(value);
    }
}

[[maybe_unused]] const bool g_installed =
    (qv::enabler::SetBrowserSwitchesForTests(&FromTestEnvironment), true);

}  // namespace
