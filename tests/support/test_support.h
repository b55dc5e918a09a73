// Small helpers every test program may use: a sandbox folder per test, waiting on a
// predicate instead of sleeping, running an outside tool with an argument vector,
// a free loopback port, and whole-file reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace qvtest {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// While it lives, every new thread of this process fails to start (its default stack is
// made larger than the address space): for testing what a program does when it cannot get
// a thread. Make the threads a test needs before.
class ThreadStartsFail {
public:
    ThreadStartsFail();
    ~ThreadStartsFail();
    ThreadStartsFail(const ThreadStartsFail&) = delete;
    ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

private:
    size_t m_stackSize = 0;
};

// The bound of every wait for something that is bound to happen: a child started, its port
// file written, a socket answering, a window mapped or a frame drawn, a child ended. A loaded
// machine stretches a second of work to a minute (two cores at a load of 40), and a wait that
// holds returns the moment it holds, so the bound costs nothing but a failing test's time.
// A wait whose expiry is the outcome under test (nothing may happen within a while) keeps its
// own short bound, or a manual clock.
inline constexpr std::chrono::seconds kPatientWait{120};

// Polls the predicate every few milliseconds until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = kPatientWait);

struct CommandResult {
    int exitCode = -1;  // -1 when the program could not be started or was killed
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs argv[0] (looked up on PATH) with the argument vector, never through a shell.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// Starts argv[0] (looked up on PATH) with the argument vector in a child of its own, never
// through a shell, and returns at once: its pid (-1 when fork failed). Pair it with waitChild.
pid_t spawnChild(const std::vector<std::string>& argv);

// Waits up to the deadline for a child of this process to end, then kills and reaps it: a
// test never hangs on a child that nothing will end. Returns the wait status, or -1 when the
// child had to be killed (or was not this process's child).
int waitChild(pid_t pid, std::chrono::milliseconds deadline = kPatientWait);

// A child process that took an exclusive flock on a file through a descriptor of its own,
// opened for reading and writing and left open across exec (so the programs it starts hold
// the lock too), then ran `then` and sent back the text it returned (waited for up to
// kPatientWait); after that it ends (status 0), or with `stay` waits until it is killed.
// `then` may _exit the child instead.
struct FlockHolder {
    pid_t pid = -1;         // -1 when fork failed
    bool reported = false;  // it took the lock and `then` returned: its text is `report`
    std::string report;
};
FlockHolder holdFlockInChild(const std::filesystem::path& file, const std::function<std::string()>& then,
                             bool stay);

// True when the user can reach the path with the access mode (X_OK: run it, R_OK: read it):
// every folder on its way searchable by that user. Checked from a child that has become the
// user, so it needs root; a checkout in a folder only root can enter (a home folder of mode
// 0700) is out of another user's reach.
bool reachableBy(uid_t uid, const std::filesystem::path& path, int mode = X_OK);

// Sets an environment variable (value null: unsets it) for one scope and puts the old value
// back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

// True when the program is found on PATH.
bool haveProgram(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago and that no other call, in this
// process or another, hands out while this process runs.
uint16_t freeLoopbackPort();

// A listening TCP socket on 127.0.0.1:port (0: any free port; SO_REUSEADDR, close-on-exec,
// backlog 4). Returns the descriptor and the port it got, or -1.
int listenLoopback(uint16_t port, uint16_t& boundPort);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& data);
// A socket file at path (a Unix socket bound there, its descriptor closed), as anyone who may
// write the folder can leave one; false when the path is too long or the bind fails.
bool MakeSocketFile(const std::filesystem::path& path);
// `depth` elements <a>, one inside the other, around `inner`: nesting for the XML readers'
// depth bounds.
std::string nestedXml(int depth, const std::string& inner = {});
// A hostile XML text kept for the fuzz corpora, from common/util/tests/fuzz-cases/<name> (its
// README says what each holds); the XML readers' tests feed them through the programs.
std::string xmlFuzzCase(const std::string& name);
// Pseudo-random bytes from a fixed seed: the same seed gives the same bytes.
std::string randomBytes(size_t size, uint64_t seed);
// Lower-case hex SHA-1 as printed by sha1sum.
std::string sha1sumOf(const std::filesystem::path& path);

// The argument vector run under valgrind's memory checker (an invalid read or write ends it
// with status 99) where valgrind is installed and the programs are built without a sanitizer;
// the vector unchanged otherwise. Reads in uninstrumented libraries (the XML parser) are seen
// only by valgrind, not by the sanitizer builds.
std::vector<std::string> underMemoryChecker(std::vector<std::string> argv);
constexpr int kMemoryCheckerFound = 99;

// The argument vector run as on a file system without a lock service: the qv_no_folder_locks
// test double preloaded (flock on the game folder's lock file answers ENOLCK), behind the
// AddressSanitizer run-time in such a build. The test's target depends on the double.
std::vector<std::string> withoutFolderLocks(const std::vector<std::string>& argv);
// The argument vector run with the qv_swap_folder_at_lock test double preloaded (the game
// folder renamed to "<folder>.locked" and an empty one made in its place as soon as the
// program takes its lock), behind the AddressSanitizer run-time in such a build. The test's
// target depends on the double.
std::vector<std::string> withFolderSwappedAtLock(const std::vector<std::string>& argv);
// The argument vector run with the qv_swap_folder_during_run test double preloaded: once,
// at the moment when names ("lock": the program's lock taken; else a path ending: right after
// a folder of that path was made or a file renamed to it), folder is renamed to
// "<folder>.held" and a link to linkTo put at its name. The double's copy and its settings
// go into scratch, a folder of the test's own (made where missing), so tests running at once
// never share them. The test's target depends on the double.
std::vector<std::string> withFolderSwappedDuringRun(const std::vector<std::string>& argv, const std::string& folder,
                                                    const std::string& linkTo, const std::string& when,
                                                    const std::filesystem::path& scratch);

// Path of a built program or library in the build's bin folder.
std::filesystem::path binPath(const std::string& name);
// Path of a built test double (fake module, probe program) in the build's test folder.
std::filesystem::path testBinPath(const std::string& name);
// Copies built files into folder (made when missing), keeping their modes: a small test
// installation where a program or library finds the test doubles it needs beside it.
void copyInto(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files);

}  // namespace qvtest
