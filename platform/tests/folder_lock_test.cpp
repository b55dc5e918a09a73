#include "platform/folder_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
    return ::stat(path.c_str(), &st) == 0 && qv::FindFlockHolder(st, nullptr, nullptr);
}

// A child process that runs fn and then stays, keeping whatever it holds, until it is
// killed (at the latest when this ends).
class StayingChild {
public:
    explicit StayingChild(const std::function<char()>& fn) {
        int said[2];
        if (::pipe(said) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(said[0]);
            const char byte = fn();
            if (::write(said[1], &byte, 1) != 1) _exit(3);
            for (;;) ::pause();
        }
        ::close(said[1]);
        m_said = said[0];
    }
    ~StayingChild() {
        if (m_said >= 0) ::close(m_said);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            qvtest::waitChild(m_pid);
        }
    }
    StayingChild(const StayingChild&) = delete;
    StayingChild& operator=(const StayingChild&) = delete;

    // The byte fn returned, once it has (0 when the child ended without one).
    char Said() {
        if (m_said >= 0) {
            if (::read(m_said, &m_byte, 1) != 1) m_byte = 0;
            ::close(m_said);
            m_said = -1;
        }
        return m_byte;
    }
    // The child's pid, now the caller's to kill and wait for.
    pid_t Detach() { return std::exchange(m_pid, -1); }

private:
    pid_t m_pid = -1;
    int m_said = -1;
    char m_byte = 0;
};

// A child process that takes the lock and keeps it until it is killed: its pid, or -1 when
// it did not take it.
pid_t HoldInChild(const std::string& lockPath) {
    StayingChild child([&] {
        auto* held = new FolderLock;  // kept until the child is killed
        return held->Take(lockPath, std::chrono::milliseconds(0), nullptr) == qv::LockResult::Taken ? '1' : '0';
    });
    return child.Said() == '1' ? child.Detach() : -1;
}

// Runs fn in a child process; its exit code (-1 when it did not end).
int RunInChild(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(fn());
    if (pid < 0) return -1;
    const int status = qvtest::waitChild(pid);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives user uid read, write and search on folder by an access ACL entry, as far as the
// mask (an octal digit) lets; false where setfacl is missing or the file system keeps none.
bool SetFolderAclForUser(const fs::path& folder, uid_t uid, int mask) {
    return qvtest::haveProgram("setfacl") &&
           qvtest::runCommand({"setfacl", "-n", "-m", "u:" + std::to_string(uid) + ":rwx,m::" + std::to_string(mask),
                               folder.string()})
                   .exitCode == 0;
}

// The lock held by another process: a taker waits, then hears who holds it; the holder's
// end, however it comes (here SIGKILL), frees it. The file is never written.
TEST(FolderLock, OneHolderAtATimeAndFreedWhenItsProcessDies) {
    qvtest::TempDir dir;
    const std::string lockPath = (dir / "folder.lock").string();
    const pid_t child = HoldInChild(lockPath);
    ASSERT_GT(child, 0);

    FolderLock second;
    EXPECT_EQ(second.Take(lockPath, std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
    EXPECT_EQ(second.HolderPid(), child);
    EXPECT_FALSE(second.HolderName().empty());
    EXPECT_FALSE(second.Held());
    // While it is held the taker pauses and tries again, until a stop ends the wait.
    int pauses = 0;
    const auto pause = [&](int ms) {
        EXPECT_EQ(ms, FolderLock::kRetryMs);
        return ++pauses == 3;
    };
    EXPECT_EQ(second.Take(lockPath, std::chrono::hours(1), pause), qv::LockResult::Stopped);
    EXPECT_EQ(pauses, 3);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_NE(qvtest::waitChild(child), -1);
    EXPECT_EQ(second.Take(lockPath, std::chrono::seconds(10), nullptr), qv::LockResult::Taken);
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(qvtest::readFile(lockPath), "") << "the lock file holds nothing";
    // In the same process a second lock is a second holder too (two handles, one folder).
    FolderLock third;
    EXPECT_EQ(third.Take(lockPath, std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
    EXPECT_EQ(third.HolderPid(), ::getpid());
    second.Release();
    EXPECT_EQ(third.Take(lockPath, std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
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
        ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    const pid_t holder =
        qvtest::spawnChild({"sh", "-c", "exec 9<>\"$0\" && flock -x 9 && exec sleep 60", lockPath.string()});
    ASSERT_GT(holder, 0);
    // Once the shell runs sleep the flock tool, which it waited for, has ended.
    ASSERT_TRUE(qvtest::waitFor([&] {
        return LockedByAnyone(lockPath) && qvtest::readFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n";
    }));
    FolderLock taker;
    EXPECT_EQ(taker.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
    EXPECT_EQ(taker.HolderPid(), holder);
    EXPECT_EQ(taker.HolderName(), "sleep");
    ::kill(holder, SIGKILL);
    qvtest::waitChild(holder);
    EXPECT_EQ(taker.Take(lockPath.string(), std::chrono::seconds(10), nullptr), qv::LockResult::Taken);
}

// Makes every look at a file by its name in this process fail with EIO, as through a
// file system that never answers; a look at an open descriptor itself (AT_EMPTY_PATH, which
// fstat, opendir and stdio use) still answers. False when the kernel takes no such filter.
bool FailLooksByName() {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr unsigned eio = SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA);
    constexpr unsigned flags3 = offsetof(seccomp_data, args) + 3 * sizeof(__u64);
    constexpr unsigned flags2 = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
    // Jumps count the instructions they pass over.
    sock_filter program[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 8),  // another arch: 10
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 2),  // else 6
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags3),  // newfstatat(dir, name, buf, flags)
        /* 5 */ BPF_STMT(BPF_JMP | BPF_JA, 2),  // 8
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 3),  // else 10
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags2),  // statx(dir, name, flags, mask, buf)
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 1, 0),  // a descriptor's own: 10
        /* 9 */ BPF_STMT(BPF_RET | BPF_K, eio),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#endif
}

// The holder is found from the descriptors' fdinfo alone, never by a look through a
// descriptor's link at the file (which waits on the file's file system, forever on a hung
// network mount): here every look by name fails, and the holder is named all the same,
// both the taker and, once the taker lets go, the process it handed the lock to.
TEST(FolderLock, HolderIsFoundWithoutLookingAtTheFiles) {
    qvtest::TempDir dir;
    const std::string lockPath = (dir / "folder.lock").string();
    const int result = RunInChild([&] {
        FolderLock lock;
        if (lock.Take(lockPath, std::chrono::milliseconds(0), nullptr) != qv::LockResult::Taken) return 1;
        const pid_t heir = ::fork();  // keeps the lock's descriptor
        if (heir == 0) {
            for (;;) ::pause();
        }
        if (heir < 0) return 2;
        int code = 0;
        struct stat st {};
        if (::stat(lockPath.c_str(), &st) != 0) {
            code = 3;
        } else if (!FailLooksByName()) {
            code = 4;
        } else if (struct stat probe {}; ::stat(lockPath.c_str(), &probe) == 0 || errno != EIO) {
            code = 5;  // the filter lets looks by name through
        } else {
            int pid = 0;
            qv::FindFlockHolder(st, &pid, nullptr);
            if (pid != ::getpid()) code = 6;
            lock.Release();  // the heir's descriptor holds it now
            qv::FindFlockHolder(st, &pid, nullptr);
            if (code == 0 && pid != heir) code = 7;
        }
        ::kill(heir, SIGKILL);
        ::waitpid(heir, nullptr, 0);
        return code;
    });
    if (result == 4) GTEST_SKIP() << "the kernel takes no seccomp filter here";
    EXPECT_EQ(result, 0) << "1-3: no lock, 5: looks by name still answer, 6: the taker not named, 7: the heir not named";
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
            // Who may not write the folder cannot be a second writer: nothing is held or made.
            EXPECT_EQ(outcome, qv::LockResult::NotWriter);
            EXPECT_EQ(lock.Error(), EACCES);
            EXPECT_FALSE(fs::exists(folder / "folder.lock"));
            continue;
        }
        ASSERT_EQ(outcome, qv::LockResult::Taken) << std::oct << c.folder;
        const struct stat st = Lstat(folder / "folder.lock");
        EXPECT_EQ(st.st_mode & 07777, c.file) << "folder " << std::oct << c.folder;
        EXPECT_EQ(qv::FolderLockFileMode(Lstat(folder), st.st_gid), c.file);
        EXPECT_EQ(st.st_gid, Lstat(folder).st_gid);
        ::chmod(folder.c_str(), 0700);
    }
    // The file's group is judged as the folder judges its members: by the folder's group bits
    // where it is the folder's group, else as others.
    struct stat shared {};
    shared.st_gid = 100;
    shared.st_mode = S_IFDIR | 0757;
    EXPECT_EQ(qv::FolderLockFileMode(shared, 100), 0606u);
    EXPECT_EQ(qv::FolderLockFileMode(shared, 4242), 0666u);
    shared.st_mode = S_IFDIR | 0775;
    EXPECT_EQ(qv::FolderLockFileMode(shared, 100), 0660u);
    EXPECT_EQ(qv::FolderLockFileMode(shared, 4242), 0600u);
    // A run as root makes it for the folder's owner.
    if (::geteuid() == 0) {
        qvtest::TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        FolderLock lock;
        ASSERT_EQ(lock.Take((dir / "folder.lock").string(), std::chrono::milliseconds(0), nullptr),
                  qv::LockResult::Taken);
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
        // Moved aside and removed with what is in it; its link is unlinked, never followed.
        {"a folder with a file and a link in it", [](const fs::path& lock, const fs::path& outside) {
             qvtest::writeFile(lock / "sub" / "kept", "his");
             fs::create_symlink(outside / "secret", lock / "sub" / "link");
         }},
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
        ASSERT_EQ(lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken)
            << lock.Error();
        const struct stat st = Lstat(lockPath);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, qv::FolderLockFileMode(Lstat(game), Lstat(lockPath).st_gid));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(qvtest::readFile(outside / "secret"), "keep");
        EXPECT_EQ(Lstat(outside / "secret").st_nlink, 1u) << "the planted link's name is gone";
        EXPECT_EQ(Others(outside, {"secret"}), std::vector<std::string>{});
        EXPECT_EQ(Others(game, {"folder.lock"}), std::vector<std::string>{});
        // Held: a second taker waits for it.
        FolderLock second;
        EXPECT_EQ(second.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
    }
}

// A lock file that breaks the rules keeps its lock while someone who may write the folder
// holds it, whatever made it break them since it was taken (a chmod of the file or of the
// folder, a copy over it): a taker waits and hears who holds it, and the file stays. Held
// by one who may not write the folder (a reader's flock on a file others may read), it
// counts for nothing: the file is replaced and the lock taken at once.
TEST(FolderLock, ABrokenLockFileHeldByAWriterIsKeptAndByAReaderIsReplaced) {
    if (!qvtest::haveProgram("flock")) GTEST_SKIP() << "the flock tool is not installed";
    const struct {
        const char* what;
        bool asNobody;  // held by uid 65534 (else by this user)
        bool reader;    // who may only read the folder
        int aclMask;    // > 0: the folder shared with uid 65534 by an access ACL entry (u:65534:rwx)
                        // and this mask
        std::function<void(const fs::path& game, const fs::path& lock)> change;
    } cases[] = {
        {"chmod 644 of the file", false, false, 0,
         [](const fs::path&, const fs::path& lock) { ::chmod(lock.c_str(), 0644); }},
        {"chmod go+rX of the folder", false, false, 0,
         [](const fs::path& game, const fs::path& lock) {
             ::chmod(game.c_str(), 0755);
             ::chmod(lock.c_str(), 0644);
         }},
        {"chmod g+w of the folder", false, false, 0,
         [](const fs::path& game, const fs::path&) { ::chmod(game.c_str(), 0770); }},
        {"a copy over it", false, false, 0,
         [](const fs::path&, const fs::path& lock) {
             qvtest::writeFile(lock.string() + ".bak", "");
             ::chmod((lock.string() + ".bak").c_str(), 0640);
             EXPECT_EQ(qvtest::runCommand({"cp", "-a", lock.string() + ".bak", lock.string()}).exitCode, 0);
             fs::remove(lock.string() + ".bak");
         }},
        {"a reader's lock on a file others may read", true, true, 0,
         [](const fs::path& game, const fs::path& lock) {
             ::chmod(game.c_str(), 0755);
             ::chmod(lock.c_str(), 0644);
         }},
        // The mode bits alone say uid 65534 may only read the folder; its ACL lets it write.
        {"chmod 644 of the file, held by a writer by the folder's ACL", true, false, 7,
         [](const fs::path& game, const fs::path& lock) {
             ::chmod(game.c_str(), 0755);
             ::chmod(lock.c_str(), 0644);
         }},
        {"chmod 644 of the file, held by one whose ACL entry the mask cuts to reading", true, true, 5,
         [](const fs::path& game, const fs::path& lock) {
             ::chmod(game.c_str(), 0755);
             ::chmod(lock.c_str(), 0644);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && ::geteuid() != 0) continue;  // needs root to act as another user
        qvtest::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path game = dir / "game", lockPath = game / "folder.lock";
        fs::create_directory(game);
        ASSERT_EQ(::chmod(game.c_str(), 0700), 0);
        {
            FolderLock made;
            ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
        }
        c.change(game, lockPath);
        if (c.aclMask > 0 && !SetFolderAclForUser(game, 65534, c.aclMask)) {
            GTEST_SKIP() << "setfacl missing or no ACLs on " << game;
        }
        if (c.asNobody && !qvtest::reachableBy(65534, lockPath, R_OK)) GTEST_SKIP() << "uid 65534 cannot reach " << lockPath;
        std::vector<std::string> argv;
        if (c.asNobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.insert(argv.end(), {"sh", "-c", "exec 9<\"$0\" && flock -x 9 && exec sleep 60", lockPath.string()});
        const pid_t holder = qvtest::spawnChild(argv);
        ASSERT_TRUE(qvtest::waitFor(
            [&] {
                return LockedByAnyone(lockPath) &&
                       qvtest::readFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n";
            },
            std::chrono::seconds(60)));
        const ino_t before = Lstat(lockPath).st_ino;
        FolderLock lock;
        const qv::LockResult result = lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr);
        if (c.reader) {
            EXPECT_EQ(result, qv::LockResult::Taken);
            EXPECT_NE(Lstat(lockPath).st_ino, before);
            EXPECT_EQ(Lstat(lockPath).st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(result, qv::LockResult::Busy);
            EXPECT_EQ(lock.HolderPid(), holder);
            EXPECT_EQ(lock.HolderName(), "sleep");
            EXPECT_EQ(Lstat(lockPath).st_ino, before) << "a writer's lock file was dropped";
        }
        ::kill(holder, SIGKILL);
        qvtest::waitChild(holder);
        if (!c.reader) {
            // Free now: replaced by one of the folder's mode, under the taker's lock.
            ASSERT_EQ(lock.Take(lockPath.string(), std::chrono::seconds(60), nullptr), qv::LockResult::Taken);
            EXPECT_NE(Lstat(lockPath).st_ino, before);
            EXPECT_EQ(Lstat(lockPath).st_mode & 07777, qv::FolderLockFileMode(Lstat(game), Lstat(lockPath).st_gid));
        }
    }
}

// A btrfs file system made for the test in a file and mounted on a loop device (as root,
// where mkfs.btrfs is installed); unmounted at the end. Its files' st_dev is their
// subvolume's, not the device the kernel's lists of locks name them by.
class LoopBtrfs {
public:
    LoopBtrfs() {
        if (::geteuid() != 0 || !qvtest::haveProgram("mkfs.btrfs")) return;
        const fs::path image = m_dir / "fs.img";
        m_mount = m_dir / "mnt";
        fs::create_directory(m_mount);
        if (qvtest::runCommand({"truncate", "-s", "128M", image.string()}).exitCode != 0 ||
            qvtest::runCommand({"mkfs.btrfs", "-q", image.string()}).exitCode != 0 ||
            qvtest::runCommand({"mount", "-o", "loop", image.string(), m_mount.string()}).exitCode != 0) {
            return;
        }
        m_mounted = true;
    }
    ~LoopBtrfs() {
        if (m_mounted) qvtest::runCommand({"umount", m_mount.string()});
    }
    LoopBtrfs(const LoopBtrfs&) = delete;
    LoopBtrfs& operator=(const LoopBtrfs&) = delete;
    bool Mounted() const { return m_mounted; }
    const fs::path& Path() const { return m_mount; }

private:
    qvtest::TempDir m_dir;
    fs::path m_mount;
    bool m_mounted = false;
};

// On btrfs the lock is found too: a writer's lock on a file a chmod broke is kept, and a
// busy take names its holder.
TEST(FolderLock, AWritersLockIsFoundOnAFileSystemWithDevicesPerSubvolume) {
    LoopBtrfs btrfs;
    if (!btrfs.Mounted()) GTEST_SKIP() << "needs root, mkfs.btrfs and a loop device";
    for (const bool subvolume : {false, true}) {
        SCOPED_TRACE(subvolume ? "in a subvolume" : "at the top");
        fs::path game = btrfs.Path() / "game";
        if (subvolume) {
            ASSERT_EQ(qvtest::runCommand({"btrfs", "subvolume", "create", (btrfs.Path() / "sv").string()}).exitCode, 0);
            game = btrfs.Path() / "sv" / "game";
        }
        fs::create_directory(game);
        ASSERT_EQ(::chmod(game.c_str(), 0700), 0);
        const fs::path lockPath = game / "folder.lock";
        const pid_t holder = HoldInChild(lockPath.string());
        ASSERT_GT(holder, 0);
        FolderLock busy;
        EXPECT_EQ(busy.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
        EXPECT_EQ(busy.HolderPid(), holder);
        const ino_t before = Lstat(lockPath).st_ino;
        ::chmod(lockPath.c_str(), 0644);
        FolderLock second;
        EXPECT_EQ(second.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
        EXPECT_EQ(second.HolderPid(), holder);
        EXPECT_EQ(Lstat(lockPath).st_ino, before) << "a writer's lock file was dropped";
        ::kill(holder, SIGKILL);
        qvtest::waitChild(holder);
        second.Release();
        fs::remove_all(game);
    }
}

// A copy of the folder made with hard links (cp -al, a snapshot) gives the lock file a
// second name. While a run holds it, it keeps every other taker out; once free, a taker
// replaces it, and the other name keeps the old file as it was.
TEST(FolderLock, ALockFileWithASecondNameIsHeldUntilFreedThenReplaced) {
    qvtest::TempDir dir;
    const fs::path game = dir / "game", copy = dir / "copy";
    fs::create_directories(game);
    fs::create_directories(copy);
    const fs::path lockPath = game / "folder.lock";
    const pid_t holder = HoldInChild(lockPath.string());
    ASSERT_GT(holder, 0);
    fs::create_hard_link(lockPath, copy / "folder.lock");
    {
        const int fd = ::open((copy / "folder.lock").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "copied", 6), 6);
        ::close(fd);
    }
    const struct stat old = Lstat(lockPath);
    ASSERT_EQ(old.st_nlink, 2u);

    FolderLock taker;
    EXPECT_EQ(taker.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
    EXPECT_EQ(taker.HolderPid(), holder);
    EXPECT_FALSE(taker.Held());
    int pauses = 0;
    EXPECT_EQ(taker.Take(lockPath.string(), std::chrono::hours(1), [&](int) { return ++pauses == 3; }),
              qv::LockResult::Stopped)
        << "a taker waits while it is held";
    EXPECT_EQ(Lstat(lockPath).st_ino, old.st_ino) << "not replaced while held";

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    EXPECT_NE(qvtest::waitChild(holder), -1);
    ASSERT_EQ(taker.Take(lockPath.string(), std::chrono::seconds(10), nullptr), qv::LockResult::Taken);
    const struct stat now = Lstat(lockPath);
    EXPECT_NE(now.st_ino, old.st_ino) << "replaced once free";
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(now.st_mode & 07777, qv::FolderLockFileMode(Lstat(game), Lstat(lockPath).st_gid));
    EXPECT_EQ(now.st_size, 0);
    const struct stat kept = Lstat(copy / "folder.lock");
    EXPECT_EQ(kept.st_ino, old.st_ino);
    EXPECT_EQ(kept.st_nlink, 1u);
    EXPECT_EQ(qvtest::readFile(copy / "folder.lock"), "copied");
    EXPECT_EQ(Others(game, {"folder.lock"}), std::vector<std::string>{});
    FolderLock third;
    EXPECT_EQ(third.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Busy);
    EXPECT_EQ(third.HolderPid(), ::getpid());
    // The copy's file is the copy's lock alone.
    FolderLock copied;
    EXPECT_EQ(copied.Take((copy / "folder.lock").string(), std::chrono::milliseconds(0), nullptr),
              qv::LockResult::Taken);
    taker.Release();
    EXPECT_EQ(third.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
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
        EXPECT_EQ(outcome, err == EIO ? qv::LockResult::Failed : qv::LockResult::Unsupported) << err;
        EXPECT_EQ(lock.Error(), err);
        EXPECT_FALSE(lock.Held());
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
}

// Runs fn in a child that has become user uid, of group gid and the other groups given;
// its exit code (-1 when it did not end).
int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
    return RunInChild([&] {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 100;
        return fn();
    });
}

// Runs fn in a child that has become uid 65534; its exit code (-1 when it did not end).
int RunAsNobody(const std::function<int()>& fn) { return RunAs(65534, 65534, {}, fn); }

// What one try at the lock of lockPath comes to, as the exit code of a child: the result's
// value (Taken 0, Busy 1, ...).
int TakeOnce(const fs::path& lockPath) {
    FolderLock lock;
    return static_cast<int>(lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr));
}

// The file's access ACL as getfacl lists it (numeric ids, no header).
std::string AclOf(const fs::path& path) {
    return qvtest::runCommand({"getfacl", "-c", "-n", path.string()}).out;
}

// A folder of root's shared by an ACL entry (setfacl -m u:X:rwx, or a group's): the player it
// names takes the lock through the file as root left it, root through the file the player
// made, and one the folder's ACL does not let write can neither open the file nor take the
// lock. The file's ACL names the writers, and nobody else; before, the player could not make
// the lock file the folder's group, so every run of its ended in a failed take.
TEST(FolderLock, AWriterByTheFoldersAclTakesItAndNoOneElseCan) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (!qvtest::haveProgram("setfacl") || !qvtest::haveProgram("getfacl")) GTEST_SKIP() << "needs the acl tools";
    const struct {
        const char* spec;  // setfacl -m
        uid_t uid;         // the player
        std::vector<gid_t> groups;
        const char* entry;  // what getfacl shows for the player on a file root made
    } cases[] = {
        {"u:65534:rwx", 65534, {}, "user:65534:rw-\n"},
        {"g:4242:rwx", 65533, {4242}, "group:4242:rw-\n"},
    };
    constexpr uid_t kStranger = 65532;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        qvtest::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path game = dir / "game", lockPath = game / "folder.lock";
        fs::create_directory(game);
        ASSERT_EQ(::chmod(game.c_str(), 0755), 0);
        if (qvtest::runCommand({"setfacl", "-m", c.spec, game.string()}).exitCode != 0) {
            GTEST_SKIP() << "no ACLs on " << game;
        }
        if (!qvtest::reachableBy(c.uid, game)) GTEST_SKIP() << "uid " << c.uid << " cannot reach " << game;
        const auto asPlayer = [&](const std::function<int()>& fn) { return RunAs(c.uid, c.uid, c.groups, fn); };
        const auto asStranger = [&](const std::function<int()>& fn) { return RunAs(kStranger, kStranger, {}, fn); };
        {
            FolderLock held;
            ASSERT_EQ(held.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
            const std::string acl = AclOf(lockPath);
            EXPECT_NE(acl.find(c.entry), std::string::npos) << acl;
            EXPECT_NE(acl.find("mask::rw-\n"), std::string::npos) << acl;
            EXPECT_NE(acl.find("other::---\n"), std::string::npos) << acl;
            EXPECT_EQ(Lstat(lockPath).st_mode & 07777, 0660u);
            EXPECT_EQ(asPlayer([&] { return TakeOnce(lockPath); }), static_cast<int>(qv::LockResult::Busy));
        }
        const ino_t rootsFile = Lstat(lockPath).st_ino;
        EXPECT_EQ(asPlayer([&] { return TakeOnce(lockPath); }), static_cast<int>(qv::LockResult::Taken));
        EXPECT_EQ(Lstat(lockPath).st_ino, rootsFile) << "the player takes root's file as it is";
        EXPECT_EQ(asStranger([&] {
                      if (::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 1;
                      return TakeOnce(lockPath) == static_cast<int>(qv::LockResult::NotWriter) ? 0 : 2;
                  }),
                  0);

        // A lock file left by a run of the mode's rules (root's, 0600): the player's take
        // replaces it, and root then takes the player's file as it is.
        fs::remove(lockPath);
        qvtest::writeFile(lockPath, "");
        ASSERT_EQ(::chmod(lockPath.c_str(), 0600), 0);
        EXPECT_EQ(asPlayer([&] { return TakeOnce(lockPath); }), static_cast<int>(qv::LockResult::Taken));
        const struct stat playersFile = Lstat(lockPath);
        EXPECT_EQ(playersFile.st_uid, c.uid);
        const std::string acl = AclOf(lockPath);
        EXPECT_NE(acl.find("user:0:rw-\n"), std::string::npos) << "the folder's owner: " << acl;
        EXPECT_EQ(acl.find(std::to_string(kStranger)), std::string::npos) << acl;
        EXPECT_EQ(asStranger([&] { return ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES; }),
                  0);
        FolderLock root;
        EXPECT_EQ(root.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
        EXPECT_EQ(Lstat(lockPath).st_ino, playersFile.st_ino) << "root takes the player's file as it is";
    }
}

// Every user the folder lets write opens the lock file, whatever group made it: here the
// maker writes the folder as its owner or as one of the others and made the file with its own
// group, and a member of that group who writes the folder as one of the others opens that
// file and takes the lock through it as it is. Before, the file's group got nothing (the
// ACL's group entry "---", or mode 0606 where no named entry was needed), so the member,
// whom the group's entry decides for, could not open it.
TEST(FolderLock, AWriterInTheMakersGroupOpensTheLockFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const struct {
        const char* what;
        uid_t owner;      // the folder's
        mode_t mode;      // the folder's
        const char* acl;  // setfacl -m on the folder, or nullptr
    } cases[] = {
        {"an ACL with a named writer and other::rwx", 0, 0755, "u:65534:rwx,o::rwx"},
        {"an ACL that needs no named entry on the file and other::rwx", 65533, 0755, "g:4243:r-x,o::rwx"},
        {"the mode alone, others writing", 0, 0757, nullptr},
    };
    constexpr uid_t kMaker = 65533, kMember = 65532;
    constexpr gid_t kGroup = 4242;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path game = dir / "game", lockPath = game / "folder.lock";
        fs::create_directory(game);
        ASSERT_EQ(::chown(game.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(game.c_str(), c.mode), 0);
        if (c.acl != nullptr && (!qvtest::haveProgram("setfacl") ||
                                 qvtest::runCommand({"setfacl", "-m", c.acl, game.string()}).exitCode != 0)) {
            GTEST_SKIP() << "setfacl missing or no ACLs on " << game;
        }
        if (!qvtest::reachableBy(kMember, game)) GTEST_SKIP() << "uid " << kMember << " cannot reach " << game;
        ASSERT_EQ(RunAs(kMaker, kGroup, {kGroup}, [&] { return TakeOnce(lockPath); }),
                  static_cast<int>(qv::LockResult::Taken));
        const struct stat made = Lstat(lockPath);
        ASSERT_EQ(made.st_gid, kGroup);
        EXPECT_EQ(RunAs(kMember, kMember, {kGroup},
                        [&] {
                            const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
                            if (fd < 0) return 100;
                            ::close(fd);
                            return TakeOnce(lockPath);
                        }),
                  static_cast<int>(qv::LockResult::Taken))
            << "100: the member cannot open the file; mode " << std::oct << (made.st_mode & 07777) << "\n"
            << AclOf(lockPath);
        EXPECT_EQ(Lstat(lockPath).st_ino, made.st_ino) << "taken as it is, not replaced";
    }
}

// A folder with only a default ACL is written by its mode's rules: the ACL a new lock file
// would inherit from it goes, so those its entries name cannot open the file.
TEST(FolderLock, ADefaultAclGivesTheLockFileNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (!qvtest::haveProgram("setfacl") || !qvtest::haveProgram("getfacl")) GTEST_SKIP() << "needs the acl tools";
    qvtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path game = dir / "game", lockPath = game / "folder.lock";
    fs::create_directory(game);
    ASSERT_EQ(::chmod(game.c_str(), 0755), 0);
    if (qvtest::runCommand({"setfacl", "-d", "-m", "u:65534:rw", game.string()}).exitCode != 0) {
        GTEST_SKIP() << "no ACLs on " << game;
    }
    for (const bool inherited : {false, true}) {
        SCOPED_TRACE(inherited ? "a file that kept its inherited ACL" : "a new file");
        if (inherited) {
            fs::remove(lockPath);
            qvtest::writeFile(lockPath, "");  // made as an older run did: the default ACL's entries kept
            ASSERT_EQ(::chmod(lockPath.c_str(), 0600), 0);
            ASSERT_NE(AclOf(lockPath).find("user:65534:"), std::string::npos) << "no inherited ACL";
        }
        FolderLock lock;
        ASSERT_EQ(lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
        EXPECT_EQ(AclOf(lockPath).find("user:65534:"), std::string::npos) << AclOf(lockPath);
        EXPECT_EQ(Lstat(lockPath).st_mode & 07777, 0600u);
    }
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
        ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    EXPECT_EQ(RunAsNobody([&] {
                  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd >= 0) return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 2;
                  if (errno != EACCES) return 3;
                  FolderLock lock;
                  if (lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr) != qv::LockResult::NotWriter)
                      return 4;
                  return lock.Error() == EACCES ? 0 : 5;
              }),
              0);
    // A folder its group may write: the file is the group's, and a member takes it.
    ASSERT_EQ(::chown(game.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(game.c_str(), 0775), 0);
    {
        FolderLock made;  // the old 0600 file is replaced by one the group may open
        ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
        EXPECT_EQ(Lstat(lockPath).st_mode & 07777, 0660u);
        EXPECT_EQ(Lstat(lockPath).st_gid, 65534u);
        EXPECT_EQ(RunAsNobody([&] {
                      FolderLock lock;
                      return lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr) ==
                                     qv::LockResult::Busy
                                 ? 0
                                 : 1;
                  }),
                  0);
    }
    const ino_t before = Lstat(lockPath).st_ino;
    EXPECT_EQ(RunAsNobody([&] {
                  FolderLock lock;
                  return lock.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr) ==
                                 qv::LockResult::Taken
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_EQ(Lstat(lockPath).st_ino, before) << "a member of the group uses the file as it is";
}

// Whether a user may write a folder, by its owner, group and mode: the class the user falls
// in decides (the owner's bits for its owner, even when the group's would let it), and
// writing needs the search bit too.
TEST(FolderLock, CouldWriteFolderFollowsTheFolderMode) {
    const struct {
        uid_t uid;
        std::vector<gid_t> groups;
        uid_t folderUid;
        gid_t folderGid;
        mode_t mode;
        bool could;
    } cases[] = {
        {1000, {1000}, 1000, 1000, 0700, true},        // its owner
        {1000, {1000}, 1000, 1000, 0500, false},       // its owner, who may only read it
        {1000, {1000}, 1000, 1000, 0600, false},       // its owner, without the search bit
        {1000, {1000, 50}, 1000, 50, 0070, false},     // its owner, whom the owner's bits shut out
        {1001, {1001}, 1000, 1000, 0755, false},       // another user of a shared read-only folder
        {1001, {1001, 50}, 1000, 50, 0775, true},      // a member of its group
        {1001, {50}, 1000, 50, 0770, true},            // its group as the process's own
        {1001, {1001, 50}, 1000, 50, 0750, false},     // a member who may only read it
        {1001, {1001}, 1000, 50, 0770, false},         // not a member
        {1001, {1001}, 1000, 50, 0777, true},          // anyone may
        {1001, {1001, 50}, 1000, 50, 0707, false},     // a member, whom the group's bits shut out
        {0, {0}, 1000, 1000, 0500, true},              // root
    };
    for (const auto& c : cases) {
        struct stat folder {};
        folder.st_uid = c.folderUid;
        folder.st_gid = c.folderGid;
        folder.st_mode = S_IFDIR | c.mode;
        EXPECT_EQ(qv::CouldWriteFolder(c.uid, c.groups, folder), c.could)
            << "uid " << c.uid << " folder " << c.folderUid << ":" << c.folderGid << " " << std::oct << c.mode;
    }
}

// A holder is named only when one of its descriptors can be seen to be the lock file with
// the lock on it: a taker of another user, whose descriptors uid 65534 cannot look into, is
// never named to it, whoever could open the file (its pid may have gone to another
// process); root, who can look, names it. Here the taker takes the lock as root and then
// becomes uid 65533.
TEST(FolderLock, AHolderIsNamedOnlyWhenItsDescriptorIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const struct {
        const char* what;
        uid_t fileUid;
        gid_t fileGid;
        mode_t mode;
        std::vector<gid_t> takerGroups;
    } cases[] = {
        {"root's file", 0, 0, 0600, {}},
        {"the taker's file", 65533, 0, 0600, {}},
        {"its group's, which it is in", 0, 65532, 0660, {65532}},
        {"anyone's", 0, 0, 0666, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir;
        const fs::path lockPath = dir / "folder.lock";
        qvtest::writeFile(lockPath, "");
        ASSERT_EQ(::chown(lockPath.c_str(), c.fileUid, c.fileGid), 0);
        ASSERT_EQ(::chmod(lockPath.c_str(), c.mode), 0);
        const struct stat file = Lstat(lockPath);
        const qvtest::FlockHolder took = qvtest::holdFlockInChild(
            lockPath,
            [&] {
                if (::setgroups(c.takerGroups.size(), c.takerGroups.data()) != 0 || ::setgid(65533) != 0 ||
                    ::setuid(65533) != 0) {
                    _exit(2);
                }
                return std::string("1");
            },
            true);
        const pid_t taker = took.pid;
        ASSERT_GE(taker, 0);
        EXPECT_TRUE(took.reported);
        const int asked = RunAsNobody([&] {
            int pid = -1;
            std::string name;
            if (!qv::FindFlockHolder(file, &pid, &name)) return 1;
            if (pid == 0) return name.empty() ? 10 : 2;
            return pid == taker && !name.empty() ? 11 : 3;
        });
        int pid = -1;
        EXPECT_TRUE(qv::FindFlockHolder(file, &pid, nullptr));
        EXPECT_EQ(pid, taker);
        ::kill(taker, SIGKILL);
        qvtest::waitChild(taker);
        EXPECT_EQ(asked, 10);
    }
}

// A zero-byte file at path of the mode (and the owner, where one is given) asked for,
// whatever the umask; false when it could not be made so.
bool MakeEmpty(const fs::path& path, mode_t mode, uid_t uid = static_cast<uid_t>(-1),
               gid_t gid = static_cast<gid_t>(-1)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool made = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return made;
}

// Processes that all find a lock file to replace and replace it at once still hold the lock
// one at a time: one that breaks the rules (a link) and one with a second name. None is left
// beside it: not a file of theirs, nor one a killed replacement left before.
TEST(FolderLock, RacingReplacementsStayOneHolder) {
    qvtest::TempDir dir;
    const fs::path lockPath = dir / "folder.lock", inside = dir / "inside", copy = dir / "copy.lock";
    const struct {
        const char* what;
        std::function<void()> plant;
    } plants[] = {
        {"a link", [&] { fs::create_symlink(dir / "elsewhere", lockPath); }},
        // Each taker removes what a killed replacement left while the others make theirs.
        {"a link and a killed replacement's file",
         [&] {
             fs::create_symlink(dir / "elsewhere", lockPath);
             ASSERT_TRUE(MakeEmpty(lockPath.string() + ".0badc0de", 0600));
         }},
        {"a second name",
         [&] {
             FolderLock made;
             ASSERT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
             fs::create_hard_link(lockPath, copy);
         }},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        for (int round = 0; round < 10; ++round) {
            fs::remove(lockPath);
            fs::remove(copy);
            p.plant();
            const ino_t planted = Lstat(lockPath).st_ino;
            std::vector<pid_t> children;
            for (int i = 0; i < 4; ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    FolderLock lock;
                    if (lock.Take(lockPath.string(), std::chrono::seconds(20), nullptr) != qv::LockResult::Taken) {
                        _exit(2);
                    }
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
                const int status = qvtest::waitChild(pid);
                EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "round " << round << " status " << status;
            }
            EXPECT_FALSE(fs::exists(dir / "elsewhere"));
            EXPECT_NE(Lstat(lockPath).st_ino, planted) << "round " << round;
            EXPECT_EQ(Lstat(lockPath).st_nlink, 1u) << "round " << round;
            EXPECT_EQ(Others(dir.path(), {"folder.lock", "copy.lock"}), std::vector<std::string>{});
        }
    }
}

// A lock file that a writer of the folder cannot open (here the folder's owner, who is not
// in the group the folder is shared with, and a file a member made) is replaced only so that
// nobody can take the old file meanwhile. The test seam holds the replacer between its look
// at the lock and putting its new file in place; a member takes the old file then. The
// member stays the one holder, the replacer hears the folder is busy, and the name still
// leads to the member's file. Before, both held a lock (the member the old file, the
// replacer its new one).
TEST(FolderLock, AReplacementNeverMakesASecondHolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    constexpr uid_t kOwner = 65534, kMember = 65533;
    constexpr gid_t kGroup = 4242;
    qvtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path game = dir / "game", lockPath = game / "folder.lock";
    fs::create_directory(game);
    ASSERT_EQ(::chown(game.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(game.c_str(), 02770), 0);
    if (!qvtest::reachableBy(kOwner, game)) GTEST_SKIP() << "uid " << kOwner << " cannot reach " << game;
    const auto becomeMember = [&] {
        const gid_t groups[] = {kGroup};
        return ::setgroups(1, groups) == 0 && ::setgid(kMember) == 0 && ::setuid(kMember) == 0;
    };
    const auto takeAndKeep = [&] {
        auto* lock = new FolderLock;  // kept until the child is killed
        return static_cast<char>('0' + static_cast<int>(lock->Take(lockPath.string(), std::chrono::milliseconds(0), nullptr)));
    };
    ASSERT_EQ(RunInChild([&] { return becomeMember() ? TakeOnce(lockPath) : 100; }),
              static_cast<int>(qv::LockResult::Taken));
    const struct stat made = Lstat(lockPath);
    ASSERT_EQ(made.st_mode & 07777, 0660u);
    ASSERT_EQ(made.st_uid, kMember);

    int inWindow[2], go[2];
    ASSERT_EQ(::pipe(inWindow), 0);
    ASSERT_EQ(::pipe(go), 0);
    StayingChild replacer([&] {
        ::close(inWindow[0]);
        ::close(go[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kOwner) != 0) return 'x';
        bool held = false;
        qv::SetFolderLockFaultForTest([&](const std::string& path) {
            char byte = 'w';
            if (!held && path == lockPath.string() && (::write(inWindow[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)) _exit(4);
            held = held || path == lockPath.string();
            return 0;
        });
        return takeAndKeep();
    });
    ::close(inWindow[1]);
    ::close(go[0]);
    char byte = 0;
    const bool inReplacement = ::read(inWindow[0], &byte, 1) == 1;
    ::close(inWindow[0]);
    ASSERT_TRUE(inReplacement) << "the replacer did not come to replace the file: " << replacer.Said();
    StayingChild member([&] { return becomeMember() ? takeAndKeep() : 'x'; });
    const char memberSaid = member.Said();
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const char replacerSaid = replacer.Said();
    const char taken = static_cast<char>('0' + static_cast<int>(qv::LockResult::Taken));
    EXPECT_EQ(memberSaid, taken) << "the member takes the old file as it is";
    EXPECT_NE(replacerSaid, taken) << "a second holder";
    EXPECT_EQ(replacerSaid, static_cast<char>('0' + static_cast<int>(qv::LockResult::Busy)));
    // One lock is held, on the file the name leads to.
    const struct stat now = Lstat(lockPath);
    EXPECT_EQ(now.st_ino, made.st_ino) << "replaced under its holder";
    const int locks = qv::FindFlockHolder(made, nullptr, nullptr) +
                      (now.st_ino != made.st_ino && qv::FindFlockHolder(now, nullptr, nullptr));
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(Others(game, {"folder.lock"}), std::vector<std::string>{});
}

// Names in the folder that no replacement made: the lock file, its turn and the ones given.
std::vector<std::string> LeftBeside(const fs::path& lockPath, std::vector<std::string> known) {
    known.push_back(lockPath.filename().string());
    known.push_back(lockPath.filename().string() + qv::kReplacementTurnSuffix);
    return Others(lockPath.parent_path(), known);
}

// Kills a writer with SIGKILL in the middle of a replacement of the lock file (made to break
// the rules first), once a new file of its own is beside the lock file and before it locks
// that file: the replacement's new lock file (at the lock file's path) or the file it puts
// at the turn's name (at the turn's path). What that writer left beside the lock file (the
// names in `known` aside).
std::vector<std::string> KillAReplacement(const fs::path& lockPath, const std::string& at,
                                          const std::vector<std::string>& known) {
    if (!fs::exists(lockPath)) {
        FolderLock made;  // the lock file as a run leaves it
        EXPECT_EQ(made.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    EXPECT_EQ(::chmod(lockPath.c_str(), 0644), 0);  // to be replaced by the next writer
    const pid_t pid = ::fork();
    if (pid == 0) {
        qv::SetFolderLockFaultForTest([&](const std::string& path) {
            if (path == at && !LeftBeside(lockPath, known).empty()) ::raise(SIGKILL);
            return 0;
        });
        FolderLock writer;
        writer.Take(lockPath.string(), std::chrono::milliseconds(0), nullptr);
        _exit(0);
    }
    const int status = qvtest::waitChild(pid);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    return LeftBeside(lockPath, known);
}

// A writer killed in the middle of a replacement of the lock file leaves its new lock file
// beside the old one, and one killed while it takes the replacements' turn leaves the file
// it was to put at the turn's name: the next writer removes both. It removes nothing else:
// each look-alike below differs from what a replacement makes in one way (its size, mode,
// owner, group, kind, names or name, or a live process holds it, as the maker of a turn does
// before its file takes the name) and stays as it was. The folder is shared with its group,
// so a replacement's new lock file has the lock file's mode 0660, a turn's file its maker's
// 0600.
TEST(FolderLock, AKilledReplacementsLeftoversAreRemovedAndNothingElse) {
    const bool root = ::geteuid() == 0;
    qvtest::TempDir dir;
    const fs::path game = dir / "game", lockPath = game / "folder.lock", outside = dir / "outside";
    fs::create_directory(game);
    ASSERT_EQ(::chmod(game.c_str(), 0770), 0);
    const auto at = [&](const std::string& suffix) { return fs::path(lockPath.string() + suffix); };
    ASSERT_TRUE(MakeEmpty(outside, 0660));
    std::vector<std::unique_ptr<StayingChild>> holders;
    const auto empty = [](mode_t mode) { return [mode](const fs::path& p) { return MakeEmpty(p, mode); }; };
    const struct {
        const char* what;
        const char* suffix;  // after the lock file's name
        std::function<bool(const fs::path&)> plant;  // false: cannot be made here
    } rows[] = {
        {"one byte", ".1badc0de",
         [](const fs::path& p) {
             qvtest::writeFile(p, "x");
             return ::chmod(p.c_str(), 0660) == 0;
         }},
        {"another mode", ".2badc0de", empty(0640)},
        {"another owner", ".3badc0de", [&](const fs::path& p) { return root && MakeEmpty(p, 0600, 65534, 65534); }},
        {"another group", ".4badc0de",
         [&](const fs::path& p) { return root && MakeEmpty(p, 0660, static_cast<uid_t>(-1), 65534); }},
        {"a link", ".5badc0de",
         [&](const fs::path& p) {
             fs::create_symlink(outside, p);
             return true;
         }},
        {"a second name", ".6badc0de",
         [&](const fs::path& p) {
             return MakeEmpty(dir / "second", 0660) && ::link((dir / "second").c_str(), p.c_str()) == 0;
         }},
        {"a folder", ".7badc0de", [](const fs::path& p) { return ::mkdir(p.c_str(), 0770) == 0; }},
        {"a pipe", ".8badc0de", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0660) == 0; }},
        {"held by a live maker", ".9badc0de",
         [&](const fs::path& p) {
             if (!MakeEmpty(p, 0600)) return false;
             holders.push_back(std::make_unique<StayingChild>([p] {
                 const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                 return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
             }));
             return holders.back()->Said() == '1';
         }},
        {"seven digits", ".abadc0d", empty(0660)},
        {"nine digits", ".abadc0de0", empty(0660)},
        {"capitals", ".ABADC0DE", empty(0660)},
        {"not hexadecimal", ".abadc0dg", empty(0660)},
        {"a longer name", ".abadc0de.part", empty(0660)},
        {"another file's", "x.abadc0de", empty(0660)},
    };
    std::vector<std::string> planted;
    std::vector<struct stat> before;
    for (const auto& r : rows) {
        const bool made = r.plant(at(r.suffix));
        ASSERT_TRUE(made || !root) << r.what << " could not be made";
        struct stat none {};
        planted.push_back(made ? at(r.suffix).filename().string() : std::string());
        before.push_back(made ? Lstat(at(r.suffix)) : none);
    }
    // Killed with its new lock file beside the old one (of the lock file's mode), then with
    // the file it puts at the turn's name (its maker's, 0600).
    const struct {
        const char* what;
        std::string at;
        mode_t mode;
    } kills[] = {{"a replacement's new file", lockPath.string(), 0660},
                 {"a turn's file", lockPath.string() + qv::kReplacementTurnSuffix, 0600}};
    std::vector<std::string> known = planted, killed;
    for (const auto& k : kills) {
        SCOPED_TRACE(k.what);
        const std::vector<std::string> left = KillAReplacement(lockPath, k.at, known);
        ASSERT_EQ(left.size(), 1u) << "the killed writer left no file of its own";
        const struct stat st = Lstat(game / left[0]);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, k.mode);
        EXPECT_EQ(st.st_uid, ::geteuid());
        known.push_back(left[0]);
        killed.push_back(left[0]);
    }

    FolderLock next;
    ASSERT_EQ(next.Take(lockPath.string(), std::chrono::seconds(5), nullptr), qv::LockResult::Taken);
    for (std::size_t i = 0; i < std::size(kills); ++i) {
        EXPECT_FALSE(fs::exists(game / killed[i])) << kills[i].what << " stays";
    }
    EXPECT_FALSE(fs::exists(at(qv::kReplacementTurnSuffix)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (planted[i].empty()) continue;
        SCOPED_TRACE(rows[i].what);
        struct stat now {};
        ASSERT_EQ(::lstat(at(rows[i].suffix).c_str(), &now), 0) << "removed";
        EXPECT_EQ(now.st_ino, before[i].st_ino);
        EXPECT_EQ(now.st_mode, before[i].st_mode);
        EXPECT_EQ(now.st_size, before[i].st_size);
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(dir / "second"));
}

}  // namespace
