// The lock that makes one process at a time the writer of a game's install folder: every
// road that changes the folder (the updater's install, patch, repair, pre-download, seed
// and level phases, the wrapper's runs of the older games' modules and the launcher's
// full-client installers) holds it for the whole run; the check and a check-only verify only
// read and take none. A user who may not write the folder (a read-only install) cannot be a
// second writer and runs without it: a verify that finds the folder intact and a seed of
// what is there write nothing, and a run that has to write fails at its first write, naming
// that file. They all take it through LockGameFolder, so one rule decides for all; a road that
// writes below a held folder takes it through that folder, so it writes into the one it locked
// and never reaches the folder by its path again after the lock.
// The version file's writes outside such a phase (a language selected, an older updater's file
// converted by the check) take the lock for their one write.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/folder_lock.h"
#include "updater/qvupdater_api.h"
#include "updater/result_text.h"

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
// The same said by such a run that failed, in front of its cause: the message holds 64
// UTF-16 units, and the cause must stay readable.
inline constexpr const char* kFolderWithoutLockPrefix = "ran without lock: ";

// What the game folder's lock rule decided for a run that is to change the folder.
struct GameFolderLock {
    // Taken: the lock is held. Unsupported: the file system refuses locks, the run goes on
    // and says so. NotWriter: this user may not write the folder, the run goes on without
    // the lock and says nothing. Stopped: a stop request ended the wait. Busy: another writer
    // held it for the whole wait. Failed: the lock file could not be made, opened or
    // replaced, the run ends.
    LockResult result = LockResult::Failed;
    int error = 0;         // Unsupported, Failed: the errno
    std::string path;      // the lock file
    std::string detail;    // the trace's detail: "B<pid>" busy, "N<errno>" unlocked, "C<errno>" failed
    std::string message;   // the words for the player (empty for Taken, NotWriter and Stopped)

    // Whether the run goes on (with the lock or, as above, without it).
    bool GoesOn() const {
        return result == LockResult::Taken || result == LockResult::Unsupported || result == LockResult::NotWriter;
    }
    // The run's result in the updater's codes: 0 to go on, 6 stopped, 24 in use, 13 when
    // the lock file could not be made for want of space, else 14.
    int Result() const {
        if (GoesOn()) return kQVUpdaterOk;
        if (result == LockResult::Stopped) return kQVUpdaterStopped;
        if (result == LockResult::Busy) return kQVUpdaterSharingViolation;
        return FileErrorFromErrno(error) == FileError::NoSpace ? kQVUpdaterDiskFull : kQVUpdaterCreateFailed;
    }
    // The message a run that went on ends with: its own (empty on success), and the note
    // when it went without the lock because the file system refuses locks, whatever its end
    // (in front of a failed run's cause, shortened).
    std::string EndMessage(const std::string& own) const {
        if (result != LockResult::Unsupported) return own;
        return own.empty() ? message : kFolderWithoutLockPrefix + own;
    }
};

// The install folder held open for a run that is to change it, as the caller named it: a
// missing folder (a first install) is made first, so two first installs into one folder are
// one writer after the other too. Every link on its way, at its own name and above it, is
// judged as the links below it are (Folder::OpenJudged): another user's link put at its name
// is refused before the lock, with errno ELOOP and *refused naming it. Not Valid() with
// errno set when it cannot be had.
inline Folder OpenGameFolder(const std::string& installDir, std::string* refused = nullptr,
                             LinkRefusal* why = nullptr) {
    const bool make = !installDir.empty() && installDir.front() == '/';
    return Folder::OpenJudged(installDir, make, refused, why);
}

// What the rule makes of a game folder refused for the link at refused on its way (its
// name or a folder above it): the run ends with 14 before the lock, the link as its file
// and the link's words as its message.
inline GameFolderLock RefusedGameFolderLink(std::string refused, LinkRefusal why) {
    GameFolderLock out;
    out.path = std::move(refused);
    out.result = LockResult::Failed;
    out.error = ELOOP;
    out.detail = "C" + std::to_string(ELOOP);
    out.message = why == LinkRefusal::TooManyLinks ? kLinkWayTooLongText : kRefusedLinkText;
    return out;
}

// What the rule makes of a take of lock that came to outcome, on the lock file lockPath.
inline GameFolderLock DescribeGameFolderLock(std::string lockPath, LockResult outcome, int error,
                                             const FolderLock& lock) {
    GameFolderLock out;
    out.path = std::move(lockPath);
    out.result = outcome;
    switch (outcome) {
    case LockResult::Busy:
        out.detail = "B" + std::to_string(lock.HolderPid());
        out.message = FolderInUseMessage(lock);
        break;
    case LockResult::Unsupported:
        out.error = error;
        out.detail = "N" + std::to_string(error);
        out.message = kFolderWithoutLockMessage;
        break;
    case LockResult::Failed:
    case LockResult::Changed:  // never the end of a take
        out.result = LockResult::Failed;
        out.error = error;
        out.detail = "C" + std::to_string(error);
        out.message = std::generic_category().message(error);
        break;
    case LockResult::Taken:
    case LockResult::Stopped:
    case LockResult::NotWriter:
        break;
    }
    return out;
}

// Takes the lock of the install folder held as game into lock, waiting up to wait with pause
// between tries: the lock file is the one in that very folder, so a run that writes through
// game writes into the folder it locked, whatever was renamed or put in its place since it was
// opened.
inline GameFolderLock LockGameFolder(const Folder& game, FolderLock& lock, const std::function<bool(int ms)>& pause,
                                     std::chrono::milliseconds wait = kFolderLockWait) {
    std::string path = game.Path() + "/" + kFolderLockName;
    const LockResult outcome = lock.TakeIn(game.Fd(), path, wait, pause);
    return DescribeGameFolderLock(std::move(path), outcome, lock.Error(), lock);
}

// The same for the install folder installDir, opened (and made where it is missing) here;
// held, when given, gets the folder the lock was taken in.
inline GameFolderLock LockGameFolder(const std::string& installDir, FolderLock& lock,
                                     const std::function<bool(int ms)>& pause, Folder* held = nullptr) {
    std::string refused;
    LinkRefusal why = LinkRefusal::NotOwn;
    Folder game = OpenGameFolder(installDir, &refused, &why);
    if (!game.Valid()) {
        const int err = errno;
        lock.Release();
        if (!refused.empty()) return RefusedGameFolderLink(std::move(refused), why);
        return DescribeGameFolderLock(installDir + "/" + kFolderLockName, LockResult::Failed, err, lock);
    }
    GameFolderLock taken = LockGameFolder(game, lock, pause);
    if (held != nullptr) *held = std::move(game);
    return taken;
}

}  // namespace qv
