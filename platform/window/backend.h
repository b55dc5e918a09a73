// The native side of the window layer. The WindowSystem keeps the tree and the messages; a
// Backend gives it a clock, a way to wait for events, native top-level windows and native child
// views (entry, rich-text view, web view). Two backends exist: GtkBackend (gtk_backend.h) for
// the programs and HeadlessBackend (headless.h) for tests and headless rendering.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/window/messages.h"

namespace qv::gfx {
class Canvas;
class Font;
class Image;
}  // namespace qv::gfx

namespace qv::win {

class WindowSystem;
struct RichDocument;

// A native child view that sits over a window of the tree (its host) and follows its place.
class NativeView {
public:
    virtual ~NativeView() = default;
    // area: the host's area in its top-level window's client coordinates; visible: the host and
    // every ancestor are visible.
    virtual void Place(const Rect& area, bool visible) = 0;
    virtual void Focus() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    // Headless views draw themselves here (called from the host's WM_PAINT); native ones draw
    // on their own and ignore it.
    virtual void Paint(gfx::Canvas& canvas, const Rect& client) { (void)canvas, (void)client; }
};

// A one-line text entry with the desktop's input methods and clipboard.
class NativeEdit : public NativeView {
public:
    virtual void SetText(const std::string& utf8) = 0;
    virtual std::string GetText() const = 0;
    virtual void SetReadOnly(bool readOnly) = 0;
    virtual void SetPassword(bool password) = 0;
    virtual void SetMaxLength(int characters) = 0;  // 0: no limit
    virtual void SetFont(const gfx::Font& font) = 0;
    virtual void SetColors(std::uint32_t textArgb, std::uint32_t backArgb) = 0;
};

// A read-only view of a rich-text document, links clickable.
class NativeTextView : public NativeView {
public:
    virtual void SetDocument(const RichDocument& document) = 0;
    virtual std::string GetPlainText() const = 0;
};

// An embedded web page.
class NativeWebView : public NativeView {
public:
    virtual void LoadUri(const std::string& uri) = 0;
    virtual std::string CurrentUri() const = 0;
};

// What a native view tells its host. Each callback runs on the loop's thread; unset ones are
// ignored.
struct NativeEvents {
    std::function<void()> changed;                         // the entry's text changed
    std::function<void(bool focused)> focus;               // the view took or lost the focus
    std::function<void(const std::string& url)> link;      // a link of the text view was clicked
    std::function<void(const std::string& uri)> loaded;    // the page finished loading
    // The page asked for a new window (a target=_blank link, window.open). The request is always
    // cancelled; the host decides what to do with the address.
    std::function<void(const std::string& uri)> newWindow;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Steady milliseconds of this backend's clock.
    virtual std::uint64_t NowMs() = 0;
    // Waits until there may be work (input, a posted message, a timer due in timeoutMs; UINT64_MAX
    // waits without limit). False when no work can ever come (the headless backend with an
    // empty script): the loop then ends.
    virtual bool WaitForWork(WindowSystem& system, std::uint64_t timeoutMs) = 0;
    // Any thread: makes a running WaitForWork return.
    virtual void Wake() = 0;
    // Runs the native events, drawing and layout that are ready now, without waiting. The loop
    // calls it before each timer it fires, so timers whose handlers take longer than their
    // period never starve the platform (as timer messages come last on the original platform).
    virtual void DispatchReady(WindowSystem& system) { (void)system; }
    // A descriptor the system watches (WatchReadable): WaitForWork must also return when it
    // becomes readable. The headless backend never blocks on the outside world and ignores it.
    virtual void WatchDescriptor(int fd, bool watch) {
        (void)fd;
        (void)watch;
    }

    // Top-level windows, by the handle of the tree. screen: the window's area on the screen.
    virtual bool CreateTopLevel(WindowSystem& system, HWND top, const Rect& screen, HWND owner) = 0;
    virtual void DestroyTopLevel(HWND top) = 0;
    virtual void SetTopLevelGeometry(HWND top, const Rect& screen) = 0;
    virtual void ShowTopLevel(HWND top, bool visible) = 0;
    virtual void Iconify(HWND top, bool iconic) = 0;
    virtual void RaiseTopLevel(HWND top) = 0;
    virtual void SetTitle(HWND top, const std::string& title) = 0;
    virtual void SetIcons(HWND top, const gfx::Image* big, const gfx::Image* small) = 0;
    virtual void SetUrgent(HWND top, bool urgent) = 0;
    virtual void SetInputEnabled(HWND top, bool enabled) = 0;
    // The user drags the window with the pointer from where it was pressed.
    virtual void BeginMoveDrag(HWND top) = 0;
    // Part of the window must be repainted: the backend calls WindowSystem::PaintTopLevel soon
    // (GTK: from its draw signal; headless: when the loop is idle or a test asks).
    virtual void RequestPaint(HWND top, const Rect& area) = 0;
    // The colour key of the window changed; the shape follows the next paint.
    virtual void ShapeChanged(HWND top) = 0;

    // Native child views over the host window; null when this backend cannot make one.
    virtual std::unique_ptr<NativeEdit> CreateEdit(HWND host, NativeEvents events) = 0;
    virtual std::unique_ptr<NativeTextView> CreateTextView(HWND host, NativeEvents events) = 0;
    virtual std::unique_ptr<NativeWebView> CreateWebView(HWND host, NativeEvents events) = 0;
};

}  // namespace qv::win
