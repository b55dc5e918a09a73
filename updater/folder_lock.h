// The lock that makes one process at a time the writer of a game's install folder: every
// road that changes the folder (the updater's install, patch, repair, pre-download, seed
// and level phases, and the wrapper's runs of the older games' modules) holds it for the
// whole run; the check and a check-only verify only read and take none.
#pragma once

#include <chrono>
#include <string>

#include "platform/files.h"

namespace qv {

// The lock file, in the install folder. Its name starts with the work area's, so manifest
// paths can never name it and the trees the tools compare leave it out.
inline constexpr const char* kFolderLockName = "$Patch$.lock";
// How long a second writer waits for the lock before it ends with 24 ("in use"), naming
// the process that holds it.
inline constexpr std::chrono::milliseconds kFolderLockWait{3000};

// The message of a run that found the lock busy: the holder by pid and name where known.
inline std::string FolderInUseMessage(const FolderLock& lock) {
    if (lock.HolderPid() <= 0) return "the game folder is in use by another process";
    return "the game folder is in use by process " + std::to_string(lock.HolderPid()) + " (" + lock.HolderName() + ")";
}

}  // namespace qv
