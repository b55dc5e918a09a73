// One launcher per instance name and user: an flock'ed lock file and an AF_UNIX stream
// socket, both named after the instance name, in the user's runtime folder
// ($XDG_RUNTIME_DIR, else <home>/.cache/qvlauncher, else /tmp/qvlauncher-<uid>, each made
// 0700 and checked to be ours).
//
// The first instance holds the lock for its whole life and answers on the socket; a second
// start connects and asks in one line of text per request:
//   "MODE\n"        -> "Normal\n", "Mini\n" or "None\n" (the first one's window mode)
//   "CLOSE 22051\n" -> "OK\n" (the first one closes without asking the user)
//   "RAISE\n"       -> "OK\n" (the first one brings its window to the front)
// Both sides check the other's uid with SO_PEERCRED; a connection from another user is
// closed without an answer, and a server run by another user is not talked to.
//
// Everything runs on the user-interface thread: the server's descriptor is watched by the
// program's main loop, which calls ServeOne when it is readable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace qv::launcher {

inline constexpr int kCloseByNewInstance = 22051;

inline constexpr const char* kSharedInstanceBase = "/tmp";

// The folder for the lock and the socket, the first usable of: $XDG_RUNTIME_DIR,
// InstanceFolderIn(the home folder of the user database), InstanceFolderInShared(/tmp).
// Each is used only when it is a directory owned by us without access for others. False
// with the reasons when none is: the launcher then starts without the hand-over to a
// running one (another user who made our name in /tmp first costs no more than that).
bool InstanceRuntimeDir(std::string& dir, std::string& error);
// <home>/.cache/qvlauncher, made 0700 where missing and checked as the runtime folder is.
bool InstanceFolderIn(std::string home, std::string& dir, std::string& error);
// <base>/qvlauncher-<uid>, made 0700 where missing and checked as the runtime folder is;
// only in a base where others cannot rename or remove it (sticky where others may write,
// owned by root or us).
bool InstanceFolderInShared(std::string base, std::string& dir, std::string& error);

// What the first instance does on a request. Mode: "Normal", "Mini" or "" (no frame yet).
struct InstanceRequests {
    std::function<std::string()> mode;
    std::function<void(int code)> close;
    std::function<void()> raise;
};

// The first instance's side.
class InstanceServer {
public:
    InstanceServer() = default;
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Takes the lock <dir>/<name>.lock without waiting. False with busy = true when another
    // process holds it; false with an error text on any other failure.
    bool Lock(const std::string& dir, const std::string& name, bool& busy, std::string& error);
    // Binds and listens on <dir>/<name>.sock (a stale socket file is replaced: the lock
    // proves nobody serves it). Only after Lock.
    bool Listen(std::string& error);
    // Binds to an explicit socket path without the lock (tests).
    bool ListenAt(const std::string& socketPath, std::string& error);
    // Stops answering and removes the socket while the lock is kept: from the end of the
    // message loop a second start finds nobody to ask at once, instead of waiting out its
    // time limit on a socket nobody serves.
    void StopListening();

    int ListenFd() const { return m_listenFd; }
    const std::string& SocketPath() const { return m_socketPath; }
    // Accepts one waiting connection, reads its request line (bounded, within a short time
    // limit for the whole line, so neither a silent nor a trickling client can hang the
    // interface) and answers it. False when no connection was waiting or it was refused.
    bool ServeOne(const InstanceRequests& handlers);
    // The time a request line may take, 2 s unless set (tests shorten it).
    void SetRequestTimeLimit(std::chrono::milliseconds limit) { m_requestTimeLimit = limit; }
    // Connections refused because they came from another user.
    int RefusedPeers() const { return m_refusedPeers; }

private:
    int m_lockFd = -1;
    int m_listenFd = -1;
    std::string m_dir;
    std::string m_name;
    std::string m_socketPath;
    int m_refusedPeers = 0;
    std::chrono::milliseconds m_requestTimeLimit{2000};
};

// The second instance's side: one request per connection. False when nobody answers
// (no server, not our user, no answer within the time limit).
bool SendInstanceRequest(const std::string& socketPath, const std::string& request, std::string& answer);

// True when another process holds <dir>/<name>.lock right now.
bool IsInstanceLocked(const std::string& dir, const std::string& name);
// <dir>/<name>.sock, where the lock holder answers.
std::string InstanceSocketPath(const std::string& dir, const std::string& name);

// What a second start does about a running first instance.
enum class SecondStart {
    kRunAlone,        // no first instance: go on as the only one
    kEndSilently,     // the first has no window, or does not answer
    kShowRunning,     // the first shows its full window: message, raise it, end
    kWaitForClose,    // the first is compact: it was asked to close; wait for it
};
SecondStart DecideSecondStart(const std::string& socketPath, bool locked);

// The waiting dialog's clock: ticks of 1000 ms, at most 10. Tick() is called on each timer
// tick; the text shows 10 - ticks seconds left.
class CloseWaiter {
public:
    enum class Result { kWaiting, kClosed, kTimedOut };
    static constexpr int kTimerId = 1;
    static constexpr int kPeriodMs = 1000;
    static constexpr int kMaxTicks = 10;

    // stillThere: whether the first instance is still to be waited for (it holds its lock
    // and has not gone back to its full window).
    explicit CloseWaiter(std::function<bool()> stillThere) : m_stillMini(std::move(stillThere)) {}
    // At the dialog's start: kClosed at once when the first is no longer to be waited for.
    Result Start();
    Result Tick();
    // The seconds the remaining-time text shows now (10 at the start and after the first
    // tick, so the wait gives up on the eleventh tick).
    int SecondsShown() const { return m_shown; }

private:
    std::function<bool()> m_stillMini;
    int m_ticks = 0;
    int m_shown = kMaxTicks;
};

}  // namespace qv::launcher
