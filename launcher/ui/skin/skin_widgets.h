// The skinned controls over the system's own classes: the push button and the check box (both
// over the system button), the two-line label (a plain window) and the edit field (over the
// entry). Each paints from its skin record and deletes itself with its window's last message.
// RegisterSkinWidgets makes the skin loader build them from their elements.
#pragma once

#include <string>

#include "launcher/ui/skin/skin_control.h"
#include "platform/window/controls.h"
#include "platform/window/gfx.h"
#include "platform/window/native_controls.h"
#include "platform/text_codec.h"

namespace qv::skin {

// Adds Button, CheckBox, Label, Edit and ComboBox to the loader's control kinds, and the scroll
// bars and the list view (skin_scrollbar.h, skin_listview.h).
void RegisterSkinWidgets();

// Frame i of a horizontal strip of four (width / 4 each, integer division), as a source rectangle.
win::Rect FourFrameSource(const gfx::Image& image, int frame);

// A push button showing frame `state` of its four-frame image (0 normal, 1 hover, 2 pressed,
// 3 disabled) over the parent's background as it was at its first draw.
class CSkinButton final : public win::ButtonWindow, public CSkinBase {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_BUTTON; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    int State() const { return m_state; }
    bool Hovering() const { return m_hovering; }
    const std::string& ToolTip() const { return m_toolTip; }
    // The tool tip window (made when the skin gives a tool tip text), null otherwise.
    win::ToolTipWindow* Tip() const { return m_tip.get(); }

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    void HoverTest();
    void Draw(const win::DRAWITEMSTRUCT& item);

    int m_state = 0;
    ImagePtr m_image;
    std::string m_toolTip;
    Colorref m_toolTipBack = 0, m_toolTipText = 0;
    bool m_hovering = false;
    std::unique_ptr<gfx::Bitmap> m_background;  // the parent's pixels under the button
    std::unique_ptr<win::ToolTipWindow> m_tip;
};

// A two-state box showing frame `state` (0 checked, 1 checked disabled, 2 unchecked, 3 unchecked
// disabled); a click toggles it before the parent's BN_CLICKED.
class CSkinCheckBox final : public win::ButtonWindow, public CSkinBase {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_CHECKBOX; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    void SetCheck(int value);
    bool GetCheck() const { return m_state == 0; }
    int State() const { return m_state; }

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    bool m_pressed = false;
    ImagePtr m_image;
    int m_state = 0;
};

// Two texts under each other, each in its font, on a filled background.
class CSkinLabel final : public win::Window, public CSkinBase {
public:
    // Longest text kept, in UTF-16 units (a 260-unit field with its terminator).
    static constexpr std::size_t kMaxTextUnits = 259;

    SkinControlType GetControlType() const override { return SKIN_TYPE_STATIC; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // Null does nothing; a longer text is cut to kMaxTextUnits.
    void SetFirstText(const char* text);
    void SetSecondText(const char* text);
    const std::string& FirstText() const { return m_first; }
    const std::string& SecondText() const { return m_second; }
    // Where the second text is drawn (client coordinates), from the first text's size.
    win::Rect SecondTextBox() const;

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    void Paint(gfx::Canvas& canvas);
    std::string m_first, m_second;
    Argb m_backColor = 0, m_fontColor = 0;
    const gfx::Font* m_firstFont = nullptr;
    const gfx::Font* m_secondFont = nullptr;
    int m_alignment = 0;
};

// The entry with the skin's colours and font, given when the parent reflects the colour request.
class CSkinEdit final : public win::EditWindow, public CSkinBase {
public:
    SkinControlType GetControlType() const override { return SKIN_TYPE_EDIT; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
    const std::string& InitialText() const { return m_text; }

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    bool m_fontSent = false;
    std::string m_text;
    Colorref m_backColor = 0, m_fontColor = 0;
    const gfx::Font* m_font = nullptr;
};

// A drop-down list drawn from a four-frame strip (0 normal, 1 hover, 2 pressed) with the chosen
// item's text over it; the dropped list takes the skin's colours and opens right under the image.
class CSkinComboBox final : public win::ComboBoxWindow, public CSkinBase {
public:
    static constexpr win::UINT kHoverMs = 10;

    SkinControlType GetControlType() const override { return SKIN_TYPE_COMBOBOX; }
    win::Window* GetControlWindow() override { return this; }
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;
    int Frame() const { return m_frame; }
    int Widest() const { return m_widest; }

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    void Paint(gfx::Canvas& canvas);
    bool m_hovering = false;
    int m_frame = 0;
    ImagePtr m_image;
    const gfx::Font* m_font = nullptr;
    Colorref m_backColor = 0, m_fontColor = 0;
    Argb m_textColor = 0xFF000000;
    bool m_fontSent = false;
    int m_widest = 0;  // this box's widest item (the platform shared one value among all boxes)
};

// The text cut to at most units UTF-16 units, never inside a character.
using qv::CutToUtf16Units;

}  // namespace qv::skin
