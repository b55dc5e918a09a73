#include "platform/window/gtk_backend.h"

// Our headers come before Xlib's, whose macros (None, Status) would clash with their names.
#include "platform/text_codec.h"
#include "platform/window/gfx.h"
#include "platform/window/rich_text.h"

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::win {

struct GtkBackend::Top {
    GtkBackend* backend = nullptr;
    WindowSystem* system = nullptr;
    HWND hwnd = kNoWindow;
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    GtkWidget* area = nullptr;
    Rect screen;
    bool shapeDirty = true;
    // The system's paint count when the shape was last made from the backing surface: a paint
    // anywhere (not only in this draw handler) makes the shape stale.
    std::uint64_t shapedAtPaint = 0;
    // The last button press, for the user's move-drag.
    int pressButton = 1;
    int pressRootX = 0, pressRootY = 0;
    guint32 pressTime = 0;
    // The last left press, to tell the second press of a double click.
    guint32 leftPressTime = 0;
    double leftPressX = 0, leftPressY = 0;
    bool leftPressWasDouble = false;
};

namespace {

GtkBackend::Top* TopOf(gpointer p) { return static_cast<GtkBackend::Top*>(p); }

std::string Css(const std::string& selector, const gfx::Font* font, std::uint32_t text, std::uint32_t back) {
    char buf[512];
    auto rgba = [](std::uint32_t c) {
        char b[64];
        std::snprintf(b, sizeof b, "rgba(%u,%u,%u,%.3f)", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF,
                      ((c >> 24) & 0xFF) / 255.0);
        return std::string(b);
    };
    std::string css = selector + " {";
    if (font) {
        std::string family = font->Family();
        family.erase(std::remove_if(family.begin(), family.end(), [](char c) { return c == '"' || c == '\\' || c == ';' || c == '}' || c == '{'; }),
                     family.end());
        std::snprintf(buf, sizeof buf, " font-family: \"%s\"; font-size: %.1fpx; font-weight: %s; font-style: %s;",
                      family.c_str(), font->PixelSize(), (font->Style() & gfx::kBold) ? "bold" : "normal",
                      (font->Style() & gfx::kItalic) ? "italic" : "normal");
        css += buf;
    }
    if (text) css += " color: " + rgba(text) + ";";
    if (back) css += " background: " + rgba(back) + "; background-image: none;";
    css += " }";
    return css;
}

void ApplyCss(GtkWidget* w, const std::string& css) {
    GtkCssProvider* provider = GTK_CSS_PROVIDER(g_object_get_data(G_OBJECT(w), "qv-css"));
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_set_data_full(G_OBJECT(w), "qv-css", provider, g_object_unref);
    }
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

GdkPixbuf* PixbufOf(const gfx::Image* image) {
    if (!image) return nullptr;
    return gdk_pixbuf_get_from_surface(image->Surface(), 0, 0, image->Width(), image->Height());
}

WPARAM KeyOf(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter: return VK_RETURN;
        case GDK_KEY_Escape: return VK_ESCAPE;
        case GDK_KEY_Tab: return VK_TAB;
        case GDK_KEY_BackSpace: return VK_BACK;
        case GDK_KEY_Delete: return VK_DELETE;
        case GDK_KEY_Left: return VK_LEFT;
        case GDK_KEY_Right: return VK_RIGHT;
        case GDK_KEY_Up: return VK_UP;
        case GDK_KEY_Down: return VK_DOWN;
        case GDK_KEY_Page_Up: return VK_PRIOR;
        case GDK_KEY_Page_Down: return VK_NEXT;
        case GDK_KEY_Home: return VK_HOME;
        case GDK_KEY_End: return VK_END;
        case GDK_KEY_space: return VK_SPACE;
        default: break;
    }
    guint32 u = gdk_keyval_to_unicode(gdk_keyval_to_upper(keyval));
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return u;
    return 0;
}

// ---- signals of a top-level window ----

void UpdateShape(GtkBackend::Top* t, cairo_surface_t* backing) {
    GdkWindow* gw = gtk_widget_get_window(t->window);
    if (!gw || !backing) return;
    t->shapeDirty = false;
    t->shapedAtPaint = t->system->PaintCount(t->hwnd);
    const std::uint32_t key = t->system->GetColorKey(t->hwnd);
    if (key == 0) {
        gdk_window_shape_combine_region(gw, nullptr, 0, 0);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const Rect& r : gfx::OpaqueRegion(backing, key)) {
        cairo_rectangle_int_t ri{r.left, r.top, r.Width(), r.Height()};
        cairo_region_union_rectangle(region, &ri);
    }
    gdk_window_shape_combine_region(gw, region, 0, 0);
    cairo_region_destroy(region);
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    WindowSystem& ws = *t->system;
    ws.PaintTopLevel(t->hwnd);
    cairo_surface_t* backing = ws.BackingSurface(t->hwnd);
    if (!backing) return TRUE;
    cairo_set_source_surface(cr, backing, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    if (t->shapeDirty || ws.PaintCount(t->hwnd) != t->shapedAtPaint) UpdateShape(t, backing);
    return TRUE;
}

UINT ButtonMessage(const GdkEventButton* e) {
    const bool left = e->button == 1, right = e->button == 3;
    if (e->type == GDK_BUTTON_PRESS) return left ? WM_LBUTTONDOWN : right ? WM_RBUTTONDOWN : 0;
    if (e->type == GDK_BUTTON_RELEASE) return left ? WM_LBUTTONUP : right ? WM_RBUTTONUP : 0;
    return 0;
}

WPARAM KeysOf(guint state) {
    WPARAM k = 0;
    if (state & GDK_BUTTON1_MASK) k |= MK_LBUTTON;
    if (state & GDK_BUTTON3_MASK) k |= MK_RBUTTON;
    return k;
}

gboolean OnButton(GtkWidget*, GdkEventButton* e, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    // GDK reports a double click as a second press followed by its own double-press event; the
    // platform's form is one press and then a double click in the second press's place. The
    // double-press event is dropped and the second press becomes the double click.
    if (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) return TRUE;
    UINT msg = ButtonMessage(e);
    if (!msg) return TRUE;
    if (msg == WM_LBUTTONDOWN) {
        gint doubleTime = 400, doubleDistance = 5;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleTime, "gtk-double-click-distance",
                     &doubleDistance, nullptr);
        const bool second = t->leftPressTime != 0 && !t->leftPressWasDouble &&
                            e->time - t->leftPressTime <= static_cast<guint32>(doubleTime) &&
                            std::abs(e->x - t->leftPressX) <= doubleDistance &&
                            std::abs(e->y - t->leftPressY) <= doubleDistance;
        if (second) msg = WM_LBUTTONDBLCLK;
        t->leftPressWasDouble = second;
        t->leftPressTime = e->time;
        t->leftPressX = e->x;
        t->leftPressY = e->y;
    }
    if (e->type == GDK_BUTTON_PRESS) {
        t->pressButton = static_cast<int>(e->button);
        t->pressRootX = static_cast<int>(e->x_root);
        t->pressRootY = static_cast<int>(e->y_root);
        t->pressTime = e->time;
    }
    WPARAM keys = KeysOf(e->state);
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) keys |= MK_LBUTTON;
    if (msg == WM_LBUTTONUP) keys &= ~MK_LBUTTON;
    t->system->DispatchMouse(t->hwnd, msg, {static_cast<int>(e->x), static_cast<int>(e->y)}, keys);
    return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    t->system->DispatchMouse(t->hwnd, WM_MOUSEMOVE, {static_cast<int>(e->x), static_cast<int>(e->y)}, KeysOf(e->state));
    return TRUE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer p) {
    if (e->mode != GDK_CROSSING_NORMAL) return FALSE;
    GtkBackend::Top* t = TopOf(p);
    t->system->DispatchPointerLeave(t->hwnd);
    return FALSE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* e, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    int delta = 0;
    if (e->direction == GDK_SCROLL_UP) delta = WHEEL_DELTA;
    if (e->direction == GDK_SCROLL_DOWN) delta = -WHEEL_DELTA;
    if (e->direction == GDK_SCROLL_SMOOTH) delta = static_cast<int>(-e->delta_y * WHEEL_DELTA);
    if (delta) t->system->DispatchMouse(t->hwnd, WM_MOUSEWHEEL, {static_cast<int>(e->x), static_cast<int>(e->y)}, KeysOf(e->state), delta);
    return TRUE;
}

gboolean OnKey(GtkWidget* window, GdkEventKey* e, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    // Alt with a character is an accelerator of the top-level window, wherever the focus is.
    if (e->type == GDK_KEY_PRESS && (e->state & GDK_MOD1_MASK)) {
        const guint32 u = gdk_keyval_to_unicode(e->keyval);
        if (u >= 0x20 && u != 0x7F) {
            t->system->SendMessage(t->hwnd, WM_SYSCHAR, u, 0);
            return TRUE;
        }
    }
    // A native entry or view with the focus handles its own keys (input methods, editing).
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus && focus != t->area) return FALSE;
    const WPARAM vk = KeyOf(e->keyval);
    const bool down = e->type == GDK_KEY_PRESS;
    if (vk) t->system->DispatchKey(down ? WM_KEYDOWN : WM_KEYUP, vk);
    if (down) {
        const guint32 u = gdk_keyval_to_unicode(e->keyval);
        if (u >= 0x20 && u != 0x7F) t->system->DispatchKey(WM_CHAR, u);
    }
    return TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    t->system->DispatchCloseRequest(t->hwnd);
    return TRUE;  // the tree decides; the window stays until it is destroyed there
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    if (e->x != t->screen.left || e->y != t->screen.top) {
        t->screen = Rect::FromXYWH(e->x, e->y, t->screen.Width(), t->screen.Height());
        t->system->DispatchTopLevelMoved(t->hwnd, {e->x, e->y});
    }
    return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    GtkBackend::Top* t = TopOf(p);
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
        t->system->DispatchIconic(t->hwnd, (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    return FALSE;
}

void OnRealize(GtkWidget*, gpointer p) { TopOf(p)->shapeDirty = true; }

gboolean OnTimeout(gpointer p) {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
}


// The container of a top-level window: a GtkFixed whose preferred size is that of its drawing
// area alone, which the tree sizes. A plain GtkFixed asks for room for every child's natural
// size, and a web view's natural size is its page's: a page laid out wider or taller than its
// place grew the whole window behind the tree's back, and the resize that followed could leave
// GTK waiting for a configure event that never came, with its frame clock frozen (no more
// layout or drawing in that window: the page stayed blank).
struct QvFixed {
    GtkFixed parent;
};
struct QvFixedClass {
    GtkFixedClass parent_class;
};
G_DEFINE_TYPE(QvFixed, qv_fixed, GTK_TYPE_FIXED)

void AreaSize(GtkWidget* fixed, GtkOrientation orientation, gint* minimum, gint* natural) {
    auto* area = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(fixed), "qv-area"));
    int w = 1, h = 1;
    if (area) gtk_widget_get_size_request(area, &w, &h);
    *minimum = *natural = std::max(1, orientation == GTK_ORIENTATION_HORIZONTAL ? w : h);
}
void qv_fixed_get_preferred_width(GtkWidget* w, gint* minimum, gint* natural) {
    AreaSize(w, GTK_ORIENTATION_HORIZONTAL, minimum, natural);
}
void qv_fixed_get_preferred_height(GtkWidget* w, gint* minimum, gint* natural) {
    AreaSize(w, GTK_ORIENTATION_VERTICAL, minimum, natural);
}
void qv_fixed_class_init(QvFixedClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->get_preferred_width = qv_fixed_get_preferred_width;
    widget->get_preferred_height = qv_fixed_get_preferred_height;
}
void qv_fixed_init(QvFixed*) {}

GtkWidget* NewTopLevelFixed(GtkWidget* area) {
    GtkWidget* fixed = GTK_WIDGET(g_object_new(qv_fixed_get_type(), nullptr));
    g_object_set_data(G_OBJECT(fixed), "qv-area", area);
    gtk_fixed_put(GTK_FIXED(fixed), area, 0, 0);
    return fixed;
}

}  // namespace

// ---------------- backend ----------------

std::unique_ptr<GtkBackend> GtkBackend::Open(std::string* error) {
    // The shape and the tools that check it (xwininfo, xdotool) speak X11.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        if (error) *error = "cannot open the display (is DISPLAY set?)";
        return nullptr;
    }
    return std::unique_ptr<GtkBackend>(new GtkBackend());
}

GtkBackend::~GtkBackend() {
    for (auto& [h, t] : m_tops)
        if (t->window) gtk_widget_destroy(t->window);
}

GtkBackend::Top* GtkBackend::FindTop(HWND top) const {
    auto it = m_tops.find(top);
    return it == m_tops.end() ? nullptr : it->second.get();
}

unsigned long GtkBackend::XWindowId(HWND top) const {
    Top* t = FindTop(top);
    if (!t) return 0;
    GdkWindow* gw = gtk_widget_get_window(t->window);
    return gw ? GDK_WINDOW_XID(gw) : 0;
}

GtkWidget* GtkBackend::TopLevelWidget(HWND top) const {
    Top* t = FindTop(top);
    return t ? t->window : nullptr;
}

std::uint64_t GtkBackend::NowMs() { return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000); }

bool GtkBackend::WaitForWork(WindowSystem&, std::uint64_t timeoutMs) {
    bool fired = false;
    guint source = 0;
    if (timeoutMs != UINT64_MAX)
        source = g_timeout_add(static_cast<guint>(std::min<std::uint64_t>(timeoutMs, 1u << 30)), OnTimeout, &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (source && !fired) g_source_remove(source);
    return true;
}

void GtkBackend::Wake() { g_main_context_wakeup(nullptr); }

namespace {
// The descriptor's source only ends the wait; the system's loop runs the callback.
gboolean OnDescriptorReadable(gint, GIOCondition, gpointer) { return G_SOURCE_CONTINUE; }
}  // namespace

void GtkBackend::WatchDescriptor(int fd, bool watch) {
    const auto it = m_fdSources.find(fd);
    if (it != m_fdSources.end()) {
        g_source_remove(it->second);
        m_fdSources.erase(it);
    }
    if (watch)
        m_fdSources[fd] = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        OnDescriptorReadable, nullptr);
}

void GtkBackend::DispatchReady(WindowSystem&) {
    // Each non-blocking iteration runs the ready sources of the highest priority present, so a
    // few turns reach GTK's layout and drawing (idle priorities) too. The bound keeps sources
    // that are ready again at once from holding the loop.
    for (int i = 0; i < 32 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

bool GtkBackend::CreateTopLevel(WindowSystem& system, HWND top, const Rect& screen, HWND owner) {
    m_system = &system;
    auto t = std::make_unique<Top>();
    t->backend = this;
    t->system = &system;
    t->hwnd = top;
    t->screen = screen;
    t->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(t->window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(t->window), FALSE);
    gtk_widget_set_app_paintable(t->window, TRUE);
    if (Top* o = FindTop(system.GetTopLevel(owner))) gtk_window_set_transient_for(GTK_WINDOW(t->window), GTK_WINDOW(o->window));
    t->area = gtk_drawing_area_new();
    gtk_widget_set_can_focus(t->area, TRUE);
    gtk_widget_add_events(t->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                       GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    gtk_widget_set_size_request(t->area, std::max(1, screen.Width()), std::max(1, screen.Height()));
    t->fixed = NewTopLevelFixed(t->area);
    gtk_container_add(GTK_CONTAINER(t->window), t->fixed);
    gtk_window_move(GTK_WINDOW(t->window), screen.left, screen.top);
    gtk_window_set_default_size(GTK_WINDOW(t->window), std::max(1, screen.Width()), std::max(1, screen.Height()));
    Top* raw = t.get();
    g_signal_connect(t->area, "draw", G_CALLBACK(OnDraw), raw);
    g_signal_connect(t->area, "button-press-event", G_CALLBACK(OnButton), raw);
    g_signal_connect(t->area, "button-release-event", G_CALLBACK(OnButton), raw);
    g_signal_connect(t->area, "motion-notify-event", G_CALLBACK(OnMotion), raw);
    g_signal_connect(t->area, "leave-notify-event", G_CALLBACK(OnLeave), raw);
    g_signal_connect(t->area, "scroll-event", G_CALLBACK(OnScroll), raw);
    g_signal_connect(t->window, "key-press-event", G_CALLBACK(OnKey), raw);
    g_signal_connect(t->window, "key-release-event", G_CALLBACK(OnKey), raw);
    g_signal_connect(t->window, "delete-event", G_CALLBACK(OnDelete), raw);
    g_signal_connect(t->window, "configure-event", G_CALLBACK(OnConfigure), raw);
    g_signal_connect(t->window, "window-state-event", G_CALLBACK(OnWindowState), raw);
    g_signal_connect(t->window, "realize", G_CALLBACK(OnRealize), raw);
    gtk_widget_show(t->area);
    gtk_widget_show(t->fixed);
    m_tops[top] = std::move(t);
    return true;
}

void GtkBackend::DestroyTopLevel(HWND top) {
    auto it = m_tops.find(top);
    if (it == m_tops.end()) return;
    std::unique_ptr<Top> t = std::move(it->second);
    m_tops.erase(it);
    g_signal_handlers_disconnect_by_data(t->area, t.get());
    g_signal_handlers_disconnect_by_data(t->window, t.get());
    gtk_widget_destroy(t->window);
}

void GtkBackend::SetTopLevelGeometry(HWND top, const Rect& screen) {
    Top* t = FindTop(top);
    if (!t) return;
    const bool sized = screen.Width() != t->screen.Width() || screen.Height() != t->screen.Height();
    t->screen = screen;
    gtk_window_move(GTK_WINDOW(t->window), screen.left, screen.top);
    if (sized) {
        gtk_widget_set_size_request(t->area, std::max(1, screen.Width()), std::max(1, screen.Height()));
        // The default size given at creation would keep a smaller window at the old size.
        gtk_window_set_default_size(GTK_WINDOW(t->window), std::max(1, screen.Width()), std::max(1, screen.Height()));
        gtk_window_resize(GTK_WINDOW(t->window), std::max(1, screen.Width()), std::max(1, screen.Height()));
        t->shapeDirty = true;
    }
}

void GtkBackend::ShowTopLevel(HWND top, bool visible) {
    Top* t = FindTop(top);
    if (!t) return;
    if (visible) {
        // A colour-keyed window gets its shape before it is first mapped, so it never shows
        // unshaped, whenever its first draw comes.
        if (m_system && m_system->GetColorKey(top) != 0) {
            gtk_widget_realize(t->window);
            UpdateShape(t, m_system->BackingSurface(top));
        }
        gtk_widget_show(t->window);
        gtk_window_move(GTK_WINDOW(t->window), t->screen.left, t->screen.top);
    } else {
        gtk_widget_hide(t->window);
    }
}

void GtkBackend::Iconify(HWND top, bool iconic) {
    Top* t = FindTop(top);
    if (!t) return;
    if (iconic)
        gtk_window_iconify(GTK_WINDOW(t->window));
    else
        gtk_window_deiconify(GTK_WINDOW(t->window));
}

namespace {

// Raises the window and then, above it, every shown window transient for it (its dialogs, a
// system box or folder picker it owns), theirs above them. A window manager keeps owned
// windows above their owner by itself; without one an owner raised alone would cover the
// modal dialog it waits for.
void RaiseWithOwned(GtkWindow* window, int depth) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return;
    gdk_window_raise(gdk);
    if (depth >= 8) return;  // owner chains are short; a longer one is a cycle
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWindow* other = GTK_WINDOW(l->data);
        if (other != window && gtk_window_get_transient_for(other) == window && gtk_widget_get_visible(GTK_WIDGET(other)))
            RaiseWithOwned(other, depth + 1);
    }
    g_list_free(tops);
}

}  // namespace

void GtkBackend::RaiseTopLevel(HWND top) {
    if (Top* t = FindTop(top)) RaiseWithOwned(GTK_WINDOW(t->window), 0);
}

void GtkBackend::SetTitle(HWND top, const std::string& title) {
    if (Top* t = FindTop(top)) gtk_window_set_title(GTK_WINDOW(t->window), IsValidUtf8(title) ? title.c_str() : "");
}

void GtkBackend::SetIcons(HWND top, const gfx::Image* big, const gfx::Image* small) {
    Top* t = FindTop(top);
    if (!t) return;
    GList* list = nullptr;
    for (const gfx::Image* image : {big, small})
        if (GdkPixbuf* pb = PixbufOf(image)) list = g_list_append(list, pb);
    gtk_window_set_icon_list(GTK_WINDOW(t->window), list);
    g_list_free_full(list, g_object_unref);
}

void GtkBackend::SetUrgent(HWND top, bool urgent) {
    if (Top* t = FindTop(top)) gtk_window_set_urgency_hint(GTK_WINDOW(t->window), urgent);
}

void GtkBackend::SetInputEnabled(HWND top, bool enabled) {
    // Native children of a window under a modal dialog take no input either.
    if (Top* t = FindTop(top)) gtk_widget_set_sensitive(t->fixed, enabled);
}

void GtkBackend::BeginMoveDrag(HWND top) {
    Top* t = FindTop(top);
    if (!t) return;
    gtk_window_begin_move_drag(GTK_WINDOW(t->window), t->pressButton, t->pressRootX, t->pressRootY, t->pressTime);
}

void GtkBackend::RequestPaint(HWND top, const Rect& area) {
    if (Top* t = FindTop(top)) gtk_widget_queue_draw_area(t->area, area.left, area.top, area.Width(), area.Height());
}

void GtkBackend::ShapeChanged(HWND top) {
    if (Top* t = FindTop(top)) {
        t->shapeDirty = true;
        gtk_widget_queue_draw(t->area);
    }
}

GtkWidget* GtkBackend::FixedOf(HWND host) const {
    Top* t = m_system ? FindTop(m_system->GetTopLevel(host)) : nullptr;
    return t ? t->fixed : nullptr;
}

// ---------------- native views ----------------

namespace {

// Common placement of a native widget in its top-level window's GtkFixed.
class GtkView {
public:
    GtkView(GtkWidget* fixed, GtkWidget* widget) : m_fixed(fixed), m_widget(widget) {
        g_object_ref_sink(m_widget);
        gtk_fixed_put(GTK_FIXED(m_fixed), m_widget, 0, 0);
        g_object_add_weak_pointer(G_OBJECT(m_fixed), reinterpret_cast<gpointer*>(&m_fixed));
    }
    ~GtkView() {
        if (m_fixed) {
            g_object_remove_weak_pointer(G_OBJECT(m_fixed), reinterpret_cast<gpointer*>(&m_fixed));
            if (gtk_widget_get_parent(m_widget) == m_fixed) gtk_container_remove(GTK_CONTAINER(m_fixed), m_widget);
        }
        g_object_unref(m_widget);
    }
    void PlaceWidget(const Rect& area, bool visible) {
        if (!m_fixed) return;
        gtk_fixed_move(GTK_FIXED(m_fixed), m_widget, area.left, area.top);
        gtk_widget_set_size_request(m_widget, std::max(1, area.Width()), std::max(1, area.Height()));
        if (visible && !area.IsEmpty())
            gtk_widget_show_all(m_widget);
        else
            gtk_widget_hide(m_widget);
    }

private:
    GtkWidget* m_fixed;
    GtkWidget* m_widget;
};

// The widget itself when it stands alone, else the container it was put in (the text view's
// scrolled window): the one placed in the GtkFixed.
GtkWidget* Outermost(GtkWidget* widget) {
    while (GtkWidget* parent = gtk_widget_get_parent(widget)) widget = parent;
    return widget;
}

// What the three native views share: the widget that takes the input and sends the signals,
// placed (with its container, if any) in the top-level window's GtkFixed, and the host's
// callbacks. Signals are connected through Connect, so that they are all let go here before the
// widget leaves the GtkFixed (a focus-out on the way must not reach a view half taken down).
template <class Interface>
class GtkNativeView : public Interface {
public:
    ~GtkNativeView() override { g_signal_handlers_disconnect_by_data(m_widget, this); }
    void Place(const Rect& area, bool visible) override { m_view.PlaceWidget(area, visible); }
    // The widget draws itself over the backing surface; its place there is painted opaque, so a
    // colour-keyed shape never cuts it out.
    void Paint(gfx::Canvas& canvas, const Rect& client) override { canvas.FillRect(client, m_back ? m_back : 0xFFFFFFFF); }
    void Focus() override { gtk_widget_grab_focus(m_widget); }
    void SetEnabled(bool enabled) override { gtk_widget_set_sensitive(m_widget, enabled); }

protected:
    GtkNativeView(GtkWidget* fixed, GtkWidget* widget, NativeEvents events)
        : m_widget(widget), m_view(fixed, Outermost(widget)), m_events(std::move(events)) {}
    // The view a signal was connected for; callback gets (widget's arguments..., gpointer).
    void Connect(const char* signal, GCallback callback) { g_signal_connect(m_widget, signal, callback, this); }
    template <class Self>
    static Self* From(gpointer p) {
        return static_cast<Self*>(static_cast<GtkNativeView*>(p));
    }

    GtkWidget* const m_widget;
    GtkView m_view;
    NativeEvents m_events;
    std::uint32_t m_back = 0;  // the colour the place is painted in; 0: white
};

class GtkEdit final : public GtkNativeView<NativeEdit> {
public:
    GtkEdit(GtkWidget* fixed, NativeEvents events) : GtkNativeView(fixed, gtk_entry_new(), std::move(events)) {
        gtk_entry_set_has_frame(GTK_ENTRY(m_widget), FALSE);
        Connect("changed", G_CALLBACK(+[](GtkEditable*, gpointer p) {
                    auto* self = From<GtkEdit>(p);
                    if (!self->m_setting && self->m_events.changed) self->m_events.changed();
                }));
        Connect("focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                    auto* self = From<GtkEdit>(p);
                    if (self->m_events.focus) self->m_events.focus(true);
                    return FALSE;
                }));
        Connect("focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                    auto* self = From<GtkEdit>(p);
                    if (self->m_events.focus) self->m_events.focus(false);
                    return FALSE;
                }));
    }
    void SetText(const std::string& utf8) override {
        m_setting = true;
        gtk_entry_set_text(GTK_ENTRY(m_widget), IsValidUtf8(utf8) ? utf8.c_str() : "");
        m_setting = false;
        if (m_events.changed) m_events.changed();  // a set text is a change too, as with the platform's edit
    }
    std::string GetText() const override { return gtk_entry_get_text(GTK_ENTRY(m_widget)); }
    void SetReadOnly(bool readOnly) override { gtk_editable_set_editable(GTK_EDITABLE(m_widget), !readOnly); }
    void SetPassword(bool password) override { gtk_entry_set_visibility(GTK_ENTRY(m_widget), !password); }
    void SetMaxLength(int characters) override { gtk_entry_set_max_length(GTK_ENTRY(m_widget), std::max(0, characters)); }
    void SetFont(const gfx::Font& font) override {
        m_font = std::make_unique<gfx::Font>(font);
        Restyle();
    }
    void SetColors(std::uint32_t text, std::uint32_t back) override {
        m_text = text;
        m_back = back;
        Restyle();
    }

private:
    void Restyle() { ApplyCss(m_widget, Css("entry", m_font.get(), m_text, m_back)); }
    bool m_setting = false;
    std::unique_ptr<gfx::Font> m_font;
    std::uint32_t m_text = 0;
};

class GtkRichText final : public GtkNativeView<NativeTextView> {
public:
    GtkRichText(GtkWidget* fixed, NativeEvents events) : GtkNativeView(fixed, NewScrolledTextView(), std::move(events)) {
        Connect("button-release-event", G_CALLBACK(OnRelease));
    }
    void SetDocument(const RichDocument& doc) override {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_widget));
        gtk_text_buffer_set_text(buffer, "", 0);
        GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
        GtkTextIter end;
        for (const TextRun& run : doc.runs) {
            if (!IsValidUtf8(run.text) || run.text.empty()) continue;
            GtkTextTag* tag = gtk_text_tag_new(nullptr);
            g_object_set(tag, "weight", run.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL, "style",
                         run.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL, "underline",
                         run.underline ? PANGO_UNDERLINE_SINGLE : PANGO_UNDERLINE_NONE, "size-points",
                         run.halfPoints / 2.0, nullptr);
            if (!run.fontFamily.empty() && IsValidUtf8(run.fontFamily)) g_object_set(tag, "family", run.fontFamily.c_str(), nullptr);
            std::uint32_t colour = run.link.empty() ? run.colour : 0xFF0000EE;
            if (colour) {
                GdkRGBA rgba{((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0, 1.0};
                g_object_set(tag, "foreground-rgba", &rgba, nullptr);
            }
            if (!run.link.empty()) g_object_set_data_full(G_OBJECT(tag), "qv-link", g_strdup(run.link.c_str()), g_free);
            gtk_text_tag_table_add(table, tag);
            g_object_unref(tag);
            gtk_text_buffer_get_end_iter(buffer, &end);
            gtk_text_buffer_insert_with_tags(buffer, &end, run.text.data(), static_cast<gint>(run.text.size()), tag, nullptr);
        }
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(buffer, &start);
        gtk_text_buffer_place_cursor(buffer, &start);
    }
    std::string GetPlainText() const override {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_widget));
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buffer, &a, &b);
        gchar* t = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
        std::string out = t ? t : "";
        g_free(t);
        return out;
    }

private:
    // A read-only, word-wrapped text view in a scrolled window of its own.
    static GtkWidget* NewScrolledTextView() {
        GtkWidget* text = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), 4);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text), 4);
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(scroll), text);
        return text;
    }
    static gboolean OnRelease(GtkWidget* w, GdkEventButton* e, gpointer p) {
        auto* self = From<GtkRichText>(p);
        if (e->button != 1) return FALSE;
        int bx = 0, by = 0;
        gtk_text_view_window_to_buffer_coords(GTK_TEXT_VIEW(w), GTK_TEXT_WINDOW_WIDGET, static_cast<int>(e->x),
                                              static_cast<int>(e->y), &bx, &by);
        GtkTextIter it;
        if (!gtk_text_view_get_iter_at_location(GTK_TEXT_VIEW(w), &it, bx, by)) return FALSE;
        GSList* tags = gtk_text_iter_get_tags(&it);
        std::string url;
        for (GSList* l = tags; l; l = l->next)
            if (auto* link = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "qv-link"))) url = link;
        g_slist_free(tags);
        if (!url.empty() && self->m_events.link) self->m_events.link(url);
        return FALSE;
    }
};

class GtkWebView final : public GtkNativeView<NativeWebView> {
public:
    GtkWebView(GtkWidget* fixed, NativeEvents events) : GtkNativeView(fixed, webkit_web_view_new(), std::move(events)) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(m_widget));
        // Virtual displays have no GPU; the page is drawn in software.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        Connect("load-changed", G_CALLBACK(OnLoadChanged));
        Connect("decide-policy", G_CALLBACK(OnDecidePolicy));
        Connect("create", G_CALLBACK(OnCreate));
    }
    void LoadUri(const std::string& uri) override { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_widget), uri.c_str()); }
    std::string CurrentUri() const override {
        const char* u = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(m_widget));
        return u ? u : "";
    }

private:
    static void OnLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer p) {
        auto* self = From<GtkWebView>(p);
        if (event != WEBKIT_LOAD_FINISHED || !self->m_events.loaded) return;
        const char* u = webkit_web_view_get_uri(web);
        self->m_events.loaded(u ? u : "");
    }
    static std::string ActionUri(WebKitNavigationAction* action) {
        WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
        return u ? u : "";
    }
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        auto* self = From<GtkWebView>(p);
        const std::string uri =
            ActionUri(webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);  // no browser window of ours ever opens
        if (self->m_events.newWindow && !uri.empty()) self->m_events.newWindow(uri);
        return TRUE;
    }
    static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
        auto* self = From<GtkWebView>(p);
        const std::string uri = ActionUri(action);
        if (self->m_events.newWindow && !uri.empty()) self->m_events.newWindow(uri);
        return nullptr;
    }
};

// A native view of the host's top-level window; none while the host has no top-level window
// of this backend.
template <class View>
std::unique_ptr<View> NewNativeView(GtkWidget* fixed, NativeEvents events) {
    if (!fixed) return nullptr;
    return std::make_unique<View>(fixed, std::move(events));
}

}  // namespace

std::unique_ptr<NativeEdit> GtkBackend::CreateEdit(HWND host, NativeEvents events) {
    return NewNativeView<GtkEdit>(FixedOf(host), std::move(events));
}

std::unique_ptr<NativeTextView> GtkBackend::CreateTextView(HWND host, NativeEvents events) {
    return NewNativeView<GtkRichText>(FixedOf(host), std::move(events));
}

std::unique_ptr<NativeWebView> GtkBackend::CreateWebView(HWND host, NativeEvents events) {
    return NewNativeView<GtkWebView>(FixedOf(host), std::move(events));
}

}  // namespace qv::win
