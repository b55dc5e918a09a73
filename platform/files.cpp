#include "platform/files.h"
#include "platform/files_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

using namespace files_internal;

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

namespace {

// The test hooks: this file's own (a program that links the platform twice, statically and
// through the core library, gets one set in each, as it always did).
std::mutex g_hookMutex;
BeforeRenameHook g_beforeRename;
FolderSyncedHook g_folderSynced;
FolderSyncFault g_folderSyncFault;

}  // namespace

namespace files_internal {

bool Fail(FileError* error, FileError code) {
    if (error) *error = code;
    return false;
}

// Fails with err and leaves errno at err, whatever a clean-up did to it: callers name the
// cause from errno.
bool FailErrno(FileError* error, int err) {
    errno = err;
    return Fail(error, FileErrorFromErrno(err));
}

bool Succeed(FileError* error) {
    if (error) *error = FileError::Ok;
    return true;
}

int RunBeforeRenameHook(const std::string& temp, const std::string& target) {
    BeforeRenameHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_beforeRename;
    }
    return hook ? hook(temp, target) : 0;
}

// The name a temporary file beside target starts with: "." + the base name (cut short enough
// to stay under NAME_MAX with the suffix) + ".tmp"; six random characters follow it.
std::string TempNamePrefix(const std::string& target) {
    const std::size_t slash = target.find_last_of('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base.resize(200);
    return "." + base + ".tmp";
}

// Creates a unique temporary file beside target; returns its descriptor or -1 (errno set).
int CreateTempBeside(const std::string& target, std::string& tempPath, mode_t mode) {
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string pattern = folder + TempNamePrefix(target) + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    tempPath.assign(buf.data());
    ::fchmod(fd, mode);
    return fd;
}

mode_t ModeForTarget(const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return ModeTakenFrom(st);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644 & ~mask;
}


bool RenameIntoPlace(const std::string& temp, const std::string& target, FileError* error,
                     bool runHook = true) {
    int err = runHook ? RunBeforeRenameHook(temp, target) : 0;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return FailErrno(error, err);
    }
    if (!SyncDirectory(ParentFolder(target))) return FailErrno(error, errno);
    return Succeed(error);
}

namespace {

// A folder the removal walk is in or has been through: its identity, its name in the folder
// above it, and the subfolders of its last listing still to be walked.
struct WalkLevel {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    std::vector<std::string> pending;
    bool capped = false;   // the last listing had more subfolders than pending holds
    bool failed = false;   // something below could not be removed
};

// Subfolders one listing keeps to walk; more are found by listing again.
constexpr std::size_t kWalkPendingCap = 256;
// Times a walk starts again from its top, or takes a folder again, when the tree changed
// under it (a folder moved away while walked, one filled again while emptied).
constexpr int kWalkRetries = 64;

bool SameFolder(const struct stat& st, const WalkLevel& level) {
    return S_ISDIR(st.st_mode) && st.st_dev == level.dev && st.st_ino == level.ino;
}

}  // namespace

// The walk holds one folder's descriptor at a time (and one more while it lists or changes
// level), whatever the depth: it goes down by opening a subfolder from the one it holds, never
// following a link, and back up by opening "..", which must be the folder it came from
// (dev and inode as recorded on the way down). A folder moved elsewhere while walked has
// another "..": the walk starts again from its top rather than go on in the new place, so
// nothing outside the tree is ever listed or removed. A link swapped in for a subfolder is
// unlinked itself. The names on the way are kept in memory, not in descriptors.
bool RemoveTreeAt(int parentFd, const char* name, const std::function<bool()>* stop) {
    const auto stopped = [&] { return stop != nullptr && (*stop)(); };
    if (stopped()) {
        errno = EINTR;
        return false;
    }
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Replaced by a link between the two calls: remove the link itself.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
        return errno == ENOENT;
    }
    std::vector<WalkLevel> levels(1);
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    levels[0].dev = st.st_dev;
    levels[0].ino = st.st_ino;
    levels[0].name = name;
    const WalkLevel top = levels[0];
    int firstErr = 0;
    int retries = 0;
    bool listed = false;
    // Subfolders that could not be emptied: listed again, they are not walked again.
    std::set<std::pair<dev_t, ino_t>> givenUp;
    const auto fail = [&](int err) {
        if (firstErr == 0) firstErr = err;
        levels.back().failed = true;
    };
    const auto finish = [&](bool ok, int err) {
        if (fd >= 0) ::close(fd);
        errno = err;
        return ok;
    };
    // Back at the top, which must still be the folder the walk began with.
    const auto restart = [&]() {
        ::close(fd);
        fd = -1;
        levels.resize(1);
        levels[0].pending.clear();
        listed = false;
        if (++retries > kWalkRetries) return false;
        fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat again {};
        if (fd < 0 || ::fstat(fd, &again) != 0 || !SameFolder(again, top)) return false;
        return true;
    };
    for (;;) {
        WalkLevel& here = levels.back();
        if (!listed) {
            here.pending.clear();
            here.capped = false;
            bool interrupted = false;
            const bool listing = ListFolder(fd, [&](const char* entry, unsigned char) {
                if (stopped()) {
                    interrupted = true;
                    return false;
                }
                struct stat at {};
                if (::fstatat(fd, entry, &at, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) fail(errno);
                    return true;
                }
                if (!S_ISDIR(at.st_mode)) {
                    if (::unlinkat(fd, entry, 0) != 0 && errno != ENOENT) fail(errno);
                    return true;
                }
                if (givenUp.count({at.st_dev, at.st_ino}) != 0) {
                    levels.back().failed = true;
                    return true;
                }
                if (::unlinkat(fd, entry, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
                if (errno != ENOTEMPTY && errno != EEXIST) {
                    fail(errno);
                } else if (here.pending.size() < kWalkPendingCap) {
                    here.pending.emplace_back(entry);
                } else {
                    here.capped = true;
                }
                return true;
            });
            if (interrupted) return finish(false, EINTR);
            if (!listing) fail(errno);
            listed = true;
        }
        if (!here.pending.empty()) {
            const std::string next = std::move(here.pending.back());
            here.pending.pop_back();
            const int child = ::openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                // A link (or a file) swapped in since the listing goes itself.
                if (errno == ELOOP || errno == ENOTDIR) {
                    if (::unlinkat(fd, next.c_str(), 0) != 0 && errno != ENOENT) fail(errno);
                } else if (errno != ENOENT) {
                    // One the player may not enter is not tried again by a later listing.
                    fail(errno);
                    struct stat at {};
                    if (::fstatat(fd, next.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) givenUp.insert({at.st_dev, at.st_ino});
                }
                continue;
            }
            struct stat cs {};
            if (::fstat(child, &cs) != 0) {
                fail(errno);
                ::close(child);
                continue;
            }
            ::close(fd);
            fd = child;
            WalkLevel level;
            level.dev = cs.st_dev;
            level.ino = cs.st_ino;
            level.name = next;
            levels.push_back(std::move(level));
            listed = false;
            continue;
        }
        if (here.capped) {
            listed = false;  // the subfolders the last listing had no room for
            continue;
        }
        // This folder is as empty as it can be made: it goes from the folder above.
        if (levels.size() == 1) {
            const bool failed = here.failed;
            ::close(fd);
            fd = -1;
            if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return finish(true, 0);
            const int err = errno;
            if (failed) return finish(false, firstErr != 0 ? firstErr : err);
            // Filled again meanwhile: once more, while it is still the folder begun with.
            if (err == ENOTEMPTY || err == EEXIST) {
                if (restart()) continue;
                return finish(false, err);
            }
            return finish(false, err);
        }
        const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        const bool same = up >= 0 && ::fstat(up, &above) == 0 && SameFolder(above, levels[levels.size() - 2]);
        if (!same) {
            // Moved away while walked: "..", wherever it now is, is nothing of this tree's.
            if (up >= 0) ::close(up);
            if (!restart()) return finish(false, firstErr != 0 ? firstErr : ESTALE);
            continue;
        }
        ::close(fd);
        fd = up;
        const WalkLevel done = std::move(levels.back());
        levels.pop_back();
        listed = true;
        if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        const int err = errno;
        if (done.failed) {
            givenUp.insert({done.dev, done.ino});
            levels.back().failed = true;
            continue;
        }
        if ((err == ENOTEMPTY || err == EEXIST) && ++retries <= kWalkRetries) {
            levels.back().pending.push_back(done.name);  // filled again meanwhile
            continue;
        }
        fail(err);
    }
}

bool AtNameBeside(const std::string& name, std::string* made, const std::function<bool(const std::string&)>& step) {
    std::random_device random;
    for (int tries = 0; tries < 16; ++tries) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        *made = name + suffix;
        if (step(*made)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool MoveAside(int dir, const std::string& name, std::string* aside) {
    return AtNameBeside(name, aside, [&](const std::string& at) {
        return ::renameat2(dir, name.c_str(), dir, at.c_str(), RENAME_NOREPLACE) == 0;
    });
}

bool ListFolder(int dir, const std::function<bool(const char* name, unsigned char type)>& each) {
    // Opened anew rather than duplicated: a duplicate shares dir's offset, so a folder
    // listed once before would list nothing the second time.
    const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return false;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        const int err = errno;
        ::close(listFd);
        errno = err;
        return false;
    }
    while (const dirent* entry = ::readdir(list)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!each(entry->d_name, entry->d_type)) break;
    }
    const int err = errno;
    ::closedir(list);
    errno = err;
    return true;
}

}  // namespace files_internal

FileError FileErrorFromErrno(int err) {
    switch (err) {
        case 0: return FileError::Ok;
        case ENOENT: return FileError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return FileError::AccessDenied;
        case EEXIST:
        case ENOTEMPTY: return FileError::Exists;
        case ENOTDIR: return FileError::NotADirectory;
        case EISDIR: return FileError::IsADirectory;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return FileError::NoSpace;
        case ENAMETOOLONG:
        case ELOOP: return FileError::NameTooLong;
        case EINVAL:
        case EILSEQ: return FileError::InvalidPath;
        case EBUSY:
        case ETXTBSY:
        case EAGAIN: return FileError::Busy;
        case EXDEV: return FileError::CrossDevice;
        case EMFILE:
        case ENFILE: return FileError::TooManyFiles;
        case ENOMEM: return FileError::NoMemory;
        default: return FileError::Io;
    }
}

const char* FileErrorName(FileError error) {
    switch (error) {
        case FileError::Ok: return "ok";
        case FileError::NotFound: return "not-found";
        case FileError::AccessDenied: return "access-denied";
        case FileError::Exists: return "exists";
        case FileError::NotADirectory: return "not-a-directory";
        case FileError::IsADirectory: return "is-a-directory";
        case FileError::NoSpace: return "no-space";
        case FileError::NameTooLong: return "name-too-long";
        case FileError::InvalidPath: return "invalid-path";
        case FileError::Busy: return "busy";
        case FileError::CrossDevice: return "cross-device";
        case FileError::TooManyFiles: return "too-many-files";
        case FileError::NoMemory: return "no-memory";
        case FileError::TooLarge: return "too-large";
        case FileError::Io: return "io";
    }
    return "io";
}

bool SafeJoin(std::string_view base, std::string_view relative, std::string& out) {
    if (relative.empty() || relative.front() == '/') return false;
    if (relative.find('\0') != std::string_view::npos) return false;
    if (relative.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            return false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(relative);
    out = std::move(joined);
    return true;
}


namespace files_internal {

// Copies the rest of in to out: 0, or the errno of the read or write that failed.
int CopyContents(int in, int out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (!WriteAll(out, buf, static_cast<std::size_t>(n))) return errno;
    }
}

// Copies the open file in (closed here) into a new file that makeTemp makes with in's
// permission bits, then syncs and closes that: 0, or the errno of the first failure (the new
// file, when it was made, is then the caller's to remove).
int CopyToNewFile(int in, const std::function<int(mode_t mode)>& makeTemp) {
    struct stat st;
    int out = -1;
    if (::fstat(in, &st) != 0 || (out = makeTemp(st.st_mode & 07777)) < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = CopyContents(in, out);
    ::close(in);
    if (err == 0 && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace files_internal

bool AtomicWriteFile(const std::string& path, std::string_view data, FileError* error, int mode,
                     WriteStage* stage) {
    WriteStage unused;
    WriteStage& at = stage != nullptr ? *stage : unused;
    at = WriteStage::Create;
    if (path.empty()) {
        errno = EINVAL;
        return Fail(error, FileError::InvalidPath);
    }
    std::string temp;
    const int fd = CreateTempBeside(path, temp, mode >= 0 ? static_cast<mode_t>(mode) & 07777 : ModeForTarget(path));
    if (fd < 0) return FailErrno(error, errno);
    at = WriteStage::Write;
    if (!WriteAll(fd, data.data(), data.size()) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return FailErrno(error, err);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return FailErrno(error, err);
    }
    at = WriteStage::Place;
    return RenameIntoPlace(temp, path, error);
}

bool ReplaceFile(const std::string& from, const std::string& to, FileError* error, FolderSync sync) {
    if (from.empty() || to.empty()) return Fail(error, FileError::InvalidPath);
    int err = RunBeforeRenameHook(from, to);
    if (err != 0) return FailErrno(error, err);
    if (::rename(from.c_str(), to.c_str()) == 0) {
        if (sync == FolderSync::Now && !SyncDirectory(ParentFolder(to))) return FailErrno(error, errno);
        return Succeed(error);
    }
    if (errno != EXDEV) return FailErrno(error, errno);

    // Another file system: copy beside the target first, so the target changes in one rename.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FailErrno(error, errno);
    std::string temp;
    err = CopyToNewFile(in, [&](mode_t mode) { return CreateTempBeside(to, temp, mode); });
    if (err != 0) {
        if (!temp.empty()) ::unlink(temp.c_str());
        return FailErrno(error, err);
    }
    if (!RenameIntoPlace(temp, to, error, false)) return false;
    ::unlink(from.c_str());
    return Succeed(error);
}

bool RemoveTree(const std::string& path, FileError* error) {
    if (path.empty()) return Fail(error, FileError::InvalidPath);
    if (RemoveTreeAt(AT_FDCWD, path.c_str())) return Succeed(error);
    return FailErrno(error, errno);
}

namespace files_internal {

// Reads the rest of the open file fd (closed here) into out, at most maxBytes. A folder is
// refused, and with plainOnly anything else that is no plain file too (InvalidPath).
bool ReadOpenFile(int fd, std::string& out, FileError* error, std::uint64_t maxBytes, bool plainOnly) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return FailErrno(error, err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Fail(error, FileError::IsADirectory);
    }
    if (plainOnly && !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(error, FileError::InvalidPath);
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return Fail(error, FileError::TooLarge);
    }
    std::string data;
    if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return FailErrno(error, err);
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return Fail(error, FileError::TooLarge);
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    return Succeed(error);
}

}  // namespace files_internal

bool ReadWholeFile(const std::string& path, std::string& out, FileError* error, std::uint64_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailErrno(error, errno);
    return ReadOpenFile(fd, out, error, maxBytes, false);
}

unsigned ModeTakenFrom(const struct stat& replaced) { return replaced.st_mode & 0777; }

bool OnlyRootOrOwnerCanReplaceIn(const struct stat& st, unsigned owner) {
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool GetFileSize(const std::string& path, std::uint64_t& size, FileError* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FailErrno(error, errno);
    if (S_ISDIR(st.st_mode)) return Fail(error, FileError::IsADirectory);
    size = static_cast<std::uint64_t>(st.st_size);
    return Succeed(error);
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool GetDiskFreeSpace(const std::string& folder, std::uint64_t& availableBytes, std::uint64_t& totalBytes) {
    if (folder.empty()) return false;
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0) return false;
    availableBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    totalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    return true;
}

std::string DecodeOctalEscapes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<MountEntry> ReadMountTable(const std::string& mountsFile) {
    std::vector<MountEntry> entries;
    std::string text;
    if (!ReadWholeFile(mountsFile, text, nullptr, kMaxMountTableBytes)) return entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint;
        if (!(fields >> device >> mountPoint)) continue;
        entries.push_back({DecodeOctalEscapes(device), DecodeOctalEscapes(mountPoint)});
    }
    return entries;
}

bool MakeDirectories(const std::string& path, FileError* error) {
    if (path.empty()) return Fail(error, FileError::InvalidPath);
    if (IsDirectory(path)) return Succeed(error);
    std::size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return FailErrno(error, errno);
        }
        if (pos == std::string::npos) break;
    }
    return IsDirectory(path) ? Succeed(error) : Fail(error, FileError::NotADirectory);
}

namespace files_internal {

// The fault a test asks for before the sync of the folder named text; 0 for none.
int FolderSyncFaultFor(const std::string& text) {
    FolderSyncFault fault;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        fault = g_folderSyncFault;
    }
    return fault ? fault(text) : 0;
}

void TellFolderSynced(const std::string& text) {
    FolderSyncedHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_folderSynced;
    }
    if (hook) hook(text);
}

// fsync of the open folder fd, which text names to the hooks.
bool SyncOpenFolder(int fd, const std::string& text) {
    if (const int err = FolderSyncFaultFor(text); err != 0) {
        errno = err;
        return false;
    }
    // A file system that cannot sync a folder (EINVAL) keeps its renames by its own rules.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    TellFolderSynced(text);
    errno = err;
    return ok;
}

}  // namespace files_internal

bool SyncDirectory(const std::string& path) {
    if (const int err = FolderSyncFaultFor(path); err != 0) {
        errno = err;
        return false;
    }
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // A file system that cannot sync a folder (EINVAL) keeps its renames by its own rules.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    FolderSyncedHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_folderSynced;
    }
    if (hook) hook(path);
    errno = err;
    return ok;
}

std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ExecutablePath() {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string ExecutableFolder() {
    const std::string exe = ExecutablePath();
    return exe.empty() ? std::string() : ParentFolder(exe);
}

void SetBeforeRenameHookForTest(BeforeRenameHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_beforeRename = std::move(hook);
}

void SetFolderSyncedHookForTest(FolderSyncedHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_folderSynced = std::move(hook);
}

void SetFolderSyncFaultForTest(FolderSyncFault fault) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_folderSyncFault = std::move(fault);
}


struct BackgroundCloser::State {
    explicit State(std::size_t limit) : pending(limit == 0 ? 1 : limit) {}
    const std::size_t pending;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> queue;
    std::size_t open = 0;  // queued or being closed
    bool stopping = false;
    std::thread thread;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            const int fd = queue.front();
            queue.pop_front();
            lock.unlock();
            ::close(fd);
            lock.lock();
            --open;
            changed.notify_all();
        }
    }
};

BackgroundCloser::BackgroundCloser(std::size_t pending) : m_state(std::make_unique<State>(pending)) {}

BackgroundCloser::~BackgroundCloser() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
    if (m_state->thread.joinable()) {
        m_state->thread.join();  // it closes what is queued before it returns
    }
}

void BackgroundCloser::Add(int fd) {
    if (fd < 0) {
        return;
    }
    State& s = *m_state;
    if (!s.thread.joinable()) {
        try {
            s.thread = std::thread([&s] { s.Run(); });
        } catch (const std::system_error&) {
            ::close(fd);
            return;
        }
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.open < s.pending; });
    s.queue.push_back(fd);
    ++s.open;
    s.changed.notify_all();
}

void BackgroundCloser::Drain() {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return m_state->open == 0; });
}

}  // namespace qv
