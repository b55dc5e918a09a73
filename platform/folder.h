// The held folder family: a folder held open by its descriptor (Folder) and the jobs below
// it ("...In": AtomicWriteFileIn, ReplaceFileIn, OpenFileIn, OpenPlainFileIn, OpenStreamIn,
// MakeFolderIn, RenameIn, RemoveFileIn, RemoveTreeIn, ...), the player's own links held and
// every other link refused; and the torrent storage's opens below a descriptor it holds
// (OpenBeneath, OpenBeneathAt), which follow no link at all.
//
// Who uses it: everything that writes or reads below a folder others may change - the game
// folder (Folder::OpenHoldingOwnLinks), its work area, a module's game folder, an install
// folder (Folder::Open). A game folder uses this family only: the folder is reached once
// and no link is walked after its check. The by-path family (platform/files.h) is for
// private files. Every reader of a game folder's file takes a descriptor from here
// (OpenPlainFileIn, the one reader's open) or the reader's descriptor entry (DecompressLzmaFrom, DecodeDelta,
// P2PSession::AddTorrent(fd, name)); never a path text for the kernel to resolve. Only a
// separate module that must be loaded with a folder's path is given Folder::HeldPath().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

struct stat;

namespace qv {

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
// The most levels Folder::OpenHoldingOwnLinks looks below a folder.
inline constexpr int kLinkSearchDepth = 64;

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

// The folder holding relative's last component, reached from base without following a
// link (made level by level with make); *leaf gets that component. Not Valid() with errno.
Folder OpenParentIn(const Folder& base, std::string_view relative, std::string* leaf, bool make = false);
// The folder holding path's last component, opened by its path as the caller named it
// (Folder::Open; "." for a bare name), for a private file outside every game folder that is
// then reached below it the one way; *leaf gets that component. Not Valid() with errno.
Folder OpenParentOf(std::string_view path, std::string* leaf);
// Opens the file relative below base (see Folder); the last component is not followed
// either. The descriptor (close-on-exec), or -1 with errno.
int OpenFileIn(const Folder& base, std::string_view relative, int flags, unsigned mode = 0);
// What a reader finds at a name below a held folder (OpenPlainFileIn).
enum class AtName {
    Plain,    // a plain file the running player can read: its descriptor
    Missing,  // nothing at the name, or a folder on its way missing
    Damaged,  // what no reader takes: a pipe, a socket, a device, a folder, another user's link
              // at the name or at a folder's on its way (or no folder there), a file the player
              // cannot read (EACCES, EPERM, ENXIO)
    Failed,   // the open itself failed (no descriptor left, no memory, an I/O error, a path
              // SafeJoin refuses): nothing is known of the name
};
struct ReadOpen {
    AtName at = AtName::Failed;
    int fd = -1;   // for Plain: the descriptor (blocking, close-on-exec), the caller's to close
    int err = 0;   // for every other outcome its cause: ENOENT; ELOOP or ENOTDIR for a link (or
                   // something not a folder on the way); EISDIR for a folder; EINVAL for a pipe,
                   // a socket or a device; EACCES, EPERM, ENXIO as the open gave them
};
// The one way to open a file below a held folder for reading (a game folder's files, its
// version file and manifest, the work area's packed files; the older modules' too). The name
// is reached as OpenFileIn reaches it (folders through held descriptors, the name itself not
// followed unless it is a held link of the player's own), looked at before it is opened (a
// pipe, a socket, a device or a folder is never opened), opened without blocking and without
// becoming a terminal, and its kind checked with fstat on the descriptor before any read, so
// nothing swapped in between is read either. Never waits. errno is left at err.
ReadOpen OpenPlainFileIn(const Folder& base, std::string_view relative);
// The check OpenPlainFileIn makes on its descriptor, for a reader that opens below a
// descriptor of its own (the torrent storage, which follows no link at all) with
// O_NONBLOCK | O_NOCTTY: fd (taken over) kept and blocking again when it is a plain file, else
// closed and -1 with errno EISDIR for a folder, EINVAL for a pipe, a socket or a device. A
// negative fd is passed through with errno as it was.
int KeepIfPlain(int fd);
// Removes what is damage at relative's name below base so a release's file can be put there:
// another user's link on its way (the link itself, never what it leads to) and, at the name,
// anything that is neither a plain file nor a link (a pipe, a socket, a device, a folder with
// everything in it, links unlinked and never followed). A folder that is not empty is first
// moved aside under a fresh name beside it ("<name>.<8 hex digits>"), so the name is free at
// once however deep it goes, and then removed there with a bounded number of descriptors;
// what the player may not remove of it stays beside under that name. A plain file the player cannot read
// stays for the rename that replaces it. The player's own links stay, held or not (one the
// rule refused is named by the write that meets it). *removed (when given) gets what was
// removed (its path text). False with errno when it cannot be removed.
bool RemoveDamageIn(const Folder& base, std::string_view relative, std::string* removed = nullptr);
// Frees relative's name below base for a file this run makes there anew (a staged or
// temporary file of its own): whatever is at the name goes through its held folder, never
// opened or followed - a leftover file, a link itself (anyone's), a pipe, a socket, a device,
// a folder (as RemoveDamageIn clears one). Nothing on the way is touched: a link refused there
// fails (ELOOP or ENOTDIR) for the write to name. A missing name (or folder on the way) is
// free. False with errno when the name stays taken.
bool ClearNameIn(const Folder& base, std::string_view relative);

// ---- a work area ----
// A work area below a game folder (the updater's "$Patch$": its release folders, torrents,
// piece files, downloads and staged files) holds only what the running player's runs make
// there: at each of its names a folder he may fill (write and search; not another user's
// sticky one) or a plain file of his own with no second name. Whatever else is at a name (a
// pipe, a socket, a device, any link - his own too -, another user's file or one with a
// second name, a folder he may not fill, something not a folder where one belongs) is
// damage: removed, or where that cannot be done at once moved aside under a fresh name
// beside it ("<name>.<8 hex digits>", removed there as far as the player may), and the entry
// made anew. Every open below one reaches its name without following a link and never waits.
enum class WorkEntry { Folder, File };
// The descriptor check of a work area's file: fd (taken over) kept, and blocking again, when
// it is a plain file of the running user's own with one name; else closed and -1 with errno
// EISDIR for a folder, EINVAL for a pipe, a socket or a device, EPERM for another user's file
// or one with a second name. A negative fd is passed through with errno as it was.
int KeepIfOwnFile(int fd);
// Whether err, met on the way to a work area's name or at it, tells of damage there (a link,
// something not a folder on the way, a folder, a pipe, a socket, a device, a file the player
// may not open or that is not his own) rather than of a missing name or a failure.
bool IsWorkDamage(int err);
// Makes the way to relative below the open folder baseFd (which stays open) a work area's:
// every folder on it, and relative itself with WorkEntry::Folder, a folder the player may
// fill, made where missing (in a shared install as its group's), damage cleared as the rule
// above says; with WorkEntry::File damage at relative's own name is cleared too (a plain file
// of the player's own stays). *where (when given) gets the last name cleared, below baseFd, or
// on a failure the name that could not be made or cleared. False with errno when the way
// cannot be made.
bool ClearWorkWayAt(int baseFd, std::string_view relative, WorkEntry entry, std::string* where = nullptr);
// ClearWorkWayAt below a held folder (base.Path() prefixes *where).
bool ClearWorkWayIn(const Folder& base, std::string_view relative, WorkEntry entry, std::string* where = nullptr);
// The one open of a work area's file below the open folder baseFd: never waits (O_NONBLOCK and
// O_NOCTTY; blocking again once kept), follows no link, and keeps only what KeepIfOwnFile
// keeps. With O_CREAT the way is made first (ClearWorkWayAt), damage met at the name is
// cleared and the file made anew, and O_TRUNC empties only a file kept. The descriptor
// (close-on-exec), or -1 with errno (IsWorkDamage for damage an open without O_CREAT met).
int OpenWorkFileAt(int baseFd, std::string_view relative, int flags, unsigned mode = 0);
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
// so it can be opened for writing or replaced (a link is not followed; the mode is read and
// changed through one descriptor of the file, never by its name twice). True as well when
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
// followed, holding a few descriptors however deep it goes. stop, when given, is asked
// between entries; true leaves the rest (false, errno EINTR). A missing tree counts as removed.
bool RemoveTreeIn(const Folder& base, std::string_view relative, const std::function<bool()>& stop = {});
// chmod of the plain file relative below base (a link is refused, not followed).
bool ChangeModeIn(const Folder& base, std::string_view relative, unsigned mode);
// The permission bits of a file put at target below base (for the staged file fresh below
// base, which is then renamed there): those of the plain file at target (ModeTakenFrom), else
// fallback (below 0: fresh's own). In a shared install (target's folder set-group-ID and
// writable by its group) the group may always read and write what is placed, and run it
// where its owner may, whatever the player's umask or the file there left it (a member's
// planted 0600 is not taken over). False with errno when fresh cannot be changed.
bool SetPlacedModeIn(const Folder& base, std::string_view target, std::string_view fresh, int fallback);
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

// ReadWholeFile for the file relative below base, opened by OpenPlainFileIn; *at (when given)
// gets what was found there. A missing file is NotFound, damage the FileError of its cause.
bool ReadWholeFileIn(const Folder& base, std::string_view relative, std::string& out, FileError* error = nullptr,
                     std::uint64_t maxBytes = 256u * 1024u * 1024u, AtName* at = nullptr);

}  // namespace qv
