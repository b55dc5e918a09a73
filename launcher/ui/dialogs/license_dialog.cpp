/*
 * Runs the modal licence dialog, in which each page read from the pack has its own check box and
 * agreeing needs all of them checked. WM_INITDIALOG loads the pages, creates the controls, sets
 * the texts and only then sizes and centres the window, because the height depends on how many
 * pages were found. After that, commands lead to OnAgree or OnCancel and link notices to OnLink.
 * If no page can be read, the error is shown, the parent window is destroyed and the dialog ends
 * with -1.
 */
#include "launcher/ui/dialogs/license_dialog.h"

#include "common/util/string_format.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "platform/text_codec.h"
#include "platform/window/services.h"

namespace qv::dialogs {
namespace {

constexpr gfx::Argb kBandColour = 0xFFFFFFFF;
constexpr gfx::Argb kTextColour = 0xFF000000;
constexpr gfx::Argb kLineColour = 0xFF808080;
constexpr gfx::Argb kDialogColour = 0xFFF0F0F0;  // the system's dialog face
constexpr const char* kFontFamily = "MS Shell Dlg";
constexpr double kFontPoints = 8;
constexpr int kPageLeft = 20, kPageWidth = 450, kPageHeight = 150;
constexpr int kCheckHeight = 30;
constexpr int kButtonWidth = 80, kButtonHeight = 30, kAgreeLeft = 310;
constexpr int kImageLeft = 335;
constexpr std::size_t kMaxPathUnits = 259;  // a 260-unit field with its terminator

}  // namespace

// Stacks the pages from the top, with y as the top of the next one. Each check box sits 2 pixels
// below its page, and y ends as the place of the lower separator line. The buttons start 10 pixels
// under it and are 30 high, so the client height of y + 50 leaves 10 pixels below them. Counts
// above kLicenseMaxPages are cut, as the arrays hold no more.
LicenseLayout ComputeLicenseLayout(int pageCount) {
    LicenseLayout l;
    int y = kLicenseBandHeight + 10;
    for (int k = 0; k < pageCount && k < kLicenseMaxPages; ++k) {
        l.pages[k] = win::Rect::FromXYWH(kPageLeft, y, kPageWidth, kPageHeight);
        l.checks[k] = win::Rect::FromXYWH(kPageLeft, y + kPageHeight + 2, kPageWidth, kCheckHeight);
        y += kLicensePageStep;
    }
    l.agree = win::Rect::FromXYWH(kAgreeLeft, y + 10, kButtonWidth, kButtonHeight);
    l.cancel = win::Rect::FromXYWH(kAgreeLeft + kButtonWidth, y + 10, kButtonWidth, kButtonHeight);
    // The windows here have no frame, so the window is its client area.
    l.client = win::Size{kLicenseWidth, y + 50};
    return l;
}

CLicenseDialog::CLicenseDialog(LicenseDialogServices services)
    : m_services(std::move(services)),
      m_titleFont(gfx::Font::FromPoints(kFontFamily, kFontPoints, gfx::kBold)),
      m_subtitleFont(gfx::Font::FromPoints(kFontFamily, kFontPoints, gfx::kRegular)) {}

CLicenseDialog::~CLicenseDialog() = default;

// The number of pages is not known before WM_INITDIALOG, so the window starts with the size for
// none and LayoutPages gives it the final one.
int CLicenseDialog::RunModal(win::WindowSystem& system, win::HWND parent) {
    const LicenseLayout l = ComputeLicenseLayout(0);
    return DoModal(system, parent, win::Rect::FromXYWH(0, 0, l.client.cx, l.client.cy), LookupMessage("IDS_TITLE_NAME"));
}

// n numbers the file and m_pageCount the slot: if only file 1 can be read, it lands in m_pages[0].
// Slots below m_pageCount are thus filled without gaps, which the other loops rely on.
bool CLicenseDialog::LoadPages() {
    m_pageCount = 0;
    for (int n = 0; n < kLicenseMaxPages; ++n) {
        const std::string path = CutToUtf16Units(StringPrintf(kLicensePathFormat, m_version, m_locale.c_str(), n),
                                                 kMaxPathUnits);
        std::string text;
        if (m_services.readPackFile && m_services.readPackFile(path, text)) {
            // Pages are kept in the order read: a set without its first page still shows the rest.
            Page& page = m_pages[m_pageCount++];
            page.path = path;
            page.text = std::move(text);
        }
        // A missing page is no error by itself.
        ErrorRecord::Instance().Clear();
    }
    // Set after the loop, since the Clear inside it would wipe the error. The detail joins locale
    // and version, such as "en_3" for locale "en" and version 3.
    if (m_pageCount == 0) {
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherPackReadFailed, "IV",
                                    StringPrintf("%s_%d", m_locale.c_str(), m_version));
        return false;
    }
    return true;
}

void CLicenseDialog::SetUpPages() {
    win::WindowSystem& system = *System();
    const std::string checkText = LookupMessage("IDS_LICENSE_CHECK_BOX");
    for (int k = 0; k < m_pageCount; ++k) {
        Page& page = m_pages[k];
        // An empty page ends the set-up: it and the pages after it get no view and no check box,
        // and OnAgree counts a missing box as unchecked.
        if (page.text.empty()) break;
        page.view = std::make_unique<win::RichTextWindow>();
        // Views and check boxes are created hidden and without a size; LayoutPages places and
        // shows them. The id is the base plus the slot, which is how WindowProc recognises a link
        // notice.
        if (page.view->CreateView(system, Handle(), win::Rect{}, kLicensePageFirst + k, win::WS_CHILD))
            page.view->SetRtf(page.text);  // what could be read is shown, the rest left out
        page.check = std::make_unique<win::ButtonWindow>();
        // An auto check box toggles itself when clicked, so its commands need no handling and
        // OnAgree simply asks for its state.
        page.check->CreateButton(system, Handle(), win::Rect{}, kLicenseCheckFirst + k, checkText,
                                 win::WS_CHILD | win::BS_AUTOCHECKBOX);
    }
}

void CLicenseDialog::SetTexts() {
    SetWindowText(LookupMessage("IDS_TITLE_NAME"));
    m_title = LookupMessage("IDS_LICENSE_TITLE");
    m_subtitle = LookupMessage("IDS_LICENSE_SUB_TITLE");
    m_agree.SetWindowText(LookupMessage("IDS_LICENSE_AGREE"));
    m_cancel.SetWindowText(LookupMessage("IDS_LICENSE_CANCEL"));
    std::string bytes;
    // Remembered before the read, so that clearing a failed picture read does not also drop an
    // error that was pending earlier.
    const bool pending = ErrorRecord::Instance().Pending();
    // Folder and file name are joined as they stand, so the separator has to be part of one of
    // them.
    if (m_services.readPackFile && m_services.readPackFile(m_logoFolder + kLicenseTopImage, bytes))
        m_topImage = m_services.decodePicture ? m_services.decodePicture(bytes)
                                              : gfx::Image::Decode(bytes.data(), bytes.size());
    // A missing picture only leaves the band plain; its read failure is no error to show later.
    if (!m_topImage && !pending) ErrorRecord::Instance().Clear();
    if (m_services.smallIcon) System()->SetIcons(Handle(), nullptr, m_services.smallIcon);
}

// Needs the controls from OnInitDialog and SetUpPages. Pages whose set-up was skipped have null
// pointers and are passed over, yet they still take up their space in the layout.
void CLicenseDialog::LayoutPages() {
    const LicenseLayout l = ComputeLicenseLayout(m_pageCount);
    for (int k = 0; k < m_pageCount; ++k) {
        Page& page = m_pages[k];
        if (page.view) {
            page.view->MoveWindow(l.pages[k].left, l.pages[k].top, l.pages[k].Width(), l.pages[k].Height());
            page.view->ShowWindow(win::SW_SHOW);
        }
        if (page.check) {
            page.check->MoveWindow(l.checks[k].left, l.checks[k].top, l.checks[k].Width(), l.checks[k].Height());
            page.check->ShowWindow(win::SW_SHOW);
        }
    }
    m_agree.MoveWindow(l.agree.left, l.agree.top, l.agree.Width(), l.agree.Height());
    m_cancel.MoveWindow(l.cancel.left, l.cancel.top, l.cancel.Width(), l.cancel.Height());
    // Centres on m_desktop, which must be filled by now: a desktop 1920 wide and a client 500 wide
    // give a left edge of 710.
    SetWindowPos(win::kNoWindow, (m_desktop.cx - l.client.cx) / 2, (m_desktop.cy - l.client.cy) / 2, l.client.cx,
                 l.client.cy, win::SWP_NOZORDER);
}

// The order matters. Pages come first, so a failure leaves no controls behind; the buttons must
// exist before SetTexts labels them, and the page controls before LayoutPages moves them.
bool CLicenseDialog::OnInitDialog() {
    if (!LoadPages()) return false;
    win::WindowSystem& system = *System();
    m_agree.CreateButton(system, Handle(), win::Rect{}, kLicenseAgree, "",
                         win::WS_CHILD | win::WS_VISIBLE | win::BS_DEFPUSHBUTTON);
    // Using IDCANCEL as the button's id brings its click into the same branch of WindowProc as
    // Escape.
    m_cancel.CreateButton(system, Handle(), win::Rect{}, win::IDCANCEL, "",
                          win::WS_CHILD | win::WS_VISIBLE | win::BS_PUSHBUTTON);
    SetUpPages();
    SetTexts();
    LayoutPages();
    return true;
}

void CLicenseDialog::OnPaint(gfx::Canvas& canvas) {
    const win::Rect client = GetClientRect();
    canvas.FillRect(client, kDialogColour);
    canvas.FillRect(win::Rect::FromXYWH(client.left, client.top, client.Width(), kLicenseBandHeight), kBandColour);
    canvas.DrawLine({client.left, kLicenseBandHeight + 1}, {client.right - 1, kLicenseBandHeight + 1}, kLineColour);
    // 50 pixels above the bottom is the final y of ComputeLicenseLayout, so this line runs between
    // the last page and the buttons.
    canvas.DrawLine({client.left, client.bottom - 50}, {client.right - 1, client.bottom - 50}, kLineColour);
    gfx::TextFormat format;
    format.clip = false;
    canvas.DrawText(m_title, m_titleFont, kTextColour, win::Rect::FromXYWH(18, 10, kLicenseWidth, 20), format);
    canvas.DrawText(m_subtitle, m_subtitleFont, kTextColour, win::Rect::FromXYWH(20, 30, kLicenseWidth, 20), format);
    if (m_topImage) canvas.DrawImage(*m_topImage, kImageLeft, 0);
}

// Stops at the first page not checked, tells the user and leaves the dialog open. With no pages
// the loop would agree at once; OnInitDialog rules that out by failing when nothing was loaded.
void CLicenseDialog::OnAgree() {
    for (int k = 0; k < m_pageCount; ++k) {
        win::ButtonWindow* check = m_pages[k].check.get();
        if (!check || check->SendMessage(win::BM_GETCHECK) == win::LRESULT(win::BST_UNCHECKED)) {
            if (m_services.messageBox)
                m_services.messageBox->Show(Handle(), LookupMessage("IDS_LICENSE_MUST_AGREE"), kLicenseBoxCaption,
                                            win::MB_OK | win::MB_ICONINFORMATION);
            return;
        }
    }
    EndDialog(win::IDOK);
}

void CLicenseDialog::OnCancel() {
    // Without a message box service nobody can be asked, so the cancel counts as confirmed. Any
    // answer other than OK keeps the dialog open.
    const int answer = m_services.messageBox
                           ? m_services.messageBox->Show(Handle(), LookupMessage("IDS_LAUNCHER_EXIT_CONFIRM"),
                                                         kLicenseBoxCaption, win::MB_OKCANCEL | win::MB_ICONINFORMATION)
                           : win::IDOK;
    if (answer == win::IDOK) EndDialog(win::IDCANCEL);
}

void CLicenseDialog::OnLink(const win::LinkNotify& link) {
    // EN_LINK arrives for several mouse messages over a link; acting on the button's release alone
    // opens the address once per click.
    if (link.msg != win::WM_LBUTTONUP) return;
    if (!System()->IsWindowVisible(link.hdr.hwndFrom)) return;
    // Cut before the test, so the address tested is the one opened.
    const std::string url = CutToUtf16Units(link.url, kLicenseMaxLinkUnits);
    // Only web addresses reach the browser; a page cannot make the launcher open anything else.
    if (!win::IsOpenableUrl(url) || !m_services.urlOpener) return;
    m_services.urlOpener->Open(url);
}

win::LRESULT CLicenseDialog::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    switch (msg) {
    case win::WM_INITDIALOG:
        if (!OnInitDialog()) {
            // The error is shown while the windows still exist. Destroying the parent can take
            // this dialog with it, so the handle is tested again before EndDialog.
            ErrorRecord::Instance().Show(true);
            const win::HWND parent = GetParent();
            if (parent != win::kNoWindow && System()->IsWindow(parent)) System()->DestroyWindow(parent);
            if (Handle() != win::kNoWindow) EndDialog(-1);
            return win::LRESULT(-1);
        }
        return 0;
    case win::WM_PAINT:
        // The canvas comes in wParam; with a null one nothing is drawn, but the message still
        // counts as handled.
        if (auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam)) OnPaint(*canvas);
        return 0;
    case win::WM_ERASEBKGND: return 1;
    case win::WM_NOTIFY: {
        const auto* header = reinterpret_cast<const win::NMHDR*>(lParam);
        // The code is tested before the cast, because only an EN_LINK notice carries a LinkNotify
        // behind its header. Links are taken from the first two page ids only.
        if (header && header->code == win::EN_LINK &&
            (header->idFrom == std::uintptr_t(kLicensePageFirst) || header->idFrom == std::uintptr_t(kLicensePageFirst + 1)))
            OnLink(*reinterpret_cast<const win::LinkNotify*>(lParam));
        return 0;
    }
    case win::WM_COMMAND: {
        // The low word is the command id and the high word the notification code. IDOK counts only
        // with lParam 0, that is, when no control window is named as the sender.
        const int id = win::LOWORD(wParam);
        // Enter presses the default button, Agree; Escape and closing are Cancel.
        if ((id == kLicenseAgree && win::HIWORD(wParam) == win::BN_CLICKED) || (id == win::IDOK && lParam == 0)) {
            OnAgree();
        } else if (id == win::IDCANCEL) {
            OnCancel();
        }
        return 0;
    }
    default: return DefWindowProc(msg, wParam, lParam);
    }
}

}  // namespace qv::dialogs
