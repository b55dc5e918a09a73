// Windows of the tree whose content is a native view of the backend: the one-line entry, the
// rich-text view of the licence pages and the embedded web page. Each keeps its view placed
// over its own area and turns the view's events into the messages a parent expects.
#pragma once

#include <memory>
#include <string>

#include "platform/window/backend.h"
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

// A one-line entry. WM_SETTEXT / WM_GETTEXT reach the native entry; the parent gets
// WM_COMMAND with EN_CHANGE, EN_SETFOCUS and EN_KILLFOCUS. Before it is drawn the entry asks its
// parent for colours with WM_CTLCOLOREDIT (WM_CTLCOLORSTATIC while read-only or disabled), as the
// platform's edit did; WM_SETFONT (wParam: const gfx::Font*), EM_SETREADONLY and EM_LIMITTEXT
// reach the native entry.
class EditWindow : public Window {
public:
    ~EditWindow() override;
    bool CreateEdit(WindowSystem& system, HWND parent, const Rect& rect, int id, const std::string& text = {},
                    std::uint32_t style = WS_CHILD | WS_VISIBLE);
    NativeEdit* Native() const { return m_native.get(); }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // Asks the parent for colours now (also done before each paint).
    void RequestColors();

private:
    std::unique_ptr<NativeEdit> m_native;
    bool m_readOnly = false;
    std::uint32_t m_text = 0, m_back = 0;
};

// A read-only rich-text view. Clicked links reach the parent as WM_NOTIFY EN_LINK.
class RichTextWindow : public Window {
public:
    ~RichTextWindow() override;
    bool CreateView(WindowSystem& system, HWND parent, const Rect& rect, int id,
                    std::uint32_t style = WS_CHILD | WS_VISIBLE);
    // Reads the RTF text, detects links and shows it. The read result says whether all was read.
    RtfResult SetRtf(std::string_view rtf);
    void SetDocument(const RichDocument& doc);
    const RichDocument& Document() const { return m_doc; }
    NativeTextView* Native() const { return m_native.get(); }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    std::unique_ptr<NativeTextView> m_native;
    RichDocument m_doc;
};

// An embedded web page. The parent gets WM_NOTIFY WVN_DOCUMENTCOMPLETE and WVN_NEWWINDOW; a
// new-window request is always cancelled, and when the parent does not handle it (answers 0)
// the address goes to the URL opener, when one is set.
class WebViewWindow : public Window {
public:
    ~WebViewWindow() override;
    bool CreateView(WindowSystem& system, HWND parent, const Rect& rect, int id,
                    std::uint32_t style = WS_CHILD | WS_VISIBLE);
    void Navigate(const std::string& url);
    void SetUrlOpener(UrlOpener* opener) { m_opener = opener; }
    NativeWebView* Native() const { return m_native.get(); }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    void Notify(UINT code, const std::string& url);
    std::unique_ptr<NativeWebView> m_native;
    UrlOpener* m_opener = nullptr;
};

}  // namespace qv::win
