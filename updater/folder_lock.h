// The lock that makes one process at a time the writer of a game's install folder: every
// road that changes the folder (the updater's install, patch, repair, pre-download, seed
// and level phases, and the wrapper's runs of the older games' modules) holds it for the
// whole run; the check and a check-only verify only read and take none.
#pragma once

#include <chrono>

namespace qv {

// The lock file, in the install folder. Its name starts with the work area's, so manifest
// paths can never name it and the trees the tools compare leave it out.
inline constexpr const char* kFolderLockName = "$Patch$.lock";
// How long a second writer waits for the lock before it ends with 24 ("in use"), naming
// the process that holds it.
inline constexpr std::chrono::milliseconds kFolderLockWait{3000};

}  // namespace qv
