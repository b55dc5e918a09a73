/*
 * Window messages drive the box: WM_INITDIALOG loads the skin layout, creates and binds the three
 * buttons and fits the window to its text, and a later WM_SIZE places the buttons and centres the
 * box again. Sizes and places come from the plain functions at the top, fed with the measured text
 * and the skin's button sizes. Type, text and mode must be set before the window is made, because
 * binding and its failure path read them. The font marks a bound box: binding sets it, WM_DESTROY
 * clears it, and without it nothing is fitted or painted.
 */
#include "launcher/ui/dialogs/message_box.h"

#include <algorithm>

#include "launcher/core/error_record.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/message_table.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/skin/skin_painters.h"

namespace qv::dialogs {
namespace {

constexpr int kTextMargin = 20;       // the text's origin and the space left and right of it
// In a client area of the computed size this is 20 above the text, 20 between text and buttons,
// and kButtonBottom (18) below them.
constexpr int kHeightExtra = 58;      // above and below the text and the buttons
constexpr int kButtonBottom = 18;     // from the buttons' bottom edge to the box's
constexpr int kReportLeft = 20;

}  // namespace

int MessageBoxMinimumWidth(int type, const MessageBoxButtons& b) {
    switch (type) {
    case kBoxOk: return b.ok.cx + 20;
    case kBoxOkCancel: return b.ok.cx + b.cancel.cx + 20;
    // Cancel's width counts here too, although this type hides that button: widths of 80, 80 and
    // 100 give 282.
    case kBoxOkReport: return b.ok.cx + b.cancel.cx + b.report.cx + 22;
    default: return 0;
    }
}

// The wider of text and button row wins. With a minimum of 282, a text 100 wide needs only 140 and
// gets 282, while a text 300 wide gets 340.
win::Size MessageBoxSizeForText(int type, const MessageBoxButtons& buttons, win::Size text) {
    int width = text.cx + 2 * kTextMargin;
    const int minimum = MessageBoxMinimumWidth(type, buttons);
    if (minimum >= width) width = minimum;
    return win::Size{width, buttons.ok.cy + text.cy + kHeightExtra};
}

bool MessageBoxButtonPlaces(int type, const MessageBoxButtons& b, win::Size client, MessageBoxPlaces& p) {
    // Resetting to -1 first lets LayoutButtons tell by a negative edge which buttons the type does
    // not use.
    p = MessageBoxPlaces{};
    const int centre = client.cx / 2;
    p.top = client.cy - b.ok.cy - kButtonBottom;
    switch (type) {
    case kBoxOk: p.ok = centre - b.ok.cx / 2; return true;
    case kBoxOkCancel:
        p.ok = centre - b.ok.cx;
        p.cancel = centre;
        return true;
    case kBoxOkReport:
        p.report = kReportLeft;
        p.ok = centre - b.ok.cx / 2;
        // OK stays centred unless Report would reach it; then it starts 2 pixels right of Report's
        // edge. In a client 282 wide with OK 80 and Report 100, the centred edge is 101, Report
        // ends at 120, so OK moves to 122.
        if (b.report.cx + 20 >= p.ok) p.ok = b.report.cx + 22;
        return true;
    default: return false;
    }
}

CMessageBoxEx::CMessageBoxEx(CManagedUI* owner, win::HWND frame, MessageBoxReport report, skin::SkinLayout& skin)
    : CBaseDialog("MessageBoxEx", skin), m_owner(owner), m_frame(frame), m_report(std::move(report)) {}

CMessageBoxEx::~CMessageBoxEx() = default;

// The skin's normal size, at least 1 by 1, is only a starting size; BindControls fits the window
// to the text.
int CMessageBoxEx::DoModalBox(win::WindowSystem& system, win::HWND parent) {
    m_modal = 1;
    const skin::Pair size = m_skin.m_messageBoxEx.NormalSize;
    return DoModal(system, parent, win::Rect{0, 0, std::max(1, size.a), std::max(1, size.b)}, m_caption);
}

bool CMessageBoxEx::ShowNotice(win::WindowSystem& system, win::HWND parent, const std::string& text) {
    // Type and mode are set before the window is made, since BindControls picks the buttons by
    // type and Fail chooses by mode how to close.
    m_type = kBoxOk;
    m_modal = 0;
    m_text = text;
    if (Handle() == win::kNoWindow) {
        const skin::Pair size = m_skin.m_messageBoxEx.NormalSize;
        // Made hidden, shown once it has its size and place.
        if (!CreateDialog(system, parent, win::Rect{0, 0, std::max(1, size.a), std::max(1, size.b)}, m_caption, 0))
            return false;
        // Fail destroys the window from within WM_INITDIALOG, so a reported success does not prove
        // that the window still exists.
        if (Handle() == win::kNoWindow) return false;
    }
    // An existing notice window is reused, so a new text needs a new fit, and a repaint even if
    // the size stays the same.
    FitToText();
    Invalidate(true);
    ShowWindow(win::SW_SHOW);
    return true;
}

void CMessageBoxEx::DestroyNotice() {
    if (Handle() != win::kNoWindow) DestroyWindow();
}

MessageBoxButtons CMessageBoxEx::ButtonSizes() const {
    MessageBoxButtons b;
    win::Size* sizes[] = {&b.ok, &b.cancel, &b.report};
    for (int i = 0; i < 3; ++i) {
        // A control that is missing or not skinned keeps its default size in the result.
        if (auto* control = dynamic_cast<skin::CSkinBase*>(Control(i))) {
            const win::Rect& r = control->Info().Normal;
            *sizes[i] = win::Size{r.Width(), r.Height()};
        }
    }
    return b;
}

bool CMessageBoxEx::BindControls() {
    // The indices 0, 1 and 2 are relied on by ButtonSizes, LayoutButtons and the hiding below: OK,
    // Cancel, Report.
    AddControlId(0, kMessageBoxOk);
    AddControlId(1, kMessageBoxCancel);
    AddControlId(2, kMessageBoxReport);
    if (!LookUpControls()) return false;
    auto* layout = static_cast<skin::MessageBoxExLayout*>(Layout());
    m_font = layout ? m_skin.GetSkinFont(layout->Font) : nullptr;
    if (m_font == nullptr) return false;
    switch (m_type) {
    case kBoxOk:
        Control(1)->ShowWindow(win::SW_HIDE);
        Control(2)->ShowWindow(win::SW_HIDE);
        break;
    case kBoxOkCancel: Control(2)->ShowWindow(win::SW_HIDE); break;
    case kBoxOkReport: Control(1)->ShowWindow(win::SW_HIDE); break;
    default: return false;
    }
    FitToText();
    return true;
}

void CMessageBoxEx::FitToText() {
    // ShowNotice and the frame may call this at any time; before binding, or after WM_DESTROY,
    // there is no font to measure with and the call does nothing.
    if (m_font == nullptr || Control(0) == nullptr) return;
    const win::Size text = gfx::MeasureText(m_text, *m_font);
    const win::Size size = MessageBoxSizeForText(m_type, ButtonSizes(), text);
    SetWindowPos(win::kNoWindow, 0, 0, size.cx, size.cy, win::SWP_NOMOVE | win::SWP_NOZORDER);
}

// Runs on WM_SIZE and once from OnInitDialog. The result is the message's answer, -1 for an
// unknown type.
win::LRESULT CMessageBoxEx::LayoutButtons() {
    if (Control(1) == nullptr || Control(2) == nullptr) return 0;
    const win::Rect client = GetClientRect();
    const MessageBoxButtons sizes = ButtonSizes();
    MessageBoxPlaces places;
    if (!MessageBoxButtonPlaces(m_type, sizes, win::Size{client.Width(), client.Height()}, places)) return -1;
    const int lefts[] = {places.ok, places.cancel, places.report};
    const win::Size* dims[] = {&sizes.ok, &sizes.cancel, &sizes.report};
    for (int i = 0; i < 3; ++i) {
        if (lefts[i] < 0) continue;
        // The top comes from the button's own height, so buttons of different heights still share
        // one bottom line.
        Control(i)->MoveWindow(lefts[i], client.Height() - dims[i]->cy - kButtonBottom, dims[i]->cx, dims[i]->cy, true);
    }
    CentreOverParent();
    return 0;
}

// Half the difference in size is added to the parent's corner: a parent at left 100 and 800 wide
// puts a box 300 wide at 350. SWP_NOSIZE keeps this move from changing the size and so from
// starting another layout. Without a live parent the box stays where it is.
void CMessageBoxEx::CentreOverParent() {
    const win::HWND parent = GetParent();
    if (parent == win::kNoWindow || !System()->IsWindow(parent)) return;
    const win::Rect over = System()->GetWindowRect(parent);
    const win::Rect r = GetWindowRect();
    SetWindowPos(win::kNoWindow, over.left + (over.Width() - r.Width()) / 2, over.top + (over.Height() - r.Height()) / 2,
                 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
}

bool CMessageBoxEx::OnInitDialog() {
    if (LoadLayout() == nullptr) return false;
    const std::string element = GetName();
    if (!CreateControls(m_skin, &element, nullptr, *System(), Handle())) return false;
    if (!BindControls()) {
        // A missing font and an unknown type make BindControls fail as well, so they are reported
        // under this same error.
        skin::ReportDialogError(skin::kErrorControlMissing, GetName(), "");
        return false;
    }
    // Called directly because a fitted size equal to the starting size brings no WM_SIZE.
    LayoutButtons();
    CentreOverParent();
    return true;
}

void CMessageBoxEx::Fail() {
    ErrorRecord::Instance().Show(true);
    win::WindowSystem* system = System();
    // Taken before the frame is destroyed, because a window owned by the frame goes with it; after
    // that the handle serves only to ask whether the box still exists.
    const win::HWND self = Handle();
    // Without its box the launcher cannot go on: its window goes, and this box with it.
    if (m_frame != win::kNoWindow && system->IsWindow(m_frame)) system->DestroyWindow(m_frame);
    if (!system->IsWindow(self)) return;
    if (m_modal) EndDialog(-1);
    else system->DestroyWindow(self);
}

void CMessageBoxEx::OnPaint(gfx::Canvas& canvas) {
    auto* layout = static_cast<skin::MessageBoxExLayout*>(Layout());
    if (!layout) return;
    win::Rect client = GetClientRect();
    skin::PaintDialogBackground(m_skin, &client, &canvas, GetName(), false);
    gfx::TextFormat format;
    // The text rectangle starts at the margin but runs to the client's right and bottom edges, and
    // the text is not clipped to it.
    format.clip = false;
    const win::Rect all = GetClientRect();
    canvas.DrawText(m_text, *m_font, layout->FontColor, win::Rect{kTextMargin, kTextMargin, all.right, all.bottom}, format);
}

void CMessageBoxEx::OnOk() {
    if (m_modal) EndDialog(win::IDOK);
    else PostMessage(kCloseNoticeMessage);
}

void CMessageBoxEx::OnCancel() {
    if (m_modal) EndDialog(win::IDCANCEL);
    else PostMessage(kCloseNoticeMessage);
}

void CMessageBoxEx::OnReport() {
    if (!m_modal) {
        PostMessage(kCloseNoticeMessage);
        return;
    }
    const MessageBoxReport& r = m_report;
    // All three pointers are needed to start the collector. The box ends with IDOK either way, so
    // the caller cannot tell Report from OK.
    if (r.starter && r.systemBox && r.server) {
        // The collector gets the text as one argument of its vector: no shell sees it.
        StartHostSurvey(*r.starter, *r.systemBox, r.launcherFolder, r.gameId, r.server->GlobalVersion,
                        r.updateAddress, r.server->RepositoryUrl, m_text);
    }
    EndDialog(win::IDOK);
}

win::LRESULT CMessageBoxEx::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    switch (msg) {
    case win::WM_INITDIALOG:
        if (!OnInitDialog()) {
            Fail();
            return win::LRESULT(-1);
        }
        return 0;
    case win::WM_COMMAND:
        // BN_CLICKED is 0, so the IDOK and IDCANCEL commands of the keys pass this test too; they
        // match no button id and fall through to the lParam check, where a real control would have
        // its handle.
        if (win::HIWORD(wParam) == win::BN_CLICKED) {
            switch (win::LOWORD(wParam)) {
            case kMessageBoxOk: OnOk(); return 0;
            case kMessageBoxCancel: OnCancel(); return 0;
            case kMessageBoxReport: OnReport(); return 0;
            default: break;
            }
        }
        // Enter (IDOK), Escape and the close box (IDCANCEL) do not end the box.
        if (lParam == 0) return 0;
        break;
    case kCloseNoticeMessage:
        if (m_owner) m_owner->CloseNotice();
        else DestroyNotice();
        return 0;
    case win::WM_PAINT:
        // The canvas arrives in wParam. OnPaint uses the font unchecked and relies on this test.
        if (m_font) {
            if (auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam)) OnPaint(*canvas);
        }
        return 0;
    case win::WM_SIZE:
        // A WM_SIZE that comes before the buttons are bound has nothing to place.
        if (Control(0)) return LayoutButtons();
        return 0;
    // Reports the background as erased, since OnPaint fills it; erasing it separately would
    // flicker.
    case win::WM_ERASEBKGND: return 1;
    case win::WM_LBUTTONDOWN:
        // Passing the press on as one on the caption lets the user drag the box by its background.
        SendMessage(win::WM_NCLBUTTONDOWN, win::WPARAM(win::HTCAPTION), lParam);
        break;
    case win::WM_DESTROY:
        // The notice object outlives its window, so its binding state is dropped here and a later
        // ShowNotice can build the window again.
        ReleaseControls();
        m_table.clear();
        m_font = nullptr;
        return 0;
    default: break;
    }
    return ReflectOrDefWindowProc(msg, wParam, lParam);
}

int RunMessageBoxEx(win::WindowSystem& system, win::HWND parent, CManagedUI* owner, win::HWND frame,
                    const std::string& text, int boxType, const MessageBoxReport& report, skin::SkinLayout& skin) {
    CMessageBoxEx box(owner, frame, report, skin);
    // Everything is set before DoModalBox, which returns only when the box has ended, so the box
    // can live on the stack.
    box.SetText(text);
    box.SetCaption(LookupMessage("IDS_LAUNCHER_NAME"));
    box.SetType(boxType);
    return box.DoModalBox(system, parent);
}

}  // namespace qv::dialogs
