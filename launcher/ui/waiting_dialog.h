// The start of a second launcher while the first one shows its compact window: the first is
// asked to close, and this dialog waits for it (up to about 11 seconds), showing the time
// left. Also the whole single-instance rule of a start, so the program's entry only acts on
// its outcome.
#pragma once

#include <functional>
#include <string>

#include "launcher/ui/single_instance.h"
#include "platform/window/window.h"

namespace qv::win {
class MessageBoxService;
}

namespace qv::launcher {

class CWaitingDialog final : public win::Dialog {
public:
    static constexpr int kWaitTextId = 1318;
    static constexpr int kRemainTextId = 1317;
    enum Result { kClosed = 1, kTimedOut = 2 };

    // stillThere: whether the first instance is still to be waited for (FirstStillThere).
    // lookup: message texts (IDS_LAUNCHER_EXIT_WAIT, IDS_REMAIN_TIME, IDS_HOUR, IDS_MIN, IDS_SEC).
    CWaitingDialog(std::function<bool()> stillThere, std::function<std::string(const std::string&)> lookup)
        : m_waiter(std::move(stillThere)), m_lookup(std::move(lookup)) {}

    // 1 when the first instance has closed, 2 when it did not close in time.
    int DoModal(win::WindowSystem& system, win::HWND owner);
    // The desktop's work area, on which the dialog centres itself.
    void SetWorkArea(const win::Rect& area) { m_workArea = area; }

    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

private:
    std::string RemainText(int seconds) const;

    CloseWaiter m_waiter;
    std::function<std::string(const std::string&)> m_lookup;
    win::Rect m_workArea{0, 0, 1024, 768};
};

enum class InstanceOutcome {
    kFirst,          // this start is the only one: it holds the lock and serves the socket
    kGoOn,           // the first one closed (or left its compact window): go on
    kEnd,            // end now (any message was shown)
    kFailed,         // the lock could not be taken at all: the caller starts alone
};

struct InstanceRuleServices {
    win::WindowSystem* system = nullptr;          // for the waiting dialog
    win::MessageBoxService* messageBox = nullptr;  // the system message box
    std::function<std::string(const std::string&)> lookup;
    win::Rect workArea{0, 0, 1024, 768};  // where the waiting dialog is centred
};

// The single-instance rule of a start for instance `name` in the runtime folder dir: the lock,
// or the answer of the running instance ("Normal": message, raise, end; "Mini": close 22051 and
// wait; no answer: end silently). server keeps the lock and the socket of a first instance.
// A start never goes on without the lock: two frames would check and patch one game at once.
InstanceOutcome ApplyInstanceRule(InstanceServer& server, const std::string& dir, const std::string& name,
                                  const InstanceRuleServices& services, std::string* error = nullptr);

// What the waiting dialog waits for: the first instance still holds the lock of `name` (its
// window may be gone already, its socket too, while it tears down) and has not gone back to
// its full window. False at once when the lock is free.
bool FirstStillThere(const std::string& dir, const std::string& name);

// After the wait: this start takes the lock and the socket (kGoOn). When the lock is still
// held (the first went back to its full window, or another start took it first) this start
// ends (kEnd) and the caller says the other did not close; any other failure to take over is
// kFailed with the reason, never ignored.
InstanceOutcome TakeOverInstance(InstanceServer& server, const std::string& dir, const std::string& name,
                                 std::string* error = nullptr);

}  // namespace qv::launcher
