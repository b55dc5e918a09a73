#include "common/util/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.h"

namespace qv {
namespace {

constexpr int kMaxDepth = 1024;

// Content of the folder open as dirFd; the folder itself is removed by the caller.
void DeleteContent(int dirFd, int depth) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;  // also skips "." and ".."
        names.emplace_back(entry->d_name);
    }
    const int fd = ::dirfd(dir);
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) continue;
            // The folder must be writable for its entries to go, as a read-only attribute
            // would have been cleared.
            if ((st.st_mode & S_IWUSR) == 0) ::fchmodat(fd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0);
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) DeleteContent(sub, depth + 1);
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

bool MakeOne(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST || errno == EACCES;
}

}  // namespace

void DeleteDirectoryTree(const std::string& path) {
    if (path.empty()) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        // A link in place of the folder goes by itself; what it points to is not ours.
        if (S_ISLNK(st.st_mode)) ::unlink(path.c_str());
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) DeleteContent(fd, 0);
    ::rmdir(path.c_str());
}

void DeleteDirectoryTreeIn(const Folder& base, std::string_view relative) {
    std::string leaf;
    const Folder parent = OpenParentIn(base, relative, &leaf);
    struct stat st;
    if (!parent.Valid() || ::fstatat(parent.Fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) ::unlinkat(parent.Fd(), leaf.c_str(), 0);
        return;
    }
    const int fd = ::openat(parent.Fd(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) DeleteContent(fd, 0);
    ::unlinkat(parent.Fd(), leaf.c_str(), AT_REMOVEDIR);
}

bool LinkOnWayIn(const Folder& base, std::string_view relative) {
    for (std::size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
        // A held link to a file is looked at where it leads: it is asked for by itself.
        const std::string_view way = relative.substr(0, end);
        struct stat st;
        if (IsHeldFileLink(base, way) || (StatIn(base, way, st) && S_ISLNK(st.st_mode))) return true;
        if (end == std::string_view::npos) return false;
    }
}

int PlainFileWithoutLinksIn(const Folder& base, std::string_view relative) {
    if (!base.Valid()) return EBADF;
    if (LinkOnWayIn(base, relative)) return ELOOP;
    const ReadOpen opened = OpenPlainFileIn(base, relative);
    if (opened.at != AtName::Plain) return opened.err != 0 ? opened.err : EINVAL;
    ::close(opened.fd);
    return 0;
}

int CreateDirectoryPath(const std::string& path) {
    if (path.empty()) return 0;
    if (::mkdir(path.c_str(), 0755) == 0 || IsDirectory(path)) return 1;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (slash == 0) continue;  // the root
        if (!MakeOne(path.substr(0, slash + 1))) return 0;
    }
    ::mkdir(path.c_str(), 0755);
    // An existing file or an access-denied create leaves no folder: that is no success.
    return IsDirectory(path) ? 1 : 0;
}

std::string GetOrCreateFullPath(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return {};
    std::string absolute = path;
    if (absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        absolute = std::string(cwd) + "/" + path;
    }
    // Resolve "." and ".." by name, as a full-path function does, without touching the disk.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t slash = absolute.find('/', start);
        if (slash == std::string::npos) slash = absolute.size();
        const std::string part = absolute.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string full(parts.empty() ? 1 : 0, '/');
    for (const auto& part : parts) {
        full.push_back('/');
        full += part;
    }
    if (full.size() >= PATH_MAX) return {};
    if (!IsDirectory(full) && CreateDirectoryPath(full) == 0) return {};
    return full;
}

}  // namespace qv
