/*
 * Shows the content levels as a row of boxes under a title and a headline. Creation fills the
 * model first and takes the window's width from it; Update passes new level values to the model
 * and asks for a repaint when they were accepted. Painting reads only the model, the stored local
 * level and the skin layout, so a change shows with the next paint.
 */
#include "launcher/ui/dialogs/level_tooltip.h"

#include "launcher/core/message_table.h"
#include "launcher/ui/skin/skin_painters.h"

namespace qv::dialogs {

namespace {
win::Rect ToRect(const LevelRect& r) { return win::Rect{r.left, r.top, r.right, r.bottom}; }
}  // namespace

// Init has to run before the width is computed, since the width follows the number of entries: 3
// levels give 380 pixels, a rejected count gives 0.
bool CLevelToolTip::CreateToolTip(win::WindowSystem& system, win::HWND parent, int totalLevels) {
    m_model.Init(totalLevels);
    const int width = LevelToolTipWidth(int(m_model.Entries().size()));
    if (!Create(system, parent, win::Rect{0, 0, width, kLevelToolTipHeight}, "LevelToolTip", 0)) return false;
    LoadLayout();  // a missing layout leaves error 16 pending and the tool tip draws nothing
    return true;
}

void CLevelToolTip::Update(int kind, const LevelValues& values) {
    // Stored even when the model refuses the values; the title then follows at the next paint, as
    // no repaint is requested here.
    m_local = values.local;
    if (m_model.Update(kind, values)) Invalidate(true);
}

win::LRESULT CLevelToolTip::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    switch (msg) {
    // Erasing is reported as done because OnPaint draws the background itself.
    case win::WM_ERASEBKGND: return 1;
    case win::WM_PAINT:
        if (auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam)) OnPaint(*canvas);
        return 0;
    default: return DefWindowProc(msg, wParam, lParam);
    }
}

void CLevelToolTip::OnPaint(gfx::Canvas& canvas) {
    // The cast is static, so the layout held for this dialog must be a LevelToolTipLayout.
    auto* layout = static_cast<skin::LevelToolTipLayout*>(Layout());
    if (!layout) return;
    win::Rect client = GetClientRect();
    skin::PaintDialogBackground(m_skin, &client, &canvas, GetName(), false);
    // Looked up at the first paint and kept in the layout; a null result is tried again at the
    // next paint.
    if (!layout->FontCache) layout->FontCache = m_skin.GetSkinFont(layout->Font);
    const int entries = int(m_model.Entries().size());
    const gfx::Font* font = layout->FontCache;
    if (font) {
        const std::string t1 = LookupMessage("IDS_LEVEL_TOOLTIP_TITLE1");
        const std::string t2 = CurrentLevelTitle(m_local);
        const std::string t3 = LookupMessage("IDS_LEVEL_TOOLTIP_TITLE3");
        // An oversized rectangle leaves the texts room to run on. Each draw returns its width,
        // which moves x on so that the three title parts form one line.
        const int wide = 10000;
        int x = 10;
        x += canvas.DrawText(t1, *font, layout->TitleColor, win::Rect{x, 10, x + wide, 10 + wide}).cx;
        x += canvas.DrawText(t2, *font, layout->TitleFocusColor, win::Rect{x, 10, x + wide, 10 + wide}).cx;
        canvas.DrawText(t3, *font, layout->TitleColor, win::Rect{x, 10, x + wide, 10 + wide});
        canvas.DrawText(m_model.Headline(), *font, layout->TitleColor, win::Rect{10, 25, 10 + wide, 25 + wide});
    }
    // One fill lies behind all boxes, from the left edge of the first to the right edge of the
    // last: 10 to 370 for 3 entries.
    if (entries > 0) canvas.FillRect(win::Rect{10, 42, entries * 130 - 20, 89}, layout->SectionColor);
    gfx::TextFormat centred;
    centred.align = gfx::HAlign::Center;
    centred.trim = gfx::Trim::EllipsisChar;
    for (const LevelEntry& e : m_model.Entries()) {
        if (font) {
            canvas.DrawText(LevelLabel(e.level), *font, layout->CompleteColor, ToRect(LevelLabelRect(e.level)), centred);
            const skin::Argb colour = e.state == kLevelCurrent ? layout->CurrentColor
                                      : e.state == kLevelDownloading || e.state == kLevelUpdating ? layout->DownloadingColor
                                                                                                  : layout->CompleteColor;
            const char* key = LevelStateKey(e.state);
            canvas.DrawText(*key ? LookupMessage(key) : std::string(), *font, colour, ToRect(LevelStateRect(e.level)),
                            centred);
        }
        // Levels count from 1, so the last one equals the number of entries and gets no arrow.
        if (e.level != entries && layout->ArrowImage) {
            const gfx::Image& arrow = *layout->ArrowImage;
            canvas.DrawImage(arrow, LevelArrowLeft(e.level), kLevelArrowCentreY - arrow.Height() / 2);
        }
    }
}

}  // namespace qv::dialogs
