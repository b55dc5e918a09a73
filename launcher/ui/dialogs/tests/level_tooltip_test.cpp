// The level tool tip drawn headless with the demo skin: the band, the arrows and the state
// texts in their colours follow the model.
#include "launcher/ui/dialogs/level_tooltip.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "platform/window/gfx.h"
#include "platform/window/headless.h"
#include "tests/support/test_support.h"

namespace qv::dialogs {
namespace {

class LevelToolTipWindowTest : public ::testing::Test, protected qvtest::DemoSkinWindows {
protected:
    void SetUp() override {
        messages["IDS_LEVEL_TOOLTIP_STATE_DOWNLOADING"] = "Downloading";
        messages["IDS_LEVEL_TOOLTIP_STATE_CURRENT"] = "Current";
        ASSERT_TRUE(OpenDemoSkin(win::Rect{0, 0, 800, 560}));
    }
    void TearDown() override { CloseDemoSkin(); }
    std::shared_ptr<gfx::Image> Draw(CLevelToolTip& tip) {
        system.ShowWindow(tip.Handle(), win::SW_SHOW);
        system.ProcessPending();
        const auto png = dir / "tip.png";
        EXPECT_TRUE(backend.SavePng(system, tip.Handle(), png.string()));
        return gfx::Image::DecodeFile(png.string());
    }
    // Pixels of the rectangle close to the colour.
    static int CountNear(const gfx::Image& image, const LevelRect& r, std::uint32_t argb) {
        int count = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) {
                const std::uint32_t p = image.PixelAt(x, y);
                int d = 0;
                for (int shift : {0, 8, 16}) d += std::abs(int((p >> shift) & 0xFF) - int((argb >> shift) & 0xFF));
                if (d < 60) ++count;
            }
        return count;
    }
    qvtest::TempDir dir;
};

TEST_F(LevelToolTipWindowTest, BoxesFollowTheModel) {
    CLevelToolTip* tip = new CLevelToolTip(skin);
    ASSERT_TRUE(tip->CreateToolTip(system, frame.Handle(), 3));
    EXPECT_EQ(tip->GetClientRect().Width(), 380);
    EXPECT_EQ(tip->GetClientRect().Height(), 99);
    tip->Update(kLevelKindDownloading, LevelValues{3, 1, 0});
    const auto image = Draw(*tip);
    ASSERT_TRUE(image);
    const std::uint32_t section = skin.m_levelToolTip.SectionColor;
    EXPECT_EQ(image->PixelAt(15, 86) & 0xFFFFFF, section & 0xFFFFFF);  // the band under the boxes
    // Level 2 downloads: its state text in the downloading colour; level 3 has none.
    EXPECT_GT(CountNear(*image, LevelStateRect(2), skin.m_levelToolTip.DownloadingColor), 5);
    EXPECT_EQ(CountNear(*image, LevelStateRect(3), skin.m_levelToolTip.DownloadingColor), 0);
    EXPECT_GT(CountNear(*image, LevelStateRect(1), skin.m_levelToolTip.CurrentColor), 5);
    // An arrow between boxes 1 and 2 covers part of the band there.
    int off = 0;
    for (int x = LevelArrowLeft(1); x < LevelArrowLeft(1) + 10; ++x)
        if ((image->PixelAt(x, kLevelArrowCentreY) & 0xFFFFFF) != (section & 0xFFFFFF)) ++off;
    EXPECT_GT(off, 0);
    tip->DestroyWindow();
    delete tip;
}

TEST_F(LevelToolTipWindowTest, TooManyLevelsGiveAnEmptyToolTip) {
    CLevelToolTip tip(skin);
    ASSERT_TRUE(tip.CreateToolTip(system, frame.Handle(), 100000));
    EXPECT_TRUE(tip.Model().Entries().empty());
    EXPECT_EQ(tip.GetClientRect().Width(), 0);
    tip.DestroyWindow();
}

}  // namespace
}  // namespace qv::dialogs
