/*
 * Implements the progress bar, static text, tab button and up-down, plus the table that maps
 * element names to their factories. CreateFromSkin copies the skin record's fields into the object
 * and then makes the window; from there setters and input messages change that state and
 * invalidate, and the next WM_PAINT draws from it. The up-down draws straight onto the canvas it
 * is given, the others compose in a bitmap first. The tab button and up-down also tell their
 * parent about clicks and steps, through WM_COMMAND and WM_VSCROLL.
 */
#include "launcher/ui/skin/skin_controls.h"

#include <map>

#include "launcher/ui/skin/skin_loader.h"

namespace qv::skin {
namespace {

using namespace qv::win;

// A function-local static, so registration works from another file's static initialisation,
// whatever the order. The casts to CSkinBase* give each lambda the exact return type that
// SkinControlFactory requires.
std::map<std::string, SkinControlFactory>& Factories() {
    static std::map<std::string, SkinControlFactory> factories = {
        {"ProgressBar", [] { return static_cast<CSkinBase*>(new CSkinProgressBar()); }},
        {"Static", [] { return static_cast<CSkinBase*>(new CSkinStatic()); }},
        {"TabButton", [] { return static_cast<CSkinBase*>(new CSkinTabBtn()); }},
        {"UpDown", [] { return static_cast<CSkinBase*>(new CSkinUpDownCtrl()); }},
    };
    return factories;
}

gfx::Canvas* PaintCanvas(WPARAM wParam) { return reinterpret_cast<gfx::Canvas*>(wParam); }

// Codes other than 1 and 2 fall back to the near edge.
gfx::HAlign Align(int code) {
    return code == 1 ? gfx::HAlign::Center : code == 2 ? gfx::HAlign::Far : gfx::HAlign::Near;
}

}  // namespace

// Registering a name again replaces its factory, including one of the four built in here.
void RegisterSkinControl(const std::string& element, SkinControlFactory factory) { Factories()[element] = factory; }

// Null for an unknown name, so the result must be checked before it is called. The match is exact,
// case included.
SkinControlFactory FindSkinControlFactory(const std::string& element) {
    const auto it = Factories().find(element);
    return it == Factories().end() ? nullptr : it->second;
}

bool CreateControlWindow(Window& window, const SkinControlInfo& head, std::uint32_t style) {
    if (head.System == nullptr) return false;
    return window.Create(*head.System, head.Parent, head.Normal, "", style, head.Id);
}

// ---- progress bar ----

bool CSkinProgressBar::CreateFromSkin(SkinControlInfo* record) {
    // Also fills m_info, which CreateControlWindow below reads for the parent, id and rectangle.
    const auto* r = TakeSkinRecord<SkinProgressBarInfo>(record, m_info);
    if (r == nullptr) return false;
    m_pos = r->Pos;
    m_normalBackImage = r->NormalBackImage;
    m_normalBarImage = r->NormalBarImage;
    m_miniBackImage = r->MiniBackImage;
    m_miniBarImage = r->MiniBarImage;
    m_markImage = r->MarkImage;
    m_font = r->Font;
    m_fontColor = r->FontColor;
    if (!CreateControlWindow(*this, m_info, 0x5000000B)) return false;
    // Display only: the pointer over the bar belongs to the dialog (its hover over the progress area).
    System()->SetPointerTransparent(Handle(), true);
    if (m_markImage) m_markOffset = -m_markImage->Height();
    return true;
}

void CSkinProgressBar::SetPos(int percent) {
    m_pos = percent;
    Invalidate(false);
}

LRESULT CSkinProgressBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) { Paint(c); })) return answer;
    return DefWindowProc(msg, wParam, lParam);
}

void CSkinProgressBar::Paint(gfx::Canvas& canvas) {
    const Rect c = GetClientRect();
    const ImagePtr& back = m_mini ? m_miniBackImage : m_normalBackImage;
    const ImagePtr& bar = m_mini ? m_miniBarImage : m_normalBarImage;
    // Both images of the current mode are needed; without them not even the percentage is drawn.
    if (!back || !bar) return;
    gfx::Bitmap bitmap(c.Width(), c.Height());
    gfx::Canvas g(bitmap);
    g.DrawImage(*back, c.left, c.top);
    // The position as a pixel width: 45 percent of a 300 pixel bar fills 135. The source rectangle
    // is cut to the same width, so the bar image is uncovered from the left rather than squeezed;
    // only its height is scaled to the control.
    const int filled = static_cast<int>((m_pos / 100.0) * c.Width());
    if (filled > 0)
        g.DrawImage(*bar, Rect::FromXYWH(c.left, c.top, filled, c.Height()),
                    Rect::FromXYWH(0, 0, filled, bar->Height()));
    if (m_markImage) PaintMark(g, c.left + filled);
    if (m_font) {
        gfx::TextFormat format;
        format.align = gfx::HAlign::Center;
        format.valign = gfx::VAlign::Center;
        format.clip = false;
        const int cx = c.Width() / 2;
        const int cy = c.Height() / 2;
        const std::string text = std::to_string(m_pos) + " %";
        // A box twice the control's size around the same centre: for 200 by 10 it spans -100 to
        // 300 and -5 to 15. With clipping off, text larger than the bar stays centred instead of
        // being cut at the box.
        g.DrawText(text, *m_font, m_fontColor, Rect{cx - c.Width(), cy - c.Height(), cx + c.Width(), cy + c.Height()},
                   format);
    }
    canvas.DrawSurface(bitmap.Surface(), 0, 0);
}

// Moves the mark 4 pixels on each paint, so it advances only as often as the bar is repainted. xf
// is the right end of the filled part, which the mark must not cross. At 0 and 100 percent it is
// neither drawn nor moved.
void CSkinProgressBar::PaintMark(gfx::Canvas& g, int xf) {
    if (m_pos == 0 || m_pos == 100) return;
    const int w = m_markImage->Width();
    const int h = m_markImage->Height();
    m_markOffset += 4;
    const int x = m_markOffset;
    // The mark reaches past the filled part, so only its left columns are drawn. With a 20 pixel
    // mark and xf 100, x = 84 leaves 16 columns and x = 100 none; at 104 the offset returns to -20
    // and the next paint starts again from the left.
    if (x + w > xf) {
        if (xf - x > 0) g.DrawImage(*m_markImage, Rect::FromXYWH(x, 0, xf - x, h), Rect::FromXYWH(0, 0, xf - x, h));
        if (x > xf) m_markOffset = -w;
    } else if (x < 0) {
        // The mark is still entering from the left, so only its right-hand columns show: at x =
        // -16 a 20 pixel mark gives its last 4, taken from source column 16.
        if (x + w > 0) g.DrawImage(*m_markImage, Rect::FromXYWH(2, 0, x + w, h), Rect::FromXYWH(-x, 0, x + w, h));
    } else {
        g.DrawImage(*m_markImage, x, 0);
    }
}

// ---- static ----

bool CSkinStatic::CreateFromSkin(SkinControlInfo* record) {
    const auto* r = TakeSkinRecord<SkinStaticInfo>(record, m_info);
    if (r == nullptr) return false;
    m_backColor = r->BackColor;
    m_fontColor = r->FontColor;
    m_disabledFontColor = r->DisableFontColor;
    m_font = r->Font;
    m_alignment = r->Alignment;
    m_image = r->Image;
    m_currentColor = r->CurrentColor;
    m_textColor = m_fontColor;
    if (!CreateControlWindow(*this, m_info, 0x50000000)) return false;
    // A text to read, as a system static control: the pointer goes through to the dialog.
    System()->SetPointerTransparent(Handle(), true);
    return true;
}

void CSkinStatic::SetText(const std::string& text) {
    SetWindowText(text);
    Invalidate(true);
}

LRESULT CSkinStatic::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) { Paint(c); })) return answer;
    if (msg == WM_ENABLE) {
        // wParam is nonzero when the window is being enabled. Only the main text colour switches;
        // the second part of a two-part text keeps m_currentColor.
        m_textColor = wParam != 0 ? m_fontColor : m_disabledFontColor;
        Invalidate(true);
        return 0;
    }
    return DefWindowProc(msg, wParam, lParam);
}

void CSkinStatic::Paint(gfx::Canvas& canvas) {
    const Rect c = GetClientRect();
    gfx::Bitmap bitmap(c.Width(), c.Height());
    gfx::Canvas g(bitmap);
    g.FillRect(c, m_backColor);
    // The rectangle of the text drawn last; its right edge is where the image goes. It starts
    // empty, so without a font the image sits at the left edge.
    Rect b{c.left, c.top, c.left, c.top};
    if (m_font) {
        gfx::TextFormat plain;
        plain.clip = false;
        auto drawAt = [&](const std::string& text, int x, Argb colour) {
            const gfx::Size s = gfx::MeasureText(text, *m_font);
            g.DrawText(text, *m_font, colour, Rect::FromXYWH(x, c.top, s.cx, s.cy), plain);
            return Rect::FromXYWH(x, c.top, s.cx, s.cy);
        };
        if (m_twoPart) {
            b = drawAt(m_firstText, c.left, m_textColor);
            // The second part starts where the measured first part ends, which lets one line carry
            // two colours.
            b = drawAt(m_secondText, b.right, m_currentColor);
        } else {
            const std::string text = GetWindowText();
            const gfx::Size s = gfx::MeasureText(text, *m_font);
            b = Rect::FromXYWH(c.left, c.top, s.cx, s.cy);
            gfx::TextFormat format;
            format.align = Align(m_alignment);
            format.wrap = true;
            g.DrawText(text, *m_font, m_textColor, c, format);
        }
    }
    if (m_showImage && m_image) g.DrawImage(*m_image, b.right, c.top);
    canvas.CopyBitmap(bitmap, 0, 0);
}

// ---- tab button ----

bool CSkinTabBtn::CreateFromSkin(SkinControlInfo* record) {
    // The halved width is written into the caller's record, before the head is copied, so that
    // m_info and the window both get the width of one frame: left 10 and right 110 become 10 and
    // 60.
    if (record == nullptr) return false;
    // The skin gives the width of the whole two-frame image.
    record->Normal.right = record->Normal.left + (record->Normal.right - record->Normal.left) / 2;
    m_info = *record;
    m_image = static_cast<SkinTabButtonInfo*>(record)->Image;
    return CreateControlWindow(*this, m_info, 0x50000000);
}

void CSkinTabBtn::SetCheck(int value) {
    m_check = value == 1 ? 0 : 1;
    Invalidate(true);
}

LRESULT CSkinTabBtn::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_PAINT:
        if (gfx::Canvas* c = PaintCanvas(wParam); c && m_image) {
            const Rect r = GetClientRect();
            const int fw = m_image->Width() / 2;
            gfx::Bitmap bitmap(r.Width(), r.Height());
            gfx::Canvas g(bitmap);
            // m_check picks the frame, 0 the left half of the image and 1 the right, scaled to the
            // client area. It must stay 0 or 1.
            g.DrawImage(*m_image, r, Rect::FromXYWH(fw * m_check, 0, fw, m_image->Height()));
            c->DrawSurface(bitmap.Surface(), 0, 0);
        }
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_LBUTTONUP: {
        const Point p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // A release outside the button changes nothing and is not reported to the parent.
        if (GetClientRect().Contains(p)) {
            // Flipped before the parent is told, so a WM_COMMAND handler that looks at the button
            // finds the new state.
            m_check = m_check == 1 ? 0 : 1;
            Invalidate(true);
            // What the system button does next: the parent hears of the click.
            if (System() != nullptr)
                System()->SendMessage(GetParent(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED),
                                      static_cast<LPARAM>(Handle()));
        }
        return DefWindowProc(msg, wParam, lParam);
    }
    default:
        return DefWindowProc(msg, wParam, lParam);
    }
}

// ---- up-down ----

bool CSkinUpDownCtrl::CreateFromSkin(SkinControlInfo* record) {
    const auto* r = TakeSkinRecord<SkinUpDownInfo>(record, m_info);
    if (r == nullptr) return false;
    m_image = r->Image;
    m_buddyId = r->BuddyId;
    if (!CreateControlWindow(*this, m_info, 0x500000A3)) return false;
    // The buddy must come before the up-down in the skin; without one the control works alone.
    m_buddy = System()->GetDlgItem(m_info.Parent, m_buddyId);
    m_lower = 0;
    m_upper = 100;
    if (m_buddy != kNoWindow) System()->SetWindowText(m_buddy, std::to_string(static_cast<int16_t>(m_pos)));
    return true;
}

// Clamps to the range, so a caller's value of 150 becomes 100 with the limits set at creation. The
// buddy is a separate window that may be gone before this one, hence the IsWindow check.
void CSkinUpDownCtrl::SetPos(int pos) {
    m_pos = pos < m_lower ? m_lower : pos > m_upper ? m_upper : pos;
    if (m_buddy != kNoWindow && System()->IsWindow(m_buddy)) System()->SetWindowText(m_buddy, std::to_string(m_pos));
}

// Moves by one in the direction of the pressed half, state 2 up and state 4 down, then tells the
// parent the new position. Other states leave the position alone but still notify, so m_state must
// be set before the call.
void CSkinUpDownCtrl::Step() {
    // Wrapping range, as the control's style asks.
    int next = m_pos + (m_state == 2 ? 1 : m_state == 4 ? -1 : 0);
    // Wrapping has to happen before SetPos, whose clamp would otherwise hold the value at the
    // limit: from 100 up, 101 becomes 0; from 0 down, -1 becomes 100.
    if (next > m_upper) next = m_lower;
    if (next < m_lower) next = m_upper;
    SetPos(next);
    if (System() != nullptr)
        System()->SendMessage(GetParent(), WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, m_pos),
                              static_cast<LPARAM>(Handle()));
}

// m_state drives drawing and stepping: 0 idle, 1 and 2 the upper half hovered and pressed, 3 and 4
// the lower half hovered and pressed. Its value is also the index of the frame drawn from the
// six-frame image.
LRESULT CSkinUpDownCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_PAINT:
        if (gfx::Canvas* c = PaintCanvas(wParam); c && m_image) {
            const int fw = m_image->Width() / 6;
            c->DrawImage(*m_image, GetClientRect(),
                         Rect::FromXYWH(fw * m_state, 0, m_info.Normal.Width(), m_info.Normal.Height()));
        }
        return 0;
    case WM_MOUSEMOVE:
        // Asks for the hover and leave messages handled below, which set and clear the highlight.
        System()->TrackMouseEvent(Handle(), TME_HOVER | TME_LEAVE, kHoverMs);
        return 0;
    case WM_MOUSEHOVER: {
        const Rect r = GetWindowRect();
        const int half = r.Height() / 2;
        const Point cursor = System()->GetCursorPos();
        const HWND top = System()->GetTopLevel(Handle());
        // Hit-testing from the top-level window makes sure this control is really the one under
        // the pointer, not just that the pointer lies within its rectangle.
        const HWND under = System()->HitTest(top, System()->ScreenToClient(top, cursor));
        if (under == Handle()) {
            // With an odd height the middle row lies in both rectangles and goes to the upper
            // half, which is tested first: at height 21, half is 10, the upper covers rows 0 to 10
            // and the lower 10 to 20. The press without hover splits at the same row.
            if (Rect{r.left, r.top, r.right, r.bottom - half}.Contains(cursor)) m_state = 1;
            else if (Rect{r.left, r.top + half, r.right, r.bottom}.Contains(cursor)) m_state = 3;
        }
        Invalidate(true);
        return 0;
    }
    case WM_MOUSELEAVE:
        m_state = 0;
        Invalidate(true);
        return 0;
    case WM_LBUTTONDOWN:
        if (m_state == 0) {
            // A press without a hover before it (a click at once): the half decides.
            const int y = GET_Y_LPARAM(lParam);
            m_state = y < GetClientRect().Height() - GetClientRect().Height() / 2 ? 1 : 3;
        }
        if (m_state == 1) m_state = 2;
        else if (m_state == 3) m_state = 4;
        Invalidate(true);
        // Capture brings the button release here even when the pointer has left the control, so
        // the repeat ends with it.
        System()->SetCapture(Handle());
        Step();
        // The first step is immediate; the timer then waits kFirstRepeatMs once, and each later
        // tick sets it again with kRepeatMs.
        SetTimer(kRepeatTimer, kFirstRepeatMs);
        return 0;
    case WM_TIMER:
        if (wParam == kRepeatTimer) {
            // Once a release or a mouse leave has reset the state, a tick still to come takes no
            // step and stops the timer.
            if (m_state == 2 || m_state == 4) {
                Step();
                SetTimer(kRepeatTimer, kRepeatMs);
            } else {
                KillTimer(kRepeatTimer);
            }
        }
        return 0;
    case WM_LBUTTONUP:
        m_state = 0;
        KillTimer(kRepeatTimer);
        // Released only if still held here, so a capture that another window has taken meanwhile
        // is left alone.
        if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
        Invalidate(true);
        return 0;
    default:
        return DefWindowProc(msg, wParam, lParam);
    }
}

}  // namespace qv::skin
