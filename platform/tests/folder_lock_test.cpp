#include "platform/folder_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qv::FolderLock;

struct stat Lstat(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Names in the folder other than the ones given: what a replacement may have left behind.
std::vector<std::string> Others(const fs::path& folder, const std::vector<std::string>& expected) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        bool known = false;
        for (const std::string& e : expected) known = known || e == name;
        if (!known) others.push_back(name);
    }
    return others;
}

bool LockedByAnyone(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && qv::FindFlockHolder(st.st_dev, st.st_ino, nullptr, nullptr);
}

// The lock held by another process: a taker waits, then hears who holds it; the holder's
// end, however it comes (here SIGKILL), frees it. The file is never written.
TEST(FolderLock, OneHolderAtATimeAndFreedWhenItsProcessDies) {
    qvtest::TempDir dir;
    const std::string lockPath = (dir / "folder.lock").string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        FolderLock held;
        const bool taken = held.Take(lockPath, std::chrono::milliseconds(0), nullptr) == FolderLock::Outcome::Taken;
        const char byte = taken ? '1' : '0';
        if (::write(ready[1], &byte, 1) != 1) _exit(3);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, '1');

    FolderLock second;
    EXPECT_EQ(second.Take(lockPath, std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Busy);
    EXPECT_EQ(second.HolderPid(), child);
    EXPECT_FALSE(second.HolderName().empty());
    EXPECT_FALSE(second.Held());
    // While it is held the taker pauses and tries again, until a stop ends the wait.
    int pauses = 0;
    const auto pause = [&](int ms) {
        EXPECT_EQ(ms, FolderLock::kRetryMs);
        return ++pauses == 3;
    };
    EXPECT_EQ(second.Take(lockPath, std::chrono::hours(1), pause), FolderLock::Outcome::Stopped);
    EXPECT_EQ(pauses, 3);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_NE(qvtest::waitChild(child), -1);
    EXPECT_EQ(second.Take(lockPath, std::chrono::seconds(10), nullptr), FolderLock::Outcome::Taken);
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(qvtest::readFile(lockPath), "") << "the lock file holds nothing";
    // In the same process a second lock is a second holder too (two handles, one folder).
    FolderLock third;
    EXPECT_EQ(third.Take(lockPath, std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Busy);
    EXPECT_EQ(third.HolderPid(), ::getpid());
    second.Release();
    EXPECT_EQ(third.Take(lockPath, std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Taken);
}

// The process named is the one that holds the lock now: here the lock's taker (the flock
// tool) has ended and the shell it was taken for, now sleep, holds it through the
// descriptor it handed over.
TEST(FolderLock, BusyNamesTheProcessThatHoldsItNow) {
    if (!qvtest::haveProgram("flock")) GTEST_SKIP() << "the flock tool is not installed";
    qvtest::TempDir dir;
    const fs::path lockPath = dir / "folder.lock";
    {
        FolderLock made;  // a lock file by the rules, which the shell then opens
        ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Taken);
    }
    const pid_t holder =
        qvtest::spawnChild({"sh", "-c", "exec 9<>\"$0\" && flock -x 9 && exec sleep 60", lockPath.string()});
    ASSERT_GT(holder, 0);
    // Once the shell runs sleep the flock tool, which it waited for, has ended.
    ASSERT_TRUE(qvtest::waitFor([&] {
        return LockedByAnyone(lockPath) && qvtest::readFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n";
    }));
    FolderLock taker;
    EXPECT_EQ(taker.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Busy);
    EXPECT_EQ(taker.HolderPid(), holder);
    EXPECT_EQ(taker.HolderName(), "sleep");
    ::kill(holder, SIGKILL);
    qvtest::waitChild(holder);
    EXPECT_EQ(taker.Take(lockPath.string(), std::chrono::seconds(10), nullptr), FolderLock::Outcome::Taken);
}

// The lock file's mode lets exactly those open it who may write the folder.
TEST(FolderLock, FileModeFollowsWhoMayWriteTheFolder) {
    const struct {
        mode_t folder;
        mode_t file;
    } cases[] = {{0700, 0600}, {0755, 0600}, {0555, 0600}, {0775, 0660}, {02775, 0660}, {0777, 0666}, {01777, 0666}};
    for (const auto& c : cases) {
        qvtest::TempDir dir;
        const fs::path folder = dir / "game";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        FolderLock lock;
        const auto outcome = lock.Take((folder / "folder.lock").string(), std::chrono::milliseconds(0), nullptr);
        if (c.folder == 0555 && ::geteuid() != 0) {
            EXPECT_EQ(outcome, FolderLock::Outcome::Failed);
            EXPECT_EQ(lock.Error(), EACCES);
            continue;
        }
        ASSERT_EQ(outcome, FolderLock::Outcome::Taken) << std::oct << c.folder;
        const struct stat st = Lstat(folder / "folder.lock");
        EXPECT_EQ(st.st_mode & 07777, c.file) << "folder " << std::oct << c.folder;
        EXPECT_EQ(qv::FolderLockFileMode(c.folder), c.file);
        EXPECT_EQ(st.st_gid, Lstat(folder).st_gid);
        ::chmod(folder.c_str(), 0700);
    }
    // A run as root makes it for the folder's owner.
    if (::geteuid() == 0) {
        qvtest::TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        FolderLock lock;
        ASSERT_EQ(lock.Take((dir / "folder.lock").string(), std::chrono::milliseconds(0), nullptr),
                  FolderLock::Outcome::Taken);
        const struct stat st = Lstat(dir / "folder.lock");
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// Whatever breaks the rules is replaced: the new lock file is a plain file of one name with
// the folder's mode, nothing is followed or written through, and nothing is left beside it.
TEST(FolderLock, UnusableLockFileIsReplacedNeverFollowedOrWritten) {
    const struct {
        const char* what;
        std::function<void(const fs::path& lock, const fs::path& outside)> plant;
    } cases[] = {
        {"a hard link", [](const fs::path& lock, const fs::path& outside) { fs::create_hard_link(outside / "secret", lock); }},
        {"a link to a file", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "secret", lock); }},
        {"a link to nothing", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "new", lock); }},
        {"a link to a folder", [](const fs::path& lock, const fs::path& outside) { fs::create_directory_symlink(outside, lock); }},
        {"an empty folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
        {"a pipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a file others may read", [](const fs::path& lock, const fs::path&) {
             qvtest::writeFile(lock, "4242 qvupdate\n");
             ::chmod(lock.c_str(), 0644);
         }},
        {"a file of another owner", [](const fs::path& lock, const fs::path&) {
             qvtest::writeFile(lock, "");
             ::chmod(lock.c_str(), 0600);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir;
        const fs::path game = dir / "game", outside = dir / "outside";
        fs::create_directories(game);
        fs::create_directories(outside);
        qvtest::writeFile(outside / "secret", "keep");
        const fs::path lockPath = game / "folder.lock";
        c.plant(lockPath, outside);
        FolderLock lock;
        ASSERT_EQ(lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Taken)
            << lock.Error();
        const struct stat st = Lstat(lockPath);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, qv::FolderLockFileMode(Lstat(game).st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(qvtest::readFile(outside / "secret"), "keep");
        EXPECT_EQ(Lstat(outside / "secret").st_nlink, 1u) << "the planted link's name is gone";
        EXPECT_EQ(Others(outside, {"secret"}), std::vector<std::string>{});
        EXPECT_EQ(Others(game, {"folder.lock"}), std::vector<std::string>{});
        // Held: a second taker waits for it.
        FolderLock second;
        EXPECT_EQ(second.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Busy);
    }
    // A folder with something in it is not emptied: the take fails with the cause.
    qvtest::TempDir dir;
    fs::create_directories(dir / "folder.lock" / "kept");
    FolderLock lock;
    EXPECT_EQ(lock.Take((dir / "folder.lock").string(), std::chrono::milliseconds(0), nullptr),
              FolderLock::Outcome::Failed);
    EXPECT_EQ(lock.Error(), EISDIR);
    EXPECT_TRUE(fs::is_directory(dir / "folder.lock" / "kept"));
}

// A reader's flock on a lock file others may read (left by an older run) counts for
// nothing: the file is replaced and the lock taken at once.
TEST(FolderLock, ALockOnAFileThatBreaksTheRulesHoldsNothing) {
    if (!qvtest::haveProgram("flock")) GTEST_SKIP() << "the flock tool is not installed";
    qvtest::TempDir dir;
    const fs::path lockPath = dir / "folder.lock";
    qvtest::writeFile(lockPath, "");
    ASSERT_EQ(::chmod(lockPath.c_str(), 0644), 0);
    const pid_t reader =
        qvtest::spawnChild({"sh", "-c", "exec 9<\"$0\" && flock -s 9 && exec sleep 60", lockPath.string()});
    ASSERT_TRUE(qvtest::waitFor([&] { return LockedByAnyone(lockPath); }));
    FolderLock lock;
    EXPECT_EQ(lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Taken);
    EXPECT_EQ(Lstat(lockPath).st_mode & 07777, 0600u);
    ::kill(reader, SIGKILL);
    qvtest::waitChild(reader);
}

// Where the file system refuses locks the take says so and holds nothing; other flock
// failures fail it.
TEST(FolderLock, FileSystemThatRefusesLocksIsSaid) {
    for (const int err : {ENOLCK, EOPNOTSUPP, EIO}) {
        qvtest::TempDir dir;
        const fs::path lockPath = dir / "folder.lock";
        fs::create_symlink(dir / "elsewhere", lockPath);  // replaced all the same
        qv::SetFolderLockFaultForTest([&](const std::string& path) { return path == lockPath.string() ? err : 0; });
        FolderLock lock;
        const auto outcome = lock.Take(lockPath.string(), std::chrono::seconds(5), nullptr);
        qv::SetFolderLockFaultForTest(nullptr);
        EXPECT_EQ(outcome, err == EIO ? FolderLock::Outcome::Failed : FolderLock::Outcome::Unsupported) << err;
        EXPECT_EQ(lock.Error(), err);
        EXPECT_FALSE(lock.Held());
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
}

// Runs fn in a child that has become uid 65534; its exit code (-1 when it did not end).
int RunAsNobody(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
        _exit(fn());
    }
    const int status = qvtest::waitChild(pid, std::chrono::seconds(30));
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One who may only read the folder can neither open the lock file (so cannot flock it) nor
// replace it; another writer of a shared folder's group can.
TEST(FolderLock, OnlyThoseWhoMayWriteTheFolderCanHoldIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    qvtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path game = dir / "game";
    fs::create_directory(game);
    ASSERT_EQ(::chmod(game.c_str(), 0755), 0);
    const fs::path lockPath = game / "folder.lock";
    if (!qvtest::reachableBy(65534, game)) GTEST_SKIP() << "uid 65534 cannot reach " << game;
    {
        FolderLock made;
        ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Taken);
    }
    EXPECT_EQ(RunAsNobody([&] {
                  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd >= 0) return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 2;
                  if (errno != EACCES) return 3;
                  FolderLock lock;
                  if (lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr) != FolderLock::Outcome::Failed)
                      return 4;
                  return lock.Error() == EACCES ? 0 : 5;
              }),
              0);
    // A folder its group may write: the file is the group's, and a member takes it.
    ASSERT_EQ(::chown(game.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(game.c_str(), 0775), 0);
    {
        FolderLock made;  // the old 0600 file is replaced by one the group may open
        ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), FolderLock::Outcome::Taken);
        EXPECT_EQ(Lstat(lockPath).st_mode & 07777, 0660u);
        EXPECT_EQ(Lstat(lockPath).st_gid, 65534u);
        EXPECT_EQ(RunAsNobody([&] {
                      FolderLock lock;
                      return lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr) ==
                                     FolderLock::Outcome::Busy
                                 ? 0
                                 : 1;
                  }),
                  0);
    }
    const ino_t before = Lstat(lockPath).st_ino;
    EXPECT_EQ(RunAsNobody([&] {
                  FolderLock lock;
                  return lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr) ==
                                 FolderLock::Outcome::Taken
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(Lstat(lockPath).st_ino, before) << "a member of the group uses the file as it is";
}

// Processes that all find an unusable lock file and replace it at once still hold the lock
// one at a time.
TEST(FolderLock, RacingReplacementsStayOneHolder) {
    qvtest::TempDir dir;
    const fs::path lockPath = dir / "folder.lock", inside = dir / "inside";
    for (int round = 0; round < 10; ++round) {
        fs::remove(lockPath);
        fs::create_symlink(dir / "elsewhere", lockPath);
        std::vector<pid_t> children;
        for (int i = 0; i < 4; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                FolderLock lock;
                if (lock.Take(lockPath.string(), std::chrono::seconds(20), nullptr) != FolderLock::Outcome::Taken) _exit(2);
                const int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                if (fd < 0) _exit(1);  // another holder is inside
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ::unlink(inside.c_str());
                _exit(0);
            }
            children.push_back(pid);
        }
        for (const pid_t pid : children) {
            const int status = qvtest::waitChild(pid, std::chrono::seconds(30));
            EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "round " << round << " status " << status;
        }
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
        EXPECT_EQ(Others(dir.path(), {"folder.lock"}), std::vector<std::string>{});
    }
}

}  // namespace
