// The system button stand-in: clicks from the mouse and the keyboard, presses that leave, the
// auto check box, and owner drawing through the parent's reflection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window/controls.h"
#include "platform/window/gfx.h"
#include "platform/window/headless.h"

namespace qv::win {
namespace {

// Stands in for the dialog that owns the buttons: it keeps each WM_COMMAND as text and the
// itemState of each WM_DRAWITEM, in order of arrival, for the tests to compare.
class ControlsParent : public Window {
public:
    std::vector<std::string> events;
    std::vector<UINT> drawStates;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        // The low word of w is the control id and the high word the notification code, so a click
        // on button 1017 gives "clicked 1017/0" (BN_CLICKED is 0).
        if (msg == WM_COMMAND) events.push_back("clicked " + std::to_string(LOWORD(w)) + "/" + std::to_string(HIWORD(w)));
        if (msg == WM_DRAWITEM) {
            const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
            EXPECT_EQ(d->CtlType, ODT_BUTTON);
            EXPECT_NE(d->hDC, nullptr);
            // The two colours let a test read the button's state from one pixel: red while pushed,
            // green otherwise.
            d->hDC->FillRect(d->rcItem, (d->itemState & ODS_SELECTED) ? 0xFFFF0000 : 0xFF00FF00);
            drawStates.push_back(d->itemState);
            // Reports the drawing as done, so DefWindowProc does not see the message.
            return 1;
        }
        return DefWindowProc(msg, w, l);
    }
};

class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(parent.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 100), "", WS_VISIBLE));
        ASSERT_TRUE(button.CreateButton(ws, parent.Handle(), Rect::FromXYWH(10, 10, 40, 20), 1017, "OK"));
    }
    HeadlessBackend backend;
    // ws is built from backend, so backend has to be declared first. The windows come last and are
    // therefore destroyed before the system they were created in.
    WindowSystem ws{backend};
    ControlsParent parent;
    ButtonWindow button;
};

// The cases share one button, so a press or capture left over from one would spoil the next; the
// checks that end each case catch that.
TEST_F(ButtonTest, MouseGesturesClickOnlyWhenReleasedInside) {
    struct Step {
        enum Kind { Down, Move, Up, Lose } kind;
        Point p;  // in the button's client coordinates
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool clicked;
    };
    const Case cases[] = {
        {"press and release inside", {{Step::Down, {5, 5}}, {Step::Up, {6, 6}}}, true},
        {"release outside", {{Step::Down, {5, 5}}, {Step::Move, {80, 5}}, {Step::Up, {80, 5}}}, false},
        {"out and back in", {{Step::Down, {5, 5}}, {Step::Move, {80, 5}}, {Step::Move, {5, 5}}, {Step::Up, {5, 5}}}, true},
        {"capture taken away", {{Step::Down, {5, 5}}, {Step::Lose, {}}, {Step::Up, {5, 5}}}, false},
        {"release without a press", {{Step::Up, {5, 5}}}, false},
    };
    for (const auto& k : cases) {
        parent.events.clear();
        for (const auto& s : k.steps) {
            switch (s.kind) {
                case Step::Down: backend.MouseDown(ws, button.Handle(), s.p); break;
                case Step::Move: backend.MouseMove(ws, button.Handle(), s.p); break;
                case Step::Up: backend.MouseUp(ws, button.Handle(), s.p); break;
                // Giving the capture to the parent and then releasing it takes it from the button
                // in mid-press and leaves no window holding it, so the Up that follows must not
                // count as a click.
                case Step::Lose: ws.SetCapture(parent.Handle()); ws.ReleaseCapture(); break;
            }
        }
        EXPECT_EQ(parent.events.size(), k.clicked ? 1u : 0u) << k.what;
        if (k.clicked && !parent.events.empty()) {
            EXPECT_EQ(parent.events[0], "clicked 1017/0") << k.what;
        }
        EXPECT_FALSE(button.Pushed()) << k.what;
        EXPECT_EQ(ws.GetCapture(), kNoWindow) << k.what;
    }
}

TEST_F(ButtonTest, SpaceAndBmClickClickAndADisabledButtonDoesNot) {
    ws.SetFocus(button.Handle());
    backend.Key(ws, VK_SPACE);
    button.SendMessage(BM_CLICK);
    // One click came from the space bar and one from BM_CLICK.
    EXPECT_EQ(parent.events.size(), 2u);
    button.EnableWindow(false);
    backend.Click(ws, button.Handle(), {5, 5});
    EXPECT_EQ(parent.events.size(), 2u) << "the press went to the parent";
}

TEST_F(ButtonTest, AutoCheckBoxTogglesBeforeTheParentHearsOfIt) {
    ButtonWindow box;
    ASSERT_TRUE(box.CreateButton(ws, parent.Handle(), Rect::FromXYWH(10, 50, 100, 20), 1200, "I agree",
                                 WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX));
    EXPECT_EQ(box.SendMessage(BM_GETCHECK), static_cast<LRESULT>(BST_UNCHECKED));
    backend.Click(ws, box.Handle(), {3, 3});
    EXPECT_EQ(box.SendMessage(BM_GETCHECK), static_cast<LRESULT>(BST_CHECKED));
    backend.Click(ws, box.Handle(), {3, 3});
    EXPECT_EQ(box.SendMessage(BM_GETCHECK), static_cast<LRESULT>(BST_UNCHECKED));
    box.SendMessage(BM_SETCHECK, BST_CHECKED);
    EXPECT_TRUE(box.Checked());
    // BM_SETCHECK changed the state without a WM_COMMAND: the list holds just the two mouse
    // clicks.
    EXPECT_EQ(parent.events, (std::vector<std::string>{"clicked 1200/0", "clicked 1200/0"}));
}

// Follows one pixel through a press and release. The button sits at (100, 10) in the parent, so
// its client point (5, 5) is the parent's (105, 15). ProcessPending runs before each probe so that
// the pending repaint is on the surface when the pixel is read.
TEST_F(ButtonTest, OwnerDrawnButtonPaintsThroughItsParent) {
    ButtonWindow owner;
    ASSERT_TRUE(owner.CreateButton(ws, parent.Handle(), Rect::FromXYWH(100, 10, 30, 20), 1018, "",
                                   WS_CHILD | WS_VISIBLE | BS_OWNERDRAW));
    ws.ProcessPending();
    EXPECT_EQ(backend.PixelAt(ws, parent.Handle(), 105, 15), 0xFF00FF00u);
    backend.MouseDown(ws, owner.Handle(), {5, 5});
    ws.ProcessPending();
    EXPECT_EQ(backend.PixelAt(ws, parent.Handle(), 105, 15), 0xFFFF0000u) << "pushed";
    ASSERT_FALSE(parent.drawStates.empty());
    // The button is still held here, so the latest draw request has to be the one for the pushed
    // state.
    EXPECT_TRUE(parent.drawStates.back() & ODS_SELECTED);
    backend.MouseUp(ws, owner.Handle(), {5, 5});
    ws.ProcessPending();
    EXPECT_EQ(backend.PixelAt(ws, parent.Handle(), 105, 15), 0xFF00FF00u);
}

}  // namespace
}  // namespace qv::win
