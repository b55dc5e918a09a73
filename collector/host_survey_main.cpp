// HostSurvey /GameID:"%s" /GlobalVersion:"%d" /UpdateSvrAddr:"%s" /RepositorySvrAddr:"%s" /ErrorMsg:"%s"
//
// Builds the system information report and shows it; the user sends it to the support
// server, saves it in the current folder, or closes the window. Exit code 0.
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "collector/collector_options.h"
#include "collector/collector_window.h"
#include "collector/report_upload.h"
#include "collector/system_info_report.h"
#include "platform/window/program_display.h"
#include "platform/process.h"

namespace {

std::string CurrentFolder() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv::collector;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const CollectorOptions options = ParseCollectorCommandLine(qv::BuildCommandText(args));
    const std::string folder = CurrentFolder();

    std::unique_ptr<qv::win::GtkBackend> backend = qv::win::OpenProgramDisplay("HostSurvey");
    if (!backend) return 0;
    qv::win::WindowSystem system(*backend);

    CollectorActions actions;
    actions.buildReport = [&] { return BuildSystemInfoReport(options, ReportSources{}); };
    actions.save = [&](const std::string& report, std::string& path) {
        return SaveSystemInfoReport(report, folder, std::time(nullptr), path);
    };
    actions.send = [&](const std::string& report) { return SendSystemInfoReport(report, options.gameId, folder); };

    const qv::win::Rect screen = qv::win::PrimaryScreenArea(qv::win::ScreenPart::whole);
    CollectorWindow window(actions);
    if (!window.CreateCollector(system, screen.Width(), screen.Height())) return 0;
    system.RunMessageLoop();
    return 0;
}
