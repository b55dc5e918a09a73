// "Launcher.ini", the hand-off file in the game's install folder: the launcher leaves its
// own arguments (never the session key) and name and the progress of an unfinished level
// download there for the game; the game leaves whether its last run started and stopped
// normally, which the launcher reads once and deletes. User-interface thread only.
//
// The file lies in a game folder other players of a shared install may change, so it is
// reached only through the game folder held open for the run (HoldGameFolder) and its one
// opener: never a wait (a pipe there is not opened), never another user's link followed (a
// member's link to a root-only file is never read, so none of its lines is written back where
// the group reads them), the kind checked on the descriptor. Whatever else sits at the name (a
// pipe, a socket, a folder, another user's link, a file the player cannot read, one that does
// not decode) reads as an empty file, said once on standard error and in the debug log, and
// is replaced through the held folder by the next write; the file is never a reason to stop.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class Folder;
class RegistryStore;

namespace LauncherIni {

inline constexpr const char* kFileName = "Launcher.ini";

// The process-wide game folder: the install folder of the game, opened once with every link
// on its way judged (Folder::OpenJudged) and held, with the player's own links among its
// entries; not Valid() when the game is not found installed or the folder cannot be had
// (nothing is then read or written, and the cause is said).
void HoldGameFolder(const RegistryStore& registry, std::string_view gameId);
const Folder& GameFolder();
void ReleaseGameFolder();

// What was found at the file's name by the last read or write of this process, for tests
// and messages.
enum class Found {
    Nothing,  // no folder held, or nothing read yet
    Plain,    // a plain file, read
    Missing,  // no file: read as empty
    Damaged,  // no plain file the player can read (or one that does not decode): read as empty
    Failed,   // the open failed for another cause (no descriptor left, an I/O error): nothing written
};
Found LastFound();

// [LauncherInfo] Argument (the launcher's arguments from its command text without the
// session key, however spelled) and Name.
void WriteLauncherInfo(const Folder& game, std::string_view commandText, std::string_view instanceName);
// The same with every /GameID:"<current>" replaced by /GameID:"<new id>".
void WriteLauncherInfoForGame(const Folder& game, std::string_view commandText, std::string_view instanceName,
                              std::string_view currentGameId, std::string_view newGameId);
// The Argument text WriteLauncherInfo stores.
std::string HandOffArguments(std::string_view commandText);

void WriteStopReason(const Folder& game, int reason);
void WriteLevelProgress(const Folder& game, int level, int percent);
// Deletes the section when the file holds it; creates nothing where nothing is. Damage at
// the name is replaced by a plain file (without the section, so empty).
void DeleteSection(const Folder& game, std::string_view section);
// [Game] NormalStart (index 0) / NormalStop (1) equal to "true" in any case.
bool ReadGameFlag(const Folder& game, int index);
// True when the last run did not start or stopped normally; deletes [Game] either way.
bool CheckNormalGameEnd(const Folder& game);

}  // namespace LauncherIni
}  // namespace qv
