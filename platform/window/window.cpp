/*
 * Implements a Win32-style window tree with messages, timers, painting and input routing on top of
 * a replaceable Backend. Native events enter through the Dispatch functions, which choose a target
 * by hit test, capture, focus or modal stack and hand over with SendMessage, a direct call of the
 * target's WindowProc. Posted messages, watched descriptors and timers wait until RunOnce takes
 * them one at a time; RunUntil repeats that for the main loop and for modal dialogs. Invalidation
 * only collects a dirty area per top-level window, which PaintTopLevel later redraws into a cairo
 * surface. The post queue and quit state are guarded by m_postMutex; the tree, timers and input
 * state have no lock and belong to the thread running the loop.
 */
#include "platform/window/window.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "platform/window/backend.h"
#include "platform/window/gfx.h"

namespace qv::win {

// State of one window, owned by m_nodes and looked up by handle. Any message may run a handler
// that destroys the window, so a Node pointer must not be used after SendMessage without a new
// Find; code here repeats Find for that reason.
struct WindowSystem::Node {
    HWND hwnd = kNoWindow;
    // Null once the Window object has gone; SendMessage then returns 0 for this handle while the
    // node is still being taken down.
    Window* object = nullptr;
    HWND parent = kNoWindow;  // children: the parent; top-level windows: the owner
    bool topLevel = false;
    bool dialog = false;
    std::vector<HWND> children;  // bottom first
    Rect rect;                   // in the parent's client area; top-level: on the screen
    std::uint32_t style = 0;
    std::string text;
    int id = 0;
    bool iconic = false;
    // Set by DestroyPhase1 and never cleared; it makes a nested DestroyWindow on the same handle
    // return false instead of running the teardown twice.
    bool destroying = false;
    bool noFinalMessage = false;
    // Keeps growing while the window is hidden or clipped away, and is emptied when PaintNode
    // draws the window.
    Rect invalid;  // client coordinates
    bool erase = false;
    // Zero means no background: the default WM_ERASEBKGND then fills nothing and returns 0.
    std::uint32_t background = 0;
    bool pointerTransparent = false;
    std::uint32_t colorKey = 0;
    // Owned by the node but released by hand, in Unlink and when EnsureBacking replaces it.
    cairo_surface_t* backing = nullptr;  // top-level only
    Rect dirty;                          // top-level only, client coordinates
    std::uint64_t paints = 0;            // top-level only: how often its backing was painted
    std::shared_ptr<gfx::Image> bigIcon, smallIcon;
    // Borrowed pointer; Unlink drops it without deleting the view.
    NativeView* native = nullptr;
};

// A timer is keyed by window and id together. The due time is in milliseconds on the backend's
// clock, and sequence decides between timers due at the same moment.
struct WindowSystem::Timer {
    HWND hwnd;
    UINT id;
    UINT ms;
    TimerProc proc;
    std::uint64_t due;
    std::uint64_t sequence;
};


// ---------------- Window ----------------

Window::~Window() {
    // The handle is tested first because it returns to kNoWindow when the window is destroyed.
    // That covers an object outliving its WindowSystem, whose destructor destroys the remaining
    // windows, so m_system is not followed then.
    if (m_hwnd != kNoWindow && m_system) m_system->DetachObject(*this);
}

bool Window::Create(WindowSystem& system, HWND parent, const Rect& rect, const std::string& text,
                    std::uint32_t style, int id) {
    return system.CreateWindowFor(*this, parent, rect, text, style, id, false);
}

LRESULT Window::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) { return DefWindowProc(msg, wParam, lParam); }

void Window::OnFinalMessage(HWND) {}

// Gives the control that caused a notification the first say. Handled means only that a control
// was found and sent the reflected message; its result is returned even if the control ignored it.
LRESULT Window::ReflectOrDefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    bool handled = false;
    const LRESULT reflected = m_system ? m_system->ReflectNotifications(m_hwnd, msg, wParam, lParam, handled) : 0;
    if (handled) return reflected;
    return DefWindowProc(msg, wParam, lParam);
}

// Default behaviour for messages a WindowProc does not consume. It answers 0 when the object has
// no live window, so it can still be called after a handler has destroyed the window.
LRESULT Window::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowSystem* ws = m_system;
    HWND h = m_hwnd;
    if (!ws || h == kNoWindow) return 0;
    WindowSystem::Node* node = ws->Find(h);
    if (!node) return 0;
    switch (msg) {
        case WM_CLOSE:
            // A dialog is not destroyed by a close request; it receives the same IDCANCEL command
            // as from its cancel button, so its own handler decides, usually through EndDialog.
            if (node->dialog)
                ws->SendMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            else
                ws->DestroyWindow(h);
            return 0;
        case WM_SYSCOMMAND:
            // The low four bits are not part of the command in Win32, so they are masked off:
            // 0xF063 becomes 0xF060 before the comparison.
            switch (wParam & 0xFFF0) {
                case SC_MINIMIZE: ws->ShowWindow(ws->GetTopLevel(h), SW_MINIMIZE); break;
                case SC_RESTORE: ws->ShowWindow(ws->GetTopLevel(h), SW_RESTORE); break;
                case SC_CLOSE: ws->SendMessage(h, WM_CLOSE, 0, 0); break;
                default: break;
            }
            return 0;
        case WM_NCLBUTTONDOWN:
            // DispatchMouse sends this after a window answered HTCAPTION to the hit test. The
            // backend then carries out the move, and only for a top-level window.
            if (static_cast<LRESULT>(wParam) == HTCAPTION && node->topLevel) ws->m_backend.BeginMoveDrag(h);
            return 0;
        case WM_NCHITTEST:
            return node->pointerTransparent ? HTTRANSPARENT : HTCLIENT;
        case WM_ERASEBKGND:
            // For painting messages wParam carries the gfx::Canvas pointer. Its origin is already
            // the window's client origin, so the client rectangle can be filled as it is.
            if (node->background != 0 && wParam) {
                auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam);
                canvas->FillRect(ws->GetClientRect(h), node->background);
                return 1;
            }
            return 0;
        case WM_SETTEXT:
            node->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
            if (node->topLevel) ws->m_backend.SetTitle(h, node->text);
            return 1;
        case WM_GETTEXT:
            // Unlike Win32, lParam points to a std::string and wParam is no buffer size. An
            // override that answers WM_GETTEXT must write to the same type, since GetWindowText
            // passes one.
            if (lParam) *reinterpret_cast<std::string*>(lParam) = node->text;
            return static_cast<LRESULT>(node->text.size());
        default:
            return 0;
    }
}

LRESULT Window::SendMessage(UINT msg, WPARAM w, LPARAM l) { return m_system ? m_system->SendMessage(m_hwnd, msg, w, l) : 0; }
bool Window::PostMessage(UINT msg, WPARAM w, LPARAM l) { return m_system && m_system->PostMessage(m_hwnd, msg, w, l); }
bool Window::DestroyWindow() { return m_system && m_system->DestroyWindow(m_hwnd); }
bool Window::ShowWindow(int cmd) { return m_system && m_system->ShowWindow(m_hwnd, cmd); }
bool Window::EnableWindow(bool e) { return m_system && m_system->EnableWindow(m_hwnd, e); }
bool Window::IsWindowVisible() const { return m_system && m_system->IsWindowVisible(m_hwnd); }
bool Window::IsWindowEnabled() const { return m_system && m_system->IsWindowEnabled(m_hwnd); }
void Window::SetWindowText(const std::string& t) {
    if (m_system) m_system->SetWindowText(m_hwnd, t);
}
std::string Window::GetWindowText() const { return m_system ? m_system->GetWindowText(m_hwnd) : std::string(); }
Rect Window::GetClientRect() const { return m_system ? m_system->GetClientRect(m_hwnd) : Rect{}; }
Rect Window::GetWindowRect() const { return m_system ? m_system->GetWindowRect(m_hwnd) : Rect{}; }
bool Window::MoveWindow(int x, int y, int w, int h, bool repaint) {
    return m_system && m_system->MoveWindow(m_hwnd, x, y, w, h, repaint);
}
bool Window::SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) {
    return m_system && m_system->SetWindowPos(m_hwnd, after, x, y, cx, cy, flags);
}
void Window::Invalidate(bool erase) { InvalidateRect(nullptr, erase); }
void Window::InvalidateRect(const Rect* r, bool erase) {
    if (m_system) m_system->InvalidateRect(m_hwnd, r, erase);
}
HWND Window::GetParent() const { return m_system ? m_system->GetParent(m_hwnd) : kNoWindow; }
HWND Window::GetDlgItem(int id) const { return m_system ? m_system->GetDlgItem(m_hwnd, id) : kNoWindow; }
int Window::GetDlgCtrlID() const { return m_system ? m_system->GetDlgCtrlID(m_hwnd) : 0; }
UINT Window::SetTimer(UINT id, UINT ms) { return m_system ? m_system->SetTimer(m_hwnd, id, ms) : 0; }
bool Window::KillTimer(UINT id) { return m_system && m_system->KillTimer(m_hwnd, id); }

// ---------------- Dialog ----------------

int Dialog::DoModal(WindowSystem& system, HWND owner, const Rect& rect, const std::string& title) {
    // An object that already has a window cannot be run again; -1 is also the result when creation
    // fails or the window goes away without EndDialog.
    if (Handle() != kNoWindow) return -1;
    // Only an owner that was enabled is disabled here and enabled again later. With nested dialogs
    // on one owner, the inner one finds it disabled and leaves it so for the outer one.
    const bool ownerWasEnabled = owner != kNoWindow && system.IsWindowEnabled(owner);
    if (ownerWasEnabled) system.EnableWindow(owner, false);
    if (!system.CreateWindowFor(*this, owner, rect, title, WS_VISIBLE, 0, true)) {
        if (ownerWasEnabled) system.EnableWindow(owner, true);
        return -1;
    }
    const HWND h = Handle();
    // Pushed before WM_INITDIALOG, so that a handler calling EndDialog from there finds the entry
    // and the loop below ends at its first check.
    system.m_modalStack.push_back({h, false, 0});
    // Looks the entry up anew each time, because a nested DoModal pushes to the same vector and
    // may move its elements; a reference kept across the loop could dangle.
    auto state = [&system, h]() -> WindowSystem::ModalState& {
        for (auto& e : system.m_modalStack)
            if (e.hwnd == h) return e;
        std::abort();  // the entry lives until this function removes it
    };
    system.SendMessage(h, WM_INITDIALOG, 0, 0);
    if (system.IsWindow(h) && !state().ended) system.SetFocus(h);
    // Also returns when a quit has been posted or the backend can no longer wait, so the dialog
    // may still exist and be unfinished afterwards.
    system.RunUntil([&] { return state().ended || !system.IsWindow(h); });
    // Copied before the entry is erased, as the result is needed at the end.
    const WindowSystem::ModalState done = state();
    auto& stack = system.m_modalStack;
    stack.erase(std::remove_if(stack.begin(), stack.end(), [h](const auto& e) { return e.hwnd == h; }), stack.end());
    // The owner takes input again before the dialog goes, so the focus can return to it.
    if (ownerWasEnabled && system.IsWindow(owner)) system.EnableWindow(owner, true);
    // EndDialog only marks the entry; the window itself is destroyed here.
    if (system.IsWindow(h)) system.DestroyWindow(h);
    if (done.ended) return done.result;
    // The quit flag is left set, so the loops further out end as well.
    if (system.QuitPosted()) return 0;
    return -1;
}

bool Dialog::CreateDialog(WindowSystem& system, HWND parent, const Rect& rect, const std::string& title,
                          std::uint32_t style) {
    // The dialog flag gives the default WM_CLOSE and the Escape and Return keys their dialog
    // meaning. Without an entry on the modal stack the call returns at once, and EndDialog later
    // hides the window instead of ending a loop.
    if (!system.CreateWindowFor(*this, parent, rect, title, style, 0, true)) return false;
    system.SendMessage(Handle(), WM_INITDIALOG, 0, 0);
    return true;
}

bool Dialog::EndDialog(int result) { return System() && System()->EndDialog(Handle(), result); }

// ---------------- WindowSystem: tree ----------------

WindowSystem::WindowSystem(Backend& backend) : m_backend(backend) {}

WindowSystem::~WindowSystem() {
    // Works on a copy, since each DestroyWindow edits m_topLevels and may take owned windows
    // along. A handle from the copy that is already gone makes DestroyWindow return false.
    for (HWND top : std::vector<HWND>(m_topLevels)) DestroyWindow(top);
}

WindowSystem::Node* WindowSystem::Find(HWND h) const {
    auto it = m_nodes.find(h);
    return it == m_nodes.end() ? nullptr : it->second.get();
}

bool WindowSystem::IsWindow(HWND h) const { return Find(h) != nullptr; }
Window* WindowSystem::FromHandle(HWND h) const {
    Node* n = Find(h);
    return n ? n->object : nullptr;
}
HWND WindowSystem::GetParent(HWND h) const {
    Node* n = Find(h);
    return n ? n->parent : kNoWindow;
}
HWND WindowSystem::GetTopLevel(HWND h) const {
    Node* n = Find(h);
    while (n && !n->topLevel) n = Find(n->parent);
    return n ? n->hwnd : kNoWindow;
}
bool WindowSystem::IsTopLevel(HWND h) const {
    Node* n = Find(h);
    return n && n->topLevel;
}
bool WindowSystem::IsDialog(HWND h) const {
    Node* n = Find(h);
    return n && n->dialog;
}
// Returns a copy, so callers may create or destroy children while they walk it.
std::vector<HWND> WindowSystem::Children(HWND h) const {
    Node* n = Find(h);
    return n ? n->children : std::vector<HWND>{};
}
std::vector<HWND> WindowSystem::TopLevelWindows() const { return m_topLevels; }
// Searches direct children only, from the bottom up; if two share an id, the lower one is
// returned.
HWND WindowSystem::GetDlgItem(HWND parent, int id) const {
    Node* n = Find(parent);
    if (!n) return kNoWindow;
    for (HWND c : n->children) {
        Node* cn = Find(c);
        if (cn && cn->id == id) return c;
    }
    return kNoWindow;
}
int WindowSystem::GetDlgCtrlID(HWND h) const {
    Node* n = Find(h);
    return n ? n->id : 0;
}
std::uint32_t WindowSystem::GetStyle(HWND h) const {
    Node* n = Find(h);
    return n ? n->style : 0;
}

void WindowSystem::AttachNative(HWND h, NativeView* view) {
    Node* n = Find(h);
    if (!n) return;
    n->native = view;
    // The view is brought in line with the window at once; later changes reach it through
    // ShowWindow, SetWindowPos and EnableWindow.
    if (view) {
        view->Place(RectInTop(h), IsWindowVisible(h));
        view->SetEnabled(IsWindowEnabled(h));
    }
}

namespace {
// Places every native view of the subtree after its geometry or visibility changed.
void SyncNatives(WindowSystem& ws, HWND h, const std::function<void(HWND)>& place) {
    place(h);
    for (HWND c : ws.Children(h)) SyncNatives(ws, c, place);
}
}  // namespace

// Registers the node, creates the native window for a top-level one, then sends WM_CREATE, WM_SIZE
// and WM_MOVE in that order. It returns false if the window did not survive them.
bool WindowSystem::CreateWindowFor(Window& w, HWND parent, const Rect& rect, const std::string& text,
                                   std::uint32_t style, int id, bool dialog) {
    if (w.m_hwnd != kNoWindow) return false;
    // Without WS_CHILD the parent is merely the owner: the window is top-level, its rectangle is
    // in screen coordinates, and it is destroyed with its owner. WS_CHILD without a parent is
    // refused below.
    const bool child = (style & WS_CHILD) && parent != kNoWindow;
    if (parent != kNoWindow && !IsWindow(parent)) return false;
    if ((style & WS_CHILD) && parent == kNoWindow) return false;
    // Handles only count up and a failed creation uses one too, so an old handle never comes to
    // mean a new window.
    const HWND h = m_nextHandle++;
    auto node = std::make_unique<Node>();
    node->hwnd = h;
    node->object = &w;
    node->parent = parent;
    node->topLevel = !child;
    node->dialog = dialog;
    // A negative size becomes zero with the corner kept: left 10 and right 4 are stored as left 10
    // and right 10.
    node->rect = {rect.left, rect.top, rect.left + std::max(0, rect.Width()), rect.top + std::max(0, rect.Height())};
    node->style = style;
    node->text = text;
    node->id = id;
    m_nodes[h] = std::move(node);
    if (child) {
        Find(parent)->children.push_back(h);
    } else {
        m_topLevels.push_back(h);
        // Done before the object learns its handle, so a refusal needs only the list entry and the
        // node removed and leaves the Window ready for another try.
        if (!m_backend.CreateTopLevel(*this, h, Find(h)->rect, parent)) {
            m_topLevels.pop_back();
            m_nodes.erase(h);
            return false;
        }
        m_backend.SetTitle(h, text);
    }
    // Must precede WM_CREATE, because the handler reaches its own window through these two
    // members, for instance to create children.
    w.m_hwnd = h;
    w.m_system = this;
    if (SendMessage(h, WM_CREATE, 0, 0) == -1) {
        // Suppresses OnFinalMessage, in which an override may delete the object; w is still
        // written to below. WM_DESTROY and WM_NCDESTROY are sent as usual.
        if (Node* n = Find(h)) n->noFinalMessage = true;
        DestroyWindow(h);
        w.m_hwnd = kNoWindow;
        return false;
    }
    // Each handler may destroy the window, hence the check after every message before the node is
    // read again.
    if (!IsWindow(h)) return false;
    const Rect r = Find(h)->rect;
    SendMessage(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(r.Width(), r.Height()));
    if (!IsWindow(h)) return false;
    SendMessage(h, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    if (!IsWindow(h)) return false;
    if (!child && (Find(h)->style & WS_VISIBLE)) m_backend.ShowTopLevel(h, true);
    InvalidateRect(h, nullptr, true);
    return true;
}

bool WindowSystem::DestroyWindow(HWND h) {
    Node* n = Find(h);
    // A window already being destroyed is refused, so a handler of WM_DESTROY may call
    // DestroyWindow on itself without harm.
    if (!n || n->destroying) return false;
    // Owned top-level windows go first, as their owner's life ends.
    for (HWND top : std::vector<HWND>(m_topLevels)) {
        Node* t = Find(top);
        if (t && top != h && t->parent == h) DestroyWindow(top);
    }
    // The handlers of the owned windows may have destroyed this one meanwhile.
    n = Find(h);
    if (!n || n->destroying) return false;
    // The area it covers is marked for redrawing while its geometry is still known; after Unlink
    // the rectangle could not be computed.
    if (!n->topLevel && IsWindowVisible(h)) {
        Rect area = VisibleRectInTop(h);
        InvalidateTopArea(GetTopLevel(h), area);
    }
    // Two passes fix the message order. For a parent P with a child C: WM_DESTROY to P, then C;
    // WM_NCDESTROY to C, then P. During WM_DESTROY a window thus still has its children.
    DestroyPhase1(h);
    DestroyPhase2(h);
    return true;
}

void WindowSystem::DestroyPhase1(HWND h) {
    Node* n = Find(h);
    if (!n || n->destroying) return;
    n->destroying = true;
    // An empty, hidden placement takes the native view off the screen before the handlers run.
    if (n->native) n->native->Place(Rect{}, false);
    SendMessage(h, WM_DESTROY, 0, 0);
    n = Find(h);
    if (!n) return;
    for (HWND c : std::vector<HWND>(n->children)) DestroyPhase1(c);
}

void WindowSystem::DestroyPhase2(HWND h) {
    Node* n = Find(h);
    if (!n) return;
    // Children first, on a copy, because each call removes its entry from the parent's list.
    for (HWND c : std::vector<HWND>(n->children)) DestroyPhase2(c);
    SendMessage(h, WM_NCDESTROY, 0, 0);
    n = Find(h);
    if (!n) return;
    // Both values are read before Unlink frees the node. The object is null if it was deleted
    // during WM_NCDESTROY, as DetachObject clears it.
    Window* object = n->object;
    const bool final = !n->noFinalMessage;
    // Unlinking and clearing the handle come before OnFinalMessage, so an override may delete the
    // object there: its destructor finds no window left to detach.
    Unlink(h);
    if (object) {
        object->m_hwnd = kNoWindow;
        if (final) object->OnFinalMessage(h);
    }
}

// Removes every reference the system holds to the handle: list entry, surface, timers, capture,
// focus, activation and mouse tracking. New state that stores a handle needs a line here. The node
// is freed at the end.
void WindowSystem::Unlink(HWND h) {
    Node* n = Find(h);
    if (!n) return;
    if (n->topLevel) {
        m_topLevels.erase(std::remove(m_topLevels.begin(), m_topLevels.end(), h), m_topLevels.end());
        m_backend.DestroyTopLevel(h);
        if (n->backing) cairo_surface_destroy(n->backing);
    } else if (Node* p = Find(n->parent)) {
        p->children.erase(std::remove(p->children.begin(), p->children.end(), h), p->children.end());
    }
    m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                  [h](const std::unique_ptr<Timer>& t) { return t->hwnd == h; }),
                   m_timers.end());
    if (m_capture == h) m_capture = kNoWindow;
    if (m_focus == h) m_focus = kNoWindow;
    if (m_active == h) m_active = kNoWindow;
    if (m_pointerTarget == h) m_pointerTarget = kNoWindow;
    if (m_pointerTop == h) m_pointerTop = kNoWindow;
    if (m_tracking.hwnd == h) m_tracking = {};
    m_nodes.erase(h);
}

void WindowSystem::DetachObject(Window& w) {
    Node* n = Find(w.m_hwnd);
    // Runs from the destructor of Window, when the derived part is already gone, so the window
    // must get no more messages. Its children still receive theirs. If destruction is already
    // under way, DestroyWindow refuses and clearing the pointer is what ends the delivery.
    if (n) n->object = nullptr;
    DestroyWindow(w.m_hwnd);
    w.m_hwnd = kNoWindow;
}

// ---------------- messages ----------------

LRESULT WindowSystem::SendMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    Node* n = Find(h);
    // Runs the handler before returning, on the calling thread. Zero is also the answer for an
    // unknown handle, so a caller cannot tell it from a handler's 0.
    if (!n || !n->object) return 0;
    return n->object->WindowProc(msg, wParam, lParam);
}

// May be called from another thread, so it touches only the locked queue and the wake-up. The
// handle is not checked, as m_nodes has no lock; true means queued, not that the window exists.
bool WindowSystem::PostMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.push_back({h, msg, wParam, lParam});
    }
    m_backend.Wake();
    return true;
}

void WindowSystem::PostQuitMessage(int code) {
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_quit = true;
        m_quitCode = code;
    }
    m_backend.Wake();
}

bool WindowSystem::QuitPosted() const {
    std::lock_guard<std::mutex> lock(m_postMutex);
    return m_quit;
}

void WindowSystem::Wake() { m_backend.Wake(); }

bool WindowSystem::DispatchOnePosted() {
    Posted p;
    {
        // The lock covers only the removal. The handler runs without it because it may post
        // itself, and locking a std::mutex twice on one thread is not allowed.
        std::lock_guard<std::mutex> lock(m_postMutex);
        if (m_posted.empty()) return false;
        p = m_posted.front();
        m_posted.pop_front();
    }
    // A window destroyed since the post no longer gets it: handles are never reused.
    SendMessage(p.hwnd, p.msg, p.wParam, p.lParam);
    return true;
}

// Finds the control a parent's notification is about and sends the message back to it, raised by
// OCM__BASE so that it can tell its own notification from one of its children's.
LRESULT WindowSystem::ReflectNotifications(HWND parent, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = false;
    HWND target = kNoWindow;
    switch (msg) {
        case WM_COMMAND:
        case WM_HSCROLL:
        case WM_VSCROLL:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
            // Here lParam is the control's handle. It is 0 for commands without a control, such as
            // the IDCANCEL from a dialog's WM_CLOSE, and those stay unhandled.
            target = static_cast<HWND>(lParam);
            break;
        case WM_NOTIFY:
            if (lParam) target = reinterpret_cast<const NMHDR*>(lParam)->hwndFrom;
            break;
        case WM_DRAWITEM:
            // The record names the control itself: two controls may share an id, and each
            // must draw with its own images.
            if (wParam == 0) break;  // a menu item
            if (lParam) target = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
            // The id serves as fallback when the record names no window or one that is not a
            // direct child of this parent.
            if (target == kNoWindow || GetParent(target) != parent) target = GetDlgItem(parent, static_cast<int>(wParam));
            break;
        case WM_MEASUREITEM:
        case WM_DELETEITEM:
        case WM_COMPAREITEM:
            if (wParam != 0) target = GetDlgItem(parent, static_cast<int>(wParam));
            break;
        case WM_PARENTNOTIFY:
            target = static_cast<HWND>(lParam);
            break;
        default:
            return 0;
    }
    // Excluding the parent itself keeps a notification from being reflected to its own receiver.
    if (target == kNoWindow || !IsWindow(target) || target == parent) return 0;
    handled = true;
    return SendMessage(target, OCM__BASE + msg, wParam, lParam);
}

// ---------------- loops ----------------

bool WindowSystem::RunOnce() {
    // Does at most one piece of work and reports whether it did any. Posted messages come before
    // descriptors and these before timers, so a steady stream of the earlier kind delays the later
    // ones.
    if (DispatchOnePosted()) return true;
    if (FireReadableWatches()) return true;
    // Native input, drawing and layout first: a timer due again as soon as its handler returns
    // would otherwise keep the loop from ever waiting on the backend.
    if (MsUntilNextTimer() == 0) m_backend.DispatchReady(*this);
    if (FireDueTimers()) return true;
    return false;
}

// Returns true when the condition holds and false on a quit or when the backend cannot wait. The
// condition is tested before the quit flag, so a dialog ended in the same step counts as ended.
bool WindowSystem::RunUntil(const std::function<bool()>& done) {
    for (;;) {
        if (done()) return true;
        if (QuitPosted()) return false;
        if (RunOnce()) continue;
        // Tested again before waiting, since DispatchReady may have changed the outcome without
        // RunOnce reporting work; otherwise the loop could sleep on a finished condition.
        if (done()) return true;
        if (!m_backend.WaitForWork(*this, MsUntilNextTimer())) return done();
    }
}

int WindowSystem::RunMessageLoop() {
    RunUntil([] { return false; });
    std::lock_guard<std::mutex> lock(m_postMutex);
    // The loop stopped because the backend gave up waiting, not because of a quit.
    if (!m_quit) return -1;
    // While a modal dialog is still running further out the flag stays set, so that its loop ends
    // too; otherwise it is consumed and a new loop can be started.
    if (m_modalStack.empty()) m_quit = false;
    return m_quitCode;
}

void WindowSystem::ProcessPending() {
    while (RunOnce()) {
    }
    // Painting comes after all work is done, so many invalidations of one window end in a single
    // paint.
    for (HWND top : std::vector<HWND>(m_topLevels))
        if (NeedsPaint(top)) PaintTopLevel(top);
}

bool WindowSystem::EndDialog(HWND dialog, int result) {
    for (auto& e : m_modalStack) {
        if (e.hwnd == dialog) {
            // Marks the entry at whatever depth it lies. A dialog below another one ends only
            // after the inner DoModal has returned, because its condition is not tested before
            // that.
            e.ended = true;
            e.result = result;
            m_backend.Wake();
            return true;
        }
    }
    // A modeless dialog only disappears.
    if (!IsWindow(dialog)) return false;
    ShowWindow(dialog, SW_HIDE);
    return true;
}

HWND WindowSystem::ActiveModal() const { return m_modalStack.empty() ? kNoWindow : m_modalStack.back().hwnd; }

// ---------------- geometry and state ----------------

bool WindowSystem::ShowWindow(HWND h, int cmd) {
    Node* n = Find(h);
    if (!n) return false;
    // The return value tells whether the window was shown before, not whether the call succeeded;
    // a handle that does not exist gives false as well.
    const bool wasVisible = (n->style & WS_VISIBLE) != 0;
    bool visible = cmd != SW_HIDE;
    if (n->topLevel) {
        if (cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED) {
            if (!n->iconic) {
                // Set before the backend is told, so if it reports the change through
                // DispatchIconic the state already matches and no second WM_SIZE is sent.
                n->iconic = true;
                m_backend.Iconify(h, true);
                SendMessage(h, WM_SIZE, SIZE_MINIMIZED, 0);
            }
        } else if (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL) {
            if (n->iconic) {
                n->iconic = false;
                m_backend.Iconify(h, false);
                if ((n = Find(h)) == nullptr) return wasVisible;
                SendMessage(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(n->rect.Width(), n->rect.Height()));
            }
        }
    }
    n = Find(h);
    if (!n) return wasVisible;
    if (visible == wasVisible) return wasVisible;
    // Must happen while WS_VISIBLE is still set and the window is in place: the parent has to
    // redraw what appears behind it.
    if (!visible && !n->topLevel) InvalidateTopArea(GetTopLevel(h), VisibleRectInTop(h));
    if (visible)
        n->style |= WS_VISIBLE;
    else
        n->style &= ~WS_VISIBLE;
    if (n->topLevel) m_backend.ShowTopLevel(h, visible);
    if (!visible) {
        // Input state inside a hidden window ends.
        for (HWND w = m_capture; w != kNoWindow; w = Find(w) && !Find(w)->topLevel ? Find(w)->parent : kNoWindow)
            if (w == h) {
                ReleaseCapture();
                break;
            }
    }
    SendMessage(h, WM_SHOWWINDOW, visible ? 1 : 0, 0);
    if (visible) InvalidateRect(h, nullptr, true);
    SyncNatives(*this, h, [this](HWND x) {
        if (Node* xn = Find(x); xn && xn->native) xn->native->Place(RectInTop(x), IsWindowVisible(x));
    });
    return wasVisible;
}

// True only if the window and each ancestor up to its top-level window have WS_VISIBLE. Neither a
// minimized state nor a hidden owner counts.
bool WindowSystem::IsWindowVisible(HWND h) const {
    for (Node* n = Find(h); n; n = n->topLevel ? nullptr : Find(n->parent)) {
        if (!(n->style & WS_VISIBLE)) return false;
        if (n->topLevel) return true;
    }
    return false;
}

bool WindowSystem::EnableWindow(HWND h, bool enable) {
    Node* n = Find(h);
    if (!n) return false;
    // As in Win32, the result says whether the window was disabled before. Enabling an enabled
    // window returns false and sends nothing.
    const bool wasDisabled = (n->style & WS_DISABLED) != 0;
    if (wasDisabled == !enable) return wasDisabled;
    if (enable)
        n->style &= ~WS_DISABLED;
    else
        n->style |= WS_DISABLED;
    if (n->topLevel) m_backend.SetInputEnabled(h, enable);
    if (n->native) n->native->SetEnabled(enable);
    if (!enable && m_capture == h) ReleaseCapture();
    SendMessage(h, WM_ENABLE, enable ? 1 : 0, 0);
    return wasDisabled;
}

// Looks at the window's own flag only; a disabled parent does not make its children report
// disabled.
bool WindowSystem::IsWindowEnabled(HWND h) const {
    Node* n = Find(h);
    return n && !(n->style & WS_DISABLED);
}

bool WindowSystem::IsIconic(HWND h) const {
    Node* n = Find(h);
    return n && n->iconic;
}

void WindowSystem::SetWindowText(HWND h, const std::string& text) {
    if (!IsWindow(h)) return;
    // Goes through the message so that a WindowProc can react or keep the text elsewhere; the
    // default handler stores it and updates the native title.
    SendMessage(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

std::string WindowSystem::GetWindowText(HWND h) const {
    Node* n = Find(h);
    if (!n) return {};
    // With no object there is nobody to answer WM_GETTEXT, so the stored text is used directly.
    if (!n->object) return n->text;
    std::string out;
    const_cast<WindowSystem*>(this)->SendMessage(h, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(&out));
    return out;
}

Rect WindowSystem::GetClientRect(HWND h) const {
    Node* n = Find(h);
    // There is no separate frame: the client area is the whole rectangle moved to the origin.
    return n ? Rect{0, 0, n->rect.Width(), n->rect.Height()} : Rect{};
}

Rect WindowSystem::RectInTop(HWND h) const {
    Node* n = Find(h);
    if (!n) return {};
    if (n->topLevel) return {0, 0, n->rect.Width(), n->rect.Height()};
    // Adds up the offsets of the ancestors. A button at (5, 5) in a panel at (10, 20) lies at (15,
    // 25) in the top-level window, and at (115, 75) on the screen if that one stands at (100, 50).
    Rect p = RectInTop(n->parent);
    return n->rect.Offset(p.left, p.top);
}

Rect WindowSystem::VisibleRectInTop(HWND h) const {
    Node* n = Find(h);
    if (!n) return {};
    Rect r = RectInTop(h);
    // Clips against every ancestor but not against siblings, so the part covered by a higher
    // sibling is still included.
    for (Node* a = n->topLevel ? nullptr : Find(n->parent); a; a = a->topLevel ? nullptr : Find(a->parent))
        r = r.Intersect(RectInTop(a->hwnd));
    return r;
}

Rect WindowSystem::GetWindowRect(HWND h) const {
    HWND top = GetTopLevel(h);
    Node* t = Find(top);
    if (!t) return {};
    return RectInTop(h).Offset(t->rect.left, t->rect.top);
}

Rect WindowSystem::GetRectInParent(HWND h) const {
    Node* n = Find(h);
    return n ? n->rect : Rect{};
}

Point WindowSystem::ClientToScreen(HWND h, Point p) const {
    Rect r = GetWindowRect(h);
    return {p.x + r.left, p.y + r.top};
}

Point WindowSystem::ScreenToClient(HWND h, Point p) const {
    Rect r = GetWindowRect(h);
    return {p.x - r.left, p.y - r.top};
}

bool WindowSystem::SetWindowPos(HWND h, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    Node* n = Find(h);
    if (!n) return false;
    const Rect old = n->rect;
    Rect r = old;
    // Position and size are taken over separately. From (10, 10) at 50 by 20, SWP_NOMOVE with a
    // size of 80 by 20 gives (10, 10) to (90, 30).
    if (!(flags & SWP_NOMOVE)) r = Rect::FromXYWH(x, y, old.Width(), old.Height());
    if (!(flags & SWP_NOSIZE)) r = Rect::FromXYWH(r.left, r.top, std::max(0, cx), std::max(0, cy));
    const HWND top = GetTopLevel(h);
    if (!(flags & SWP_NOZORDER)) {
        std::vector<HWND>& list = n->topLevel ? m_topLevels : Find(n->parent)->children;
        // The order changes only if insertAfter is one of the two constants or belongs to the same
        // list; any other handle, or the window itself, leaves it alone.
        if (insertAfter != h && (insertAfter == HWND_TOP || insertAfter == HWND_BOTTOM ||
                                 std::find(list.begin(), list.end(), insertAfter) != list.end())) {
            list.erase(std::remove(list.begin(), list.end(), h), list.end());
            if (insertAfter == HWND_TOP)
                list.push_back(h);
            else if (insertAfter == HWND_BOTTOM)
                list.insert(list.begin(), h);
            else
                list.insert(std::find(list.begin(), list.end(), insertAfter) + 1, h);
            if (n->topLevel && insertAfter == HWND_TOP) m_backend.RaiseTopLevel(h);
            if (!n->topLevel && IsWindowVisible(h)) InvalidateTopArea(top, VisibleRectInTop(h));
        }
    }
    const bool moved = r.left != old.left || r.top != old.top;
    const bool sized = r.Width() != old.Width() || r.Height() != old.Height();
    if (moved || sized) {
        // Marks the old place before the rectangle changes; the new place is marked by
        // InvalidateRect after the messages.
        if (!n->topLevel && IsWindowVisible(h) && !(flags & SWP_NOREDRAW))
            InvalidateTopArea(top, VisibleRectInTop(h));
        // Stored before the backend is called, so a position it reports back through
        // DispatchTopLevelMoved is equal and is dropped there.
        n->rect = r;
        if (n->topLevel) m_backend.SetTopLevelGeometry(h, r);
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(h, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(h, SW_HIDE);
    if (moved) SendMessage(h, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    // The WM_MOVE handler may have destroyed the window, and so may this one, hence the check that
    // follows.
    if (sized && IsWindow(h)) SendMessage(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(r.Width(), r.Height()));
    if (!IsWindow(h)) return true;
    if ((moved || sized) && !(flags & SWP_NOREDRAW)) InvalidateRect(h, nullptr, true);
    if (moved || sized)
        SyncNatives(*this, h, [this](HWND x) {
            if (Node* xn = Find(x); xn && xn->native) xn->native->Place(RectInTop(x), IsWindowVisible(x));
        });
    return true;
}

bool WindowSystem::MoveWindow(HWND h, int x, int y, int width, int height, bool repaint) {
    return SetWindowPos(h, kNoWindow, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

void WindowSystem::SetBackgroundColor(HWND h, std::uint32_t argb) {
    if (Node* n = Find(h)) n->background = argb;
}

void WindowSystem::SetPointerTransparent(HWND h, bool transparent) {
    if (Node* n = Find(h)) n->pointerTransparent = transparent;
}

void WindowSystem::SetColorKey(HWND top, std::uint32_t argb) {
    Node* n = Find(top);
    if (!n || !n->topLevel) return;
    n->colorKey = argb;
    m_backend.ShapeChanged(top);
    InvalidateRect(top, nullptr, true);
}

std::uint32_t WindowSystem::GetColorKey(HWND top) const {
    Node* n = Find(top);
    return n ? n->colorKey : 0;
}

void WindowSystem::SetIcons(HWND top, std::shared_ptr<gfx::Image> big, std::shared_ptr<gfx::Image> small) {
    Node* n = Find(top);
    if (!n || !n->topLevel) return;
    n->bigIcon = std::move(big);
    n->smallIcon = std::move(small);
    // The backend gets plain pointers; the node's shared pointers keep the images alive until they
    // are replaced or the window goes.
    m_backend.SetIcons(top, n->bigIcon.get(), n->smallIcon.get());
}

void WindowSystem::FlashWindow(HWND top, bool urgent) {
    if (IsTopLevel(top)) m_backend.SetUrgent(top, urgent);
}

// ---------------- painting ----------------

void WindowSystem::InvalidateRect(HWND h, const Rect* rect, bool erase) {
    Node* n = Find(h);
    if (!n) return;
    Rect client = GetClientRect(h);
    Rect area = rect ? rect->Intersect(client) : client;
    if (area.IsEmpty()) return;
    // Recorded even for a hidden window, so the request is not lost; only the dirty area of the
    // top-level window depends on visibility.
    n->invalid = n->invalid.Union(area);
    n->erase = n->erase || erase;
    if (!IsWindowVisible(h)) return;
    Rect inTop = RectInTop(h);
    // Converts from client to top-level coordinates. An area (0, 0) to (10, 10) in a child at (15,
    // 25) becomes (15, 25) to (25, 35), then loses what the ancestors clip away.
    InvalidateTopArea(GetTopLevel(h), area.Offset(inTop.left, inTop.top).Intersect(VisibleRectInTop(h)));
}

void WindowSystem::InvalidateTopArea(HWND top, const Rect& area) {
    Node* t = Find(top);
    if (!t || area.IsEmpty()) return;
    t->dirty = t->dirty.Union(area);
    m_backend.RequestPaint(top, area);
}

void WindowSystem::UpdateWindow(HWND h) {
    HWND top = GetTopLevel(h);
    if (NeedsPaint(top)) PaintTopLevel(top);
}

bool WindowSystem::NeedsPaint(HWND top) const {
    Node* t = Find(top);
    // A missing surface or one of the wrong size counts as well, so a resized window is painted
    // even if nobody invalidated it.
    return t && t->topLevel && (!t->dirty.IsEmpty() || !t->backing ||
                                cairo_image_surface_get_width(t->backing) != std::max(1, t->rect.Width()) ||
                                cairo_image_surface_get_height(t->backing) != std::max(1, t->rect.Height()));
}

void WindowSystem::EnsureBacking(HWND top) {
    Node* t = Find(top);
    // At least one pixel each way, and NeedsPaint uses the same minimum. A window of size zero
    // therefore matches its 1 by 1 surface instead of asking for paint forever.
    const int w = std::max(1, t->rect.Width()), h = std::max(1, t->rect.Height());
    if (t->backing && cairo_image_surface_get_width(t->backing) == w && cairo_image_surface_get_height(t->backing) == h)
        return;
    if (t->backing) cairo_surface_destroy(t->backing);
    t->backing = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // A new surface has no content, so everything must be drawn, whatever was dirty before.
    t->dirty = {0, 0, w, h};
}

std::uint64_t WindowSystem::PaintCount(HWND top) const {
    Node* t = Find(top);
    return t && t->topLevel ? t->paints : 0;
}

// Brings the surface up to date first. The pointer stays owned by the node: a later resize with
// painting, or destroying the window, releases it.
cairo_surface_t* WindowSystem::BackingSurface(HWND top) {
    Node* t = Find(top);
    if (!t || !t->topLevel) return nullptr;
    if (NeedsPaint(top)) PaintTopLevel(top);
    t = Find(top);
    return t ? t->backing : nullptr;
}

gfx::Canvas* WindowSystem::BeginPaint(HWND h, Rect* paintRect) {
    // Works only while PaintNode is drawing the window and returns null otherwise. The search
    // starts at the innermost entry, which is the right one if a handler causes another paint.
    for (auto it = m_paintStack.rbegin(); it != m_paintStack.rend(); ++it) {
        if (it->hwnd == h) {
            if (paintRect) *paintRect = it->area;
            return it->canvas;
        }
    }
    return nullptr;
}

Rect WindowSystem::PaintTopLevel(HWND top) {
    Node* t = Find(top);
    if (!t || !t->topLevel) return {};
    EnsureBacking(top);
    Rect dirty = t->dirty.Intersect({0, 0, t->rect.Width(), t->rect.Height()});
    // Cleared before drawing, so an invalidation made by a paint handler is kept for the next pass
    // instead of being wiped afterwards.
    t->dirty = {};
    if (dirty.IsEmpty()) return {};
    ++t->paints;
    cairo_t* cr = cairo_create(t->backing);
    {
        gfx::Canvas canvas(cr);
        canvas.ClipTo(dirty);
        canvas.Clear(0);
        PaintNode(top, canvas, dirty, dirty, false);
    }
    cairo_destroy(cr);
    // Looked up again because a paint handler may have destroyed the window. The context holds its
    // own reference to the surface, so drawing to the end was still valid.
    if (Node* again = Find(top)) cairo_surface_flush(again->backing);
    return dirty;
}

void WindowSystem::PaintNode(HWND h, gfx::Canvas& canvas, const Rect& dirty, const Rect& clip, bool) {
    Node* n = Find(h);
    if (!n || !(n->style & WS_VISIBLE)) return;
    const Rect inTop = RectInTop(h);
    const Rect area = inTop.Intersect(clip);
    // Three limits apply: the window's rectangle, the clip of its ancestors and the dirty area. A
    // window outside them is skipped with its children and keeps its invalid area.
    const Rect paint = area.Intersect(dirty);
    if (paint.IsEmpty()) return;
    const bool ownInvalid = !n->invalid.IsEmpty();
    // A window drawn only because something else dirtied its area never asked for an erase, yet
    // PaintTopLevel has cleared those pixels, so its background is needed too.
    const bool erase = n->erase || !ownInvalid;
    n->invalid = {};
    n->erase = false;
    canvas.Save();
    canvas.ClipTo(paint);
    canvas.Translate(inTop.left, inTop.top);
    // The area for BeginPaint is in client coordinates: (25, 35) to (40, 50) in a window at (20,
    // 30) becomes (5, 5) to (20, 20).
    m_paintStack.push_back({h, &canvas, paint.Offset(-inTop.left, -inTop.top)});
    if (erase) SendMessage(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(&canvas), 0);
    SendMessage(h, WM_PAINT, reinterpret_cast<WPARAM>(&canvas), 0);
    m_paintStack.pop_back();
    canvas.Restore();
    n = Find(h);
    if (!n) return;
    // Children are drawn after their parent and from the bottom up, so higher siblings cover lower
    // ones. They are clipped to the parent's area.
    for (HWND c : std::vector<HWND>(n->children)) PaintNode(c, canvas, dirty, area, false);
}

// ---------------- timers ----------------

std::uint64_t WindowSystem::NowMs() const { return m_backend.NowMs(); }

UINT WindowSystem::SetTimer(HWND h, UINT id, UINT ms, TimerProc proc) {
    if (h != kNoWindow && !IsWindow(h)) return 0;
    // A timer without a window ignores the given id and gets a fresh one, which the caller must
    // keep for KillTimer.
    if (h == kNoWindow) id = m_nextThreadTimer++;
    const std::uint64_t now = NowMs();
    for (auto& t : m_timers) {
        // Setting an existing timer again replaces its period and callback and restarts it.
        if (t->hwnd == h && t->id == id) {
            t->ms = ms;
            t->proc = std::move(proc);
            t->due = now + ms;
            t->sequence = m_timerSequence++;
            m_backend.Wake();
            return id == 0 ? 1 : id;
        }
    }
    m_timers.push_back(std::make_unique<Timer>(Timer{h, id, ms, std::move(proc), now + ms, m_timerSequence++}));
    m_backend.Wake();
    // Zero would mean failure, so id 0 is reported as 1; KillTimer and WM_TIMER still know the
    // timer as 0.
    return id == 0 ? 1 : id;
}

bool WindowSystem::KillTimer(HWND h, UINT id) {
    auto it = std::find_if(m_timers.begin(), m_timers.end(),
                           [&](const std::unique_ptr<Timer>& t) { return t->hwnd == h && t->id == id; });
    if (it == m_timers.end()) return false;
    m_timers.erase(it);
    return true;
}

bool WindowSystem::HasTimer(HWND h, UINT id) const {
    return std::any_of(m_timers.begin(), m_timers.end(),
                       [&](const std::unique_ptr<Timer>& t) { return t->hwnd == h && t->id == id; });
}

// Tells the loop how long it may wait: 0 if something is due, UINT64_MAX if nothing is scheduled.
// A pending mouse hover counts like a timer.
std::uint64_t WindowSystem::MsUntilNextTimer() const {
    std::uint64_t next = UINT64_MAX;
    for (auto& t : m_timers) next = std::min(next, t->due);
    if (m_tracking.hwnd != kNoWindow && (m_tracking.flags & TME_HOVER)) next = std::min(next, m_tracking.hoverDue);
    if (next == UINT64_MAX) return next;
    const std::uint64_t now = NowMs();
    return next <= now ? 0 : next - now;
}

void WindowSystem::WatchReadable(int fd, std::function<void()> onReadable) {
    if (fd < 0 || !onReadable) return;
    // One watch per descriptor: a new one replaces the old.
    StopWatching(fd);
    m_fdWatches.push_back({fd, std::move(onReadable)});
    m_backend.WatchDescriptor(fd, true);
}

void WindowSystem::StopWatching(int fd) {
    const auto it = std::find_if(m_fdWatches.begin(), m_fdWatches.end(), [fd](const FdWatch& w) { return w.fd == fd; });
    if (it == m_fdWatches.end()) return;
    m_fdWatches.erase(it);
    m_backend.WatchDescriptor(fd, false);
}

// Calls at most one callback per pass without waiting. The callback should read the data or stop
// watching: a descriptor that stays readable makes RunOnce report work each time, before the
// timers get a turn.
bool WindowSystem::FireReadableWatches() {
    if (m_fdWatches.empty()) return false;
    std::vector<pollfd> fds;
    fds.reserve(m_fdWatches.size());
    for (const FdWatch& w : m_fdWatches) fds.push_back({w.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 0) <= 0) return false;
    for (const pollfd& p : fds) {
        // A hang-up or error also calls the callback, so that the reader can notice the end of the
        // stream.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // A copy: the callback may stop watching (and so drop the stored one).
        const auto it = std::find_if(m_fdWatches.begin(), m_fdWatches.end(), [&](const FdWatch& w) { return w.fd == p.fd; });
        if (it == m_fdWatches.end()) continue;
        const std::function<void()> callback = it->onReadable;
        callback();
        return true;
    }
    return false;
}

bool WindowSystem::FireDueTimers() {
    const std::uint64_t now = NowMs();
    if (m_tracking.hwnd != kNoWindow && (m_tracking.flags & TME_HOVER) && m_tracking.hoverDue <= now) {
        const HWND h = m_tracking.hwnd;
        // A hover is reported once per request; a pending leave request remains.
        m_tracking.flags &= ~TME_HOVER;
        if (m_tracking.flags == 0) m_tracking = {};
        Point p = ScreenToClient(h, m_cursor);
        PostMessage(h, WM_MOUSEHOVER, 0, MAKELPARAM(p.x, p.y));
        return true;
    }
    Timer* best = nullptr;
    for (auto& t : m_timers)
        if (t->due <= now && (!best || t->due < best->due || (t->due == best->due && t->sequence < best->sequence)))
            best = t.get();
    if (!best) return false;
    // The next period counts from this due time while the loop keeps up, from now after a stall.
    best->due = best->due + best->ms > now ? best->due + best->ms : now + std::max<UINT>(best->ms, 1);
    // Moves it behind others with the same due time, so equal timers take turns.
    best->sequence = m_timerSequence++;
    const HWND h = best->hwnd;
    const UINT id = best->id;
    // Everything needed is copied first, because the handler may kill or reset this timer or
    // destroy its window, which frees or changes the entry.
    TimerProc proc = best->proc;
    if (proc)
        proc(h, id);
    else
        SendMessage(h, WM_TIMER, id, 0);
    return true;
}

// ---------------- input ----------------

HWND WindowSystem::SetCapture(HWND h) {
    const HWND previous = m_capture;
    if (!IsWindow(h)) return previous;
    // Set before the old holder is told, so GetCapture in its handler already gives the new one.
    m_capture = h;
    if (previous != kNoWindow && previous != h) SendMessage(previous, WM_CAPTURECHANGED, 0, static_cast<LPARAM>(h));
    return previous;
}

bool WindowSystem::ReleaseCapture() {
    const HWND previous = m_capture;
    // Cleared first, so a WM_CAPTURECHANGED handler that calls ReleaseCapture again finds nothing
    // to release and does not recurse.
    m_capture = kNoWindow;
    if (previous != kNoWindow) SendMessage(previous, WM_CAPTURECHANGED, 0, 0);
    return true;
}

HWND WindowSystem::GetCapture() const { return m_capture; }

HWND WindowSystem::SetFocus(HWND h) {
    const HWND previous = m_focus;
    if (h != kNoWindow && !IsWindow(h)) return previous;
    if (h == previous) return previous;
    m_focus = h;
    // Taking the focus away with kNoWindow leaves the active window as it is; DispatchKey falls
    // back to it.
    if (h != kNoWindow) m_active = GetTopLevel(h);
    if (previous != kNoWindow) SendMessage(previous, WM_KILLFOCUS, h, 0);
    // The WM_KILLFOCUS handler may have moved the focus or destroyed this window; WM_SETFOCUS must
    // then not be sent.
    if (h != kNoWindow && m_focus == h) {
        SendMessage(h, WM_SETFOCUS, previous, 0);
        if (Node* n = Find(h); n && n->native) n->native->Focus();
    }
    return previous;
}

HWND WindowSystem::GetFocus() const { return m_focus; }
HWND WindowSystem::GetActiveWindow() const { return m_active; }

bool WindowSystem::TrackMouseEvent(HWND h, UINT flags, UINT hoverMs) {
    if (flags & TME_CANCEL) {
        if (m_tracking.hwnd == h) {
            // Cancels only the kinds named in the flags; hover can be dropped while leave stays
            // requested.
            m_tracking.flags &= ~(flags & (TME_HOVER | TME_LEAVE));
            if (m_tracking.flags == 0) m_tracking = {};
        }
        return true;
    }
    if (!IsWindow(h)) return false;
    if (m_pointerTarget != h) {
        // The pointer is not over the window: the leave is due at once.
        if (flags & TME_LEAVE) PostMessage(h, WM_MOUSELEAVE, 0, 0);
        return true;
    }
    const UINT ms = hoverMs == HOVER_DEFAULT ? kDefaultHoverMs : hoverMs;
    if (m_tracking.hwnd != h) m_tracking = {};
    m_tracking.hwnd = h;
    // Requests for the same window add up: asking for leave and later for hover keeps both.
    m_tracking.flags |= flags & (TME_HOVER | TME_LEAVE);
    m_tracking.hoverMs = ms;
    m_tracking.hoverDue = NowMs() + ms;
    return true;
}

Point WindowSystem::GetCursorPos() const { return m_cursor; }

// Finds the deepest window at p, which is in the client coordinates of h. Children are tried from
// the top down; if none takes the point, h itself does.
HWND WindowSystem::HitTestIn(HWND h, Point p) const {
    Node* n = Find(h);
    if (!n) return kNoWindow;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
        Node* c = Find(*it);
        if (!c || !(c->style & WS_VISIBLE) || !c->rect.Contains(p)) continue;
        // A disabled child still blocks what lies under it, so the mouse message goes to its
        // parent.
        if (c->style & WS_DISABLED) return h;
        Point screen = ClientToScreen(*it, {p.x - c->rect.left, p.y - c->rect.top});
        LRESULT ht = const_cast<WindowSystem*>(this)->SendMessage(*it, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
        // A transparent child lets the search go on to the siblings below it.
        if (ht == HTTRANSPARENT) continue;
        return HitTestIn(*it, {p.x - c->rect.left, p.y - c->rect.top});
    }
    return h;
}

HWND WindowSystem::HitTest(HWND top, Point client) const {
    Node* t = Find(top);
    if (!t || !GetClientRect(top).Contains(client)) return kNoWindow;
    return HitTestIn(top, client);
}

void WindowSystem::UpdateTracking(HWND target) {
    // Kept up to date even without a request, because TrackMouseEvent compares against it.
    m_pointerTarget = target;
    if (m_tracking.hwnd == kNoWindow) return;
    if (m_tracking.hwnd != target) {
        const HWND left = m_tracking.hwnd;
        const bool leave = m_tracking.flags & TME_LEAVE;
        m_tracking = {};
        // Posted, not sent, so no handler runs in the middle of DispatchMouse.
        if (leave) PostMessage(left, WM_MOUSELEAVE, 0, 0);
    } else if (m_tracking.flags & TME_HOVER) {
        // Every mouse event over the window restarts the wait, so the hover comes only after the
        // pointer has been quiet for the whole time.
        m_tracking.hoverDue = NowMs() + m_tracking.hoverMs;
    }
}

void WindowSystem::DispatchMouse(HWND top, UINT msg, Point client, WPARAM keys, int wheelDelta) {
    Node* t = Find(top);
    if (!t) return;
    m_cursor = ClientToScreen(top, client);
    m_pointerTop = top;
    // With a capture, the captured window gets the message wherever the pointer is, even outside
    // its top-level window. Hover and leave still follow the window really under the pointer.
    HWND target = m_capture;
    if (target == kNoWindow) {
        if (t->style & WS_DISABLED) return;  // a window under a modal dialog takes no input
        target = HitTest(top, client);
        UpdateTracking(target);
    } else {
        UpdateTracking(HitTest(top, client));
    }
    if (target == kNoWindow) return;
    if (msg == WM_LBUTTONDOWN && m_capture == kNoWindow) {
        // Asked on a press without capture only: a window answering HTCAPTION gets
        // WM_NCLBUTTONDOWN, whose default starts a move, and no WM_LBUTTONDOWN.
        LRESULT ht = SendMessage(target, WM_NCHITTEST, 0, MAKELPARAM(m_cursor.x, m_cursor.y));
        if (ht == HTCAPTION) {
            SendMessage(target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(HTCAPTION), MAKELPARAM(m_cursor.x, m_cursor.y));
            return;
        }
    }
    if (msg == WM_MOUSEWHEEL) {
        // The wheel message carries screen coordinates, unlike the other mouse messages, and the
        // turn in the high word: a delta of -120 is stored there as 0xFF88.
        SendMessage(target, msg, MAKEWPARAM(static_cast<unsigned>(keys), static_cast<unsigned>(wheelDelta)),
                    MAKELPARAM(m_cursor.x, m_cursor.y));
        return;
    }
    Point p = ScreenToClient(target, m_cursor);
    SendMessage(target, msg, keys, MAKELPARAM(p.x, p.y));
}

void WindowSystem::DispatchPointerLeave(HWND top) {
    // If the pointer has already entered another top-level window, the late leave of the old one
    // must not reset the tracking of the new one.
    if (m_pointerTop != top) return;
    m_pointerTop = kNoWindow;
    UpdateTracking(kNoWindow);
}

void WindowSystem::DispatchKey(UINT msg, WPARAM key) {
    // Keys go to the focus window, or to the active top-level window if nothing has the focus. A
    // destination outside the innermost modal dialog is replaced by that dialog.
    HWND dest = m_focus != kNoWindow ? m_focus : m_active;
    if (!ActiveModal() || (dest != kNoWindow && GetTopLevel(dest) != ActiveModal())) {
        if (HWND modal = ActiveModal()) dest = modal;
    }
    if (dest == kNoWindow) return;
    HWND top = GetTopLevel(dest);
    if (!IsWindowEnabled(top)) return;
    // In a dialog Escape and Return become IDCANCEL and IDOK commands to the dialog window,
    // whichever control has the focus; the control does not see the key press.
    if (msg == WM_KEYDOWN && IsDialog(top) && (key == VK_ESCAPE || key == VK_RETURN)) {
        SendMessage(top, WM_COMMAND, MAKEWPARAM(key == VK_ESCAPE ? IDCANCEL : IDOK, BN_CLICKED), 0);
        return;
    }
    SendMessage(dest, msg, key, 0);
}

void WindowSystem::DispatchCloseRequest(HWND top) {
    // Takes the same path as a close command: WM_SYSCOMMAND, then WM_CLOSE, then destruction or
    // IDCANCEL for a dialog, and a window may step in at each stage. A window disabled by a modal
    // dialog ignores the request.
    if (IsWindow(top) && IsWindowEnabled(top)) SendMessage(top, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void WindowSystem::DispatchTopLevelMoved(HWND top, Point screen) {
    Node* t = Find(top);
    if (!t || !t->topLevel) return;
    // Drops reports of a position already known, such as the echo of SetWindowPos, which has sent
    // its own WM_MOVE.
    if (t->rect.left == screen.x && t->rect.top == screen.y) return;
    t->rect = Rect::FromXYWH(screen.x, screen.y, t->rect.Width(), t->rect.Height());
    SendMessage(top, WM_MOVE, 0, MAKELPARAM(screen.x, screen.y));
}

void WindowSystem::DispatchIconic(HWND top, bool iconic) {
    Node* t = Find(top);
    // An unchanged state is ignored, so WM_SIZE is sent once per change whether the program or the
    // desktop caused it.
    if (!t || !t->topLevel || t->iconic == iconic) return;
    t->iconic = iconic;
    SendMessage(top, WM_SIZE, iconic ? SIZE_MINIMIZED : SIZE_RESTORED,
                iconic ? 0 : MAKELPARAM(t->rect.Width(), t->rect.Height()));
}

}  // namespace qv::win
