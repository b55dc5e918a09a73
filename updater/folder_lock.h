// The lock that makes one process at a time the writer of a game's install folder: every
// road that changes the folder (the updater's install, patch, repair, pre-download, seed
// and level phases, the wrapper's runs of the older games' modules and the launcher's
// full-client installer) holds it for the whole run; the check and a check-only verify only
// read and take none. They all take it through LockGameFolder, so one rule decides for all.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/folder_lock.h"
#include "updater/qvupdater_api.h"

namespace qv {

// The lock file, in the install folder. Its name starts with the work area's, so manifest
// paths can never name it and the trees the tools compare leave it out.
inline constexpr const char* kFolderLockName = "$Patch$.lock";
// How long a second writer waits for the lock before it ends with 24 ("in use"), naming
// the process that holds it.
inline constexpr std::chrono::milliseconds kFolderLockWait{3000};

// The message of a run that found the lock busy: the holder by pid and name where known.
inline std::string FolderInUseMessage(const FolderLock& lock) {
    if (lock.HolderPid() <= 0) return "the game folder is in use by a process that cannot be told";
    return "the game folder is in use by process " + std::to_string(lock.HolderPid()) + " (" + lock.HolderName() + ")";
}

// The message of a run that went on without the lock because the folder's file system
// refuses locks (a network file system without its lock service).
inline constexpr const char* kFolderWithoutLockMessage = "the game folder's file system refuses locks; ran without one";

// What the game folder's lock rule decided for a run that is to change the folder.
struct GameFolderLock {
    enum class Verdict {
        Go,          // the lock is held
        GoUnlocked,  // the file system refuses locks: the run goes on and says so
        Stopped,     // a stop request ended the wait
        InUse,       // another process held it for the whole wait
        Failed,      // the lock file could not be made, opened or replaced: the run ends
    };
    Verdict verdict = Verdict::Failed;
    int error = 0;         // GoUnlocked, Failed: the errno
    std::string path;      // the lock file
    std::string detail;    // the trace's detail: "B<pid>" in use, "N<errno>" unlocked, "C<errno>" failed
    std::string message;   // the words for the player (empty for Go and Stopped)

    // The run's result in the updater's codes: 0 to go on, 6 stopped, 24 in use, 13 when
    // the lock file could not be made for want of space, else 14.
    int Result() const {
        switch (verdict) {
        case Verdict::Go:
        case Verdict::GoUnlocked: return kQVUpdaterOk;
        case Verdict::Stopped: return kQVUpdaterStopped;
        case Verdict::InUse: return kQVUpdaterSharingViolation;
        case Verdict::Failed: break;
        }
        return FileErrorFromErrno(error) == FileError::NoSpace ? kQVUpdaterDiskFull : kQVUpdaterCreateFailed;
    }
};

// Takes the lock of the install folder installDir into lock, waiting kFolderLockWait with
// pause between tries. A missing folder (a first install) is made first, so two first
// installs into one folder are one writer after the other too.
inline GameFolderLock LockGameFolder(const std::string& installDir, FolderLock& lock,
                                     const std::function<bool(int ms)>& pause) {
    GameFolderLock out;
    out.path = installDir + "/" + kFolderLockName;
    FolderLock::Outcome outcome = lock.Take(out.path, kFolderLockWait, pause);
    if (outcome == FolderLock::Outcome::Failed && lock.Error() == ENOENT && !installDir.empty() &&
        installDir.front() == '/' && MakeDirectories(installDir)) {
        outcome = lock.Take(out.path, kFolderLockWait, pause);
    }
    switch (outcome) {
    case FolderLock::Outcome::Taken:
        out.verdict = GameFolderLock::Verdict::Go;
        break;
    case FolderLock::Outcome::Stopped:
        out.verdict = GameFolderLock::Verdict::Stopped;
        break;
    case FolderLock::Outcome::Busy:
        out.verdict = GameFolderLock::Verdict::InUse;
        out.detail = "B" + std::to_string(lock.HolderPid());
        out.message = FolderInUseMessage(lock);
        break;
    case FolderLock::Outcome::Unsupported:
        out.verdict = GameFolderLock::Verdict::GoUnlocked;
        out.error = lock.Error();
        out.detail = "N" + std::to_string(lock.Error());
        out.message = kFolderWithoutLockMessage;
        break;
    case FolderLock::Outcome::Failed:
        out.verdict = GameFolderLock::Verdict::Failed;
        out.error = lock.Error();
        out.detail = "C" + std::to_string(lock.Error());
        out.message = std::generic_category().message(lock.Error());
        break;
    }
    return out;
}

}  // namespace qv
