// The launcher program's outer control flow on a window system that already exists: the
// configuration and message table, the command line and its check, the process-wide records,
// the single-instance rule (with the waiting dialog of a second start), the frame with its
// start-up sequence, the state machine, the message loop and the teardown. What is left for
// the caller is the display itself, the crash handler before everything and the restart by
// exec after a self-update asked for it (RunLauncherProgram reports the path).
//
// Also the adapters the launcher core needs on the window layer: its timers on the window
// system's thread timers and its system message box on the window layer's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/system_services.h"
#include "launcher/core/timer_service.h"
#include "launcher/ui/frame.h"
#include "platform/window/window.h"

namespace qv::win {
class FolderPicker;
class MessageBoxService;
class UrlOpener;
}  // namespace qv::win

namespace qv::launcher {

// The core's timers as thread timers of the window system: they fire from its loop (and
// from every modal loop inside it), never inside SetTimer or KillTimer.
class WindowTimerService final : public TimerService {
public:
    explicit WindowTimerService(win::WindowSystem& system) : m_system(system) {}
    ~WindowTimerService() override;
    std::uint32_t SetTimer(std::uint32_t periodMs, Callback callback) override;
    bool KillTimer(std::uint32_t id) override;
    std::size_t ActiveTimers() const override { return m_ids.size(); }

private:
    win::WindowSystem& m_system;
    std::vector<std::uint32_t> m_ids;
};

// The core's system message box on the window layer's (no owner window).
class WindowSystemMessageBox final : public SystemMessageBox {
public:
    explicit WindowSystemMessageBox(win::MessageBoxService& box) : m_box(box) {}
    int Show(const std::string& text, const std::string& caption, std::uint32_t type) override;

private:
    win::MessageBoxService& m_box;
};

// Prints the debug log's lines (the log window's stand-in) to standard output.
class StdoutLogView;

// What the program's platform gives the launcher.
struct ProgramPlatform {
    win::WindowSystem* system = nullptr;
    win::MessageBoxService* messageBox = nullptr;
    win::UrlOpener* urlOpener = nullptr;
    win::FolderPicker* folderPicker = nullptr;
    win::Rect workArea{0, 0, 1024, 768};
    // The program's own path (/proc/self/exe) and folder; the folder holds QVLauncher.ini,
    // the packs and the updater library.
    std::string programPath;
    // Fills the dialogs the frame opens (self-update, licence, message box, ...); unset
    // entries keep the frame's fallbacks.
    std::function<void(FrameServices&)> dialogs;
    // The runtime folder of the single-instance lock and socket; empty: the user's.
    std::string instanceDir;
};

struct ProgramResult {
    int exitCode = 0;
    // A self-update asked to start this executable with the same arguments.
    bool restart = false;
    std::string restartPath;
};

// The launcher's own dialogs behind the frame's FrameDialogs (frame_dialogs.cpp); each
// reaches what it needs through the frame's services when it runs.
void InstallLauncherDialogs(FrameServices& services);

// Steps 4 to 16 of the program on its command line: the canonical text of the argument
// vector (CanonicalCommandText), built once by the program.
ProgramResult RunLauncherProgram(const std::string& commandText, ProgramPlatform& platform);

}  // namespace qv::launcher
