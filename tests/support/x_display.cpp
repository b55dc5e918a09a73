/*
 * Finds and drives windows by running xdotool and ImageMagick's convert through runCommand and
 * reading what they print, without looking at exit codes; the id XFindWindow returns is what the
 * geometry and click helpers take.
 */
#include "tests/support/x_display.h"

#include <sstream>

#include "tests/support/test_support.h"

namespace qvtest {

std::string XFindWindow(const std::string& name) {
    const auto r = runCommand({"xdotool", "search", "--name", "^" + name + "$"});
    std::istringstream lines(r.out);
    std::string id;
    std::getline(lines, id);
    return id;
}

XGeometry XWindowGeometry(const std::string& id) {
    XGeometry g;
    std::istringstream lines(runCommand({"xdotool", "getwindowgeometry", "--shell", id}).out);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind at position 0 matches only the start of a line, so "WIDTH=640" sets width to 640
        // and lines with other keys are passed over.
        if (line.rfind("X=", 0) == 0) g.x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) g.y = std::stoi(line.substr(2));
        if (line.rfind("WIDTH=", 0) == 0) g.width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(line.substr(7));
    }
    return g;
}

void XClickAt(const std::string& window, int x, int y) {
    runCommand({"xdotool", "windowraise", window});
    // --sync waits for the pointer to move, so the separate click run does not fire at the old
    // place.
    runCommand({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    runCommand({"xdotool", "click", "1"});
}

std::string ImagePixel(const std::filesystem::path& png, int x, int y) {
    return runCommand({"convert", png.string(), "-format",
                       "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"})
        .out;
}

}  // namespace qvtest
