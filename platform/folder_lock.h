// An exclusive lock on a folder that several processes may change: a lock file in it, held
// with flock, so the kernel releases it when its process ends, however it ends.
//
// Only those who may write the folder take it: one who may not cannot be a second writer,
// so its take holds nothing and is not refused (NotWriter). The lock file's mode follows the
// folder's (read and write for the folder's owner, for the file's group when its members may
// write the folder, for everyone when anyone may write the folder; owned by the folder's
// owner or a member of its group), so only writers can open it for writing, and every
// writer can, whatever group made it. In a folder shared by an access ACL (setfacl) the
// file's ACL names the users and groups the folder's lets write, whoever made it, so a
// player who may write the folder only through its entry takes the lock too. The file is
// reached from the folder's descriptor without following links and never truncated or
// written.
//
// A lock held by someone who may write the folder is never dropped, whatever became of the
// file's mode, owner or names since it was taken (a chmod of the folder or of the file, a
// copy of a backup over the folder, a hard-linked copy). A file that breaks the rules (not a
// plain file, another mode or owner, more than one name) is replaced only when it is free,
// held by someone who cannot write the folder, or not a plain file (no run of ours holds
// such a one); a holder this process cannot look into counts as one who may write, and who
// may write is read from the folder's access ACL where it has one (else its mode). A lock
// file is never replaced while anyone may take the old one: a free plain file is replaced
// under this process's lock on it, so no other taker slips in before the new file is in
// place and locked; one this process cannot lock (it cannot open it, or a reader holds it)
// only by an exchange of names that is undone when a writer holds the old file afterwards
// (that writer took it before it lost its name, and keeps it), and not at all on a file
// system without such exchanges. Replacements take turns on a file of their own beside the
// lock file (kReplacementTurnSuffix), so two never exchange each other's files out; only
// writers can put it there and nobody else can open it, so no reader can hold a turn or
// keep a broken lock file from being replaced. Other names keep the old file. The file
// stays in place (removing it would let two processes lock two different files). The empty
// files a replacement killed before it ended leaves beside it are removed by the next writer
// that takes the lock, each only once proven to be one (its name, size, kind, owner and mode
// as a replacement makes them, and nobody holding it), in the replacements' turn.
//
// Who holds it is asked of the kernel: a process is named only when one of its descriptors
// is the lock file with the lock on it, never by the pid that took it (that process may
// have ended and its pid gone to another).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv {

// What one try at the lock, and a whole take, came to.
enum class LockResult {
    Taken,        // held until Release or destruction
    Busy,         // another writer kept it for the whole wait; HolderPid/HolderName say who
    Failed,       // the lock file could not be made, opened or replaced; Error() is the errno
    Stopped,      // pause returned true while waiting
    Unsupported,  // the folder's file system refuses locks (Error(): ENOLCK or EOPNOTSUPP);
                  // nothing is held, the run goes on and says so
    NotWriter,    // this process may not write the folder (Error(): EACCES, EPERM or EROFS), so it
                  // cannot be a second writer: nothing is held, nothing was made
    Changed,      // within a take only: the lock file changed under one try, which is made again
};

class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock() { Release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock of the folder holding lockPath, through that file: Taken, Busy,
    // Failed, Stopped, Unsupported or NotWriter (never Changed). While a writer holds it,
    // tries again after each pause(kRetryMs) until wait has passed. pause returns true to
    // give up (a stop request); without one the thread sleeps.
    static constexpr int kRetryMs = 50;
    LockResult Take(const std::string& lockPath, std::chrono::milliseconds wait,
                    const std::function<bool(int ms)>& pause);
    // The same in the folder open as folderFd (the caller's, left open), whose lock file is
    // lockPath's last component; the rest of lockPath only names it (the test seam gets
    // it). The lock is then the one of the very folder the caller holds and writes through,
    // whatever was renamed or put in its place since it was opened.
    LockResult TakeIn(int folderFd, const std::string& lockPath, std::chrono::milliseconds wait,
                      const std::function<bool(int ms)>& pause);
    void Release();
    bool Held() const { return m_fd >= 0; }
    int Error() const { return m_error; }
    // The process that held it when a take ended Busy; 0 when that cannot be told.
    int HolderPid() const { return m_holderPid; }
    const std::string& HolderName() const { return m_holderName; }

private:
    int m_fd = -1;
    int m_error = 0;
    int m_holderPid = 0;
    std::string m_holderName;
};

// A replacement of a lock file that breaks the rules holds its turn as a file of its own
// at the lock file's name with this suffix, which only the folder's writers can put there.
inline constexpr const char* kReplacementTurnSuffix = ".turn";

// The mode of the lock file of group fileGid in the folder (without an access ACL): read and
// write for those who may write the folder, nothing for anyone else. The file's group class
// is the members of fileGid, whom the folder judges by its group bits where fileGid is its
// group, else by its others' bits.
mode_t FolderLockFileMode(const struct stat& folder, gid_t fileGid);

// Whether a flock lock is held on the file (its device and inode) now. The device is the
// one the kernel lists locks by, its file system's (not st_dev on btrfs, whose subvolumes
// each give files a device of their own; a take looks it up for its folder). When one is, *pid
// and *name get a process one of whose descriptors is that file with the lock on it (0 and
// empty when no such process can be seen: its descriptors cannot be looked into, as those
// of another user's processes cannot by one who is not root).
bool FindFlockHolder(const struct stat& file, int* pid, std::string* name);

// Whether a process of user uid in groups (its group and its other groups) may make and
// remove names in the folder by its owner, group and mode (write and search); root may in
// any.
bool CouldWriteFolder(uid_t uid, const std::vector<gid_t>& groups, const struct stat& folder);

// Test seam: when set, every flock a FolderLock tries asks it first, with the lock file's
// path (the turn file's for a replacement's turn); a non-zero errno result fails that flock
// with that error (ENOLCK: a file system without its lock service).
using FolderLockFault = std::function<int(const std::string& lockPath)>;
void SetFolderLockFaultForTest(FolderLockFault fault);

}  // namespace qv
