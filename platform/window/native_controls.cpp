/*
 * Ties tree windows to native views of the backend, with messages going down to the view and
 * events coming back up to the parent. Each create method makes the tree window first, because the
 * backend needs its handle, then builds the event callbacks, asks the backend for the view and
 * hands it to AttachView, which destroys the window again when there is no view. Since a parent
 * may destroy the control while handling a message, code that runs after a send checks the handle
 * or uses locals before it touches members.
 */
#include "platform/window/native_controls.h"

#include "platform/window/gfx.h"
#include "platform/window/services.h"

namespace qv::win {

namespace {
// Forwards a command notification from control h to its parent.
void NotifyCommand(WindowSystem& ws, HWND h, UINT code) {
    if (!ws.IsWindow(h)) return;
    // The id keeps only its low 16 bits: id 1001 (0x3E9) with EN_CHANGE (0x0300) travels as
    // 0x030003E9.
    ws.SendMessage(ws.GetParent(h), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(ws.GetDlgCtrlID(h)), code),
                   static_cast<LPARAM>(h));
}

// Sends the WM_NOTIFY record of an event with an address (a LinkNotify, a WebViewNotify) from
// control h to its parent; the parent's answer.
template <class Record>
LRESULT NotifyParent(WindowSystem& ws, HWND h, UINT code, const std::string& url) {
    // The record lives on this stack frame, so a parent that needs the address later must copy it
    // while handling the message.
    Record n;
    n.hdr.hwndFrom = h;
    n.hdr.idFrom = static_cast<std::uintptr_t>(ws.GetDlgCtrlID(h));
    n.hdr.code = code;
    n.url = url;
    return ws.SendMessage(ws.GetParent(h), WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
}
}  // namespace

// ---- EditWindow ----

bool EditWindow::CreateEdit(WindowSystem& system, HWND parent, const Rect& rect, int id, const std::string& text,
                            std::uint32_t style) {
    if (!Create(system, parent, rect, text, style, id)) return false;
    const HWND h = Handle();
    NativeEvents events;
    events.changed = [&system, h] { NotifyCommand(system, h, EN_CHANGE); };
    events.focus = [&system, h](bool focused) {
        // The native view can take focus by itself, so the tree's focus is brought in line before
        // the parent hears EN_SETFOCUS. Losing focus moves nothing in the tree.
        if (focused && system.GetFocus() != h) system.SetFocus(h);
        NotifyCommand(system, h, focused ? EN_SETFOCUS : EN_KILLFOCUS);
    };
    std::unique_ptr<NativeEdit> view = system.GetBackend().CreateEdit(h, std::move(events));
    if (view) {
        view->SetText(text);
        m_readOnly = (style & ES_READONLY) != 0;
        view->SetReadOnly(m_readOnly);
    }
    if (!AttachView(std::move(view))) return false;
    RequestColors();
    return true;
}

// Runs at creation, before each paint and on demand. The parent fills a local record during the
// send, and the view is touched only if the resulting pair differs from the last one applied.
void EditWindow::RequestColors() {
    WindowSystem* ws = System();
    const HWND h = Handle();
    if (!ws || h == kNoWindow || !m_native) return;
    CTLCOLOR c;
    const UINT msg = (m_readOnly || !ws->IsWindowEnabled(h)) ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
    const LRESULT used = ws->SendMessage(ws->GetParent(h), msg, reinterpret_cast<WPARAM>(&c), static_cast<LPARAM>(h));
    // The handle is tested first, through locals, because the parent's handler may have destroyed
    // this window.
    if (!ws->IsWindow(h) || !m_native) return;
    // An answer of 0 discards whatever the parent wrote. If red text was in use, the pair returns
    // to 0, 0 and SetColors restores the entry's own colours.
    if (!used) c = CTLCOLOR{};
    if (c.textColor != m_text || c.backColor != m_back) {
        m_text = c.textColor;
        m_back = c.backColor;
        m_native->SetColors(m_text, m_back);
    }
}

// Cases that break go on to the shared view handling and the defaults; those that return end here.
LRESULT EditWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SETTEXT:
            if (m_native) m_native->SetText(lParam ? reinterpret_cast<const char*>(lParam) : "");
            break;
        case WM_GETTEXT:
            // lParam points to a std::string, not a character buffer, and the answer is its length
            // in bytes.
            if (m_native && lParam) {
                *reinterpret_cast<std::string*>(lParam) = m_native->GetText();
                return static_cast<LRESULT>(reinterpret_cast<std::string*>(lParam)->size());
            }
            break;
        case WM_PAINT:
            RequestColors();  // then drawn as every view is
            break;
        case WM_SETFONT:
            if (m_native && wParam) m_native->SetFont(*reinterpret_cast<const gfx::Font*>(wParam));
            if (lParam) Invalidate();
            return 0;
        case EM_SETREADONLY:
            // Kept here as well as in the view because RequestColors chooses its message by it;
            // the repaint then asks for the matching colours.
            m_readOnly = wParam != 0;
            if (m_native) m_native->SetReadOnly(m_readOnly);
            Invalidate();
            return 1;
        case EM_LIMITTEXT:
            if (m_native) m_native->SetMaxLength(static_cast<int>(wParam));
            return 0;
        case WM_ENABLE:
            Invalidate();
            break;
        default:
            break;
    }
    return ViewWindowProc(msg, wParam, lParam);
}

// ---- RichTextWindow ----

bool RichTextWindow::CreateView(WindowSystem& system, HWND parent, const Rect& rect, int id, std::uint32_t style) {
    if (!Create(system, parent, rect, {}, style, id)) return false;
    const HWND h = Handle();
    NativeEvents events;
    events.link = [&system, h](const std::string& url) {
        // NotifyParent does not check the handle itself, so a click arriving after the window is
        // gone is dropped here.
        if (system.IsWindow(h)) NotifyParent<LinkNotify>(system, h, EN_LINK, url);
    };
    return AttachView(system.GetBackend().CreateTextView(h, std::move(events)));
}

// Links are detected before the document is shown, and whatever was read is shown even if the
// result reports a problem.
RtfResult RichTextWindow::SetRtf(std::string_view rtf) {
    RichDocument doc;
    RtfResult r = ReadRtf(rtf, doc);
    DetectLinks(doc);
    SetDocument(doc);
    return r;
}

void RichTextWindow::SetDocument(const RichDocument& doc) {
    // The copy is kept even without a view, so Document() still answers after WM_DESTROY.
    m_doc = doc;
    if (m_native) m_native->SetDocument(m_doc);
    Invalidate();
}

// ---- WebViewWindow ----

bool WebViewWindow::CreateView(WindowSystem& system, HWND parent, const Rect& rect, int id, std::uint32_t style) {
    if (!Create(system, parent, rect, {}, style, id)) return false;
    const HWND h = Handle();
    NativeEvents events;
    events.loaded = [this](const std::string& uri) { Notify(WVN_DOCUMENTCOMPLETE, uri); };
    events.newWindow = [this](const std::string& uri) { Notify(WVN_NEWWINDOW, uri); };
    return AttachView(system.GetBackend().CreateWebView(h, std::move(events)));
}

void WebViewWindow::Navigate(const std::string& url) {
    if (m_native) m_native->LoadUri(url);
}

void WebViewWindow::Notify(UINT code, const std::string& url) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    if (!ws || h == kNoWindow) return;
    UrlOpener* opener = m_opener;  // the parent may destroy this window while it handles the event
    const LRESULT handled = NotifyParent<WebViewNotify>(*ws, h, code, url);
    if (code == WVN_NEWWINDOW && handled == 0 && opener) opener->Open(url);
}

}  // namespace qv::win
