// The dialogs the frame opens, as the program wires them. A dialog that is not listed here
// keeps the frame's plain fallback (frame.h, FrameDialogs).
#include "launcher/ui/program.h"

namespace qv::launcher {

void InstallLauncherDialogs(FrameDialogs& dialogs) { (void)dialogs; }

}  // namespace qv::launcher
