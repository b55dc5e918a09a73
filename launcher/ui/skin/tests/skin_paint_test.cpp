// The dialog background painters and the four simple controls, checked by pixel probes on
// image surfaces, and the dialog base's error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/ui/skin/base_dialog.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_loader.h"
#include "launcher/ui/skin/skin_painters.h"
#include "launcher/ui/skin/skin_scrollbar.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "launcher/ui/skin/tests/control_record.h"
#include "platform/window/headless.h"

namespace qv::skin {
namespace {

using win::Point;
using win::Rect;

// All five colours are opaque, so none of them equals 0, the value the tests expect from a bitmap
// pixel that nothing has painted.
constexpr Argb kRed = 0xFFFF0000u;
constexpr Argb kGreen = 0xFF00FF00u;
constexpr Argb kBlue = 0xFF0000FFu;
constexpr Argb kWhite = 0xFFFFFFFFu;
constexpr Argb kKey = 0xFFFF00FFu;

// A strip of frames, each a solid colour.
ImagePtr Strip(const std::vector<Argb>& colours, int frameWidth, int height) {
    // The strip is as wide as all frames together: two frames of 60 give 120 pixels. The vector's
    // order is the frame order from left to right, so colours[i] is what a control shows for frame
    // i.
    gfx::Bitmap b(frameWidth * int(colours.size()), height);
    gfx::Canvas c(b);
    for (std::size_t i = 0; i < colours.size(); ++i)
        c.FillRect(Rect::FromXYWH(int(i) * frameWidth, 0, frameWidth, height), colours[i]);
    return b.ToImage();
}

// The thresholds allow for text smoothing. Red over white at half coverage is about (255, 128,
// 128) and fails the limit of 100, so a pixel must be roughly 61 percent covered or more to count.
bool Reddish(Argb p) { return ((p >> 16) & 0xFF) > 150 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100; }
// The same limits with red and green exchanged. No pixel can satisfy both tests, since each wants
// the other's strong channel below 100.
bool Greenish(Argb p) { return ((p >> 8) & 0xFF) > 150 && ((p >> 16) & 0xFF) < 100 && (p & 0xFF) < 100; }

// The painter reports the room left inside the border by changing the caller's rectangle, so a
// caller that needs the outer size must keep its own copy.
TEST(DialogPainters, BorderedFillsShrinkTheRectangle) {
    SkinLayout skin;
    skin.m_messageBoxEx.LineColor = kRed;
    skin.m_messageBoxEx.BackColor = kBlue;
    // A width of 3 turns 0, 0, 100, 50 into 3, 3, 97, 47. Right and bottom are exclusive, so (96,
    // 46) is the last inner pixel and x 97 is the first column of the right border.
    skin.m_messageBoxEx.LineWidth = 3;
    gfx::Bitmap target(100, 50);
    gfx::Canvas canvas(target);
    Rect r{0, 0, 100, 50};
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MessageBoxEx", false));
    EXPECT_EQ(r, (Rect{3, 3, 97, 47}));
    EXPECT_EQ(target.PixelAt(2, 2), kRed);
    EXPECT_EQ(target.PixelAt(3, 3), kBlue);
    EXPECT_EQ(target.PixelAt(96, 46), kBlue);
    EXPECT_EQ(target.PixelAt(97, 25), kRed);

    // The tooltip gets no width here and its border comes out 2 pixels wide. Both probes lie in
    // what the message box left as a red border of 3, so they also show that the second fill
    // replaced the first.
    skin.m_levelToolTip.OutlineColor = kGreen;
    skin.m_levelToolTip.BackColor = kWhite;
    // This rectangle is larger than the 100 x 50 bitmap. The drawing is cut at the bitmap's edge
    // while the returned rectangle still follows the full 200 x 100, so just the left border is
    // probed.
    Rect t{0, 0, 200, 100};
    ASSERT_TRUE(PaintDialogBackground(skin, &t, &canvas, "LevelToolTip", false));
    EXPECT_EQ(t, (Rect{2, 2, 198, 98}));
    EXPECT_EQ(target.PixelAt(1, 10), kGreen);
    EXPECT_EQ(target.PixelAt(2, 10), kWhite);

    gfx::Bitmap untouched(10, 10);
    gfx::Canvas uc(untouched);
    Rect u{0, 0, 10, 10};
    // An unknown dialog name counts as success with nothing drawn, whereas a null canvas or a null
    // rectangle is a failure.
    EXPECT_TRUE(PaintDialogBackground(skin, &u, &uc, "NoSuchDialog", false));
    EXPECT_EQ(untouched.PixelAt(5, 5), 0u);
    EXPECT_FALSE(PaintDialogBackground(skin, &u, nullptr, "MessageBoxEx", false));
    EXPECT_FALSE(PaintDialogBackground(skin, nullptr, &uc, "MessageBoxEx", false));
}

// The steps share one skin and one target and must stay in this order: painting in compact mode
// changes the skin, and the later probes depend on that change.
TEST(DialogPainters, MainDialogModesPostImageAndColourKey) {
    SkinLayout skin;
    // The painter first fills the dialog with this colour. The fill shows wherever no image covers
    // it, which is what the last probes of this test rely on.
    skin.m_frame.TransparentColorArgb = kKey;
    // The normal background is red with a key-coloured corner; the compact one blue.
    gfx::Bitmap back(100, 60);
    {
        gfx::Canvas c(back);
        c.FillRect(Rect{0, 0, 100, 60}, kRed);
        c.FillRect(Rect{0, 0, 10, 10}, kKey);
    }
    skin.m_mainDlg.NormalBackImage = back.ToImage();
    skin.m_mainDlg.MiniBackImage = gfx::Image::Solid(100, 60, kBlue);
    // The 10 x 10 image is drawn into a 20 x 20 box at (40, 20), covering x 40 to 59 and y 20 to
    // 39. Unscaled it would end at (49, 29), so the probe at (50, 30) turns green only if it was
    // stretched.
    skin.m_mainDlg.PostImage = gfx::Image::Solid(10, 10, kGreen);
    skin.m_mainDlg.PostImagePos = {40, 20};
    skin.m_mainDlg.PostImageSize = {20, 20};
    // Scaled from 5 to 10 pixels, this image covers x 90 to 99. The probe at (95, 5) lies just
    // outside its unscaled size.
    skin.m_mainDlg.CompanyImage = gfx::Image::Solid(5, 5, kWhite);
    skin.m_mainDlg.CompanyImagePos = {90, 0};
    skin.m_mainDlg.CompanyImageSize = {10, 10};
    skin.m_mainDlg.TitleFont = "none";  // a key without a font: no title, no error

    gfx::Bitmap target(100, 60);
    gfx::Canvas canvas(target);
    Rect r{0, 0, 100, 60};
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MainDlg", true));
    EXPECT_EQ(target.PixelAt(5, 5), kKey) << "the key colour stays the key colour (the fill shows)";
    EXPECT_EQ(target.PixelAt(20, 30), kRed);
    EXPECT_EQ(target.PixelAt(50, 30), kGreen) << "post image scaled into its box";
    EXPECT_EQ(target.PixelAt(95, 5), kWhite);
    // The last argument decides whether the post image is drawn. The repaint covers the green left
    // by the call before, so the same pixel goes back to red.
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MainDlg", false));
    EXPECT_EQ(target.PixelAt(50, 30), kRed) << "no post image without the flag";

    // The probe at (20, 30) lies outside the post and company boxes, so it reads the background
    // alone in both modes.
    skin.m_miniMode = 1;
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MainDlg", true));
    EXPECT_EQ(target.PixelAt(20, 30), kBlue);
    // Painting has a side effect on the layout: the compact pass releases the normal image. Going
    // back to normal mode needs that image loaded again, or just the key fill is left.
    EXPECT_FALSE(skin.m_mainDlg.NormalBackImage) << "the normal background is dropped in compact mode";
    skin.m_miniMode = 0;
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MainDlg", false));
    EXPECT_EQ(target.PixelAt(20, 30), kKey) << "no normal background any more";
    // With the flag set but no image there is nothing to draw, and the painter still reports
    // success.
    skin.m_mainDlg.PostImage.reset();  // the page has loaded
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MainDlg", true));
    EXPECT_EQ(target.PixelAt(50, 30), kKey);
}

TEST(DialogPainters, MainTitleWrapsInsideATallerTitleBox) {
    SkinLayout skin;
    const gfx::Font font = gfx::Font::Desktop();
    // The layout holds a plain pointer to the font, so the font has to outlive the paint call
    // below.
    skin.m_mainDlg.TitleFontCache = &font;
    skin.m_mainDlg.Title = "one two three four five six seven eight nine ten";
    skin.m_mainDlg.TitleColor = kWhite;
    skin.m_mainDlg.TitlePos = {0, 0};
    skin.m_mainDlg.TitleNormalSize = {100, 60};
    const int lineHeight = gfx::MeasureText("one", font).cy;
    // The test makes sense only if at least two lines fit into the 60 pixel title box. With a
    // taller font this stops the test before a misleading count.
    ASSERT_LT(lineHeight * 2, 60);
    gfx::Bitmap target(100, 60);
    gfx::Canvas canvas(target);
    Rect r{0, 0, 100, 60};
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "MainDlg", false));
    int below = 0;  // title pixels under the first line
    // Counting starts 2 pixels below the measured line height, which leaves a margin between the
    // first line and the pixels taken as proof of a second one.
    for (int y = lineHeight + 2; y < 60; ++y)
        for (int x = 0; x < 100; ++x) below += target.PixelAt(x, y) != 0 ? 1 : 0;
    EXPECT_GT(below, 0) << "the title goes on below its first line";
}

TEST(DialogPainters, ImagesStretchedAndTitles) {
    SkinLayout skin;
    // The image is much smaller than the 80 x 40 dialog. The bottom right corner is probed because
    // an unstretched or tiled-once image would not reach it.
    skin.m_settingDialog.NormalBackImage = gfx::Image::Solid(10, 10, kBlue);
    // A missing background is not an error: the call succeeds and the fresh bitmap keeps its 0
    // pixels.
    skin.m_settingAdvancedTab.NormalBackImage = nullptr;  // a tab this publisher does not have
    gfx::Bitmap target(80, 40);
    gfx::Canvas canvas(target);
    Rect r{0, 0, 80, 40};
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &canvas, "SettingDialog", false));
    EXPECT_EQ(target.PixelAt(79, 39), kBlue) << "stretched to the whole dialog";
    gfx::Bitmap tab(80, 40);
    gfx::Canvas tc(tab);
    ASSERT_TRUE(PaintDialogBackground(skin, &r, &tc, "SettingAdvancedTab", false));
    EXPECT_EQ(tab.PixelAt(10, 10), 0u);
}

// Hosts one control at a time or several on a real dialog window over the headless backend, so
// that painting, mouse input and notifications run through the window system.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dialog.Create(system, win::kNoWindow, Rect{0, 0, 300, 200}, "dialog", win::WS_VISIBLE));
    }
    // Record is the skin info type of the control under test. The caller adds images, colours and
    // fonts to the result before handing it to CreateFromSkin.
    template <class Record>
    Record Head(int id, Rect normal) {
        return qvtest::ControlRecord<Record>(id, dialog, normal);
    }
    // Coordinates are the dialog's, not the control's: a control at (10, 10) shows its own pixel
    // (10, 10) at (20, 20) here.
    Argb Pixel(int x, int y) { return backend.PixelAt(system, dialog.Handle(), x, y); }

    class Dialog : public win::Window {
    public:
        win::LRESULT WindowProc(win::UINT msg, win::WPARAM w, win::LPARAM l) override {
            // The command is noted and then still goes on to the default handling. The stored
            // value packs the control id in the low word and the notification in the high word.
            if (msg == win::WM_COMMAND) commands.push_back(w);
            if (msg == win::WM_ERASEBKGND) return 1;
            if (msg == win::WM_PAINT) {
                // In this window system WM_PAINT carries the canvas in its first parameter. The
                // white fill marks every place that no control has painted over.
                reinterpret_cast<gfx::Canvas*>(w)->FillRect(GetClientRect(), kWhite);
                return 0;
            }
            return DefWindowProc(msg, w, l);
        }
        std::vector<win::WPARAM> commands;
    };

    // The order matters: the window system uses the backend and the dialog is created in the
    // system. Members are destroyed in reverse, so the dialog goes first and the backend last.
    win::HeadlessBackend backend;
    win::WindowSystem system{backend};
    Dialog dialog;
};

TEST_F(ControlTest, ProgressBarFillsByPercent) {
    // The odd width of 201 makes the rounding visible: 50 percent is 100.5 pixels and has to come
    // out as 100.
    auto rec = Head<SkinProgressBarInfo>(1015, Rect::FromXYWH(0, 0, 201, 10));
    rec.NormalBackImage = gfx::Image::Solid(201, 10, kBlue);
    rec.NormalBarImage = gfx::Image::Solid(201, 10, kRed);
    rec.MiniBackImage = gfx::Image::Solid(201, 10, kWhite);
    rec.MiniBarImage = gfx::Image::Solid(201, 10, kGreen);
    auto* bar = new CSkinProgressBar();
    ASSERT_TRUE(bar->CreateFromSkin(&rec));
    EXPECT_EQ(bar->GetControlType(), SKIN_TYPE_PROGRESS);
    struct Case {
        int pos;
        // Index of the last pixel in the bar colour, which is the filled width less one.
        int lastFilled;  // -1: none
    };
    // The width is 201 x percent / 100, cut to whole pixels: 37 gives 74.37, so 74 pixels, 0 to
    // 73. Going from 100 down to 37 also shows that the bar gives back pixels it had filled.
    for (const auto& c : {Case{0, -1}, Case{50, 99}, Case{100, 200}, Case{37, 73}}) {
        bar->SetPos(c.pos);
        if (c.lastFilled >= 0) {
            EXPECT_EQ(Pixel(c.lastFilled, 5), kRed) << c.pos;
        }
        // At 100 percent the last pixel is 200 and there is none after it, so the check for
        // background is left out. At 0 percent this checks pixel 0.
        if (c.lastFilled < 200) {
            EXPECT_EQ(Pixel(c.lastFilled + 1, 5), kBlue) << c.pos;
        }
    }
    // Compact mode swaps both images, so the filled and the empty part are each probed: half of
    // 201 puts x 10 inside the fill and x 150 outside.
    bar->SetMini(true);
    bar->SetPos(50);
    EXPECT_EQ(Pixel(10, 5), kGreen);
    EXPECT_EQ(Pixel(150, 5), kWhite);
    EXPECT_FALSE(bar->CreateFromSkin(nullptr));
}

TEST_F(ControlTest, ProgressMarkMovesAndWraps) {
    auto rec = Head<SkinProgressBarInfo>(1015, Rect::FromXYWH(0, 0, 100, 10));
    rec.NormalBackImage = gfx::Image::Solid(100, 10, kBlue);
    rec.NormalBarImage = gfx::Image::Solid(100, 10, kRed);
    rec.MarkImage = gfx::Image::Solid(10, 10, kGreen);
    auto* bar = new CSkinProgressBar();
    ASSERT_TRUE(bar->CreateFromSkin(&rec));
    // The starting offset is minus the mark's width, which places the mark fully to the left of
    // the bar.
    EXPECT_EQ(bar->MarkOffset(), -10);
    bar->SetPos(60);  // the fill ends at x 60
    system.UpdateWindow(dialog.Handle());
    // One paint moves the mark by 4, from -10 to -6. At -6 four of its ten pixels have entered,
    // drawn at x 2 to 5, so x 6 is the fill again.
    EXPECT_EQ(bar->MarkOffset(), -6);
    // Entering at the left: the mark's right part is drawn from x = 2.
    EXPECT_EQ(Pixel(2, 5), kGreen);
    EXPECT_EQ(Pixel(5, 5), kGreen);
    EXPECT_EQ(Pixel(6, 5), kRed);
    std::vector<int> offsets;
    for (int i = 0; i < 17; ++i) {
        // The mark advances when the bar paints, not by the clock. Each round therefore
        // invalidates and updates at once to get exactly one step.
        bar->Invalidate(false);
        system.UpdateWindow(dialog.Handle());
        offsets.push_back(bar->MarkOffset());
    }
    // Sixteen steps of 4 lead from -6 to 58. The next would be 62, beyond the fill's end at 60, so
    // the seventeenth paint puts the mark back to -10.
    EXPECT_EQ(offsets.back(), -10) << "restarts once its left edge passed the fill's end";
    EXPECT_EQ(offsets[offsets.size() - 2], 58);
    // At 58 the mark is cut at x 60.
    bar->Invalidate(false);
    system.UpdateWindow(dialog.Handle());  // -6 again
    for (int i = 0; i < 15; ++i) {
        bar->Invalidate(false);
        system.UpdateWindow(dialog.Handle());
    }
    // Fifteen steps from -6 give 54. The mark would reach x 63 there, but it is cut at the fill's
    // end, so x 59 is green and x 60 is background.
    EXPECT_EQ(bar->MarkOffset(), 54);
    EXPECT_EQ(Pixel(59, 5), kGreen);
    EXPECT_EQ(Pixel(60, 5), kBlue);
    bar->SetPos(100);
    // Read after SetPos and before the paint, so the comparison covers just the paint at 100
    // percent.
    const int before = bar->MarkOffset();
    system.UpdateWindow(dialog.Handle());
    EXPECT_EQ(bar->MarkOffset(), before) << "no mark at 100";
}

TEST_F(ControlTest, StaticTextColoursAndTwoPartMode) {
    // Large bold letters have strokes wide enough for fully covered pixels, which the colour tests
    // need to find anything.
    const gfx::Font font("DejaVu Sans", 24, gfx::kBold);
    auto rec = Head<SkinStaticInfo>(7, Rect::FromXYWH(0, 0, 300, 40));
    rec.BackColor = kWhite;
    rec.FontColor = kRed;
    rec.DisableFontColor = kGreen;
    rec.CurrentColor = kBlue;
    rec.Font = &font;
    rec.Image = gfx::Image::Solid(8, 8, kGreen);
    auto* text = new CSkinStatic();
    ASSERT_TRUE(text->CreateFromSkin(&rec));
    text->SetText("MMMM");
    // Looks through all 40 rows of the control for x0 up to but not including x1. Text is searched
    // this way because the exact place of a glyph's pixels depends on the font.
    auto scan = [&](bool (*pred)(Argb), int x0, int x1) {
        for (int y = 0; y < 40; ++y)
            for (int x = x0; x < x1; ++x)
                if (pred(Pixel(x, y))) return true;
        return false;
    };
    EXPECT_EQ(Pixel(299, 39), kWhite);
    EXPECT_TRUE(scan(Reddish, 0, 150));
    text->EnableWindow(false);
    EXPECT_FALSE(scan(Reddish, 0, 150));
    EXPECT_TRUE(scan(Greenish, 0, 150)) << "disabled text in DisableFontColor";
    text->EnableWindow(true);

    // These fields are written directly, so the test itself asks for the repaint that shows them.
    text->m_twoPart = 1;
    text->m_firstText = "MM";
    text->m_secondText = "MM";
    text->m_showImage = 1;
    text->Invalidate(true);
    // The boundary is measured with the control's own font, so the test does not depend on a fixed
    // glyph width.
    const int split = gfx::MeasureText("MM", font).cx;
    EXPECT_TRUE(scan(Reddish, 0, split));
    // The search starts one pixel after the boundary to allow for smoothing at the edge of the
    // first text. No red beyond it means that the second part does not use FontColor.
    EXPECT_FALSE(scan(Reddish, split + 1, 300));
    const int second = gfx::MeasureText("MM", font).cx;
    // The probe lies 2 pixels past both texts and 2 pixels down, inside the 8 x 8 image.
    EXPECT_EQ(Pixel(split + second + 2, 2), kGreen) << "the image follows the second text";
}

TEST_F(ControlTest, TabButtonHalvesAndToggles) {
    auto rec = Head<SkinTabButtonInfo>(1400, Rect::FromXYWH(10, 10, 121, 30));
    // The first frame is the selected look and the second the unselected one, hence blue before
    // the click and red after it.
    rec.Image = Strip({kRed, kBlue}, 60, 30);
    auto* tab = new CSkinTabBtn();
    ASSERT_TRUE(tab->CreateFromSkin(&rec));
    EXPECT_EQ(tab->GetWindowRect().Width(), 60) << "half of the two-frame width";
    // 121 / 2 is cut to 60, and 10 + 60 gives 70. CreateFromSkin writes to the record it is given,
    // so reusing a record for a second tab would start from the narrowed width.
    EXPECT_EQ(rec.Normal.right, 70) << "the record is narrowed in place";
    EXPECT_EQ(Pixel(20, 20), kBlue) << "unselected at first";
    EXPECT_FALSE(tab->GetCheck());
    // The click is given in the tab's own coordinates. The pending messages must be processed
    // before the new frame can be probed.
    backend.Click(system, tab->Handle(), Point{5, 5});
    system.ProcessPending();
    EXPECT_EQ(Pixel(20, 20), kRed);
    EXPECT_TRUE(tab->GetCheck());
    ASSERT_FALSE(dialog.commands.empty());
    EXPECT_EQ(dialog.commands.back(), win::MAKEWPARAM(1400, win::BN_CLICKED));
    tab->SetCheck(0);
    system.ProcessPending();
    EXPECT_EQ(Pixel(20, 20), kBlue);
    // x 71 was inside the record's original rectangle but is outside the narrowed tab, so the
    // dialog's white shows there.
    EXPECT_EQ(Pixel(71, 20), kWhite);
}

TEST_F(ControlTest, UpDownFramesBuddyAndRepeat) {
    auto buddyRec = Head<SkinStaticInfo>(1301, Rect::FromXYWH(0, 0, 60, 24));
    buddyRec.BackColor = kWhite;
    auto* buddy = new CSkinStatic();
    // The buddy has to exist before the up-down control is created, because it is looked up by id
    // and HasBuddy is checked straight afterwards.
    ASSERT_TRUE(buddy->CreateFromSkin(&buddyRec));
    auto rec = Head<SkinUpDownInfo>(1302, Rect::FromXYWH(100, 0, 16, 24));
    rec.BuddyId = 1301;
    // Six different greys, so that a single probe tells which frame is on show. The states reached
    // with the upper half use the frame of the same number.
    const std::vector<Argb> frames = {0xFF101010u, 0xFF202020u, 0xFF303030u, 0xFF404040u, 0xFF505050u, 0xFF606060u};
    rec.Image = Strip(frames, 16, 24);
    auto* ud = new CSkinUpDownCtrl();
    ASSERT_TRUE(ud->CreateFromSkin(&rec));
    EXPECT_TRUE(ud->HasBuddy());
    EXPECT_EQ(buddy->GetWindowText(), "0");
    EXPECT_EQ(Pixel(108, 12), frames[0]);

    // The control covers y 0 to 23, so y 4 is in the upper half and y 20 in the lower one. The
    // hover state appears once kHoverMs has passed on the manual clock.
    backend.MouseMove(system, dialog.Handle(), Point{108, 4});
    backend.Advance(system, CSkinUpDownCtrl::kHoverMs);
    EXPECT_EQ(ud->State(), 1);
    EXPECT_EQ(Pixel(108, 12), frames[1]);
    backend.MouseDown(system, dialog.Handle(), Point{108, 4});
    system.ProcessPending();
    EXPECT_EQ(ud->State(), 2);
    EXPECT_EQ(Pixel(108, 12), frames[2]);
    // The first step comes with the press itself, without waiting for a timer.
    EXPECT_EQ(buddy->GetWindowText(), "1");
    backend.Advance(system, 499);
    EXPECT_EQ(buddy->GetWindowText(), "1");
    backend.Advance(system, 1);
    EXPECT_EQ(buddy->GetWindowText(), "2") << "first repeat after 500 ms";
    // Three repeats of 100 ms take the value from 2 to 5.
    backend.Advance(system, 300);
    EXPECT_EQ(buddy->GetWindowText(), "5") << "then every 100 ms";
    backend.MouseUp(system, dialog.Handle(), Point{108, 4});
    system.ProcessPending();
    // The release leads back to state 0 although the pointer is still over the button.
    EXPECT_EQ(ud->State(), 0);
    EXPECT_EQ(Pixel(108, 12), frames[0]);
    backend.Advance(system, 1000);
    EXPECT_EQ(buddy->GetWindowText(), "5") << "no repeat after the release";

    // The lower half counts down and wraps below 0.
    ud->SetPos(0);
    backend.MouseMove(system, dialog.Handle(), Point{108, 20});
    backend.Advance(system, CSkinUpDownCtrl::kHoverMs);
    EXPECT_EQ(ud->State(), 3);
    backend.Click(system, dialog.Handle(), Point{108, 20});
    system.ProcessPending();
    // One step down from 0 gives 100, the other end of the range.
    EXPECT_EQ(buddy->GetWindowText(), "100");

    auto lonely = Head<SkinUpDownInfo>(1303, Rect::FromXYWH(200, 0, 16, 24));
    lonely.BuddyId = 9999;
    lonely.Image = rec.Image;
    auto* alone = new CSkinUpDownCtrl();
    EXPECT_TRUE(alone->CreateFromSkin(&lonely)) << "the window is there; only the buddy is missing";
    EXPECT_FALSE(alone->HasBuddy());
}

// ---- the dialog base ----

class TestDialog final : public win::Window, public CBaseDialog {
public:
    TestDialog(std::string name, SkinLayout& skin, std::vector<int> ids) : CBaseDialog(std::move(name), skin), m_ids(ids) {}
    bool BindControls() override {
        // The position in the list becomes the index for ControlAs, so ControlAs<CSkinTabBtn>(0)
        // in the test below refers to the first id given.
        for (std::size_t i = 0; i < m_ids.size(); ++i) AddControlId(int(i), m_ids[i]);
        // The lookup runs after all ids are registered and fails if one of them has no control,
        // which InitSkin reports as error 18.
        return LookUpControls();
    }
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM w, win::LPARAM l) override {
        // The controls are released before the default handling, so the skin's map loses this
        // dialog's ids while the ids of other dialogs stay.
        if (msg == win::WM_DESTROY) ReleaseControls();
        return DefWindowProc(msg, w, l);
    }
    std::vector<int> m_ids;
};

// Runs the dialog base against the demo skin and collects each reported error as one string, so a
// test can compare category, code and both texts together.
class BaseDialogTest : public ::testing::Test, protected qvtest::DemoSkinWindows {
protected:
    void SetUp() override {
        // The demo's detail view holds lists, scroll bars and a button besides its tabs and texts.
        RegisterSkinWidgets();
        // The control types must be registered before a dialog builds its controls.
        RegisterSkinScrollBars();
        ASSERT_TRUE(OpenDemoSkin(Rect{0, 0, 800, 560}));
        SetDialogErrorSink([this](int cat, int code, const std::string& d, const std::string& e) {
            errors.push_back(std::to_string(cat) + "/" + std::to_string(code) + "/" + d + "/" + e);
        });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it is removed before the fixture goes away.
        // Otherwise a later error would be written to a destroyed object.
        SetDialogErrorSink(nullptr);
        CloseDemoSkin();
    }
    std::vector<std::string> errors;
};

TEST_F(BaseDialogTest, InitialisationAndItsThreeErrors) {
    TestDialog good("DetailViewDlg", skin, {1030, 1029, 1079, 1080, 1081, 1082, 1028, 1027, 1086, 1087, 1032});
    ASSERT_TRUE(good.Create(system, win::kNoWindow, Rect{0, 0, 500, 300}, "d", win::WS_VISIBLE));
    ASSERT_TRUE(good.InitSkin(system, good.Handle(), "DetailViewDlg", nullptr));
    EXPECT_TRUE(errors.empty());
    // Indexes count from 0 in the id list: 0 is 1030, a tab button, and 2 is 1079, a text.
    EXPECT_NE(good.ControlAs<CSkinTabBtn>(0), nullptr);
    EXPECT_NE(good.ControlAs<CSkinStatic>(2), nullptr);
    EXPECT_EQ(good.Layout(), &skin.m_detailViewDlg);

    // Binding four ids does not limit what is built: this dialog still brings eleven controls into
    // the map, as the count below shows.
    TestDialog other("ClientDownloadDlg", skin, {1075, 1076, 1085, 1350});
    ASSERT_TRUE(other.Create(system, win::kNoWindow, Rect{0, 0, 420, 260}, "m", win::WS_VISIBLE));
    ASSERT_TRUE(other.InitSkin(system, other.Handle(), "ClientDownloadDlg", nullptr));
    EXPECT_EQ(skin.ControlCount(), 22u) << "eleven mapped controls in each dialog";
    good.DestroyWindow();
    EXPECT_EQ(skin.ControlCount(), 11u) << "only the destroyed dialog's ids leave the map";
    EXPECT_NE(skin.FindSkinControl(1075), nullptr);
    other.DestroyWindow();

    TestDialog noLayout("NoSuchDlg", skin, {});
    // The name is looked up without any window, so error 16 does not need the dialog to be
    // created.
    EXPECT_EQ(noLayout.LoadLayout(), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.back(), "3/16/NUS/NoSuchDlg");

    const std::string name = "DetailViewDlg";
    // A missing window and a missing name end in the same error. The second text stays empty in
    // both cases.
    EXPECT_FALSE(CBaseDialog::CreateControls(skin, &name, nullptr, system, win::kNoWindow));
    EXPECT_EQ(errors.back(), "3/17/NUP/");
    EXPECT_FALSE(CBaseDialog::CreateControls(skin, nullptr, nullptr, system, frame.Handle()));
    EXPECT_EQ(errors.back(), "3/17/NUP/");

    // 1030 exists in this layout and 4242 does not. One unknown id is enough to fail the whole
    // initialisation, and the dialog's name is reported instead of the id.
    TestDialog missing("DetailViewDlg", skin, {1030, 4242});
    ASSERT_TRUE(missing.Create(system, win::kNoWindow, Rect{0, 0, 500, 300}, "d", win::WS_VISIBLE));
    EXPECT_FALSE(missing.InitSkin(system, missing.Handle(), "DetailViewDlg", nullptr));
    EXPECT_EQ(errors.back(), "3/18/DetailViewDlg/");
    missing.DestroyWindow();

    // A control the skin cannot build: 17 with the loader's code and path.
    std::string text;
    tree.Read(skin.SkinXmlPath(), text);
    // The 7 is the length of "tab.png". Should the name not occur in the document, replace throws
    // and the test stops instead of running on an unchanged skin.
    text.replace(text.find("tab.png"), 7, "gone.png");
    ASSERT_TRUE(skin.LoadSkinDocument(&text));
    // The changed document is parsed first and the skin loaded from it second. The dialogs made
    // from the earlier layouts have been destroyed by then.
    ASSERT_TRUE(skin.LoadGameSkin(&system, frame.Handle()));
    TestDialog broken("DetailViewDlg", skin, {1030});
    ASSERT_TRUE(broken.Create(system, win::kNoWindow, Rect{0, 0, 500, 300}, "d", win::WS_VISIBLE));
    EXPECT_FALSE(broken.InitSkin(system, broken.Handle(), "DetailViewDlg", nullptr));
    EXPECT_EQ(errors.back(), "3/17/FRTB/DetailViewDlg_NUI");
    broken.DestroyWindow();
}

}  // namespace
}  // namespace qv::skin
