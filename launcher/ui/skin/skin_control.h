// What every skinned control shares: the skin interface CSkinBase (kind, window, creation
// from a skin record), the kind codes, and the table of control kinds the skin loader can
// build by element name.
//
// A control is a window object that derives from win::Window and CSkinBase. It belongs to its
// window: when the window receives its last message the control deletes itself (its images
// go with it; fonts stay the skin's). The loader only keeps pointers in its control map.
#pragma once

#include <string>

#include "launcher/ui/skin/skin_records.h"
#include "platform/window/window.h"

namespace qv::skin {

enum SkinControlType : int {
    SKIN_TYPE_BUTTON = 0,
    SKIN_TYPE_PROGRESS = 1,
    SKIN_TYPE_STATIC = 2,
    SKIN_TYPE_EDIT = 3,
    SKIN_TYPE_LISTVIEW = 4,
    SKIN_TYPE_COMBOBOX = 5,
    SKIN_TYPE_UPDOWN = 6,
    SKIN_TYPE_CHECKBOX = 9,
    SKIN_TYPE_TABBUTTON = 10,
    SKIN_TYPE_SCROLLBAR = 11,
};

class CSkinBase {
public:
    virtual ~CSkinBase() = default;
    virtual SkinControlType GetControlType() const = 0;
    virtual win::Window* GetControlWindow() = 0;
    // Takes the record (a head followed by the kind's fields, of the kind's record type) and
    // makes the window. False for a null record and when the window could not be made, so
    // the caller can report it and free the object, which then never gets a window.
    virtual bool CreateFromSkin(SkinControlInfo* record) = 0;

    const SkinControlInfo& Info() const { return m_info; }

protected:
    SkinControlInfo m_info;  // copy of the record's head
};

// Makes a new control object of one kind; the loader hands it the record.
using SkinControlFactory = CSkinBase* (*)();

// The control kinds the loader can build, by element name ("Static", "Button"...). The four
// simple kinds are registered from the start; later kinds register themselves.
void RegisterSkinControl(const std::string& element, SkinControlFactory factory);
SkinControlFactory FindSkinControlFactory(const std::string& element);

// The window style the skinned controls are made with (child, visible, clipping).
inline constexpr std::uint32_t kSkinControlStyle = 0x56000000u;

// Makes the control's window from its head: parent, id and normal rectangle, empty text.
bool CreateControlWindow(win::Window& window, const SkinControlInfo& head, std::uint32_t style = kSkinControlStyle);

// The start of a CreateFromSkin: the record as its kind's record, its head copied into info.
// Null without a record or without a window system to make the window in.
template <class Record>
const Record* TakeSkinRecord(SkinControlInfo* record, SkinControlInfo& info) {
    if (record == nullptr || record->System == nullptr) return nullptr;
    info = *record;
    return static_cast<const Record*>(record);
}

// The paint messages of a control that draws its whole client area: WM_PAINT draws on the
// canvas it brings, WM_ERASEBKGND answers 1 (the paint covers the background, erasing first
// would only flicker). True, with the answer, when msg was one of them.
template <class PaintFn>
bool PaintMessage(win::UINT msg, win::WPARAM wParam, win::LRESULT& answer, PaintFn&& paint) {
    if (msg == win::WM_ERASEBKGND) {
        answer = 1;
        return true;
    }
    if (msg != win::WM_PAINT) return false;
    if (wParam) paint(*reinterpret_cast<gfx::Canvas*>(wParam));
    answer = 0;
    return true;
}

}  // namespace qv::skin
