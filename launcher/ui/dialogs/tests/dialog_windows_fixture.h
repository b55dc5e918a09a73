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

class DialogWindowsTest : public DialogsTest {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        skin::RegisterSkinWidgets();
        skin::RegisterSkinScrollBars();
        RegisterMoreKinds();
        UseErrorRecordForDialogErrors();
        tree.root = qvtest::DemoSkinRoot();
        skin.SetSources(qvtest::MakeSources(tree, &messages, Publisher()));
        skin.SetSkinFolder(2, "Skin\\CompanyLogo\\0\\");
        skin.SetSkinFolder(1, "Skin\\default\\Eng\\");
        ASSERT_TRUE(frame.Create(system, win::kNoWindow, win::Rect{100, 100, 900, 660}, "frame", win::WS_VISIBLE));
        ASSERT_TRUE(LoadSkin());
    }
    void TearDown() override {
        skin::SetDialogErrorSink(nullptr);
        if (frame.Handle() != win::kNoWindow) frame.DestroyWindow();
        skin.UnloadSkin();
        DialogsTest::TearDown();
    }
    virtual int Publisher() const { return 1; }
    virtual void RegisterMoreKinds() {}
    // Loads the demo skin, or the skin text given.
    bool LoadSkin(const std::string* text = nullptr) {
        std::string demo;
        if (!text) {
            if (!tree.Read(skin.SkinXmlPath(), demo)) return false;
            text = &demo;
        }
        return skin.LoadSkinDocument(text) && skin.LoadGameSkin(&system, frame.Handle());
    }
    std::string DemoSkinText() {
        std::string text;
        tree.Read(skin.SkinXmlPath(), text);
        return text;
    }
    // A press and release in the middle of a window.
    void ClickOn(win::HWND h) {
        ASSERT_NE(h, win::kNoWindow);
        const win::Rect r = system.GetClientRect(h);
        backend.Click(system, h, win::Point{r.Width() / 2, r.Height() / 2});
        system.ProcessPending();
    }
    void ClickOn(const win::Window& parent, int id) { ClickOn(parent.GetDlgItem(id)); }
    bool Visible(win::HWND h) const { return h != win::kNoWindow && system.IsWindowVisible(h); }

    win::HeadlessBackend backend;
    win::WindowSystem system{backend};
    win::Window frame;
    qvtest::TreeSource tree;
    std::map<std::string, std::string> messages;
    skin::SkinLayout skin;
};

}  // namespace qv::dialogs::testing
