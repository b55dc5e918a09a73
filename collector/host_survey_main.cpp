// HostSurvey /GameID:"%s" /GlobalVersion:"%d" /UpdateSvrAddr:"%s" /RepositorySvrAddr:"%s" /ErrorMsg:"%s"
//
// Builds the system information report and shows it; the user sends it to the support
// server, saves it in the current folder, or closes the window. Exit code 0.
#include <gdk/gdk.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "collector/collector_options.h"
#include "collector/collector_window.h"
#include "collector/report_upload.h"
#include "collector/system_info_report.h"
#include "platform/process.h"
#include "platform/window/gfx.h"
#include "platform/window/gtk_backend.h"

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

    std::string error;
    std::unique_ptr<qv::win::GtkBackend> backend = qv::win::GtkBackend::Open(&error);
    if (!backend) {
        std::fprintf(stderr, "HostSurvey: no display: %s\n", error.c_str());
        return 0;
    }
    qv::gfx::LoadFontAliases();
    qv::win::WindowSystem system(*backend);

    CollectorActions actions;
    actions.buildReport = [&] { return BuildSystemInfoReport(options, ReportSources{}); };
    actions.save = [&](const std::string& report, std::string& path) {
        return SaveSystemInfoReport(report, folder, std::time(nullptr), path);
    };
    actions.send = [&](const std::string& report) { return SendSystemInfoReport(report, options.gameId, folder); };

    int screenWidth = 1024, screenHeight = 768;
    if (GdkDisplay* display = gdk_display_get_default()) {
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                           : gdk_display_get_monitor(display, 0)) {
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            screenWidth = area.width;
            screenHeight = area.height;
        }
    }
    CollectorWindow window(actions);
    if (!window.CreateCollector(system, screenWidth, screenHeight)) return 0;
    system.RunMessageLoop();
    return 0;
}
