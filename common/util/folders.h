// Folder services of the launcher: deleting and creating folder trees and the full path of a
// (created) folder; the free space of a volume is platform/files.h's. Stateless; every call
// runs on the caller's thread. Paths are POSIX paths with '/'.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class Folder;

// Deletes the folder's content and then the folder. Entries whose names begin with '.' are
// skipped, so a folder holding one stays (with that entry). Failures are ignored. Symbolic
// links are removed themselves and never followed, the folder argument included.
void DeleteDirectoryTree(const std::string& path);
// The same for the folder relative below base, reached through the held folder (no link on
// its way followed, the player's own held ones aside): for a folder below a game folder.
void DeleteDirectoryTreeIn(const Folder& base, std::string_view relative);
// True when a component of relative below base (its last one too) is a symbolic link, the
// player's own held ones included: for a job that must never reach through one.
bool LinkOnWayIn(const Folder& base, std::string_view relative);
// 0 when relative below base is a plain file the player can read with no symbolic link on its
// way (not even the player's own), looked at through the held folder and never waited on;
// else the errno of why not (ELOOP for a link on the way, as OpenPlainFileIn says the rest).
// For a file that is then named by its path (a program to start).
int PlainFileWithoutLinksIn(const Folder& base, std::string_view relative);

// Creates every missing folder of the path. 1 when the path names a folder afterwards
// (an existing folder is fine), else 0; 0 for an empty path.
int CreateDirectoryPath(const std::string& path);

// The absolute path of the folder (relative paths against the current folder, "." and ".."
// resolved by name, no trailing '/'), created with every missing level when it is no folder
// yet. Empty when the path is empty, cannot be formed or cannot be created.
std::string GetOrCreateFullPath(const std::string& path);

}  // namespace qv
