// A game folder swapped during a run, for the programs under test: loaded with LD_PRELOAD, at
// one chosen moment the folder named in its settings is renamed to "<folder>.held" and a
// symbolic link to another folder put at its name, as a user who owns the folder's parent
// could do while another user's run is under way. The settings are the file
// "swap-during-run.conf" beside this library (the test puts a copy of it in a folder of its
// own): three lines, the folder, the link's target and the moment. The moment is "lock" (once
// the first exclusive flock on a game folder's lock file has succeeded), or a path ending:
// right after the first folder made (mkdir, mkdirat) or file renamed into place (rename,
// renameat) whose path ends so. Only the first such moment of a process swaps; without the
// settings nothing is swapped.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "folder_lock_preload.h"

namespace {

std::atomic<bool> g_swapped{false};

struct Settings {
    std::string folder;
    std::string linkTo;
    std::string when;
};

// Read once, from the file beside this library; empty fields where it is missing.
const Settings& TheSettings() {
    static const Settings settings = [] {
        Settings read;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&TheSettings), &info) == 0 || info.dli_fname == nullptr) return read;
        std::string file = info.dli_fname;
        file = file.substr(0, file.rfind('/') + 1) + "swap-during-run.conf";
        std::ifstream in(file);
        if (!std::getline(in, read.folder) || !std::getline(in, read.linkTo) || !std::getline(in, read.when)) {
            return Settings();
        }
        return read;
    }();
    return settings;
}

// The moment asked for, or nullptr when nothing is to be swapped.
const char* When() {
    const Settings& settings = TheSettings();
    return settings.when.empty() ? nullptr : settings.when.c_str();
}

// The path a descriptor-relative name stands for (the folder's current path).
std::string PathAt(int dirFd, const char* name) {
    if (name == nullptr) return {};
    if (name[0] == '/' || dirFd == AT_FDCWD) return name;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return name;
    target[n] = '\0';
    return std::string(target) + "/" + name;
}

void Swap() {
    const Settings& settings = TheSettings();
    if (settings.folder.empty() || settings.linkTo.empty() || g_swapped.exchange(true)) return;
    const std::string held = settings.folder + ".held";
    if (std::rename(settings.folder.c_str(), held.c_str()) == 0) ::symlink(settings.linkTo.c_str(), settings.folder.c_str());
}

// After a call that succeeded on path: the swap when the moment asked for is a path ending
// that path has.
void AfterMade(int result, const std::string& path) {
    const char* when = When();
    if (result != 0 || when == nullptr || std::strcmp(when, "lock") == 0 || g_swapped.load()) return;
    const std::size_t n = std::strlen(when);
    if (path.size() >= n && path.compare(path.size() - n, n, when) == 0) Swap();
}

template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int flock(int fd, int operation) {
    const char* when = When();
    const bool folderLock = when != nullptr && std::strcmp(when, "lock") == 0 && (operation & LOCK_EX) != 0 &&
                            qvpreload::IsFolderLock(fd, nullptr);
    const int result = qvpreload::RealFlock(fd, operation);
    const int err = errno;
    if (result == 0 && folderLock) Swap();
    errno = err;
    return result;
}

__attribute__((visibility("default"))) int mkdirat(int dirFd, const char* name, mode_t mode) {
    static const auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    const int result = next(dirFd, name, mode);
    const int err = errno;
    AfterMade(result, PathAt(dirFd, name));
    errno = err;
    return result;
}

__attribute__((visibility("default"))) int mkdir(const char* name, mode_t mode) {
    static const auto next = Next<int (*)(const char*, mode_t)>("mkdir");
    const int result = next(name, mode);
    const int err = errno;
    AfterMade(result, PathAt(AT_FDCWD, name));
    errno = err;
    return result;
}

__attribute__((visibility("default"))) int renameat(int fromFd, const char* from, int toFd, const char* to) {
    static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = next(fromFd, from, toFd, to);
    const int err = errno;
    AfterMade(result, PathAt(toFd, to));
    errno = err;
    return result;
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    const int result = next(from, to);
    const int err = errno;
    AfterMade(result, PathAt(AT_FDCWD, to));
    errno = err;
    return result;
}

}  // extern "C"
