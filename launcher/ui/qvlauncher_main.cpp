// QVLauncher /GameID:"id" /LauncherID:"id" /CompanyID:"n" /LUpdateAddr:"host:port" [/SessKey:"key"] ...
//
// The launcher program: the crash handler first, then the display (GTK on X11), then the
// whole launcher (program.h). After a self-update that asked for it, the process is replaced
// by the other launcher executable with exactly the same argument vector.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/core/crash_reporter.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/program.h"
#include "platform/process.h"
#include "platform/window/program_display.h"
#include "platform/window/gtk_services.h"
#include "platform/window/services.h"

namespace {

std::string ProgramPath() {
    char buffer[PATH_MAX];
    // path-text: /proc/self/exe, the program's own name; no game folder
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, std::size_t(n));
}

}  // namespace

int main(int argc, char** argv) {
    // Installs may accept peers: room for their connections (PeerNetworkLimits).
    qv::RaiseDescriptorLimit();
    qv::InstallCrashHandler();
    const std::vector<std::string> args(argv, argv + argc);
    const std::string commandText = qv::launcher::CanonicalCommandText(args);
    qv::SetCrashMailEnabled(qv::launcher::ScanReportCrashInfo(commandText));
    qv::LoadCrashMailSettings();

    std::unique_ptr<qv::win::GtkBackend> backend = qv::win::OpenProgramDisplay("QVLauncher");
    if (!backend) return 0;
    qv::launcher::ProgramResult result;
    {
        qv::win::WindowSystem system(*backend);
        qv::win::GtkMessageBox messageBox(system, backend.get());
        qv::win::DesktopUrlOpener urlOpener;
        qv::win::GtkFolderPicker folderPicker(system, backend.get());
        qv::launcher::ProgramPlatform platform;
        platform.system = &system;
        platform.messageBox = &messageBox;
        platform.urlOpener = &urlOpener;
        platform.folderPicker = &folderPicker;
        platform.workArea = qv::win::PrimaryScreenArea(qv::win::ScreenPart::workArea);
        platform.programPath = ProgramPath();
        platform.dialogs = [](qv::launcher::FrameServices& services) { qv::launcher::InstallLauncherDialogs(services); };
        result = qv::launcher::RunLauncherProgram(commandText, platform);
    }
    if (result.restart) {
        // The other executable gets this process and exactly the same arguments.
        std::vector<char*> restartArgv;
        for (int i = 0; i < argc; ++i) restartArgv.push_back(argv[i]);
        restartArgv.push_back(nullptr);
        backend.reset();
        // path-text: the program's own copy in its folder; no game folder
        ::execv(result.restartPath.c_str(), restartArgv.data());
        std::perror("QVLauncher: restart");
        return 0;
    }
    return result.exitCode;
}
