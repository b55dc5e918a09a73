// The desktop services of services.h as GTK dialogs: the system message box and the folder
// picker. Both run a nested GTK loop until the user answers.
#pragma once

#include "platform/window/gtk_backend.h"
#include "platform/window/services.h"

namespace qv::win {

class GtkMessageBox final : public MessageBoxService {
public:
    // backend may be null (no owner windows known): the box is then not transient for any.
    explicit GtkMessageBox(GtkBackend* backend) : m_backend(backend) {}
    int Show(HWND owner, const std::string& text, const std::string& caption, UINT type) override;

private:
    GtkBackend* m_backend;
};

class GtkFolderPicker final : public FolderPicker {
public:
    explicit GtkFolderPicker(GtkBackend* backend) : m_backend(backend) {}
    bool Pick(HWND owner, const std::string& title, std::string& folder) override;

private:
    GtkBackend* m_backend;
};

}  // namespace qv::win
