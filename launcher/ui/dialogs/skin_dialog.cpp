#include "launcher/ui/dialogs/skin_dialog.h"

#include "launcher/core/error_record.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_painters.h"
#include "launcher/ui/skin/skin_widgets.h"

namespace qv::dialogs {

void UseErrorRecordForDialogErrors() {
    skin::SetDialogErrorSink([](int category, int code, const std::string& detail, const std::string& extra) {
        ErrorRecord::Instance().Set(category, code, detail, extra);
    });
}

win::Window* SkinDialog::ById(int id) const {
    int slot = 0;
    for (const auto& [index, controlId] : m_controlIds) {
        if (controlId == id) return Control(slot);
        ++slot;
    }
    return nullptr;
}

void SkinDialog::SetText(int id, const std::string& text) {
    win::Window* w = ById(id);
    if (!w) return;
    if (auto* s = dynamic_cast<skin::CSkinStatic*>(w)) s->SetText(text);
    else {
        w->SetWindowText(text);
        w->Invalidate(true);
    }
}

void SkinDialog::SetCheck(int id, bool checked) {
    if (auto* box = ByIdAs<skin::CSkinCheckBox>(id)) {
        // The box shows its disabled frames only when the state change meets its WM_ENABLE.
        const bool enabled = (box->System()->GetStyle(box->Handle()) & win::WS_DISABLED) == 0;
        if (!enabled) box->EnableWindow(true);
        box->SetCheck(checked ? 1 : 0);
        if (!enabled) box->EnableWindow(false);
    }
}

bool SkinDialog::GetCheck(int id) const {
    const auto* box = ByIdAs<skin::CSkinCheckBox>(id);
    return box && box->GetCheck();
}

void SkinDialog::ReleaseUnboundControls() {
    // Controls the skin gives the dialog beyond those it binds (a close button it only hears
    // from) go with the dialog's window too: the map must not keep pointers to them.
    win::WindowSystem* system = System();
    if (!system) return;
    for (win::HWND child : system->Children(Handle())) {
        auto* control = dynamic_cast<skin::CSkinBase*>(system->FromHandle(child));
        if (control && m_skin.FindSkinControl(control->Info().Id) == control) m_skin.RemoveSkinControl(control->Info().Id);
    }
}

void SkinDialog::SizeAndCentre(int width, int height) {
    win::WindowSystem* system = System();
    if (!system) return;
    MoveWindow(0, 0, width, height, true);
    const win::HWND parent = system->GetParent(Handle());
    if (parent == win::kNoWindow) return;
    if (!system->IsTopLevel(Handle())) return;  // a page stays where its dialog puts it
    // The size the window has now: WM_SIZE may have fitted it to its content.
    const win::Rect own = GetWindowRect();
    const win::Rect p = system->GetWindowRect(parent);
    MoveWindow(p.left + (p.Width() - own.Width()) / 2, p.top + (p.Height() - own.Height()) / 2, own.Width(),
               own.Height(), true);
}

win::LRESULT SkinDialog::WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    switch (msg) {
    case win::WM_INITDIALOG:
        if (!InitSkin(*System(), Handle(), m_name, nullptr) || !OnInitialized()) {
            m_initFailed = true;
            win::WindowSystem* system = System();
            // A page that failed has shown its error and taken the frame (and this dialog) down.
            if (system == nullptr || !system->IsWindow(Handle())) return win::LRESULT(-1);
            ErrorRecord::Instance().Show();
            if (m_ownerFrame != win::kNoWindow && system->IsWindow(m_ownerFrame)) system->DestroyWindow(m_ownerFrame);
            return win::LRESULT(-1);
        }
        m_initialized = true;
        return 0;
    case win::WM_ERASEBKGND: return 1;
    case win::WM_PAINT:
        if (auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam)) {
            win::Rect r = GetClientRect();
            skin::PaintDialogBackground(m_skin, &r, canvas, m_name, false);
        }
        return 0;
    case win::WM_SIZE:
        if (Layout() != nullptr) OnSized();
        return 0;
    case win::WM_LBUTTONDOWN:
        if (m_dragOnBackground) SendMessage(win::WM_NCLBUTTONDOWN, win::WPARAM(win::HTCAPTION), lParam);
        break;
    case win::WM_COMMAND:
        OnCommand(win::LOWORD(wParam), win::HIWORD(wParam));
        return 0;
    case win::WM_NOTIFY:
        if (const auto* header = reinterpret_cast<const win::NMHDR*>(lParam)) {
            bool handled = false;
            const win::LRESULT r = OnNotify(*header, lParam, handled);
            if (handled) return r;
        }
        break;
    case win::WM_DESTROY:
        OnDestroying();
        ReleaseControls();
        ReleaseUnboundControls();
        return 0;
    default: break;
    }
    return ReflectOrDefWindowProc(msg, wParam, lParam);
}

}  // namespace qv::dialogs
