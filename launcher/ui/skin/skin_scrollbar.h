// The skinned scroll bars. The vertical one: arrows, a repeated track piece and a thumb from
// four skin images, over the system scroll bar's store of range and position. It turns
// presses, held presses (timer 2: first delay, timer 1: repeat, both 100 ms) and thumb drags
// into WM_VSCROLL messages to the list view attached to it.
#pragma once

#include "launcher/ui/skin/skin_control.h"
#include "platform/window/controls.h"
#include "platform/window/gfx.h"

namespace qv::skin {

// What both bars do with the pointer and their timers: a held press repeats after a first
// delay (timer 2), then every kRepeatMs (timer 1).
class ScrollBarInput {
public:
    static constexpr win::UINT kRepeatTimer = 1;
    static constexpr win::UINT kFirstDelayTimer = 2;
    static constexpr win::UINT kRepeatMs = 100;
    virtual ~ScrollBarInput() = default;

protected:
    virtual void OnPress(win::Point p) = 0;
    virtual void OnMove(win::Point p) = 0;
    virtual void OnRelease(win::Point p) = 0;
    virtual void OnTimer(win::UINT id) = 0;
    // Hands the pointer and timer messages to the four above; true when msg was one of them.
    // doubleClickPresses: a double click is a press (the vertical bar, as the system's does).
    bool InputMessage(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam, bool doubleClickPresses);
};

class CSkinVScrollBar final : public win::ScrollBarWindow, public CSkinBase, public ScrollBarInput {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_SCROLLBAR; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // The list that gets the scroll messages; null is ignored.
    void SetListView(win::Window* list);

    // Geometry, in client coordinates.
    int TrackTop() const;
    int TrackBottom() const;
    win::Rect ThumbRect() const;  // empty at (0, 0) when the track is no longer than the thumb
    // The position a thumb top gives: whole hundredths of the range; the range's minimum when
    // the track leaves the thumb no room (the platform divided by zero there).
    int PositionFromTop(int top) const;
    bool Dragging() const { return m_dragging; }
    int DragTop() const { return m_dragTop; }

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    void Send(win::UINT code, int pos = 0);
    void Paint(gfx::Canvas& canvas);
    void OnPress(win::Point p) override;
    void OnMove(win::Point p) override;
    void OnRelease(win::Point p) override;
    void OnTimer(win::UINT id) override;

    win::Window* m_list = nullptr;
    ImagePtr m_up, m_down, m_span, m_thumb;
    bool m_upPressed = false, m_downPressed = false, m_dragging = false;
    bool m_pageUp = false, m_pageDown = false, m_inPage = false;
    win::Rect m_upRect, m_downRect;
    int m_thumbWidth = 0, m_thumbHeight = 0;
    int m_grabOffset = -1;
    int m_dragTop = -1;
};

// The skinned horizontal scroll bar: arrows, a repeated track piece and a thumb from four skin
// images. It keeps no range of its own: it reads the attached list view's horizontal range and
// position, sends it line steps (held arrows repeat on the same timers as the vertical bar) and
// scrolls it with LVM_SCROLL while the thumb is dragged.
class CSkinHScrollBar final : public win::Window, public CSkinBase, public ScrollBarInput {
public:
    // Added to the track's length in the scale and taken from the pointer's x while dragging.
    static constexpr int kTrackSlack = 40;

    SkinControlType GetControlType() const override { return SKIN_TYPE_SCROLLBAR; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // The list that is scrolled; null is ignored.
    void SetListView(win::Window* list);

    int ThumbX() const { return m_thumbX; }
    bool Dragging() const { return m_dragging; }
    // Thumb pixels per unit of the list's horizontal position: (width - arrows + 40) divided by
    // (range maximum - that); 0 when the range is not larger (the thumb stays at the start and
    // a drag scrolls nothing, where the platform divided by zero or went backwards).
    double Scale() const;

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    void Send(win::UINT code);
    void Clamp();
    void Follow();
    void Paint(gfx::Canvas& canvas);
    void OnPress(win::Point p) override;
    void OnMove(win::Point p) override;
    void OnRelease(win::Point p) override;
    void OnTimer(win::UINT id) override;
    win::SCROLLINFO ListRange() const;

    win::Window* m_list = nullptr;
    ImagePtr m_span, m_left, m_right, m_thumb;
    int m_thumbX = 0;
    bool m_thumbPressed = false, m_rightPressed = false, m_leftPressed = false, m_dragging = false;
    win::Rect m_leftRect, m_rightRect;
};

// Adds Vscroll and Hscroll to the loader's control kinds.
void RegisterSkinScrollBars();

}  // namespace qv::skin
