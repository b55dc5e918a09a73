/*
 * Paints a dialog's background from the layout records of the skin state, choosing the branch by
 * the element name. Each known name draws into a bitmap the size of the rectangle, which goes to
 * the target at the end. The picture dialogs draw in the rectangle's own coordinates through a
 * shifted canvas, while the two bordered fills undo that shift and draw from 0,0. Painting also
 * changes state: it fills font caches, shrinks the rectangle of a bordered fill and drops the main
 * dialog's normal background in compact mode.
 */
#include "launcher/ui/skin/skin_painters.h"

namespace qv::skin {
namespace {

using win::Rect;

Rect Box(const Pair& pos, const Pair& size) { return Rect::FromXYWH(pos.a, pos.b, size.a, size.b); }

void DrawImageAt(gfx::Canvas& g, const ImagePtr& image, int x, int y) {
    if (image) g.DrawImage(*image, x, y);
}
void DrawImageInto(gfx::Canvas& g, const ImagePtr& image, const Rect& dst) {
    if (image) g.DrawImage(*image, dst);
}

// The title's font, looked up once and kept in the record; null without one.
const gfx::Font* TitleFont(SkinLayout& skin, DialogTitle& t) {
    // A failed lookup leaves the cache null, so the next paint asks again. The pointer is borrowed
    // from the loader's font table and must not outlive it.
    if (t.TitleFontCache == nullptr) t.TitleFontCache = skin.GetSkinFont(t.TitleFont);
    return t.TitleFontCache;
}

// The title at its point in its own extent (no wrapping); without a font there is no title.
void DrawTitle(SkinLayout& skin, gfx::Canvas& g, DialogTitle& t) {
    const gfx::Font* font = TitleFont(skin, t);
    if (font == nullptr) return;
    const gfx::Size s = gfx::MeasureText(t.Title, *font);
    gfx::TextFormat format;
    format.clip = false;
    g.DrawText(t.Title, *font, t.TitleColor, Rect::FromXYWH(t.TitlePos.a, t.TitlePos.b, s.cx, s.cy), format);
}

// Fills the whole box with the border colour, then the inside over it, and hands the inside back
// through rect. With width 2, a rect of 10,10 to 110,60 fills 0,0 to 100,50, then 2,2 to 98,48,
// and rect becomes 12,12 to 108,58. A border that uses up the box leaves no inside to fill.
void BorderedFill(gfx::Canvas& g, Rect& rect, Argb border, int width, Argb back) {
    g.FillRect(Rect{0, 0, rect.Width(), rect.Height()}, border);
    const Rect local{width, width, rect.Width() - width, rect.Height() - width};
    rect = Rect{rect.left + width, rect.top + width, rect.right - width, rect.bottom - width};
    if (!local.IsEmpty()) g.FillRect(local, back);
}

}  // namespace

bool PaintDialogBackground(SkinLayout& skin, Rect* rect, gfx::Canvas* canvas, const std::string& name,
                           bool postImage) {
    if (canvas == nullptr || rect == nullptr) return false;
    if (rect->Width() <= 0 || rect->Height() <= 0) return false;
    gfx::Bitmap bitmap(rect->Width(), rect->Height());
    gfx::Canvas g(bitmap);
    // Drawing inside the bitmap uses the rectangle's own coordinates.
    g.Translate(-rect->left, -rect->top);
    // Saved before painting because BorderedFill moves the rectangle's corner, and the bitmap
    // still has to land on the old one.
    const int x = rect->left;
    const int y = rect->top;

    if (name == "MainDlg") {
        auto& m = skin.m_mainDlg;
        const Argb key = skin.m_frame.TransparentColorArgb;
        // This fill goes straight to the target, so it has to come before the composed bitmap is
        // drawn over it at the end.
        canvas->FillRect(*rect, key);
        const Rect whole{x, y, x + rect->Width(), y + rect->Height()};
        if (skin.m_miniMode == 0) {
            if (m.NormalBackImage) g.DrawImage(m.NormalBackImage->KeyedCopy(key), whole);
            if (postImage) DrawImageInto(g, m.PostImage, Box(m.PostImagePos, m.PostImageSize));
        } else {
            // The normal background is not needed again in this run.
            m.NormalBackImage.reset();
            if (m.MiniBackImage) g.DrawImage(m.MiniBackImage->KeyedCopy(key), whole);
        }
        if (const gfx::Font* font = TitleFont(skin, m)) {
            // Wrapped at words inside the title box (a taller box holds more lines), the last
            // line that fits cut with an ellipsis.
            gfx::TextFormat format;
            format.wrap = true;
            format.trim = gfx::Trim::EllipsisChar;
            const Pair& size = skin.m_miniMode ? m.TitleMiniSize : m.TitleNormalSize;
            g.DrawText(m.Title, *font, m.TitleColor, Box(m.TitlePos, size), format);
        }
        DrawImageInto(g, m.CompanyImage, Box(m.CompanyImagePos, m.CompanyImageSize));
    } else if (name == "DetailViewDlg") {
        DrawImageAt(g, skin.m_detailViewDlg.NormalBackImage, x, y);
    } else if (name == "SettingGeneralTab") {
        DrawImageAt(g, skin.m_settingGeneralTab.NormalBackImage, x, y);
    } else if (name == "SettingAdvancedTab") {
        DrawImageAt(g, skin.m_settingAdvancedTab.NormalBackImage, x, y);
    } else if (name == "SettingRegionTab") {
        DrawImageAt(g, skin.m_settingRegionTab.NormalBackImage, x, y);
    } else if (name == "SelfUpdateDlg") {
        auto& d = skin.m_selfUpdateDlg;
        DrawImageAt(g, d.NormalBackImage, x, y);
        // postImage has no say here: this dialog draws its post image whenever the record has one,
        // the main dialog only outside compact mode and when asked.
        DrawImageInto(g, d.PostImage, Box(d.PostImagePos, d.PostImageSize));
    } else if (name == "ClientDownloadDlg") {
        auto& d = skin.m_clientDownloadDlg;
        DrawImageAt(g, d.NormalBackImage, x, y);
        DrawTitle(skin, g, d);
    } else if (name == "SettingDialog") {
        auto& d = skin.m_settingDialog;
        DrawImageInto(g, d.NormalBackImage, Rect{x, y, x + rect->Width(), y + rect->Height()});
        DrawTitle(skin, g, d);
    } else if (name == "MessageBoxEx") {
        // Cancels the shift set above, since BorderedFill draws from 0,0 of the bitmap.
        g.Translate(rect->left, rect->top);
        const auto& m = skin.m_messageBoxEx;
        BorderedFill(g, *rect, m.LineColor, m.LineWidth, m.BackColor);
    } else if (name == "LevelToolTip") {
        g.Translate(rect->left, rect->top);
        const auto& t = skin.m_levelToolTip;
        BorderedFill(g, *rect, t.OutlineColor, 2, t.BackColor);
    } else {
        return true;
    }
    canvas->DrawSurface(bitmap.Surface(), x, y);
    return true;
}

}  // namespace qv::skin
