// Windows of the tree whose content is a native view of the backend: the one-line entry, the
// rich-text view of the licence pages and the embedded web page. Each keeps its view placed
// over its own area and turns the view's events into the messages a parent expects.
#pragma once

#include <memory>
#include <string>

#include "platform/window/backend.h"
#include "platform/window/gfx.h"
#include "platform/window/rich_text.h"
#include "platform/window/window.h"

namespace qv::win {

class UrlOpener;

// Notification codes of WM_NOTIFY from these windows (their values are the platform's where
// it had one).
constexpr UINT EN_LINK = 0x070B;
constexpr UINT WVN_DOCUMENTCOMPLETE = 259;  // the page finished loading
constexpr UINT WVN_NEWWINDOW = 273;         // the page asked for a new window (cancelled)

// WM_NOTIFY record of EN_LINK: a link of a rich-text view was clicked (msg is WM_LBUTTONUP).
struct LinkNotify {
    NMHDR hdr;
    UINT msg = WM_LBUTTONUP;
    std::string url;
};

// WM_NOTIFY record of the web view's events.
struct WebViewNotify {
    NMHDR hdr;
    std::string url;
};

// A window whose content is one native view of the backend, owned by the window: attached to
// the tree while both live, and let go on WM_DESTROY and before the object's members go.
template <class View>
class NativeViewWindow : public Window {
public:
    ~NativeViewWindow() override {
        if (Handle() != kNoWindow && System()) System()->AttachNative(Handle(), nullptr);
    }
    View* Native() const { return m_native.get(); }

protected:
    // After Create: keeps the view the backend made for this window and attaches it; without
    // one the window is taken down again and the create fails.
    bool AttachView(std::unique_ptr<View> view) {
        m_native = std::move(view);
        if (!m_native) {
            DestroyWindow();
            return false;
        }
        System()->AttachNative(Handle(), m_native.get());
        return true;
    }
    // The messages of a window the view covers whole: WM_PAINT draws the view, WM_ERASEBKGND is
    // answered, WM_DESTROY lets the view go; the rest has the default handling.
    LRESULT ViewWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
        switch (msg) {
            case WM_PAINT:
                if (m_native && wParam) m_native->Paint(*reinterpret_cast<gfx::Canvas*>(wParam), GetClientRect());
                return 0;
            case WM_ERASEBKGND:
                return 1;
            case WM_DESTROY:
                if (m_native) System()->AttachNative(Handle(), nullptr);
                m_native.reset();
                break;
            default:
                break;
        }
        return DefWindowProc(msg, wParam, lParam);
    }

    std::unique_ptr<View> m_native;
};

// A one-line entry. WM_SETTEXT / WM_GETTEXT reach the native entry; the parent gets
// WM_COMMAND with EN_CHANGE, EN_SETFOCUS and EN_KILLFOCUS. Before it is drawn the entry asks its
// parent for colours with WM_CTLCOLOREDIT (WM_CTLCOLORSTATIC while read-only or disabled), as the
// platform's edit did; WM_SETFONT (wParam: const gfx::Font*), EM_SETREADONLY and EM_LIMITTEXT
// reach the native entry.
class EditWindow : public NativeViewWindow<NativeEdit> {
public:
    bool CreateEdit(WindowSystem& system, HWND parent, const Rect& rect, int id, const std::string& text = {},
                    std::uint32_t style = WS_CHILD | WS_VISIBLE);
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // Asks the parent for colours now (also done before each paint).
    void RequestColors();

private:
    bool m_readOnly = false;
    std::uint32_t m_text = 0, m_back = 0;
};

// A read-only rich-text view. Clicked links reach the parent as WM_NOTIFY EN_LINK.
class RichTextWindow : public NativeViewWindow<NativeTextView> {
public:
    bool CreateView(WindowSystem& system, HWND parent, const Rect& rect, int id,
                    std::uint32_t style = WS_CHILD | WS_VISIBLE);
    // Reads the RTF text, detects links and shows it. The read result says whether all was read.
    RtfResult SetRtf(std::string_view rtf);
    void SetDocument(const RichDocument& doc);
    const RichDocument& Document() const { return m_doc; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override { return ViewWindowProc(msg, wParam, lParam); }

private:
    RichDocument m_doc;
};

// An embedded web page. The parent gets WM_NOTIFY WVN_DOCUMENTCOMPLETE and WVN_NEWWINDOW; a
// new-window request is always cancelled, and when the parent does not handle it (answers 0)
// the address goes to the URL opener, when one is set.
class WebViewWindow : public NativeViewWindow<NativeWebView> {
public:
    bool CreateView(WindowSystem& system, HWND parent, const Rect& rect, int id,
                    std::uint32_t style = WS_CHILD | WS_VISIBLE);
    void Navigate(const std::string& url);
    void SetUrlOpener(UrlOpener* opener) { m_opener = opener; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override { return ViewWindowProc(msg, wParam, lParam); }

private:
    void Notify(UINT code, const std::string& url);
    UrlOpener* m_opener = nullptr;
};

}  // namespace qv::win
