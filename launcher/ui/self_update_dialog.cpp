/*
 * Drives one run of the launcher's self-update as a hidden modal dialog, with helpers that work
 * out and fill the Temp folder. RunModal creates the window, WM_INITDIALOG binds the skin
 * controls, registers the dialog as observer of the process-wide state machine and starts the
 * check state. From there control returns through the On...Completed callbacks, which choose the
 * next state from two facts: whether a patch is needed and whether the program runs from Temp. End
 * stores the result and wakes the modal loop, and RunModal then destroys the window. Failures are
 * written to the shared error record before Fail shows them.
 */
#include "launcher/ui/self_update_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/util/folders.h"
#include "common/util/string_format.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"
#include "launcher/core/timer_service.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_painters.h"
#include "platform/text_codec.h"

namespace qv::launcher {
namespace {

// Folder and file name of a '/' path; false without '/'.
bool SplitProgramPath(const std::string& exePath, std::string& folder, std::string& name) {
    const std::size_t slash = exePath.rfind('/');
    if (slash == std::string::npos) return false;
    // A program directly under the root keeps "/" as its folder instead of an empty string:
    // "/QVLauncher" gives "/" and "QVLauncher", while "/opt/qv/QVLauncher" gives "/opt/qv" and
    // "QVLauncher".
    folder = slash == 0 ? std::string("/") : exePath.substr(0, slash);
    name = exePath.substr(slash + 1);
    return true;
}

std::string Join(const std::string& folder, const std::string& name) {
    // The root already ends in its separator, so adding another would give "//name".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Copies source into the folder open as dirFd under name: a new file beside the target is
// written, synced and renamed over it, so a link standing at the target is replaced, never
// written through. 0 or the errno of the failed step.
int CopyInto(int dirFd, const std::string& source, const std::string& name) {
    // path-text: the launcher's own file, copied for its self-update; no game folder
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    // A folder can also be opened for reading, so the type is checked on the open descriptor. The
    // same st later supplies the permissions for the copy.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno ? errno : EINVAL;
        ::close(in);
        return err;
    }
    const std::string part = name + ".part";
    ::unlinkat(dirFd, part.c_str(), 0);
    // O_EXCL insists on a new file, which is why a part file left by an interrupted run is
    // unlinked first; otherwise this would fail with EEXIST. Mode 0600 holds until the content is
    // complete.
    const int out = ::openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        // A write may take fewer bytes than asked. If 65536 were read and 40000 written, done
        // becomes 40000 and the next write gets the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += w;
        }
        // The break after a failed write leaves only the inner loop; this one ends the copying.
        if (err) break;
    }
    // The copy keeps the program's permissions (the program must stay executable).
    if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (!err && ::fsync(out) != 0) err = errno;
    // close can still report a delayed write error, so it counts as a failed step, but it does not
    // overwrite an earlier error.
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    // Both names are resolved against dirFd, so the rename stays in the folder that was opened
    // even if its path changes meanwhile. The target holds either the old file or the whole new
    // one.
    if (!err && ::renameat(dirFd, part.c_str(), dirFd, name.c_str()) != 0) err = errno;
    if (err) ::unlinkat(dirFd, part.c_str(), 0);
    return err;
}

// Records the error without showing it; showing is left to the dialog, so the path functions work
// without windows.
void SetLauncherError(int code, const std::string& detail) {
    ErrorRecord::Instance().Set(kErrorLauncher, code, detail, "");
}

}  // namespace

bool RunningFromTemp(const std::string& exePath) {
    std::string folder, name;
    if (!SplitProgramPath(exePath, folder, name)) return false;
    const std::size_t slash = folder.rfind('/');
    // Only the last folder counts: "/opt/qv/Temp/QVLauncher" gives "Temp" and matches,
    // "/Temp/qv/QVLauncher" gives "qv" and does not. For the root folder the rest is empty and
    // does not match.
    const std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    return EqualsNoCaseAscii(last, kSelfUpdateTempFolder);
}

bool MakeRestartPath(const std::string& exePath, std::string& restartPath) {
    restartPath.clear();
    std::string folder, name;
    if (!SplitProgramPath(exePath, folder, name)) return false;
    if (RunningFromTemp(exePath)) {
        const std::size_t slash = folder.rfind('/');
        // For "/Temp/QVLauncher" the slash is at 0 and the parent is the root, giving
        // "/QVLauncher". For "/opt/qv/Temp/QVLauncher" the parent is "/opt/qv".
        const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
        restartPath = Join(parent, name);
    } else {
        restartPath = Join(Join(folder, kSelfUpdateTempFolder), name);
    }
    return true;
}

bool BackupLauncherFiles(const std::string& exePath) {
    std::string folder, name;
    if (!SplitProgramPath(exePath, folder, name)) {
        // A bare program name is the program of the current folder.
        folder.assign(1, '.');
        name = exePath;
    }
    const std::string temp = Join(folder, kSelfUpdateTempFolder);
    // path-text: the self-update's folder beside the program; no game folder
    if (::mkdir(temp.c_str(), 0755) != 0 && errno != EEXIST) {
        SetLauncherError(kLauncherSelfUpdateCopyFailed, StringPrintf("PS1_%d_%s", errno, temp.c_str()));
        return false;
    }
    // Only a real folder will do: a link named Temp would take the copies elsewhere.
    // path-text: the self-update's folder beside the program, opened without following a link; no game folder
    const int dirFd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        // A link in Temp's place is reported with the same code as a plain file there, whichever
        // of the two errno values open gives.
        const int err = errno == ELOOP ? ENOTDIR : errno;
        SetLauncherError(kLauncherSelfUpdateCopyFailed, StringPrintf("PS1_%d_%s", err, temp.c_str()));
        return false;
    }
    // The program is copied under the name it was started by, so the copy matches the path
    // MakeRestartPath builds from the same exePath.
    std::vector<std::string> files{name};
    for (const char* f : kSelfUpdateFiles) files.emplace_back(f);
    for (const std::string& file : files) {
        const int err = CopyInto(dirFd, Join(folder, file), file);
        if (err != 0) {
            ::close(dirFd);
            SetLauncherError(kLauncherSelfUpdateCopyFailed, StringPrintf("PS2_%d_%s", err, Join(temp, file).c_str()));
            return false;
        }
    }
    ::close(dirFd);
    return true;
}

bool CleanTempFolder(const std::string& exePath) {
    std::string folder, name;
    if (!SplitProgramPath(exePath, folder, name)) return false;
    // path-text: the self-update's folder beside the program; no game folder
    DeleteDirectoryTree(Join(folder, kSelfUpdateTempFolder));
    return true;
}

// ---------------- the dialog ----------------

CSelfUpdateDialog::CSelfUpdateDialog(std::string exePath, skin::SkinLayout& skin)
    : CBaseDialog("SelfUpdateDlg", skin), m_exePath(std::move(exePath)) {}

CSelfUpdateDialog::~CSelfUpdateDialog() {
    // The pending timer's callback holds this, so it must be cancelled before the object goes. The
    // id is 0 when no pause is running.
    if (m_pauseTimer != 0) {
        if (TimerService* timers = CStateMachine::Instance().Env().timers) timers->KillTimer(m_pauseTimer);
    }
    // The state machine must not call a dialog that is gone.
    if (CStateMachine::Instance().Observer() == this) CStateMachine::Instance().SetObserver(nullptr);
}

int CSelfUpdateDialog::RunModal(win::WindowSystem& system, win::HWND owner) {
    m_ended = false;
    m_result = win::IDCANCEL;
    m_visible = 0;
    // Remembers whether this run disabled the owner, so an owner that was already disabled stays
    // that way afterwards.
    const bool ownerWasEnabled = owner != win::kNoWindow && system.IsWindowEnabled(owner);
    if (ownerWasEnabled) system.EnableWindow(owner, false);
    // Made hidden: only a run that patches shows itself.
    if (CreateDialog(system, owner, win::Rect{0, 0, 1, 1}, "", 0)) {
        // Ends on End or when the window is destroyed some other way; in the second case m_result
        // is still IDCANCEL.
        system.RunUntil([this] { return m_ended || Handle() == win::kNoWindow; });
    }
    // The owner may have been destroyed while the loop ran, hence the IsWindow check.
    if (ownerWasEnabled && system.IsWindow(owner)) system.EnableWindow(owner, true);
    if (Handle() != win::kNoWindow) DestroyWindow();
    return m_result;
}

// The first result wins and later calls change nothing. The window is left standing because End
// can be called from inside a state callback or WM_INITDIALOG; RunModal destroys it. Wake makes
// the loop look at m_ended again.
void CSelfUpdateDialog::End(int result) {
    if (m_ended) return;
    m_ended = true;
    m_result = result;
    if (System()) System()->Wake();
}

// Shows what the record already holds, so the error has to be set before this call.
void CSelfUpdateDialog::Fail() {
    ErrorRecord::Instance().Show();
    End(win::IDCANCEL);
}

bool CSelfUpdateDialog::BindControls() {
    AddControlId(0, kSelfUpdateProgress);
    AddControlId(1, kSelfUpdateStatus);
    if (!LookUpControls()) return false;
    auto* bar = ControlAs<skin::CSkinProgressBar>(0);
    auto* status = ControlAs<skin::CSkinStatic>(1);
    // The indexes 0 and 1 given above are the ones ControlAs uses later. A skin whose control has
    // another type under these ids is refused here.
    if (!bar || !status) return false;
    bar->SetPos(0);
    status->SetText(LookupMessage("IDS_SELFUPDATE_START"));
    return true;
}

bool CSelfUpdateDialog::OnInitDialog() {
    win::WindowSystem& system = *System();
    if (LoadLayout() == nullptr) return false;
    const std::string element = GetName();
    if (!CreateControls(m_skin, &element, nullptr, system, Handle())) return false;
    if (!m_skin.SetWindowColorKey(&system, Handle(), kSelfUpdateColorKey)) {
        ReportLayoutError();
        return false;
    }
    if (!BindControls()) {
        skin::ReportDialogError(skin::kErrorControlMissing, GetName(), "");
        return false;
    }
    CStateMachine& machine = CStateMachine::Instance();
    // Flow kind and observer are in place before the states are created and started, because the
    // check may report back before ChangeState returns.
    machine.SetFlowKind(kFlowSelfUpdate);
    machine.SetObserver(this);
    if (!machine.CreateStates()) return false;
    machine.ChangeState(kStateCheck, 0);
    // The run may already have ended inside ChangeState, with nothing left to centre.
    if (!m_ended) CentreOnDesktop();
    return true;
}

void CSelfUpdateDialog::ResizeToSkin() {
    auto* layout = static_cast<skin::SelfUpdateDlgLayout*>(Layout());
    if (!layout) return;
    // The window was created 1 by 1, so it needs the skin's size before it is shown. Centring
    // follows because it reads the current window size.
    SetWindowPos(win::kNoWindow, 0, 0, layout->NormalSize.a, layout->NormalSize.b, win::SWP_NOMOVE | win::SWP_NOZORDER);
    CentreOnDesktop();
}

void CSelfUpdateDialog::CentreOnDesktop() {
    const win::Rect r = GetWindowRect();
    // On a 1024 by 768 desktop a 400 by 200 window goes to x = 312 and y = 284.
    SetWindowPos(win::kNoWindow, (m_desktop.cx - r.Width()) / 2, (m_desktop.cy - r.Height()) / 2, 0, 0,
                 win::SWP_NOSIZE | win::SWP_NOZORDER);
}

void CSelfUpdateDialog::SetProgress(const UiProgressGroup* progress, const UiMessageGroup*) {
    auto* bar = ControlAs<skin::CSkinProgressBar>(0);
    if (!bar || !progress) return;
    bar->SetPos(progress->percent);
    bar->Invalidate(false);
}

void CSelfUpdateDialog::ShowProgressFull() {
    if (auto* bar = ControlAs<skin::CSkinProgressBar>(0)) {
        bar->SetPos(100);
        bar->Invalidate(false);
        // Paints the bar at once, so the full bar is on screen when the pause begins.
        if (System()) System()->UpdateWindow(bar->Handle());
    }
}

void CSelfUpdateDialog::AfterPause(void (CSelfUpdateDialog::*next)()) {
    TimerService* timers = CStateMachine::Instance().Env().timers;
    // Without a timer service the next step runs immediately instead of being lost.
    if (timers == nullptr) {
        (this->*next)();
        return;
    }
    // The pause runs on the core's timers, so the user-interface loop goes on meanwhile.
    m_pauseTimer = timers->SetTimer(kSelfUpdateFullBarPauseMs, [this, timers, next] {
        // The timer is periodic, so it is killed on its first tick to make next run once. The id
        // is cleared before next runs, which may end the dialog, so the destructor does not kill
        // it again.
        timers->KillTimer(m_pauseTimer);
        m_pauseTimer = 0;
        (this->*next)();
    });
}

void CSelfUpdateDialog::OnCheckCompleted(int patchNeeded) {
    CStateMachine& machine = CStateMachine::Instance();
    const bool fromTemp = RunningFromTemp(m_exePath);
    if (!patchNeeded) {
        m_visible = fromTemp ? 1 : 0;
        if (fromTemp) {
            ResizeToSkin();
            ShowWindow(win::SW_SHOW);
        }
        SharedRecords().flags.Set(kFlagVerifyFull, 1);
        // The flags are set before the change of state, since the verify state is entered from
        // there. Check-only is 1 in the launcher folder and 0 in the Temp copy.
        SharedRecords().flags.Set(kFlagVerifyCheckOnly, fromTemp ? 0 : 1);
        machine.ChangeState(kStateVerify, 0);
        return;
    }
    if (fromTemp) {
        m_visible = 1;
        ResizeToSkin();
        ShowWindow(win::SW_SHOW);
        machine.ChangeState(kStatePatch, 1);
        return;
    }
    // A patch is needed but this is the launcher folder: the window stays hidden and the work
    // passes to the copy in Temp.
    if (!BackupLauncherFiles(m_exePath)) {
        Fail();
        return;
    }
    EndWithRestart("MLP3");
}

void CSelfUpdateDialog::OnPatchCompleted() {
    ShowProgressFull();
    AfterPause(&CSelfUpdateDialog::VerifyAfterPatch);
}

void CSelfUpdateDialog::VerifyAfterPatch() {
    SharedRecords().flags.Set(kFlagVerifyFull, 1);
    CStateMachine::Instance().ChangeState(kStateVerify, 0);
}

void CSelfUpdateDialog::OnVerifyCompleted(int /*damaged*/) {
    // The Temp copy does not delete the folder it runs from; it restarts the launcher folder's
    // program, whose own verify run reaches the cleanup below.
    if (RunningFromTemp(m_exePath)) {
        ShowProgressFull();
        AfterPause(&CSelfUpdateDialog::RestartFromTemp);
        return;
    }
    // A failed cleanup is shown but does not stop the launcher: the run still ends with IDOK.
    if (!CleanTempFolder(m_exePath)) {
        SetLauncherError(kLauncherSelfUpdateCleanupFailed, "");
        ErrorRecord::Instance().Show();
    }
    End(win::IDOK);
}

void CSelfUpdateDialog::RestartFromTemp() { EndWithRestart("MLP1"); }

void CSelfUpdateDialog::EndWithRestart(const char* detail) {
    if (!MakeRestartPath(m_exePath, m_restartPath)) {
        SetLauncherError(kLauncherSelfUpdateRestartFailed, detail);
        Fail();
        return;
    }
    // Set only once the path is made, so m_restart at 1 means m_restartPath is filled.
    m_restart = 1;
    End(win::IDOK);
}

win::LRESULT CSelfUpdateDialog::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    switch (msg) {
    case win::WM_INITDIALOG:
        if (!OnInitDialog()) Fail();
        return 0;
    case win::WM_SHOWWINDOW:
        // Hidden until the run decides to show itself.
        if (wParam && !m_visible) ShowWindow(win::SW_HIDE);
        return 0;
    // Reports the background as erased, since WM_PAINT draws the skin's background over the client
    // area.
    case win::WM_ERASEBKGND: return 1;
    case win::WM_PAINT:
        // The window layer passes the canvas in wParam; with none there is nothing to draw on.
        if (auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam)) {
            win::Rect r = GetClientRect();
            skin::PaintDialogBackground(m_skin, &r, canvas, GetName(), true);
        }
        return 0;
    case win::WM_LBUTTONDOWN:
        // Passes a click in the client area on as a click on the caption, so the window can be
        // dragged by its skin.
        SendMessage(win::WM_NCLBUTTONDOWN, win::WPARAM(win::HTCAPTION), lParam);
        break;
    case win::WM_COMMAND:
        // Enter, Escape and the close box do not end a self-update under way.
        return 0;
    case win::WM_DESTROY:
        // The controls go with the window; nothing may reach them through the table after.
        ReleaseControls();
        m_table.clear();
        if (CStateMachine::Instance().Observer() == this) CStateMachine::Instance().SetObserver(nullptr);
        return 0;
    default: break;
    }
    return ReflectOrDefWindowProc(msg, wParam, lParam);
}

}  // namespace qv::launcher
