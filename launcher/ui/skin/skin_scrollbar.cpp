/*
 * Implements the two skinned scroll bars, which draw themselves from four pictures and drive a
 * list window through scroll messages. Window messages go first to painting, then to the shared
 * input switch, which calls the bar's press, move, release and timer handlers. The vertical bar
 * places its thumb from its own scroll info, except during a drag; the horizontal bar keeps a
 * thumb x and asks the list for range and position. A held arrow, or a held vertical track,
 * repeats through two timers. Without a list set, no scroll message goes out.
 */
#include "launcher/ui/skin/skin_scrollbar.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qv::skin {

using namespace qv::win;

namespace {

// The style of both bars' windows.
constexpr std::uint32_t kScrollBarStyle = 0x50020100;

// The start of both bars' CreateFromSkin: the record's four images into the bar's, in the
// record's order, and the bar's window, made only when all four are there (the loader requires
// them).
bool TakeBarImages(Window& bar, SkinControlInfo* record, SkinControlInfo& info,
                   const std::array<ImagePtr*, 4>& images) {
    const auto* r = TakeSkinRecord<SkinScrollBarInfo>(record, info);
    if (r == nullptr) return false;
    for (std::size_t i = 0; i < images.size(); ++i) *images[i] = r->Images[i];
    // Paint and the layout code dereference these pictures without a check, so a bar missing one
    // gets no window.
    for (const ImagePtr* image : images)
        if (!*image) return false;
    return CreateControlWindow(bar, info, kScrollBarStyle);
}

}  // namespace

bool ScrollBarInput::InputMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool doubleClickPresses) {
    const Point p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (msg) {
        case WM_TIMER:
            OnTimer(static_cast<UINT>(wParam));
            return true;
        case WM_MOUSEMOVE:
            OnMove(p);
            return true;
        case WM_LBUTTONDBLCLK:
            // The platform can send the second press of a quick pair as a double click. The
            // vertical bar takes it as another press; the horizontal one leaves it to the default
            // handling, and its arrow still steps on the release.
            if (!doubleClickPresses) return false;
            OnPress(p);
            return true;
        case WM_LBUTTONDOWN:
            OnPress(p);
            return true;
        case WM_LBUTTONUP:
            OnRelease(p);
            return true;
        default:
            return false;
    }
}

void RegisterSkinScrollBars() {
    RegisterSkinControl("Vscroll", [] { return static_cast<CSkinBase*>(new CSkinVScrollBar()); });
    RegisterSkinControl("Hscroll", [] { return static_cast<CSkinBase*>(new CSkinHScrollBar()); });
}

bool CSkinVScrollBar::CreateFromSkin(SkinControlInfo* record) {
    if (!TakeBarImages(*this, record, m_info, {&m_up, &m_down, &m_span, &m_thumb})) return false;
    // Laid out once; a later size change keeps these rectangles.
    const Rect c = GetClientRect();
    // The client area starts at 0,0, so width and height can stand for right and bottom. A 200
    // pixel high bar with 16 pixel arrows gets 0 to 16 and 184 to 200.
    m_upRect = {c.left, c.top, c.Width(), m_up->Height()};
    m_downRect = {c.left, c.bottom - m_down->Height(), c.right, c.bottom};
    m_thumbWidth = m_thumb->Width();
    m_thumbHeight = m_thumb->Height();
    return true;
}

void CSkinVScrollBar::SetListView(Window* list) {
    if (list) m_list = list;
}

int CSkinVScrollBar::TrackTop() const { return m_upRect.bottom + GetClientRect().top - m_upRect.top; }
// Measured from the current client area, so the track's end moves with a later size change: 184 +
// 200 - 200 = 184 as laid out, 284 once the bar is 300 high.
int CSkinVScrollBar::TrackBottom() const { return m_downRect.top + GetClientRect().bottom - m_downRect.bottom; }

Rect CSkinVScrollBar::ThumbRect() const {
    const int a0 = TrackTop(), a1 = TrackBottom() - m_thumbHeight;
    if (a1 - a0 <= 0) return {};
    const SCROLLINFO& si = ScrollInfo();
    // Equal limits would divide by zero, hence the 1. With the track at 16 to 184, a 20 pixel
    // thumb has 148 pixels to travel, so position 49 of 0 to 99 gives 16 + 148 * 49 / 99 = 89. The
    // product is formed in 64 bits because a large range would overflow an int.
    const long long range = si.nMax == si.nMin ? 1 : static_cast<long long>(si.nMax) - si.nMin;
    const int top = static_cast<int>(a0 + static_cast<long long>(a1 - a0) * (si.nPos - si.nMin) / range);
    return {0, top, m_thumbWidth, top + m_thumbHeight};
}

int CSkinVScrollBar::PositionFromTop(int top) const {
    const SCROLLINFO& si = ScrollInfo();
    const int room = (TrackBottom() - TrackTop()) - m_thumbHeight;
    if (room <= 0) return si.nMin;
    // Goes through whole percents, so the answer is coarse: top 114 is 98 of 148 pixels, 66
    // percent, and gives position 65 of 0 to 99. A range of 0 to 1000 moves in tens.
    const long long percent = static_cast<long long>(top - TrackTop()) * 100 / room;
    return static_cast<int>(si.nMin + percent * (static_cast<long long>(si.nMax) - si.nMin) / 100);
}

void CSkinVScrollBar::Send(UINT code, int pos) {
    if (!m_list) return;
    // The full position is stored before the message goes out, as the message carries only 16 bits
    // of it: 70000 would arrive as 4464.
    if (code == SB_THUMBTRACK || code == SB_THUMBPOSITION) SetTrackPos(pos);
    // The position travels in the high word: its low 16 bits, as the platform's did.
    m_list->SendMessage(WM_VSCROLL, MAKEWPARAM(code, static_cast<unsigned>(pos) & 0xFFFFu), 0);
}

void CSkinVScrollBar::Paint(gfx::Canvas& canvas) {
    const Rect c = GetClientRect();
    gfx::Bitmap off(c.Width(), c.Height());
    {
        gfx::Canvas b(off);
        const int count = TrackBottom() - TrackTop();
        for (int i = 0; i < count; ++i) b.DrawImage(*m_span, 0, m_up->Height() + i);
        b.DrawImage(*m_up, m_upRect.left, m_upRect.top);
        b.DrawImage(*m_down, m_downRect.left, m_downRect.top);
        const Rect t = ThumbRect();
        b.DrawImage(*m_thumb, t.left, m_dragging ? m_dragTop : t.top);
    }
    canvas.DrawSurface(off.Surface(), 0, 0);
}

void CSkinVScrollBar::OnPress(Point p) {
    // Capture keeps moves and the release coming to this bar when the pointer leaves it.
    System()->SetCapture(Handle());
    const Rect t = ThumbRect();
    if (t.Contains(p)) {
        m_dragTop = t.top;
        // Keeps the grabbed spot under the pointer: thumb top 89 pressed at y 95 gives 6, and a
        // move to y 120 puts the top at 114.
        m_grabOffset = p.y - t.top;
        m_dragging = true;
    } else if (m_upRect.Contains(p)) {
        m_upPressed = true;
        // An arrow press sends nothing yet; a short click steps once, in OnRelease. A press on the
        // track, further down, pages at once.
        SetTimer(kFirstDelayTimer, kRepeatMs);
    } else if (m_downRect.Contains(p)) {
        m_downPressed = true;
        SetTimer(kFirstDelayTimer, kRepeatMs);
    } else if (p.y < t.top) {
        m_pageUp = true;
        SetTimer(kFirstDelayTimer, kRepeatMs);
        m_inPage = true;
        Send(SB_PAGEUP);
    } else if (p.y > t.bottom) {
        m_pageDown = true;
        SetTimer(kFirstDelayTimer, kRepeatMs);
        m_inPage = true;
        Send(SB_PAGEDOWN);
    }
}

void CSkinVScrollBar::OnMove(Point p) {
    const Rect c = GetClientRect();
    const Rect t = ThumbRect();
    if (m_dragging) {
        if (p.y < TrackTop() || p.y > TrackBottom()) return;
        const int old = m_dragTop;
        m_dragTop = p.y - m_grabOffset;
        if (m_dragTop != old) {
            m_dragTop = std::max(TrackTop(), std::min(m_dragTop, TrackBottom() - m_thumbHeight));
            const int pos = PositionFromTop(m_dragTop);
            if (PositionFromTop(old) != pos) Send(SB_THUMBTRACK, pos);
            Invalidate();
        }
        return;
    }
    const bool inside = c.Contains(p);
    if (m_pageUp) {
        // A move onto the thumb, past it or off the bar pauses paging, and a move back above the
        // thumb resumes it. The timer keeps running meanwhile.
        if (t.Contains(p) || p.y > t.bottom || !inside) m_inPage = false;
        else if (p.y < t.top) m_inPage = true;
    }
    if (m_pageDown) {
        if (t.Contains(p) || p.y < t.top || !inside) m_inPage = false;
        else if (p.y > t.bottom) m_inPage = true;
    }
}

void CSkinVScrollBar::OnRelease(Point p) {
    KillTimer(kRepeatTimer);
    if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
    if (m_upRect.Contains(p)) Send(SB_LINEUP);
    else if (m_downRect.Contains(p)) Send(SB_LINEDOWN);
    if (m_dragging) Send(SB_THUMBPOSITION, PositionFromTop(m_dragTop));
    m_upPressed = m_downPressed = m_dragging = m_pageUp = m_pageDown = false;
    Invalidate();
}

void CSkinVScrollBar::OnTimer(UINT id) {
    if (id == kFirstDelayTimer) {
        // The first tick only starts the repeat timer, which has the same interval, so the first
        // repeated step comes two intervals after the press. With no arrow or track held, no
        // repeat starts.
        if (m_upPressed || m_downPressed || m_pageUp || m_pageDown) {
            KillTimer(kFirstDelayTimer);
            SetTimer(kRepeatTimer, kRepeatMs);
        }
        return;
    }
    if (id != kRepeatTimer) return;
    if (m_upPressed) Send(SB_LINEUP);
    else if (m_downPressed) Send(SB_LINEDOWN);
    else if (m_pageUp && m_inPage) Send(SB_PAGEUP);
    else if (m_pageDown && m_inPage) Send(SB_PAGEDOWN);
}

LRESULT CSkinVScrollBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) { Paint(c); })) return answer;
    if (InputMessage(msg, wParam, lParam, true)) return 0;
    if (msg == SBM_SETSCROLLINFO) {
        // The redraw flag is withheld from the base class and answered by Invalidate, so the
        // repaint goes through Paint.
        const LRESULT r = ScrollBarWindow::WindowProc(msg, 0, lParam);
        if (wParam) Invalidate();
        return r;
    }
    return ScrollBarWindow::WindowProc(msg, wParam, lParam);
}

// ---- horizontal ----

bool CSkinHScrollBar::CreateFromSkin(SkinControlInfo* record) {
    if (!TakeBarImages(*this, record, m_info, {&m_span, &m_left, &m_right, &m_thumb})) return false;
    // Laid out once; both arrows get the left arrow's width.
    const Rect c = GetClientRect();
    const int l = m_left->Width();
    m_leftRect = {c.left, c.top, l, c.Height()};
    m_rightRect = {c.left + c.right - l, c.top, c.right, c.Height()};
    m_thumbX = l;
    return true;
}

void CSkinHScrollBar::SetListView(Window* list) {
    if (list) m_list = list;
}

SCROLLINFO CSkinHScrollBar::ListRange() const {
    SCROLLINFO si;
    si.fMask = SIF_ALL;
    if (m_list) m_list->SendMessage(LVM_GETHSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
    return si;
}

double CSkinHScrollBar::Scale() const {
    const int track = GetClientRect().Width() - m_left->Width() - m_right->Width() + kTrackSlack;
    // Thumb pixels per scroll unit. A track of 250 and an nMax of 750 give 250 / 500 = 0.5, so
    // position 100 lies 50 pixels past the left arrow. Content that fits gives 0, which Follow
    // turns into the leftmost place and OnMove into no scrolling.
    const long long room = static_cast<long long>(ListRange().nMax) - track;
    if (room <= 0) return 0.0;
    return static_cast<double>(track) / static_cast<double>(room);
}

void CSkinHScrollBar::Clamp() {
    const Rect c = GetClientRect();
    const int t = m_thumb->Width();
    // The scale leaves out the thumb's width, so a position near the end would run under the right
    // arrow. In a 300 pixel wide bar with 16 pixel arrows and a 20 pixel thumb, x stays within 16
    // to 264.
    if (m_thumbX + t > c.right - m_rightRect.Width()) m_thumbX = c.right - t - m_rightRect.Width();
    else if (m_thumbX < 0 || m_thumbX < c.left + m_leftRect.Width()) m_thumbX = c.left + m_leftRect.Width();
}

void CSkinHScrollBar::Follow() {
    if (!m_list) return;
    m_thumbX = m_left->Width() + static_cast<int>(ListRange().nPos * Scale());
    Clamp();
    Invalidate(false);
}

void CSkinHScrollBar::Send(UINT code) {
    if (m_list) m_list->SendMessage(WM_HSCROLL, MAKEWPARAM(code, 0), 0);
}

void CSkinHScrollBar::Paint(gfx::Canvas& canvas) {
    const Rect c = GetClientRect();
    gfx::Bitmap off(c.Width(), c.Height());
    {
        gfx::Canvas b(off);
        const int count = (m_rightRect.left - m_leftRect.right) + (m_leftRect.left - c.left) + (c.right - m_rightRect.right);
        for (int i = 0; i < count; ++i) b.DrawImage(*m_span, m_left->Width() + i, 0);
        b.DrawImage(*m_left, m_leftRect.left, m_leftRect.top);
        b.DrawImage(*m_right, m_rightRect.left, m_rightRect.top);
        b.DrawImage(*m_thumb, m_thumbX, c.top);
    }
    canvas.DrawSurface(off.Surface(), 0, 0);
}

void CSkinHScrollBar::OnPress(Point p) {
    System()->SetCapture(Handle());
    if (Rect::FromXYWH(m_thumbX, 0, m_thumb->Width(), m_thumb->Height()).Contains(p)) m_thumbPressed = true;
    if (m_leftRect.Contains(p)) {
        m_leftPressed = true;
        SetTimer(kFirstDelayTimer, kRepeatMs);
    }
    if (m_rightRect.Contains(p)) {
        m_rightPressed = true;
        SetTimer(kFirstDelayTimer, kRepeatMs);
    }
}

void CSkinHScrollBar::OnMove(Point p) {
    if (!m_list) return;
    if (m_thumbPressed) m_dragging = true;
    if (!m_dragging) return;
    m_thumbX = p.x - kTrackSlack;
    const double f = Scale();
    if (f > 0.0) {
        const double wanted = (m_thumbX - m_left->Width()) / f;
        // Clamped as a double first, because converting an out-of-range double to an integer is
        // undefined. LVM_SCROLL wants a distance, not a position: thumb x 66 behind a 16 pixel
        // arrow at scale 0.5 means 100, so a list standing at 60 is sent 40.
        const long long n = static_cast<long long>(std::clamp(wanted, -2147483648.0, 2147483647.0));
        const long long dx = std::clamp<long long>(n - ListRange().nPos, INT32_MIN, INT32_MAX);
        m_list->SendMessage(LVM_SCROLL, static_cast<WPARAM>(static_cast<LPARAM>(dx)), 0);
    }
    Clamp();
    Invalidate(false);
}

void CSkinHScrollBar::OnRelease(Point p) {
    // Puts the thumb where the list really stands after a drag, which may differ from where the
    // pointer left it.
    Follow();
    KillTimer(kRepeatTimer);
    if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
    if (m_leftRect.Contains(p)) {
        Send(SB_LINELEFT);
        Follow();
    } else if (m_rightRect.Contains(p)) {
        Send(SB_LINERIGHT);
        Follow();
    }
    m_thumbPressed = m_leftPressed = m_rightPressed = m_dragging = false;
}

void CSkinHScrollBar::OnTimer(UINT id) {
    if (id == kFirstDelayTimer) {
        if (m_rightPressed || m_leftPressed) {
            KillTimer(kFirstDelayTimer);
            SetTimer(kRepeatTimer, kRepeatMs);
        }
        return;
    }
    if (id != kRepeatTimer) return;
    if (m_rightPressed) {
        Send(SB_LINERIGHT);
        // The thumb is placed from the list's position, so that has to be read again after each
        // step.
        Follow();
    } else if (m_leftPressed) {
        Send(SB_LINELEFT);
        Follow();
    }
}

LRESULT CSkinHScrollBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) { Paint(c); })) return answer;
    if (InputMessage(msg, wParam, lParam, false)) return 0;
    return DefWindowProc(msg, wParam, lParam);
}

}  // namespace qv::skin
