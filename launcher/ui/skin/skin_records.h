// What the skin loader reads: one layout record per dialog (held by the skin state for the
// whole run) and one record per control element (filled while a dialog's controls are built
// and handed to the new control, which copies it).
//
// Colours keep the form their attribute is specified in: Argb 0xAARRGGBB or Colorref
// 0x00BBGGRR. Every field is zero until read; an optional value the skin leaves out stays
// zero. Images are shared pointers: a layout record's images belong to the skin state, a
// control record's images pass to the control. Fonts are borrowed from the loader's font
// table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/ui/skin/skin_values.h"
#include "platform/window/gfx.h"
#include "platform/window/messages.h"

namespace qv::win {
class WindowSystem;
}

namespace qv::skin {

using Argb = std::uint32_t;
using Colorref = std::uint32_t;
using ImagePtr = std::shared_ptr<gfx::Image>;

// ---- layout records ----

struct FrameLayout {
    Pair NormalSize;
    Pair MiniSize;
    Colorref TransparentColor = 0;
    Argb TransparentColorArgb = 0;
};

// The title a dialog's element may carry: its text, place, colour and font key; the font is
// looked up when the title is first drawn and kept until the skin is unloaded.
struct DialogTitle {
    std::string Title;
    Pair TitlePos;
    Argb TitleColor = 0;
    std::string TitleFont;
    const gfx::Font* TitleFontCache = nullptr;
};

struct MainDlgLayout : DialogTitle {
    ImagePtr NormalBackImage;
    ImagePtr MiniBackImage;
    ImagePtr PostImage;
    Pair PostImagePos;
    Pair PostImageSize;
    ImagePtr CompanyImage;
    Pair CompanyImagePos;
    Pair CompanyImageSize;
    Pair TitleNormalSize;
    Pair TitleMiniSize;
};

struct SelfUpdateDlgLayout {
    Pair NormalSize;
    ImagePtr NormalBackImage;
    ImagePtr PostImage;
    Pair PostImagePos;
    Pair PostImageSize;
};

struct DetailViewDlgLayout {
    Pair NormalSize;
    ImagePtr NormalBackImage;
};

struct MessageBoxExLayout {
    Pair NormalSize;
    std::string Font;
    Argb FontColor = 0;
    Argb BackColor = 0;
    Argb LineColor = 0;
    int32_t LineWidth = 0;
};

struct ClientDownloadDlgLayout : DialogTitle {
    Pair NormalSize;
    ImagePtr NormalBackImage;
};

struct SettingDialogLayout : DialogTitle {
    Pair NormalSize;
    ImagePtr NormalBackImage;
    Pair ChildPos;
    Pair ChildSize;
};

struct SettingTabLayout {
    ImagePtr NormalBackImage;
};

struct LevelToolTipLayout {
    std::string Font;
    const gfx::Font* FontCache = nullptr;
    Argb TitleColor = 0;
    Argb TitleFocusColor = 0;
    Argb BackColor = 0;
    Argb OutlineColor = 0;
    Argb SectionColor = 0;
    Argb CurrentColor = 0;
    Argb DownloadingColor = 0;
    Argb CompleteColor = 0;
    ImagePtr ArrowImage;
};

// ---- control records ----

// The head of every control record. Records are held through the head while a dialog is
// built, so the head's destructor is virtual.
struct SkinControlInfo {
    SkinControlInfo() = default;
    SkinControlInfo(const SkinControlInfo&) = default;
    SkinControlInfo& operator=(const SkinControlInfo&) = default;
    virtual ~SkinControlInfo() = default;

    int32_t Id = 0;
    win::HWND Parent = win::kNoWindow;
    win::WindowSystem* System = nullptr;  // the parent's window system
    win::Rect Normal;                     // in the parent's client coordinates
    Pair MiniPos;
    Pair MiniSize;
};

struct SkinButtonInfo : SkinControlInfo {
    ImagePtr Image;
    std::string ToolTip;
    Colorref ToolTipBackColor = 0;
    Colorref ToolTipTextColor = 0;
};

struct SkinCheckBoxInfo : SkinControlInfo {
    ImagePtr Image;
};

struct SkinTabButtonInfo : SkinControlInfo {
    ImagePtr Image;
};

struct SkinProgressBarInfo : SkinControlInfo {
    int32_t Pos = 0;
    ImagePtr NormalBackImage;
    ImagePtr NormalBarImage;
    ImagePtr MiniBackImage;
    ImagePtr MiniBarImage;
    ImagePtr MarkImage;
    const gfx::Font* Font = nullptr;
    Argb FontColor = 0;
};

struct SkinStaticInfo : SkinControlInfo {
    std::string Text;
    Argb BackColor = 0;
    Argb FontColor = 0;
    Argb DisableFontColor = 0;
    const gfx::Font* Font = nullptr;
    int32_t Alignment = 0;
    ImagePtr Image;
    Argb CurrentColor = 0;
};

struct SkinLabelInfo : SkinControlInfo {
    std::string FirstText;
    std::string SecondText;
    Argb BackColor = 0;
    Argb FontColor = 0;
    const gfx::Font* FirstFont = nullptr;
    const gfx::Font* SecondFont = nullptr;
    int32_t Alignment = 0;
};

struct SkinEditInfo : SkinControlInfo {
    std::string Text;
    Colorref BackColor = 0;
    Colorref FontColor = 0;
    const gfx::Font* Font = nullptr;
};

struct SkinListColumn {
    std::string Name;
    int32_t Width = 0;
};

struct SkinListViewInfo : SkinControlInfo {
    Colorref BackColor = 0;
    Argb FontColor = 0;
    Argb LineColor = 0;
    int32_t IsOwnerData = 0;
    const gfx::Font* Font = nullptr;
    std::vector<SkinListColumn> Columns;
    Argb HeaderBackColor = 0;
    Argb HeaderFontColor = 0;
    const gfx::Font* HeaderFont = nullptr;
};

// Hscroll: SpanImage, LeftArrowImage, RightArrowImage, ThumbImage in the four slots;
// Vscroll: UpArrowImage, DownArrowImage, SpanImage, ThumbImage.
struct SkinScrollBarInfo : SkinControlInfo {
    ImagePtr Images[4];
};

struct SkinComboBoxInfo : SkinControlInfo {
    ImagePtr Image;
    const gfx::Font* Font = nullptr;
    Colorref BackColor = 0;
    Colorref FontColor = 0;
};

struct SkinUpDownInfo : SkinControlInfo {
    ImagePtr Image;
    int32_t BuddyId = 0;
};

}  // namespace qv::skin
