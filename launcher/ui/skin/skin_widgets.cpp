#include "launcher/ui/skin/skin_widgets.h"

#include <cairo.h>

#include "launcher/ui/skin/skin_listview.h"
#include "launcher/ui/skin/skin_scrollbar.h"
#include "platform/text_codec.h"

namespace qv::skin {

using namespace qv::win;

void RegisterSkinWidgets() {
    RegisterSkinControl("Button", [] { return static_cast<CSkinBase*>(new CSkinButton()); });
    RegisterSkinControl("CheckBox", [] { return static_cast<CSkinBase*>(new CSkinCheckBox()); });
    RegisterSkinControl("Label", [] { return static_cast<CSkinBase*>(new CSkinLabel()); });
    RegisterSkinControl("Edit", [] { return static_cast<CSkinBase*>(new CSkinEdit()); });
    RegisterSkinControl("ComboBox", [] { return static_cast<CSkinBase*>(new CSkinComboBox()); });
    RegisterSkinScrollBars();
    RegisterSkinListView();
}

Rect FourFrameSource(const gfx::Image& image, int frame) {
    const int w = static_cast<int>(static_cast<unsigned>(image.Width()) / 4u);
    return Rect::FromXYWH(frame * w, 0, w, image.Height());
}

namespace {
// Button, check box and combo box get a quarter of the strip's width: the skin gives the whole
// strip. The caller's record is narrowed in place, as the loader expects.
void NarrowToOneFrame(SkinControlInfo& head) { head.Normal.right = head.Normal.left + (head.Normal.right - head.Normal.left) / 4; }

bool InClient(Window& w, LPARAM l) { return w.GetClientRect().Contains({GET_X_LPARAM(l), GET_Y_LPARAM(l)}); }
}  // namespace

// ---------------- button ----------------

bool CSkinButton::CreateFromSkin(SkinControlInfo* record) {
    if (record == nullptr || record->System == nullptr) return false;
    NarrowToOneFrame(*record);
    auto* r = static_cast<SkinButtonInfo*>(record);
    m_info = *record;
    m_image = r->Image;
    m_toolTip = CutToUtf16Units(r->ToolTip, 1023);
    m_toolTipBack = r->ToolTipBackColor;
    m_toolTipText = r->ToolTipTextColor;
    if (!CreateControlWindow(*this, m_info, 0x5000000B)) return false;
    if (!m_toolTip.empty()) {
        m_tip = std::make_unique<ToolTipWindow>();
        if (m_tip->CreateTip(*record->System, record->Parent, m_toolTip)) {
            m_tip->SendMessage(TTM_SETTIPTEXTCOLOR, m_toolTipText);
            m_tip->SendMessage(TTM_SETTIPBKCOLOR, m_toolTipBack);
            m_tip->SendMessage(TTM_SETMAXTIPWIDTH, 0, 180);
        } else {
            m_tip.reset();
        }
    }
    return true;
}

void CSkinButton::HoverTest() {
    WindowSystem* ws = System();
    const bool inside = GetWindowRect().Contains(ws->GetCursorPos());
    if (inside && !m_hovering) {
        ws->SetCapture(Handle());
        m_hovering = true;
        m_state = 1;
        Invalidate();
        if (m_tip) m_tip->SendMessage(TTM_POPUP);
    } else if (!inside && m_hovering) {
        m_hovering = false;  // before the release, whose capture-change message comes back here
        ws->ReleaseCapture();
        m_state = 0;
        Invalidate();
        if (m_tip) m_tip->SendMessage(TTM_POP);
    }
}

void CSkinButton::Draw(const DRAWITEMSTRUCT& item) {
    gfx::Canvas& canvas = *item.hDC;
    const Rect r = item.rcItem;
    if (!m_background) {
        // The parent has painted under the button already: keep those pixels for every later draw.
        m_background = std::make_unique<gfx::Bitmap>(r.Width(), r.Height());
        cairo_t* cr = canvas.Cairo();
        double dx = r.left, dy = r.top;
        cairo_user_to_device(cr, &dx, &dy);
        cairo_t* copy = cairo_create(m_background->Surface());
        cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(copy, cairo_get_target(cr), -dx, -dy);
        cairo_paint(copy);
        cairo_destroy(copy);
    }
    gfx::Bitmap off(r.Width(), r.Height());
    {
        gfx::Canvas c(off);
        c.CopyBitmap(*m_background, 0, 0);
        c.DrawImage(*m_image, Rect::FromXYWH(0, 0, r.Width(), r.Height()), FourFrameSource(*m_image, m_state));
    }
    canvas.CopyBitmap(off, r.left, r.top);
}

LRESULT CSkinButton::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CREATE:
            m_state = 0;
            return 0;
        case WM_SIZE:
            Invalidate();
            return 0;
        case WM_ENABLE:
            m_state = wParam ? 0 : 3;
            Invalidate();
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_MOUSEMOVE:
            HoverTest();
            return 0;
        case WM_LBUTTONDOWN:
            if (!InClient(*this, lParam)) return 0;
            m_state = 2;
            Invalidate();
            return ButtonWindow::WindowProc(msg, wParam, lParam);
        case WM_LBUTTONUP: {
            const bool wasHovering = m_hovering;
            if (m_hovering) {
                m_hovering = false;
                m_state = 0;
                Invalidate();
                System()->UpdateWindow(Handle());
            }
            if (wasHovering && InClient(*this, lParam)) return ButtonWindow::WindowProc(msg, wParam, lParam);
            // Swallowed: the system button's press ends without a click.
            if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
            return 0;
        }
        case WM_CAPTURECHANGED:
            // Losing the hover capture to another window leaves the hover state too.
            if (m_hovering && static_cast<HWND>(lParam) != Handle()) {
                m_hovering = false;
                m_state = IsWindowEnabled() ? 0 : 3;
                Invalidate();
            }
            return ButtonWindow::WindowProc(msg, wParam, lParam);
        case OCM_DRAWITEM:
            if (m_image && lParam) Draw(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return 0;
        default:
            return ButtonWindow::WindowProc(msg, wParam, lParam);
    }
}

// ---------------- check box ----------------

bool CSkinCheckBox::CreateFromSkin(SkinControlInfo* record) {
    if (record == nullptr || record->System == nullptr) return false;
    NarrowToOneFrame(*record);
    m_info = *record;
    m_image = static_cast<SkinCheckBoxInfo*>(record)->Image;
    return CreateControlWindow(*this, m_info, 0x50000000);
}

void CSkinCheckBox::SetCheck(int value) {
    m_state = value == 1 ? 0 : 2;
    Invalidate();
}

LRESULT CSkinCheckBox::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_ENABLE:
            if (wParam == 1) {
                if (m_state == 1) m_state = 0;
                if (m_state == 3) m_state = 2;
            } else {
                if (m_state == 0) m_state = 1;
                if (m_state == 2) m_state = 3;
            }
            Invalidate();
            return 0;
        case WM_PAINT:
            if (m_image && wParam) {
                const Rect c = GetClientRect();
                gfx::Bitmap off(c.Width(), c.Height());
                {
                    gfx::Canvas b(off);
                    b.DrawImage(*m_image, c, FourFrameSource(*m_image, m_state));
                }
                reinterpret_cast<gfx::Canvas*>(wParam)->DrawSurface(off.Surface(), 0, 0);
            }
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_LBUTTONDOWN:
            if (!InClient(*this, lParam)) return 0;
            m_pressed = true;
            return ButtonWindow::WindowProc(msg, wParam, lParam);
        case WM_LBUTTONUP:
            if (InClient(*this, lParam) && m_pressed) {
                m_state = m_state == 0 ? 2 : 0;
                Invalidate();
            }
            m_pressed = false;
            return ButtonWindow::WindowProc(msg, wParam, lParam);
        default:
            return ButtonWindow::WindowProc(msg, wParam, lParam);
    }
}

// ---------------- two-line label ----------------

bool CSkinLabel::CreateFromSkin(SkinControlInfo* record) {
    const auto* r = TakeSkinRecord<SkinLabelInfo>(record, m_info);
    if (r == nullptr) return false;
    m_first = CutToUtf16Units(r->FirstText, kMaxTextUnits);
    m_second = CutToUtf16Units(r->SecondText, kMaxTextUnits);
    m_backColor = r->BackColor;
    m_fontColor = r->FontColor;
    m_firstFont = r->FirstFont;
    m_secondFont = r->SecondFont;
    m_alignment = r->Alignment;
    return CreateControlWindow(*this, m_info, 0x50000000);
}

void CSkinLabel::SetFirstText(const char* text) {
    if (!text) return;
    m_first = CutToUtf16Units(text, kMaxTextUnits);
    Invalidate();
}

void CSkinLabel::SetSecondText(const char* text) {
    if (!text) return;
    m_second = CutToUtf16Units(text, kMaxTextUnits);
    Invalidate();
}

namespace {
gfx::TextFormat LabelFormat(int alignment) {
    gfx::TextFormat f;
    f.align = alignment == 1 ? gfx::HAlign::Center : alignment == 2 ? gfx::HAlign::Far : gfx::HAlign::Near;
    f.wrap = true;  // a string drawn into a rectangle wraps at words
    return f;
}
}  // namespace

Rect CSkinLabel::SecondTextBox() const {
    const Rect c = GetClientRect();
    const Size b = m_firstFont ? gfx::MeasureText(m_first, *m_firstFont) : Size{};
    // One line height below the first text, two when the first text is wider than the label.
    const int d = c.Width() < b.cx ? 2 * b.cy : b.cy;
    return Rect::FromXYWH(c.left, c.top + d, c.Width(), c.Height() / 2);
}

void CSkinLabel::Paint(gfx::Canvas& canvas) {
    const Rect c = GetClientRect();
    gfx::Bitmap off(c.Width(), c.Height());
    {
        gfx::Canvas b(off);
        b.FillRect(c, m_backColor);
        const gfx::TextFormat f = LabelFormat(m_alignment);
        if (m_firstFont) b.DrawText(m_first, *m_firstFont, m_fontColor, c, f);
        if (m_secondFont) b.DrawText(m_second, *m_secondFont, m_fontColor, SecondTextBox(), f);
    }
    canvas.CopyBitmap(off, 0, 0);
}

LRESULT CSkinLabel::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) { Paint(c); })) return answer;
    return DefWindowProc(msg, wParam, lParam);
}

// ---------------- edit field ----------------

bool CSkinEdit::CreateFromSkin(SkinControlInfo* record) {
    const auto* r = TakeSkinRecord<SkinEditInfo>(record, m_info);
    if (r == nullptr) return false;
    m_text = CutToUtf16Units(r->Text, 259);
    m_backColor = r->BackColor;
    m_fontColor = r->FontColor;
    m_font = r->Font;
    return CreateEdit(*record->System, record->Parent, record->Normal, record->Id, "", 0x50000080);
}

LRESULT CSkinEdit::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case OCM_CTLCOLOREDIT:
        case OCM_CTLCOLORSTATIC: {
            if (!m_font || !wParam) return 0;  // the entry keeps its own colours and font
            if (!m_fontSent) {
                m_fontSent = true;
                SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_font), 1);
            }
            auto* c = reinterpret_cast<CTLCOLOR*>(wParam);
            c->textColor = gfx::ArgbFromColorref(m_fontColor);
            c->backColor = gfx::ArgbFromColorref(m_backColor);
            return 1;
        }
        default:
            return EditWindow::WindowProc(msg, wParam, lParam);
    }
}

// ---------------- combo box ----------------

bool CSkinComboBox::CreateFromSkin(SkinControlInfo* record) {
    if (record == nullptr || record->System == nullptr) return false;
    NarrowToOneFrame(*record);
    auto* r = static_cast<SkinComboBoxInfo*>(record);
    m_info = *record;
    m_image = r->Image;
    m_font = r->Font;
    m_backColor = r->BackColor;
    m_fontColor = r->FontColor;
    m_textColor = gfx::ArgbFromColorref(m_fontColor);
    if (!CreateControlWindow(*this, m_info, 0x50200003)) return false;
    // The dropped list draws its rows in the skin's font too.
    if (m_font) SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_font), 0);
    return true;
}

void CSkinComboBox::Paint(gfx::Canvas& canvas) {
    const Rect c = GetClientRect();
    const int fw = static_cast<int>(static_cast<unsigned>(m_image->Width()) / 4u);
    // Unscaled: the normal rectangle's size taken from the frame.
    const Rect src = Rect::FromXYWH(m_frame * fw, 0, m_info.Normal.Width(), m_info.Normal.Height());
    canvas.DrawImage(*m_image, Rect::FromXYWH(0, 0, src.Width(), src.Height()), src);
    const LRESULT sel = SendMessage(CB_GETCURSEL);
    std::string text;
    if (sel != CB_ERR) SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(&text));
    if (m_font && !text.empty()) {
        gfx::TextFormat f;  // near, one line
        canvas.DrawText(text, *m_font, m_textColor, {c.left, c.top + 2, c.right, c.bottom}, f);
    }
}

LRESULT CSkinComboBox::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) {
        if (m_image) Paint(c);
    })) return answer;
    switch (msg) {
        case WM_MOUSEMOVE:
            System()->TrackMouseEvent(Handle(), TME_HOVER | TME_LEAVE, kHoverMs);
            return 0;
        case WM_MOUSEHOVER:
            if (!m_hovering) {
                m_hovering = true;
                m_frame = 1;
                Invalidate();
            }
            return 0;
        case WM_MOUSELEAVE:
            if (m_hovering) {
                m_hovering = false;
                m_frame = 0;
                Invalidate();
            }
            return 0;
        case WM_LBUTTONDOWN:
            m_frame = 2;
            Invalidate();
            return ComboBoxWindow::WindowProc(msg, wParam, lParam);
        case WM_LBUTTONUP:
            m_frame = 0;
            Invalidate();
            return ComboBoxWindow::WindowProc(msg, wParam, lParam);
        case CB_ADDSTRING:
            if (lParam && m_font) {
                const int w = gfx::MeasureText(reinterpret_cast<const char*>(lParam), *m_font).cx;
                if (w > m_widest) {
                    m_widest = w;
                    SendMessage(CB_SETDROPPEDWIDTH, static_cast<WPARAM>(w + 10));
                }
            }
            return ComboBoxWindow::WindowProc(msg, wParam, lParam);
        case WM_CTLCOLORLISTBOX: {
            if (auto* colours = reinterpret_cast<CTLCOLOR*>(wParam)) {
                colours->textColor = gfx::ArgbFromColorref(m_fontColor);
                colours->backColor = gfx::ArgbFromColorref(m_backColor);
            }
            // The list opens right under the drawn image, whatever the box's window height.
            const HWND list = static_cast<HWND>(lParam);
            const Rect box = GetWindowRect();
            const Rect at = System()->GetWindowRect(list);
            System()->SetWindowPos(list, HWND_TOP, at.left, box.top + (m_image ? m_image->Height() : box.Height()), 0, 0,
                                   SWP_NOSIZE | SWP_NOACTIVATE);
            return 1;
        }
        case OCM_CTLCOLOREDIT:
            if (!m_fontSent && m_font) {
                m_fontSent = true;
                SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_font), 1);
            }
            return 0;
        default:
            return ComboBoxWindow::WindowProc(msg, wParam, lParam);
    }
}

}  // namespace qv::skin
