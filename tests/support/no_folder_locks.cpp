// A file system without a lock service, for the programs under test: loaded with LD_PRELOAD,
// it answers flock on the game folder's lock file ("$Patch$.lock") with ENOLCK, as a network
// file system whose lock daemon is not running does. Every other flock goes through.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool IsFolderLock(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : target, "$Patch$.lock") == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
    if (IsFolderLock(fd)) {
        errno = ENOLCK;
        return -1;
    }
    using Flock = int (*)(int, int);
    static const Flock next = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, operation);
}
