// Folder services of the launcher: deleting and creating folder trees and the full path of a
// (created) folder; the free space of a volume is platform/files.h's. Stateless; every call
// runs on the caller's thread. Paths are POSIX paths with '/'.
#pragma once

#include <string>

namespace qv {

// Deletes the folder's content and then the folder. Entries whose names begin with '.' are
// skipped, so a folder holding one stays (with that entry). Failures are ignored. Symbolic
// links are removed themselves and never followed, the folder argument included.
void DeleteDirectoryTree(const std::string& path);

// Creates every missing folder of the path. 1 when the path names a folder afterwards
// (an existing folder is fine), else 0; 0 for an empty path.
int CreateDirectoryPath(const std::string& path);

// The absolute path of the folder (relative paths against the current folder, "." and ".."
// resolved by name, no trailing '/'), created with every missing level when it is no folder
// yet. Empty when the path is empty, cannot be formed or cannot be created.
std::string GetOrCreateFullPath(const std::string& path);

}  // namespace qv
