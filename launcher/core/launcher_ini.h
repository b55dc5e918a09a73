// "Launcher.ini", the hand-off file in the game's install folder: the launcher leaves its
// own arguments (never the session key) and name and the progress of an unfinished level
// download there for the game; the game leaves whether its last run started and stopped
// normally, which the launcher reads once and deletes. User-interface thread only.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class RegistryStore;

namespace LauncherIni {

// The process-wide path: "<install folder of the game>/Launcher.ini", or empty when the
// game is not found installed (nothing is then read or written).
void BuildPath(const RegistryStore& registry, std::string_view gameId);
const std::string& Path();
void ReleasePath();

// [LauncherInfo] Argument (the launcher's arguments from its command text without the
// session key, however spelled) and Name.
void WriteLauncherInfo(const std::string& path, std::string_view commandText, std::string_view instanceName);
// The same with every /GameID:"<current>" replaced by /GameID:"<new id>".
void WriteLauncherInfoForGame(const std::string& path, std::string_view commandText, std::string_view instanceName,
                              std::string_view currentGameId, std::string_view newGameId);
// The Argument text WriteLauncherInfo stores.
std::string HandOffArguments(std::string_view commandText);

void WriteStopReason(const std::string& path, int reason);
void WriteLevelProgress(const std::string& path, int level, int percent);
// Deletes the section when the file exists; creates nothing.
void DeleteSection(const std::string& path, std::string_view section);
// [Game] NormalStart (index 0) / NormalStop (1) equal to "true" in any case.
bool ReadGameFlag(const std::string& path, int index);
// True when the last run did not start or stopped normally; deletes [Game] either way.
bool CheckNormalGameEnd(const std::string& path);

}  // namespace LauncherIni
}  // namespace qv
