// The desktop services of services.h as GTK dialogs: the system message box and the folder
// picker. Both wait for the answer in a nested loop of the window system, so posted messages
// and timers of the other windows go on meanwhile, as under the platform's own message box.
#pragma once

#include "platform/window/gtk_backend.h"
#include "platform/window/services.h"

namespace qv::win {

class GtkMessageBox final : public MessageBoxService {
public:
    // backend may be null (no owner windows known): the box is then not transient for any.
    GtkMessageBox(WindowSystem& system, GtkBackend* backend) : m_system(system), m_backend(backend) {}
    int Show(HWND owner, const std::string& text, const std::string& caption, UINT type) override;

private:
    WindowSystem& m_system;
    GtkBackend* m_backend;
};

class GtkFolderPicker final : public FolderPicker {
public:
    GtkFolderPicker(WindowSystem& system, GtkBackend* backend) : m_system(system), m_backend(backend) {}
    bool Pick(HWND owner, const std::string& title, std::string& folder) override;

private:
    WindowSystem& m_system;
    GtkBackend* m_backend;
};

}  // namespace qv::win
