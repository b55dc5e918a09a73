// The skinned message box as a user sees it: a question box of the demo skin (read from the
// built Skin.pak) in a real window on the test run's X server, over a frame window; its
// Cancel button clicked with xdotool; a screenshot kept beside the test's build
// ("message-box-display.png").
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/ui/dialogs/message_box.h"
#include "launcher/ui/dialogs/tests/gtk_display_fixture.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "tests/support/test_support.h"

namespace qv::dialogs {
namespace {

using MessageBoxDisplay = testing::GtkDisplayTest;

TEST_F(MessageBoxDisplay, QuestionAnsweredWithCancel) {
    skin::RegisterSkinWidgets();
    skin::SetDialogErrorSink([](int c, int code, const std::string& d, const std::string& e) {
        ErrorRecord::Instance().Set(c, code, d, e);
    });

    PackLibrary packs(qvtest::binPath("").string());
    skin::SkinLayout skin;
    skin.SetSources(skin::PackSources(packs));
    skin.SetSkinFolder(2, "Skin\\CompanyLogo\\0\\");
    skin.SetSkinFolder(1, "Skin\\default\\Eng\\");
    std::string text;
    ASSERT_TRUE(ReadPackFile(packs, skin.SkinXmlPath(), text));
    win::Window frame;
    ASSERT_TRUE(frame.Create(*system, win::kNoWindow, win::Rect::FromXYWH(100, 100, 800, 560), "frame", 0));
    ASSERT_TRUE(skin.LoadSkinDocument(&text));
    ASSERT_TRUE(skin.LoadGameSkin(system.get(), frame.Handle())) << skin.GetSkinErrorCode();

    const std::filesystem::path shot = std::filesystem::path(QV_BINARY_DIR) / "message-box-display.png";
    std::filesystem::remove(shot);
    win::Rect seen;
    std::string xGeometry;
    int ticks = 0;
    bool clicked = false;
    system->SetTimer(win::kNoWindow, 0, 250, [&](win::HWND, win::UINT) {
        ++ticks;
        const win::HWND box = system->ActiveModal();
        if (ticks > 120 && box != win::kNoWindow) system->EndDialog(box, -2);  // never hang the run
        const unsigned long xid = box != win::kNoWindow ? backend->XWindowId(box) : 0;
        if (clicked || xid == 0 || ticks < 4) return;
        const std::string id = std::to_string(xid);
        seen = system->GetWindowRect(box);
        const win::Rect cancel = system->GetRectInParent(system->GetDlgItem(box, kMessageBoxCancel));
        qvtest::runCommand({"import", "-window", id, shot.string()});
        xGeometry = qvtest::runCommand({"xdotool", "getwindowgeometry", id}).out;
        qvtest::runCommand({"xdotool", "windowraise", id});
        // Enter and Escape first: they must not end the box.
        qvtest::runCommand({"xdotool", "key", "--window", id, "Return", "Escape"});
        qvtest::runCommand({"xdotool", "mousemove", "--sync", std::to_string(seen.left + cancel.left + cancel.Width() / 2),
                            std::to_string(seen.top + cancel.top + cancel.Height() / 2)});
        qvtest::runCommand({"xdotool", "click", "1"});
        clicked = true;
    });
    const int answer = RunMessageBoxEx(*system, frame.Handle(), nullptr, frame.Handle(),
                                       "Check every file of the game?\nThis may take a few minutes.", kBoxOkCancel,
                                       {}, skin);
    EXPECT_EQ(answer, win::IDCANCEL) << "ticks " << ticks;
    EXPECT_EQ(seen.left, 100 + (800 - seen.Width()) / 2) << "centred over the frame";
    // The X window took the size the box fitted to its text (smaller than the skin's size).
    EXPECT_NE(xGeometry.find("Geometry: " + std::to_string(seen.Width()) + "x" + std::to_string(seen.Height())),
              std::string::npos)
        << xGeometry;
    EXPECT_LT(seen.Width(), 360);
    EXPECT_TRUE(std::filesystem::exists(shot));
    frame.DestroyWindow();
    skin.UnloadSkin();
    skin::SetDialogErrorSink(nullptr);
    ErrorRecord::Instance().Clear();
}

}  // namespace
}  // namespace qv::dialogs
