/*
 * Opens the display for a windowed program and measures its primary monitor, through GtkBackend
 * and GDK.
 */
#include "platform/window/program_display.h"

#include <gdk/gdk.h>

#include <cstdio>
#include <string>

#include "platform/window/gfx.h"

namespace qv::win {

std::unique_ptr<GtkBackend> OpenProgramDisplay(const char* programName) {
    std::string error;
    std::unique_ptr<GtkBackend> backend = GtkBackend::Open(&error);
    if (!backend) {
        std::fprintf(stderr, "%s: no display: %s\n", programName, error.c_str());
        return nullptr;
    }
    gfx::LoadFontAliases();
    return backend;
}

Rect PrimaryScreenArea(ScreenPart part) {
    Rect area{0, 0, 1024, 768};
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Monitor 0 stands in where none is marked primary; it can be null as well, hence the
        // second test, after which the default area stands.
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle r;
            if (part == ScreenPart::workArea)
                gdk_monitor_get_workarea(monitor, &r);
            else
                gdk_monitor_get_geometry(monitor, &r);
            // The corner need not be 0,0: monitors share one coordinate space.
            area = Rect::FromXYWH(r.x, r.y, r.width, r.height);
        }
    }
    return area;
}

}  // namespace qv::win
