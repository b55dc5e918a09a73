// The headless backend: top-level windows are cairo image surfaces, time is a manual clock,
// input comes from the test (or a render tool) and modal loops are answered by a script.
// Needs no display. Used by every window test and by tools that render dialogs to PNG files.
//
// Loops. A loop (RunMessageLoop, a modal dialog) delivers posted messages and due timers; when
// it has nothing left it paints, then runs the next script step. With no step left the loop
// ends (StalledLoops counts the modal loops that ended so, so a test sees an unanswered dialog
// instead of hanging). Time moves only by Advance.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/window/backend.h"
#include "platform/window/window.h"

namespace qv::win {

class HeadlessBackend final : public Backend {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;

    // ---- time ----
    // Moves the clock by ms, stopping at every due timer on the way: timers fire at their due
    // times, in order, with posted messages delivered between them.
    void Advance(WindowSystem& system, std::uint64_t ms);

    // ---- script ----
    void Script(std::function<void()> step);
    // A step that gets the innermost modal dialog (kNoWindow when none is running).
    void ScriptModal(WindowSystem& system, std::function<void(HWND dialog)> step);
    std::size_t PendingSteps() const { return m_script.size(); }
    std::size_t StalledLoops() const { return m_stalled; }

    // ---- input (points in h's client coordinates) ----
    void MouseMove(WindowSystem& system, HWND h, Point p);
    void MouseDown(WindowSystem& system, HWND h, Point p);
    void MouseUp(WindowSystem& system, HWND h, Point p);
    // Move, press and release at one point.
    void Click(WindowSystem& system, HWND h, Point p);
    void Wheel(WindowSystem& system, HWND h, Point p, int delta);
    void PointerLeave(WindowSystem& system, HWND top);
    void Key(WindowSystem& system, WPARAM vk);
    // Types into the focused entry, as a user would (its change notification follows).
    bool TypeText(WindowSystem& system, const std::string& utf8);

    // ---- what the native side was asked to do ----
    struct TopLevelState {
        Rect screen;
        HWND owner = kNoWindow;
        bool visible = false;
        bool iconic = false;
        bool urgent = false;
        bool inputEnabled = true;
        int moveDrags = 0;
        std::string title;
        int bigIconSize = 0;
        int smallIconSize = 0;
    };
    const TopLevelState* TopLevel(HWND top) const;
    // The window's shape: the whole client area, or with a colour key the areas not painted in it.
    std::vector<Rect> Shape(WindowSystem& system, HWND top);
    bool ShapeContains(WindowSystem& system, HWND top, Point p);
    // Painted pixel of a top-level window (un-premultiplied ARGB), painting first if needed.
    std::uint32_t PixelAt(WindowSystem& system, HWND top, int x, int y);
    bool SavePng(WindowSystem& system, HWND top, const std::string& path);

    // Native views made for hosts (null when the host has none).
    class Edit;
    class TextView;
    class WebView;
    Edit* EditOf(HWND host) const;
    TextView* TextViewOf(HWND host) const;
    WebView* WebViewOf(HWND host) const;

    // Backend
    std::uint64_t NowMs() override { return m_now; }
    bool WaitForWork(WindowSystem& system, std::uint64_t timeoutMs) override;
    void Wake() override {}
    bool CreateTopLevel(WindowSystem& system, HWND top, const Rect& screen, HWND owner) override;
    void DestroyTopLevel(HWND top) override;
    void SetTopLevelGeometry(HWND top, const Rect& screen) override;
    void ShowTopLevel(HWND top, bool visible) override;
    void Iconify(HWND top, bool iconic) override;
    void RaiseTopLevel(HWND) override {}
    void SetTitle(HWND top, const std::string& title) override;
    void SetIcons(HWND top, const gfx::Image* big, const gfx::Image* small) override;
    void SetUrgent(HWND top, bool urgent) override;
    void SetInputEnabled(HWND top, bool enabled) override;
    void BeginMoveDrag(HWND top) override;
    void RequestPaint(HWND, const Rect&) override {}
    void ShapeChanged(HWND) override {}
    std::unique_ptr<NativeEdit> CreateEdit(HWND host, NativeEvents events) override;
    std::unique_ptr<NativeTextView> CreateTextView(HWND host, NativeEvents events) override;
    std::unique_ptr<NativeWebView> CreateWebView(HWND host, NativeEvents events) override;

private:
    void Forget(HWND host);
    std::uint64_t m_now = 0;
    std::deque<std::function<void()>> m_script;
    std::size_t m_stalled = 0;
    std::map<HWND, TopLevelState> m_tops;
    // The views by host, each of the type its map is named for.
    std::map<HWND, NativeView*> m_edits;
    std::map<HWND, NativeView*> m_textViews;
    std::map<HWND, NativeView*> m_webViews;
};

// What the three headless views share: each is known by its host in one map of the backend
// while it lives (the newest of a host wins), and keeps its place and the host's callbacks.
template <class Interface>
class HeadlessView : public Interface {
public:
    ~HeadlessView() override {
        const auto it = m_registry.find(m_host);
        if (it != m_registry.end() && it->second == this) m_registry.erase(it);
    }
    void Place(const Rect& area, bool visible) override {
        m_area = area;
        m_visible = visible;
    }
    void Focus() override {}
    void SetEnabled(bool) override {}
    bool Visible() const { return m_visible; }
    Rect Area() const { return m_area; }

protected:
    HeadlessView(std::map<HWND, NativeView*>& registry, HWND host, NativeEvents events)
        : m_registry(registry), m_host(host), m_events(std::move(events)) {
        m_registry[host] = this;
    }

    std::map<HWND, NativeView*>& m_registry;
    HWND m_host;
    NativeEvents m_events;
    bool m_visible = false;
    Rect m_area;
};

// The headless entry: keeps its text, draws it, and takes typed text.
class HeadlessBackend::Edit final : public HeadlessView<NativeEdit> {
public:
    Edit(HeadlessBackend& owner, HWND host, NativeEvents events);
    void Focus() override { m_focused = true; }
    void SetEnabled(bool enabled) override { m_enabled = enabled; }
    void Paint(gfx::Canvas& canvas, const Rect& client) override;
    void SetText(const std::string& utf8) override;
    std::string GetText() const override { return m_text; }
    void SetReadOnly(bool readOnly) override { m_readOnly = readOnly; }
    void SetPassword(bool password) override { m_password = password; }
    void SetMaxLength(int characters) override { m_maxLength = characters; }
    void SetFont(const gfx::Font& font) override;
    void SetColors(std::uint32_t text, std::uint32_t back) override;
    // Typing: refused when read-only or disabled; cut at the length limit.
    bool Type(const std::string& utf8);
    bool ReadOnly() const { return m_readOnly; }
    std::uint32_t TextColour() const { return m_textColour; }
    std::uint32_t BackColour() const { return m_backColour; }
    const gfx::Font* Font() const { return m_font.get(); }

private:
    std::string m_text;
    bool m_readOnly = false, m_password = false, m_enabled = true, m_focused = false;
    int m_maxLength = 0;
    std::unique_ptr<gfx::Font> m_font;
    std::uint32_t m_textColour = 0xFF000000, m_backColour = 0xFFFFFFFF;
};

// The headless rich-text view: keeps the document's plain text and its links.
class HeadlessBackend::TextView final : public HeadlessView<NativeTextView> {
public:
    TextView(HeadlessBackend& owner, HWND host, NativeEvents events);
    void Paint(gfx::Canvas& canvas, const Rect& client) override;
    void SetDocument(const RichDocument& document) override;
    std::string GetPlainText() const override { return m_text; }
    const std::vector<std::string>& Links() const { return m_links; }
    // A user's click on a link of the document; false when the document has no such link.
    bool ClickLink(const std::string& url);

private:
    std::string m_text;
    std::vector<std::string> m_links;
};

// The headless web view: remembers what it was asked to load; the test plays the page's events.
class HeadlessBackend::WebView final : public HeadlessView<NativeWebView> {
public:
    WebView(HeadlessBackend& owner, HWND host, NativeEvents events);
    void Paint(gfx::Canvas& canvas, const Rect& client) override;
    void LoadUri(const std::string& uri) override { m_uri = uri; }
    std::string CurrentUri() const override { return m_uri; }
    void FinishLoad();
    void RequestNewWindow(const std::string& uri);

private:
    std::string m_uri;
};

}  // namespace qv::win
