#include "launcher/ui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/files.h"
#include "platform/sockets.h"

namespace qv::launcher {
namespace {

constexpr std::chrono::milliseconds kIoTimeLimit{2000};
constexpr std::size_t kMaxLine = 64;
// Tries of the lock 5 ms apart before it counts as held (a look at it lasts microseconds).
constexpr int kLockTries = 20;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    return cred.uid == getuid();
}

// Reads one line of at most kMaxLine bytes within timeLimit for the whole line: a client
// that trickles its bytes cannot hold the caller (the user-interface thread) any longer than
// a silent one.
bool ReadLine(int fd, std::string& line, std::chrono::milliseconds timeLimit = kIoTimeLimit) {
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    while (line.size() < kMaxLine) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
    return false;
}

bool SendLine(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size(), std::chrono::steady_clock::now() + kIoTimeLimit);
}

bool CheckOwnFolder(const std::string& dir, std::string& error) {
    struct stat st{};
    // path-text: the user's runtime folder, checked to be his; no game folder
    if (lstat(dir.c_str(), &st) != 0) {
        error = Errno(dir.c_str());
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = dir + ": a symbolic link, not followed";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": not a folder";
        return false;
    }
    if (st.st_uid != getuid()) {
        error = dir + ": belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return false;
    }
    // Our own folder that others may enter is refused as it stands, never mended: its mode
    // is the player's choice (as ssh and tmux refuse such a folder rather than chmod it), and
    // a lock and socket there would be open to whoever the mode lets in.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = dir + ": this user's folder is open to others (mode " + mode + "); used only at mode 0700";
        return false;
    }
    return true;
}

std::string LockPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".lock"; }

}  // namespace

namespace {

// The home folder the user database names (not $HOME, which any caller's environment can
// point elsewhere); false when it names none.
bool HomeOfUser(std::string& home) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return false;
    home = found->pw_dir;
    return true;
}

// A folder where others may make names keeps ours only when they cannot rename or remove
// what is not theirs (the sticky bit, as /tmp), and only when nobody but root or us can
// change that.
bool SharedBaseHoldsOurNames(const std::string& base, std::string& error) {
    struct stat st{};
    // path-text: the user's runtime folder, checked to be his; no game folder
    if (lstat(base.c_str(), &st) != 0) {
        error = Errno(base.c_str());
        return false;
    }
    if (!OnlyRootOrOwnerCanReplaceIn(st, getuid())) {
        error = base + ": others could replace a folder made there";
        return false;
    }
    return true;
}

}  // namespace

bool InstanceRuntimeDir(std::string& dir, std::string& error) {
    // The first folder that is usable wins; a later one is only a fallback, so a player
    // whose runtime or home folder cannot hold the lock still starts.
    std::string reasons;
    auto note = [&reasons](const std::string& why) {
        if (!reasons.empty()) reasons += "; ";
        reasons += why;
    };
    std::string why;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        dir = xdg;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (CheckOwnFolder(dir, why)) return true;
        note(why);
    }
    std::string home;
    if (!HomeOfUser(home)) {
        note("the user database names no home folder");
    } else if (InstanceFolderIn(home, dir, why)) {
        return true;
    } else {
        note(why);
    }
    if (InstanceFolderInShared(kSharedInstanceBase, dir, why)) return true;
    note(why);
    dir.clear();
    error = "no folder for the instance lock: " + reasons;
    return false;
}

bool InstanceFolderIn(std::string home, std::string& dir, std::string& error) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    const std::string cache = (home == "/" ? std::string() : home) + "/.cache";
    dir = cache + "/qvlauncher";
    for (const std::string& folder : {cache, dir}) {
        // path-text: the user's runtime folder, made 0700; no game folder
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = Errno(folder.c_str());
            return false;
        }
    }
    return CheckOwnFolder(dir, error);
}

bool InstanceFolderInShared(std::string base, std::string& dir, std::string& error) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!SharedBaseHoldsOurNames(base, error)) return false;
    dir = (base == "/" ? std::string() : base) + "/qvlauncher-" + std::to_string(getuid());
    // path-text: the user's runtime folder, made 0700; no game folder
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Errno(dir.c_str());
        return false;
    }
    // Made by another user first (or a link planted there): not ours, never used.
    return CheckOwnFolder(dir, error);
}

InstanceServer::~InstanceServer() {
    StopListening();
    if (m_lockFd >= 0) close(m_lockFd);
}

void InstanceServer::StopListening() {
    if (m_listenFd < 0) return;
    close(m_listenFd);
    m_listenFd = -1;
    // Only the lock holder owns the socket file's name.
    // path-text: the instance's socket in the user's runtime folder; no game folder
    if (m_lockFd >= 0 && !m_socketPath.empty()) unlink(m_socketPath.c_str());
}

bool InstanceServer::Lock(const std::string& dir, const std::string& name, bool& busy, std::string& error) {
    busy = false;
    const std::string path = LockPath(dir, name);
    // path-text: the instance's lock file in the user's runtime folder; no game folder
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = Errno(path.c_str());
        return false;
    }
    // IsInstanceLocked holds a shared lock for an instant while it looks: a refusal is taken
    // for a holder only once it lasts beyond such a look.
    int tries = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && ++tries < kLockTries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        busy = errno == EWOULDBLOCK;
        error = Errno(path.c_str());
        close(fd);
        return false;
    }
    m_lockFd = fd;
    m_dir = dir;
    m_name = name;
    return true;
}

bool InstanceServer::Listen(std::string& error) {
    if (m_lockFd < 0) {
        error = "the instance lock is not held";
        return false;
    }
    // Bound and listening under a temporary name first, then renamed into place, so a second
    // start never finds the name before the socket takes connections.
    const std::string path = InstanceSocketPath(m_dir, m_name);
    const std::string fresh = path + ".new";
    // path-text: the instance's socket in the user's runtime folder; no game folder
    unlink(fresh.c_str());
    if (!ListenAt(fresh, error)) return false;
    // path-text: the instance's socket in the user's runtime folder; no game folder
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        error = Errno(path.c_str());
        // path-text: the instance's socket in the user's runtime folder; no game folder
        unlink(fresh.c_str());
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_socketPath = path;
    return true;
}

bool InstanceServer::ListenAt(const std::string& socketPath, std::string& error) {
    sockaddr_un addr{};
    if (!MakeAddress(socketPath, addr)) {
        error = socketPath + ": path too long for a socket";
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = Errno("socket");
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        error = Errno(socketPath.c_str());
        close(fd);
        return false;
    }
    m_listenFd = fd;
    m_socketPath = socketPath;
    return true;
}

bool InstanceServer::ServeOne(const InstanceRequests& handlers) {
    if (m_listenFd < 0) return false;
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    bool served = false;
    std::string line;
    if (!PeerIsUs(fd)) {
        ++m_refusedPeers;
    } else if (ReadLine(fd, line, m_requestTimeLimit)) {
        if (line == "MODE") {
            std::string mode = handlers.mode ? handlers.mode() : std::string();
            if (mode != "Normal" && mode != "Mini") mode = "None";
            served = SendLine(fd, mode + "\n");
        } else if (line == "CLOSE " + std::to_string(kCloseByNewInstance)) {
            served = SendLine(fd, "OK\n");
            if (handlers.close) handlers.close(kCloseByNewInstance);
        } else if (line == "RAISE") {
            served = SendLine(fd, "OK\n");
            if (handlers.raise) handlers.raise();
        } else {
            SendLine(fd, "ERR\n");
        }
    }
    close(fd);
    return served;
}

bool SendInstanceRequest(const std::string& socketPath, const std::string& request, std::string& answer) {
    answer.clear();
    sockaddr_un addr{};
    if (!MakeAddress(socketPath, addr)) return false;
    // Non-blocking: a first instance that no longer accepts (its backlog full) makes connect
    // fail at once with EAGAIN instead of holding the caller without end.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 && PeerIsUs(fd) &&
              SendLine(fd, request + "\n") && ReadLine(fd, answer);
    close(fd);
    return ok;
}

std::string InstanceSocketPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".sock"; }

bool IsInstanceLocked(const std::string& dir, const std::string& name) {
    const std::string path = LockPath(dir, name);
    // path-text: the instance's lock file in the user's runtime folder; no game folder
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

SecondStart DecideSecondStart(const std::string& socketPath, bool locked) {
    if (!locked) return SecondStart::kRunAlone;
    std::string mode;
    if (!SendInstanceRequest(socketPath, "MODE", mode)) return SecondStart::kEndSilently;
    if (mode == "Normal") return SecondStart::kShowRunning;
    if (mode == "Mini") {
        std::string ok;
        if (!SendInstanceRequest(socketPath, "CLOSE " + std::to_string(kCloseByNewInstance), ok) || ok != "OK")
            return SecondStart::kEndSilently;
        return SecondStart::kWaitForClose;
    }
    return SecondStart::kEndSilently;
}

CloseWaiter::Result CloseWaiter::Start() {
    m_ticks = 0;
    m_shown = kMaxTicks;
    return m_stillMini() ? Result::kWaiting : Result::kClosed;
}

CloseWaiter::Result CloseWaiter::Tick() {
    const bool mini = m_stillMini();
    if (m_ticks < kMaxTicks && mini) {
        m_shown = kMaxTicks - m_ticks;
        ++m_ticks;
        return Result::kWaiting;
    }
    if (!mini) return Result::kClosed;
    return Result::kTimedOut;
}

}  // namespace qv::launcher
