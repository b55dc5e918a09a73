// The start of a windowed program (the launcher, HostSurvey): the display, the font aliases
// every text needs before it is laid out, and the screen the first window is placed on. Both
// programs exit quietly when there is no display, after one line on stderr.
#pragma once

#include <memory>

#include "platform/window/gtk_backend.h"
#include "platform/window/messages.h"

namespace qv::win {

// The display with the font aliases loaded; null after "<programName>: no display: <reason>"
// on stderr when there is none.
std::unique_ptr<GtkBackend> OpenProgramDisplay(const char* programName);

// Which part of the screen a window is placed in.
enum class ScreenPart {
    whole,     // the monitor's full geometry
    workArea,  // without the panels the desktop keeps for itself
};

// That part of the primary monitor (the first monitor where none is primary); 1024x768 at the
// origin when the display names no monitor.
Rect PrimaryScreenArea(ScreenPart part);

}  // namespace qv::win
