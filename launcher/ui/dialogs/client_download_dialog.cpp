#include "launcher/ui/dialogs/client_download_dialog.h"

#include "launcher/core/message_table.h"
#include "launcher/ui/skin/skin_listview.h"
#include "platform/window/services.h"

namespace qv::dialogs {

CClientDownloadDialog::CClientDownloadDialog(LauncherConfig& config, const ServerInfo& server, std::string gameId,
                                             win::HWND ownerFrame, skin::SkinLayout& skin, win::FolderPicker* picker,
                                             DriveLister drives)
    : SkinDialog("ClientDownloadDlg", skin, ownerFrame),
      m_model(config, server, std::move(gameId)),
      m_picker(picker),
      m_drives(std::move(drives)) {}

int CClientDownloadDialog::Run(win::WindowSystem& system, win::HWND owner) {
    return DoModal(system, owner, win::Rect{0, 0, 1, 1}, "");
}

bool CClientDownloadDialog::BindControls() {
    int index = 0;
    for (int id : {kClientSize, kClientVersion, kClientFolder, kClientBrowse, kClientDeleteBox, kClientDeleteLabel,
                   kClientDrives, kClientOk, kClientCancel})
        AddControlId(index++, id);
    if (!LookUpControls()) return false;
    m_model.Load(m_drives ? m_drives() : win::ListDrives());
    // The title the background painter draws.
    static_cast<skin::ClientDownloadDlgLayout*>(Layout())->Title = m_model.title;
    if (m_model.sizeText) SetText(kClientSize, *m_model.sizeText);
    SetText(kClientVersion, m_model.versionText);
    ById(kClientFolder)->SetWindowText(m_model.editText);
    SetCheck(kClientDeleteBox, m_model.deleteInstallFile == 1);
    SetText(kClientDeleteLabel, LookupMessage("IDS_INSTALLER_DELETE"));
    if (auto* list = ByIdAs<skin::CSkinListView>(kClientDrives)) {
        for (const DriveRow& row : m_model.drives) {
            const int at = list->AddRow({row.drive, row.total, row.free});
            if (at >= 0 && row.tooSmall) list->MarkCell(at, 2);
        }
    }
    return true;
}

bool CClientDownloadDialog::OnInitialized() {
    const auto* layout = static_cast<const skin::ClientDownloadDlgLayout*>(Layout());
    SetWindowText(m_model.title);
    SizeAndCentre(layout->NormalSize.a, layout->NormalSize.b);
    return true;
}

void CClientDownloadDialog::OnCommand(int id, int code) {
    if (code != win::BN_CLICKED) return;
    switch (id) {
    case win::IDCANCEL:
    case kClientCancel: EndDialog(win::IDCANCEL); break;
    case kClientOk: {
        win::Window* edit = ById(kClientFolder);
        m_model.editText = edit->GetWindowText();
        const ClientOkResult result = m_model.Ok();
        if (result == ClientOkResult::kFolderFailed) edit->SetWindowText(m_model.editText);
        if (result == ClientOkResult::kSaved) EndDialog(win::IDOK);
        break;
    }
    case kClientBrowse:
        if (m_picker) {
            win::Window* edit = ById(kClientFolder);
            std::string folder = edit->GetWindowText();
            if (m_picker->Pick(System()->GetActiveWindow(), "", folder)) edit->SetWindowText(folder);
        }
        break;
    case kClientDeleteBox: m_model.OnDeleteBox(GetCheck(kClientDeleteBox)); break;
    default: break;
    }
}

void CClientDownloadDialog::OnDestroying() {
    if (auto* list = ByIdAs<skin::CSkinListView>(kClientDrives)) list->DeleteAllItems();
}

}  // namespace qv::dialogs
