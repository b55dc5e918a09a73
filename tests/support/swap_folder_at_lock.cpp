// A game folder swapped as its lock is taken, for the programs under test: loaded with
// LD_PRELOAD, once a process's first exclusive flock on a game folder's lock file
// ("$Patch$.lock") has succeeded, the folder is renamed to "<folder>.locked" and an empty
// folder made at its name, as another process could do between the take of the lock and the
// writes that follow it. The lock stays taken; only the first take of a process swaps.
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "folder_lock_preload.h"

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
    static std::atomic<bool> swapped{false};
    std::string lockPath;
    const bool folderLock = (operation & LOCK_EX) != 0 && qvpreload::IsFolderLock(fd, &lockPath);
    const int result = qvpreload::RealFlock(fd, operation);
    const int err = errno;
    if (result == 0 && folderLock && !swapped.exchange(true)) {
        const std::string folder = lockPath.substr(0, lockPath.rfind('/'));
        if (std::rename(folder.c_str(), (folder + ".locked").c_str()) == 0) ::mkdir(folder.c_str(), 0755);
    }
    errno = err;
    return result;
}
