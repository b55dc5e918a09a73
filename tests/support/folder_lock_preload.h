// What the preloaded stand-ins around the game folder's lock share (no_folder_locks.cpp,
// swap_folder_at_lock.cpp): which descriptor is the lock file ("$Patch$.lock"), and the
// real flock behind them.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvpreload {

// Whether fd is a game folder's lock file; *path gets its path.
inline bool IsFolderLock(int fd, std::string* path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : target, "$Patch$.lock") != 0) return false;
    if (path != nullptr) *path = target;
    return true;
}

// The flock the preloaded one stands in front of.
inline int RealFlock(int fd, int operation) {
    using Flock = int (*)(int, int);
    static const Flock next = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, operation);
}

}  // namespace qvpreload
