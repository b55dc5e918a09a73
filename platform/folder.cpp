#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files_internal.h"

namespace qv {

using namespace files_internal;

namespace {

// Whether the open folder dir is a shared install's: set-group-ID and writable by its group,
// so what is made in it belongs to that group, whose members are to read and write it.
bool IsSharedFolder(int dir) {
    struct stat st {};
    return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) != 0 &&
           (st.st_mode & S_IWGRP) != 0;
}

// mode as a shared install keeps it: the group may do what the owner may (read, write, run
// or search), as a shared source repository keeps its files, whatever the umask took away.
mode_t SharedMode(mode_t mode) { return mode | ((mode & S_IRWXU) >> 3); }

// A folder just made (fd) in the open folder parent: in a shared install its group may do
// what its owner may, so no member's umask shuts the others out of what is placed below it.
// The set-group-ID bit the kernel gave it stays.
void ShareAsItsParentIs(int parent, int fd) {
    struct stat st {};
    if (IsSharedFolder(parent) && ::fstat(fd, &st) == 0 && SharedMode(st.st_mode) != st.st_mode) {
        ::fchmod(fd, SharedMode(st.st_mode) & 07777);
    }
}

// The permission bits of a file put at leaf in the open folder dir: those of the plain file
// there (ModeTakenFrom: never a set-user-ID, set-group-ID or sticky bit), else fallback; in a
// shared install the group's as SharedMode gives them.
mode_t PlacedModeAt(int dir, const char* leaf, mode_t fallback) {
    struct stat st {};
    mode_t mode = ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                      ? static_cast<mode_t>(ModeTakenFrom(st))
                      : (fallback & 0777);
    return IsSharedFolder(dir) ? SharedMode(mode) : mode;
}

// Opens the folder that folders (a SafeJoin-checked relative path, or empty for dir itself)
// names below the open folder dir, which it takes over (closes), one component at a time,
// each from its parent with O_NOFOLLOW: a link on the way fails (ELOOP, or ENOTDIR for a
// link to a file) instead of being walked through. With makeFolders a missing level is made
// (0755 less the umask). -1 with errno on failure, and *failedEnd (when given) the length
// of folders up to the end of the component that failed.
int WalkFolders(int dir, std::string_view folders, bool makeFolders, std::size_t* failedEnd) {
    for (std::size_t start = 0; start < folders.size();) {
        const std::size_t slash = std::min(folders.find('/', start), folders.size());
        const std::string name(folders.substr(start, slash - start));
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(dir, name.c_str(), flags);
        if (next < 0 && errno == ENOENT && makeFolders) {
            const bool made = ::mkdirat(dir, name.c_str(), 0755) == 0;
            if (made || errno == EEXIST) {
                next = ::openat(dir, name.c_str(), flags);
            }
            if (made && next >= 0) ShareAsItsParentIs(dir, next);
        }
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            if (failedEnd) *failedEnd = slash;
            errno = err;
            return -1;
        }
        dir = next;
        start = slash + 1;
    }
    return dir;
}

// chmod of the file open (O_PATH will do) at fd: an O_PATH descriptor takes no fchmod, its
// /proc name reaches the same file.
bool ChangeModeOfOpen(int fd, mode_t mode) {
    return ::fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), mode & 07777, 0) == 0;
}

// Gives the plain file leaf in the open folder dir its owner's write permission where it
// lacks it; a link there is not followed, and nothing there is fine. The file is opened once
// and its mode read and changed through that descriptor: a name looked at and then changed
// could by then be another file (or a link, which fchmodat follows) that the first one's bits
// would be given to. False with errno when the change fails.
bool MakeWritableAt(int dir, const char* leaf) {
    const int fd = ::openat(dir, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        ok = ChangeModeOfOpen(fd, (st.st_mode & 07777) | S_IWUSR);
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// The folder holding the last component of checked, walked to from baseFd (which stays
// open); *leaf receives that component.
int OpenLeafFolder(int baseFd, const std::string& checked, bool makeFolders, std::string* leaf) {
    const std::size_t slash = checked.rfind('/');
    const std::size_t folders = slash == std::string::npos ? 0 : slash;
    const int start = baseFd < 0 ? -1 : ::fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
    if (start < 0) {
        if (baseFd < 0) errno = EBADF;
        return -1;
    }
    const int dir = WalkFolders(start, std::string_view(checked).substr(0, folders), makeFolders, nullptr);
    if (dir >= 0) *leaf = checked.substr(slash == std::string::npos ? 0 : slash + 1);
    return dir;
}

}  // namespace

int OpenBeneath(int baseFd, std::string_view relative, int flags, unsigned mode, unsigned options) {
    std::string checked;
    if (!SafeJoin("", relative, checked)) {
        errno = EINVAL;
        return -1;
    }
    std::string leaf;
    const int dir = OpenLeafFolder(baseFd, checked, (options & kBeneathMakeFolders) != 0, &leaf);
    if (dir < 0) return -1;
    if ((options & kBeneathMakeWritable) != 0) {
        if (!MakeWritableAt(dir, leaf.c_str())) {
            const int err = errno;
            ::close(dir);
            errno = err;
            return -1;
        }
    }
    const int fd = ::openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    const int err = errno;
    ::close(dir);
    errno = err;
    return fd;
}

int OpenBeneathAt(int baseFd, const std::string& relative, int flags, unsigned mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, baseFd, relative.c_str(), &how, sizeof how));
}

// ---- folders held open ----

Folder::Folder(Folder&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_links(std::move(other.m_links)),
      m_below(std::move(other.m_below)) {
    other.m_fd = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        m_links = std::move(other.m_links);
        m_below = std::move(other.m_below);
        other.m_fd = -1;
    }
    return *this;
}

void Folder::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_links.reset();
    m_below.clear();
}

bool Folder::Below(std::string_view path, std::string& relative) const {
    std::string_view root = m_path;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (path == root) {
        relative.clear();
        return true;
    }
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    if (root != "/" && path[root.size()] != '/') return false;
    // A folder named with a trailing slash ("game/") is joined as "game//data": the kernel
    // reads any run of slashes as one, and so does this.
    std::size_t start = root == "/" ? 1 : root.size() + 1;
    while (start < path.size() && path[start] == '/') ++start;
    relative.assign(path.substr(start));
    return true;
}

namespace {

// The text a path below base is named by in messages and test hooks.
std::string PathText(const Folder& base, std::string_view relative) {
    if (relative.empty()) return base.Path();
    if (base.Path().empty()) return std::string(relative);
    std::string text = base.Path();
    if (text.back() != '/') text.push_back('/');
    text.append(relative);
    return text;
}

// relative as SafeJoin accepts it, or empty (the base itself) when allowEmpty.
bool CheckRelative(std::string_view relative, bool allowEmpty, std::string& checked) {
    if (relative.empty() && allowEmpty) {
        checked.clear();
        return true;
    }
    if (!SafeJoin("", relative, checked)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The folder folders (checked, may be empty) below the open folder baseFd: one openat2
// that refuses every link, or a level at a time where the kernel lacks it or levels are
// to be made. A new descriptor, or -1 with errno.
int OpenFoldersBelow(int baseFd, const std::string& folders, bool make) {
    if (baseFd < 0) {
        errno = EBADF;
        return -1;
    }
    if (folders.empty()) return ::openat(baseFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = OpenBeneathAt(baseFd, folders, O_RDONLY | O_DIRECTORY);
    if (fd >= 0 || (errno != ENOSYS && !(make && errno == ENOENT))) return fd;
    const int start = ::openat(baseFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start < 0) return -1;
    return WalkFolders(start, folders, make, nullptr);
}

// Keeps errno across a clean-up.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

}  // namespace

// The player's own links of a held folder's tree, each opened once when the folder was.
struct Folder::HeldLinks {
    struct Link {
        std::string relative;  // the link's place below the held folder
        int fd = -1;           // the folder it leads to; for a link to a file, that file's folder
        std::string target;    // a folder's path text for messages (the link's own path)
        std::string leaf;      // a link to a file: the file's name in fd; empty for a folder
        dev_t linkDev = 0;     // the link itself, to know it is still the one at its place
        ino_t linkIno = 0;
    };
    std::vector<Link> links;
    // A link the rule refused, and the link on its way that broke the rule (its own path
    // text, or a further link's where that one is another user's): what a message names.
    struct Refusal {
        std::string relative;
        std::string named;
        LinkRefusal why = LinkRefusal::NotOwn;
        dev_t linkDev = 0;  // the refused link itself: one put in its place later names itself
        ino_t linkIno = 0;
    };
    std::vector<Refusal> refused;
    HeldLinks() = default;
    HeldLinks(const HeldLinks&) = delete;
    HeldLinks& operator=(const HeldLinks&) = delete;
    ~HeldLinks() {
        for (const Link& link : links) ::close(link.fd);
    }

    // The folder link deepest on full's way (full itself or a folder above it) that lies
    // strictly below `below`; null when none.
    const Link* FolderOnWay(std::string_view full, std::string_view below) const {
        const Link* best = nullptr;
        for (const Link& link : links) {
            if (!link.leaf.empty() || link.relative.size() <= below.size()) continue;
            if (full.size() < link.relative.size() || full.compare(0, link.relative.size(), link.relative) != 0) {
                continue;
            }
            if (full.size() > link.relative.size() && full[link.relative.size()] != '/') continue;
            if (best == nullptr || link.relative.size() > best->relative.size()) best = &link;
        }
        return best;
    }
    const Refusal* RefusalAt(std::string_view full) const {
        for (const Refusal& r : refused) {
            if (r.relative == full) return &r;
        }
        return nullptr;
    }
    const Link* FileAt(std::string_view full) const {
        for (const Link& link : links) {
            if (!link.leaf.empty() && link.relative == full) return &link;
        }
        return nullptr;
    }
};

namespace {

std::string JoinBelow(std::string_view below, std::string_view relative) {
    if (below.empty()) return std::string(relative);
    if (relative.empty()) return std::string(below);
    std::string out(below);
    out.push_back('/');
    out.append(relative);
    return out;
}

bool OwnerOrRoot(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// A descriptor closed when it goes out of scope.
struct HeldFd {
    int fd = -1;
    explicit HeldFd(int f = -1) : fd(f) {}
    ~HeldFd() { Reset(); }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
    void Reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int Release() { return std::exchange(fd, -1); }
};

// The components of a link's target, in order; a target that ends in '/' gets a last "."
// (it must lead to a folder, as the kernel reads it).
void PushTarget(std::string_view target, std::deque<std::string>& rest) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= target.size();) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        if (slash > start) parts.emplace_back(target.substr(start, slash - start));
        start = slash + 1;
    }
    if (target.size() > 1 && target.back() == '/') parts.emplace_back(".");
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string ParentText(const std::string& text) {
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return text.empty() || text == "." ? std::string("..") : std::string(".");
    return slash == 0 ? std::string("/") : text.substr(0, slash);
}

std::string ChildText(const std::string& text, std::string_view name) {
    std::string out = text;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// Where a link the player's own rule takes leads: the folder (held), and for a link to a
// file that file's name in it.
struct LinkEnd {
    int fd = -1;
    std::string leaf;  // empty for a folder
    std::string text;  // the folder's path text, for messages
};

// Follows the link name in the open folder dir (text: the link's path, for messages) as
// the kernel would, but a component at a time from held descriptors, judging the whole way:
// every link met (the first too) must be the running user's or root's, every folder walked
// through or ended in the user's or root's, the way at most kMaxLinksOnWay links long and
// ending in a folder or a plain file. True with end.fd held (the caller's) when all holds;
// otherwise false, with *refused naming the link that broke the rule: the first link on the
// way that is not the user's or root's (or was replaced while it was read), else the link
// name itself (its way passes another user's folder, loops, or leads nowhere); *why says
// which rule.
bool FollowOwnLink(int dir, const std::string& name, const std::string& text, LinkEnd& end, std::string* refused,
                   LinkRefusal* why) {
    *refused = text;
    *why = LinkRefusal::NotOwn;
    HeldFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (cur.fd < 0) return false;
    std::string curText = ParentText(text);
    std::deque<std::string> rest{name};
    int links = 0;
    bool strangersFolder = false;  // the way passed a folder of another user's
    const auto enter = [&](int fd, std::string folderText) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !OwnerOrRoot(st.st_uid)) strangersFolder = true;
        cur.Reset(fd);
        curText = std::move(folderText);
    };
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            const int up = ::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return false;
            enter(up, ParentText(curText));
            continue;
        }
        struct stat st {};
        if (::fstatat(cur.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (links == 0 && !S_ISLNK(st.st_mode)) return false;  // no longer the link that was found
        if (S_ISLNK(st.st_mode)) {
            const std::string linkText = ChildText(curText, part);
            if (!OwnerOrRoot(st.st_uid)) {
                *refused = linkText;
                return false;
            }
            if (++links > kMaxLinksOnWay) {
                *why = LinkRefusal::TooManyLinks;
                return false;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(cur.fd, part.c_str(), target.data(), target.size());
            struct stat again {};
            // A link is never changed in place, only replaced: the same one read means its
            // owner's target was read.
            if (::fstatat(cur.fd, part.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(again.st_mode) ||
                again.st_dev != st.st_dev || again.st_ino != st.st_ino || again.st_uid != st.st_uid) {
                *refused = linkText;
                return false;
            }
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
            target.resize(static_cast<std::size_t>(n));
            if (target.front() == '/') {
                const int top = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (top < 0) return false;
                enter(top, "/");
            }
            PushTarget(target, rest);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int next = ::openat(cur.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return false;
            struct stat opened {};
            if (::fstat(next, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
                ::close(next);
                return false;  // replaced between the look and the open
            }
            enter(next, ChildText(curText, part));
            continue;
        }
        // A file ends the way: nothing may follow it, and only a plain file is taken.
        if (!rest.empty() || !S_ISREG(st.st_mode) || strangersFolder) return false;
        end.leaf = part;
        end.text = curText;
        end.fd = cur.Release();
        return true;
    }
    if (strangersFolder) return false;
    end.leaf.clear();
    end.text = text;
    end.fd = cur.Release();
    return true;
}

// Holds the link name in the open folder dir (at relative, named text in messages) when the
// rule of the player's own links takes it (FollowOwnLink), or notes which link broke the
// rule; for a link to a folder, the folder's descriptor (a new one, the caller's) is
// returned to look further below it, else -1.
int HoldOwnLink(int dir, const std::string& name, const std::string& relative, const std::string& text,
                Folder::HeldLinks& held) {
    if (held.links.size() >= kMaxHeldLinks) return -1;
    struct stat link {};
    if (::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return -1;
    LinkEnd end;
    std::string refused;
    LinkRefusal why = LinkRefusal::NotOwn;
    if (!FollowOwnLink(dir, name, text, end, &refused, &why)) {
        if (held.refused.size() < kMaxHeldLinks) {
            held.refused.push_back({relative, refused, why, link.st_dev, link.st_ino});
        }
        return -1;
    }
    if (!end.leaf.empty()) {
        held.links.push_back({relative, end.fd, end.text, end.leaf, link.st_dev, link.st_ino});
        return -1;
    }
    const int look = ::fcntl(end.fd, F_DUPFD_CLOEXEC, 0);
    if (look < 0) {
        ::close(end.fd);
        return -1;
    }
    held.links.push_back({relative, end.fd, end.text, {}, link.st_dev, link.st_ino});
    return look;
}

// Looks through the open folder dir (at relative below the held folder, text in messages)
// for the player's own links, depth levels further at most; a folder seen before (a link
// back up the tree) is not looked through again.
void HoldOwnLinksBelow(int dir, const std::string& relative, const std::string& text, int depth,
                       std::string_view skip, Folder::HeldLinks& held,
                       std::vector<std::pair<dev_t, ino_t>>& seen) {
    struct stat self {};
    if (::fstat(dir, &self) != 0) return;
    const auto id = std::make_pair(self.st_dev, self.st_ino);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    ListFolder(dir, [&](const char* entry, unsigned char type) {
        const std::string name = entry;
        if (relative.empty() && name == skip) return true;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        const std::string childRelative = JoinBelow(relative, name);
        const std::string childText = text + (text.empty() || text.back() == '/' ? "" : "/") + name;
        int child = -1;
        if (type == DT_LNK) {
            child = HoldOwnLink(dir, name, childRelative, childText, held);
        } else if (type == DT_DIR && depth > 0) {
            child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (child < 0) return true;
        if (depth > 0) HoldOwnLinksBelow(child, childRelative, childText, depth - 1, {}, held, seen);
        ::close(child);
        return true;
    });
}

}  // namespace

Folder Folder::Open(const std::string& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? Folder() : Folder(fd, path);
}

Folder Folder::OpenJudged(const std::string& path, bool make, std::string* refused, LinkRefusal* why) {
    if (refused != nullptr) refused->clear();
    if (why != nullptr) *why = LinkRefusal::NotOwn;
    const bool absolute = !path.empty() && path.front() == '/';
    HeldFd cur(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return Folder();
    std::string text = absolute ? "/" : "";  // the way walked, as the caller wrote it
    const auto refuse = [&](const std::string& named, LinkRefusal rule) {
        if (refused != nullptr) *refused = named;
        if (why != nullptr) *why = rule;
        errno = ELOOP;
        return Folder();
    };
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        const std::string partText = text.empty() ? part : ChildText(text, part);
        if (part == "..") {
            const int up = ::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return Folder();
            cur.Reset(up);
            text = partText;
            continue;
        }
        struct stat st {};
        if (::fstatat(cur.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !make) return Folder();
            if (::mkdirat(cur.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return Folder();
            if (::fstatat(cur.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Folder();
        }
        if (S_ISLNK(st.st_mode)) {
            LinkEnd end;
            std::string named;
            LinkRefusal rule = LinkRefusal::NotOwn;
            if (!FollowOwnLink(cur.fd, part, partText, end, &named, &rule)) return refuse(named, rule);
            if (!end.leaf.empty()) {
                ::close(end.fd);
                errno = ENOTDIR;
                return Folder();
            }
            cur.Reset(end.fd);
        } else if (S_ISDIR(st.st_mode)) {
            const int next = ::openat(cur.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A link put there since the look was not there before the run: refused as one.
            if (next < 0) return errno == ELOOP ? refuse(partText, LinkRefusal::NotOwn) : Folder();
            cur.Reset(next);
        } else {
            errno = ENOTDIR;
            return Folder();
        }
        text = partText;
    }
    return Folder(cur.Release(), path);
}

std::string Folder::HeldPath() const {
    return m_fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(m_fd);
}

Folder Folder::Duplicate() const {
    const int fd = m_fd < 0 ? -1 : ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Folder();
    Folder copy(fd, m_path);
    copy.m_links = m_links;
    copy.m_below = m_below;
    return copy;
}

Folder Folder::OpenHoldingOwnLinks(const std::string& path, std::string_view skip, int depth) {
    Folder folder = Open(path);
    if (folder.Valid()) folder.HoldOwnLinks(skip, depth);
    return folder;
}

void Folder::HoldOwnLinks(std::string_view skip, int depth) {
    if (m_fd < 0 || !m_below.empty()) return;
    auto held = std::make_shared<HeldLinks>();
    std::vector<std::pair<dev_t, ino_t>> seen;
    HoldOwnLinksBelow(m_fd, {}, m_path, std::max(depth, 0), skip, *held, seen);
    m_links.reset();
    if (!held->links.empty() || !held->refused.empty()) m_links = std::move(held);
}

Folder Folder::OpenBelow(const Folder& base, std::string_view relative, bool make) {
    std::string checked;
    if (!CheckRelative(relative, true, checked)) return Folder();
    std::string full = JoinBelow(base.m_below, checked);
    int from = base.Fd();
    std::string rest = checked;
    if (base.m_links) {
        if (const HeldLinks::Link* link = base.m_links->FolderOnWay(full, base.m_below)) {
            from = link->fd;
            rest = full.size() > link->relative.size() ? full.substr(link->relative.size() + 1) : std::string();
        }
    }
    const int fd = OpenFoldersBelow(from, rest, make);
    if (fd < 0) return Folder();
    Folder folder(fd, PathText(base, checked));
    folder.m_links = base.m_links;
    folder.m_below = std::move(full);
    return folder;
}

namespace {

// The held link to a file at checked below base when it is still the link that was held
// (one removed or replaced since is not followed); null otherwise.
const Folder::HeldLinks::Link* LiveFileLink(const Folder& base, const std::shared_ptr<const Folder::HeldLinks>& links,
                                            const std::string& below, const std::string& checked) {
    if (!links) return nullptr;
    const Folder::HeldLinks::Link* link = links->FileAt(JoinBelow(below, checked));
    if (link == nullptr) return nullptr;
    const std::size_t slash = checked.rfind('/');
    const Folder parent = Folder::OpenBelow(base, slash == std::string::npos ? std::string() : checked.substr(0, slash));
    struct stat st {};
    if (!parent.Valid() ||
        ::fstatat(parent.Fd(), checked.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode) || st.st_dev != link->linkDev || st.st_ino != link->linkIno) {
        return nullptr;
    }
    return link;
}

}  // namespace

Folder OpenParentOf(std::string_view path, std::string* leaf) {
    const std::size_t slash = path.rfind('/');
    *leaf = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return Folder::Open(slash == std::string_view::npos ? std::string(".")
                        : slash == 0                    ? std::string("/")
                                                        : std::string(path.substr(0, slash)));
}

Folder OpenParentIn(const Folder& base, std::string_view relative, std::string* leaf, bool make) {
    std::string checked;
    if (!CheckRelative(relative, false, checked)) return Folder();
    if (const Folder::HeldLinks::Link* link = LiveFileLink(base, base.m_links, base.m_below, checked)) {
        const int fd = ::fcntl(link->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Folder();
        if (leaf != nullptr) *leaf = link->leaf;
        return Folder(fd, link->target);
    }
    const std::size_t slash = checked.rfind('/');
    const std::string folders = slash == std::string::npos ? std::string() : checked.substr(0, slash);
    Folder parent = Folder::OpenBelow(base, folders, make);
    if (parent.Valid() && leaf != nullptr) *leaf = checked.substr(slash == std::string::npos ? 0 : slash + 1);
    return parent;
}

bool IsHeldFileLink(const Folder& base, std::string_view relative) {
    std::string checked;
    return CheckRelative(relative, false, checked) &&
           LiveFileLink(base, base.m_links, base.m_below, checked) != nullptr;
}

std::string FindLinkOnPath(const Folder& base, std::string_view relative, LinkRefusal* why) {
    if (why != nullptr) *why = LinkRefusal::NotOwn;
    std::string checked;
    if (!base.Valid() || !CheckRelative(relative, true, checked) || checked.empty()) return {};
    int dir = ::fcntl(base.Fd(), F_DUPFD_CLOEXEC, 0);
    std::string found;
    for (std::size_t start = 0; dir >= 0 && start < checked.size();) {
        const std::size_t slash = std::min(checked.find('/', start), checked.size());
        const std::string name = checked.substr(start, slash - start);
        const std::string walked = checked.substr(0, slash);
        const Folder::HeldLinks::Link* held =
            base.m_links ? base.m_links->FolderOnWay(JoinBelow(base.m_below, walked), base.m_below) : nullptr;
        int next = -1;
        if (held != nullptr && held->relative == JoinBelow(base.m_below, walked)) {
            next = ::fcntl(held->fd, F_DUPFD_CLOEXEC, 0);
        } else {
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (S_ISLNK(st.st_mode)) {
                const std::string full = JoinBelow(base.m_below, walked);
                if (!(base.m_links && base.m_links->FileAt(full) != nullptr)) {
                    const Folder::HeldLinks::Refusal* refusal =
                        base.m_links ? base.m_links->RefusalAt(full) : nullptr;
                    const bool same =
                        refusal != nullptr && refusal->linkDev == st.st_dev && refusal->linkIno == st.st_ino;
                    found = same ? refusal->named : PathText(base, walked);
                    if (same && why != nullptr) *why = refusal->why;
                }
                break;
            }
            if (!S_ISDIR(st.st_mode)) break;
            next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        ::close(dir);
        dir = next;
        start = slash + 1;
    }
    if (dir >= 0) ::close(dir);
    return found;
}

int OpenFileIn(const Folder& base, std::string_view relative, int flags, unsigned mode) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return -1;
    return ::openat(parent.Fd(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

namespace {

// What an errno of a reader's way to a name says of it.
AtName AtNameOf(int err) {
    switch (err) {
    case ENOENT: return AtName::Missing;
    case ELOOP: case ENOTDIR: case EXDEV: case EISDIR: case EINVAL: case EACCES: case EPERM: case ENXIO:
    case ENODEV: return AtName::Damaged;
    default: return AtName::Failed;
    }
}

// The errno a kind that no reader takes is told by.
int KindRefused(mode_t mode) { return S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : EINVAL; }

ReadOpen Outcome(AtName at, int err) {
    errno = err;
    return ReadOpen{at, -1, err};
}

}  // namespace

ReadOpen OpenPlainFileIn(const Folder& base, std::string_view relative) {
    std::string checked;
    if (!CheckRelative(relative, false, checked)) return Outcome(AtName::Failed, EINVAL);
    std::string leaf;
    const Folder parent = OpenParentIn(base, checked, &leaf);
    if (!parent.Valid()) {
        const int err = errno;
        return Outcome(AtNameOf(err), err);
    }
    // Looked at first, so a pipe, a socket or a device is never opened at all (an open can
    // wait, or do a device's work); the open below checks again what it got.
    struct stat st {};
    if (::fstatat(parent.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return Outcome(AtNameOf(err), err);
    }
    if (!S_ISREG(st.st_mode)) return Outcome(AtName::Damaged, KindRefused(st.st_mode));
    const int fd = ::openat(parent.Fd(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return Outcome(AtNameOf(err), err);
    }
    if (KeepIfPlain(fd) < 0) {
        const int err = errno;
        return Outcome(err == EISDIR || err == EINVAL ? AtName::Damaged : AtName::Failed, err);
    }
    errno = 0;
    return ReadOpen{AtName::Plain, fd, 0};
}

int KeepIfPlain(int fd) {
    if (fd < 0) return fd;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = KindRefused(st.st_mode);
    } else {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err == 0) return fd;
    ::close(fd);
    errno = err;
    return -1;
}

namespace {

// Frees the name leaf in the open folder dir of the folder there. An empty one goes at once;
// any other is moved aside under a fresh name first (as the lock file's damage is), so the
// name is free at once however deep the folder goes and whoever may empty it, and then
// removed there with everything in it (RemoveTreeAt: bounded descriptors, no link
// followed) for at most kAsideRemovalSeconds, so the run goes on whatever was planted (a
// million files take half a minute): what its maker keeps from the player, or what the time
// did not reach, stays beside under the fresh name, for him or root. Where nothing can be
// moved the folder is removed at its name. False with errno when the name stays taken.
constexpr int kAsideRemovalSeconds = 5;
bool ClearFolderAt(int dir, const std::string& leaf) {
    if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    std::string aside;
    if (MoveAside(dir, leaf, &aside)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kAsideRemovalSeconds);
        const std::function<bool()> stop = [until] { return std::chrono::steady_clock::now() >= until; };
        RemoveTreeAt(dir, aside.c_str(), &stop);
        return true;
    }
    return RemoveTreeAt(dir, leaf.c_str());
}

}  // namespace

bool RemoveDamageIn(const Folder& base, std::string_view relative, std::string* removed) {
    std::string checked;
    if (!CheckRelative(relative, false, checked)) return false;
    for (std::size_t end = 0; end != std::string::npos;) {
        end = checked.find('/', end + 1);
        const std::string walked = checked.substr(0, end);
        const std::size_t slash = walked.rfind('/');
        const std::string leaf = walked.substr(slash == std::string::npos ? 0 : slash + 1);
        // The name is looked at and what is there removed through one descriptor of its
        // folder: a folder another user renames into the way meanwhile never loses an entry.
        const Folder parent =
            Folder::OpenBelow(base, slash == std::string::npos ? std::string() : walked.substr(0, slash));
        struct stat st {};
        if (!parent.Valid() || ::fstatat(parent.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing to clear below a missing name or a file where a folder belongs.
            return errno == ENOENT || errno == ENOTDIR;
        }
        if (S_ISLNK(st.st_mode)) {
            const bool held = end == std::string::npos ? IsHeldFileLink(base, walked)
                                                        : Folder::OpenBelow(base, walked).Valid();
            if (held) continue;
            // The player's own link that the rule refused (to a stranger's folder, past the
            // bound) is his to mend: it stays, and the write that meets it names it.
            if (OwnerOrRoot(st.st_uid)) return true;
            if (::unlinkat(parent.Fd(), leaf.c_str(), 0) != 0 && errno != ENOENT) return false;
            if (removed != nullptr) *removed = PathText(base, walked);
            return true;  // nothing lies below a link's name once it is gone
        }
        if (end != std::string::npos) {
            if (!S_ISDIR(st.st_mode)) return true;
            continue;
        }
        if (S_ISREG(st.st_mode)) return true;
        // A pipe, a socket, a device or a folder where a file belongs: what is in a folder
        // there is no file of the release's either, and no link in it is followed.
        if (!(S_ISDIR(st.st_mode) ? ClearFolderAt(parent.Fd(), leaf)
                                  : ::unlinkat(parent.Fd(), leaf.c_str(), 0) == 0 || errno == ENOENT)) {
            return false;
        }
        if (removed != nullptr) *removed = PathText(base, walked);
    }
    return true;
}

bool ClearNameIn(const Folder& base, std::string_view relative) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return errno == ENOENT;
    struct stat st {};
    if (::fstatat(parent.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return ClearFolderAt(parent.Fd(), leaf);
    return ::unlinkat(parent.Fd(), leaf.c_str(), 0) == 0 || errno == ENOENT;
}

FILE* OpenStreamIn(const Folder& base, std::string_view relative, const char* mode) {
    const std::string_view m = mode == nullptr ? "" : mode;
    int flags = 0;
    if (m == "r" || m == "rb") {
        flags = O_RDONLY;
    } else if (m == "w" || m == "wb") {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (m == "r+" || m == "r+b" || m == "rb+") {
        flags = O_RDWR;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = OpenFileIn(base, relative, flags, 0644);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) {
        KeepErrno keep;
        ::close(fd);
    }
    return stream;
}

bool StatIn(const Folder& base, std::string_view relative, struct stat& st) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    return parent.Valid() && ::fstatat(parent.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool MakeFolderIn(const Folder& base, std::string_view relative) {
    return Folder::OpenBelow(base, relative, true).Valid();
}

bool RenameIn(const Folder& fromBase, std::string_view from, const Folder& toBase, std::string_view to) {
    std::string fromLeaf;
    std::string toLeaf;
    const Folder fromParent = OpenParentIn(fromBase, from, &fromLeaf);
    if (!fromParent.Valid()) return false;
    const Folder toParent = OpenParentIn(toBase, to, &toLeaf);
    if (!toParent.Valid()) return false;
    return ::renameat(fromParent.Fd(), fromLeaf.c_str(), toParent.Fd(), toLeaf.c_str()) == 0;
}

bool RemoveFileIn(const Folder& base, std::string_view relative) {
    // The player's own link to a file goes itself; the file it leads to stays.
    std::string checked;
    if (!CheckRelative(relative, false, checked)) return false;
    const std::size_t slash = checked.rfind('/');
    const std::string leaf = checked.substr(slash == std::string::npos ? 0 : slash + 1);
    const Folder parent =
        Folder::OpenBelow(base, slash == std::string::npos ? std::string() : checked.substr(0, slash));
    if (!parent.Valid()) return errno == ENOENT;
    return ::unlinkat(parent.Fd(), leaf.c_str(), 0) == 0 || errno == ENOENT;
}

void RemoveLeftoverTempsIn(const Folder& base, std::string_view relative) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return;
    const std::string prefix = TempNamePrefix(leaf);
    const auto ours = [&prefix](const std::string& name) {
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
        for (std::size_t i = prefix.size(); i < name.size(); ++i) {
            if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
        }
        return true;
    };
    ListFolder(parent.Fd(), [&](const char* name, unsigned char) {
        struct stat st {};
        if (ours(name) && ::fstatat(parent.Fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(parent.Fd(), name, 0);
        }
        return true;
    });
}

bool RemoveEmptyFolderIn(const Folder& base, std::string_view relative) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return errno == ENOENT;
    return ::unlinkat(parent.Fd(), leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool RemoveTreeIn(const Folder& base, std::string_view relative, const std::function<bool()>& stop) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return errno == ENOENT;
    return RemoveTreeAt(parent.Fd(), leaf.c_str(), stop ? &stop : nullptr);
}

bool ChangeModeIn(const Folder& base, std::string_view relative, unsigned mode) {
    // A mode is the file's own: not even the player's own link passes a change on.
    if (IsHeldFileLink(base, relative)) {
        errno = ELOOP;
        return false;
    }
    // fchmodat cannot refuse a link on Linux: the file is opened without following one,
    // and changed through its descriptor.
    const int fd = OpenFileIn(base, relative, O_PATH);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ok = false;
    }
    ok = ok && ChangeModeOfOpen(fd, static_cast<mode_t>(mode));
    KeepErrno keep;
    ::close(fd);
    return ok;
}

bool MakeWritableIn(const Folder& base, std::string_view relative) {
    // Through the player's own link the file is replaced in its folder, which needs no
    // write permission on the file itself; its mode stays the player's. Any other link at
    // the name is left as it is (MakeWritableAt).
    if (IsHeldFileLink(base, relative)) return true;
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return errno == ENOENT;
    return MakeWritableAt(parent.Fd(), leaf.c_str());
}

bool SetPlacedModeIn(const Folder& base, std::string_view target, std::string_view fresh, int fallback) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, target, &leaf);
    if (!parent.Valid()) return false;
    mode_t own = 0;
    if (fallback < 0) {
        struct stat st {};
        if (!StatIn(base, fresh, st)) return false;
        own = st.st_mode & 0777;
    }
    return ChangeModeIn(base, fresh,
                        PlacedModeAt(parent.Fd(), leaf.c_str(), fallback < 0 ? own : static_cast<mode_t>(fallback)));
}

bool SyncFolderIn(const Folder& base, std::string_view relative) {
    const Folder folder = Folder::OpenBelow(base, relative);
    if (!folder.Valid()) return false;
    return SyncOpenFolder(folder.Fd(), folder.Path());
}

namespace {

// A new file in the open folder dir beside leaf, named as CreateTempBeside names it; its
// name in *tempLeaf. The descriptor, or -1 with errno.
int CreateTempIn(int dir, const std::string& leaf, std::string* tempLeaf, mode_t mode) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string prefix = TempNamePrefix(leaf);
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[6] = {};
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            for (std::size_t i = 0; i < sizeof random; ++i) {
                random[i] = static_cast<unsigned char>(::getpid() + attempt * 7 + static_cast<int>(i));
            }
        }
        std::string name = prefix;
        for (const unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, mode);
            *tempLeaf = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A link where a file is to be put in place: a link the folder does not hold is refused
// (ELOOP), not replaced, so the message can name it.
bool IsLinkAt(int dir, const std::string& leaf) {
    struct stat st {};
    return ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

mode_t ModeForTargetIn(int dir, const std::string& leaf) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return PlacedModeAt(dir, leaf.c_str(), 0644 & ~mask);
}

}  // namespace

bool AtomicWriteFileIn(const Folder& base, std::string_view relative, std::string_view data, FileError* error,
                       int mode, WriteStage* stage) {
    WriteStage unused;
    WriteStage& at = stage != nullptr ? *stage : unused;
    at = WriteStage::Create;
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    if (!parent.Valid()) return FailErrno(error, errno);
    if (IsLinkAt(parent.Fd(), leaf)) return FailErrno(error, ELOOP);
    std::string temp;
    const int fd = CreateTempIn(parent.Fd(), leaf, &temp,
                                mode >= 0 ? static_cast<mode_t>(mode) & 07777 : ModeForTargetIn(parent.Fd(), leaf));
    if (fd < 0) return FailErrno(error, errno);
    at = WriteStage::Write;
    int err = 0;
    if (!WriteAll(fd, data.data(), data.size()) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        at = WriteStage::Place;
        err = RunBeforeRenameHook(PathText(parent, temp), PathText(parent, leaf));
        if (err == 0 && ::renameat(parent.Fd(), temp.c_str(), parent.Fd(), leaf.c_str()) != 0) err = errno;
    }
    if (err != 0) {
        ::unlinkat(parent.Fd(), temp.c_str(), 0);
        return FailErrno(error, err);
    }
    if (!SyncOpenFolder(parent.Fd(), parent.Path())) return FailErrno(error, errno);
    return Succeed(error);
}

bool ReplaceFileIn(const Folder& fromBase, std::string_view from, const Folder& toBase, std::string_view to,
                   FileError* error, FolderSync sync) {
    std::string fromLeaf;
    std::string toLeaf;
    const Folder fromParent = OpenParentIn(fromBase, from, &fromLeaf);
    if (!fromParent.Valid()) return FailErrno(error, errno);
    const Folder toParent = OpenParentIn(toBase, to, &toLeaf);
    if (!toParent.Valid()) return FailErrno(error, errno);
    if (IsLinkAt(toParent.Fd(), toLeaf)) return FailErrno(error, ELOOP);
    int err = RunBeforeRenameHook(PathText(fromParent, fromLeaf), PathText(toParent, toLeaf));
    if (err != 0) return FailErrno(error, err);
    if (::renameat(fromParent.Fd(), fromLeaf.c_str(), toParent.Fd(), toLeaf.c_str()) == 0) {
        if (sync == FolderSync::Now && !SyncOpenFolder(toParent.Fd(), toParent.Path())) {
            return FailErrno(error, errno);
        }
        return Succeed(error);
    }
    if (errno != EXDEV) return FailErrno(error, errno);

    // Another file system: copy beside the target first, so the target changes in one rename.
    const int in = ::openat(fromParent.Fd(), fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return FailErrno(error, errno);
    std::string temp;
    err = CopyToNewFile(in, [&](mode_t mode) { return CreateTempIn(toParent.Fd(), toLeaf, &temp, mode); });
    if (err == 0 && ::renameat(toParent.Fd(), temp.c_str(), toParent.Fd(), toLeaf.c_str()) != 0) err = errno;
    if (err != 0) {
        if (!temp.empty()) ::unlinkat(toParent.Fd(), temp.c_str(), 0);
        return FailErrno(error, err);
    }
    if (!SyncOpenFolder(toParent.Fd(), toParent.Path())) return FailErrno(error, errno);
    ::unlinkat(fromParent.Fd(), fromLeaf.c_str(), 0);
    return Succeed(error);
}

bool ReadWholeFileIn(const Folder& base, std::string_view relative, std::string& out, FileError* error,
                     std::uint64_t maxBytes, AtName* at) {
    const ReadOpen opened = OpenPlainFileIn(base, relative);
    if (at != nullptr) *at = opened.at;
    if (opened.at != AtName::Plain) return FailErrno(error, opened.err);
    return ReadOpenFile(opened.fd, out, error, maxBytes, true);
}

// ---- a work area ----

namespace {

// Whether the running user may make and remove names in the folder st describes (its
// permission bits; root always): a folder of another user's with the sticky bit is not his to
// fill, since what is in it could not be removed.
bool MayFillFolder(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    if ((st.st_mode & S_ISVTX) != 0 && st.st_uid != me) return false;
    const auto both = [&st](mode_t write, mode_t search) {
        return (st.st_mode & write) != 0 && (st.st_mode & search) != 0;
    };
    if (st.st_uid == me) return both(S_IWUSR, S_IXUSR);
    bool member = st.st_gid == ::getegid();
    if (!member) {
        gid_t groups[256];
        const int count = ::getgroups(256, groups);
        for (int i = 0; i < count && !member; ++i) member = groups[i] == st.st_gid;
    }
    return member ? both(S_IWGRP, S_IXGRP) : both(S_IWOTH, S_IXOTH);
}

// Frees name in the open folder dir of what is there, through dir, nothing followed: anything
// but a folder unlinked; a folder that is not empty moved aside first (so the name is free at
// once, however deep it goes and whoever may empty it) and removed there as far as the player
// may. Where nothing can be moved it is removed at its name. False with errno when the name
// stays taken.
bool ClearWorkNameAt(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return ClearFolderAt(dir, name);
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

// The folder name in the open folder dir as a work area's (made where missing, damage there
// cleared and the folder made anew): a new descriptor, or -1 with errno. *cleared gets text
// when something was cleared.
int WorkFolderAt(int dir, const std::string& name, const std::string& text, std::string* cleared) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int tries = 0; tries < 4; ++tries) {
        int fd = ::openat(dir, name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            const bool made = ::mkdirat(dir, name.c_str(), 0755) == 0;
            if (!made && errno != EEXIST) return -1;
            fd = ::openat(dir, name.c_str(), kFlags);
            if (made && fd >= 0) ShareAsItsParentIs(dir, fd);
            if (fd < 0 && errno == ENOENT) continue;
        }
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && MayFillFolder(st)) return fd;
            ::close(fd);
        } else if (!IsWorkDamage(errno)) {
            return -1;
        }
        if (!ClearWorkNameAt(dir, name)) return -1;
        if (cleared != nullptr) *cleared = text;
    }
    errno = EAGAIN;
    return -1;
}

// ClearWorkWayAt with the way's folders opened one by one from a copy of baseFd; the last
// folder reached (relative's with WorkEntry::Folder, its parent's otherwise) is returned open,
// *leaf gets relative's last component. -1 with errno.
int WorkWayAt(int baseFd, std::string_view relative, WorkEntry entry, std::string* leaf, std::string* cleared) {
    std::string checked;
    if (!CheckRelative(relative, false, checked)) return -1;
    int dir = ::fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return -1;
    for (std::size_t start = 0;;) {
        const std::size_t slash = std::min(checked.find('/', start), checked.size());
        const std::string name = checked.substr(start, slash - start);
        const bool last = slash == checked.size();
        if (last && entry == WorkEntry::File) {
            *leaf = name;
            return dir;
        }
        const int next = WorkFolderAt(dir, name, checked.substr(0, slash), cleared);
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            if (cleared != nullptr) *cleared = checked.substr(0, slash);
            errno = err;
            return -1;
        }
        dir = next;
        if (last) {
            *leaf = name;
            return dir;
        }
        start = slash + 1;
    }
}

}  // namespace

int KeepIfOwnFile(int fd) {
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid != ::geteuid() || st.st_nlink != 1)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return KeepIfPlain(fd);
}

bool IsWorkDamage(int err) {
    switch (err) {
    case ELOOP: case ENOTDIR: case EISDIR: case EINVAL: case ENXIO: case ENODEV: case EACCES: case EPERM:
    case EXDEV: case ETXTBSY: case EWOULDBLOCK: return true;
    default: return false;
    }
}

bool ClearWorkWayAt(int baseFd, std::string_view relative, WorkEntry entry, std::string* cleared) {
    std::string leaf;
    const int dir = WorkWayAt(baseFd, relative, entry, &leaf, cleared);
    if (dir < 0) return false;
    bool ok = true;
    if (entry == WorkEntry::File) {
        struct stat st {};
        const bool there = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) {
            ok = false;
            if (cleared != nullptr) SafeJoin("", relative, *cleared);
        } else if (there && !(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)) {
            ok = ClearWorkNameAt(dir, leaf);
            if (cleared != nullptr) SafeJoin("", relative, *cleared);
        }
    }
    const int err = errno;
    ::close(dir);
    errno = err;
    return ok;
}

bool ClearWorkWayIn(const Folder& base, std::string_view relative, WorkEntry entry, std::string* cleared) {
    if (!base.Valid()) {
        errno = EBADF;
        return false;
    }
    std::string below;
    const bool ok = ClearWorkWayAt(base.Fd(), relative, entry, &below);
    if (cleared != nullptr && !below.empty()) *cleared = PathText(base, below);
    return ok;
}

int OpenWorkFileAt(int baseFd, std::string_view relative, int flags, unsigned mode) {
    const bool truncate = (flags & O_TRUNC) != 0;
    flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    const auto kept = [truncate](int fd) {
        fd = KeepIfOwnFile(fd);
        if (fd >= 0 && truncate && ::ftruncate(fd, 0) != 0) {
            KeepErrno keep;
            ::close(fd);
            return -1;
        }
        return fd;
    };
    if ((flags & O_CREAT) == 0) {
        std::string checked;
        if (!CheckRelative(relative, false, checked)) return -1;
        return kept(OpenBeneath(baseFd, checked, flags));
    }
    std::string leaf;
    const int dir = WorkWayAt(baseFd, relative, WorkEntry::File, &leaf, nullptr);
    if (dir < 0) return -1;
    int fd = -1;
    for (int tries = 0; tries < 4 && fd < 0; ++tries) {
        fd = kept(::openat(dir, leaf.c_str(), flags, static_cast<mode_t>(mode)));
        if (fd < 0 && (!IsWorkDamage(errno) || !ClearWorkNameAt(dir, leaf))) break;
    }
    KeepErrno keep;
    ::close(dir);
    return fd;
}

}  // namespace qv
