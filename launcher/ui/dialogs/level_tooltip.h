// The level tool tip's window: draws the boxes of its model with the skin's "LevelToolTip"
// colours and font. It has no skinned controls; without a layout it draws nothing.
#pragma once

#include "launcher/ui/dialogs/level_tooltip_logic.h"
#include "launcher/ui/skin/base_dialog.h"
#include "platform/window/window.h"

namespace qv::dialogs {

class CLevelToolTip final : public win::Window, public skin::CBaseDialog {
public:
    explicit CLevelToolTip(skin::SkinLayout& skin = skin::SkinLayout::Instance())
        : CBaseDialog("LevelToolTip", skin) {}

    // Creates the hidden window sized for the model's boxes (the model is made from the level
    // count first) and takes the layout.
    bool CreateToolTip(win::WindowSystem& system, win::HWND parent, int totalLevels);
    // New level values of the states; repaints.
    void Update(int kind, const LevelValues& values);
    // The local level for the title line (-1: none).
    void SetLocalLevel(int local) { m_local = local; }

    bool BindControls() override { return true; }
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    const LevelToolTipModel& Model() const { return m_model; }

private:
    void OnPaint(gfx::Canvas& canvas);

    LevelToolTipModel m_model;
    int m_local = -1;
};

}  // namespace qv::dialogs
