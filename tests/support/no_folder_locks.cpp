// A file system without a lock service, for the programs under test: loaded with LD_PRELOAD,
// it answers flock on the game folder's lock file ("$Patch$.lock") with ENOLCK, as a network
// file system whose lock daemon is not running does. Every other flock goes through.
#include <sys/file.h>

#include <cerrno>

#include "folder_lock_preload.h"

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
    if (qvpreload::IsFolderLock(fd, nullptr)) {
        errno = ENOLCK;
        return -1;
    }
    return qvpreload::RealFlock(fd, operation);
}
