#include "launcher/ui/dialogs/main_dialog.h"


#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_painters.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "platform/window/services.h"

namespace qv::dialogs {

win::Window* CMainDialog::ById(int id) const {
    for (std::size_t i = 0; i < kMainDialogControlIds.size(); ++i)
        if (kMainDialogControlIds[i] == id) return Control(int(i));
    return nullptr;
}

bool CMainDialog::CreateMainDialog(win::WindowSystem& system, win::HWND frame) {
    const win::Rect client = system.GetClientRect(frame);
    if (!Create(system, frame, client, "", win::WS_CHILD | win::WS_VISIBLE)) return false;
    const std::string child = "MainDlg";
    if (!InitSkin(system, Handle(), "Frame", &child)) return false;
    SetWindowText(kMainTitleNormal);
    return true;
}

bool CMainDialog::BindControls() {
    for (std::size_t i = 0; i < kMainDialogControlIds.size(); ++i) AddControlId(int(i), kMainDialogControlIds[i]);
    if (!LookUpControls()) return false;
    for (const ControlState& c : InitialMainControls(m_server.HideFlag))
        if (win::Window* w = ById(c.id)) w->ShowWindow(c.shown ? win::SW_SHOW : win::SW_HIDE);
    if (win::Window* label = ById(kMainFileDownloadLabel)) label->SetWindowText(LookupMessage("IDS_FILE_DOWNLOAD"));
    return true;
}

void CMainDialog::ApplyUiState(const UiStateRecord& record, bool compactMode, int publisherId, int updateMethodCode) {
    m_methodCode = updateMethodCode;
    const MainDialogView view = ComputeMainDialogView(record, compactMode, publisherId);
    for (const ControlState& c : view.controls) {
        win::Window* w = ById(c.id);
        if (!w) continue;
        w->ShowWindow(c.shown ? win::SW_SHOW : win::SW_HIDE);
        w->EnableWindow(c.enabled);
    }
    if (auto* bar = dynamic_cast<skin::CSkinProgressBar*>(ById(kMainProgress))) {
        bar->SetPos(view.progressPercent);
        bar->Invalidate(false);
    }
    if (auto* notice = dynamic_cast<skin::CSkinLabel*>(ById(kMainNotice)); notice && view.setNoticeTexts) {
        notice->SetFirstText(view.noticeFirst.c_str());
        notice->SetSecondText(view.noticeSecond.c_str());
    }
    if (auto* status = dynamic_cast<skin::CSkinStatic*>(ById(kMainStatusPanel))) {
        status->m_twoPart = view.statusTwoPart ? 1 : 0;
        status->m_showImage = view.statusImage ? 1 : 0;
        if (view.statusTwoPart) {
            status->m_firstText = view.statusText;
            status->m_secondText = view.statusSecondText;
        } else {
            status->SetText(view.statusText);
        }
        status->Invalidate(true);
    }
    if (win::Window* level = ById(kMainLevelInfo)) {
        level->SetWindowText(view.levelInfoText);
        level->Invalidate(true);
    }
}

void CMainDialog::EnterCompactLayout() {
    SetWindowText(kMainTitleMini);
    for (int id : kMainCompactOrder) {
        auto* control = dynamic_cast<skin::CSkinBase*>(ById(id));
        win::Window* w = ById(id);
        if (!control || !w) continue;
        const skin::SkinControlInfo& i = control->Info();
        const int width = i.MiniSize.a > 0 ? i.MiniSize.a : i.Normal.Width();
        const int height = i.MiniSize.b > 0 ? i.MiniSize.b : i.Normal.Height();
        w->MoveWindow(i.MiniPos.a, i.MiniPos.b, width, height, true);
    }
    if (auto* bar = dynamic_cast<skin::CSkinProgressBar*>(ById(kMainProgress))) bar->SetMini(true);
    if (m_browser) {
        m_browser->DestroyWindow();
        m_browser.reset();
    }
}

void CMainDialog::EnsureBrowser(bool compactMode) {
    if (m_browser || compactMode || !System() || m_server.PostPageUrl.empty()) return;
    auto* layout = static_cast<skin::MainDlgLayout*>(Layout());
    if (!layout) return;
    m_browserRect = win::Rect{layout->PostImagePos.a, layout->PostImagePos.b,
                              layout->PostImagePos.a + layout->PostImageSize.a,
                              layout->PostImagePos.b + layout->PostImageSize.b};
    const std::string postUrl = m_commands.Host().PostPageUrl();
    if (DebugLog::Instance().Enabled()) DebugLog::Instance().Write("CreateAxWindow - postUrl :" + postUrl);
    // Only a web address is loaded; anything else leaves the post image.
    if (postUrl.empty() || !win::IsOpenableUrl(postUrl)) return;
    auto browser = std::make_unique<win::WebViewWindow>();
    if (!browser->CreateView(*System(), Handle(), m_browserRect, kMainBrowserId, win::WS_CHILD)) {
        // The dialog goes on without the page.
        ErrorRecord::Instance().FillAndShow(kErrorLauncher, kLauncherWebPageFailed, "\r\nAC");
        return;
    }
    browser->Navigate(postUrl);
    m_browser = std::move(browser);
}

win::LRESULT CMainDialog::OnBrowserNotify(const win::WebViewNotify& notify) {
    if (notify.hdr.code == win::WVN_DOCUMENTCOMPLETE) {
        m_showPostImage = false;
        if (m_browser) m_browser->ShowWindow(win::SW_SHOW);
        Invalidate(true);
        return 1;
    }
    if (notify.hdr.code == win::WVN_NEWWINDOW) {
        // Links for a new window go to the user's browser, web addresses only.
        m_commands.OpenNewWindowLink(notify.url);
        return 1;
    }
    return 0;
}

// While a level is downloaded or installed, the pointer resting over the progress bar and the
// level line below it for half a second shows the level tool tip; leaving hides it.
void CMainDialog::OnMouseMove() {
    if (!System() || !m_commands.HoverApplies()) return;
    win::Window* bar = ById(kMainProgress);
    win::Window* level = ById(kMainLevelInfo);
    if (!bar || !level) return;
    const win::Rect b = bar->GetWindowRect();
    const win::Rect l = level->GetWindowRect();
    const Box area = HoverArea(Box{b.left, b.top, b.right, b.bottom}, Box{l.left, l.top, l.right, l.bottom});
    const win::Point cursor = System()->GetCursorPos();
    const bool inside = area.Contains(cursor.x, cursor.y);
    if (inside && !m_hovering) {
        System()->SetCapture(Handle());
        m_hovering = true;
        SetTimer(kHoverTimerId, kHoverDelayMs);
    } else if (!inside && m_hovering) {
        if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
        m_hovering = false;
        m_commands.Host().HideLevelToolTip();
    }
}

void CMainDialog::OnHoverTimer() {
    KillTimer(kHoverTimerId);
    if (m_hovering) m_commands.Host().ShowLevelToolTip();
}

win::LRESULT CMainDialog::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    switch (msg) {
    case win::WM_ERASEBKGND: return 1;
    case win::WM_PAINT:
        if (auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam)) {
            win::Rect r = GetClientRect();
            // The shown page is left alone: the background is painted around it.
            const bool pageShown = m_browser && System()->IsWindowVisible(m_browser->Handle());
            if (pageShown) {
                canvas->Save();
                canvas->ExcludeClip(m_browserRect);
            }
            skin::PaintDialogBackground(m_skin, &r, canvas, GetName(), m_showPostImage);
            if (pageShown) canvas->Restore();
        }
        return 0;
    case win::WM_COMMAND:
        m_commands.OnCommand(win::LOWORD(wParam), win::HIWORD(wParam), m_methodCode);
        return 0;
    case win::WM_NOTIFY: {
        const auto* header = reinterpret_cast<const win::NMHDR*>(lParam);
        if (header && header->idFrom == std::uintptr_t(kMainBrowserId) && m_browser &&
            header->hwndFrom == m_browser->Handle())
            return OnBrowserNotify(*reinterpret_cast<const win::WebViewNotify*>(lParam));
        break;
    }
    case win::WM_MOUSEMOVE: OnMouseMove(); return 0;
    case win::WM_LBUTTONDOWN:
        // The dialog covers the undecorated frame: a press on its background moves the frame.
        if (System()) System()->SendMessage(GetParent(), win::WM_NCLBUTTONDOWN, win::WPARAM(win::HTCAPTION), 0);
        break;
    case win::WM_TIMER:
        if (wParam == kHoverTimerId) {
            OnHoverTimer();
            return 0;
        }
        break;
    case win::WM_DESTROY: ReleaseControls(); return 0;
    default: break;
    }
    return ReflectOrDefWindowProc(msg, wParam, lParam);
}

}  // namespace qv::dialogs
