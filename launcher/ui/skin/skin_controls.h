// The four simple skinned controls: progress bar, static text, tab button and up-down.
// Each paints itself from its skin record's images, colours and font; each deletes itself
// (and its images) with its window's last message.
#pragma once

#include <string>

#include "launcher/ui/skin/skin_control.h"

namespace qv::skin {

// Owns the object to the end of its window: deletes itself on the final message.
class SkinWindow : public win::Window {
protected:
    void OnFinalMessage(win::HWND) override { delete this; }
};

// A bar filled from the left by a percentage, with a moving mark and a centred "%d %" text.
class CSkinProgressBar final : public SkinWindow, public CSkinBase {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_PROGRESS; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    void SetPos(int percent);
    int GetPos() const { return m_pos; }
    void SetMini(bool mini) { m_mini = mini ? 1 : 0; }
    int MarkOffset() const { return m_markOffset; }

private:
    void Paint(gfx::Canvas& canvas);
    void PaintMark(gfx::Canvas& canvas, int xf);

    int m_pos = 0;
    ImagePtr m_normalBackImage, m_normalBarImage, m_miniBackImage, m_miniBarImage, m_markImage;
    const gfx::Font* m_font = nullptr;
    Argb m_fontColor = 0;
    int m_mini = 0;
    int m_markOffset = 0;
};

// A text on a solid background; in its two-part mode two texts side by side in two colours,
// optionally followed by its image.
class CSkinStatic final : public SkinWindow, public CSkinBase {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_STATIC; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    void SetText(const std::string& text);
    void SetBackColor(Argb colour) { m_backColor = colour; }

    // Set by the owner, then the owner invalidates.
    Argb m_textColor = 0xFF000000;
    int m_twoPart = 0;
    int m_showImage = 0;
    std::string m_firstText;
    std::string m_secondText;

private:
    void Paint(gfx::Canvas& canvas);

    Argb m_backColor = 0xFF000000;
    Argb m_fontColor = 0xFF000000;
    Argb m_disabledFontColor = 0xFF000000;
    const gfx::Font* m_font = nullptr;
    int m_alignment = 0;
    ImagePtr m_image;
    Argb m_currentColor = 0xFF000000;
};

// A button drawn from one half of a two-frame image: frame 0 selected, frame 1 not.
class CSkinTabBtn final : public SkinWindow, public CSkinBase {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_TABBUTTON; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    void SetCheck(int value);
    bool GetCheck() const { return m_check == 0; }
    int m_check = 1;

private:
    ImagePtr m_image;
};

// Up and down arrows drawn from a six-frame strip, driving the number in its buddy control.
// Holding the button repeats the step: first after 500 ms, then every 100 ms.
class CSkinUpDownCtrl final : public SkinWindow, public CSkinBase {
public:
    static constexpr win::UINT kRepeatTimer = 1;
    static constexpr win::UINT kFirstRepeatMs = 500;
    static constexpr win::UINT kRepeatMs = 100;
    static constexpr win::UINT kHoverMs = 10;

    SkinControlType GetControlType() const override { return SKIN_TYPE_UPDOWN; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // 0 normal, 1 hover up, 2 pressed up, 3 hover down, 4 pressed down.
    int State() const { return m_state; }
    bool HasBuddy() const { return m_buddy != win::kNoWindow; }
    int GetPos() const { return m_pos; }
    void SetPos(int pos);

private:
    void Step();

    int m_state = 0;
    ImagePtr m_image;
    int m_buddyId = 0;
    win::HWND m_buddy = win::kNoWindow;
    int m_pos = 0;
    int m_lower = 0;
    int m_upper = 100;
};

}  // namespace qv::skin
