// The client download dialog's model, apart from its window: the title and texts, the list
// of drives with their sizes and the mark on a drive too small for the client, and what OK
// stores in "QVLauncher.ini".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/services.h"

namespace qv {
class LauncherConfig;
struct ServerInfo;
}  // namespace qv

namespace qv::dialogs {

enum ClientDownloadControl : int {
    kClientSize = 1075,
    kClientVersion = 1076,
    kClientFolder = 1043,
    kClientBrowse = 1045,
    kClientDeleteBox = 1064,
    kClientDeleteLabel = 1065,
    kClientDrives = 1085,
    kClientOk = 1041,
    kClientCancel = 1042,
};

// The layout's title holds at most this many characters; a longer title is cut.
inline constexpr std::size_t kClientTitleLimit = 259;

struct DriveRow {
    std::string drive;
    std::string total;
    std::string free;
    bool tooSmall = false;  // the free-space cell is marked (drawn in red)
};
// The client size from its decimal text; none for an empty or malformed text.
std::optional<std::uint64_t> ParseClientSize(const std::string& text);
// One row per drive; a drive whose free space is below the client size is marked.
std::vector<DriveRow> BuildDriveRows(const std::vector<win::DriveInfo>& drives, const std::string& fullDownloadSize);

enum class ClientOkResult { kSaved, kFolderFailed, kWriteFailed };

class ClientDownloadModel {
public:
    ClientDownloadModel(LauncherConfig& config, const ServerInfo& server, std::string gameId);

    // The texts, the stored choices and the drive list.
    void Load(const std::vector<win::DriveInfo>& drives);
    // OK with the folder as typed: the game's folder under it is created; a failure shows
    // error 3/20 "GVF1" and puts the previous folder back into the edit text.
    ClientOkResult Ok();
    void OnDeleteBox(bool checked) { deleteInstallFile = checked ? 1 : 0; }

    std::string title;
    std::optional<std::string> sizeText;  // none: the skin's text stays
    std::string versionText;
    std::string installPath;  // read by the caller after OK
    std::string editText;
    int deleteInstallFile = 1;
    std::vector<DriveRow> drives;

private:
    LauncherConfig& m_config;
    const ServerInfo& m_server;
    std::string m_gameId;
    int m_p2pEnabled = 1;
    int m_autoGameRun = 1;
};

}  // namespace qv::dialogs
