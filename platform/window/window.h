// The window layer: a tree of windows that talk in numbered messages, with a posted queue,
// timers, invalidation and painting, hit testing, mouse capture, hover and leave tracking,
// keyboard focus and modal loops. The launcher's dialogs and skinned controls and the
// collector's window are written on it the way they were written on the platform's windows:
// a window object overrides WindowProc, handles the messages it knows and hands the rest to
// DefWindowProc.
//
// Ownership. The WindowSystem keeps the tree (positions, styles, texts, invalid areas) by
// handle; it never owns the Window objects. A Window object belongs to whoever made it, as
// with the platform: a control may delete itself in OnFinalMessage, which runs once its window
// is gone. A handle is never reused, so a message posted to a window that has since been
// destroyed is dropped, not delivered to a stranger.
//
// Threads. Everything runs on the thread that runs the loop (the user-interface thread), except
// PostMessage, PostQuitMessage and WindowSystem::Wake, which any thread may call.
//
// Backends. The native side (top-level windows on a display, the clock and the wait for events,
// native children such as the entry and the web view) is a Backend: GTK 3 in the programs, the
// headless backend (cairo surfaces, manual clock, scripted input) in tests. Both paint through
// the same PaintTopLevel into a backing surface per top-level window.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/window/messages.h"

namespace qv::gfx {
class Canvas;
class Image;
}  // namespace qv::gfx

namespace qv::win {

class WindowSystem;
class Backend;

// A window object. Derive, override WindowProc, pass what you do not handle to DefWindowProc.
class Window {
public:
    Window() = default;
    // A window object destroyed while its window still exists takes the window down first; the
    // children get their messages, this object gets none (it is half destroyed already).
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Creates the window. parent kNoWindow (or style without WS_CHILD) makes a top-level window;
    // a top-level window with a parent handle is owned by it (above it, disabled by its modal
    // dialogs, destroyed with it). rect: in the parent's client coordinates, on the screen for a
    // top-level window. Sends WM_CREATE (-1 fails the create: the window is taken down again
    // with WM_DESTROY and WM_NCDESTROY but without OnFinalMessage, since the caller still holds
    // the object), then WM_SIZE and WM_MOVE. False also when the backend cannot make the
    // native window, or this object already has a window.
    bool Create(WindowSystem& system, HWND parent, const Rect& rect, const std::string& text,
                std::uint32_t style = WS_CHILD | WS_VISIBLE, int id = 0);

    HWND Handle() const { return m_hwnd; }
    WindowSystem* System() const { return m_system; }
    explicit operator bool() const { return m_hwnd != kNoWindow; }

    // The message map.
    virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    // Called after WM_NCDESTROY, when Handle() is already kNoWindow. May delete this.
    virtual void OnFinalMessage(HWND hwnd);
    // The default handling: WM_CLOSE destroys the window (a dialog gets WM_COMMAND IDCANCEL),
    // WM_NCLBUTTONDOWN with HTCAPTION on a top-level window starts the user's move-drag,
    // WM_SYSCOMMAND minimises, restores or closes, WM_NCHITTEST answers HTCLIENT,
    // WM_ERASEBKGND fills with the background colour when one is set, WM_SETTEXT/WM_GETTEXT
    // keep the text. Everything else: 0.
    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    // The tail of a dialog's message map: a notification from one of its controls goes back to
    // that control (WindowSystem::ReflectNotifications), everything else to DefWindowProc.
    LRESULT ReflectOrDefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

    // Shortcuts for the calls of the WindowSystem on this window.
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    bool PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    bool DestroyWindow();
    bool ShowWindow(int cmd);
    bool EnableWindow(bool enable);
    bool IsWindowVisible() const;
    bool IsWindowEnabled() const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    Rect GetClientRect() const;
    Rect GetWindowRect() const;  // on the screen
    bool MoveWindow(int x, int y, int width, int height, bool repaint = true);
    bool SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
    void Invalidate(bool erase = true);
    void InvalidateRect(const Rect* rect, bool erase = true);
    HWND GetParent() const;
    HWND GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    UINT SetTimer(UINT id, UINT ms);
    bool KillTimer(UINT id);

private:
    friend class WindowSystem;
    HWND m_hwnd = kNoWindow;
    WindowSystem* m_system = nullptr;
};

// A dialog: a window that gets WM_INITDIALOG after it is created, ends a modal loop with
// EndDialog, and turns WM_CLOSE, Escape and Enter into WM_COMMAND IDCANCEL and IDOK.
class Dialog : public Window {
public:
    // Runs the dialog modally: creates it as a top-level window owned by owner (owner disabled
    // meanwhile), sends WM_INITDIALOG, runs a nested loop until EndDialog, destroys the window,
    // enables the owner again and returns EndDialog's result. -1 when the window could not be
    // made or was destroyed without EndDialog; 0 when WM_QUIT ended the loop (the quit stays
    // pending for the outer loop).
    int DoModal(WindowSystem& system, HWND owner, const Rect& rect, const std::string& title);
    // Modeless: creates the dialog (as a child when style has WS_CHILD) and sends WM_INITDIALOG.
    bool CreateDialog(WindowSystem& system, HWND parent, const Rect& rect, const std::string& title,
                      std::uint32_t style = WS_VISIBLE);
    bool EndDialog(int result);
};

using TimerProc = std::function<void(HWND hwnd, UINT id)>;

// The process's windows.
class WindowSystem {
public:
    explicit WindowSystem(Backend& backend);
    ~WindowSystem();  // destroys every window that is left (top-level ones in creation order)
    WindowSystem(const WindowSystem&) = delete;
    WindowSystem& operator=(const WindowSystem&) = delete;

    Backend& GetBackend() { return m_backend; }

    // ---- the tree ----
    bool IsWindow(HWND h) const;
    Window* FromHandle(HWND h) const;
    HWND GetParent(HWND h) const;       // the parent of a child, the owner of a top-level window
    HWND GetTopLevel(HWND h) const;     // the top-level window a window sits in
    bool IsTopLevel(HWND h) const;
    bool IsDialog(HWND h) const;
    std::vector<HWND> Children(HWND h) const;  // bottom of the z-order first
    std::vector<HWND> TopLevelWindows() const;  // bottom first
    HWND GetDlgItem(HWND parent, int id) const;  // the first direct child with that id
    int GetDlgCtrlID(HWND h) const;
    std::uint32_t GetStyle(HWND h) const;
    bool DestroyWindow(HWND h);
    // A native view that sits over h and follows its place and visibility (null: none). The view
    // belongs to the caller and must outlive the attachment.
    void AttachNative(HWND h, class NativeView* view);

    // ---- messages ----
    // Calls the window's WindowProc at once; 0 when there is no such window.
    LRESULT SendMessage(HWND h, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues the message (any thread). False when h names no window (checked again on delivery).
    bool PostMessage(HWND h, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    // Ends every loop; the outermost RunMessageLoop returns code. Any thread.
    void PostQuitMessage(int code);
    bool QuitPosted() const;
    // Wakes the loop from another thread (PostMessage does this itself).
    void Wake();

    // Sends the notifications a dialog reflects (WM_COMMAND and WM_HSCROLL/WM_VSCROLL and the
    // WM_CTLCOLOR messages with a control handle in lParam, WM_NOTIFY to NMHDR::hwndFrom,
    // WM_DRAWITEM/WM_MEASUREITEM/WM_DELETEITEM/WM_COMPAREITEM with wParam not 0 to the child of
    // that id, WM_PARENTNOTIFY) back to the control as OCM__BASE + msg. handled: whether it was
    // such a message for an existing control; the result is the control's answer.
    LRESULT ReflectNotifications(HWND parent, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);

    // ---- loops ----
    // Runs until WM_QUIT (returns its code) or, with the headless backend, until there is no
    // work left (returns -1).
    int RunMessageLoop();
    // Runs the loop until done() holds, a quit is posted or the backend has no more work. True
    // when done() held.
    bool RunUntil(const std::function<bool()>& done);
    // Delivers every posted message and every due timer, and paints; no waiting.
    void ProcessPending();
    bool EndDialog(HWND dialog, int result);
    // The innermost running modal dialog, kNoWindow when none.
    HWND ActiveModal() const;

    // ---- geometry and state ----
    bool ShowWindow(HWND h, int cmd);  // returns whether it was visible before
    bool IsWindowVisible(HWND h) const;  // itself and every ancestor
    bool EnableWindow(HWND h, bool enable);  // returns whether it was disabled before
    bool IsWindowEnabled(HWND h) const;
    bool IsIconic(HWND h) const;
    void SetWindowText(HWND h, const std::string& text);
    std::string GetWindowText(HWND h) const;
    Rect GetClientRect(HWND h) const;
    Rect GetWindowRect(HWND h) const;  // on the screen
    Rect GetRectInParent(HWND h) const;  // relative to the parent's client area (screen for top-level)
    Point ClientToScreen(HWND h, Point p) const;
    Point ScreenToClient(HWND h, Point p) const;
    // Moves, sizes and restacks. WM_MOVE when the position changed, WM_SIZE only when the size
    // changed. insertAfter: HWND_TOP, HWND_BOTTOM or a sibling (placed just above it).
    bool SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
    bool MoveWindow(HWND h, int x, int y, int width, int height, bool repaint = true);
    // The colour DefWindowProc erases with (ARGB; 0 leaves the background alone).
    void SetBackgroundColor(HWND h, std::uint32_t argb);
    // A display-only window lets the pointer through, as a system static control does:
    // DefWindowProc answers WM_NCHITTEST with HTTRANSPARENT, so moves and clicks over it go to
    // the window below (its parent).
    void SetPointerTransparent(HWND h, bool transparent);
    // Pixels of a top-level window painted in key's colour (RGB) become holes in its shape.
    void SetColorKey(HWND top, std::uint32_t argb);
    std::uint32_t GetColorKey(HWND top) const;  // 0: none
    // Icons of a top-level window (big and small), urgency and the user's move-drag.
    void SetIcons(HWND top, std::shared_ptr<gfx::Image> big, std::shared_ptr<gfx::Image> small);
    void FlashWindow(HWND top, bool urgent);

    // ---- painting ----
    void InvalidateRect(HWND h, const Rect* rect, bool erase);
    // Paints what is invalid in h's top-level window now.
    void UpdateWindow(HWND h);
    // During WM_PAINT of h: the canvas to draw on (the same pointer as WM_PAINT's wParam), in
    // h's client coordinates and clipped to the invalid area; paintRect gets that area. Null
    // outside WM_PAINT of h.
    gfx::Canvas* BeginPaint(HWND h, Rect* paintRect = nullptr);
    // The backing surface of a top-level window (what the screen shows), painted up to date.
    cairo_surface_t* BackingSurface(HWND top);
    // For backends: paints the invalid part of a top-level window into its backing surface.
    // Returns the area painted (empty when nothing was invalid).
    Rect PaintTopLevel(HWND top);
    bool NeedsPaint(HWND top) const;
    // How often the top-level's backing surface has been painted (by whoever asked), so a
    // backend can tell that what it derived from the surface (a colour-key shape) is stale.
    std::uint64_t PaintCount(HWND top) const;

    // ---- timers ----
    // Starts or restarts the timer (h, id): every ms milliseconds WM_TIMER with wParam id goes
    // to h, or proc is called instead when given. h kNoWindow: a thread timer whose id the
    // system picks (returned). 0 when h names no window.
    UINT SetTimer(HWND h, UINT id, UINT ms, TimerProc proc = {});
    bool KillTimer(HWND h, UINT id);
    bool HasTimer(HWND h, UINT id) const;
    std::uint64_t NowMs() const;
    // Milliseconds until the next timer or hover check is due (0: due now); UINT64_MAX: none.
    std::uint64_t MsUntilNextTimer() const;
    // Fires everything due at the backend's current time, in due order. True when one fired.
    bool FireDueTimers();

    // ---- descriptors ----
    // Calls onReadable on the loop's thread (in every loop, modal ones too) whenever fd has
    // something to read, so a socket is served when a peer speaks instead of by polling. The
    // callback should take what is there; it is called again while fd stays readable.
    void WatchReadable(int fd, std::function<void()> onReadable);
    void StopWatching(int fd);
    // Runs the callback of one watched descriptor that is readable now. True when one ran.
    bool FireReadableWatches();

    // ---- input ----
    HWND SetCapture(HWND h);  // returns the previous capture
    bool ReleaseCapture();
    HWND GetCapture() const;
    HWND SetFocus(HWND h);  // returns the previous focus
    HWND GetFocus() const;
    HWND GetActiveWindow() const;
    // Asks for WM_MOUSELEAVE when the pointer leaves h and WM_MOUSEHOVER when it rests in h for
    // hoverMs (HOVER_DEFAULT: 400). TME_CANCEL ends the tracking. Both end after one message.
    bool TrackMouseEvent(HWND h, UINT flags, UINT hoverMs = HOVER_DEFAULT);
    Point GetCursorPos() const;  // on the screen, where the pointer was last seen
    // The window that gets mouse input at a point of a top-level window's client area: the
    // topmost visible child containing it whose WM_NCHITTEST is not HTTRANSPARENT; a disabled
    // child hands the point to its parent.
    HWND HitTest(HWND top, Point client) const;
    // For backends and scripts: mouse input at a point of a top-level window's client area. A
    // button press on a point whose WM_NCHITTEST answers HTCAPTION becomes WM_NCLBUTTONDOWN.
    void DispatchMouse(HWND top, UINT msg, Point client, WPARAM keys = 0, int wheelDelta = 0);
    // The pointer left a top-level window.
    void DispatchPointerLeave(HWND top);
    // Key input for the focus window (WM_KEYDOWN, WM_KEYUP, WM_CHAR). In a dialog, Escape sends
    // WM_COMMAND IDCANCEL and Enter IDOK to the dialog.
    void DispatchKey(UINT msg, WPARAM key);
    // The native top-level window asked to close (the close box): WM_SYSCOMMAND SC_CLOSE.
    void DispatchCloseRequest(HWND top);
    // The backend moved, iconified or restored a top-level window itself.
    void DispatchTopLevelMoved(HWND top, Point screen);
    void DispatchIconic(HWND top, bool iconic);

private:
    friend class Window;
    friend class Dialog;
    struct Node;
    struct Timer;
    struct Posted {
        HWND hwnd;
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };
    struct Tracking {
        HWND hwnd = kNoWindow;
        UINT flags = 0;
        UINT hoverMs = 0;
        std::uint64_t hoverDue = 0;
    };
    struct PaintContext {
        HWND hwnd;
        gfx::Canvas* canvas;
        Rect area;
    };

    Node* Find(HWND h) const;
    bool CreateWindowFor(Window& w, HWND parent, const Rect& rect, const std::string& text,
                         std::uint32_t style, int id, bool dialog);
    void DestroyPhase1(HWND h);
    void DestroyPhase2(HWND h);
    void DetachObject(Window& w);
    void Unlink(HWND h);
    Rect RectInTop(HWND h) const;      // h's area in its top-level window's client coordinates
    Rect VisibleRectInTop(HWND h) const;
    void InvalidateTopArea(HWND top, const Rect& area);
    void PaintNode(HWND h, gfx::Canvas& canvas, const Rect& dirty, const Rect& clip, bool all);
    bool DispatchOnePosted();
    bool RunOnce();
    HWND HitTestIn(HWND h, Point pInH) const;
    void UpdateTracking(HWND target);
    void EnsureBacking(HWND top);

    Backend& m_backend;
    std::unordered_map<HWND, std::unique_ptr<Node>> m_nodes;
    std::vector<HWND> m_topLevels;  // z-order, bottom first
    HWND m_nextHandle = 2;          // 0 and 1 never name a window
    mutable std::mutex m_postMutex;
    std::deque<Posted> m_posted;
    bool m_quit = false;
    int m_quitCode = 0;
    std::vector<std::unique_ptr<Timer>> m_timers;
    struct FdWatch {
        int fd;
        std::function<void()> onReadable;
    };
    std::vector<FdWatch> m_fdWatches;
    UINT m_nextThreadTimer = 0x7FFF0000;
    std::uint64_t m_timerSequence = 0;
    HWND m_capture = kNoWindow;
    HWND m_focus = kNoWindow;
    HWND m_active = kNoWindow;
    HWND m_pointerTop = kNoWindow;
    HWND m_pointerTarget = kNoWindow;
    Point m_cursor;
    Tracking m_tracking;
    struct ModalState {
        HWND hwnd;
        bool ended;
        int result;
    };
    std::vector<ModalState> m_modalStack;  // innermost last
    std::vector<PaintContext> m_paintStack;
};

}  // namespace qv::win
