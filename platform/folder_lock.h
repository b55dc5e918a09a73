// An exclusive lock on a folder that several processes may change: a lock file in it, held
// with flock, so the kernel releases it when its process ends, however it ends.
//
// Only those who may write the folder can hold it: the lock file can be opened (and so
// flocked) only by them, because its mode follows the folder's (read and write for the
// folder's owner, for its group when the folder is group-writable, for everyone when anyone
// may write the folder; owned by the folder's owner or a member of its group). The file is
// reached from the folder's descriptor without following links and never truncated or
// written. One that is not a plain file, has another mode or owner, or cannot be opened is
// replaced, whatever lock it carries (none of ours holds such a file), where the folder lets
// this process replace it; otherwise the take fails with the cause. One that is right but
// has more than one name (a copy of the folder made with hard links) counts as held while
// a lock is held on it; once free it is replaced under this process's lock on it, so no
// other taker slips in before the new file is in place and locked. The other names keep
// the old file. The file stays in place (removing it would let two processes lock two
// different files).
//
// Who holds it is asked of the kernel (the flock locks it lists and the descriptors that
// carry them), so a busy lock names a process that holds it now, or nobody when that
// cannot be told.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv {

class FolderLock {
public:
    enum class Outcome {
        Taken,        // held until Release or destruction
        Busy,         // another holder kept it for the whole wait; HolderPid/HolderName say who
        Failed,       // the lock file could not be made, opened or replaced; Error() is the errno
        Stopped,      // pause returned true while waiting
        Unsupported,  // the folder's file system refuses locks (Error(): ENOLCK or EOPNOTSUPP);
                      // nothing is held
    };
    FolderLock() = default;
    ~FolderLock() { Release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock of the folder holding lockPath, through that file. While another
    // holder has it, tries again after each pause(kRetryMs) until wait has passed. pause
    // returns true to give up (a stop request); without one the thread sleeps.
    static constexpr int kRetryMs = 50;
    Outcome Take(const std::string& lockPath, std::chrono::milliseconds wait,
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

// The mode of the lock file in a folder of mode folderMode: read and write for those who may
// write the folder, nothing for anyone else.
mode_t FolderLockFileMode(mode_t folderMode);

// Whether a flock lock is held on the file (its device and inode) now. When one is, *pid
// and *name get a process that holds it through one of its descriptors now (0 and empty
// when no such process can be told: its taker has ended and the descriptor lives on in a
// process this one cannot look into). A taker of another user, whose descriptors cannot be
// looked into, is named only when that user could open the file (CouldOpenLockFile with
// its file-system ids); otherwise its pid may have gone to another process.
bool FindFlockHolder(const struct stat& file, int* pid, std::string* name);

// Whether a process of user uid in groups (its group and its other groups) could open the
// file for reading and writing by its owner, group and mode, as a taker of its lock does;
// root could open any.
bool CouldOpenLockFile(uid_t uid, const std::vector<gid_t>& groups, const struct stat& file);

// Test seam: when set, every flock a FolderLock tries asks it first; a non-zero errno result
// fails that flock with that error (ENOLCK: a file system without its lock service).
using FolderLockFault = std::function<int(const std::string& lockPath)>;
void SetFolderLockFaultForTest(FolderLockFault fault);

}  // namespace qv
