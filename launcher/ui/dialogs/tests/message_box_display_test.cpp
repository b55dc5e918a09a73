// The skinned message box as a user sees it: a question box of the demo skin (read from the
// built Skin.pak) in a real window on the test run's X server, over a frame window; its
// Cancel button clicked with xdotool where the window layer puts it; a screenshot kept beside
// the test's build ("message-box-display.png").
#include <gtest/gtest.h>

#include <chrono>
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
    // Each step taken once the screen shows what it waits for: the box mapped where the window
    // layer placed it, then Enter and Escape (which must not end it) and a click on Cancel, made
    // again after a while when the box did not take it yet.
    win::Rect seen;
    qvtest::XGeometry mapped;
    std::string xGeometry;
    std::string id;
    std::string timedOut;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastClick = std::chrono::steady_clock::now();
    system->SetTimer(win::kNoWindow, 0, 100, [&](win::HWND, win::UINT) {
        const win::HWND box = system->ActiveModal();
        if (box == win::kNoWindow) return;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) {  // never hang the run
            timedOut = id.empty() ? "the box to be mapped" : "the box to take the click on Cancel";
            system->EndDialog(box, -2);
            return;
        }
        if (!id.empty()) {
            if (now - lastClick > std::chrono::seconds(3)) {
                ClickControl(id, box, kMessageBoxCancel);
                lastClick = now;
            }
            return;
        }
        id = MappedAsPlaced(box, mapped);
        if (id.empty()) return;
        seen = system->GetWindowRect(box);
        qvtest::runCommand({"import", "-window", id, shot.string()});
        xGeometry = qvtest::runCommand({"xdotool", "getwindowgeometry", id}).out;
        qvtest::runCommand({"xdotool", "key", "--window", id, "Return", "Escape"});
        ClickControl(id, box, kMessageBoxCancel);
        lastClick = now;
    });
    const int answer = RunMessageBoxEx(*system, frame.Handle(), nullptr, frame.Handle(),
                                       "Check every file of the game?\nThis may take a few minutes.", kBoxOkCancel,
                                       {}, skin);
    EXPECT_EQ(answer, win::IDCANCEL) << "timed out waiting for " << timedOut;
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
