// The skinned vertical scroll bar on the manual clock: line and page repeats, paging paused by
// the pointer, thumb arithmetic and drags, and the guarded cases of a track without room.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/ui/skin/skin_scrollbar.h"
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
            std::string e = std::to_string(System()->NowMs()) + ":" + std::to_string(LOWORD(w));
            if (LOWORD(w) == SB_THUMBTRACK || LOWORD(w) == SB_THUMBPOSITION) e += "@" + std::to_string(static_cast<int16_t>(HIWORD(w)));
            log.push_back(e);
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

ImagePtr Solid(int w, int h, Argb c) { return gfx::Image::Solid(w, h, c); }

class VScroll : public ::testing::Test {
protected:
    // A bar of 20 x 140: arrows 20 high, so the track runs from 20 to 120 (100 pixels); thumb 20.
    void SetUp() override {
        ASSERT_TRUE(dialog.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 200), "", WS_VISIBLE));
        ASSERT_TRUE(list.Create(ws, dialog.Handle(), Rect::FromXYWH(0, 0, 100, 140), "", WS_CHILD | WS_VISIBLE));
        bar = Make(140, 20);
        bar->SetListView(&list);
        SetRange(0, 6, 0);
    }
    CSkinVScrollBar* Make(int height, int thumb, int x = 100) {
        SkinScrollBarInfo r;
        r.Id = 1200;
        r.Parent = dialog.Handle();
        r.System = &ws;
        r.Normal = Rect::FromXYWH(x, 0, 20, height);
        r.Images[0] = Solid(20, 20, 0xFFFF0000);
        r.Images[1] = Solid(20, 20, 0xFF00FF00);
        r.Images[2] = Solid(20, 1, 0xFF404040);
        r.Images[3] = Solid(20, thumb, 0xFF0000FF);
        auto* b = new CSkinVScrollBar();
        EXPECT_TRUE(b->CreateFromSkin(&r));
        return b;
    }
    void SetRange(int min, int max, int pos) {
        SCROLLINFO si;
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
    EXPECT_EQ(list.log, (std::vector<std::string>{"50:1"}));
}

TEST_F(VScroll, HeldArrowRepeatsAfterTheFirstDelay) {
    backend.MouseDown(ws, bar->Handle(), {5, 130});
    backend.Advance(ws, 450);
    backend.MouseUp(ws, bar->Handle(), {5, 130});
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
    EXPECT_EQ(list.log, (std::vector<std::string>{"0:3", "200:3", "300:3", "600:3"}));
}

TEST_F(VScroll, ThumbPositionAndDragFollowTheRange) {
    struct Case {
        int pos;
        int top;
    };
    for (const Case k : {Case{0, 20}, Case{3, 60}, Case{6, 100}}) {
        SetRange(0, 6, k.pos);
        EXPECT_EQ(bar->ThumbRect(), Rect::FromXYWH(0, k.top, 20, 20)) << k.pos;
    }
    EXPECT_EQ(bar->PositionFromTop(60), 3) << "40 pixels of 80: 50 percent of 0..6";
    SetRange(0, 6, 0);
    backend.MouseDown(ws, bar->Handle(), {5, 25});  // on the thumb, 5 below its top
    backend.MouseMove(ws, bar->Handle(), {5, 65});
    EXPECT_EQ(bar->DragTop(), 60);
    backend.MouseMove(ws, bar->Handle(), {5, 119});  // held at the track's end
    EXPECT_EQ(bar->DragTop(), 100);
    backend.MouseMove(ws, bar->Handle(), {5, 135});  // below the track: nothing moves
    EXPECT_EQ(bar->DragTop(), 100);
    backend.MouseUp(ws, bar->Handle(), {-40, 110});  // away from the arrows (a release on one also steps)
    EXPECT_EQ(list.log, (std::vector<std::string>{"0:5@3", "0:5@6", "0:4@6"}));
    EXPECT_FALSE(bar->Dragging());
}

TEST_F(VScroll, TrackWithoutRoomKeepsTheThumbAtTheCornerAndNeverDivides) {
    CSkinVScrollBar* small = Make(50, 20, 150);  // track of 10 pixels, thumb of 20
    small->SetListView(&list);
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_POS;
    si.nMax = 100;
    si.nPos = 50;
    small->SendMessage(SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
    EXPECT_TRUE(small->ThumbRect().IsEmpty());
    EXPECT_EQ(small->PositionFromTop(25), 0) << "no room: the range's start, not a division by zero";
    backend.MouseDown(ws, small->Handle(), {5, 25});
    backend.MouseMove(ws, small->Handle(), {5, 28});
    EXPECT_FALSE(small->Dragging());
    backend.MouseUp(ws, small->Handle(), {5, 28});
    // An empty range: the thumb sits at the top.
    SetRange(5, 5, 5);
    EXPECT_EQ(bar->ThumbRect().top, 20);
    ws.ProcessPending();
    EXPECT_EQ(backend.PixelAt(ws, dialog.Handle(), 105, 25), 0xFF0000FFu) << "the thumb is drawn";
    EXPECT_EQ(backend.PixelAt(ws, dialog.Handle(), 105, 5), 0xFFFF0000u) << "the up arrow";
    EXPECT_EQ(backend.PixelAt(ws, dialog.Handle(), 105, 135), 0xFF00FF00u) << "the down arrow";
    EXPECT_EQ(backend.PixelAt(ws, dialog.Handle(), 105, 80), 0xFF404040u) << "the track";
}

TEST_F(VScroll, WithoutAListNothingIsSent) {
    CSkinVScrollBar* lonely = Make(140, 20);
    lonely->SetListView(nullptr);
    backend.MouseDown(ws, lonely->Handle(), {5, 100});
    backend.Advance(ws, 300);
    backend.MouseUp(ws, lonely->Handle(), {5, 130});
    EXPECT_TRUE(list.log.empty());
    EXPECT_EQ(lonely->GetControlType(), SKIN_TYPE_SCROLLBAR);
    EXPECT_FALSE(CSkinVScrollBar().CreateFromSkin(nullptr));
}

}  // namespace
}  // namespace qv::skin
