// How a game module (and the patch library it calls) reads a file below the game folder: by
// the one reader's open (OpenPlainFileIn), as its writes reach it, from the held folder
// without following any link but the player's own (see Folder), and only when it is a plain
// file the player can read. The open never waits, so a pipe, a socket or a device put at a
// game file's name is refused at once instead of holding the run with the folder locked;
// another user's link reads as a file that is not there to be read, never through. What was
// refused and why is said by the caller in one sentence (DescribeReadRefusal), so the run
// names the file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace qv::gamemodule {

// The descriptor of the plain file relative below game, or -1 with errno: ENOENT nothing
// there, else the cause OpenPlainFileIn names (ELOOP / ENOTDIR a link refused on its way,
// EISDIR a folder, EINVAL a pipe, a socket or a device, EACCES a file the player cannot read).
inline int OpenGameFile(const qv::Folder& game, std::string_view relative) {
    if (!game.Valid()) {
        errno = ENOENT;  // no folder held: nothing there to be read
        return -1;
    }
    const qv::ReadOpen opened = qv::OpenPlainFileIn(game, relative);
    errno = opened.err;
    return opened.fd;
}

// Reads the whole file fd from its start (pread: its position is kept); false past maxBytes
// or on a failed read.
inline bool ReadOpenGameFile(int fd, std::string& out, std::uint64_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return false;
    out.clear();
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes) return false;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// Why the read of relative below game (err from OpenGameFile) was refused: the file, or the
// link that stood in its way, by its full path, and the sentence for the run's log.
struct ReadRefusal {
    std::string file;
    std::string text;  // "Cannot read <file>: <why>"
};
inline ReadRefusal DescribeReadRefusal(const qv::Folder& game, std::string_view relative, int err) {
    ReadRefusal r;
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
        r.file = qv::FindLinkOnPath(game, relative);
        if (!r.file.empty()) {
            r.text = "Cannot read through " + r.file +
                     ": a symbolic link that is not the player's own, or made after the update began";
            return r;
        }
    }
    r.file = game.Path() + "/" + std::string(relative);
    r.text = "Cannot read " + r.file + ": " + (err == EINVAL ? "not a plain file" : std::strerror(err != 0 ? err : EIO));
    return r;
}

// The mode a new file gets (0644 less the process's umask), for a file staged private
// (0600) that takes no other file's place.
inline unsigned NewFileMode() {
    unsigned mask = 022;
    // path-text: /proc, the process's own umask; no game folder
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8)) & 0777;
                break;
            }
        }
        std::fclose(f);
    }
    return 0644 & ~mask;
}

// Gives the staged file fresh (made 0600) the mode it keeps once placed at target: target's
// own when a plain file is there, else that of a new file; a shared install's group keeps
// its access (SetPlacedModeIn).
inline bool ModeForPlacing(const qv::Folder& game, std::string_view target, std::string_view fresh) {
    return qv::SetPlacedModeIn(game, target, fresh, static_cast<int>(NewFileMode()));
}

// Makes the staged file relative below game: private (0600) until placed, never through a
// link, nothing there before. Whatever is at its name is a leftover or damage (a pipe, a
// socket, a folder however deep, anyone's link) and goes through the held folder first
// (ClearNameIn), never opened; the file is then made new, so nothing put there meanwhile is
// written either. Opened for reading too, so what was written is read back through this
// descriptor. nullptr with errno.
inline FILE* MakeStagedFile(const qv::Folder& game, std::string_view relative) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        if (!qv::ClearNameIn(game, relative)) return nullptr;
        fd = qv::OpenFileIn(game, relative, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST) return nullptr;
    }
    fd = qv::KeepIfPlain(fd);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

}  // namespace qv::gamemodule
