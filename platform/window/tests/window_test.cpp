// The window tree on the headless backend: message order, the posted queue, timers on the
// manual clock, modal loops, sizes, capture, hover and leave, focus, hit tests and reflection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/window/gfx.h"
#include "platform/window/headless.h"
#include "platform/window/window.h"

namespace qv::win {
namespace {

// Logs every message it gets as "name:msg" (hex), with wParam for the ones whose parameters matter.
class LogWindow : public Window {
public:
    // The log is held by reference and shared between the windows of a test, which is how the
    // order of messages across windows can be checked. It has to outlive the window.
    LogWindow(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    // Runs after the message was logged. Its result counts only if it sets the flag; otherwise the
    // message goes on to the default handling.
    std::function<LRESULT(UINT, WPARAM, LPARAM, bool&)> handler;
    bool finalCalled = false;

    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        // Hit tests, painting and text messages are left out, because they would clutter the exact
        // lists the tests compare with.
        if (msg != WM_NCHITTEST && msg != WM_ERASEBKGND && msg != WM_PAINT && msg != WM_GETTEXT && msg != WM_SETTEXT) {
            std::ostringstream s;
            s << m_name << ":" << std::hex << msg;
            // The limit at WM_USER also takes in the reflected messages, which lie above it, so
            // their wParam is logged as well.
            if (msg == WM_TIMER || msg == WM_CLOSE || msg == WM_COMMAND || msg == WM_SIZE || msg == WM_ENABLE ||
                msg >= WM_USER)
                s << "/" << w;
            // The stream is still in hex, so the size reads like the output of
            // Hex(MAKELPARAM(width, height)).
            if (msg == WM_SIZE) s << "/" << l;
            m_log.push_back(s.str());
        }
        if (handler) {
            bool handled = false;
            LRESULT r = handler(msg, w, l, handled);
            if (handled) return r;
        }
        return DefWindowProc(msg, w, l);
    }
    // Lets a test see that the object was told its window is gone.
    void OnFinalMessage(HWND) override { finalCalled = true; }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

// Writes a number the way LogWindow does, in lower case and without a prefix, so that expected
// entries can be put together from it: 1017 becomes "3f9".
std::string Hex(UINT v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

class WindowTest : public ::testing::Test {
protected:
    HeadlessBackend backend;
    // Must follow the backend, since members are built in the order they are declared and this one
    // is given the backend.
    WindowSystem ws{backend};
    std::vector<std::string> log;
};

TEST_F(WindowTest, CreateAndDestroySendTheirMessagesInOrder) {
    LogWindow top("top", log), child("child", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(10, 20, 200, 100), "T", WS_VISIBLE));
    ASSERT_TRUE(child.Create(ws, top.Handle(), Rect::FromXYWH(5, 5, 50, 20), "", WS_CHILD | WS_VISIBLE, 7));
    EXPECT_EQ(ws.GetDlgItem(top.Handle(), 7), child.Handle());
    EXPECT_EQ(ws.GetParent(child.Handle()), top.Handle());
    log.clear();
    // Kept aside because the object forgets its handle when the window is destroyed, and the old
    // value is needed to ask about it afterwards.
    const HWND childHandle = child.Handle();
    EXPECT_TRUE(top.DestroyWindow());
    // The parent learns first that it goes; the children's last messages come before the parent's.
    EXPECT_EQ(log, (std::vector<std::string>{"top:2", "child:2", "child:82", "top:82"}));
    EXPECT_FALSE(ws.IsWindow(childHandle));
    EXPECT_TRUE(top.finalCalled);
    EXPECT_TRUE(child.finalCalled);
    EXPECT_EQ(top.Handle(), kNoWindow);
}

TEST_F(WindowTest, CreateSendsCreateSizeMoveAndCanFail) {
    LogWindow ok("w", log);
    ASSERT_TRUE(ok.Create(ws, kNoWindow, Rect::FromXYWH(3, 4, 30, 40), "", WS_VISIBLE));
    // WM_CREATE, WM_SIZE and WM_MOVE, with the size before the place. For 30 by 40 the size is
    // logged as 28001e, the height in the high word.
    EXPECT_EQ(log, (std::vector<std::string>{"w:1", "w:5/0/" + Hex(MAKELPARAM(30, 40)), "w:3"}));

    log.clear();
    LogWindow failing("f", log);
    // Marks WM_CREATE alone as handled, so -1 is the answer to that message and the rest still get
    // the default handling.
    failing.handler = [](UINT msg, WPARAM, LPARAM, bool& handled) -> LRESULT {
        handled = msg == WM_CREATE;
        return -1;
    };
    EXPECT_FALSE(failing.Create(ws, ok.Handle(), Rect::FromXYWH(0, 0, 10, 10), "", WS_CHILD | WS_VISIBLE));
    EXPECT_EQ(failing.Handle(), kNoWindow);
    EXPECT_FALSE(failing.finalCalled) << "the caller still owns an object whose create failed";
    // A refused create still sends WM_DESTROY and WM_NCDESTROY, so a window can release in them
    // what it set up before it refused.
    EXPECT_EQ(log, (std::vector<std::string>{"f:1", "f:2", "f:82"}));
    EXPECT_TRUE(ws.Children(ok.Handle()).empty());

    LogWindow orphan("o", log);
    // 9999 is no window's handle, and a child cannot be created without a real parent.
    EXPECT_FALSE(orphan.Create(ws, 9999, Rect::FromXYWH(0, 0, 10, 10), "", WS_CHILD));
}

TEST_F(WindowTest, PostedMessagesArriveInOrderAndNeverReachADestroyedWindow) {
    LogWindow a("a", log);
    // On the heap so that it can be deleted while a message to it still waits in the queue.
    auto* b = new LogWindow("b", log);
    ASSERT_TRUE(a.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    ASSERT_TRUE(b->Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    log.clear();
    ws.PostMessage(a.Handle(), WM_USER + 1, 1, 0);
    ws.PostMessage(b->Handle(), WM_USER + 1, 2, 0);
    ws.PostMessage(a.Handle(), WM_CLOSE, 22051, 0);
    EXPECT_TRUE(log.empty()) << "posting never delivers at once";
    delete b;  // its window goes with the object, and the message posted to it is dropped
    ws.ProcessPending();
    // 22051 is 5623 in hex. The default answer to WM_CLOSE destroys the window, hence the two last
    // messages. Nothing from "b" appears, not even its own destruction: by the time the base class
    // destructor runs, the overridden WindowProc is no longer called.
    EXPECT_EQ(log, (std::vector<std::string>{"a:401/1", "a:10/5623", "a:2", "a:82"}));
    EXPECT_FALSE(ws.IsWindow(a.Handle()));
}

TEST_F(WindowTest, TimersFireOnTheManualClockByWindowAndId) {
    LogWindow a("a", log), b("b", log);
    ASSERT_TRUE(a.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    ASSERT_TRUE(b.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    log.clear();
    a.SetTimer(7, 500);
    b.SetTimer(7, 300);  // the same id on another window is another timer
    a.SetTimer(1, 1000);
    std::vector<std::string> procs;
    // A timer with a callback sends no WM_TIMER, so it stays out of the log and is counted in its
    // own list.
    ws.SetTimer(a.Handle(), 9, 250, [&](HWND h, UINT id) { procs.push_back(Hex(h) + "/" + Hex(id)); });

    struct Step {
        std::uint64_t advance;
        std::vector<std::string> expected;
    };
    // The steps add up to the times 299, 300, 500, 600 and 1000. The last one passes b's third
    // turn at 900 and then two timers due at 1000. Timer 1 was set at 0 while timer 7 was last
    // renewed when it fired at 500, so timer 1 comes first.
    const Step steps[] = {
        {299, {}},
        {1, {"b:113/7"}},
        {200, {"a:113/7"}},
        {100, {"b:113/7"}},
        {400, {"b:113/7", "a:113/1", "a:113/7"}},  // equal due times: in the order they were set
    };
    for (const auto& step : steps) {
        log.clear();
        backend.Advance(ws, step.advance);
        EXPECT_EQ(log, step.expected) << "at " << ws.NowMs();
    }
    // With a period of 250 it is due at 250, 500, 750 and 1000.
    EXPECT_EQ(procs.size(), 4u) << "the callback timer ran instead of a message";

    log.clear();
    // Set at 1000 with a period of 100, it fires at 1100 and 1200 before the clock stops at 1250.
    // The old period of 500 would have given nothing in that time.
    a.SetTimer(7, 100);  // restarting replaces the timer (window, id)
    EXPECT_TRUE(a.KillTimer(1));
    // The second call finds no such timer and says so.
    EXPECT_FALSE(a.KillTimer(1));
    ws.KillTimer(a.Handle(), 9);
    b.KillTimer(7);
    backend.Advance(ws, 250);
    EXPECT_EQ(log, (std::vector<std::string>{"a:113/7", "a:113/7"}));

    a.DestroyWindow();
    EXPECT_FALSE(ws.HasTimer(a.Handle(), 7)) << "timers die with their window";
}

TEST_F(WindowTest, WatchedDescriptorIsServedOnlyWhenReadable) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int served = 0;
    // Reads until the pipe is empty. That needs the non-blocking mode set below, before the first
    // pass that finds data; otherwise the read after the last byte would wait for ever.
    ws.WatchReadable(fds[0], [&] {
        char c;
        while (::read(fds[0], &c, 1) == 1) ++served;
    });
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ws.ProcessPending();
    EXPECT_EQ(served, 0) << "nothing to read: not called";
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ws.ProcessPending();
    // Both bytes are taken in one pass, because the callback drains the pipe.
    EXPECT_EQ(served, 2);
    ws.StopWatching(fds[0]);
    // The byte does make the descriptor readable, so only the ended watch can keep the count at 2.
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    ws.ProcessPending();
    EXPECT_EQ(served, 2) << "no longer watched";
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(WindowTest, TimerKilledByItsOwnHandlerStops) {
    LogWindow a("a", log);
    ASSERT_TRUE(a.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    a.handler = [&](UINT msg, WPARAM w, LPARAM, bool& handled) -> LRESULT {
        if (msg == WM_TIMER) {
            // Removes the timer while it is being served, so the clock must not renew it after the
            // handler returns.
            a.KillTimer(static_cast<UINT>(w));
            handled = true;
        }
        return 0;
    };
    a.SetTimer(7, 500);
    log.clear();
    // Long enough for ten turns at 500 ms, of which only the first may come.
    backend.Advance(ws, 5000);
    EXPECT_EQ(log, (std::vector<std::string>{"a:113/7"}));
}

TEST_F(WindowTest, SetWindowPosSendsSizeOnlyWhenTheSizeChanged) {
    LogWindow top("top", log), c("c", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 300, 300), "", WS_VISIBLE));
    ASSERT_TRUE(c.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 50, 50), "", WS_CHILD | WS_VISIBLE));
    struct Case {
        const char* what;
        int x, y, cx, cy;
        UINT flags;
        std::vector<std::string> expected;
    };
    // The cases build on each other, so their order must stay. The place and size go from 10,10
    // 50x50 to 20,10, then 60x50, then to 0,0, then 60x51, then 1,2 3x4 and at last 0x0. When both
    // change the move is reported before the size, the other way round than at creation.
    const Case cases[] = {
        {"same place and size", 10, 10, 50, 50, SWP_NOZORDER, {}},
        {"move only", 20, 10, 50, 50, SWP_NOZORDER, {"c:3"}},
        {"size only", 20, 10, 60, 50, SWP_NOZORDER, {"c:5/0/" + Hex(MAKELPARAM(60, 50))}},
        {"no-size flag ignores the size", 0, 0, 1, 1, SWP_NOZORDER | SWP_NOSIZE, {"c:3"}},
        {"no-move flag keeps the place", 99, 99, 60, 51, SWP_NOZORDER | SWP_NOMOVE,
         {"c:5/0/" + Hex(MAKELPARAM(60, 51))}},
        {"both", 1, 2, 3, 4, SWP_NOZORDER, {"c:3", "c:5/0/" + Hex(MAKELPARAM(3, 4))}},
        {"negative size counts as zero", 1, 2, -5, -5, SWP_NOZORDER, {"c:5/0/0"}},
    };
    for (const auto& k : cases) {
        // Clears the creation messages on the first pass and the previous case's messages on the
        // later ones.
        log.clear();
        ws.SetWindowPos(c.Handle(), kNoWindow, k.x, k.y, k.cx, k.cy, k.flags);
        EXPECT_EQ(log, k.expected) << k.what;
    }
    // The negative size is stored as zero too, not just reported so.
    EXPECT_EQ(ws.GetRectInParent(c.Handle()), Rect::FromXYWH(1, 2, 0, 0));
}

class TestDialog : public Dialog {
public:
    TestDialog(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    // Runs inside DoModal while the dialog is being set up, which is where a test queues the steps
    // that will later end the loop.
    std::function<void()> onInit;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_INITDIALOG) {
            m_log.push_back(m_name + ":init");
            if (onInit) onInit();
            return 0;
        }
        if (msg == WM_COMMAND) {
            m_log.push_back(m_name + ":command/" + std::to_string(LOWORD(w)));
            // Only cancel ends the dialog. Other commands are logged and leave it open.
            if (LOWORD(w) == IDCANCEL) EndDialog(IDCANCEL);
            return 0;
        }
        // WM_CLOSE is among the messages that come through here, and the default handling turns it
        // into a cancel command.
        return DefWindowProc(msg, w, l);
    }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

TEST_F(WindowTest, ModalDialogsNestAndReturnTheirResults) {
    LogWindow frame("frame", log);
    ASSERT_TRUE(frame.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    TestDialog outer("outer", log), inner("inner", log);
    int innerResult = 0;
    log.clear();
    outer.onInit = [&] {
        EXPECT_FALSE(ws.IsWindowEnabled(frame.Handle())) << "the owner is disabled while its dialog runs";
        // The step is queued now and runs once the outer loop is going. It is handed the handle of
        // the dialog that is then active.
        backend.ScriptModal(ws, [&](HWND d) {
            EXPECT_EQ(d, outer.Handle());
            // Does not return until the inner dialog has ended, so the outer loop stands still
            // inside its own step meanwhile.
            innerResult = inner.DoModal(ws, outer.Handle(), Rect::FromXYWH(0, 0, 50, 50), "inner");
        });
    };
    inner.onInit = [&] {
        // The outer dialog is ended while the inner one runs: the outer loop sees it only after the
        // inner loop returned.
        backend.ScriptModal(ws, [&](HWND) { outer.EndDialog(42); });
        backend.ScriptModal(ws, [&](HWND d) {
            EXPECT_EQ(d, inner.Handle());
            // Ending a dialog only marks it. Its window stays until its own loop gets control
            // back, so the outer dialog is still there although EndDialog(42) was already called.
            EXPECT_TRUE(ws.IsWindow(outer.Handle()));
            ws.EndDialog(d, 7);
        });
    };
    // The steps run in this order: the outer loop opens the inner dialog, the inner loop ends the
    // outer one with 42 and then itself with 7, DoModal returns 7 to the step, and only then does
    // the outer loop leave with 42.
    const int result = outer.DoModal(ws, frame.Handle(), Rect::FromXYWH(0, 0, 80, 80), "outer");
    EXPECT_EQ(result, 42);
    EXPECT_EQ(innerResult, 7);
    EXPECT_TRUE(ws.IsWindowEnabled(frame.Handle()));
    EXPECT_EQ(ws.ActiveModal(), kNoWindow);
    // Zero means that no loop ran out of steps and had to be ended by the backend.
    EXPECT_EQ(backend.StalledLoops(), 0u);
    EXPECT_FALSE(ws.IsWindow(outer.Handle()));
    EXPECT_EQ(log.front(), "frame:a/0") << "WM_ENABLE FALSE reaches the owner first";
}

TEST_F(WindowTest, EscapeAndTheCloseBoxBecomeCancel) {
    TestDialog dlg("d", log);
    // Queued before DoModal because that call blocks. The key is pressed from inside the loop.
    backend.Script([&] { backend.Key(ws, VK_ESCAPE); });
    EXPECT_EQ(dlg.DoModal(ws, kNoWindow, Rect::FromXYWH(0, 0, 50, 50), "d"), IDCANCEL);
    // The 2 is IDCANCEL: the key arrives as an ordinary command, and it is the dialog's own
    // handler that ends the loop.
    EXPECT_EQ(log, (std::vector<std::string>{"d:init", "d:command/2"}));

    log.clear();
    TestDialog dlg2("e", log);
    // The close box takes the same way through the cancel command, so a dialog needs to handle
    // just one of them.
    backend.ScriptModal(ws, [&](HWND d) { ws.DispatchCloseRequest(d); });
    EXPECT_EQ(dlg2.DoModal(ws, kNoWindow, Rect::FromXYWH(0, 0, 50, 50), "e"), IDCANCEL);
    EXPECT_EQ(log.back(), "e:command/2");
}

TEST_F(WindowTest, UnansweredModalLoopEndsInsteadOfHanging) {
    TestDialog dlg("d", log);
    // No step is queued, so nothing could ever end this loop. The backend gives up on it, which
    // returns -1 and counts as one stalled loop.
    EXPECT_EQ(dlg.DoModal(ws, kNoWindow, Rect::FromXYWH(0, 0, 50, 50), "d"), -1);
    EXPECT_EQ(backend.StalledLoops(), 1u);
}

TEST_F(WindowTest, DialogThatDestroysItsOwnerInInitEndsItsLoop) {
    LogWindow frame("frame", log);
    ASSERT_TRUE(frame.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    TestDialog dlg("d", log);
    // The owner goes before the loop has begun, so DoModal has to check for this after the init
    // message and not wait for an answer.
    dlg.onInit = [&] { frame.DestroyWindow(); };
    EXPECT_EQ(dlg.DoModal(ws, frame.Handle(), Rect::FromXYWH(0, 0, 50, 50), "d"), -1);
    EXPECT_FALSE(ws.IsWindow(frame.Handle()));
    // An unanswered loop returns -1 as well. The zero here shows that this one ended by itself.
    EXPECT_EQ(backend.StalledLoops(), 0u);
}

TEST_F(WindowTest, QuitEndsTheLoopWithItsCode) {
    LogWindow w("w", log);
    ASSERT_TRUE(w.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    // An ordinary message first, to show that the loop keeps running until the quit is posted.
    backend.Script([&] { ws.PostMessage(w.Handle(), WM_USER, 1, 0); });
    backend.Script([&] { ws.PostQuitMessage(3); });
    backend.Script([&] { ADD_FAILURE() << "the loop ran past the quit"; });
    EXPECT_EQ(ws.RunMessageLoop(), 3);
    // The third step is still waiting, which proves that the loop stopped at the quit and did not
    // drain the script.
    EXPECT_EQ(backend.PendingSteps(), 1u);
}

// Records its mouse messages with client coordinates; optionally transparent to hit tests.
class MouseWindow : public Window {
public:
    // The last argument is the answer to any hit test, whatever the point: HTTRANSPARENT lets the
    // pointer through, HTCAPTION makes the whole window a title bar.
    MouseWindow(std::string name, std::vector<std::string>& log, LRESULT hit = HTCLIENT)
        : m_name(std::move(name)), m_log(log), m_hit(hit) {}
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_NCHITTEST) return m_hit;
        // The range takes in the moves, buttons and wheel. The other messages lie outside it and
        // are named one by one.
        if ((msg >= WM_MOUSEMOVE && msg <= WM_MOUSEWHEEL) || msg == WM_MOUSEHOVER || msg == WM_MOUSELEAVE ||
            msg == WM_CAPTURECHANGED || msg == WM_NCLBUTTONDOWN) {
            std::ostringstream s;
            s << m_name << ":" << std::hex << msg;
            // Leave and capture messages carry no client position, and the title bar message does
            // not use client coordinates, so these three are logged without one. Positions are
            // written in decimal although the message number is in hex.
            if (msg != WM_MOUSELEAVE && msg != WM_CAPTURECHANGED && msg != WM_NCLBUTTONDOWN)
                s << std::dec << "@" << GET_X_LPARAM(l) << "," << GET_Y_LPARAM(l);
            m_log.push_back(s.str());
        }
        return DefWindowProc(msg, w, l);
    }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
    LRESULT m_hit;
};

TEST_F(WindowTest, HitTestFindsTheTopmostVisibleEnabledChild) {
    // The windows under "top" stack in the order they are created, so "b" lies above "a" where
    // they overlap.
    MouseWindow top("top", log), a("a", log), b("b", log), glass("glass", log, HTTRANSPARENT), off("off", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(100, 100, 200, 200), "", WS_VISIBLE));
    ASSERT_TRUE(a.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 100, 100), "", WS_CHILD | WS_VISIBLE));
    ASSERT_TRUE(b.Create(ws, top.Handle(), Rect::FromXYWH(50, 50, 100, 100), "", WS_CHILD | WS_VISIBLE));
    ASSERT_TRUE(glass.Create(ws, top.Handle(), Rect::FromXYWH(0, 0, 200, 30), "", WS_CHILD | WS_VISIBLE));
    ASSERT_TRUE(off.Create(ws, top.Handle(), Rect::FromXYWH(150, 150, 40, 40), "", WS_CHILD));
    struct Case {
        Point p;
        HWND expected;
    };
    // Points are relative to the top window, so its own place at 100,100 plays no part. The child
    // "b" covers 50 to 149, which makes 149,149 its last point. At 60,60 it lies over "a" and
    // wins. At 5,5 the transparent child is alone, and the point falls to the top window.
    const Case cases[] = {
        {{20, 40}, a.Handle()},   {{60, 60}, b.Handle()},     {{20, 20}, a.Handle()},  // glass lets it through
        {{5, 5}, top.Handle()},   {{149, 149}, b.Handle()},  {{160, 160}, top.Handle()},  // "off" is hidden
        {{195, 195}, top.Handle()}, {{250, 10}, kNoWindow},
    };
    for (const auto& k : cases) EXPECT_EQ(ws.HitTest(top.Handle(), k.p), k.expected) << k.p.x << "," << k.p.y;
    // At 60,60 "a" lies under the disabled "b", yet the answer is the parent: a disabled child
    // still covers its siblings.
    ws.EnableWindow(b.Handle(), false);
    EXPECT_EQ(ws.HitTest(top.Handle(), {60, 60}), top.Handle()) << "a disabled child hands the point to its parent";
    // Both flags are set, so the zeros are ignored and only the stacking order changes. "b" is
    // still disabled, but "a" now lies above it.
    ws.SetWindowPos(a.Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(ws.HitTest(top.Handle(), {60, 60}), a.Handle()) << "raised to the top of the z-order";
}

// A display-only child (the skin's progress bar, a static text) passes the pointer on to its
// parent the way a system static control does.
TEST_F(WindowTest, PointerTransparentChildrenPassMovesToTheirParent) {
    MouseWindow top("top", log);
    Window label;
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 200), "", WS_VISIBLE));
    ASSERT_TRUE(label.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 100, 20), "", WS_CHILD | WS_VISIBLE));
    EXPECT_EQ(ws.HitTest(top.Handle(), {20, 15}), label.Handle());
    ws.SetPointerTransparent(label.Handle(), true);
    EXPECT_EQ(ws.HitTest(top.Handle(), {20, 15}), top.Handle());
    // The move is aimed at the label at 10,5. Adding the label's place at 10,10 gives the 20,15
    // that the parent must receive.
    backend.MouseMove(ws, label.Handle(), {10, 5});
    EXPECT_EQ(log, std::vector<std::string>{"top:200@20,15"});
    ws.SetPointerTransparent(label.Handle(), false);
    EXPECT_EQ(ws.HitTest(top.Handle(), {20, 15}), label.Handle());
}

TEST_F(WindowTest, CaptureKeepsTheMouseAndReleaseTellsTheLoser) {
    MouseWindow top("top", log), btn("btn", log), other("other", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 200), "", WS_VISIBLE));
    ASSERT_TRUE(btn.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 20, 20), "", WS_CHILD | WS_VISIBLE));
    ASSERT_TRUE(other.Create(ws, top.Handle(), Rect::FromXYWH(100, 100, 20, 20), "", WS_CHILD | WS_VISIBLE));
    backend.MouseDown(ws, btn.Handle(), {5, 5});
    // The test takes the capture itself, because MouseWindow does not do it on a button press.
    ws.SetCapture(btn.Handle());
    // While captured, positions are still relative to the window that gets them: 110,110 less the
    // button's place at 10,10 gives 100,100, outside the button.
    backend.MouseMove(ws, top.Handle(), {110, 110});  // over "other", but captured by btn
    backend.MouseUp(ws, top.Handle(), {110, 110});
    // Taking the capture away from another window tells the old holder, just as a release does, so
    // each of the two gets WM_CAPTURECHANGED once.
    ws.SetCapture(other.Handle());
    ws.ReleaseCapture();
    // With nothing captured the hit test decides again, and the move goes to "other" at 10,10.
    backend.MouseMove(ws, top.Handle(), {110, 110});
    EXPECT_EQ(log, (std::vector<std::string>{"btn:201@5,5", "btn:200@100,100", "btn:202@100,100", "btn:215",
                                             "other:215", "other:200@10,10"}));
    EXPECT_EQ(ws.GetCapture(), kNoWindow);
}

TEST_F(WindowTest, HoverAndLeaveAreTrackedOnTheManualClock) {
    MouseWindow top("top", log), combo("combo", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 200), "", WS_VISIBLE));
    ASSERT_TRUE(combo.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 50, 20), "", WS_CHILD | WS_VISIBLE));
    backend.MouseMove(ws, combo.Handle(), {1, 1});
    // The hover time is 10 ms and the clock is manual, so the steps of 9 and 1 below stop just
    // short of it and then reach it.
    ws.TrackMouseEvent(combo.Handle(), TME_HOVER | TME_LEAVE, 10);
    log.clear();
    backend.Advance(ws, 9);
    EXPECT_TRUE(log.empty());
    backend.MouseMove(ws, combo.Handle(), {2, 2});  // a move restarts the hover time
    // 18 ms have passed since tracking began but only 9 since the last move, so no hover is due
    // yet.
    backend.Advance(ws, 9);
    EXPECT_EQ(log, (std::vector<std::string>{"combo:200@2,2"}));
    backend.Advance(ws, 1);
    EXPECT_EQ(log.back(), "combo:2a1@2,2");
    log.clear();
    backend.Advance(ws, 100);
    EXPECT_TRUE(log.empty()) << "hover comes once per tracking";
    backend.MouseMove(ws, top.Handle(), {150, 150});
    // The leave message is posted and not sent, so it takes a pass of the queue and comes after
    // the move that caused it.
    ws.ProcessPending();
    EXPECT_EQ(log, (std::vector<std::string>{"top:200@150,150", "combo:2a3"}));

    // Tracking asked for while the pointer is elsewhere: the leave comes at once.
    log.clear();
    ws.TrackMouseEvent(combo.Handle(), TME_LEAVE);
    ws.ProcessPending();
    EXPECT_EQ(log, (std::vector<std::string>{"combo:2a3"}));

    // Leaving the top-level window ends the tracking too.
    log.clear();
    // A leave ends the tracking, so the pointer has to come back and the tracking be asked for
    // again.
    backend.MouseMove(ws, combo.Handle(), {1, 1});
    ws.TrackMouseEvent(combo.Handle(), TME_LEAVE);
    backend.PointerLeave(ws, top.Handle());
    ws.ProcessPending();
    EXPECT_EQ(log.back(), "combo:2a3");
}

TEST_F(WindowTest, CaptionHitStartsTheUsersMoveDrag) {
    MouseWindow top("top", log, HTCAPTION);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    backend.MouseDown(ws, top.Handle(), {5, 5});
    // The press arrives as WM_NCLBUTTONDOWN in place of the client-area message.
    EXPECT_EQ(log, (std::vector<std::string>{"top:a1"}));
    // The window passes that message on, and the default handling is what asks the backend to
    // start the drag.
    EXPECT_EQ(backend.TopLevel(top.Handle())->moveDrags, 1);
}

TEST_F(WindowTest, FocusMovesWithKillAndSetFocus) {
    LogWindow top("top", log), a("a", log), b("b", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    ASSERT_TRUE(a.Create(ws, top.Handle(), Rect::FromXYWH(0, 0, 10, 10), "", WS_CHILD | WS_VISIBLE));
    ASSERT_TRUE(b.Create(ws, top.Handle(), Rect::FromXYWH(20, 0, 10, 10), "", WS_CHILD | WS_VISIBLE));
    log.clear();
    ws.SetFocus(a.Handle());
    ws.SetFocus(b.Handle());
    // Setting the focus where it already is sends nothing, which is why the list below has no
    // second pair.
    ws.SetFocus(b.Handle());
    // 7 is WM_SETFOCUS and 8 is WM_KILLFOCUS. The old holder hears of the loss before the new one
    // hears of the gain.
    EXPECT_EQ(log, (std::vector<std::string>{"a:7", "a:8", "b:7"}));
    EXPECT_EQ(ws.GetFocus(), b.Handle());
    // Destroying the focused window leaves no focus at all. It does not go back to "a" or up to
    // the parent.
    b.DestroyWindow();
    EXPECT_EQ(ws.GetFocus(), kNoWindow);
}

TEST_F(WindowTest, NotificationsAreReflectedToTheControl) {
    LogWindow dlg("dlg", log), ctl("ctl", log);
    ASSERT_TRUE(dlg.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    ASSERT_TRUE(ctl.Create(ws, dlg.Handle(), Rect::FromXYWH(0, 0, 10, 10), "", WS_CHILD | WS_VISIBLE, 1017));
    dlg.handler = [&](UINT msg, WPARAM w, LPARAM l, bool& handled) -> LRESULT {
        // The call sets the flag itself when it has passed the message on. If it leaves it unset,
        // the dialog's default handling follows.
        return ws.ReflectNotifications(dlg.Handle(), msg, w, l, handled);
    };
    log.clear();
    NMHDR hdr{ctl.Handle(), 1017, 5};
    struct Case {
        UINT msg;
        WPARAM w;
        LPARAM l;
        std::string reflected;
    };
    // A reflected message has 0x2000 added to its number, so WM_COMMAND, 111 in hex, reaches the
    // control as 2111. The control is named in a different place each time: by the handle in
    // lParam for a command or a colour request, by the id in wParam for a draw request without
    // data, and by the header for a notification.
    const Case cases[] = {
        {WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), static_cast<LPARAM>(ctl.Handle()), "ctl:2111/" + Hex(MAKEWPARAM(1017, 0))},
        {WM_DRAWITEM, 1017, 0, "ctl:202b/" + Hex(1017)},
        {WM_CTLCOLOREDIT, 0, static_cast<LPARAM>(ctl.Handle()), "ctl:2133/0"},
        {WM_NOTIFY, 1017, reinterpret_cast<LPARAM>(&hdr), "ctl:204e/" + Hex(1017)},
        {WM_DRAWITEM, 0, 0, ""},  // wParam 0: a menu item, nothing to reflect
        {WM_COMMAND, MAKEWPARAM(1, 0), 0, ""},  // a command without a control
    };
    for (const auto& k : cases) {
        log.clear();
        dlg.SendMessage(k.msg, k.w, k.l);
        ASSERT_FALSE(log.empty());
        // The dialog logs the message first. One entry thus means that nothing was passed on,
        // while a reflected message stands last.
        if (k.reflected.empty())
            EXPECT_EQ(log.size(), 1u) << Hex(k.msg);
        else
            EXPECT_EQ(log.back(), k.reflected) << Hex(k.msg);
    }
    // Two controls with one id: the draw request goes to the one it names, not the first.
    LogWindow twin("twin", log);
    ASSERT_TRUE(twin.Create(ws, dlg.Handle(), Rect::FromXYWH(20, 0, 10, 10), "", WS_CHILD | WS_VISIBLE, 1017));
    DRAWITEMSTRUCT draw;
    draw.CtlID = 1017;
    // The structure names the control by its handle, which has to win over the id in wParam, since
    // that id would find the first control.
    draw.hwndItem = twin.Handle();
    log.clear();
    dlg.SendMessage(WM_DRAWITEM, 1017, reinterpret_cast<LPARAM>(&draw));
    EXPECT_EQ(log.back(), "twin:202b/" + Hex(1017));
}

// The dialogs' message-map tail: their controls' notifications go back to the controls, the rest
// gets the default handling.
TEST_F(WindowTest, ReflectOrDefWindowProcReflectsThenFallsBackToTheDefault) {
    // It logs nothing, so the list checked below holds only what came back to the control.
    struct Reflecting : Window {
        LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override { return ReflectOrDefWindowProc(msg, w, l); }
    } dlg;
    LogWindow ctl("ctl", log);
    ASSERT_TRUE(dlg.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    ASSERT_TRUE(ctl.Create(ws, dlg.Handle(), Rect::FromXYWH(0, 0, 10, 10), "", WS_CHILD | WS_VISIBLE, 1017));
    log.clear();
    dlg.SendMessage(WM_COMMAND, MAKEWPARAM(1017, BN_CLICKED), static_cast<LPARAM>(ctl.Handle()));
    EXPECT_EQ(log, (std::vector<std::string>{"ctl:2111/" + Hex(MAKEWPARAM(1017, 0))}));
    // The text is not a notification, so this shows that the fallback stores and returns it.
    dlg.SetWindowText("kept");
    EXPECT_EQ(dlg.GetWindowText(), "kept");
    dlg.SendMessage(WM_CLOSE);
    // The default handling of WM_CLOSE destroyed the window, and an object without a window counts
    // as false.
    EXPECT_FALSE(dlg);
}

// Paints its client area in one colour.
class SolidWindow : public Window {
public:
    explicit SolidWindow(gfx::Argb colour) : m_colour(colour) {}
    int paints = 0, erases = 0;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_ERASEBKGND) {
            ++erases;
            // Tells the system that the background is done, so nothing else is drawn before the
            // paint.
            return 1;
        }
        if (msg == WM_PAINT) {
            ++paints;
            Rect area;
            gfx::Canvas* c = System()->BeginPaint(Handle(), &area);
            // The canvas also comes in wParam, and it must be the same one that BeginPaint hands
            // out.
            EXPECT_EQ(c, reinterpret_cast<gfx::Canvas*>(w));
            c->FillRect(GetClientRect(), m_colour);
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
    // Public so that a test can change it. A change shows only after the next paint.
    gfx::Argb m_colour;
};

TEST_F(WindowTest, InvalidatedWindowsPaintIntoTheBackingSurface) {
    SolidWindow top(0xFF0000FF), child(0xFF00FF00);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 100, 100), "", WS_VISIBLE));
    ASSERT_TRUE(child.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 20, 20), "", WS_CHILD | WS_VISIBLE));
    ws.ProcessPending();
    EXPECT_EQ(backend.PixelAt(ws, top.Handle(), 5, 5), 0xFF0000FFu);
    // Points are given relative to the top window. The child covers 10 to 29, so 15,15 is its
    // colour over the parent's.
    EXPECT_EQ(backend.PixelAt(ws, top.Handle(), 15, 15), 0xFF00FF00u);
    EXPECT_EQ(top.paints, 1);
    EXPECT_EQ(child.paints, 1);

    // A part of the top window away from the child repaints only the top window.
    Rect corner = Rect::FromXYWH(60, 60, 10, 10);
    // The false asks for no erase, so the paint count goes up while the erase count stays at the 1
    // of the first paint.
    top.InvalidateRect(&corner, false);
    ws.ProcessPending();
    EXPECT_EQ(top.paints, 2);
    EXPECT_EQ(child.paints, 1);
    EXPECT_EQ(top.erases, 1) << "no erase was asked for";

    child.m_colour = 0xFFFF0000;
    child.Invalidate();
    // Paints at once, without a pass of the queue, so the new colour can be read on the next line.
    ws.UpdateWindow(child.Handle());
    EXPECT_EQ(backend.PixelAt(ws, top.Handle(), 15, 15), 0xFFFF0000u);
    child.ShowWindow(SW_HIDE);
    ws.ProcessPending();
    EXPECT_EQ(backend.PixelAt(ws, top.Handle(), 15, 15), 0xFF0000FFu) << "a hidden child leaves its place to the parent";
}

TEST_F(WindowTest, ColourKeyLeavesHolesInTheShape) {
    SolidWindow top(0xFFFF00FF), child(0xFF336699);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 40, 40), "", WS_VISIBLE));
    ASSERT_TRUE(child.Create(ws, top.Handle(), Rect::FromXYWH(10, 10, 10, 10), "", WS_CHILD | WS_VISIBLE));
    // The key is the very colour the top window fills itself with, so its whole area becomes a
    // hole and only the child's 10 by 10 square is left of the shape.
    ws.SetColorKey(top.Handle(), 0xFFFF00FF);
    EXPECT_FALSE(backend.ShapeContains(ws, top.Handle(), {2, 2}));
    EXPECT_TRUE(backend.ShapeContains(ws, top.Handle(), {12, 12}));
    EXPECT_EQ(backend.Shape(ws, top.Handle()), (std::vector<Rect>{Rect::FromXYWH(10, 10, 10, 10)}));
}

TEST_F(WindowTest, MinimiseAndCloseGoThroughSystemCommands) {
    LogWindow top("top", log);
    ASSERT_TRUE(top.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 40, 40), "Title", WS_VISIBLE));
    EXPECT_EQ(backend.TopLevel(top.Handle())->title, "Title");
    // Posted, so nothing happens until the queue is processed. The default handling then does the
    // minimising.
    top.PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ws.ProcessPending();
    EXPECT_TRUE(ws.IsIconic(top.Handle()));
    // The window system and the backend each keep this state, and both must agree.
    EXPECT_TRUE(backend.TopLevel(top.Handle())->iconic);
    top.SetWindowText("Mini");
    EXPECT_EQ(top.GetWindowText(), "Mini");
    // A new title must reach the backend's window even while it is minimised.
    EXPECT_EQ(backend.TopLevel(top.Handle())->title, "Mini");
    // A close request on a plain window ends in its destruction, where a dialog would turn it into
    // a cancel command.
    ws.DispatchCloseRequest(top.Handle());
    EXPECT_FALSE(ws.IsWindow(top.Handle()));
}

}  // namespace
}  // namespace qv::win
