// The by-path family: the one errno mapping (FileError), joins of outside paths that must
// stay under their base folder (SafeJoin), and the jobs by path for files no one else can
// change: the program's own settings, a private cache, a temporary folder the caller made,
// and the folder a caller names before holding it (a game folder is made by path, once,
// before it is opened and locked) - AtomicWriteFile, ReplaceFile, RemoveTree,
// ReadWholeFile, MakeDirectories, SyncDirectory, ...
//
// A game folder, its work area, a module's game folder or an install folder is written and
// read only through the held folder (platform/folder.h: Folder and its "...In" jobs, and
// the torrent storage's OpenBeneath below a held descriptor); no road into a game folder
// uses the jobs here after its lock. This header includes folder.h at its end, so its
// callers see both families.
//
// All functions return false (or an error code) instead of throwing. Paths are POSIX paths
// with '/'; callers convert their own separators before SafeJoin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_lock.h"

struct stat;

namespace qv {

// The one mapping of errno values. Components translate these onward to their own result
// codes; the table is in docs/platform.md.
enum class FileError : int {
    Ok = 0,             // success
    NotFound = 1,       // ENOENT
    AccessDenied = 2,   // EACCES, EPERM, EROFS
    Exists = 3,         // EEXIST, ENOTEMPTY
    NotADirectory = 4,  // ENOTDIR where a folder was required
    IsADirectory = 5,   // EISDIR
    NoSpace = 6,        // ENOSPC, EDQUOT, EFBIG
    NameTooLong = 7,    // ENAMETOOLONG, ELOOP
    InvalidPath = 8,    // EINVAL, EILSEQ, or a path refused by our own checks
    Busy = 9,           // EBUSY, ETXTBSY, EAGAIN
    CrossDevice = 10,   // EXDEV
    TooManyFiles = 11,  // EMFILE, ENFILE
    NoMemory = 12,      // ENOMEM
    TooLarge = 13,      // a file larger than the caller's maximum
    Io = 14,            // EIO and every other errno
};

FileError FileErrorFromErrno(int err);
// Writes every byte, again after EINTR and short writes. False with errno set on a failure
// (EIO when the descriptor takes no more bytes). Async-signal-safe: the crash handler uses it.
bool WriteAll(int fd, const void* data, std::size_t size);
// Writes every byte at offset (pwrite: the descriptor's own position stays), again after EINTR
// and short writes. False with errno set on a failure (ENOSPC when the file takes no more
// bytes).
bool WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Short stable name ("not-found", "access-denied", ...) for logs and messages.
const char* FileErrorName(FileError error);

// Joins an outside relative path ('/'-separated) under base. Refused (false, out unchanged):
// an empty relative path, an absolute one, an empty component ("a//b", trailing '/'), a "."
// or ".." component, a NUL byte, a backslash anywhere, and a component that starts with a
// drive letter and colon ("C:"). base may be empty (the result is then the relative path).
bool SafeJoin(std::string_view base, std::string_view relative, std::string& out);


// Writes data to a temporary file in path's folder, fsyncs it, renames it over path and
// fsyncs the folder: readers see the old content or the new one, never a part. The
// temporary file is removed on any failure. New files get mode 0644 (less the umask);
// an existing file's mode is kept; a mode of 0 or more is given instead (a copy that must
// not be more readable than its source).
//
// A failure leaves errno set to its cause, and stage (when given) says where it came:
// making the temporary file, writing and syncing it, or putting it in place (the rename
// and the sync of the folder that makes the rename last).
enum class WriteStage { Create, Write, Place };
bool AtomicWriteFile(const std::string& path, std::string_view data, FileError* error = nullptr, int mode = -1,
                     WriteStage* stage = nullptr);

// Whether ReplaceFile syncs to's folder before it returns, so the rename survives a crash,
// or leaves that to its caller, who may put many files in place and sync their folder once
// (SyncDirectory).
enum class FolderSync { Now, Later };

// Moves from over to (replacing to). Across file systems: copies into a temporary file
// beside to, fsyncs, renames over to, then removes from. to is never left half-written.
// With FolderSync::Now a failed sync of to's folder fails the call (errno set): the file
// has its new name, but nothing may yet count on it.
bool ReplaceFile(const std::string& from, const std::string& to, FileError* error = nullptr,
                 FolderSync sync = FolderSync::Now);


// Removes path and everything under it. A symbolic link is unlinked itself, never followed,
// at any depth. A missing path counts as success. Returns false when anything stayed.
bool RemoveTree(const std::string& path, FileError* error = nullptr);

// Reads a whole regular file, at most maxBytes (TooLarge beyond that).
bool ReadWholeFile(const std::string& path, std::string& out, FileError* error = nullptr,
                   std::uint64_t maxBytes = 256u * 1024u * 1024u);
// The mode a file we put in another's place takes from it: its permission bits (0777) only,
// so an executable stays one and a private file stays private. Never its set-user-ID,
// set-group-ID or sticky bit: in a shared install the file there may be one another member
// of the group put down with the bits of his choice, and ours must not carry them.
unsigned ModeTakenFrom(const struct stat& replaced);
// Size of a regular file (symbolic links followed).
bool GetFileSize(const std::string& path, std::uint64_t& size, FileError* error = nullptr);
// True when something exists at path (a dangling symbolic link counts).
bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);
// True when the folder st describes lets nobody but root and owner replace what those two
// keep in it: a folder of root's or owner's that no group or other user may write, or that
// has the sticky bit (as /tmp), where others may not rename or remove what is not theirs.
// The caller chooses stat or lstat for it.
bool OnlyRootOrOwnerCanReplaceIn(const struct stat& st, unsigned owner);
// Bytes the caller may still use on the folder's volume and the volume's size. False for an
// empty text or a failure; the outputs are then unchanged.
bool GetDiskFreeSpace(const std::string& folder, std::uint64_t& availableBytes, std::uint64_t& totalBytes);
// One line of a mount table: the device and the mount point, their escapes decoded.
struct MountEntry {
    std::string device;
    std::string mountPoint;
};
// The mount table's largest size we read; a larger table reads as empty.
inline constexpr std::uint64_t kMaxMountTableBytes = 1u << 20;
// The mount table's entries in their order (mountsFile: "/proc/self/mounts" or a test's copy);
// lines with fewer than two fields are skipped. Empty when the file cannot be read.
std::vector<MountEntry> ReadMountTable(const std::string& mountsFile);
// The mount table writes blank, tab, newline and backslash as \ooo (three octal digits, the
// first 0 to 3); those are decoded, everything else is kept as it stands.
std::string DecodeOctalEscapes(std::string_view field);

// Creates path and every missing parent (mode 0755 less the umask); existing folders are fine.
bool MakeDirectories(const std::string& path, FileError* error = nullptr);
// fsync of a folder, so that a rename in it survives a crash. False with errno when the
// folder cannot be opened or synced.
bool SyncDirectory(const std::string& path);
// Folder part of a '/' path ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string ParentFolder(const std::string& path);
// The running program's absolute path and folder (from /proc/self/exe).
std::string ExecutablePath();
std::string ExecutableFolder();

// Closes descriptors on a thread of its own. When the last reference to a file that was
// replaced or deleted goes, close() frees its blocks, which for a file of some MiB takes
// milliseconds (more with online discard); a caller that puts files in place one after the
// other keeps the old file open across the rename and hands the descriptor here, so the
// next file does not wait for that. At most `pending` descriptors wait at once: Add blocks
// while that many do. Drain returns once every descriptor given so far is closed; the
// destructor drains. Only one thread gives descriptors.
class BackgroundCloser {
public:
    explicit BackgroundCloser(std::size_t pending = 64);
    ~BackgroundCloser();
    BackgroundCloser(const BackgroundCloser&) = delete;
    BackgroundCloser& operator=(const BackgroundCloser&) = delete;

    // Takes fd (closed here at once when no thread can be started); a negative fd is ignored.
    void Add(int fd);
    void Drain();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Test seam: when set, AtomicWriteFile and ReplaceFile call it with the temporary file and
// the target just before the rename; a non-zero errno result fails the step there as if
// the rename had failed (the target stays as it was). Pass nullptr to clear.
using BeforeRenameHook = std::function<int(const std::string& temp, const std::string& target)>;
void SetBeforeRenameHookForTest(BeforeRenameHook hook);
// Test seam: when set, SyncDirectory calls it with the folder once its sync has returned.
using FolderSyncedHook = std::function<void(const std::string& folder)>;
void SetFolderSyncedHookForTest(FolderSyncedHook hook);
// Test seam: when set, SyncDirectory asks it before syncing a folder; a non-zero errno
// result fails that sync with that error (a disk that fails its flush).
using FolderSyncFault = std::function<int(const std::string& folder)>;
void SetFolderSyncFaultForTest(FolderSyncFault fault);

}  // namespace qv

#include "platform/folder.h"  // the held folder family: callers of either see both
