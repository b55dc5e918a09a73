/*
 * Drives the window system without a display, on a clock and an input source that the caller
 * controls. Input helpers turn a point in some window into dispatch calls on its top-level window,
 * while requests to the native side are merely recorded per top-level window for later inspection.
 * Loops come to WaitForWork when idle, which paints and then runs one queued step. Native views
 * are stand-alone objects that register themselves in the backend's maps, through which typed text
 * and test lookups reach them.
 */
#include "platform/window/headless.h"

#include <algorithm>

#include "platform/text_codec.h"
#include "platform/window/gfx.h"
#include "platform/window/rich_text.h"

namespace qv::win {

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

// With the clock at 100, ms at 50 and timers due at 120 and 160, the loop stops at 120, then finds
// 160 past the target of 150 and leaves; the clock ends at 150. A timer due exactly at the target
// still fires inside the loop.
void HeadlessBackend::Advance(WindowSystem& system, std::uint64_t ms) {
    const std::uint64_t target = m_now + ms;
    for (;;) {
        system.ProcessPending();
        const std::uint64_t wait = system.MsUntilNextTimer();
        // UINT64_MAX means no timer is set. It is tested first because adding it to the clock
        // would wrap round to a small number and pass the second test.
        if (wait == UINT64_MAX || m_now + wait > target) break;
        m_now += wait;
        system.ProcessPending();
    }
    m_now = target;
    system.ProcessPending();
}

void HeadlessBackend::Script(std::function<void()> step) { m_script.push_back(std::move(step)); }

void HeadlessBackend::ScriptModal(WindowSystem& system, std::function<void(HWND)> step) {
    // The dialog is looked up when the step runs, not when it is queued, so a step can be queued
    // before its dialog opens. system is held by reference and must outlive the queued step.
    m_script.push_back([&system, step = std::move(step)] { step(system.ActiveModal()); });
}

// The timeout is ignored, since waiting must not move the clock. Returning false tells the loop
// that no more work will come.
bool HeadlessBackend::WaitForWork(WindowSystem& system, std::uint64_t) {
    for (HWND top : system.TopLevelWindows())
        if (system.NeedsPaint(top)) system.PaintTopLevel(top);
    if (m_script.empty()) {
        if (system.ActiveModal() != kNoWindow) ++m_stalled;
        return false;
    }
    // The step leaves the queue before it runs: it may open a modal dialog whose own loop comes
    // back here, and that loop must get the next step, not this one again.
    auto step = std::move(m_script.front());
    m_script.pop_front();
    step();
    return true;
}

namespace {
// h's client point in its top-level window's client coordinates.
Point InTop(WindowSystem& system, HWND h, Point p) {
    // Going through screen coordinates works for a window at any depth: for a child whose client
    // area starts at (10, 20) in the top-level window, (3, 4) becomes (13, 24).
    HWND top = system.GetTopLevel(h);
    return system.ScreenToClient(top, system.ClientToScreen(h, p));
}
}  // namespace

void HeadlessBackend::MouseMove(WindowSystem& system, HWND h, Point p) {
    system.DispatchMouse(system.GetTopLevel(h), WM_MOUSEMOVE, InTop(system, h, p), 0);
}
void HeadlessBackend::MouseDown(WindowSystem& system, HWND h, Point p) {
    system.DispatchMouse(system.GetTopLevel(h), WM_LBUTTONDOWN, InTop(system, h, p), MK_LBUTTON);
}
void HeadlessBackend::MouseUp(WindowSystem& system, HWND h, Point p) {
    system.DispatchMouse(system.GetTopLevel(h), WM_LBUTTONUP, InTop(system, h, p), 0);
}
void HeadlessBackend::Click(WindowSystem& system, HWND h, Point p) {
    const HWND top = system.GetTopLevel(h);
    // Translated once, so all three messages land on the same spot even if a handler moves or
    // destroys h in between.
    const Point t = InTop(system, h, p);
    system.DispatchMouse(top, WM_MOUSEMOVE, t, 0);
    system.DispatchMouse(top, WM_LBUTTONDOWN, t, MK_LBUTTON);
    system.DispatchMouse(top, WM_LBUTTONUP, t, 0);
}
void HeadlessBackend::Wheel(WindowSystem& system, HWND h, Point p, int delta) {
    system.DispatchMouse(system.GetTopLevel(h), WM_MOUSEWHEEL, InTop(system, h, p), 0, delta);
}
void HeadlessBackend::PointerLeave(WindowSystem& system, HWND top) { system.DispatchPointerLeave(top); }
void HeadlessBackend::Key(WindowSystem& system, WPARAM vk) {
    system.DispatchKey(WM_KEYDOWN, vk);
    system.DispatchKey(WM_KEYUP, vk);
}

bool HeadlessBackend::TypeText(WindowSystem& system, const std::string& utf8) {
    // Text goes to the entry hosted by the focused window; without one, or when the entry refuses
    // the text, the result is false.
    Edit* e = EditOf(system.GetFocus());
    return e && e->Type(utf8);
}

// The pointer refers into the map and stays good until that window's record is erased; other
// windows coming and going do not move it.
const HeadlessBackend::TopLevelState* HeadlessBackend::TopLevel(HWND top) const {
    auto it = m_tops.find(top);
    return it == m_tops.end() ? nullptr : &it->second;
}

std::vector<Rect> HeadlessBackend::Shape(WindowSystem& system, HWND top) {
    cairo_surface_t* s = system.BackingSurface(top);
    // No surface gives an empty shape, so ShapeContains is false for every point. A key of 0 means
    // no colour key is in use.
    if (!s) return {};
    const std::uint32_t key = system.GetColorKey(top);
    if (key == 0) return {system.GetClientRect(top)};
    return gfx::OpaqueRegion(s, key);
}

bool HeadlessBackend::ShapeContains(WindowSystem& system, HWND top, Point p) {
    for (const Rect& r : Shape(system, top))
        if (r.Contains(p)) return true;
    return false;
}

std::uint32_t HeadlessBackend::PixelAt(WindowSystem& system, HWND top, int x, int y) {
    return gfx::SurfacePixel(system.BackingSurface(top), x, y);
}

bool HeadlessBackend::SavePng(WindowSystem& system, HWND top, const std::string& path) {
    cairo_surface_t* s = system.BackingSurface(top);
    return s && cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

namespace {
template <class View>
View* FindView(const std::map<HWND, NativeView*>& views, HWND host) {
    const auto it = views.find(host);
    // The cast is unchecked. It holds because each map is filled only by the constructor of the
    // one view type that is looked up in it.
    return it == views.end() ? nullptr : static_cast<View*>(it->second);
}
}  // namespace

HeadlessBackend::Edit* HeadlessBackend::EditOf(HWND host) const { return FindView<Edit>(m_edits, host); }
HeadlessBackend::TextView* HeadlessBackend::TextViewOf(HWND host) const { return FindView<TextView>(m_textViews, host); }
HeadlessBackend::WebView* HeadlessBackend::WebViewOf(HWND host) const { return FindView<WebView>(m_webViews, host); }

bool HeadlessBackend::CreateTopLevel(WindowSystem&, HWND top, const Rect& screen, HWND owner) {
    TopLevelState s;
    s.screen = screen;
    s.owner = owner;
    // Replaces any earlier record of this window, so state set before creation is lost.
    m_tops[top] = s;
    return true;
}
void HeadlessBackend::DestroyTopLevel(HWND top) { m_tops.erase(top); }
// This and the setters below write through operator[], which makes a default record when the
// window has none.
void HeadlessBackend::SetTopLevelGeometry(HWND top, const Rect& screen) { m_tops[top].screen = screen; }
void HeadlessBackend::ShowTopLevel(HWND top, bool visible) { m_tops[top].visible = visible; }
void HeadlessBackend::Iconify(HWND top, bool iconic) { m_tops[top].iconic = iconic; }
void HeadlessBackend::SetTitle(HWND top, const std::string& title) { m_tops[top].title = title; }
void HeadlessBackend::SetIcons(HWND top, const gfx::Image* big, const gfx::Image* small) {
    // Only the width of each icon is kept; 0 stands for no icon.
    m_tops[top].bigIconSize = big ? big->Width() : 0;
    m_tops[top].smallIconSize = small ? small->Width() : 0;
}
void HeadlessBackend::SetUrgent(HWND top, bool urgent) { m_tops[top].urgent = urgent; }
void HeadlessBackend::SetInputEnabled(HWND top, bool enabled) { m_tops[top].inputEnabled = enabled; }
void HeadlessBackend::BeginMoveDrag(HWND top) { ++m_tops[top].moveDrags; }

// The caller owns the view. The backend keeps just a raw pointer, entered by the view's
// constructor and removed by its destructor, so the backend must outlive its views.
std::unique_ptr<NativeEdit> HeadlessBackend::CreateEdit(HWND host, NativeEvents events) {
    return std::make_unique<Edit>(*this, host, std::move(events));
}
std::unique_ptr<NativeTextView> HeadlessBackend::CreateTextView(HWND host, NativeEvents events) {
    return std::make_unique<TextView>(*this, host, std::move(events));
}
std::unique_ptr<NativeWebView> HeadlessBackend::CreateWebView(HWND host, NativeEvents events) {
    return std::make_unique<WebView>(*this, host, std::move(events));
}

void HeadlessBackend::Forget(HWND host) {
    m_edits.erase(host);
    m_textViews.erase(host);
    m_webViews.erase(host);
}

// ---- Edit ----

HeadlessBackend::Edit::Edit(HeadlessBackend& owner, HWND host, NativeEvents events)
    : HeadlessView(owner.m_edits, host, std::move(events)) {}
// Invalid input empties the entry, which keeps m_text valid UTF-8 as Type needs. Setting text from
// code neither calls the change callback nor applies the length limit.
void HeadlessBackend::Edit::SetText(const std::string& utf8) { m_text = IsValidUtf8(utf8) ? utf8 : std::string(); }
void HeadlessBackend::Edit::SetFont(const gfx::Font& font) { m_font = std::make_unique<gfx::Font>(font); }
void HeadlessBackend::Edit::SetColors(std::uint32_t text, std::uint32_t back) {
    m_textColour = text ? text : 0xFF000000;  // 0: the entry's own colours
    m_backColour = back ? back : 0xFFFFFFFF;
}
// Typed text is appended at the end, as there is no caret.
bool HeadlessBackend::Edit::Type(const std::string& utf8) {
    if (m_readOnly || !m_enabled || !IsValidUtf8(utf8)) return false;
    std::string next = m_text + utf8;
    if (m_maxLength > 0) {
        // Cut at the limit, counted in characters, never inside one.
        std::size_t count = 0, i = 0;
        // With a limit of 3, "ab" plus "éx" steps through byte offsets 1, 2 and 4, so the text is
        // cut to four bytes, "abé".
        while (i < next.size() && count < static_cast<std::size_t>(m_maxLength)) {
            unsigned char c = static_cast<unsigned char>(next[i]);
            // The first byte of a UTF-8 character tells its length. This relies on both the old
            // text and the new being valid.
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++count;
        }
        next.resize(std::min(i, next.size()));
    }
    // When the limit leaves no room the text is unchanged, so the host hears nothing and the
    // caller gets false.
    if (next == m_text) return false;
    // Stored before the callback, so a handler that reads the entry sees the new text.
    m_text = next;
    if (m_events.changed) m_events.changed();
    return true;
}
void HeadlessBackend::Edit::Paint(gfx::Canvas& canvas, const Rect& client) {
    canvas.FillRect(client, m_backColour);
    // A password is drawn as eight stars whatever its length, so the picture shows only whether
    // there is one.
    std::string shown = m_password ? std::string(m_text.size() ? 8 : 0, '*') : m_text;
    gfx::TextFormat f;
    f.valign = gfx::VAlign::Center;
    canvas.DrawText(shown, m_font ? *m_font : gfx::Font::Desktop(), m_textColour,
                    {client.left + 2, client.top, client.right - 2, client.bottom}, f);
}

// ---- TextView ----

HeadlessBackend::TextView::TextView(HeadlessBackend& owner, HWND host, NativeEvents events)
    : HeadlessView(owner.m_textViews, host, std::move(events)) {}
void HeadlessBackend::TextView::SetDocument(const RichDocument& document) {
    m_text = document.PlainText();
    m_links = document.Links();
}
bool HeadlessBackend::TextView::ClickLink(const std::string& url) {
    // The address must match a link of the document exactly. A match returns true even when the
    // host has set no link callback.
    if (std::find(m_links.begin(), m_links.end(), url) == m_links.end()) return false;
    if (m_events.link) m_events.link(url);
    return true;
}
void HeadlessBackend::TextView::Paint(gfx::Canvas& canvas, const Rect& client) {
    canvas.FillRect(client, 0xFFFFFFFF);
    gfx::TextFormat f;
    f.wrap = true;
    canvas.DrawText(m_text, gfx::Font::Desktop(), 0xFF000000, {client.left + 2, client.top + 2, client.right - 2, client.bottom - 2}, f);
}

// ---- WebView ----

HeadlessBackend::WebView::WebView(HeadlessBackend& owner, HWND host, NativeEvents events)
    : HeadlessView(owner.m_webViews, host, std::move(events)) {}
// Nothing is really loaded: the caller decides when loading ends, and the host is told the address
// last given to LoadUri.
void HeadlessBackend::WebView::FinishLoad() {
    if (m_events.loaded) m_events.loaded(m_uri);
}
// The view keeps its current address; what to do with the new one is left to the host's callback.
void HeadlessBackend::WebView::RequestNewWindow(const std::string& uri) {
    if (m_events.newWindow) m_events.newWindow(uri);
}
void HeadlessBackend::WebView::Paint(gfx::Canvas& canvas, const Rect& client) {
    canvas.FillRect(client, 0xFFFFFFFF);
    // The address is drawn in place of a page, so a rendered picture shows where the view sits and
    // what it was asked to load.
    canvas.DrawText(m_uri, gfx::Font::Desktop(), 0xFF000080, client);
}

}  // namespace qv::win
