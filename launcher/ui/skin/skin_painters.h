// Dialog backgrounds drawn from the skin's layout records: images, titles, bordered fills and
// the main dialog's colour-keyed background. Each paint composes the whole background in
// one off-screen bitmap and puts it on the target in one draw.
#pragma once

#include <string>

#include "launcher/ui/skin/skin_loader.h"

namespace qv::skin {

// Chooses the painter by the dialog's element name. False (nothing drawn) for a missing
// canvas or rectangle; an unknown name draws nothing and gives true. The bordered fills
// (message box, level tool tip) shrink *rect by their border width; the change stays.
bool PaintDialogBackground(SkinLayout& skin, win::Rect* rect, gfx::Canvas* canvas, const std::string& name,
                           bool postImage);

}  // namespace qv::skin
