// Driving real windows on the test run's X server from a test: finding a window, its place
// on the screen, clicks, and pixels of a screenshot, through xdotool and ImageMagick.
#pragma once

#include <filesystem>
#include <string>

namespace qvtest {

struct XGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The first window whose title is exactly name; empty when there is none.
std::string XFindWindow(const std::string& name);

// Position and size of a window on the screen; all 0 when xdotool cannot tell.
XGeometry XWindowGeometry(const std::string& id);

// A left click at screen coordinates. Other display tests may run beside this one on the
// same X server: the window is raised first so the click lands on it.
void XClickAt(const std::string& window, int x, int y);

// The colour of a pixel of a picture as ImageMagick names it ("srgb(255,0,255)").
std::string ImagePixel(const std::filesystem::path& png, int x, int y);

}  // namespace qvtest
