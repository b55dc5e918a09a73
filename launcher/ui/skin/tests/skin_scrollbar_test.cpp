// The skinned scroll bars on the manual clock. Vertical: line and page repeats, paging paused by
// the pointer, thumb arithmetic and drags, and the guarded cases of a track without room.
// Horizontal: line repeats, the thumb following the list's position, drags past either end,
// and the guarded scale of a range no larger than the track.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "launcher/ui/skin/skin_listview.h"
#include "launcher/ui/skin/skin_scrollbar.h"
#include "launcher/ui/skin/tests/control_record.h"
#include "platform/window/headless.h"

namespace qv::skin {
namespace {

using namespace qv::win;

// Records the scroll messages it gets as "code" or "code@pos", with the time.
class List : public Window {
public:
    std::vector<std::string> log;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_VSCROLL) {
            // An entry reads time:code, with the standard scroll codes: 1 is a line down, 3 a page
            // down, 5 a thumb being dragged and 4 the final thumb position.
            std::string e = std::to_string(System()->NowMs()) + ":" + std::to_string(LOWORD(w));
            // Just the two thumb codes carry a position. It sits in the high word and is read as a
            // signed 16-bit number, so a negative position would show as such.
            if (LOWORD(w) == SB_THUMBTRACK || LOWORD(w) == SB_THUMBPOSITION) e += "@" + std::to_string(static_cast<int16_t>(HIWORD(w)));
            log.push_back(e);
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

ImagePtr Solid(int w, int h, Argb c) { return gfx::Image::Solid(w, h, c); }

// A point of the dialog's painted surface, the colour the bar's part there has, and the part.
struct PartProbe {
    // Coordinates on the dialog, so a bar's own offset has to be added: the vertical bar at x 100
    // is probed at x 105.
    int x, y;
    Argb colour;
    const char* part;
};

// Each probe's colour on the dialog's surface, once the bar has painted.
void ExpectPainted(HeadlessBackend& backend, WindowSystem& ws, const Window& dialog,
                   std::initializer_list<PartProbe> probes) {
    // Painting waits in the queue, so the pending messages are handled before the pixels are read.
    ws.ProcessPending();
    for (const PartProbe& p : probes)
        EXPECT_EQ(backend.PixelAt(ws, dialog.Handle(), p.x, p.y), p.colour) << p.part;
}

class VScroll : public ::testing::Test {
protected:
    // A bar of 20 x 140: arrows 20 high, so the track runs from 20 to 120 (100 pixels); thumb 20.
    void SetUp() override {
        ASSERT_TRUE(dialog.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 200), "", WS_VISIBLE));
        ASSERT_TRUE(list.Create(ws, dialog.Handle(), Rect::FromXYWH(0, 0, 100, 140), "", WS_CHILD | WS_VISIBLE));
        bar = Make(140, 20);
        bar->SetListView(&list);
        // The list just records messages and never answers with a new position, so the thumb stays
        // where SetRange or a drag puts it.
        SetRange(0, 6, 0);
    }
    CSkinVScrollBar* Make(int height, int thumb, int x = 100) {
        auto r = qvtest::ControlRecord<SkinScrollBarInfo>(1200, dialog, Rect::FromXYWH(x, 0, 20, height));
        // Image order for the vertical bar: up arrow, down arrow, track, thumb. The track image is
        // one pixel high and repeated, and the height of the last image sets the thumb's length.
        r.Images[0] = Solid(20, 20, 0xFFFF0000);
        r.Images[1] = Solid(20, 20, 0xFF00FF00);
        r.Images[2] = Solid(20, 1, 0xFF404040);
        r.Images[3] = Solid(20, thumb, 0xFF0000FF);
        auto* b = new CSkinVScrollBar();
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(b->CreateFromSkin(&r));
        return b;
    }
    void SetRange(int min, int max, int pos) {
        SCROLLINFO si;
        // The mask names range and position but no page size, so the thumb's length comes from its
        // image alone.
        si.fMask = SIF_RANGE | SIF_POS;
        si.nMin = min;
        si.nMax = max;
        si.nPos = pos;
        bar->SendMessage(SBM_SETSCROLLINFO, 1, reinterpret_cast<LPARAM>(&si));
    }
    HeadlessBackend backend;
    WindowSystem ws{backend};
    Window dialog;
    List list;
    CSkinVScrollBar* bar = nullptr;
};

TEST_F(VScroll, ShortClickOnAnArrowScrollsOneLineOnRelease) {
    backend.MouseDown(ws, bar->Handle(), {5, 130});
    backend.Advance(ws, 50);
    backend.MouseUp(ws, bar->Handle(), {5, 130});
    backend.Advance(ws, 500);
    // y 130 is on the down arrow, which covers 120 to 139. The press sends nothing by itself, and
    // the release after 50 ms sends the one step. The further 500 ms show that no timer is left
    // running.
    EXPECT_EQ(list.log, (std::vector<std::string>{"50:1"}));
}

TEST_F(VScroll, HeldArrowRepeatsAfterTheFirstDelay) {
    backend.MouseDown(ws, bar->Handle(), {5, 130});
    backend.Advance(ws, 450);
    backend.MouseUp(ws, bar->Handle(), {5, 130});
    // The first repeat comes after 200 ms and the next ones every 100 ms. The release on the arrow
    // at 450 adds one more step of its own.
    EXPECT_EQ(list.log, (std::vector<std::string>{"200:1", "300:1", "400:1", "450:1"}));
    backend.Advance(ws, 500);
    EXPECT_EQ(list.log.size(), 4u) << "the repeat stops with the release";
}

TEST_F(VScroll, HeldTrackPagesWhileThePointerStaysOnItsSide) {
    // Thumb at the top (20..40); press the track below it.
    backend.MouseDown(ws, bar->Handle(), {5, 100});
    backend.Advance(ws, 310);
    backend.MouseMove(ws, bar->Handle(), {5, 30});  // onto the thumb: paging pauses
    backend.Advance(ws, 200);
    backend.MouseMove(ws, bar->Handle(), {5, 90});  // below it again: paging resumes
    backend.Advance(ws, 100);
    backend.MouseUp(ws, bar->Handle(), {5, 90});
    // The first page is sent with the press. The timer keeps its beat during the pause: the ticks
    // at 400 and 500 find the pointer on the thumb and send nothing, and the one at 600 pages
    // again. Unlike an arrow, the release at 610 adds no step.
    EXPECT_EQ(list.log, (std::vector<std::string>{"0:3", "200:3", "300:3", "600:3"}));
}

TEST_F(VScroll, ThumbPositionAndDragFollowTheRange) {
    struct Case {
        int pos;
        int top;
    };
    // The thumb can travel 100 - 20 = 80 pixels below the up arrow, so its top is 20 + 80 x pos /
    // 6: position 3 gives 60 and position 6 gives 100.
    for (const Case k : {Case{0, 20}, Case{3, 60}, Case{6, 100}}) {
        SetRange(0, 6, k.pos);
        EXPECT_EQ(bar->ThumbRect(), Rect::FromXYWH(0, k.top, 20, 20)) << k.pos;
    }
    EXPECT_EQ(bar->PositionFromTop(60), 3) << "40 pixels of 80: 50 percent of 0..6";
    SetRange(0, 6, 0);
    // The distance between the pointer and the thumb's top is kept during the drag, so a pointer
    // at 65 means a top of 60.
    backend.MouseDown(ws, bar->Handle(), {5, 25});  // on the thumb, 5 below its top
    backend.MouseMove(ws, bar->Handle(), {5, 65});
    EXPECT_EQ(bar->DragTop(), 60);
    // 119 - 5 would be 114, but the top is limited to 100, where the thumb touches the down arrow.
    backend.MouseMove(ws, bar->Handle(), {5, 119});  // held at the track's end
    EXPECT_EQ(bar->DragTop(), 100);
    backend.MouseMove(ws, bar->Handle(), {5, 135});  // below the track: nothing moves
    EXPECT_EQ(bar->DragTop(), 100);
    backend.MouseUp(ws, bar->Handle(), {-40, 110});  // away from the arrows (a release on one also steps)
    // Two tracking messages for three moves: the one below the track sends none. The release then
    // sends the final position with code 4. The times are 0 because the clock is not advanced.
    EXPECT_EQ(list.log, (std::vector<std::string>{"0:5@3", "0:5@6", "0:4@6"}));
    EXPECT_FALSE(bar->Dragging());
}

TEST_F(VScroll, TrackWithoutRoomKeepsTheThumbAtTheCornerAndNeverDivides) {
    // 50 less two arrows of 20 leaves 10 pixels. The bar stands at x 150, clear of the first bar's
    // pixels that are probed below.
    CSkinVScrollBar* small = Make(50, 20, 150);  // track of 10 pixels, thumb of 20
    small->SetListView(&list);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_POS;
    si.nMax = 100;
    si.nPos = 50;
    small->SendMessage(SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
    EXPECT_TRUE(small->ThumbRect().IsEmpty());
    EXPECT_EQ(small->PositionFromTop(25), 0) << "no room: the range's start, not a division by zero";
    // The press lands on the track, but without a thumb there is nothing to take hold of, so no
    // drag begins.
    backend.MouseDown(ws, small->Handle(), {5, 25});
    backend.MouseMove(ws, small->Handle(), {5, 28});
    EXPECT_FALSE(small->Dragging());
    backend.MouseUp(ws, small->Handle(), {5, 28});
    // An empty range: the thumb sits at the top.
    SetRange(5, 5, 5);
    EXPECT_EQ(bar->ThumbRect().top, 20);
    ExpectPainted(backend, ws, dialog,
                  {{105, 25, 0xFF0000FFu, "the thumb is drawn"},
                   {105, 5, 0xFFFF0000u, "the up arrow"},
                   {105, 135, 0xFF00FF00u, "the down arrow"},
                   {105, 80, 0xFF404040u, "the track"}});
}

TEST_F(VScroll, WithoutAListNothingIsSent) {
    CSkinVScrollBar* lonely = Make(140, 20);
    lonely->SetListView(nullptr);
    // The press on the track and the release on the down arrow would both send messages if a list
    // were set.
    backend.MouseDown(ws, lonely->Handle(), {5, 100});
    backend.Advance(ws, 300);
    backend.MouseUp(ws, lonely->Handle(), {5, 130});
    EXPECT_TRUE(list.log.empty());
    EXPECT_EQ(lonely->GetControlType(), SKIN_TYPE_SCROLLBAR);
    // A null record is refused with false, even on a control that has no window yet.
    EXPECT_FALSE(CSkinVScrollBar().CreateFromSkin(nullptr));
}

// A list with a horizontal range of 0..max (page 200, so positions 0..max-199): it records
// line steps and LVM_SCROLL amounts and moves its position by them (8 pixels a line).
class WideList : public Window {
public:
    int max = 399;
    int pos = 0;
    std::vector<std::string> log;
    // The inner max keeps the upper bound at 0 or more. With max 100 the bound would be -99, and
    // std::clamp requires that the upper bound is not below the lower one.
    void Move(int dx) { pos = std::clamp(pos + dx, 0, std::max(0, max - 199)); }
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        // The bar asks the list for its range and position through this message, so a test can
        // change max or pos directly and the bar follows.
        if (msg == LVM_GETHSCROLLINFO) {
            auto* si = reinterpret_cast<SCROLLINFO*>(l);
            si->nMin = 0;
            si->nMax = max;
            si->nPage = 200;
            si->nPos = pos;
            return 1;
        }
        if (msg == WM_HSCROLL) {
            log.push_back(std::to_string(System()->NowMs()) + (LOWORD(w) == SB_LINERIGHT ? ":right" : ":left"));
            // Anything other than a line to the right is taken as a line to the left.
            Move(LOWORD(w) == SB_LINERIGHT ? 8 : -8);
            return 0;
        }
        if (msg == LVM_SCROLL) {
            // The amount is signed but travels in an unsigned parameter, so it is turned back to a
            // signed type before use. That is how -121 reaches the log.
            log.push_back("scroll " + std::to_string(static_cast<int>(static_cast<LPARAM>(w))));
            Move(static_cast<int>(static_cast<LPARAM>(w)));
            return 1;
        }
        return DefWindowProc(msg, w, l);
    }
};

class HScroll : public ::testing::Test {
protected:
    // A bar of 200 x 12 at (0, 150): arrows 10 wide, thumb 20; the scale's track is
    // 200 - 20 + 40 = 220 pixels, so with a range maximum of 399 the scale is 220 / 179.
    void SetUp() override {
        ASSERT_TRUE(dialog.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 300, 200), "", WS_VISIBLE));
        ASSERT_TRUE(list.Create(ws, dialog.Handle(), Rect::FromXYWH(0, 0, 10, 10), "", WS_CHILD | WS_VISIBLE));
        bar = Make();
        bar->SetListView(&list);
    }
    CSkinHScrollBar* Make() {
        auto r = qvtest::ControlRecord<SkinScrollBarInfo>(1201, dialog, Rect::FromXYWH(0, 150, 200, 12));
        // The order differs from the vertical bar: here the track comes first, then the left
        // arrow, the right arrow and the thumb.
        r.Images[0] = Solid(1, 12, 0xFF404040);
        r.Images[1] = Solid(10, 12, 0xFFFF0000);
        r.Images[2] = Solid(10, 12, 0xFF00FF00);
        r.Images[3] = Solid(20, 12, 0xFF0000FF);
        auto* b = new CSkinHScrollBar();
        EXPECT_TRUE(b->CreateFromSkin(&r));
        return b;
    }
    HeadlessBackend backend;
    WindowSystem ws{backend};
    Window dialog;
    WideList list;
    CSkinHScrollBar* bar = nullptr;
};

TEST_F(HScroll, ArrowsStepOnReleaseAndRepeatWhileHeld) {
    EXPECT_EQ(bar->ThumbX(), 10);
    // The divisor is the range maximum less the track, 399 - 220 = 179. The scale turns list
    // pixels into thumb pixels.
    EXPECT_DOUBLE_EQ(bar->Scale(), 220.0 / 179.0);
    backend.MouseDown(ws, bar->Handle(), {195, 5});
    backend.Advance(ws, 50);
    backend.MouseUp(ws, bar->Handle(), {195, 5});
    EXPECT_EQ(list.log, (std::vector<std::string>{"50:right"}));
    EXPECT_EQ(bar->ThumbX(), 10 + 9) << "8 x 220 / 179 = 9.8, cut";
    list.log.clear();
    backend.MouseDown(ws, bar->Handle(), {195, 5});
    backend.Advance(ws, 400);
    backend.MouseUp(ws, bar->Handle(), {195, 5});
    // The clock stands at 50 when this press begins, so the first repeat is at 250. At 450 both
    // the last repeat and the release send a step, hence the double entry.
    EXPECT_EQ(list.log, (std::vector<std::string>{"250:right", "350:right", "450:right", "450:right"}));
    EXPECT_EQ(list.pos, 40);
    // Four more steps of 8 take the position from 8 to 40, and 40 x 220 / 179 = 49.2 is cut to 49.
    EXPECT_EQ(bar->ThumbX(), 10 + 49);
    list.log.clear();
    backend.MouseDown(ws, bar->Handle(), {3, 5});
    backend.Advance(ws, 310);
    backend.MouseUp(ws, bar->Handle(), {60, 5});  // released off the arrow: no extra step
    EXPECT_EQ(list.log, (std::vector<std::string>{"650:left", "750:left"}));
    // Two steps to the left, 40 - 16 = 24. The release at x 60 is no longer on the arrow.
    EXPECT_EQ(list.pos, 24);
}

TEST_F(HScroll, ThumbDragScrollsTheListAndStopsAtTheEnds) {
    backend.MouseDown(ws, bar->Handle(), {15, 5});  // on the thumb
    backend.MouseMove(ws, bar->Handle(), {100, 5});
    EXPECT_TRUE(bar->Dragging());
    // The thumb is placed from the pointer alone and not from the point where it was taken: 100 -
    // 40 = 60.
    EXPECT_EQ(bar->ThumbX(), 60) << "the pointer's x less 40";
    EXPECT_EQ(list.pos, 40) << "50 pixels / (220 / 179) = 40.7, cut";
    backend.MouseMove(ws, bar->Handle(), {-50, 5});  // left of the bar
    EXPECT_EQ(bar->ThumbX(), 10) << "held at the left end";
    EXPECT_EQ(list.pos, 0);
    backend.MouseMove(ws, bar->Handle(), {400, 5});
    // The right end is the bar's width less the arrow and the thumb: 200 - 10 - 20 = 170.
    EXPECT_EQ(bar->ThumbX(), 170) << "held before the right arrow";
    EXPECT_EQ(list.pos, 200);
    backend.MouseUp(ws, bar->Handle(), {400, 5});
    EXPECT_FALSE(bar->Dragging());
    // Each amount is the wanted position less the list's present one, taken from the pointer
    // before the thumb is held at an end. At x -50 that is (-50 - 40 - 10) / 1.229 = -81, less 40
    // gives -121. At x 400 it is 350 / 1.229 = 284. The list itself limits its position to 0..200.
    EXPECT_EQ(list.log, (std::vector<std::string>{"scroll 40", "scroll -121", "scroll 284"}));
    EXPECT_EQ(bar->ThumbX(), 170);
    ExpectPainted(backend, ws, dialog,
                  {{3, 155, 0xFFFF0000u, "left arrow"},
                   {196, 155, 0xFF00FF00u, "right arrow"},
                   {175, 155, 0xFF0000FFu, "thumb"},
                   {100, 155, 0xFF404040u, "track"}});
}

TEST_F(HScroll, RangeNoLargerThanTheTrackKeepsTheThumbAtTheStart) {
    // 220 is the edge case, where the maximum equals the track and the scale's divisor would be 0.
    // The smaller values would make it negative.
    for (int max : {0, 220, 100}) {
        SCOPED_TRACE(max);
        list.max = max;
        list.pos = 0;
        // The click at the end of each round is logged by the list, so the log is emptied before
        // the next drag.
        list.log.clear();
        EXPECT_EQ(bar->Scale(), 0.0);
        backend.MouseDown(ws, bar->Handle(), {bar->ThumbX() + 5, 5});
        backend.MouseMove(ws, bar->Handle(), {120, 5});
        backend.MouseUp(ws, bar->Handle(), {120, 5});
        EXPECT_TRUE(list.log.empty()) << "a drag scrolls nothing";
        EXPECT_EQ(bar->ThumbX(), 10);
        backend.Click(ws, bar->Handle(), {195, 5});
        // With 220 the list does move by 8, but a scale of 0 maps every position to the thumb's
        // start at 10.
        EXPECT_EQ(bar->ThumbX(), 10) << "a line step leaves the thumb at the start";
    }
}

TEST_F(HScroll, WithoutAListNothingIsSentAndMovesAreIgnored) {
    CSkinHScrollBar* lonely = Make();
    lonely->SetListView(nullptr);
    backend.MouseDown(ws, lonely->Handle(), {15, 5});
    backend.MouseMove(ws, lonely->Handle(), {100, 5});
    // A pointer at x 15 is on the thumb, yet without a list the press and the move start no drag.
    EXPECT_FALSE(lonely->Dragging());
    backend.MouseUp(ws, lonely->Handle(), {100, 5});
    backend.MouseDown(ws, lonely->Handle(), {195, 5});
    backend.Advance(ws, 300);
    backend.MouseUp(ws, lonely->Handle(), {195, 5});
    EXPECT_TRUE(list.log.empty());
    EXPECT_EQ(lonely->ThumbX(), 10);
    EXPECT_EQ(lonely->GetControlType(), SKIN_TYPE_SCROLLBAR);
    EXPECT_FALSE(CSkinHScrollBar().CreateFromSkin(nullptr));
}

TEST_F(HScroll, ScrollsASkinnedListSideways) {
    gfx::Font font("DejaVu Sans", 10);
    SkinListViewInfo r;
    r.Id = 1085;
    r.Parent = dialog.Handle();
    r.System = &ws;
    r.Normal = Rect::FromXYWH(0, 0, 200, 72);
    r.Font = &font;
    r.HeaderFont = &font;
    // The columns add up to 400 pixels in a view of 200, which leaves a furthest position of 200.
    r.Columns = {{"Drive", 200}, {"Total", 100}, {"Free", 100}};
    auto* wide = new CSkinListView();
    ASSERT_TRUE(wide->CreateFromSkin(&r));
    EXPECT_EQ(wide->HorzMaxPos(), 200);
    // From here on the bar works with the real list control in place of the recording one.
    bar->SetListView(wide);
    backend.Click(ws, bar->Handle(), {195, 5});
    EXPECT_EQ(wide->HorzPos(), ListViewWindow::kHorzLine);
    EXPECT_EQ(ws.GetRectInParent(wide->Header().Handle()).left, -ListViewWindow::kHorzLine) << "the header moves with the rows";
    // The click before has moved the thumb, so the press is placed relative to its present x.
    backend.MouseDown(ws, bar->Handle(), {bar->ThumbX() + 5, 5});
    // x 500 lies far beyond the bar, so the list is asked for more than it has and stops at its
    // own limit of 200.
    backend.MouseMove(ws, bar->Handle(), {500, 5});
    backend.MouseUp(ws, bar->Handle(), {500, 5});
    EXPECT_EQ(wide->HorzPos(), 200) << "dragged to the end";
    EXPECT_EQ(bar->ThumbX(), 170);
}

}  // namespace
}  // namespace qv::skin
