#include "launcher/core/launcher_ini.h"

#include <unistd.h>

#include "common/util/string_format.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/command_line.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace qv::LauncherIni {
namespace {

std::string g_path;
constexpr const char* kGameFlagKeys[] = {"NormalStart", "NormalStop"};

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

void BuildPath(const RegistryStore& registry, std::string_view gameId) {
    std::string folder;
    g_path = GetGameInstallDir(registry, gameId, folder) ? folder + "/Launcher.ini" : std::string();
}

const std::string& Path() { return g_path; }
void ReleasePath() { g_path.clear(); }

std::string HandOffArguments(std::string_view commandText) {
    // The argument splitter leaves out every session-key option the launcher read or the game
    // would read, in any spelling.
    return launcher::GetLauncherArguments(commandText);
}

void WriteLauncherInfo(const std::string& path, std::string_view commandText, std::string_view instanceName) {
    if (path.empty()) return;
    WriteProfileString(path, "LauncherInfo", "Argument", HandOffArguments(commandText));
    WriteProfileString(path, "LauncherInfo", "Name", instanceName);
}

void WriteLauncherInfoForGame(const std::string& path, std::string_view commandText, std::string_view instanceName,
                              std::string_view currentGameId, std::string_view newGameId) {
    if (path.empty()) return;
    std::string arguments = HandOffArguments(commandText);
    const std::string from = "/GameID:\"" + std::string(currentGameId) + "\"";
    const std::string to = "/GameID:\"" + std::string(newGameId) + "\"";
    for (std::size_t at = arguments.find(from); at != std::string::npos; at = arguments.find(from, at + to.size())) {
        arguments.replace(at, from.size(), to);
    }
    WriteProfileString(path, "LauncherInfo", "Argument", arguments);
    WriteProfileString(path, "LauncherInfo", "Name", instanceName);
}

void WriteStopReason(const std::string& path, int reason) {
    if (!path.empty()) WriteProfileString(path, "DownloadInfo", "StopReason", StringPrintf("%d", reason));
}

void WriteLevelProgress(const std::string& path, int level, int percent) {
    if (path.empty()) return;
    WriteProfileString(path, "DownloadInfo", "Level", StringPrintf("%d", level));
    WriteProfileString(path, "DownloadInfo", "Percent", StringPrintf("%d", percent));
}

void DeleteSection(const std::string& path, std::string_view section) {
    if (Exists(path)) DeleteProfileSection(path, section);
}

bool ReadGameFlag(const std::string& path, int index) {
    if (index < 0 || index > 1 || path.empty()) return false;
    return EqualsNoCaseAscii(ReadProfileString(path, "Game", kGameFlagKeys[index], "false"), "true");
}

bool CheckNormalGameEnd(const std::string& path) {
    const bool result = !ReadGameFlag(path, 0) || ReadGameFlag(path, 1);
    DeleteSection(path, "Game");
    return result;
}

}  // namespace qv::LauncherIni
