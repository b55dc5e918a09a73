// What the launcher's skinned dialog windows share: a dialog window whose controls all come
// from its skin element, built in WM_INITDIALOG (layout, controls, binding), painted with the
// element's background, dragged from any point of that background, and whose controls leave
// the skin's control map with the window. A failed initialisation shows the launcher's error
// record and takes the owner frame down, which ends the launcher.
#pragma once

#include <string>

#include "launcher/ui/skin/base_dialog.h"
#include "platform/window/window.h"

namespace qv::dialogs {

// Points the skin's dialog errors (16, 17, 18) at the launcher's error record.
void UseErrorRecordForDialogErrors();

class SkinDialog : public win::Dialog, public skin::CBaseDialog {
public:
    SkinDialog(std::string name, skin::SkinLayout& skin, win::HWND ownerFrame)
        : CBaseDialog(std::move(name), skin), m_ownerFrame(ownerFrame) {}

    // True once WM_INITDIALOG failed (the error was shown and the owner frame destroyed).
    bool InitFailed() const { return m_initFailed; }
    // The bound control with this id, null when the dialog has none.
    win::Window* ById(int id) const;
    template <class T>
    T* ByIdAs(int id) const {
        return dynamic_cast<T*>(ById(id));
    }

    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

protected:
    // The dialog's own finishing steps after the controls were bound (size, place, texts).
    virtual bool OnInitialized() { return true; }
    virtual void OnCommand(int /*id*/, int /*code*/) {}
    virtual void OnSized() {}
    // WM_DESTROY, before the controls leave the skin's control map.
    virtual void OnDestroying() {}
    virtual win::LRESULT OnNotify(const win::NMHDR& /*header*/, win::LPARAM /*lParam*/, bool& handled) {
        handled = false;
        return 0;
    }
    // The dialog's size from its layout, centred over its owner (top-level dialogs) or placed
    // at the top left of its parent.
    void SizeAndCentre(int width, int height);
    // Sets a control's text and repaints it.
    void SetText(int id, const std::string& text);
    void SetCheck(int id, bool checked);
    // Takes the skin's other controls of this dialog out of the control map.
    void ReleaseUnboundControls();
    bool GetCheck(int id) const;

    win::HWND m_ownerFrame;
    bool m_initFailed = false;
    bool m_initialized = false;
    bool m_dragOnBackground = true;
};

}  // namespace qv::dialogs
