// The client download dialog's window: "ClientDownloadDlg" with the client's size and version,
// the install folder with its browse button, the installer-deletion box and the list of drives
// with their sizes (the free space of a drive too small for the client in red). OK stores the
// folder and the choice through the ClientDownloadModel; the caller reads the folder after IDOK.
#pragma once

#include <functional>

#include "launcher/ui/dialogs/client_download_logic.h"
#include "launcher/ui/dialogs/skin_dialog.h"

namespace qv::dialogs {

class CClientDownloadDialog final : public SkinDialog {
public:
    using DriveLister = std::function<std::vector<win::DriveInfo>()>;

    // drives: the fixed drives with their sizes (the window layer's ListDrives by default).
    CClientDownloadDialog(LauncherConfig& config, const ServerInfo& server, std::string gameId, win::HWND ownerFrame,
                          skin::SkinLayout& skin = skin::SkinLayout::Instance(), win::FolderPicker* picker = nullptr,
                          DriveLister drives = {});

    // Runs modally over owner: IDOK after the choices were stored, IDCANCEL after cancel or
    // Escape, -1 when it could not be built.
    int Run(win::WindowSystem& system, win::HWND owner);
    // The chosen folder (as typed), valid after IDOK.
    const std::string& InstallPath() const { return m_model.installPath; }
    ClientDownloadModel& Model() { return m_model; }

    bool BindControls() override;

protected:
    bool OnInitialized() override;
    void OnCommand(int id, int code) override;
    void OnDestroying() override;

private:
    ClientDownloadModel m_model;
    win::FolderPicker* m_picker;
    DriveLister m_drives;
};

}  // namespace qv::dialogs
