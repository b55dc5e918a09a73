// The GTK 3 backend: one undecorated GtkWindow per top-level window of the tree, holding a
// GtkFixed with one GtkDrawingArea for every own-drawn window (painted from the tree's backing
// surface) and the native children above it (GtkEntry, GtkTextView, WebKitWebView). The
// colour-key shape goes to the X server through XShape (GDK on X11; the backend asks for X11).
// Runs the GLib main context of the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/window/backend.h"
#include "platform/window/window.h"

typedef struct _GtkWidget GtkWidget;

namespace qv::win {

class GtkBackend final : public Backend {
public:
    // Opens the display (X11 only). Null with a reason when there is none.
    static std::unique_ptr<GtkBackend> Open(std::string* error = nullptr);
    ~GtkBackend() override;

    // The X window id of a top-level window (0 when it is not realised): for xwininfo and xdotool.
    unsigned long XWindowId(HWND top) const;
    GtkWidget* TopLevelWidget(HWND top) const;

    std::uint64_t NowMs() override;
    bool WaitForWork(WindowSystem& system, std::uint64_t timeoutMs) override;
    void Wake() override;
    void WatchDescriptor(int fd, bool watch) override;
    void DispatchReady(WindowSystem& system) override;
    bool CreateTopLevel(WindowSystem& system, HWND top, const Rect& screen, HWND owner) override;
    void DestroyTopLevel(HWND top) override;
    void SetTopLevelGeometry(HWND top, const Rect& screen) override;
    void ShowTopLevel(HWND top, bool visible) override;
    void Iconify(HWND top, bool iconic) override;
    void RaiseTopLevel(HWND top) override;
    void SetTitle(HWND top, const std::string& title) override;
    void SetIcons(HWND top, const gfx::Image* big, const gfx::Image* small) override;
    void SetUrgent(HWND top, bool urgent) override;
    void SetInputEnabled(HWND top, bool enabled) override;
    void BeginMoveDrag(HWND top) override;
    void RequestPaint(HWND top, const Rect& area) override;
    void ShapeChanged(HWND top) override;
    std::unique_ptr<NativeEdit> CreateEdit(HWND host, NativeEvents events) override;
    std::unique_ptr<NativeTextView> CreateTextView(HWND host, NativeEvents events) override;
    std::unique_ptr<NativeWebView> CreateWebView(HWND host, NativeEvents events) override;

    struct Top;

private:
    GtkBackend() = default;
    Top* FindTop(HWND top) const;
    GtkWidget* FixedOf(HWND host) const;

    WindowSystem* m_system = nullptr;
    std::map<HWND, std::unique_ptr<Top>> m_tops;
    std::map<int, unsigned> m_fdSources;  // watched descriptor -> its main-loop source
};

}  // namespace qv::win
