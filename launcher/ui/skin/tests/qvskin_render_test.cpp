// qvskin-render as a program: a PNG of every dialog of the demo skin archive, checked with
// ImageMagick's identify and a pixel probe.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(QvskinRender, WritesEveryDialogOfTheDemoSkin) {
    qvtest::TempDir tmp;
    const std::string pak = qvtest::binPath("Skin.pak").string();
    struct Case {
        const char* dialog;
        const char* size;
    };
    for (const auto& c : {Case{"MainDlg", "800x560"}, Case{"SelfUpdateDlg", "400x300"},
                          Case{"DetailViewDlg", "500x300"}, Case{"MessageBoxEx", "360x160"},
                          Case{"ClientDownloadDlg", "420x260"}, Case{"SettingDialog", "480x360"},
                          Case{"SettingGeneralTab", "440x240"}, Case{"SettingAdvancedTab", "440x240"},
                          Case{"SettingRegionTab", "440x240"}, Case{"LevelToolTip", "200x120"}}) {
        const std::string out = (tmp / (std::string(c.dialog) + ".png")).string();
        const auto r = qvtest::runCommand(
            {qvtest::binPath("qvskin-render").string(), pak, c.dialog, out, "--publisher=3"});
        ASSERT_EQ(r.exitCode, 0) << c.dialog << r.err;
        if (!qvtest::haveProgram("identify")) continue;
        const auto id = qvtest::runCommand({"identify", "-format", "%m %wx%h", out});
        EXPECT_EQ(id.out, std::string("PNG ") + c.size) << c.dialog;
    }
    if (qvtest::haveProgram("convert")) {
        // The main dialog's corners are the frame's transparent colour.
        const auto px = qvtest::runCommand(
            {"convert", (tmp / "MainDlg.png").string(), "-format", "%[pixel:p{0,0}]", "info:"});
        EXPECT_NE(px.out.find("255,0,255"), std::string::npos) << px.out;
    }
    const auto bad = qvtest::runCommand({qvtest::binPath("qvskin-render").string(), pak, "LevelToolTip",
                                         (tmp / "x.png").string(), "--skin=nosuch"});
    EXPECT_EQ(bad.exitCode, 1);
}

}  // namespace
