#include "platform/folder_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files_internal.h"

namespace qv {

namespace {

std::mutex g_faultMutex;
FolderLockFault g_fault;

// Consecutive attempts that found the lock file changing under them before the take waits
// like a busy one: something keeps swapping it, and spinning would not help.
constexpr int kQuickRetries = 16;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock(LOCK_EX | LOCK_NB) through the test seam: 0 or the errno.
int TryFlock(int fd, const std::string& lockPath) {
    {
        std::lock_guard<std::mutex> hold(g_faultMutex);
        if (g_fault) {
            if (const int err = g_fault(lockPath)) return err;
        }
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool RefusesLocks(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

// One entry of a POSIX access ACL as the kernel keeps it in "system.posix_acl_access":
// after a 4-byte version (2), entries of a tag, permissions and an id, little-endian, in
// the kernel's order (owner, named users by id, owning group, named groups by id, mask,
// others).
struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0xffffffffu;  // named users and groups only
    bool operator==(const AclEntry&) const = default;
};
constexpr char kAclName[] = "system.posix_acl_access";
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr std::size_t kAclHeader = 4, kAclEntrySize = 8;
constexpr unsigned kWriteSearch = 3;  // what making and removing names in a folder needs
constexpr std::uint16_t kReadWrite = 6;

// The access ACL of the open file fd: 1 with its entries, 0 when it has none (its mode
// says it all, or the file system keeps none), -1 when it cannot be read whole (larger
// than a page, or not in the format above).
int ReadAccessAcl(int fd, std::vector<AclEntry>* entries) {
    entries->clear();
    unsigned char acl[4096];
    const ssize_t size = ::fgetxattr(fd, kAclName, acl, sizeof acl);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : -1;
    const std::size_t bytes = static_cast<std::size_t>(size);
    if (bytes < kAclHeader || (bytes - kAclHeader) % kAclEntrySize != 0 || acl[0] != 2 || acl[1] != 0 ||
        acl[2] != 0 || acl[3] != 0) {
        return -1;
    }
    for (std::size_t at = kAclHeader; at < bytes; at += kAclEntrySize) {
        const unsigned char* p = acl + at;
        AclEntry e;
        e.tag = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        e.perm = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
        e.id = static_cast<std::uint32_t>(p[4]) | (static_cast<std::uint32_t>(p[5]) << 8) |
               (static_cast<std::uint32_t>(p[6]) << 16) | (static_cast<std::uint32_t>(p[7]) << 24);
        if (e.tag != kUser && e.tag != kGroup) e.id = 0xffffffffu;
        entries->push_back(e);
    }
    return 1;
}

std::vector<unsigned char> AclBytes(const std::vector<AclEntry>& entries) {
    std::vector<unsigned char> bytes{2, 0, 0, 0};
    for (const AclEntry& e : entries) {
        const std::uint32_t id = e.tag == kUser || e.tag == kGroup ? e.id : 0xffffffffu;
        const unsigned char entry[kAclEntrySize] = {
            static_cast<unsigned char>(e.tag & 0xff),   static_cast<unsigned char>(e.tag >> 8),
            static_cast<unsigned char>(e.perm & 0xff),  static_cast<unsigned char>(e.perm >> 8),
            static_cast<unsigned char>(id & 0xff),      static_cast<unsigned char>((id >> 8) & 0xff),
            static_cast<unsigned char>((id >> 16) & 0xff), static_cast<unsigned char>(id >> 24)};
        bytes.insert(bytes.end(), entry, entry + kAclEntrySize);
    }
    return bytes;
}

// The folder the lock is taken in, as every taker reads it: its owner, group and mode, and
// its access ACL where it has one (a folder shared with setfacl shows only the ACL's mask
// in its group bits).
struct FolderRules {
    struct stat folder {};
    bool hasAcl = false;         // its access ACL, in acl
    bool aclUnreadable = false;  // one it has cannot be read whole: its mode's rules stand
    std::vector<AclEntry> acl;
};

// What the lock file owned by fileUid and of group fileGid in a folder shared by an access
// ACL is given: read and write for every user and group the folder's entries let write and
// search there (its owner's and its group's entries as named ones; a named entry as far as
// the mask lets it), for everyone when its others' entry does, for the file's owner (who
// made it, a writer) and for the file's group when its members may write the folder (by
// the folder's entry for that group where it has one, else as others), and nothing for
// anyone else. *mode gets the mode that goes with it. Empty when no named entry is needed:
// the mode then says it all and the file has no ACL.
std::vector<AclEntry> LockFileAcl(const FolderRules& rules, uid_t fileUid, gid_t fileGid, mode_t* mode) {
    std::uint16_t mask = 7;
    for (const AclEntry& e : rules.acl) {
        if (e.tag == kMask) mask = e.perm;
    }
    std::vector<std::uint32_t> users, groups;
    bool others = false;
    bool fileGroupNamed = false, fileGroupWrites = false;
    for (const AclEntry& e : rules.acl) {
        const bool writes = (e.perm & kWriteSearch) == kWriteSearch;
        const bool maskedWrites = (e.perm & mask & kWriteSearch) == kWriteSearch;
        if (e.tag == kUserObj && writes) users.push_back(rules.folder.st_uid);
        if (e.tag == kUser && maskedWrites) users.push_back(e.id);
        if (e.tag == kGroupObj && maskedWrites) groups.push_back(rules.folder.st_gid);
        if (e.tag == kGroup && maskedWrites) groups.push_back(e.id);
        if (e.tag == kOther) others = writes;
        if ((e.tag == kGroupObj && rules.folder.st_gid == fileGid) || (e.tag == kGroup && e.id == fileGid)) {
            fileGroupNamed = true;
            fileGroupWrites = fileGroupWrites || maskedWrites;
        }
    }
    // The kernel judges a member of the file's group by the file's group entry alone (never
    // by its others' entry), so that entry must let in whom the folder lets write.
    const bool fileGroup = fileGroupNamed ? fileGroupWrites : others;
    users.erase(std::remove(users.begin(), users.end(), fileUid), users.end());
    groups.erase(std::remove(groups.begin(), groups.end(), fileGid), groups.end());
    for (auto* ids : {&users, &groups}) {
        std::sort(ids->begin(), ids->end());
        ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    const std::uint16_t otherPerm = others ? kReadWrite : 0;
    *mode = S_IRUSR | S_IWUSR | (fileGroup ? S_IRGRP | S_IWGRP : 0) | (others ? S_IROTH | S_IWOTH : 0);
    if (users.empty() && groups.empty()) return {};
    *mode |= S_IRGRP | S_IWGRP;  // the mask's
    std::vector<AclEntry> entries{{kUserObj, kReadWrite}};
    for (const std::uint32_t id : users) entries.push_back({kUser, kReadWrite, id});
    entries.push_back({kGroupObj, static_cast<std::uint16_t>(fileGroup ? kReadWrite : 0)});
    for (const std::uint32_t id : groups) entries.push_back({kGroup, kReadWrite, id});
    entries.push_back({kMask, kReadWrite});
    entries.push_back({kOther, otherPerm});
    return entries;
}

// Whether the open lock file's access ACL is the one the folder gives it (none where the
// folder has none: an ACL a default ACL gave it, or one left from an ACL the folder has
// lost, would let others open it).
bool AclFits(int fd, const struct stat& file, const FolderRules& rules) {
    std::vector<AclEntry> has;
    const int found = ReadAccessAcl(fd, &has);
    if (!rules.hasAcl) return found == 0;
    mode_t mode = 0;
    const std::vector<AclEntry> wanted = LockFileAcl(rules, file.st_uid, file.st_gid, &mode);
    return wanted.empty() ? found == 0 : found == 1 && has == wanted;
}

// What a lock file as found is to a taker.
enum class Fitness {
    Fit,    // a plain file with one name, its mode (and access ACL) what the folder's gives,
            // and, where the folder has no ACL, owned by one who may write the folder and,
            // where its group may open it, of the folder's group
    Unfit,  // anything else (a hard-linked copy of the folder, a chmod, a copy over it):
            // replaced, but only once no writer holds it (Judge)
};

// The verdict depends on the file and the folder only, so every process reaches the same
// one and none replaces a file another takes as good. On a file system that keeps no modes
// or owners of its own (one mounted with fixed ones), only the plain file and its names
// count. The file's ACL is looked at once it is open (AclFits). In a folder shared by an
// ACL the file's owner is whoever made it: its ACL names the writers.
Fitness Examine(const struct stat& st, const FolderRules& rules, bool modesKept) {
    if (!S_ISREG(st.st_mode)) return Fitness::Unfit;
    const Fitness named = st.st_nlink == 1 ? Fitness::Fit : Fitness::Unfit;
    if (!modesKept) return named;
    const struct stat& folder = rules.folder;
    if (rules.hasAcl) {
        mode_t mode = 0;
        LockFileAcl(rules, st.st_uid, st.st_gid, &mode);
        return (st.st_mode & 07777) == mode ? named : Fitness::Unfit;
    }
    if ((st.st_mode & 07777) != FolderLockFileMode(folder, st.st_gid)) return Fitness::Unfit;
    const bool groupWrites = (folder.st_mode & S_IWGRP) != 0;
    const bool othersWrite = (folder.st_mode & S_IWOTH) != 0;
    if (othersWrite) return named;
    if (groupWrites) return st.st_gid == folder.st_gid ? named : Fitness::Unfit;
    return st.st_uid == folder.st_uid ? named : Fitness::Unfit;
}

enum class Prepared { Fit, Refused, NotKept };

// Gives a lock file this process made the folder's owner (a run as root works for the
// folder's owner) or group, and the mode the folder's gives, whatever the umask; in a
// folder shared by an ACL, the ACL that names its writers instead of the group. Refused
// when this user may not give it the folder's group; NotKept when the file system does not
// keep what was set.
Prepared Prepare(int fd, const FolderRules& rules) {
    const struct stat& folder = rules.folder;
    if (::geteuid() == 0) {
        if (::fchown(fd, folder.st_uid, folder.st_gid) != 0) return Prepared::NotKept;
    } else if (!rules.hasAcl && (folder.st_mode & (S_IWGRP | S_IWOTH)) == S_IWGRP &&
               ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0) {
        return Prepared::Refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Prepared::NotKept;
    mode_t mode = FolderLockFileMode(folder, st.st_gid);
    std::vector<AclEntry> acl;
    if (rules.hasAcl) acl = LockFileAcl(rules, st.st_uid, st.st_gid, &mode);
    // An ACL the folder's default ACL gave the new file goes first, then the mode is set;
    // an ACL set sets the mode that goes with it.
    if (acl.empty()) {
        if (::fremovexattr(fd, kAclName) != 0 && errno != ENODATA && errno != ENOTSUP) return Prepared::NotKept;
        if (::fchmod(fd, mode) != 0) return Prepared::NotKept;
    } else {
        const std::vector<unsigned char> bytes = AclBytes(acl);
        if (::fsetxattr(fd, kAclName, bytes.data(), bytes.size(), 0) != 0) return Prepared::NotKept;
    }
    if (::fstat(fd, &st) == 0 && Examine(st, rules, true) == Fitness::Fit && AclFits(fd, st, rules)) {
        return Prepared::Fit;
    }
    return Prepared::NotKept;
}

std::string LockKey(dev_t device, ino_t inode) {
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(device), minor(device),
                  static_cast<unsigned long long>(inode));
    return key;
}

// The device the kernel's lists of locks give the files of the folder open as dir: their
// file system's own (the one /proc/self/mountinfo shows for the folder's mount), which is
// not st_dev where the file system gives each subvolume a device of its own (btrfs).
// fallback (st_dev) when it cannot be told.
dev_t LockListDevice(int dir, dev_t fallback) {
    int mountId = -1;
    if (FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(dir)).c_str(), "re")) {
        char line[256];
        while (mountId < 0 && std::fgets(line, sizeof line, info)) {
            if (std::sscanf(line, "mnt_id: %d", &mountId) != 1) mountId = -1;
        }
        std::fclose(info);
    }
    if (mountId < 0) return fallback;
    dev_t device = fallback;
    if (FILE* mounts = std::fopen("/proc/self/mountinfo", "re")) {
        char* line = nullptr;  // a mount point may be long
        std::size_t size = 0;
        while (::getline(&line, &size, mounts) > 0) {
            int id = 0, parent = 0;
            unsigned major = 0, minor = 0;
            if (std::sscanf(line, "%d %d %u:%u", &id, &parent, &major, &minor) == 4 && id == mountId) {
                device = makedev(major, minor);
                break;
            }
        }
        std::free(line);
        std::fclose(mounts);
    }
    return device;
}

// The pid of a flock line of /proc/locks or of a "lock:" line of fdinfo ("1: FLOCK
// ADVISORY WRITE <pid> <maj>:<min>:<inode> 0 EOF") on key; -1 when the line is another kind
// (a waiter "->", a POSIX lock, a lease) or on another file.
long FlockLinePid(const char* line, const std::string& key) {
    char fields[6][32] = {};
    const int n = std::sscanf(line, "%31s %31s %31s %31s %31s %31s", fields[0], fields[1], fields[2], fields[3],
                              fields[4], fields[5]);
    if (n != 6 || std::strcmp(fields[1], "FLOCK") != 0 || key != fields[5]) return -1;
    char* end = nullptr;
    const long pid = std::strtol(fields[4], &end, 10);
    return end != fields[4] && *end == '\0' ? pid : -1;
}

// 1 when the process holds a flock lock on the file of key through one of its descriptors
// now, 0 when it does not (or has ended), -1 when its descriptors cannot be looked into. Only
// the descriptors' fdinfo is read: its "lock:" lines name the file by its key, and nothing
// is asked of the files themselves (a look through a descriptor's link waits for the file's
// file system, which a hung network mount never answers).
int HoldsThroughDescriptor(long pid, const std::string& key) {
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) return errno == ENOENT ? 0 : -1;
    int found = 0;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        FILE* info = std::fopen((base + "/fdinfo/" + entry->d_name).c_str(), "re");
        if (!info) continue;
        char line[512];
        while (found == 0 && std::fgets(line, sizeof line, info)) {
            if (std::strncmp(line, "lock:", 5) == 0 && FlockLinePid(line + 5, key) >= 0) found = 1;
        }
        std::fclose(info);
        if (found) break;
    }
    ::closedir(fds);
    return found;
}

// The user and groups a process opens files as (the file-system ids of
// /proc/<pid>/status, which anyone may read); false when it has ended.
bool ProcessCredentials(long pid, uid_t* uid, std::vector<gid_t>* groups) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!status) return false;
    bool haveUid = false, haveGid = false;
    groups->clear();
    char* line = nullptr;  // a long list of groups is one line
    std::size_t size = 0;
    while (::getline(&line, &size, status) > 0) {
        unsigned long ids[4] = {};
        if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
            *uid = static_cast<uid_t>(ids[3]);
            haveUid = true;
        } else if (std::sscanf(line, "Gid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
            groups->push_back(static_cast<gid_t>(ids[3]));
            haveGid = true;
        } else if (std::strncmp(line, "Groups:", 7) == 0) {
            const char* at = line + 7;
            char* end = nullptr;
            for (unsigned long id = std::strtoul(at, &end, 10); end != at; id = std::strtoul(at, &end, 10)) {
                groups->push_back(static_cast<gid_t>(id));
                at = end;
            }
        }
    }
    std::free(line);
    std::fclose(status);
    return haveUid && haveGid;
}

std::string ProcessName(long pid) {
    std::string name;
    if (FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, comm)) name = text;
        std::fclose(comm);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    for (char& c : name) {
        if (c == ' ' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return name.empty() ? "?" : name;
}

// The pid that took the flock lock on the file of key, as the kernel lists it (its process
// may have ended and the pid gone to another); -1 when no flock lock is held on it.
long FlockTaker(const std::string& key) {
    long taker = -1;
    if (FILE* locks = std::fopen("/proc/locks", "re")) {
        char line[512];
        while (taker < 0 && std::fgets(line, sizeof line, locks)) taker = FlockLinePid(line, key);
        std::fclose(locks);
    }
    return taker;
}

// A process holding the lock on the file of key through one of its descriptors now: the
// taker when it still does, else the first other one found; 0 when none can be seen.
long SeenHolder(long taker, const std::string& key) {
    if (taker > 0 && HoldsThroughDescriptor(taker, key) == 1) return taker;
    long holder = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long candidate = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || candidate <= 0 || candidate == taker) continue;
            if (HoldsThroughDescriptor(candidate, key) == 1) {
                holder = candidate;
                break;
            }
        }
        ::closedir(proc);
    }
    return holder;
}

}  // namespace

mode_t FolderLockFileMode(const struct stat& folder, gid_t fileGid) {
    const bool others = (folder.st_mode & S_IWOTH) != 0;
    // A member of the file's group is judged by its group bits alone.
    const bool group = fileGid == folder.st_gid ? (folder.st_mode & S_IWGRP) != 0 : others;
    return S_IRUSR | S_IWUSR | (group ? S_IRGRP | S_IWGRP : 0) | (others ? S_IROTH | S_IWOTH : 0);
}

bool CouldWriteFolder(uid_t uid, const std::vector<gid_t>& groups, const struct stat& folder) {
    if (uid == 0) return true;  // root writes wherever it likes
    constexpr mode_t kOwner = S_IWUSR | S_IXUSR, kGroup = S_IWGRP | S_IXGRP, kOthers = S_IWOTH | S_IXOTH;
    if (uid == folder.st_uid) return (folder.st_mode & kOwner) == kOwner;
    for (const gid_t gid : groups) {
        if (gid == folder.st_gid) return (folder.st_mode & kGroup) == kGroup;
    }
    return (folder.st_mode & kOthers) == kOthers;
}

bool FindFlockHolder(const struct stat& file, int* pid, std::string* name) {
    if (pid) *pid = 0;
    if (name) name->clear();
    const std::string key = LockKey(file.st_dev, file.st_ino);
    const long taker = FlockTaker(key);
    if (taker < 0) return false;
    const long holder = SeenHolder(taker, key);
    if (holder > 0) {
        if (pid) *pid = static_cast<int>(holder);
        if (name) *name = ProcessName(holder);
    }
    return true;
}

void SetFolderLockFaultForTest(FolderLockFault fault) {
    std::lock_guard<std::mutex> hold(g_faultMutex);
    g_fault = std::move(fault);
}

namespace {

// One try at the lock file `name` of the folder open as dir.
struct Attempt {
    LockResult kind = LockResult::Failed;  // Taken, Busy, Changed, Unsupported or Failed
    int fd = -1;                           // Taken, Unsupported: the lock file, open
    int error = 0;                         // Failed, Unsupported
    struct stat file {};                   // Busy: the file a writer holds
};

Attempt Finish(LockResult kind, int error = 0) {
    Attempt a;
    a.kind = kind;
    a.error = error;
    return a;
}

struct Place {
    int dir;                  // the folder, open
    const char* name;         // the lock file's name in it
    const FolderRules& rules; // the folder as opened
    const std::string& path;  // the lock file's path, for the test seam
    bool modesKept = true;    // false once a file made there did not keep its mode or owner
};

// Locks fd, which the name led to when it was opened: Taken when it still does once locked.
Attempt LockOpened(const Place& at, int fd) {
    Attempt a;
    const int err = TryFlock(fd, at.path);
    if (err == 0) {
        struct stat now {}, held {};
        if (::fstat(fd, &held) == 0 && ::fstatat(at.dir, at.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(now, held)) {
            a.kind = LockResult::Taken;
            a.fd = fd;
            return a;
        }
        ::close(fd);  // replaced between the open and the lock: no longer the lock file
        return Finish(LockResult::Changed);
    }
    if (err == EWOULDBLOCK) {
        a.kind = LockResult::Busy;
        ::fstat(fd, &a.file);
        ::close(fd);
        return a;
    }
    if (RefusesLocks(err)) {
        a.kind = LockResult::Unsupported;
        a.error = err;
        a.fd = fd;
        return a;
    }
    ::close(fd);
    return Finish(LockResult::Failed, err);
}

// Makes the lock file where there is none.
Attempt Create(Place& at) {
    const int fd = ::openat(at.dir, at.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Finish(errno == EEXIST ? LockResult::Changed : LockResult::Failed, errno);
    const Prepared prepared = Prepare(fd, at.rules);
    if (prepared == Prepared::Refused) {
        ::close(fd);  // it holds nothing: the next taker replaces it
        return Finish(LockResult::Failed, EPERM);
    }
    if (prepared == Prepared::NotKept) at.modesKept = false;
    return LockOpened(at, fd);
}

// What the folder's access ACL says of a process of user uid in groups making and removing
// names in it: -1 when it has none (its mode says it all), else 1 or 0, as the kernel reads
// the entries. One that cannot be read whole counts as letting it write.
int AclLetsWrite(const FolderRules& rules, uid_t uid, const std::vector<gid_t>& groups) {
    if (rules.aclUnreadable) return 1;
    if (!rules.hasAcl) return -1;
    const std::vector<AclEntry>& acl = rules.acl;
    const struct stat& folder = rules.folder;
    const auto inGroups = [&](gid_t gid) { return std::find(groups.begin(), groups.end(), gid) != groups.end(); };
    // A named user's or a group's entry counts as far as the mask (which follows it) lets it.
    const auto masked = [&](std::size_t i) {
        for (std::size_t m = i + 1; m < acl.size(); ++m) {
            if (acl[m].tag == kMask) return (acl[i].perm & acl[m].perm & kWriteSearch) == kWriteSearch ? 1 : 0;
        }
        return (acl[i].perm & kWriteSearch) == kWriteSearch ? 1 : 0;
    };
    bool found = false;
    for (std::size_t i = 0; i < acl.size(); ++i) {
        const AclEntry& e = acl[i];
        switch (e.tag) {
        case kUserObj:
            if (uid == folder.st_uid) return (e.perm & kWriteSearch) == kWriteSearch ? 1 : 0;
            break;
        case kUser:
            if (e.id == uid) return masked(i);
            break;
        case kGroupObj:
        case kGroup:
            if (inGroups(e.tag == kGroupObj ? folder.st_gid : static_cast<gid_t>(e.id))) {
                found = true;
                if ((e.perm & kWriteSearch) == kWriteSearch) return masked(i);
            }
            break;
        case kOther:
            return found ? 0 : (e.perm & kWriteSearch) == kWriteSearch ? 1 : 0;
        default:
            break;
        }
    }
    return 1;  // no entry for the others: not a whole ACL
}

// Whether a writer of the folder (open as dir) holds the flock lock on the file now. A
// holder that cannot be seen (another user's process, to one who is not root) counts as a
// writer; of the holders that can be seen, the first found speaks for the lock (they share
// one open file). Who may write is judged as the kernel judges it: by the folder's access
// ACL where it has one (a folder shared with setfacl shows only its mask in its mode).
bool HeldByAWriter(int dir, const struct stat& file, const FolderRules& rules) {
    const std::string key = LockKey(LockListDevice(dir, file.st_dev), file.st_ino);
    const long taker = FlockTaker(key);
    if (taker < 0) return false;
    const long holder = SeenHolder(taker, key);
    uid_t uid = 0;
    std::vector<gid_t> groups;
    if (holder <= 0 || !ProcessCredentials(holder, &uid, &groups)) return true;
    if (uid == 0) return true;
    if (const int byAcl = AclLetsWrite(rules, uid, groups); byAcl >= 0) return byAcl == 1;
    return CouldWriteFolder(uid, groups, rules.folder);
}

// A new file of this process's beside the lock file (mode 0600, so only its maker can open
// it), named name + suffix: -1 with errno when none can be made.
int MakeFileBeside(int dir, const std::string& name, std::string* made) {
    int fd = -1;
    files_internal::AtNameBeside(name, made, [&](const std::string& at) {
        fd = ::openat(dir, at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0;
    });
    return fd;
}

// The turn every replacement of the lock file takes while it changes the name: only one
// process at a time puts a file in place, so the name leads to what a replacement examined
// until that replacement has exchanged it, and an exchange that has to be undone is undone
// before another one starts. Takers never take it.
//
// The turn is a file of the replacement's own at the lock file's name + kReplacementTurnSuffix,
// made and locked before it takes that name (a rename that replaces nothing, or a hard link),
// and removed, still locked, when the turn ends. Only one who may make names in the folder
// (a writer) can put it there, and nobody else can open it (0600), so a reader can neither
// hold a turn nor keep one from being taken: before, the turn was a flock of the folder
// itself, which anyone who may open the folder can hold. A turn file no writer holds (its
// maker was killed, or a reader took the lock of one an owner's chmod opened) is exchanged
// out for the new one, the exchange undone when what came out is not what was judged.
// Busy when a writer holds the turn (Holder() is its file, to name who); where the folder's
// file system takes no locks, or the file cannot be put there by rename or link, the
// replacement goes on without a turn, as before there was one (a file that cannot be made
// fails the replacement's own file too).
class ReplacementTurn {
public:
    explicit ReplacementTurn(const Place& at) : m_dir(at.dir), m_name(std::string(at.name) + kReplacementTurnSuffix) {
        bool ended = false;
        for (int tries = 0; tries < kQuickRetries && !ended; ++tries) ended = TryOnce(at);
        // A turn file that kept changing under every try counts as held (by whom is looked up).
        if (!ended) m_busy = true;
    }
    ~ReplacementTurn() {
        if (m_fd < 0) return;
        struct stat now {};
        // Removed while still locked: nobody judges a held turn file stale meanwhile.
        if (::fstatat(m_dir, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, m_mine)) {
            ::unlinkat(m_dir, m_name.c_str(), 0);
        }
        ::close(m_fd);
    }
    ReplacementTurn(const ReplacementTurn&) = delete;
    ReplacementTurn& operator=(const ReplacementTurn&) = delete;
    // Another writer holds the turn (or it kept changing under every try).
    bool Busy() const { return m_busy; }
    // This process holds the turn.
    bool Held() const { return m_fd >= 0; }
    const struct stat& Holder() const { return m_holder; }

private:
    // One try: true when it came to an end (held, busy, or none to be had), false to try again.
    bool TryOnce(const Place& at) {
        std::string temp;
        const int fd = MakeFileBeside(m_dir, at.name, &temp);
        if (fd < 0) return true;
        const auto drop = [&](bool done) {
            ::unlinkat(m_dir, temp.c_str(), 0);
            ::close(fd);
            return done;
        };
        // The test seam hears the turn file's path.
        const int err = TryFlock(fd, at.path + kReplacementTurnSuffix);
        // A writer removing what killed replacements left (RemoveLeftovers) locked the new
        // file before this process did, or removed it since: this one makes another.
        if (err == EWOULDBLOCK) return drop(false);
        if (err != 0 || ::fstat(fd, &m_mine) != 0) return drop(true);
        int placed = ::renameat2(m_dir, temp.c_str(), m_dir, m_name.c_str(), RENAME_NOREPLACE);
        if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            placed = ::linkat(m_dir, temp.c_str(), m_dir, m_name.c_str(), 0);
            if (placed == 0) ::unlinkat(m_dir, temp.c_str(), 0);
        }
        if (placed == 0) {
            m_fd = fd;
            return true;
        }
        if (errno == ENOENT) return drop(false);
        if (errno != EEXIST) return drop(true);
        struct stat there {};
        if (::fstatat(m_dir, m_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return drop(false);
        if (S_ISREG(there.st_mode) && HeldByAWriter(m_dir, there, at.rules)) {
            m_busy = true;
            m_holder = there;
            return drop(true);
        }
        // No writer holds it: this one's takes its place (once more when either is gone: the
        // turn ended meanwhile, or this one's was removed as left).
        if (::renameat2(m_dir, temp.c_str(), m_dir, m_name.c_str(), RENAME_EXCHANGE) != 0) return drop(errno != ENOENT);
        struct stat out {};
        if (::fstatat(m_dir, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(out, there)) {
            ::unlinkat(m_dir, temp.c_str(), S_ISDIR(out.st_mode) ? AT_REMOVEDIR : 0);
            m_fd = fd;
            return true;
        }
        // Another replacement put its own there since the look: it goes back.
        if (::renameat2(m_dir, temp.c_str(), m_dir, m_name.c_str(), RENAME_EXCHANGE) != 0) {
            // Its maker ended its turn meanwhile, removing this one's file from the name: what
            // came out is left from that turn. Anything else is left where it is.
            if (errno == ENOENT) ::unlinkat(m_dir, temp.c_str(), 0);
            ::close(fd);
            return false;
        }
        return drop(false);
    }

    int m_dir;
    std::string m_name;
    int m_fd = -1;
    bool m_busy = false;
    struct stat m_mine {};
    struct stat m_holder {};
};

// Puts a new lock file in place of the entry `old` (as examined), which no writer held when
// it was judged (Judge), in the replacement's turn (ReplacementTurn): another replacement
// under way, or a name that no longer leads to old, make the try Changed. The new file is
// locked before it takes the name, and the entry it takes the place of is exchanged out
// rather than overwritten.
//
// unguarded is null when nobody can take the old entry meanwhile: this process holds its
// lock, or it is no plain file (no run of ours takes one). Otherwise (a file this process
// could not open, or one a reader held) a writer may have opened and taken it between the
// look and the exchange, so the exchange is checked: a writer that holds the old file once
// it is out of place took it while it still had the name, and keeps it: the old file goes
// back to its name and the try is Busy. A taker that locks it later finds the name gone and
// lets it go. Where no exchange can be made the old file is never swapped blind: the try
// comes to *unguarded.
Attempt Replace(Place& at, const struct stat& old, const Attempt* unguarded) {
    const ReplacementTurn turn(at);
    if (turn.Busy()) {
        // Said as a held lock is: the wait goes on, and the one who holds the turn is named.
        Attempt busy = Finish(LockResult::Busy);
        busy.file = turn.Holder();
        return busy;
    }
    struct stat there {};
    if (::fstatat(at.dir, at.name, &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(there, old) ||
        (there.st_mode & S_IFMT) != (old.st_mode & S_IFMT)) {
        return Finish(LockResult::Changed);
    }
    if (S_ISDIR(old.st_mode)) {
        if (::unlinkat(at.dir, at.name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Finish(LockResult::Changed);
        if (errno != ENOTEMPTY && errno != EEXIST) return Finish(LockResult::Failed, errno);
        // A folder with something in it holds no lock (a taker takes a file) and is damage at
        // the name: moved aside to a name of its own, and removed there with what is in it
        // (links unlinked, never followed) only when what moved is the folder examined;
        // anything else that came out goes back to the name.
        std::string aside;
        if (!files_internal::MoveAside(at.dir, at.name, &aside)) {
            if (errno == ENOENT) return Finish(LockResult::Changed);
            // Without a rename that replaces nothing the folder is not moved blind.
            return Finish(LockResult::Failed, errno == EINVAL ? EISDIR : errno);
        }
        struct stat moved {};
        if (::fstatat(at.dir, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(moved, old) ||
            !S_ISDIR(moved.st_mode)) {
            ::renameat2(at.dir, aside.c_str(), at.dir, at.name, RENAME_NOREPLACE);
            return Finish(LockResult::Changed);
        }
        // What this user may not remove (another member's folder he may not empty) stays
        // beside under that name, for its owner or root: the lock's name is free either way.
        files_internal::RemoveTreeAt(at.dir, aside.c_str());
        return Finish(LockResult::Changed);
    }
    std::string temp;
    const int fd = MakeFileBeside(at.dir, at.name, &temp);
    if (fd < 0) return Finish(LockResult::Failed, errno);
    const auto drop = [&](LockResult kind, int err) {
        ::unlinkat(at.dir, temp.c_str(), 0);
        ::close(fd);
        return Finish(kind, err);
    };
    const Prepared prepared = Prepare(fd, at.rules);
    if (prepared == Prepared::Refused) return drop(LockResult::Failed, EPERM);
    if (prepared == Prepared::NotKept) {
        // Modes and owners are the file system's here: what broke the rules may not.
        at.modesKept = false;
        if (Examine(old, at.rules, false) == Fitness::Fit) return drop(LockResult::Changed, 0);
    }
    const int lockError = TryFlock(fd, at.path);
    // Taken first by a writer that judged it left (only where this replacement goes on
    // without a turn): it is gone or going, and the try is made again.
    if (lockError == EWOULDBLOCK) return drop(LockResult::Changed, 0);
    if (lockError != 0 && !RefusesLocks(lockError)) return drop(LockResult::Failed, lockError);
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return drop(LockResult::Failed, errno);
    if (::renameat2(at.dir, temp.c_str(), at.dir, at.name, RENAME_EXCHANGE) == 0) {
        struct stat out {};
        if (::fstatat(at.dir, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && !SameFile(out, old)) {
            // Something else put a file there since the look (no replacement of ours, they
            // take turns): that file goes back to the name.
            ::renameat2(at.dir, temp.c_str(), at.dir, at.name, RENAME_EXCHANGE);
            return drop(LockResult::Changed, 0);
        }
        if (unguarded != nullptr && S_ISREG(old.st_mode) && HeldByAWriter(at.dir, old, at.rules)) {
            // A writer took the old file before it lost its name: it stays that writer's.
            Attempt busy = Finish(LockResult::Busy);
            busy.file = old;
            if (::renameat2(at.dir, temp.c_str(), at.dir, at.name, RENAME_EXCHANGE) == 0) {
                struct stat back {};
                if (::fstatat(at.dir, temp.c_str(), &back, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(back, mine)) {
                    ::unlinkat(at.dir, temp.c_str(), 0);
                }
            }
            ::close(fd);
            return busy;
        }
        // The old entry only loses its name: a hard link's other names keep the file as it is.
        ::unlinkat(at.dir, temp.c_str(), S_ISDIR(out.st_mode) ? AT_REMOVEDIR : 0);
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without exchanges: a plain rename (no replacement of ours races it,
        // they take turns); the name is checked against the lock below all the same. An old
        // file someone may have taken meanwhile could not be put back, so it is not replaced.
        if (unguarded != nullptr && S_ISREG(old.st_mode)) {
            ::unlinkat(at.dir, temp.c_str(), 0);
            ::close(fd);
            return *unguarded;
        }
        if (::renameat(at.dir, temp.c_str(), at.dir, at.name) != 0) {
            return drop(LockResult::Failed, errno);
        }
    } else {
        return drop(errno == ENOENT ? LockResult::Changed : LockResult::Failed, errno);
    }
    Attempt a;
    a.fd = fd;
    if (lockError != 0) {
        a.kind = LockResult::Unsupported;
        a.error = lockError;
        return a;
    }
    struct stat now {};
    if (::fstatat(at.dir, at.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, mine)) {
        a.kind = LockResult::Taken;
        return a;
    }
    ::close(fd);
    return Finish(LockResult::Changed);
}

// Whether `name` is one MakeFileBeside gives beside the lock file `lock`: the lock file's
// name, a dot and eight lowercase hexadecimal digits.
bool LeftoverName(const char* name, const char* lock) {
    const std::size_t length = std::strlen(lock);
    if (std::strncmp(name, lock, length) != 0 || name[length] != '.') return false;
    const char* digits = name + length + 1;
    for (int i = 0; i < 8; ++i) {
        const char c = digits[i];  // the terminating NUL is no digit, so nothing past it is read
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return digits[8] == '\0';
}

// Whether the open file (examined as st) has the owner and mode a replacement gives the
// files it makes beside the lock file, and is as empty as they stay: a plain file of one
// name and no bytes, either the lock file's own owner, mode and ACL (Prepare's: a new lock
// file that never took the name), or this user's, 0600 and no ACL (MakeFileBeside's, before
// Prepare, and every turn's file). Another user's 0600 file stays: nobody but its maker (and
// root) can open it, so nobody else could tell a live maker does not hold it.
bool ShapedByAReplacement(int fd, const struct stat& st, const Place& at) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1) return false;
    if (Examine(st, at.rules, at.modesKept) == Fitness::Fit && (!at.modesKept || AclFits(fd, st, at.rules))) {
        return true;
    }
    std::vector<AclEntry> acl;
    return at.modesKept && (st.st_mode & 07777) == (S_IRUSR | S_IWUSR) && st.st_uid == ::geteuid() &&
           ReadAccessAcl(fd, &acl) == 0;
}

// Removes the entry `name` beside the lock file when it is a file a killed replacement left
// (LeftoverName, ShapedByAReplacement) that nobody holds. The caller holds the lock and the
// replacements' turn, so no replacement has a file of its own beside the lock file now but
// the one a maker of a turn makes, locks and then puts at the turn's name: a file held by
// anyone stays, and once this process holds it such a maker finds its file taken (or gone)
// and makes another. It is reached without following links, judged once open, and removed
// only while held here and while its name still leads to it: whatever another writer puts at
// the name between that last look and the removal is what that writer could remove itself.
void RemoveIfLeft(const Place& at, const char* name) {
    struct stat seen {};
    if (::fstatat(at.dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) || seen.st_size != 0) {
        return;
    }
    const int fd = ::openat(at.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {}, now {};
    if (::fstat(fd, &st) == 0 && SameFile(st, seen) && ShapedByAReplacement(fd, st, at) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_size == 0 &&
        ::fstatat(at.dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st)) {
        ::unlinkat(at.dir, name, 0);
    }
    ::close(fd);
}

// What replacements killed before their file took its name left beside the lock file, which
// no later run would otherwise ever remove: removed by the writer that holds the lock, in the
// replacements' turn (RemoveIfLeft), where it can list the folder. The turn is taken only
// where such a name is found; when another writer holds it, or no turn can be had here, all
// is left to a later writer.
void RemoveLeftovers(const Place& at) {
    std::vector<std::string> found;
    files_internal::ListFolder(at.dir, [&](const char* name, unsigned char) {
        if (LeftoverName(name, at.name)) found.emplace_back(name);
        return true;
    });
    if (found.empty()) return;
    const ReplacementTurn turn(at);
    if (!turn.Held()) return;
    for (const std::string& name : found) RemoveIfLeft(at, name.c_str());
}

// A lock file that breaks the rules, or that this process cannot open for writing: its lock
// still counts while a writer of the folder holds it, whatever its mode or names now (a
// chmod, a copy over the folder or a hard link since it was taken). Free, or held by one
// who cannot write the folder, it is replaced: under this process's own lock on it where it
// can take that, else by an exchange that a writer who took it meanwhile undoes (Replace).
Attempt Judge(Place& at, const struct stat& st) {
    // No run of ours holds anything but a plain file.
    if (!S_ISREG(st.st_mode)) return Replace(at, st, nullptr);
    Attempt busy = Finish(LockResult::Busy);
    busy.file = st;
    // For reading only: flock needs no more, and a file that breaks the rules may allow no more.
    const int fd = ::openat(at.dir, at.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            // Its lock cannot be tried from here: the kernel's list of locks tells.
            const Attempt unopened = Finish(LockResult::Failed, errno);
            return HeldByAWriter(at.dir, st, at.rules) ? busy : Replace(at, st, &unopened);
        }
        if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) {
            return Finish(LockResult::Changed);
        }
        return Finish(LockResult::Failed, errno);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !SameFile(opened, st)) {
        ::close(fd);
        return Finish(LockResult::Changed);
    }
    busy.file = opened;
    const int err = TryFlock(fd, at.path);
    if (err == 0 || RefusesLocks(err)) {
        // Free: replaced while this process holds it, so nobody takes it meanwhile.
        Attempt a = Replace(at, opened, nullptr);
        ::close(fd);
        return a;
    }
    ::close(fd);
    if (err != EWOULDBLOCK) return Finish(LockResult::Failed, err);
    // Held by a reader, who may let it go to a writer before the new file is in place.
    return HeldByAWriter(at.dir, opened, at.rules) ? busy : Replace(at, opened, &busy);
}

Attempt TryOnce(Place& at) {
    struct stat st {};
    if (::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Create(at);
        return Finish(LockResult::Failed, errno);
    }
    if (Examine(st, at.rules, at.modesKept) != Fitness::Fit) return Judge(at, st);
    // O_NONBLOCK: whatever was swapped in since the look above never blocks the open.
    const int fd = ::openat(at.dir, at.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return Judge(at, st);
        if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) {
            return Finish(LockResult::Changed);
        }
        return Finish(LockResult::Failed, errno);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !SameFile(opened, st) || Examine(opened, at.rules, at.modesKept) != Fitness::Fit) {
        ::close(fd);
        return Finish(LockResult::Changed);
    }
    if (at.modesKept && !AclFits(fd, opened, at.rules)) {
        // Its ACL lets others open it, or not every writer: judged like any other misfit.
        ::close(fd);
        return Judge(at, opened);
    }
    return LockOpened(at, fd);
}

}  // namespace

namespace {

// The lock file's name: lockPath's last component; empty when it names none.
std::string LockFileName(const std::string& lockPath) {
    const std::size_t slash = lockPath.rfind('/');
    std::string name = slash == std::string::npos ? lockPath : lockPath.substr(slash + 1);
    return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

LockResult FolderLock::Take(const std::string& lockPath, std::chrono::milliseconds wait,
                            const std::function<bool(int ms)>& pause) {
    Release();
    if (LockFileName(lockPath).empty()) {
        m_error = EINVAL;
        return LockResult::Failed;
    }
    const std::size_t slash = lockPath.rfind('/');
    const std::string folderPath =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : lockPath.substr(0, slash);
    const int dir = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        m_error = errno;
        m_holderPid = 0;
        m_holderName.clear();
        return LockResult::Failed;
    }
    const LockResult result = TakeIn(dir, lockPath, wait, pause);
    ::close(dir);
    return result;
}

LockResult FolderLock::TakeIn(int dir, const std::string& lockPath, std::chrono::milliseconds wait,
                              const std::function<bool(int ms)>& pause) {
    Release();
    m_error = 0;
    m_holderPid = 0;
    m_holderName.clear();
    const std::string name = LockFileName(lockPath);
    if (name.empty()) {
        m_error = EINVAL;
        return LockResult::Failed;
    }
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) {
        m_error = errno;
        return LockResult::Failed;
    }
    if (!S_ISDIR(folder.st_mode)) {
        m_error = ENOTDIR;
        return LockResult::Failed;
    }
    // One who may not write the folder cannot be a second writer: it holds nothing and
    // makes nothing, and goes on (a run that then has to write fails at that write).
    if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        m_error = errno;
        return LockResult::NotWriter;
    }
    FolderRules rules;
    rules.folder = folder;
    // An ACL that cannot be read whole is left to the mode's rules (the kernel reads it).
    const int acl = ReadAccessAcl(dir, &rules.acl);
    rules.hasAcl = acl == 1;
    rules.aclUnreadable = acl < 0;
    Place at{dir, name.c_str(), rules, lockPath};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int quick = 0;
    for (;;) {
        Attempt a = TryOnce(at);
        switch (a.kind) {
        case LockResult::Taken:
            m_fd = a.fd;
            RemoveLeftovers(at);
            return LockResult::Taken;
        case LockResult::Unsupported:
            ::close(a.fd);
            m_error = a.error;
            return LockResult::Unsupported;
        case LockResult::Failed:
            m_error = a.error;
            return LockResult::Failed;
        case LockResult::Changed:
            if (++quick < kQuickRetries) continue;
            break;
        case LockResult::Stopped:
        case LockResult::NotWriter:  // a try never ends so
            m_error = EINVAL;
            return LockResult::Failed;
        case LockResult::Busy:
            if (std::chrono::steady_clock::now() >= deadline) {
                struct stat listed = a.file;
                listed.st_dev = LockListDevice(dir, a.file.st_dev);
                int pid = 0;
                FindFlockHolder(listed, &pid, &m_holderName);
                m_holderPid = pid;
                return LockResult::Busy;
            }
            break;
        }
        quick = 0;
        if (std::chrono::steady_clock::now() >= deadline && a.kind == LockResult::Changed) {
            m_error = EAGAIN;
            return LockResult::Failed;
        }
        if (pause && pause(kRetryMs)) return LockResult::Stopped;
        if (!pause) std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

void FolderLock::Release() {
    if (m_fd >= 0) {
        ::close(m_fd);  // closing the only descriptor of the open file releases the flock
        m_fd = -1;
    }
}

}  // namespace qv
