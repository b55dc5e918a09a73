// File-system helpers shared by every component: the one errno mapping, joins of outside
// paths that must stay under their base folder, atomic replacement of state files, tree
// removal that never follows symbolic links, and the held folder (Folder) that every write
// into a tree others may change goes through.
//
// Which family to use:
// - Writing below a folder (the game folder, its work area, a module's game folder, an
//   install folder): hold it with Folder (Folder::OpenHoldingOwnLinks for a game folder the
//   player may have linked parts of elsewhere, Folder::Open otherwise) and use the jobs that
//   take it, AtomicWriteFileIn, ReplaceFileIn, OpenFileIn, OpenStreamIn, MakeFolderIn,
//   RenameIn, RemoveFileIn, RemoveTreeIn and the rest ("...In"). New code reaches for these
//   first: the folder is reached once and no link is walked after its check.
// - By path (AtomicWriteFile, ReplaceFile, RemoveTree, MakeDirectories, ...): only for files
//   no one else can change (the program's own settings, a private cache, a temporary folder
//   the caller made) and for the folder a caller names before holding it (a game folder is
//   made by path, once, before it is opened and locked). No road into a game folder uses
//   them after its lock: those reach every file below the folder held.
// - OpenBeneath / OpenBeneathAt: the torrent storage's opens below the save folder it holds
//   (its own descriptor of the held folder, Torrent::SetSaveFolder, or of the path it was
//   given, opened once at its start), every link below it refused, the player's own too.
//   Only a separate module that must be handed a folder as a path (the older games' modules
//   behind the wrapper, the patch library stand-in) is given Folder::HeldPath().
// - Reading a file below a held folder: OpenPlainFileIn, the writers' judge, and the reader's
//   descriptor entry (DecompressLzmaFrom, DecodeDelta, P2PSession::AddTorrent(fd, name));
//   never a path text for the kernel to resolve.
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

// Opens relative (refused as SafeJoin refuses it: -1 with EINVAL) below the folder the
// caller holds open (baseFd, which stays open) without following a symbolic link in any of
// its components: each folder is opened from its parent with O_NOFOLLOW, and the last
// component too, so a link planted in the tree (to a folder or a file elsewhere) fails the
// open (ELOOP or ENOTDIR) instead of being read or written through. Options:
// kBeneathMakeFolders makes missing folders (0755 less the umask); kBeneathMakeWritable gives
// an existing plain file without owner write permission that permission first. Returns the
// descriptor (close-on-exec), or -1 with errno set.
enum BeneathOptions : unsigned { kBeneathMakeFolders = 1, kBeneathMakeWritable = 2 };
int OpenBeneath(int baseFd, std::string_view relative, int flags, unsigned mode = 0, unsigned options = 0);
// The same refusals in one call below a folder the caller holds open (baseFd): openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, so the kernel fails a link
// in any component (ELOOP) and anything outside baseFd (EXDEV). relative is checked by the
// caller (SafeJoin). No option: a missing folder or a read-only file is OpenBeneath's job.
// ENOSYS where the kernel lacks the call. The descriptor (close-on-exec), or -1 with errno.
int OpenBeneathAt(int baseFd, const std::string& relative, int flags, unsigned mode = 0);
// The most levels MakeFolderWithoutLinksIn and Folder::OpenHoldingOwnLinks look below a folder.
inline constexpr int kLinkSearchDepth = 64;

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

// Why a link was not followed: it is not the player's own (another user's, one whose way
// meets another user's link or folder, one made since the opening, one that leads nowhere),
// or its way passes more than kMaxLinksOnWay links.
enum class LinkRefusal { NotOwn, TooManyLinks };

// A folder held open by its descriptor. Work in a tree that others may change while it runs
// (the game folder, its work area) goes through one: every make, write, rename and remove
// reaches its folder from the held descriptor with no symbolic link followed at any level
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW openat a level
// where the kernel lacks that call), so a link swapped in after a check is refused (ELOOP,
// or ENOTDIR for a link to a file) instead of walked through. Relative paths are checked
// as SafeJoin checks them (EINVAL); an empty one names the folder itself where a folder is
// meant. Path() is the text the folder was reached by, for messages only.
//
// The one exception is the player's own links (OpenHoldingOwnLinks): a link that is in the
// tree when the folder is opened, belongs to the user running the program (or to root) and
// leads to a folder of that user's (or root's), or to a file in one, is opened once there and
// then and held; a path through it continues from that held descriptor, so no swap later
// can redirect it. This is the rule the kernel keeps for links in sticky folders. The whole
// way is judged, a component at a time from held descriptors, not just the first link: every
// further link met in its target (in a folder on the way too, relative or absolute, after
// "..") must be the user's or root's, every folder walked through the user's or root's, and
// at most kMaxLinksOnWay links are followed. Every other link stays refused; FindLinkOnPath
// names it for the message, or the link on its way that broke the rule.
class Folder {
public:
    Folder() = default;
    // Takes over fd, an open folder that path names in messages.
    Folder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~Folder() { Close(); }
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folder at path, as the caller named it (links in the path itself followed: the
    // caller chose it). Not Valid() with errno set on a failure.
    static Folder Open(const std::string& path);
    // The folder at path reached a component at a time from "/" (or the current folder for a
    // relative path) and held, every link on the way (path's last component too) judged as
    // the player's own links are (the class comment): one that breaks the rule is refused,
    // not Valid() with errno ELOOP, *refused naming it (or the further link on its way that
    // broke the rule) and *why the rule. Where another user may rename in a folder above a
    // game folder, his link put at its name or above it is so never followed. With make,
    // missing folders are made (0755 less the umask) from their held parent. Not Valid()
    // with errno on any other failure.
    static Folder OpenJudged(const std::string& path, bool make, std::string* refused,
                             LinkRefusal* why = nullptr);
    // Open, and the player's own links below path held as the class comment says: looked
    // for at most depth levels down (0: the entries of path itself), never below the entry
    // skip of path (a work area, where every link is refused), at most kMaxHeldLinks of them.
    static Folder OpenHoldingOwnLinks(const std::string& path, std::string_view skip = {},
                                      int depth = kLinkSearchDepth);
    // The folder relative below base, each level opened from its parent without following
    // a link (but through base's held links); with make, missing levels are made (0755 less
    // the umask).
    static Folder OpenBelow(const Folder& base, std::string_view relative, bool make = false);

    // A second descriptor of the same folder with the same held links (for a worker that
    // keeps its own); not Valid() with errno when none can be had.
    Folder Duplicate() const;
    // Holds the player's own links below this folder as OpenHoldingOwnLinks does, for a
    // folder already open (one whose lock was taken through it), replacing any held before.
    // Only for a folder opened by Open, not one opened below another.
    void HoldOwnLinks(std::string_view skip = {}, int depth = kLinkSearchDepth);

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // A path that leads to this very folder for as long as it is held (its descriptor's entry
    // in /proc/self/fd): only for a separate module that is loaded with a folder's path and
    // walks from it itself (the older games' modules behind the wrapper, the patch library
    // stand-in); whatever is renamed or put in the folder's place since it was opened, such a
    // walk starts in it. Its held links do not go with it. Code of this program walks from
    // the descriptor instead. Empty when not Valid().
    std::string HeldPath() const;
    // The part of path below this folder's Path(); false when path does not lie below it.
    bool Below(std::string_view path, std::string& relative) const;
    void Close();

    // The links held for this folder's tree (shared by every folder opened below it).
    struct HeldLinks;

private:
    friend Folder OpenParentIn(const Folder&, std::string_view, std::string*, bool);
    friend std::string FindLinkOnPath(const Folder&, std::string_view, LinkRefusal*);
    friend bool IsHeldFileLink(const Folder&, std::string_view);

    int m_fd = -1;
    std::string m_path;
    std::shared_ptr<const HeldLinks> m_links;
    std::string m_below;  // this folder's place below the folder whose links m_links holds
};

// The most links one OpenHoldingOwnLinks holds; more are refused as a stranger's would be.
inline constexpr std::size_t kMaxHeldLinks = 256;
// The most links one held link's way may pass (itself included), as the kernel bounds a
// path's (40); a longer way, or a loop, is refused.
inline constexpr int kMaxLinksOnWay = 40;

// The first symbolic link on relative's way below base that base does not hold (one in
// the last component too), as a path text for messages; empty when there is none. Where
// the link was refused because a further link on its way is another user's, that further
// link is named. *why, when given, gets the rule it broke.
std::string FindLinkOnPath(const Folder& base, std::string_view relative, LinkRefusal* why = nullptr);
// True when relative below base is one of base's held links to a file: writes replace the
// file it leads to, in that file's folder, and nothing changes its mode through it.
bool IsHeldFileLink(const Folder& base, std::string_view relative);

// Makes the folder relative below base, each level created (mkdirat) or opened from its
// parent without following a link (base's held links are not used), then looks through
// everything already below it: a symbolic link at any level (or a component that is not a
// folder) fails with errno ELOOP or ENOTDIR and *where set to the path (below base.Path())
// of the first such entry. A work area that is written by many components (downloads,
// unpacking, torrents) so never writes through a link planted in it. The search goes at
// most kLinkSearchDepth levels deep; deeper is refused as a link would be.
bool MakeFolderWithoutLinksIn(const Folder& base, std::string_view relative, std::string* where);

// The folder holding relative's last component, reached from base without following a
// link (made level by level with make); *leaf gets that component. Not Valid() with errno.
Folder OpenParentIn(const Folder& base, std::string_view relative, std::string* leaf, bool make = false);
// Opens the file relative below base (see Folder); the last component is not followed
// either. The descriptor (close-on-exec), or -1 with errno.
int OpenFileIn(const Folder& base, std::string_view relative, int flags, unsigned mode = 0);
// The reader's open: the plain file relative below base for reading, reached as OpenFileIn
// reaches it (folders through held descriptors, the name itself not followed unless it is a
// held link of the player's own), opened without blocking and checked with fstat, so a pipe
// or a device at the name never holds the caller: anything but a plain file fails (EISDIR
// for a folder, EINVAL otherwise). Another user's link on the way fails with ELOOP (or
// ENOTDIR). The descriptor (blocking again, close-on-exec), or -1 with errno.
int OpenPlainFileIn(const Folder& base, std::string_view relative);
// Removes another user's link on relative's way below base (the link itself, never what it
// leads to), so a release's file can be put at its name: a link of another user's at a
// file's or a folder's name is a damaged file, not a way. The player's own links stay, held
// or not (one the rule refused is named by the write that meets it). *removed (when given)
// gets the link removed (its path text). False with errno when it cannot be removed.
bool RemoveLinksNotHeldIn(const Folder& base, std::string_view relative, std::string* removed = nullptr);
// std::fopen of the file relative below base, reached as OpenFileIn reaches it. mode: "r",
// "w" (made 0644 less the umask, or emptied) or "r+", each also with "b". nullptr with errno
// (EINVAL for any other mode).
FILE* OpenStreamIn(const Folder& base, std::string_view relative, const char* mode);
// lstat of relative below base: a link is described, not followed. False with errno.
bool StatIn(const Folder& base, std::string_view relative, struct stat& st);
// Makes the folder relative below base and every missing level above it; existing folders
// are fine, a link or a file at any level fails.
bool MakeFolderIn(const Folder& base, std::string_view relative);
// Renames from (below fromBase) to to (below toBase), replacing a file there.
bool RenameIn(const Folder& fromBase, std::string_view from, const Folder& toBase, std::string_view to);
// Gives the plain file relative below base its owner's write permission where it lacks it,
// so it can be opened for writing or replaced (a link is not followed). True as well when
// nothing is there or it is no plain file; false with errno when it cannot be reached or
// changed.
bool MakeWritableIn(const Folder& base, std::string_view relative);
// Removes the file (or link itself) relative below base; a missing one counts as removed.
bool RemoveFileIn(const Folder& base, std::string_view relative);
// Removes the temporary files AtomicWriteFile(In) left beside relative below base when its
// process was killed before the rename: plain files named ".<name>.tmp" and six letters or
// digits, nothing else (a link of that name stays). Only a caller that is the one writer of
// relative may call it: another writer's file in the making would go too.
void RemoveLeftoverTempsIn(const Folder& base, std::string_view relative);
// Removes the empty folder relative below base; a missing one counts as removed.
bool RemoveEmptyFolderIn(const Folder& base, std::string_view relative);
// Removes relative below base with everything under it, links unlinked and never
// followed. stop, when given, is asked between entries; true leaves the rest (false,
// errno EINTR). A missing tree counts as removed.
bool RemoveTreeIn(const Folder& base, std::string_view relative, const std::function<bool()>& stop = {});
// chmod of the plain file relative below base (a link is refused, not followed).
bool ChangeModeIn(const Folder& base, std::string_view relative, unsigned mode);
// CopyFileMode for two files below base: fresh gets the permission bits of the plain file
// existing. False when existing is no plain file (a link is not followed) or the change fails.
bool CopyFileModeIn(const Folder& base, std::string_view existing, std::string_view fresh);
// fsync of the folder relative below base (empty: base itself), with the hooks and the
// rules of SyncDirectory.
bool SyncFolderIn(const Folder& base, std::string_view relative);
// AtomicWriteFile for the file relative below base: the temporary file is made in the
// held parent folder and renamed there, and that folder is synced.
bool AtomicWriteFileIn(const Folder& base, std::string_view relative, std::string_view data,
                       FileError* error = nullptr, int mode = -1, WriteStage* stage = nullptr);
// ReplaceFile between two files reached without links: from below fromBase over to below
// toBase (copied beside to first across file systems).
bool ReplaceFileIn(const Folder& fromBase, std::string_view from, const Folder& toBase, std::string_view to,
                   FileError* error = nullptr, FolderSync sync = FolderSync::Now);

// Removes path and everything under it. A symbolic link is unlinked itself, never followed,
// at any depth. A missing path counts as success. Returns false when anything stayed.
bool RemoveTree(const std::string& path, FileError* error = nullptr);

// Reads a whole regular file, at most maxBytes (TooLarge beyond that).
bool ReadWholeFile(const std::string& path, std::string& out, FileError* error = nullptr,
                   std::uint64_t maxBytes = 256u * 1024u * 1024u);
// ReadWholeFile for the file relative below base, reached as OpenFileIn reaches it (a link is
// refused, not followed); anything but a plain file is refused too (InvalidPath).
bool ReadWholeFileIn(const Folder& base, std::string_view relative, std::string& out, FileError* error = nullptr,
                     std::uint64_t maxBytes = 256u * 1024u * 1024u);
// Gives the file at fresh the permission bits of the regular file at existing, so a file that
// replaces another (a game's program) keeps its execute bits. False when existing is not a
// regular file or the change fails; fresh is then left as it is.
bool CopyFileMode(const std::string& existing, const std::string& fresh);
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
