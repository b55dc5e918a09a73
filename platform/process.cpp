/*
 * Starts other programs from an argument vector and converts such vectors to and from one text of
 * quoted options. SpawnProcess leaves the caller a child to reap with WaitProcess or
 * TryWaitProcess; OpenWithDesktop builds on it and reaps in a thread of its own. SpawnDetached
 * leaves no child behind: it forks twice and learns through a close-on-exec pipe whether the exec
 * worked. The text functions share one quoting rule, so AppendQuoted, UnescapeQuotedValue and the
 * search for a closing quote in RemoveSecretOptions must change together.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/text_codec.h"

extern char** environ;

namespace qv {

unsigned long RaiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}
namespace {

// Signals follow the shell's convention: a child ended by SIGKILL (9) gives 137, which a program
// that exits with 137 by itself gives as well.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool SpawnProcess(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
                  std::string* error) {
    if (argv.empty() || argv[0].empty()) {
        if (error) *error = "no program given";
        errno = EINVAL;
        return false;
    }
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) {
            if (error) *error = "argument holds a NUL byte";
            errno = EINVAL;
            return false;
        }
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    // The child starts with default signal handling and no blocked signals, whatever this
    // process (which ignores SIGPIPE for its sockets) has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const bool search = argv[0].find('/') == std::string::npos;
    pid_t child = -1;
    const int rc = search ? posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ)
                          : posix_spawn(&child, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // errno is set after the message is built, since building it may change errno. On failure pid
    // keeps the caller's value.
    if (rc != 0) {
        if (error) {
            *error = "cannot start " + argv[0] + (workingDir.empty() ? "" : " in " + workingDir) + ": " +
                     std::strerror(rc);
        }
        // posix_spawn answers with its error instead of setting errno; callers report errno.
        errno = rc;
        return false;
    }
    pid = child;
    return true;
}

// A signal caught while waiting only restarts the wait. exitCode is written only when the child
// was reaped, after which its pid must not be waited for again.
bool WaitProcess(pid_t pid, int& exitCode) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
    exitCode = ExitCodeOf(status);
    return true;
}

// The result and running together tell three cases apart: true means the child was reaped and
// exitCode is set; false with running set means it is still at work; false with running clear
// means waitpid failed, for example because the child was reaped before.
bool TryWaitProcess(pid_t pid, int& exitCode, bool& running) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        running = false;
        return false;
    }
    if (r == 0) {
        running = true;
        return false;
    }
    running = false;
    exitCode = ExitCodeOf(status);
    return true;
}

namespace {

// Runs in the forked children: async-signal-safe calls only.
void ReportSpawnFailure(int fd, int stage, int err) {
    // Both numbers go out in one write, which a pipe keeps whole at this size, so the parent gets
    // the full report or none of it.
    const int report[2] = {stage, err};
    ssize_t r;
    do {
        r = ::write(fd, report, sizeof report);
    } while (r < 0 && errno == EINTR);
}

// Runs in the grandchild and ends in execv or _exit, so it never returns into the copy of the
// caller's code. exit would not do here: it would run the caller's exit handlers and flush its
// copied output buffers a second time.
[[noreturn]] void RunDetachedChild(int reportFd, const char* path, char* const* args, const char* folder,
                                   int maxFd) {
    // The signal mask and ignored signals survive an exec, so both are reset here. SIGKILL and
    // SIGSTOP are left out because their handling cannot be changed.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    const int devNull = ::open("/dev/null", O_RDONLY);
    // If the caller had standard input closed, open may return 0 itself; the descriptor is then
    // already in place and must not be closed.
    if (devNull >= 0 && devNull != 0) {
        ::dup2(devNull, 0);
        ::close(devNull);
    }
    // Everything above standard error goes with the exec; the report pipe is close-on-exec
    // already, so its reader sees end-of-file exactly when the program runs.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used when close_range or its flag is not available. Marking the descriptors instead of
        // closing them keeps reportFd usable for a failure report until the exec.
        for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (folder && ::chdir(folder) != 0) {
        ReportSpawnFailure(reportFd, 1, errno);
        ::_exit(127);
    }
    ::execv(path, args);
    ReportSpawnFailure(reportFd, 2, errno);
    ::_exit(127);
}

}  // namespace

int SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDir, int* stage) {
    int unusedStage = 0;
    int& failedStage = stage ? *stage : unusedStage;
    // 3 stands until a step gets further, so each early return below reports a failure before the
    // exec; success or the children's report replaces it.
    failedStage = 3;
    if (argv.empty() || argv[0].empty() || argv[0].front() != '/') return EINVAL;
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return EINVAL;
    }
    if (workingDir.find('\0') != std::string::npos) return EINVAL;
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const char* folder = workingDir.empty() ? nullptr : workingDir.c_str();
    struct rlimit limit {};
    int maxFd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536u) {
        maxFd = static_cast<int>(limit.rlim_cur);
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return err;
    }
    // The middle child only starts a session, forks and exits. That orphans the grandchild, so the
    // caller is left with one short-lived child, which it reaps below.
    if (middle == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            ReportSpawnFailure(pipeFds[1], 3, errno);
            ::_exit(1);
        }
        if (grandchild > 0) ::_exit(0);
        RunDetachedChild(pipeFds[1], args[0], args.data(), folder, maxFd);
    }
    ::close(pipeFds[1]);
    // The parent's own write end is closed by now. Kept open, it would stop the read loop from
    // ever seeing end-of-file after a successful start.
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int report[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof report) {
        const ssize_t r = ::read(pipeFds[0], reinterpret_cast<char*>(report) + got, sizeof report - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(pipeFds[0]);
    if (got == 0) {
        failedStage = 0;
        return 0;
    }
    if (got < sizeof report || report[1] == 0) return EIO;
    failedStage = report[0];
    return report[1];
}

bool OpenWithDesktop(const std::string& target, std::string* error) {
    if (target.empty() || target.front() == '-') {
        if (error) *error = "refused desktop target";
        return false;
    }
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7F) {
            if (error) *error = "refused desktop target";
            return false;
        }
    }
    pid_t pid;
    if (!SpawnProcess({"xdg-open", target}, {}, pid, error)) return false;
    // The thread is there to reap the child, which would otherwise stay a zombie. It copies pid
    // because this function returns before the wait ends.
    std::thread([pid] {
        int code;
        WaitProcess(pid, code);
    }).detach();
    return true;
}

namespace {

// Appends the value between double quotes so that the option splitter gives it back whole:
// its blanks stay inside, a double quote in it (with the backslashes before it) is escaped
// so it can neither end the value nor start another option, and backslashes at its end go
// after the closing quote, where the splitter keeps them as they are.
void AppendQuoted(std::string& text, std::string_view value) {
    std::size_t end = value.size();
    while (end > 0 && value[end - 1] == '\\') --end;
    text.push_back('"');
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = value[i];
        // The n backslashes before the quote are already in the text, and n + 1 more make 2n + 1.
        // For a\"b that is one written and two added, giving a\\\"b.
        if (c == '"') text.append(backslashes + 1, '\\');
        backslashes = c == '\\' ? backslashes + 1 : 0;
        text.push_back(c);
    }
    text.push_back('"');
    text.append(value.substr(end));
}

}  // namespace

std::string BuildCommandText(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text.push_back(' ');
        const std::size_t colon = arg.find(':');
        // The first colon parts the name from the value, so later colons stay in the value:
        // /Name:a:b becomes /Name:"a:b".
        if (!arg.empty() && arg.front() == '/' && colon != std::string::npos) {
            std::string_view value = std::string_view(arg).substr(colon + 1);
            // A value the caller quoted already is taken without its quotes.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            text.append(arg, 0, colon + 1);
            AppendQuoted(text, value);
        } else if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
            AppendQuoted(text, arg);
        } else {
            text += arg;
        }
    }
    return text;
}

std::string UnescapeQuotedValue(std::string_view quoted) {
    std::string out;
    std::size_t i = 0;
    while (i < quoted.size()) {
        if (quoted[i] != '\\') {
            out.push_back(quoted[i++]);
            continue;
        }
        std::size_t run = 0;
        while (i + run < quoted.size() && quoted[i + run] == '\\') ++run;
        // An odd run before a quote is an escape: three backslashes and a quote give one backslash
        // and the quote. Any other run is copied as it is, and a quote after an even run is taken
        // as a plain character by the next round.
        const bool beforeQuote = i + run < quoted.size() && quoted[i + run] == '"';
        if (beforeQuote && run % 2 == 1) {
            out.append(run / 2, '\\');
            out.push_back('"');
            i += run + 1;
        } else {
            out.append(run, '\\');
            i += run;
        }
    }
    return out;
}

std::string RemoveSecretOptions(std::string_view text, const std::vector<std::string>& names) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool atStart = i == 0 || IsBlank(text[i - 1]);
        if (atStart && text[i] == '/') {
            std::size_t nameEnd = i + 1;
            while (nameEnd < text.size() && text[nameEnd] != ':' && !IsBlank(text[nameEnd])) ++nameEnd;
            const std::string_view name = text.substr(i + 1, nameEnd - i - 1);
            bool secret = false;
            for (const auto& n : names) secret = secret || EqualsNoCaseAscii(n, name);
            if (secret) {
                std::size_t end = nameEnd;
                if (end < text.size() && text[end] == ':') {
                    ++end;
                    if (end < text.size() && text[end] == '"') {
                        // The closing quote: a quote after a backslash is part of the value, as
                        // the option splitter reads it (and as BuildCommandText writes it).
                        std::size_t close = text.find('"', end + 1);
                        while (close != std::string_view::npos && text[close - 1] == '\\')
                            close = text.find('"', close + 1);
                        // Without a closing quote the rest of the text is dropped, so no piece of
                        // a cut-off value stays behind.
                        end = close == std::string_view::npos ? text.size() : close + 1;
                    }
                    while (end < text.size() && !IsBlank(text[end])) ++end;
                }
                // Drop one blank beside the option: the one after it, else the one before.
                if (end < text.size()) {
                    // For the name key, "/a:1 /key:2 /b" becomes "/a:1 /b". An option right after
                    // the skipped blank is still recognised, since atStart looks at the input and
                    // not at out.
                    ++end;
                } else if (!out.empty() && IsBlank(out.back())) {
                    out.pop_back();
                }
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace qv
