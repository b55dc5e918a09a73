/*
 * Decides whether a starting launcher may run, and shows the dialog that waits for an earlier one
 * to go. ApplyInstanceRule tries the lock first; when it is busy, the running instance's answer
 * picks between ending, a message followed by a raise request, and the modal wait. The wait is
 * driven by a timer that ticks a CloseWaiter, whose check here is FirstStillThere. A wait that
 * ends with kClosed leads to TakeOverInstance, which tries the lock again, because the end of the
 * wait does not prove that the lock is free.
 */
#include "launcher/ui/waiting_dialog.h"

#include "common/util/progress_text.h"
#include "platform/window/gfx.h"
#include "platform/window/services.h"

namespace qv::launcher {
namespace {

using namespace qv::win;

constexpr std::uint32_t kTopmost = 0x40000;  // MB_TOPMOST
constexpr gfx::Argb kDialogFace = 0xFFF0F0F0u;  // the system's dialog colour, behind the texts too

// Dialog units of "MS Shell Dlg" 8 pt to pixels (6 x 13 pixel base units).
Rect Du(int x, int y, int w, int h) { return Rect::FromXYWH(x * 6 / 4, y * 13 / 8, w * 6 / 4, h * 13 / 8); }

// A static text of the dialog: its window text in the dialog font, left or centred.
class TextLabel final : public Window {
public:
    explicit TextLabel(bool centred) : m_centred(centred) {}
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_SETTEXT) {
            // The default handling stores the new text first, so the repaint asked for next reads
            // it back through GetWindowText.
            const LRESULT r = DefWindowProc(msg, wParam, lParam);
            Invalidate(true);
            return r;
        }
        if (msg == WM_PAINT) {
            gfx::Canvas* c = reinterpret_cast<gfx::Canvas*>(wParam);
            gfx::TextFormat f;
            f.align = m_centred ? gfx::HAlign::Center : gfx::HAlign::Near;
            f.wrap = true;
            c->FillRect(GetClientRect(), kDialogFace);
            c->DrawText(GetWindowText(), gfx::Font::FromPoints("MS Shell Dlg", 8), 0xFF000000u, GetClientRect(), f);
            return 0;
        }
        // WM_PAINT fills the whole client area itself, so erasing beforehand would only add
        // flicker at each change of the countdown.
        if (msg == WM_ERASEBKGND) return 1;
        return DefWindowProc(msg, wParam, lParam);
    }

private:
    // The label frees itself here, so it has to be created with new and nobody else may delete it.
    void OnFinalMessage(HWND) override { delete this; }
    bool m_centred;
};

std::string Lookup(const std::function<std::string(const std::string&)>& lookup, const std::string& key) {
    // Without a lookup function the key itself becomes the text, so a caller without message texts
    // still gets something readable.
    return lookup ? lookup(key) : key;
}

}  // namespace

std::string CWaitingDialog::RemainText(int seconds) const {
    // The seconds must not be negative: the cast to unsigned would turn -1 into 4294967295.
    return Lookup(m_lookup, "IDS_REMAIN_TIME") +
           FormatDuration(std::uint32_t(seconds), Lookup(m_lookup, "IDS_HOUR"), Lookup(m_lookup, "IDS_MIN"),
                          Lookup(m_lookup, "IDS_SEC"));
}

int CWaitingDialog::DoModal(WindowSystem& system, HWND owner) {
    // Du rounds down: 202 x 73 dialog units give 202 * 6 / 4 = 303 by 73 * 13 / 8 = 118 pixels.
    const Rect size = Du(0, 0, 202, 73);
    return Dialog::DoModal(system, owner, size, "QVLauncher");
}

LRESULT CWaitingDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_INITDIALOG: {
        SetWindowText("QVLauncher");
        // The first instance may be gone already; the dialog then ends before it has made any
        // label or timer.
        if (m_waiter.Start() == CloseWaiter::Result::kClosed) {
            EndDialog(kClosed);
            return 0;
        }
        auto* wait = new TextLabel(false);
        wait->Create(*System(), Handle(), Du(13, 9, 173, 27), Lookup(m_lookup, "IDS_LAUNCHER_EXIT_WAIT"),
                     WS_CHILD | WS_VISIBLE, kWaitTextId);
        auto* remain = new TextLabel(true);
        // Before the first tick the full count of ticks is shown as the seconds left; later texts
        // come from SecondsShown.
        remain->Create(*System(), Handle(), Du(13, 51, 173, 8), RemainText(CloseWaiter::kMaxTicks),
                       WS_CHILD | WS_VISIBLE, kRemainTextId);
        SetTimer(CloseWaiter::kTimerId, CloseWaiter::kPeriodMs);
        const Rect r = GetWindowRect();
        // Centred within the work area, whose origin need not be 0: a 303 x 118 window on the
        // default 1024 x 768 area lands at 360, 325. SWP_NOSIZE makes the two zero sizes ignored.
        SetWindowPos(kNoWindow, m_workArea.left + (m_workArea.Width() - r.Width()) / 2,
                     m_workArea.top + (m_workArea.Height() - r.Height()) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT:
        if (auto* c = reinterpret_cast<gfx::Canvas*>(wParam)) c->FillRect(GetClientRect(), kDialogFace);
        return 0;
    case WM_TIMER:
        if (wParam == CloseWaiter::kTimerId) {
            switch (m_waiter.Tick()) {
            case CloseWaiter::Result::kWaiting:
                System()->SetWindowText(GetDlgItem(kRemainTextId), RemainText(m_waiter.SecondsShown()));
                break;
            case CloseWaiter::Result::kClosed:
                // Stopped before the dialog ends, so that the timer produces no further ticks for
                // a wait that is already decided.
                KillTimer(CloseWaiter::kTimerId);
                EndDialog(kClosed);
                break;
            case CloseWaiter::Result::kTimedOut:
                KillTimer(CloseWaiter::kTimerId);
                EndDialog(kTimedOut);
                break;
            }
        }
        return 0;
    case WM_COMMAND:
        return 0;  // neither Escape nor Enter ends the wait
    default:
        return DefWindowProc(msg, wParam, lParam);
    }
}

bool FirstStillThere(const std::string& dir, const std::string& name) {
    if (!IsInstanceLocked(dir, name)) return false;
    // Back in its full window it will not close: waiting on is pointless.
    std::string mode;
    // Only a successful answer of "Normal" ends the wait here. A failed request counts as still
    // there, because the lock checked above is still held even if the socket no longer answers.
    return !(SendInstanceRequest(InstanceSocketPath(dir, name), "MODE", mode) && mode == "Normal");
}

InstanceOutcome TakeOverInstance(InstanceServer& server, const std::string& dir, const std::string& name,
                                 std::string* error) {
    bool busy = false;
    std::string why;
    if (server.Lock(dir, name, busy, why)) {
        if (server.Listen(why)) return InstanceOutcome::kGoOn;
    } else if (busy) {
        // The lock belongs to another instance: error stays untouched, as this is an outcome and
        // not a failure.
        return InstanceOutcome::kEnd;
    }
    // Reached when the lock failed for another reason than being busy, or when it was taken but
    // Listen failed; why holds the reason in both cases.
    if (error) *error = why;
    return InstanceOutcome::kFailed;
}

InstanceOutcome ApplyInstanceRule(InstanceServer& server, const std::string& dir, const std::string& name,
                                  const InstanceRuleServices& services, std::string* error) {
    bool busy = false;
    std::string why;
    if (server.Lock(dir, name, busy, why)) {
        if (!server.Listen(why)) {
            if (error) *error = why;
            return InstanceOutcome::kFailed;
        }
        return InstanceOutcome::kFirst;
    }
    if (!busy) {
        if (error) *error = why;
        return InstanceOutcome::kFailed;
    }
    const std::string socketPath = InstanceSocketPath(dir, name);
    // The answer to RAISE is not looked at: this start ends whether or not the other window came
    // forward. Without a message box service the request is still sent.
    auto showAndRaise = [&](const char* key) {
        if (services.messageBox)
            services.messageBox->Show(kNoWindow, Lookup(services.lookup, key), "QVLauncher",
                                      MB_ICONERROR | kTopmost);
        std::string ok;
        SendInstanceRequest(socketPath, "RAISE", ok);
    };
    switch (DecideSecondStart(socketPath, true)) {
    case SecondStart::kRunAlone:
    case SecondStart::kEndSilently:
        return InstanceOutcome::kEnd;
    case SecondStart::kShowRunning:
        showAndRaise("IDS_RUNNING_LAUNCHER");
        return InstanceOutcome::kEnd;
    case SecondStart::kWaitForClose:
        break;
    }
    // Without a window system there is nothing to show the wait on, so this start ends rather than
    // run beside the first.
    if (services.system == nullptr) return InstanceOutcome::kEnd;
    CWaitingDialog dialog([dir, name] { return FirstStillThere(dir, name); }, services.lookup);
    dialog.SetWorkArea(services.workArea);
    const int result = dialog.DoModal(*services.system, services.system->GetActiveWindow());
    if (result == CWaitingDialog::kTimedOut) {
        showAndRaise("IDS_LAUNCHER_EXIT_FAIL");
        return InstanceOutcome::kEnd;
    }
    // Any other result, such as a dialog that could not run, is no proof that the first instance
    // left.
    if (result != CWaitingDialog::kClosed) return InstanceOutcome::kEnd;
    const InstanceOutcome outcome = TakeOverInstance(server, dir, name, error);
    // FirstStillThere also turns false when the first instance is back in its full window. The
    // lock is then still busy, TakeOverInstance returns kEnd, and the user is told here that the
    // other did not close.
    if (outcome == InstanceOutcome::kEnd) showAndRaise("IDS_LAUNCHER_EXIT_FAIL");
    return outcome;
}

}  // namespace qv::launcher
