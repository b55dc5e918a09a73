#include "launcher/ui/dialogs/client_download_logic.h"

#include "common/util/folders.h"
#include "common/util/progress_text.h"
#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/skin/skin_widgets.h"

namespace qv::dialogs {

std::optional<std::uint64_t> ParseClientSize(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<DriveRow> BuildDriveRows(const std::vector<win::DriveInfo>& drives, const std::string& fullDownloadSize) {
    const std::optional<std::uint64_t> size = ParseClientSize(fullDownloadSize);
    std::vector<DriveRow> rows;
    for (const win::DriveInfo& drive : drives) {
        DriveRow row;
        row.drive = drive.mountPoint;
        row.total = FormatByteSize(drive.totalBytes);
        row.free = FormatByteSize(drive.freeBytes);
        row.tooSmall = size && *size > drive.freeBytes;
        rows.push_back(std::move(row));
    }
    return rows;
}

ClientDownloadModel::ClientDownloadModel(LauncherConfig& config, const ServerInfo& server, std::string gameId)
    : m_config(config), m_server(server), m_gameId(std::move(gameId)) {}

void ClientDownloadModel::Load(const std::vector<win::DriveInfo>& driveInfo) {
    title = skin::CutToUtf16Units(m_server.GameName + " " + LookupMessage("IDS_CLIENT_DOWNLOAD"), kClientTitleLimit);
    if (const auto size = ParseClientSize(m_server.FullDownloadSize)) sizeText = FormatByteSize(*size);
    versionText = m_server.FullDownloadVersion;
    installPath = m_config.GetInstallPath(false, "", false);
    editText = installPath;
    m_p2pEnabled = m_config.ReadInt("Settings", "P2PEnabled", 1);
    m_autoGameRun = m_config.ReadInt("Settings", "AutoGameRun", 1);
    deleteInstallFile = m_config.ReadInt("Settings", "DeleteInstallFile", 1);
    drives = BuildDriveRows(driveInfo, m_server.FullDownloadSize);
}

ClientOkResult ClientDownloadModel::Ok() {
    const std::string text = editText;
    // An empty text would name the root's game folder: it never gets that far.
    // path-text: the folder the user chose for the game, made by name once before the install holds it
    std::string gameFolder = text.empty() ? std::string() : GetOrCreateFullPath(text + "/" + m_gameId);
    // path-text: the folder the user chose, made by name once before the install holds it
    if (!gameFolder.empty()) gameFolder = GetOrCreateFullPath(text);
    if (gameFolder.empty()) {
        ErrorRecord::Instance().FillAndShow(kErrorLauncher, kLauncherInstallFolderFailed, "GVF1");
        editText = installPath;
        return ClientOkResult::kFolderFailed;
    }
    installPath = text;
    if (!m_config.WriteString("Settings", "InstallFilePath", installPath)) return ClientOkResult::kWriteFailed;
    UserOptionsRecord record;
    record.DeleteInstallFile = deleteInstallFile;
    record.P2PEnabled = m_p2pEnabled;
    record.AutoGameRun = m_autoGameRun;
    return m_config.WriteUserOptionsRecord(record) ? ClientOkResult::kSaved : ClientOkResult::kWriteFailed;
}

}  // namespace qv::dialogs
