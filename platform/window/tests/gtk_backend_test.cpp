// The GTK backend on the test command's X server: timers and posted messages run while a
// system message box waits, slow timers leave GTK its turns, the entry keeps its text, the
// colour key becomes the X shape and native children never grow the window.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/window/gfx.h"
#include "platform/window/gtk_backend.h"
#include "platform/window/gtk_services.h"
#include "platform/window/native_controls.h"
#include "tests/support/test_support.h"

namespace qv::win {
namespace {

class GtkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "needs the X server the test command starts (label display)";
        backend = GtkBackend::Open();
        ASSERT_TRUE(backend);
        ws = std::make_unique<WindowSystem>(*backend);
    }
    void TearDown() override {
        ws.reset();
        backend.reset();
    }
    std::unique_ptr<GtkBackend> backend;
    std::unique_ptr<WindowSystem> ws;
};

// Fills itself with the key colour except for a square in the middle.
class KeyedWindow : public Window {
public:
    int paints = 0;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_PAINT) {
            auto* c = reinterpret_cast<gfx::Canvas*>(w);
            c->FillRect(GetClientRect(), 0xFFFF00FF);
            c->FillRect(Rect::FromXYWH(20, 20, 40, 40), 0xFF204060);
            ++paints;
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

// Asks the X server through a command (argv) until its answer holds every text or
// qvtest::kPatientWait has passed, the loop running meanwhile (a ticking timer keeps it
// turning): the server takes a shape or a property a while after the toolkit set it. The
// last answer.
qvtest::CommandResult AskUntil(WindowSystem& ws, const std::vector<std::string>& argv,
                               const std::vector<std::string>& texts) {
    const UINT tick = ws.SetTimer(kNoWindow, 0, 50, [](HWND, UINT) {});
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatientWait;
    qvtest::CommandResult answer;
    ws.RunUntil([&] {
        answer = qvtest::runCommand(argv);
        bool all = answer.exitCode == 0;
        for (const auto& text : texts) all = all && answer.out.find(text) != std::string::npos;
        return all || std::chrono::steady_clock::now() > deadline;
    });
    ws.KillTimer(kNoWindow, tick);
    return answer;
}

TEST_F(GtkTest, TimersAndPostedMessagesRunWhileTheMessageBoxWaits) {
    KeyedWindow top;
    ASSERT_TRUE(top.Create(*ws, kNoWindow, Rect::FromXYWH(10, 10, 80, 80), "box owner", WS_VISIBLE));
    int ticks = 0;
    ws->SetTimer(kNoWindow, 0, 20, [&](HWND, UINT) {
        if (++ticks != 3) return;
        // The user presses Cancel.
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), IDCANCEL);
        g_list_free(tops);
    });
    GtkMessageBox box(*ws, backend.get());
    EXPECT_EQ(box.Show(top.Handle(), "Leave the launcher?", "QVLauncher", MB_OKCANCEL | MB_ICONINFORMATION), IDCANCEL);
    EXPECT_GE(ticks, 3);
    EXPECT_TRUE(ws->IsWindowEnabled(top.Handle())) << "the owner takes input again";
}

// A timer whose handler takes longer than its period is due again as soon as it returns; GTK's
// own work (events, layout, drawing, idle sources) still gets its turns in between.
TEST_F(GtkTest, SlowTimersLeaveTurnsToGtk) {
    KeyedWindow top;
    ASSERT_TRUE(top.Create(*ws, kNoWindow, Rect::FromXYWH(10, 10, 80, 80), "slow timers", WS_VISIBLE));
    ASSERT_TRUE(ws->RunUntil([&] { return top.paints > 0; }));
    int ticks = 0, paintsBefore = 0;
    bool idleRan = false;
    ws->SetTimer(kNoWindow, 0, 5, [&](HWND, UINT) {
        if (++ticks == 3) {  // from now on the timer is due whenever the loop looks
            paintsBefore = top.paints;
            top.Invalidate(false);
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                +[](gpointer p) -> gboolean {
                    *static_cast<bool*>(p) = true;
                    return G_SOURCE_REMOVE;
                },
                &idleRan, nullptr);
        }
        const std::uint64_t until = backend->NowMs() + 10;  // a handler slower than the period
        while (backend->NowMs() < until) {
        }
    });
    ASSERT_TRUE(ws->RunUntil([&] { return (idleRan && top.paints > paintsBefore) || ticks > 300; }));
    EXPECT_TRUE(idleRan) << "after " << ticks << " ticks";
    EXPECT_GT(top.paints, paintsBefore) << "the window was drawn again";
}

TEST_F(GtkTest, ColourKeyBecomesTheWindowShapeAndTheEntryKeepsItsText) {
    KeyedWindow top;
    ASSERT_TRUE(top.Create(*ws, kNoWindow, Rect::FromXYWH(100, 100, 80, 80), "shaped", WS_VISIBLE));
    ws->SetColorKey(top.Handle(), 0xFFFF00FF);
    EditWindow edit;
    ASSERT_TRUE(edit.CreateEdit(*ws, top.Handle(), Rect::FromXYWH(20, 60, 50, 18), 1050, "\xE6\x97\xA5\xE6\x9C\xAC"));
    ASSERT_TRUE(ws->RunUntil([&] { return top.paints > 0 && backend->XWindowId(top.Handle()) != 0; }));
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", backend->XWindowId(top.Handle()));
    // The keyed square and the entry (which the key colour around it must not cut away).
    const std::string extents = "Window shape extents:  50x58+20+20";
    const auto info = AskUntil(*ws, {"xwininfo", "-shape", "-id", id}, {extents});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(extents), std::string::npos) << info.out;
    // The entry would like to be far wider than its place: the window keeps the tree's size.
    EXPECT_NE(info.out.find("Width: 80\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Height: 80\n"), std::string::npos) << info.out;
    EXPECT_EQ(edit.GetWindowText(), "\xE6\x97\xA5\xE6\x9C\xAC");
    edit.SetWindowText("typed");
    EXPECT_EQ(edit.Native()->GetText(), "typed");
}

// Fills itself with the key colour except for a square at a place that can change.
class MovingSquareWindow : public Window {
public:
    Rect square = Rect::FromXYWH(10, 10, 20, 20);
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_PAINT) {
            auto* c = reinterpret_cast<gfx::Canvas*>(w);
            c->FillRect(GetClientRect(), 0xFFFF00FF);
            c->FillRect(square, 0xFF204060);
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

TEST_F(GtkTest, ShapeFollowsEveryPaintOfAColourKeyedWindow) {
    MovingSquareWindow top;
    // Keyed before it is shown: shaped from its first map on.
    ASSERT_TRUE(top.Create(*ws, kNoWindow, Rect::FromXYWH(100, 100, 80, 80), "shaped", 0));
    ws->SetColorKey(top.Handle(), 0xFFFF00FF);
    top.ShowWindow(SW_SHOW);
    ASSERT_TRUE(ws->RunUntil([&] { return backend->XWindowId(top.Handle()) != 0; }));
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", backend->XWindowId(top.Handle()));
    auto shapeIs = [&](const std::string& extents) {
        const std::string line = "Window shape extents:  " + extents + "\n";
        return AskUntil(*ws, {"xwininfo", "-shape", "-id", id}, {line}).out.find(line) != std::string::npos;
    };
    EXPECT_TRUE(shapeIs("20x20+10+10"));
    // Painted outside the toolkit's draw handler (UpdateWindow), then drawn: the shape follows.
    top.square = Rect::FromXYWH(40, 30, 30, 10);
    top.InvalidateRect(nullptr, true);
    ws->UpdateWindow(top.Handle());
    EXPECT_TRUE(shapeIs("30x10+40+30"));
}

TEST_F(GtkTest, ALoopWithNoTimersWakesForAReadableDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool served = false;
    ws->WatchReadable(fds[0], [&] {
        char c;
        served = ::read(fds[0], &c, 1) == 1;
    });
    // The byte comes while the loop sleeps (the writer paces itself to be late); without a
    // watch the loop would sleep on until its only timer, 5 s away.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(::write(fds[1], "x", 1), 1);
    });
    bool gaveUp = false;
    const UINT fallback = ws->SetTimer(kNoWindow, 0, 5000, [&](HWND, UINT) { gaveUp = true; });
    const auto start = std::chrono::steady_clock::now();
    ws->RunUntil([&] { return served || gaveUp; });
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_TRUE(served);
    EXPECT_FALSE(gaveUp);
    EXPECT_LT(took, std::chrono::seconds(2)) << "woken by the descriptor, not by the timer";
    ws->KillTimer(kNoWindow, fallback);
    ws->StopWatching(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Records the left-button messages it gets.
class ClickLogWindow : public Window {
public:
    std::vector<std::string> clicks;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_LBUTTONDOWN) clicks.push_back("down");
        if (msg == WM_LBUTTONDBLCLK) clicks.push_back("double");
        if (msg == WM_LBUTTONUP) clicks.push_back("up");
        return DefWindowProc(msg, w, l);
    }
};

TEST_F(GtkTest, DoubleClickIsOnePressThenADoubleClick) {
    if (!qvtest::haveProgram("xdotool")) GTEST_SKIP() << "needs xdotool";
    ClickLogWindow top;
    ASSERT_TRUE(top.Create(*ws, kNoWindow, Rect::FromXYWH(60, 60, 80, 80), "clicks", WS_VISIBLE));
    ASSERT_TRUE(ws->RunUntil([&] { return backend->XWindowId(top.Handle()) != 0; }));
    const std::string id = std::to_string(backend->XWindowId(top.Handle()));
    const UINT tick = ws->SetTimer(kNoWindow, 0, 50, [](HWND, UINT) {});
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatientWait;
    // Mapped and taking input first: a single click lands.
    ws->RunUntil([&] {
        if (top.clicks.empty()) qvtest::runCommand({"xdotool", "mousemove", "--window", id, "20", "20", "click", "1"});
        return top.clicks.size() >= 2 || std::chrono::steady_clock::now() > deadline;
    });
    ASSERT_EQ(top.clicks, (std::vector<std::string>{"down", "up"}));
    top.clicks.clear();
    // Far from the first click (so no double click with it), two clicks in a row.
    qvtest::runCommand({"xdotool", "mousemove", "--window", id, "60", "60", "click", "--repeat", "2", "--delay", "60", "1"});
    ws->RunUntil([&] { return top.clicks.size() >= 4 || std::chrono::steady_clock::now() > deadline; });
    EXPECT_EQ(top.clicks, (std::vector<std::string>{"down", "up", "double", "up"}));
    ws->KillTimer(kNoWindow, tick);
}

TEST_F(GtkTest, IconsAndUrgencyReachTheXWindow) {
    KeyedWindow top;
    ASSERT_TRUE(top.Create(*ws, kNoWindow, Rect::FromXYWH(200, 200, 60, 60), "iconic", WS_VISIBLE));
    ws->SetIcons(top.Handle(), gfx::Image::Solid(32, 32, 0xFFFF0000), gfx::Image::Solid(16, 16, 0xFF0000FF));
    ws->FlashWindow(top.Handle(), true);
    ASSERT_TRUE(ws->RunUntil([&] { return backend->XWindowId(top.Handle()) != 0; }));
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", backend->XWindowId(top.Handle()));
    const auto props = AskUntil(*ws, {"xprop", "-id", id, "_NET_WM_ICON", "WM_HINTS", "WM_NAME"},
                                {"Icon (32 x 32)", "Icon (16 x 16)", "urgency hint bit is set", "\"iconic\""});
    ASSERT_EQ(props.exitCode, 0) << props.err;
    EXPECT_NE(props.out.find("Icon (32 x 32)"), std::string::npos) << props.out;
    EXPECT_NE(props.out.find("Icon (16 x 16)"), std::string::npos) << props.out;
    EXPECT_NE(props.out.find("urgency hint bit is set"), std::string::npos) << props.out;
    EXPECT_NE(props.out.find("\"iconic\""), std::string::npos) << props.out;
}

// The X ids of the screen's top-level windows, top-most first. Without a window manager they
// are the root window's own children, which xwininfo lists in that order.
std::vector<std::string> StackingTopFirst() {
    std::vector<std::string> ids;
    std::istringstream lines(qvtest::runCommand({"xwininfo", "-root", "-children"}).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id;
        if (words >> id && id.rfind("0x", 0) == 0) ids.push_back(id);
    }
    return ids;
}

std::string XIdText(GtkBackend& backend, HWND top) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", backend.XWindowId(top));
    return id;
}

// Without a window manager nothing keeps a dialog above its owner: raising the owner (as the
// frame does before it shows a message) must raise its dialogs over it again, and leave
// windows it does not own below.
TEST_F(GtkTest, RaisingAnOwnerKeepsItsOwnedWindowsAboveIt) {
    KeyedWindow frame, dialog, other;
    ASSERT_TRUE(frame.Create(*ws, kNoWindow, Rect::FromXYWH(20, 20, 300, 200), "owner", WS_VISIBLE));
    ASSERT_TRUE(dialog.Create(*ws, frame.Handle(), Rect::FromXYWH(60, 60, 100, 80), "owned", WS_VISIBLE));
    ASSERT_TRUE(other.Create(*ws, kNoWindow, Rect::FromXYWH(200, 100, 80, 80), "other", WS_VISIBLE));
    ASSERT_TRUE(ws->RunUntil([&] {
        return frame.paints > 0 && dialog.paints > 0 && other.paints > 0 && backend->XWindowId(frame.Handle()) != 0 &&
               backend->XWindowId(dialog.Handle()) != 0 && backend->XWindowId(other.Handle()) != 0;
    }));
    ws->GetBackend().RaiseTopLevel(frame.Handle());
    gdk_display_sync(gdk_display_get_default());
    const std::vector<std::string> order = StackingTopFirst();
    auto place = [&](HWND h) {
        return std::find(order.begin(), order.end(), XIdText(*backend, h)) - order.begin();
    };
    const auto owned = place(dialog.Handle()), owner = place(frame.Handle()), unrelated = place(other.Handle());
    ASSERT_LT(std::max({owned, owner, unrelated}), static_cast<long>(order.size()));
    EXPECT_LT(owned, owner) << "the dialog fell behind its owner";
    EXPECT_LT(owner, unrelated) << "the owner was not raised";
}

// A system box comes up centred over its owner, or over the screen without one, by itself:
// no window manager places it.
TEST_F(GtkTest, SystemBoxesAreCentredOverTheirOwner) {
    KeyedWindow owner;
    ASSERT_TRUE(owner.Create(*ws, kNoWindow, Rect::FromXYWH(90, 70, 420, 320), "box owner", WS_VISIBLE));
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    struct Case {
        HWND owner;
        int centreX, centreY;
    };
    const Case cases[] = {{owner.Handle(), 90 + 210, 70 + 160},
                          {kNoWindow, screen.x + screen.width / 2, screen.y + screen.height / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner == kNoWindow ? "no owner" : "owner");
        int x = -1, y = -1, width = 0, height = 0;
        const UINT timer = ws->SetTimer(kNoWindow, 0, 50, [&](HWND, UINT) {
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
                if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
                gdk_window_get_origin(gdk, &x, &y);
                width = gdk_window_get_width(gdk);
                height = gdk_window_get_height(gdk);
                gtk_dialog_response(GTK_DIALOG(l->data), IDOK);
            }
            g_list_free(tops);
        });
        GtkMessageBox box(*ws, backend.get());
        EXPECT_EQ(box.Show(c.owner, "Where am I?", "QVLauncher", MB_OK), IDOK);
        ws->KillTimer(kNoWindow, timer);
        ASSERT_GT(width, 0);
        EXPECT_NEAR(x + width / 2, c.centreX, 2) << x << "," << y << " " << width << "x" << height;
        EXPECT_NEAR(y + height / 2, c.centreY, 2) << x << "," << y << " " << width << "x" << height;
    }
}

}  // namespace
}  // namespace qv::win
