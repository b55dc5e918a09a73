/*
 * Supports tests with child processes, loopback ports, temporary files and settings that are
 * undone at scope end. The helpers that wrap a command line only build a new argument list, which
 * the caller then hands to one of the starting functions. Children started without waiting are
 * collected through waitChild, whereas runCommand feeds, drains and reaps its own. Environment,
 * default thread attributes, signal handling and port reservations belong to the whole process, so
 * tests sharing a process share them too.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvtest {

// Raises the default stack size to 2^50 bytes, more than a usual 47-bit user address space can
// map, so new threads with default attributes (std::thread among them) cannot be created. Running
// threads and threads given their own stack size are unaffected.
ThreadStartsFail::ThreadStartsFail() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) throw std::runtime_error("pthread_getattr_default_np");
    ::pthread_attr_getstacksize(&attr, &m_stackSize);
    const bool set = ::pthread_attr_setstacksize(&attr, size_t{1} << 50) == 0 && ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    if (!set) throw std::runtime_error("pthread_setattr_default_np");
}

// Reads the current defaults again and puts back only the stack size, so other attributes changed
// meanwhile stay as they are.
ThreadStartsFail::~ThreadStartsFail() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ::pthread_attr_setstacksize(&attr, m_stackSize);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the file system's
    // root.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest-XXXXXX";
    // mkdtemp replaces the X's in place, hence a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (predicate()) return true;
        // One last check catches a condition that came true after the check above; a zero deadline
        // therefore still evaluates the predicate.
        if (std::chrono::steady_clock::now() >= end) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    if (argv.empty()) return result;
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC closes the original pipe ends in the child, while its copies at 0, 1 and 2 stay
    // open because dup2 clears the flag. Without it the child would hold the write end of its own
    // input and never see that input end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH and returns an error number instead of setting errno. Passing environ lets the
    // child see what ScopedEnv has set.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: while it held a write end of an output, reading that
    // output would never reach its end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "cannot start " + argv[0];
        return result;
    }
    // Feed input and drain both outputs together so neither side blocks.
    size_t written = 0;
    // Closing at once lets a child that reads its input see the end of it; -1 marks the pipe as
    // closed for the loop.
    if (input.empty()) { close(inPipe[1]); inPipe[1] = -1; }
    // Writing to a child that has already exited then fails with EPIPE instead of killing the
    // test. This holds for the whole process and remains after the return.
    signal(SIGPIPE, SIG_IGN);
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen || inPipe[1] >= 0) {
        // Only open ends are polled, packed from slot 0: once stdout has ended, stderr takes slot
        // 0 and the input slot 1. An index of -1 means not polled this round.
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; iOut = n++; }
        if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; iErr = n++; }
        if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; iIn = n++; }
        if (poll(fds, n, -1) < 0) break;
        // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
        // read that returns 0 is what ends this side.
        if (iOut >= 0 && fds[iOut].revents) {
            ssize_t r = read(outPipe[0], buf, sizeof buf);
            if (r > 0) result.out.append(buf, r); else outOpen = false;
        }
        if (iErr >= 0 && fds[iErr].revents) {
            ssize_t r = read(errPipe[0], buf, sizeof buf);
            if (r > 0) result.err.append(buf, r); else errOpen = false;
        }
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += w;
            // A failed write ends the feeding but not the run: a child may exit without reading
            // its input, and its output still counts.
            if (w <= 0 || written == input.size()) { close(inPipe[1]); inPipe[1] = -1; }
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    // Reached once both outputs have ended, so a grandchild that keeps one open also delays the
    // return.
    waitpid(pid, &status, 0);
    // Exit codes are 0 to 255, so -1 sets apart a child ended by a signal.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

pid_t spawnChild(const std::vector<std::string>& argv) {
    // The vector is made before the fork: a child of a threaded test allocates nothing.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(args[0], args.data());
        // 127 is the code shells use for a command not found. _exit skips the exit handlers and
        // stdio buffers copied from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

// Returns the raw wait status, not the exit code: a child that exits with 1 yields 256 on Linux,
// so callers need WIFEXITED and WEXITSTATUS. -1 means that the deadline passed or the wait failed.
int waitChild(pid_t pid, std::chrono::milliseconds deadline) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie.
    waitpid(pid, &status, 0);
    return -1;
}

// The child takes the lock, runs then() while holding it and sends its result as one line, so a
// reported holder had the lock before the caller goes on. With stay the child lives until the
// caller kills and reaps it.
FlockHolder holdFlockInChild(const std::filesystem::path& file, const std::function<std::string()>& then,
                             bool stay) {
    FlockHolder holder;
    // Closed on exec, so that a program the child starts keeps no end open: the child's
    // end without its line reads as the end of the pipe.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return holder;
    holder.pid = ::fork();
    if (holder.pid == 0) {
        ::close(ready[0]);
        // Opened without O_CLOEXEC: a program started by then() can inherit the descriptor, and
        // the lock lasts until the last copy of it is closed.
        const int fd = ::open(file.c_str(), O_RDWR);
        // LOCK_NB makes a lock held elsewhere fail at once; the child exits without a line and the
        // parent sees the pipe end.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
        const std::string line = then() + "\n";
        if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
        if (!stay) _exit(0);
        // pause returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string got;
    // One deadline covers the whole line; each poll gets only the time left, so a line arriving in
    // pieces does not extend it.
    const auto end = std::chrono::steady_clock::now() + kPatientWait;
    while (holder.pid > 0 && got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{ready[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    // Only a complete line counts as a report, and text after its first newline is dropped.
    if (const size_t newline = got.find('\n'); newline != std::string::npos) {
        holder.reported = true;
        holder.report = got.substr(0, newline);
    }
    return holder;
}

bool reachableBy(uid_t uid, const std::filesystem::path& path, int mode) {
    // Without root no other user can be taken on, so the answer for another uid is false.
    if (geteuid() != 0) return uid == geteuid() && access(path.c_str(), mode) == 0;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Done in a child because giving up root cannot be undone. The user id goes last, since
        // changing the groups still needs root; uid also serves as the group id. A failed step
        // exits with 2, which reads as not reachable.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    const int status = waitChild(pid);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv can invalidate the pointer; m_had tells an empty
    // variable from an unset one. Nested scopes on one name must end in reverse order.
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
    else unsetenv(m_name.c_str());
}

bool haveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

namespace {

// The low end of the kernel's range for the local ports of outgoing connections.
unsigned EphemeralPortsFrom() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    // Keeps the draw range from 16384 to low - 1 non-empty: a range starting at 1024, or one that
    // cannot be read, is taken as 32768.
    if (!(range >> low) || low <= 16384) low = 32768;
    return low;
}

bool LoopbackPortIsFree(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // SO_REUSEADDR is left out, so a port with old connections in TIME_WAIT counts as taken. The
    // socket is closed without listening, which leaves the port open for the caller's own bind.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

// Reserves the port for this process's life: an abstract socket name per port, which the
// kernel lets only one process hold and frees when it ends. Without it two tests running at
// once (or two draws of one test) may be handed one port before either binds it. True also
// when no name can be made at all (the bind check alone decides then).
bool ReservePort(uint16_t port) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "qvtest-loopback-port-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The leading zero byte from the initializer makes the name abstract, and every byte within
    // the length belongs to such a name. Port 20000 has a 26-byte name, so the length is 2 + 1 +
    // 26 = 29 on Linux.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd);
        return false;
    }
    return true;  // held open until the process ends
}

}  // namespace

// Drawn below the ephemeral range: a port the kernel handed out there is free only until
// the next outgoing connection of any process on the machine takes it as its local port,
// which, with many tests connecting at once, happens between the draw and the bind.
uint16_t freeLoopbackPort() {
    // Mixing in the process id gives tests started together different sequences even if
    // random_device gave them equal values.
    static std::mt19937 draw(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::random_device{}()));
    static std::mutex drawLock;
    const unsigned high = EphemeralPortsFrom() - 1;
    std::uniform_int_distribution<unsigned> ports(16384, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port;
        {
            // The generator is shared by all threads and has no locking of its own.
            std::lock_guard<std::mutex> lock(drawLock);
            port = static_cast<uint16_t>(ports(draw));
        }
        // The reservation also refuses a port this process drew before, since its own socket still
        // holds the name. A port reserved but found busy stays reserved, and the loop draws
        // another.
        if (ReservePort(port) && LoopbackPortIsFree(port)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

// Port 0 lets the kernel choose, and getsockname then tells which port it was. The caller owns the
// returned descriptor; on failure boundPort is left untouched.
int listenLoopback(uint16_t port, uint16_t& boundPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Allows a fixed port to be bound again while connections of an earlier server on it are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    boundPort = ntohs(address.sin_port);
    return fd;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    // An empty file only sets the fail state of ss; the result is then an empty string, not an
    // error.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool MakeSocketFile(const std::filesystem::path& path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // Leaves room for the terminating zero: with Linux's 108-byte sun_path the longest path is 107
    // bytes.
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Binding creates the file, and closing the socket does not remove it. An existing path makes
    // the bind fail.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

std::string nestedXml(int depth, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    s += inner;
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

std::string xmlFuzzCase(const std::string& name) {
    return readFile(std::filesystem::path(QV_SOURCE_DIR) / "common/util/tests/fuzz-cases" / name);
}

// The standard fixes this generator's output, so a seed gives the same bytes on every run.
std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v = gen();
        std::memcpy(&data[i], &v, 8);
    }
    // The tail takes the low bytes of one more draw: size 20 uses two whole words and 4 bytes of a
    // third.
    for (uint64_t v = gen(); i < size; ++i, v >>= 8) data[i] = static_cast<char>(v);
    return data;
}

std::string sha1sumOf(const std::filesystem::path& path) {
    CommandResult r = runCommand({"sha1sum", path.string()});
    if (r.exitCode != 0 || r.out.size() < 40) throw std::runtime_error("sha1sum failed");
    // The output starts with the 40 hex digits of the hash, followed by the file name.
    return r.out.substr(0, 40);
}

std::vector<std::string> underMemoryChecker(std::vector<std::string> argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Programs built with these sanitizers do not run under valgrind, and they carry their own
    // checks.
    return argv;
#else
    if (!haveProgram("valgrind")) return argv;
    // Without --error-exitcode valgrind passes on the program's own code, and errors it found
    // would not show in the result.
    std::vector<std::string> checked = {"valgrind", "-q", "--error-exitcode=" + std::to_string(kMemoryCheckerFound)};
    checked.insert(checked.end(), argv.begin(), argv.end());
    return checked;
#endif
}

namespace {

// argv run with the test double at library preloaded.
std::vector<std::string> withPreloaded(const std::filesystem::path& library, const std::vector<std::string>& argv) {
    std::string preload = library.string();
#ifdef QV_ASAN_RUNTIME
    // The AddressSanitizer runtime must come first among the loaded libraries, or it stops the
    // program at its start.
    preload = std::string(QV_ASAN_RUNTIME) + ":" + preload;
#endif
    // Going through env sets the variable for the command and its children only, not for the test
    // process.
    std::vector<std::string> out{"env", "LD_PRELOAD=" + preload};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

std::vector<std::string> withoutFolderLocks(const std::vector<std::string>& argv) {
    return withPreloaded(testBinPath("qv_no_folder_locks.so"), argv);
}

std::vector<std::string> withFolderSwappedAtLock(const std::vector<std::string>& argv) {
    return withPreloaded(testBinPath("qv_swap_folder_at_lock.so"), argv);
}

// The library looks for its settings beside itself, so each run gets its own copy in scratch. Runs
// that overlap need different scratch folders, and the folder must last until the program has read
// its settings.
std::vector<std::string> withFolderSwappedDuringRun(const std::vector<std::string>& argv, const std::string& folder,
                                                    const std::string& linkTo, const std::string& when,
                                                    const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    const std::filesystem::path library = scratch / "qv_swap_folder_during_run.so";
    std::filesystem::copy_file(testBinPath("qv_swap_folder_during_run.so"), library,
                               std::filesystem::copy_options::overwrite_existing);
    // The library reads these by position, one per line, so none of the three may contain a
    // newline.
    writeFile(scratch / "swap-during-run.conf", folder + "\n" + linkTo + "\n" + when + "\n");
    return withPreloaded(library, argv);
}

std::filesystem::path binPath(const std::string& name) {
    return std::filesystem::path(QV_BINARY_DIR) / "bin" / name;
}

std::filesystem::path testBinPath(const std::string& name) {
    return std::filesystem::path(QV_BINARY_DIR) / "test-bin" / name;
}

void copyInto(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files) {
    std::filesystem::create_directories(folder);
    for (const auto& file : files) {
        // Only the file name is kept: of two sources with the same name, the later one replaces
        // the earlier.
        std::filesystem::copy_file(file, folder / file.filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace qvtest
