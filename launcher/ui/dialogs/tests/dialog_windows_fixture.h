// Shared set-up of the dialog window tests: a headless window system with a frame, the demo
// skin with every skinned control kind, the dialog errors going to the launcher's error record,
// and the model tests' message table and recording message box.
#pragma once

#include <string>

#include "launcher/ui/dialogs/skin_dialog.h"
#include "launcher/ui/dialogs/tests/dialogs_fixture.h"
#include "launcher/ui/skin/skin_scrollbar.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "platform/window/headless.h"

namespace qv::dialogs::testing {  // NOLINT

class DialogWindowsTest : public DialogsTest, protected qvtest::DemoSkinWindows {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        skin::RegisterSkinWidgets();
        skin::RegisterSkinScrollBars();
        RegisterMoreKinds();
        UseErrorRecordForDialogErrors();
        ASSERT_TRUE(OpenDemoSkin(win::Rect{100, 100, 900, 660}, Publisher()));
    }
    void TearDown() override {
        skin::SetDialogErrorSink(nullptr);
        CloseDemoSkin();
        DialogsTest::TearDown();
    }
    virtual int Publisher() const { return 1; }
    virtual void RegisterMoreKinds() {}
    // A press and release in the middle of a window.
    void ClickOn(win::HWND h) {
        ASSERT_NE(h, win::kNoWindow);
        const win::Rect r = system.GetClientRect(h);
        backend.Click(system, h, win::Point{r.Width() / 2, r.Height() / 2});
        system.ProcessPending();
    }
    void ClickOn(const win::Window& parent, int id) { ClickOn(parent.GetDlgItem(id)); }
    bool Visible(win::HWND h) const { return h != win::kNoWindow && system.IsWindowVisible(h); }

};

}  // namespace qv::dialogs::testing
