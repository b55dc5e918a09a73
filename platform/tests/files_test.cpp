#include "platform/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;

TEST(Files, SafeJoinRefusesEscapes) {
    struct Case {
        const char* name;
        std::string relative;
    };
    const std::array<Case, 14> refused{{
        {"empty", ""},
        {"parent", ".."},
        {"parent inside", "a/../../etc/passwd"},
        {"parent at end", "a/.."},
        {"dot", "./a"},
        {"dot inside", "a/./b"},
        {"absolute", "/etc/passwd"},
        {"empty component", "a//b"},
        {"trailing slash", "a/b/"},
        {"nul", std::string("a\0b", 3)},
        {"backslash", "a\\b"},
        {"backslash parent", "..\\x"},
        {"drive letter", "C:/Windows"},
        {"drive letter later", "a/d:x"},
    }};
    for (const auto& c : refused) {
        std::string out = "unchanged";
        EXPECT_FALSE(SafeJoin("/base", c.relative, out)) << c.name;
        EXPECT_EQ(out, "unchanged") << c.name;
    }
    std::string out;
    ASSERT_TRUE(SafeJoin("/base", "Data/..hidden/file..name", out));
    EXPECT_EQ(out, "/base/Data/..hidden/file..name");
    ASSERT_TRUE(SafeJoin("/base/", "a", out));
    EXPECT_EQ(out, "/base/a");
    ASSERT_TRUE(SafeJoin("", "a/b", out));
    EXPECT_EQ(out, "a/b");
}

TEST(Files, WriteAllAtWritesAtItsOffsetAndLeavesThePosition) {
    qvtest::TempDir dir;
    const std::string path = (dir / "f").string();
    qvtest::writeFile(path, "0123456789");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    EXPECT_TRUE(WriteAllAt(fd, "ab", 2, 5));
    EXPECT_TRUE(WriteAllAt(fd, "XY", 2, 12));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
    ::close(fd);
    EXPECT_EQ(qvtest::readFile(path), std::string("01234ab789\0\0XY", 14));
}

// A file that takes fewer bytes than asked (here the process's file size limit): the bytes
// up to the limit are in place, and the failure comes with its cause.
TEST(Files, WritesThatComeUpShortAreFinishedOrFailWithTheirCause) {
    struct Case {
        const char* name;
        bool positional;
    };
    constexpr std::array<Case, 2> kCases{{{"WriteAll", false}, {"WriteAllAt", true}}};
    constexpr std::size_t kLimit = 4096;
    constexpr std::size_t kStart = 1000;
    std::string data(8192, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 19);
    for (const Case& c : kCases) {
        qvtest::TempDir dir;
        const std::string path = (dir / "f").string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::lseek(fd, static_cast<off_t>(kStart), SEEK_SET), static_cast<off_t>(kStart)) << c.name;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << c.name;
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kLimit, kLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            const bool written = c.positional ? WriteAllAt(fd, data.data(), data.size(), kStart)
                                              : WriteAll(fd, data.data(), data.size());
            _exit(written ? 1 : errno == EFBIG ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
        ::close(fd);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": 1 written whole, 2 another cause";
        const std::string file = qvtest::readFile(path);
        ASSERT_EQ(file.size(), kLimit) << c.name;
        EXPECT_EQ(file.substr(kStart), data.substr(0, kLimit - kStart)) << c.name;
    }
}

TEST(Files, AtomicWriteReplacesAndKeepsMode) {
    qvtest::TempDir dir;
    const std::string path = (dir / "state.dat").string();
    ASSERT_TRUE(AtomicWriteFile(path, "first"));
    EXPECT_EQ(qvtest::readFile(path), "first");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(AtomicWriteFile(path, std::string("second\0with nul", 15)));
    EXPECT_EQ(qvtest::readFile(path), std::string("second\0with nul", 15));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    FileError err = FileError::Ok;
    EXPECT_FALSE(AtomicWriteFile((dir / "missing/x").string(), "x", &err));
    EXPECT_EQ(err, FileError::NotFound);
}

TEST(Files, InterruptedReplaceLeavesOldFileIntact) {
    qvtest::TempDir dir;
    const std::string path = (dir / "resume.dat").string();
    qvtest::writeFile(path, "old content");
    std::string seenTemp;
    SetBeforeRenameHookForTest([&](const std::string& temp, const std::string& target) {
        seenTemp = temp;
        EXPECT_EQ(target, path);
        EXPECT_EQ(qvtest::readFile(temp), "new content") << "temp must be complete before the rename";
        return ENOSPC;
    });
    FileError err = FileError::Ok;
    EXPECT_FALSE(AtomicWriteFile(path, "new content", &err));
    SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(err, FileError::NoSpace);
    EXPECT_EQ(qvtest::readFile(path), "old content");
    EXPECT_FALSE(seenTemp.empty());
    EXPECT_EQ(ParentFolder(seenTemp), dir.path().string()) << "temp must sit beside the target";
    EXPECT_FALSE(PathExists(seenTemp)) << "temp must be removed";

    // ReplaceFile: a failed step before the rename keeps both files as they were.
    const std::string from = (dir / "download.part").string();
    qvtest::writeFile(from, "replacement");
    SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return EIO; });
    EXPECT_FALSE(ReplaceFile(from, path, &err));
    SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(err, FileError::Io);
    EXPECT_EQ(qvtest::readFile(path), "old content");
    EXPECT_EQ(qvtest::readFile(from), "replacement");

    ASSERT_TRUE(ReplaceFile(from, path));
    EXPECT_EQ(qvtest::readFile(path), "replacement");
    EXPECT_FALSE(PathExists(from));
}

TEST(Files, ReplaceAcrossFileSystems) {
    // /dev/shm is a tmpfs on Debian; the test folder usually is not.
    qvtest::TempDir dir;
    if (!IsDirectory("/dev/shm") || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat("/dev/shm", &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "temp folder is on /dev/shm";
    const std::string leaf = "qv-replace-" + std::to_string(::getpid());
    const std::string from = "/dev/shm/" + leaf;
    const std::string to = (dir / "target").string();
    struct Case {
        const char* name;
        std::function<bool(FileError*)> replace;
    };
    const Case cases[] = {
        {"by path", [&](FileError* err) { return ReplaceFile(from, to, err); }},
        {"below held folders", [&](FileError* err) {
             return ReplaceFileIn(Folder::Open("/dev/shm"), leaf, Folder::Open(dir.path().string()), "target", err);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::writeFile(from, "across");
        ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
        qvtest::writeFile(to, "before");
        FileError err = FileError::Io;
        EXPECT_TRUE(c.replace(&err)) << FileErrorName(err);
        EXPECT_EQ(qvtest::readFile(to), "across");
        EXPECT_FALSE(PathExists(from));
        struct stat st;
        ASSERT_EQ(::stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ::unlink(from.c_str());
    }
}

TEST(Files, RemoveTreeNeverFollowsLinks) {
    qvtest::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "keep");
    qvtest::writeFile(outside / "keep" / "precious.txt", "precious");
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "a" / "b");
    qvtest::writeFile(tree / "a" / "b" / "f", "x");
    qvtest::writeFile(tree / ".hidden", "x");
    fs::create_directory_symlink(outside, tree / "a" / "link-to-dir");
    fs::create_symlink(outside / "keep" / "precious.txt", tree / "link-to-file");
    fs::create_symlink(dir / "nowhere", tree / "dangling");
    ASSERT_EQ(::chmod((tree / "a" / "b").c_str(), 0500), 0) << "read-only folder inside";
    FileError err = FileError::Io;
    const bool removed = RemoveTree(tree.string(), &err);
    if (::geteuid() != 0) {
        // Without root a read-only folder keeps its entries; make it writable and try again.
        ::chmod((tree / "a" / "b").c_str(), 0700);
        EXPECT_TRUE(RemoveTree(tree.string(), &err)) << FileErrorName(err);
    } else {
        EXPECT_TRUE(removed) << FileErrorName(err);
    }
    EXPECT_FALSE(PathExists(tree.string()));
    EXPECT_EQ(qvtest::readFile(outside / "keep" / "precious.txt"), "precious");
    EXPECT_TRUE(RemoveTree((dir / "never-there").string())) << "missing counts as removed";

    // A link given as the tree itself goes, its target stays.
    fs::create_directory_symlink(outside, dir / "top-link");
    EXPECT_TRUE(RemoveTree((dir / "top-link").string()));
    EXPECT_FALSE(PathExists((dir / "top-link").string()));
    EXPECT_TRUE(IsRegularFile((outside / "keep" / "precious.txt").string()));
}

// A base folder with links planted in it: "dirlink" to a folder outside, and
// "real/filelink" to the file "victim" there.
struct LinkedTree {
    LinkedTree() {
        fs::create_directories(outside);
        qvtest::writeFile(outside / "victim", "outside");
        fs::create_directories(base / "real");
        fs::create_directory_symlink(outside, base / "dirlink");
        fs::create_symlink(outside / "victim", base / "real" / "filelink");
    }
    // Nothing was made or written outside.
    void ExpectOutsideUntouched() const {
        std::vector<fs::path> inOutside;
        for (const auto& e : fs::directory_iterator(outside)) inOutside.push_back(e.path());
        EXPECT_EQ(inOutside, std::vector<fs::path>{outside / "victim"});
        EXPECT_EQ(qvtest::readFile(outside / "victim"), "outside");
    }
    qvtest::TempDir dir;
    const fs::path outside = dir / "outside";
    const fs::path base = dir / "base";
};

TEST(Files, OpenBeneathNeverFollowsLinks) {
    const LinkedTree tree;
    const fs::path& outside = tree.outside;
    const fs::path& base = tree.base;
    const Folder held = Folder::Open(base.string());
    ASSERT_TRUE(held.Valid());
    struct Case {
        const char* relative;
        unsigned options;
        int error;  // 0: opens; a link where a folder must be gives ENOTDIR or ELOOP
    };
    const std::array<Case, 7> cases{{
        {"real/new", 0, 0},
        {"made/on/the/way", kBeneathMakeFolders, 0},
        {"missing/folder/file", 0, ENOENT},
        {"dirlink/victim", kBeneathMakeFolders, ELOOP},
        {"dirlink/new", kBeneathMakeFolders, ELOOP},
        {"real/filelink", kBeneathMakeWritable, ELOOP},
        {"../outside/victim", 0, EINVAL},
    }};
    for (const Case& c : cases) {
        errno = 0;
        const int fd = OpenBeneath(held.Fd(), c.relative, O_WRONLY | O_CREAT, 0644, c.options);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << c.relative << ": " << std::strerror(errno);
            EXPECT_TRUE(IsRegularFile((base / c.relative).string())) << c.relative;
        } else {
            const int got = errno;
            EXPECT_EQ(fd, -1) << c.relative;
            EXPECT_TRUE(got == c.error || (c.error == ELOOP && got == ENOTDIR))
                << c.relative << ": " << std::strerror(got);
        }
        if (fd >= 0) ::close(fd);
    }
    tree.ExpectOutsideUntouched();

    // A read-only file is made writable only when asked, and never through a link.
    qvtest::writeFile(base / "real" / "ro", "x");
    ASSERT_EQ(::chmod((base / "real" / "ro").c_str(), 0444), 0);
    ::chmod((outside / "victim").c_str(), 0444);
    const int fd = OpenBeneath(held.Fd(), "real/ro", O_RDONLY, 0, kBeneathMakeWritable);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat((base / "real" / "ro").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    ASSERT_EQ(::stat((outside / "victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    EXPECT_TRUE(RemoveFileIn(held, "real/ro"));
    EXPECT_FALSE(PathExists((base / "real" / "ro").string()));
    EXPECT_TRUE(RemoveFileIn(held, "real/never-there"));
    EXPECT_FALSE(RemoveFileIn(held, "dirlink/victim"));
    EXPECT_TRUE(PathExists((outside / "victim").string()));
}

// The one-call form below a held folder refuses the same links, and what would leave the
// folder, without making anything outside it.
TEST(Files, OpenBeneathAtNeverFollowsLinks) {
    const LinkedTree tree;
    const fs::path& base = tree.base;
    qvtest::writeFile(base / "real" / "there", "x");
    const int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(baseFd, 0);
    struct Case {
        const char* relative;
        int flags;
        int error;  // 0: opens
    };
    const std::array<Case, 8> cases{{
        {"real/new", O_RDWR | O_CREAT | O_EXCL, 0},
        {"real/there", O_RDWR, 0},
        {"real/there", O_RDWR | O_CREAT | O_EXCL, EEXIST},
        {"missing/file", O_RDWR | O_CREAT, ENOENT},
        {"dirlink/victim", O_RDONLY, ELOOP},
        {"dirlink/new", O_RDWR | O_CREAT | O_EXCL, ELOOP},
        {"real/filelink", O_RDWR | O_CREAT, ELOOP},
        {"../outside/victim", O_RDONLY, EXDEV},
    }};
    for (const Case& c : cases) {
        errno = 0;
        const int fd = OpenBeneathAt(baseFd, c.relative, c.flags, 0644);
        const int got = errno;
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << c.relative << ": " << std::strerror(got);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.relative;
        } else {
            EXPECT_EQ(fd, -1) << c.relative;
            EXPECT_EQ(got, c.error) << c.relative << ": " << std::strerror(got);
        }
        if (fd >= 0) ::close(fd);
    }
    ::close(baseFd);
    EXPECT_TRUE(IsRegularFile((base / "real" / "new").string()));
    tree.ExpectOutsideUntouched();
}

TEST(Files, ErrnoMapping) {
    struct Case {
        int err;
        FileError expected;
    };
    const std::array<Case, 12> cases{{
        {0, FileError::Ok},
        {ENOENT, FileError::NotFound},
        {EACCES, FileError::AccessDenied},
        {EROFS, FileError::AccessDenied},
        {EEXIST, FileError::Exists},
        {ENOTDIR, FileError::NotADirectory},
        {ENOSPC, FileError::NoSpace},
        {EDQUOT, FileError::NoSpace},
        {ENAMETOOLONG, FileError::NameTooLong},
        {EXDEV, FileError::CrossDevice},
        {EMFILE, FileError::TooManyFiles},
        {EPROTO, FileError::Io},
    }};
    for (const auto& c : cases) EXPECT_EQ(FileErrorFromErrno(c.err), c.expected) << "errno " << c.err;
}

TEST(Files, ReadHelpers) {
    qvtest::TempDir dir;
    const std::string path = (dir / "data.bin").string();
    const std::string data = qvtest::randomBytes(100000, 7);
    qvtest::writeFile(path, data);
    std::string out;
    ASSERT_TRUE(ReadWholeFile(path, out));
    EXPECT_EQ(out, data);
    std::uint64_t size = 0;
    ASSERT_TRUE(GetFileSize(path, size));
    EXPECT_EQ(size, 100000u);
    FileError err = FileError::Ok;
    EXPECT_FALSE(ReadWholeFile(path, out, &err, 99999));
    EXPECT_EQ(err, FileError::TooLarge);
    EXPECT_FALSE(ReadWholeFile(dir.path().string(), out, &err));
    EXPECT_EQ(err, FileError::IsADirectory);
    EXPECT_FALSE(ReadWholeFile((dir / "none").string(), out, &err));
    EXPECT_EQ(err, FileError::NotFound);
    EXPECT_TRUE(IsRegularFile(path));
    EXPECT_FALSE(IsDirectory(path));
    EXPECT_TRUE(MakeDirectories((dir / "x/y/z").string()));
    EXPECT_TRUE(IsDirectory((dir / "x/y/z").string()));
    EXPECT_FALSE(MakeDirectories(path + "/sub", &err));
    EXPECT_EQ(err, FileError::NotADirectory);
    EXPECT_EQ(ParentFolder("a/b"), "a");
    EXPECT_EQ(ParentFolder("b"), ".");
    EXPECT_EQ(ParentFolder("/b"), "/");
    EXPECT_FALSE(ExecutableFolder().empty());
}


// A descriptor given to the closer is closed by the time Drain returns, or the closer goes:
// the write ends of pipes, whose read ends then see the end of the stream. More are given
// than may wait at once, so Add has to wait for the thread.
TEST(Files, BackgroundCloserClosesEveryDescriptorGiven) {
    for (const bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "drained" : "destroyed");
        std::vector<int> readEnds;
        {
            BackgroundCloser closer(2);
            for (int i = 0; i < 40; ++i) {
                int ends[2];
                ASSERT_EQ(::pipe(ends), 0);
                readEnds.push_back(ends[0]);
                closer.Add(ends[1]);
            }
            closer.Add(-1);
            if (drain) {
                closer.Drain();
                for (int fd : readEnds) {
                    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
                    char c;
                    EXPECT_EQ(::read(fd, &c, 1), 0) << "a write end is still open";
                }
            }
        }
        for (int fd : readEnds) {
            char c;
            EXPECT_EQ(::read(fd, &c, 1), 0);
            ::close(fd);
        }
    }
}

}  // namespace

namespace {

// A folder sync that fails (the seam stands for a disk that fails its flush): the write
// or move is reported failed with the sync's error, though the rename itself was made.
TEST(Files, FailedFolderSyncFailsTheWriteAndTheMove) {
    qvtest::TempDir dir;
    const std::string path = (dir / "state.ini").string();
    qvtest::writeFile(path, "old");
    SetFolderSyncFaultForTest([](const std::string&) { return EIO; });
    FileError err = FileError::Ok;
    WriteStage stage = WriteStage::Create;
    errno = 0;
    EXPECT_FALSE(AtomicWriteFile(path, "new", &err, -1, &stage));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err, FileError::Io);
    EXPECT_EQ(stage, WriteStage::Place);
    const std::string from = (dir / "made.part").string();
    qvtest::writeFile(from, "made");
    EXPECT_FALSE(ReplaceFile(from, (dir / "made").string(), &err, FolderSync::Now));
    EXPECT_EQ(err, FileError::Io);
    // Left to the caller, the sync is the caller's to fail.
    qvtest::writeFile(from, "made again");
    EXPECT_TRUE(ReplaceFile(from, (dir / "made").string(), &err, FolderSync::Later));
    EXPECT_FALSE(SyncDirectory(dir.path().string()));
    SetFolderSyncFaultForTest(nullptr);
    EXPECT_TRUE(SyncDirectory(dir.path().string()));
}

TEST(Files, AtomicWriteSaysWhereItFailed) {
    qvtest::TempDir dir;
    WriteStage stage = WriteStage::Place;
    FileError err = FileError::Ok;
    // No folder to make the temporary file in.
    EXPECT_FALSE(AtomicWriteFile((dir / "missing" / "f").string(), "x", &err, -1, &stage));
    EXPECT_EQ(stage, WriteStage::Create);
    EXPECT_EQ(errno, ENOENT);
    SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return EIO; });
    EXPECT_FALSE(AtomicWriteFile((dir / "f").string(), "x", &err, -1, &stage));
    SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(stage, WriteStage::Place);
    EXPECT_EQ(errno, EIO);
}

TEST(Files, LeftoverTempsOfAKilledWriteAreRemoved) {
    qvtest::TempDir dir;
    const std::string path = (dir / "VersionInfo_G.ini").string();
    qvtest::writeFile(path, "[VersionInfo]\n");
    qvtest::writeFile(dir / ".VersionInfo_G.ini.tmpAbC123", "half");
    qvtest::writeFile(dir / ".VersionInfo_G.ini.tmpToolong1", "not ours");
    qvtest::writeFile(dir / ".VersionInfo_G.ini.tmpAb.123", "not our pattern");
    qvtest::writeFile(dir / ".Other.ini.tmpAbC123", "another file's");
    fs::create_directory(dir / ".VersionInfo_G.ini.tmpFolder");
    qvtest::writeFile(dir / "outside", "kept");
    fs::create_symlink(dir / "outside", dir / ".VersionInfo_G.ini.tmpLink01");
    const Folder folder = Folder::Open(dir.path().string());
    ASSERT_TRUE(folder.Valid());
    RemoveLeftoverTempsIn(folder, "VersionInfo_G.ini");
    EXPECT_FALSE(fs::exists(dir / ".VersionInfo_G.ini.tmpAbC123"));
    EXPECT_TRUE(fs::exists(dir / ".VersionInfo_G.ini.tmpToolong1"));
    EXPECT_TRUE(fs::exists(dir / ".VersionInfo_G.ini.tmpAb.123"));
    EXPECT_TRUE(fs::exists(dir / ".Other.ini.tmpAbC123"));
    EXPECT_TRUE(fs::exists(dir / ".VersionInfo_G.ini.tmpFolder"));
    EXPECT_TRUE(fs::is_symlink(dir / ".VersionInfo_G.ini.tmpLink01")) << "a link of the name is no temporary of ours";
    EXPECT_EQ(qvtest::readFile(dir / "outside"), "kept");
    EXPECT_EQ(qvtest::readFile(path), "[VersionInfo]\n");
    // Below a sub-folder reached without links; a link on the way leaves everything as it is.
    fs::create_directory(dir / "sub");
    qvtest::writeFile(dir / "sub" / ".f.dat.tmpXy12Zq", "half");
    fs::create_directory_symlink(dir / "sub", dir / "linked");
    RemoveLeftoverTempsIn(folder, "linked/f.dat");
    EXPECT_TRUE(fs::exists(dir / "sub" / ".f.dat.tmpXy12Zq"));
    RemoveLeftoverTempsIn(folder, "sub/f.dat");
    EXPECT_FALSE(fs::exists(dir / "sub" / ".f.dat.tmpXy12Zq"));
}

// The free space against df, the outside tool that reads the same volume numbers.
TEST(Files, DiskFreeSpace) {
    qvtest::TempDir dir;
    std::uint64_t available = 1, total = 2;
    EXPECT_FALSE(GetDiskFreeSpace("", available, total));
    EXPECT_FALSE(GetDiskFreeSpace((dir / "missing").string(), available, total));
    EXPECT_EQ(available, 1u) << "outputs unchanged on failure";
    EXPECT_EQ(total, 2u);
    ASSERT_TRUE(GetDiskFreeSpace(dir.path().string(), available, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    const auto ref = qvtest::runCommand({"df", "-B1", "--output=size", dir.path().string()});
    if (ref.exitCode == 0) {
        const auto nl = ref.out.find('\n');
        EXPECT_EQ(std::stoull(ref.out.substr(nl + 1)), total) << ref.out;
    }
}

// The mount table's escapes decoded as the kernel writes them; what is no such escape stays.
TEST(Files, MountTableEntriesAreDecoded) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "mounts",
                      "/dev/sda1 /mnt/my\\040disk ext4 rw 0 0\n"
                      "lonely\n"
                      "proc /proc proc rw 0 0\n"
                      "/dev/sdb1 /a\\134b\\011c\\477\\04 vfat rw 0 0\n");
    const std::vector<MountEntry> entries = ReadMountTable((dir / "mounts").string());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].device, "/dev/sda1");
    EXPECT_EQ(entries[0].mountPoint, "/mnt/my disk");
    EXPECT_EQ(entries[1].device, "proc");
    EXPECT_EQ(entries[2].mountPoint, "/a\\b\tc\\477\\04");
    EXPECT_TRUE(ReadMountTable((dir / "missing").string()).empty());
    // At the bound a table still reads; one byte more and it reads as empty.
    std::string big = "/dev/sda1 /m ext4 rw 0 0\n";
    big.resize(kMaxMountTableBytes, '#');
    qvtest::writeFile(dir / "big", big);
    EXPECT_EQ(ReadMountTable((dir / "big").string()).size(), 1u);
    qvtest::writeFile(dir / "big", big + "#");
    EXPECT_TRUE(ReadMountTable((dir / "big").string()).empty());
}

}  // namespace

namespace qv_folder_cases {

using namespace qv;
namespace fs = std::filesystem;

// What each job below a held folder does when the tree holds no link: the job works.
TEST(FolderHeld, EachJobWorksBelowTheHeldFolder) {
    qvtest::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    const Folder root = Folder::Open(game.string());
    ASSERT_TRUE(root.Valid());
    EXPECT_TRUE(MakeFolderIn(root, "work/3/Patch"));
    EXPECT_TRUE(fs::is_directory(game / "work/3/Patch"));
    EXPECT_TRUE(AtomicWriteFileIn(root, "work/3/a.txt", "alpha"));
    EXPECT_EQ(qvtest::readFile(game / "work/3/a.txt"), "alpha");
    ASSERT_TRUE(ChangeModeIn(root, "work/3/a.txt", 0600));
    EXPECT_EQ(fs::status(game / "work/3/a.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The mode of the file it replaces is kept.
    EXPECT_TRUE(AtomicWriteFileIn(root, "work/3/a.txt", "beta"));
    EXPECT_EQ(fs::status(game / "work/3/a.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const int fd = OpenFileIn(root, "work/3/Patch/b.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "bin", 3));
    ::close(fd);
    EXPECT_TRUE(RenameIn(root, "work/3/Patch/b.bin", root, "work/3/c.bin"));
    EXPECT_EQ(qvtest::readFile(game / "work/3/c.bin"), "bin");
    EXPECT_TRUE(ReplaceFileIn(root, "work/3/c.bin", root, "installed.bin"));
    EXPECT_EQ(qvtest::readFile(game / "installed.bin"), "bin");
    EXPECT_FALSE(fs::exists(game / "work/3/c.bin"));
    struct stat st {};
    EXPECT_TRUE(StatIn(root, "installed.bin", st));
    // A whole plain file read, within its limit; a folder or a pipe is no plain file.
    std::string content;
    FileError readError = FileError::Io;
    EXPECT_TRUE(ReadWholeFileIn(root, "installed.bin", content, &readError));
    EXPECT_EQ(content, "bin");
    EXPECT_EQ(readError, FileError::Ok);
    EXPECT_FALSE(ReadWholeFileIn(root, "installed.bin", content, &readError, 2));
    EXPECT_EQ(readError, FileError::TooLarge);
    EXPECT_FALSE(ReadWholeFileIn(root, "work/3", content, &readError));
    EXPECT_EQ(readError, FileError::IsADirectory);
    ASSERT_EQ(::mkfifo((game / "work/3/pipe").c_str(), 0600), 0);
    const int writer = ::open((game / "work/3/pipe").c_str(), O_RDWR | O_NONBLOCK);  // the read side opens at once
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(ReadWholeFileIn(root, "work/3/pipe", content, &readError));
    EXPECT_EQ(readError, FileError::InvalidPath);
    ::close(writer);
    EXPECT_TRUE(RemoveFileIn(root, "work/3/pipe"));
    EXPECT_EQ(content, "bin");  // a failed read leaves what was there
    // A stream: made, written, read back and updated in place; only fopen's modes.
    FILE* made = OpenStreamIn(root, "work/3/s.txt", "wb");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(std::fputs("stream", made), 1);
    EXPECT_EQ(std::fclose(made), 0);
    FILE* update = OpenStreamIn(root, "work/3/s.txt", "r+b");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(std::fputs("S", update), 1);
    EXPECT_EQ(std::fclose(update), 0);
    FILE* read = OpenStreamIn(root, "work/3/s.txt", "r");
    ASSERT_NE(read, nullptr);
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, read), 6u);
    EXPECT_STREQ(text, "Stream");
    EXPECT_EQ(std::fclose(read), 0);
    EXPECT_EQ(OpenStreamIn(root, "work/3/missing.txt", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(OpenStreamIn(root, "work/3/s.txt", "a"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qvtest::readFile(game / "work/3/s.txt"), "Stream");
    // The mode of one file given to another; none from what is no plain file (the fallback,
    // or below 0 the file's own, instead).
    ASSERT_TRUE(ChangeModeIn(root, "work/3/s.txt", 0751));
    EXPECT_TRUE(SetPlacedModeIn(root, "work/3/s.txt", "installed.bin", 0640));
    EXPECT_EQ(fs::status(game / "installed.bin").permissions() & fs::perms::all, fs::perms(0751));
    EXPECT_TRUE(SetPlacedModeIn(root, "work/3/missing.txt", "installed.bin", -1));
    EXPECT_EQ(fs::status(game / "installed.bin").permissions() & fs::perms::all, fs::perms(0751));
    EXPECT_TRUE(SetPlacedModeIn(root, "work/3", "installed.bin", 0640));
    EXPECT_EQ(fs::status(game / "installed.bin").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_FALSE(SetPlacedModeIn(root, "installed.bin", "work/3", 0640));  // a folder is no file to change
    ASSERT_TRUE(ChangeModeIn(root, "installed.bin", 0751));
    // Owner write permission given where it lacks, and only there.
    ASSERT_TRUE(ChangeModeIn(root, "work/3/s.txt", 0440));
    EXPECT_TRUE(MakeWritableIn(root, "work/3/s.txt"));
    EXPECT_EQ(fs::status(game / "work/3/s.txt").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_TRUE(MakeWritableIn(root, "installed.bin"));
    EXPECT_EQ(fs::status(game / "installed.bin").permissions() & fs::perms::all, fs::perms(0751));
    EXPECT_TRUE(MakeWritableIn(root, "work/3/missing.txt"));
    EXPECT_TRUE(MakeWritableIn(root, "work/3"));
    EXPECT_TRUE(RemoveFileIn(root, "work/3/s.txt"));
    EXPECT_TRUE(SyncFolderIn(root, "work/3"));
    EXPECT_TRUE(SyncFolderIn(root, ""));
    EXPECT_TRUE(RemoveFileIn(root, "installed.bin"));
    EXPECT_TRUE(RemoveFileIn(root, "installed.bin"));  // missing counts as removed
    EXPECT_TRUE(RemoveEmptyFolderIn(root, "work/3/Patch"));
    EXPECT_TRUE(RemoveTreeIn(root, "work"));
    EXPECT_TRUE(fs::is_empty(game));
    // A tree removal asked to stop leaves the rest and says why.
    ASSERT_TRUE(MakeFolderIn(root, "work/4/x"));
    EXPECT_FALSE(RemoveTreeIn(root, "work", [] { return true; }));
    EXPECT_EQ(errno, EINTR);
    EXPECT_TRUE(fs::is_directory(game / "work/4/x"));
    std::string relative;
    EXPECT_TRUE(root.Below(game.string() + "/work/4", relative));
    EXPECT_EQ(relative, "work/4");
    EXPECT_FALSE(root.Below(game.string() + "x/work", relative));
    // A folder named with a trailing slash, and paths joined onto that name.
    const Folder slashed = Folder::Open(game.string() + "/");
    ASSERT_TRUE(slashed.Valid());
    EXPECT_TRUE(slashed.Below(game.string() + "//work/4", relative));
    EXPECT_EQ(relative, "work/4");
    EXPECT_TRUE(slashed.Below(game.string() + "/", relative));
    EXPECT_EQ(relative, "");
    EXPECT_FALSE(root.Below("/elsewhere", relative));
    // Escapes are refused as SafeJoin refuses them.
    EXPECT_FALSE(MakeFolderIn(root, "../x"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_LT(OpenFileIn(root, "/etc/hostname", O_RDONLY), 0);
}

// A folder of the tree replaced by a link (to a folder outside) after the folder above it
// was opened: every job refuses it, and nothing outside is made, changed or removed.
// A file put in another's place takes only its permission bits: in a shared install the file
// there may be one another member of the group put down, and root's file must not come out
// set-user-ID, set-group-ID or sticky by his choice. What players rely on stays: an
// executable stays one, a private file private.
TEST(FolderHeld, APlacedFileTakesOnlyThePermissionBitsOfWhatItReplaces) {
    struct Road {
        const char* name;
        const char* placed;  // the file whose mode is looked at afterwards
        std::function<bool(const Folder& root, const fs::path& game)> job;
    };
    const Road roads[] = {
        {"set the placed mode", "fresh.bin",
         [](const Folder& r, const fs::path&) { return SetPlacedModeIn(r, "data/target.bin", "fresh.bin", 0644); }},
        {"write atomically below", "data/target.bin",
         [](const Folder& r, const fs::path&) { return AtomicWriteFileIn(r, "data/target.bin", "ours"); }},
        {"write atomically by path", "data/target.bin",
         [](const Folder&, const fs::path& g) { return AtomicWriteFile((g / "data/target.bin").string(), "ours"); }},
    };
    const unsigned planted[] = {04755, 06777, 01777, 02755, 0755, 0600, 0444};
    for (const Road& road : roads) {
        for (const unsigned mode : planted) {
            qvtest::TempDir dir;
            const fs::path game = dir / "game";
            fs::create_directories(game / "data");
            qvtest::writeFile(game / "data/target.bin", "planted");
            qvtest::writeFile(game / "fresh.bin", "ours");
            ASSERT_EQ(::chmod((game / "data/target.bin").c_str(), mode), 0);
            ASSERT_EQ(::chmod((game / "fresh.bin").c_str(), 0600), 0);
            const Folder root = Folder::Open(game.string());
            ASSERT_TRUE(root.Valid());
            EXPECT_TRUE(road.job(root, game)) << road.name << " " << std::oct << mode;
            struct stat st {};
            ASSERT_EQ(::lstat((game / road.placed).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode & 0777) << road.name << ", planted " << std::oct << mode;
        }
    }
}

// In a shared install (folders set-group-ID and writable by their group) what a run places
// stays the group's to read and write whatever the player's umask: a file made new, one put
// in place of a member's 0600 file, and a folder made; the group may do what the owner may
// (a read-only file stays read-only, an executable runs for the group too). Outside such a
// folder nothing changes.
TEST(FolderHeld, ASharedInstallKeepsItsGroupsAccessWhateverTheUmask) {
    struct Case {
        const char* what;
        bool shared;
        int planted;    // the mode of the file at the name, -1 for none
        unsigned made;  // what it comes out as
    };
    const std::array<Case, 7> cases{{
        {"a new file", true, -1, 0660},
        {"a member's private file replaced", true, 0600, 0660},
        {"an executable replaced", true, 0700, 0770},
        {"a read-only file replaced", true, 0444, 0444},
        {"a set-user-ID file replaced", true, 04700, 0770},
        {"a new file outside a shared install", false, -1, 0600},
        {"a private file outside a shared install", false, 0600, 0600},
    }};
    const mode_t before = ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir;
        const fs::path game = dir / "game";
        fs::create_directories(game / "data");
        for (const fs::path& f : {game, game / "data"}) {
            ASSERT_EQ(::chmod(f.c_str(), c.shared ? 02775 : 0755), 0);
        }
        if (c.planted >= 0) {
            qvtest::writeFile(game / "data/f.bin", "planted");
            ASSERT_EQ(::chmod((game / "data/f.bin").c_str(), static_cast<mode_t>(c.planted)), 0);
        }
        qvtest::writeFile(game / "staged.bin", "staged");
        ASSERT_EQ(::chmod((game / "staged.bin").c_str(), 0600), 0);
        const Folder root = Folder::Open(game.string());
        ASSERT_TRUE(root.Valid());
        EXPECT_TRUE(SetPlacedModeIn(root, "data/f.bin", "staged.bin", 0666 & ~077));
        struct stat st {};
        ASSERT_EQ(::stat((game / "staged.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.made) << std::oct << (st.st_mode & 07777);
        EXPECT_TRUE(AtomicWriteFileIn(root, "data/f.bin", "ours"));
        ASSERT_EQ(::stat((game / "data/f.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.planted < 0 && !c.shared ? 0600u : c.made) << std::oct << (st.st_mode & 07777);
        EXPECT_TRUE(MakeFolderIn(root, "data/new/deeper"));
        for (const char* made : {"data/new", "data/new/deeper"}) {
            ASSERT_EQ(::stat((game / made).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.shared ? 02770u : 0700u) << made << " " << std::oct << (st.st_mode & 07777);
        }
    }
    ::umask(before);
}

// Making a read-only file writable looks at its mode and changes it through one descriptor:
// another member of a shared install's group who swaps something else in at the name between
// a look and a change (his link to a file of root's, or root's own file renamed there) never
// gets his file's bits given to it. Each case swaps the two names over and over while the
// job runs many times; what was swapped in must keep its mode whenever a swap fell.
TEST(FolderHeld, MakingAFileWritableChangesOnlyTheFileItLookedAt) {
    struct Case {
        const char* name;
        bool link;  // a link to the kept file is swapped in, else the kept file itself
        std::function<void(const Folder& root)> job;
    };
    const Case cases[] = {
        {"open beneath, a link swapped in", true,
         [](const Folder& r) {
             const int fd = OpenBeneath(r.Fd(), "data/f", O_RDONLY, 0, kBeneathMakeWritable);
             if (fd >= 0) ::close(fd);
         }},
        {"open beneath, a file swapped in", false,
         [](const Folder& r) {
             const int fd = OpenBeneath(r.Fd(), "data/f", O_RDONLY, 0, kBeneathMakeWritable);
             if (fd >= 0) ::close(fd);
         }},
        {"make writable below, a link swapped in", true, [](const Folder& r) { MakeWritableIn(r, "data/f"); }},
        {"make writable below, a file swapped in", false, [](const Folder& r) { MakeWritableIn(r, "data/f"); }},
    };
    constexpr unsigned kPlanted = 04555;  // no owner write: the job changes it
    constexpr unsigned kKept = 0644;      // writable already: nothing is to be changed in it
    for (const Case& c : cases) {
        qvtest::TempDir dir;
        const fs::path game = dir / "game";
        fs::create_directories(game / "data");
        qvtest::writeFile(game / "data/f", "planted");
        qvtest::writeFile(dir / "kept", "kept");
        if (c.link) {
            fs::create_symlink(dir / "kept", game / "data/swap");
        } else {
            fs::rename(dir / "kept", game / "data/swap");
        }
        const fs::path kept = c.link ? dir / "kept" : game / "data/swap";
        const int plantedFd = ::open((game / "data/f").c_str(), O_RDONLY | O_CLOEXEC);
        const int keptFd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(plantedFd, 0);
        ASSERT_GE(keptFd, 0);
        ASSERT_EQ(::fchmod(plantedFd, kPlanted), 0);
        ASSERT_EQ(::fchmod(keptFd, kKept), 0);
        const Folder root = Folder::Open(game.string());
        ASSERT_TRUE(root.Valid());
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            const int data = ::open((game / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            while (!done.load(std::memory_order_relaxed)) ::renameat2(data, "f", data, "swap", RENAME_EXCHANGE);
            ::close(data);
        });
        struct stat st {};
        for (int i = 0; i < 20000; ++i) {
            c.job(root);
            ::fchmod(plantedFd, kPlanted);  // read-only again for the next look
            if (::fstat(keptFd, &st) != 0 || (st.st_mode & 07777) != kKept) break;
        }
        done = true;
        swapper.join();
        ASSERT_EQ(::fstat(keptFd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, kKept) << c.name << ": mode now " << std::oct << (st.st_mode & 07777);
        ::close(plantedFd);
        ::close(keptFd);
    }
}

TEST(FolderHeld, ALinkSwappedInIsNeverFollowed) {
    struct Case {
        const char* name;
        std::function<bool(const Folder& root)> job;
    };
    const std::vector<Case> cases{
        {"open for writing", [](const Folder& r) {
             const int fd = OpenFileIn(r, "work/3/new.bin", O_WRONLY | O_CREAT, 0644);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"open the kept file", [](const Folder& r) {
             const int fd = OpenFileIn(r, "work/3/kept.txt", O_WRONLY | O_TRUNC);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"make a folder", [](const Folder& r) { return MakeFolderIn(r, "work/3/Patch/Zip"); }},
        {"open below", [](const Folder& r) { return Folder::OpenBelow(r, "work/3", true).Valid(); }},
        {"write atomically", [](const Folder& r) { return AtomicWriteFileIn(r, "work/3/kept.txt", "changed"); }},
        {"rename into", [](const Folder& r) { return RenameIn(r, "inside.txt", r, "work/3/moved.txt"); }},
        {"rename out of", [](const Folder& r) { return RenameIn(r, "work/3/kept.txt", r, "taken.txt"); }},
        {"replace from", [](const Folder& r) { return ReplaceFileIn(r, "work/3/kept.txt", r, "inside.txt"); }},
        {"replace into", [](const Folder& r) { return ReplaceFileIn(r, "inside.txt", r, "work/3/kept.txt"); }},
        {"remove a file", [](const Folder& r) { return RemoveFileIn(r, "work/3/kept.txt") && errno != ENOENT; }},
        {"remove a folder", [](const Folder& r) { return RemoveEmptyFolderIn(r, "work/3/empty"); }},
        {"remove the tree", [](const Folder& r) { return RemoveTreeIn(r, "work/3/sub"); }},
        {"change the mode", [](const Folder& r) { return ChangeModeIn(r, "work/3/kept.txt", 0600); }},
        {"read", [](const Folder& r) {
             std::string content;
             return ReadWholeFileIn(r, "work/3/kept.txt", content);
         }},
        {"make writable", [](const Folder& r) { return MakeWritableIn(r, "work/3/kept.txt"); }},
        {"set the placed mode", [](const Folder& r) { return SetPlacedModeIn(r, "inside.txt", "work/3/kept.txt", -1); }},
        {"open a stream for writing", [](const Folder& r) {
             FILE* stream = OpenStreamIn(r, "work/3/kept.txt", "wb");
             if (stream != nullptr) std::fclose(stream);
             return stream != nullptr;
         }},
    };
    for (const Case& c : cases) {
        qvtest::TempDir dir;
        const fs::path game = dir / "game";
        const fs::path outside = dir / "outside";
        fs::create_directories(game / "work/3");
        fs::create_directories(outside / "empty");
        fs::create_directories(outside / "sub");
        qvtest::writeFile(outside / "kept.txt", "outside");
        qvtest::writeFile(outside / "sub" / "f", "outside");
        qvtest::writeFile(game / "inside.txt", "inside");
        fs::permissions(outside / "kept.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const Folder root = Folder::Open(game.string());
        ASSERT_TRUE(root.Valid());
        // The swap: the checked folder goes, a link to the outside takes its place.
        fs::remove_all(game / "work/3");
        fs::create_directory_symlink(outside, game / "work/3");
        errno = 0;
        EXPECT_FALSE(c.job(root)) << c.name;
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << c.name << ": " << std::strerror(errno);
        EXPECT_EQ(qvtest::readFile(outside / "kept.txt"), "outside") << c.name;
        EXPECT_EQ(fs::status(outside / "kept.txt").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read) << c.name;
        EXPECT_EQ(qvtest::readFile(outside / "sub" / "f"), "outside") << c.name;
        EXPECT_TRUE(fs::is_directory(outside / "empty")) << c.name;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names.size(), 3u) << c.name;
        EXPECT_EQ(qvtest::readFile(game / "inside.txt"), "inside") << c.name;
    }
}

// Whether only root and the owner can replace what they keep in a folder: its owner, its
// write permission for others, and the sticky bit decide.
TEST(FolderHeld, OnlyRootOrOwnerCanReplaceInAFolderOfTheirsClosedOrSticky) {
    constexpr unsigned kOwner = 1000;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        bool trusted;
    };
    const Case cases[] = {
        {"the owner's, closed to others", S_IFDIR | 0755, kOwner, true},
        {"root's, closed to others", S_IFDIR | 0700, 0, true},
        {"root's, open to all with the sticky bit", S_IFDIR | 01777, 0, true},
        {"the owner's, open to all with the sticky bit", S_IFDIR | 01777, kOwner, true},
        {"the owner's, open to its group", S_IFDIR | 0775, kOwner, false},
        {"root's, open to all", S_IFDIR | 0777, 0, false},
        {"the owner's, open to others", S_IFDIR | 0757, kOwner, false},
        {"another user's, closed", S_IFDIR | 0755, kOwner + 1, false},
        {"another user's, sticky", S_IFDIR | 01777, kOwner + 1, false},
        {"a plain file of the owner's", S_IFREG | 0644, kOwner, false},
        {"a link", S_IFLNK | 0777, 0, false},
    };
    for (const Case& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        EXPECT_EQ(OnlyRootOrOwnerCanReplaceIn(st, kOwner), c.trusted) << c.name;
    }
}

// The player's own links of a held folder: a link there when the folder is opened, the
// user's (or root's), to a folder (or a file in one) of the user's (or root's), is followed
// from the descriptor held then; another user's link, a link to another user's folder, one
// made after the opening, one below the skipped entry, one past the depth and one past
// kMaxHeldLinks stay refused and FindLinkOnPath names them. No mode changes through a link
// to a file, and removing one removes the link itself.
TEST(FolderHeld, ThePlayersOwnLinksAreFollowedAndNoOtherIs) {
    qvtest::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path outside = dir / "outside";
    for (const char* sub : {"own", "theirs", "late", "work/area", "deep/a/b"}) fs::create_directories(outside / sub);
    fs::create_directories(game / "data");
    fs::create_directories(game / "work");
    fs::create_directories(game / "deep/a");
    fs::create_directory_symlink(outside / "own", game / "data/own");
    fs::create_directory_symlink(outside / "theirs", game / "data/theirs");
    fs::create_directory_symlink(outside / "work/area", game / "work/area");
    fs::create_directory_symlink(outside / "deep/a/b", game / "deep/a/b");
    qvtest::writeFile(outside / "version.ini", "old");
    ASSERT_EQ(::chmod((outside / "version.ini").c_str(), 0444), 0);
    fs::create_symlink(outside / "version.ini", game / "version.ini");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown((game / "data/theirs").c_str(), 65534, 65534), 0);
    }

    const Folder held = Folder::OpenHoldingOwnLinks(game.string(), "work", 1);
    ASSERT_TRUE(held.Valid());
    fs::create_directory_symlink(outside / "late", game / "data/late");

    struct Case {
        const char* path;   // a file below the held folder
        bool followed;      // written where the link leads
        const char* named;  // the link FindLinkOnPath names, empty for none
    };
    const std::array<Case, 5> cases{{
        {"data/own/x.dat", true, ""},
        {"data/theirs/x.dat", false, "data/theirs"},
        {"data/late/x.dat", false, "data/late"},
        {"work/area/x.dat", false, "work/area"},
        {"deep/a/b/x.dat", false, "deep/a/b"},  // below the depth looked through
    }};
    for (const Case& c : cases) {
        if (std::string(c.path) == "data/theirs/x.dat" && !root) continue;  // giving a link away needs root
        const Folder copy = held.Duplicate();
        const int fd = OpenFileIn(copy, c.path, O_WRONLY | O_CREAT, 0644);
        EXPECT_EQ(fd >= 0, c.followed) << c.path;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(FindLinkOnPath(held, c.path), *c.named == '\0' ? std::string() : (game / c.named).string()) << c.path;
    }
    EXPECT_TRUE(fs::exists(outside / "own/x.dat"));
    for (const char* sub : {"theirs", "late", "work/area", "deep/a/b"}) EXPECT_TRUE(fs::is_empty(outside / sub)) << sub;

    // Below a folder reached through the link, the held links still lead.
    const Folder below = Folder::OpenBelow(held, "data");
    ASSERT_TRUE(below.Valid());
    EXPECT_TRUE(MakeFolderIn(below, "own/made"));
    EXPECT_TRUE(fs::is_directory(outside / "own/made"));

    // The link to a file: replaced where it leads, its mode kept, no chmod through it.
    ASSERT_TRUE(IsHeldFileLink(held, "version.ini"));
    EXPECT_TRUE(MakeWritableIn(held, "version.ini"));
    EXPECT_FALSE(ChangeModeIn(held, "version.ini", 0644));
    EXPECT_EQ(errno, ELOOP);
    ASSERT_TRUE(AtomicWriteFileIn(held, "version.ini", "new"));
    EXPECT_EQ(qvtest::readFile(outside / "version.ini"), "new");
    EXPECT_TRUE(fs::is_symlink(game / "version.ini"));
    struct stat st {};
    ASSERT_EQ(::stat((outside / "version.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // Removed, it is the link that goes; a file made in its place later is a plain file.
    ASSERT_TRUE(RemoveFileIn(held, "version.ini"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "version.ini")));
    EXPECT_TRUE(fs::exists(outside / "version.ini"));
    EXPECT_FALSE(IsHeldFileLink(held, "version.ini"));
    ASSERT_TRUE(AtomicWriteFileIn(held, "version.ini", "plain"));
    EXPECT_EQ(qvtest::readFile(game / "version.ini"), "plain");
    EXPECT_EQ(qvtest::readFile(outside / "version.ini"), "new");
    // A link that is not held is not replaced by a put in place either: it is refused.
    fs::create_symlink(outside / "version.ini", game / "late.ini");
    EXPECT_FALSE(AtomicWriteFileIn(held, "late.ini", "x"));
    EXPECT_TRUE(fs::is_symlink(game / "late.ini"));
}

// The readers' open below a held folder takes what the writers take and names what it finds:
// the player's own held links (to a file, to a folder) are read through; another user's link
// at a file's name is damage (ELOOP), at a folder's name it is no folder (ENOTDIR); a pipe
// with no writer, a socket and a folder are damage the open never waits on. RemoveDamageIn
// removes the damage (the link itself, never what it leads to; the folder with what is in
// it), and leaves the player's own links and plain files.
TEST(FolderHeld, ReadersOpenPlainFilesAsWritersReachThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    qvtest::TempDir dir;
    const fs::path game = dir / "game";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "own");
    fs::create_directories(outside / "his");
    fs::create_directories(game / "data/folder");
    for (const char* file : {"own/a.dat", "his/a.dat", "own.dat", "his.dat"}) qvtest::writeFile(outside / file, file);
    qvtest::writeFile(game / "data/plain.dat", "plain");
    ASSERT_EQ(::mkfifo((game / "data/pipe").c_str(), 0600), 0);
    qvtest::writeFile(game / "data/folder/inside.dat", "inside");
    ASSERT_TRUE(qvtest::MakeSocketFile(game / "data/socket"));
    fs::create_directory_symlink(outside / "own", game / "data/own");
    fs::create_symlink(outside / "own.dat", game / "data/own.dat");
    fs::create_directory_symlink(outside / "his", game / "data/his");
    fs::create_symlink(outside / "his.dat", game / "data/his.dat");
    for (const char* link : {"data/his", "data/his.dat"}) {
        ASSERT_EQ(::lchown((game / link).c_str(), 65534, 65534), 0) << link;
    }
    const Folder held = Folder::OpenHoldingOwnLinks(game.string());
    ASSERT_TRUE(held.Valid());
    struct Case {
        const char* path;
        AtName at;
        const char* bytes;  // what is read; empty when the open fails
        int err;            // the cause of any other outcome
        bool removed;       // RemoveDamageIn takes it away
    };
    const std::array<Case, 10> cases{{
        {"data/plain.dat", AtName::Plain, "plain", 0, false},
        {"data/own.dat", AtName::Plain, "own.dat", 0, false},
        {"data/own/a.dat", AtName::Plain, "own/a.dat", 0, false},
        {"data/missing.dat", AtName::Missing, "", ENOENT, false},
        {"data/gone/a.dat", AtName::Missing, "", ENOENT, false},
        {"data/his.dat", AtName::Damaged, "", ELOOP, true},
        {"data/his/a.dat", AtName::Damaged, "", ENOTDIR, true},  // the link at the folder's name is no folder
        {"data/pipe", AtName::Damaged, "", EINVAL, true},
        {"data/socket", AtName::Damaged, "", EINVAL, true},
        {"data/folder", AtName::Damaged, "", EISDIR, true},
    }};
    for (const Case& c : cases) {
        const ReadOpen opened = OpenPlainFileIn(held, c.path);
        std::string read;
        if (opened.fd >= 0) {
            char buf[64];
            const ssize_t n = ::read(opened.fd, buf, sizeof buf);
            if (n > 0) read.assign(buf, static_cast<std::size_t>(n));
            ::close(opened.fd);
        }
        EXPECT_EQ(opened.at, c.at) << c.path;
        EXPECT_EQ(opened.fd >= 0, c.at == AtName::Plain) << c.path;
        EXPECT_EQ(read, c.bytes) << c.path;
        EXPECT_EQ(opened.err, c.err) << c.path;
        std::string removed;
        EXPECT_TRUE(RemoveDamageIn(held, c.path, &removed)) << c.path;
        EXPECT_EQ(!removed.empty(), c.removed) << c.path << ": " << removed;
        const ReadOpen after = OpenPlainFileIn(held, c.path);
        if (after.fd >= 0) ::close(after.fd);
        EXPECT_EQ(after.at, c.removed ? AtName::Missing : c.at) << c.path;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "data/his")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "data/his.dat")));
    EXPECT_TRUE(fs::is_symlink(game / "data/own"));
    EXPECT_TRUE(fs::is_symlink(game / "data/own.dat"));
    EXPECT_EQ(qvtest::readFile(outside / "his/a.dat"), "his/a.dat");
    EXPECT_EQ(qvtest::readFile(outside / "his.dat"), "his.dat");
}

// Another user's link is removed from the folder it was seen in: he who may rename folders
// beside its own (a shared install's group-writable folder) and swaps one of root's, with a
// file of the link's name, into its way between the look and the removal never gets that
// file removed. The two folders are swapped over and over while the link is removed (and
// put back) many times; root's file stays whenever a swap fell.
TEST(FolderHeld, AnotherUsersLinkIsRemovedFromTheFolderItWasSeenIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    qvtest::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game / "data/his");
    fs::create_directories(game / "data/roots");
    qvtest::writeFile(dir / "elsewhere", "elsewhere");
    qvtest::writeFile(game / "data/roots/world.pak", "root's");
    const Folder held = Folder::OpenHoldingOwnLinks(game.string());
    ASSERT_TRUE(held.Valid());
    const int data = ::open((game / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(data, 0);
    // Root's folder by its descriptor: the swaps move its name, never what it holds, so a look
    // through it tells whether his file is still there whatever name the folder has now.
    const int roots = ::openat(data, "roots", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(roots, 0);
    // His link at the name, in whichever of the two folders is "his" now.
    const auto plant = [&] {
        const int his = ::openat(data, "his", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (his < 0) return;
        struct stat st {};
        if (::fstatat(his, "world.pak", &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            ::symlinkat((dir / "elsewhere").c_str(), his, "world.pak") == 0) {
            ::fchownat(his, "world.pak", 65534, 65534, AT_SYMLINK_NOFOLLOW);
        }
        ::close(his);
    };
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done.load(std::memory_order_relaxed)) ::renameat2(data, "his", data, "roots", RENAME_EXCHANGE);
    });
    int removed = 0;
    for (int i = 0; i < 20000; ++i) {
        plant();
        std::string what;
        RemoveDamageIn(held, "data/his/world.pak", &what);
        removed += !what.empty();
        struct stat st {};
        if (::fstatat(roots, "world.pak", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) break;
    }
    done = true;
    swapper.join();
    ::close(data);
    struct stat st {};
    EXPECT_TRUE(::fstatat(roots, "world.pak", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        << "root's file was removed in the link's stead";
    ::close(roots);
    EXPECT_GT(removed, 0);
    int files = 0;
    for (const char* folder : {"data/his", "data/roots"}) {
        files += fs::is_regular_file(fs::symlink_status(game / folder / "world.pak"));
    }
    EXPECT_EQ(files, 1) << "root's file was removed in the link's stead";
    EXPECT_EQ(qvtest::readFile(dir / "elsewhere"), "elsewhere");
}

// At most kMaxHeldLinks links are held; one more is refused as a stranger's would be.
TEST(FolderHeld, HeldLinksStopAtTheirBound) {
    qvtest::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    fs::create_directories(dir / "target");
    for (size_t i = 0; i <= kMaxHeldLinks; ++i) {
        fs::create_directory_symlink(dir / "target", game / ("l" + std::to_string(i)));
    }
    const Folder held = Folder::OpenHoldingOwnLinks(game.string());
    size_t followed = 0;
    for (size_t i = 0; i <= kMaxHeldLinks; ++i) {
        followed += Folder::OpenBelow(held, "l" + std::to_string(i)).Valid();
    }
    EXPECT_EQ(followed, kMaxHeldLinks);
}

// Every link on a held link's way is judged, not only the first: a link met in its target
// (as the target itself, as a folder on the way, relative or absolute, after "..") must be
// the user's or root's, every folder walked through too, and the way at most
// kMaxLinksOnWay links long. A refusal names the link that broke the rule: a stranger's link
// where one is on the way, else the held folder's own link. What was judged is held: a link
// on the way replaced afterwards changes nothing.
TEST(FolderHeld, EveryLinkOnAHeldLinksWayIsJudged) {
    const bool root = ::geteuid() == 0;
    constexpr uid_t kStranger = 65534;
    using Make = std::function<void(const fs::path& game, const fs::path& out)>;
    const auto chain = [](int links) {
        return [links](const fs::path& game, const fs::path& out) {
            fs::create_directories(out / "end");
            fs::create_directory_symlink(out / "c1", game / "l");
            for (int i = 1; i < links; ++i) {
                fs::create_directory_symlink(i + 1 < links ? out / ("c" + std::to_string(i + 1)) : out / "end",
                                             out / ("c" + std::to_string(i)));
            }
        };
    };
    struct Case {
        const char* what;
        bool needsRoot;
        Make make;
        const char* write;   // below the game folder
        const char* lands;   // below out where the file lands, empty when refused
        const char* named;   // below the test folder: what FindLinkOnPath names when refused
        bool swapLater;      // out/hop made to lead to out/other once the folder is held
    };
    const Case cases[] = {
        {"the user's link to the user's link to a folder", false,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "end");
             fs::create_directory_symlink(out / "end", out / "hop");
             fs::create_directory_symlink(out / "hop", game / "l");
         },
         "l/x.dat", "end/x.dat", "", false},
        {"relative targets with '..' and '.'", false,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "end");
             fs::create_directory_symlink("./end/", out / "hop");
             fs::create_directory_symlink("../out/hop", game / "l");
         },
         "l/x.dat", "end/x.dat", "", false},
        {"a link to a file in a folder reached through a link", false,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "end");
             qvtest::writeFile(out / "end/v.ini", "old");
             fs::create_directory_symlink(out / "end", out / "hop");
             fs::create_symlink(out / "hop/v.ini", game / "v.ini");
         },
         "v.ini", "end/v.ini", "", false},
        {"a link on the way replaced once held", false,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "end");
             fs::create_directories(out / "other");
             fs::create_directory_symlink(out / "end", out / "hop");
             fs::create_directory_symlink(out / "hop", game / "l");
         },
         "l/x.dat", "end/x.dat", "", true},
        {"a way of kMaxLinksOnWay links", false, chain(kMaxLinksOnWay), "l/x.dat", "end/x.dat", "", false},
        {"a way of one link more", false, chain(kMaxLinksOnWay + 1), "l/x.dat", "", "game/l", false},
        {"a loop", false,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directory_symlink(out / "b", out / "a");
             fs::create_directory_symlink(out / "a", out / "b");
             fs::create_directory_symlink(out / "a", game / "l");
         },
         "l/x.dat", "", "game/l", false},
        {"a way that leads nowhere", false,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directory_symlink(out / "missing", out / "hop");
             fs::create_directory_symlink(out / "hop", game / "l");
         },
         "l/x.dat", "", "game/l", false},
        {"a stranger's link as the target", true,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "end");
             fs::create_directory_symlink(out / "end", out / "hop");
             ASSERT_EQ(::lchown((out / "hop").c_str(), kStranger, kStranger), 0);
             fs::create_directory_symlink(out / "hop", game / "l");
         },
         "l/x.dat", "", "out/hop", false},
        {"a stranger's link as a folder on the way", true,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "real/end");
             fs::create_directory_symlink(out / "real", out / "hop");
             ASSERT_EQ(::lchown((out / "hop").c_str(), kStranger, kStranger), 0);
             fs::create_directory_symlink(out / "hop/end", game / "l");
         },
         "l/x.dat", "", "out/hop", false},
        {"a stranger's link reached after '..'", true,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "end");
             fs::create_directory_symlink(out / "end", out / "hop");
             ASSERT_EQ(::lchown((out / "hop").c_str(), kStranger, kStranger), 0);
             fs::create_directory_symlink("../out/hop", game / "l");
         },
         "l/x.dat", "", "out/hop", false},
        {"a way through a stranger's folder", true,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "theirs/end");
             ASSERT_EQ(::chown((out / "theirs").c_str(), kStranger, kStranger), 0);
             fs::create_directory_symlink(out / "theirs/end", game / "l");
         },
         "l/x.dat", "", "game/l", false},
        {"the user's link in a stranger's folder", true,
         [](const fs::path& game, const fs::path& out) {
             fs::create_directories(out / "theirs");
             fs::create_directories(out / "end");
             fs::create_directory_symlink(out / "end", out / "theirs/hop");
             ASSERT_EQ(::chown((out / "theirs").c_str(), kStranger, kStranger), 0);
             fs::create_directory_symlink(out / "theirs/hop", game / "l");
         },
         "l/x.dat", "", "game/l", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;  // giving a link away needs root
        qvtest::TempDir dir;
        const fs::path top = fs::canonical(dir.path());
        const fs::path game = top / "game";
        const fs::path out = top / "out";
        fs::create_directories(game);
        fs::create_directories(out);
        ASSERT_NO_FATAL_FAILURE(c.make(game, out));
        const auto filesBelow = [&out] {
            std::vector<std::string> found;
            for (const auto& e : fs::recursive_directory_iterator(out)) {
                if (!e.is_symlink() && e.is_regular_file()) found.push_back(fs::relative(e.path(), out).string());
            }
            return found;
        };
        const auto before = filesBelow();

        const Folder held = Folder::OpenHoldingOwnLinks(game.string());
        ASSERT_TRUE(held.Valid());
        if (c.swapLater) {
            fs::remove(out / "hop");
            fs::create_directory_symlink(out / "other", out / "hop");
        }
        const bool written = AtomicWriteFileIn(held, c.write, "new");
        EXPECT_EQ(written, *c.lands != '\0');
        if (*c.lands != '\0') {
            EXPECT_EQ(qvtest::readFile(out / c.lands), "new");
            EXPECT_EQ(FindLinkOnPath(held, c.write), "");
            if (c.swapLater) {
                EXPECT_TRUE(fs::is_empty(out / "other"));
            }
            continue;
        }
        EXPECT_EQ(filesBelow(), before) << "written through the way";
        EXPECT_EQ(FindLinkOnPath(held, c.write), (top / c.named).string());
    }
}

// Makes a chain of `levels` folders named "d" below the folder at, a file, a link to outside
// and a folder "e" holding a folder at every level. False when a level cannot be made.
bool MakeDeepChain(const fs::path& at, int levels, const fs::path& outside) {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < levels; ++i) {
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0 || ::symlinkat(outside.c_str(), fd, "out") != 0 || ::mkdirat(fd, "d", 0755) != 0 ||
            ::mkdirat(fd, "e", 0755) != 0 || ::mkdirat(fd, "e/e", 0755) != 0) {
            if (file >= 0) ::close(file);
            ::close(fd);
            return false;
        }
        ::close(file);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Lowers the soft limit of descriptors for a scope.
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t most) {
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = most;
        ok = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old); }
    rlimit old {};
    bool ok = false;
};

// A folder nested far deeper than the descriptors a process may hold (600 levels under a
// limit of 64), a file and a link to outside at every level, at a file's name: the damage
// repair frees the name at once and removes the whole folder (nothing left beside it), the
// tree walk removes such a folder too, and no link in it is followed. Before, the walk kept a
// descriptor a level and ended "Too many open files" (or, past 4,096 levels, ELOOP).
TEST(FolderHeld, AFolderDeeperThanTheDescriptorLimitIsRemoved) {
    qvtest::TempDir dir;
    const fs::path game = dir / "game", outside = dir / "outside";
    fs::create_directories(outside);
    qvtest::writeFile(outside / "keep", "keep");
    fs::create_directories(game / "data/deep.dat");
    fs::create_directories(game / "work");
    ASSERT_TRUE(MakeDeepChain(game / "data/deep.dat", 600, outside));
    ASSERT_TRUE(MakeDeepChain(game / "work", 600, outside));
    const Folder held = Folder::Open(game.string());
    ASSERT_TRUE(held.Valid());
    {
        DescriptorLimit limit(64);
        ASSERT_TRUE(limit.ok);
        std::string removed;
        EXPECT_TRUE(RemoveDamageIn(held, "data/deep.dat", &removed)) << std::strerror(errno);
        EXPECT_EQ(removed, (game / "data/deep.dat").string());
        EXPECT_TRUE(RemoveTreeIn(held, "work")) << std::strerror(errno);
    }
    EXPECT_TRUE(fs::is_empty(game / "data")) << "left beside the name";
    EXPECT_FALSE(fs::exists(game / "work"));
    EXPECT_EQ(qvtest::readFile(outside / "keep"), "keep");
}

// What the player may not remove of a folder at a file's name (another user's folder he keeps
// to himself, with his file in it) is moved aside under a fresh name beside it, whole: the
// name is free for the file, and the other user's file keeps its bytes.
TEST(FolderHeld, AFolderThatCannotBeEmptiedIsMovedAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    qvtest::TempDir dir;
    const fs::path game = dir / "game";
    fs::create_directories(game / "data/f.dat/his");
    qvtest::writeFile(game / "data/f.dat/his/his.txt", "his");
    for (const char* p : {"data/f.dat", "data/f.dat/his", "data/f.dat/his/his.txt"}) {
        ASSERT_EQ(::chown((game / p).c_str(), 65533, 65533), 0) << p;
    }
    ASSERT_EQ(::chmod((game / "data/f.dat/his").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((game / "data").c_str(), 0777), 0);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(game, fs::perms(0755));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user (not the folder's maker) repairs the name.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const Folder held = Folder::Open(game.string());
        std::string removed;
        ::_exit(held.Valid() && RemoveDamageIn(held, "data/f.dat", &removed) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "data/f.dat")));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(game / "data")) beside.push_back(e.path().filename().string());
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(beside[0].rfind("f.dat.", 0), 0u) << beside[0];
    EXPECT_EQ(beside[0].size(), std::string("f.dat.").size() + 8) << beside[0];
    EXPECT_EQ(qvtest::readFile(game / "data" / beside[0] / "his/his.txt"), "his");
}

// A member who changes the tree while it is walked (at chosen points of the walk: the walk's
// question whether to stop is asked between entries), swapping a subfolder for a link to a
// folder outside, or moving a folder being walked out of the tree into a folder of his beside
// files he keeps (one in a folder of the name the walk's folders have), changes nothing outside the tree: the walk follows no link, and never goes
// up into a folder it did not come down from. A thread swapping folders for links all along
// changes nothing outside either, whatever the timing, and what it kept in the tree goes once
// it stops.
TEST(FolderHeld, ATreeWalkRacedBySwapsChangesNothingOutside) {
    qvtest::TempDir dir;
    const fs::path outside = dir / "outside", away = dir / "away", game = dir / "game";
    fs::create_directories(outside / "sub");
    qvtest::writeFile(outside / "keep", "keep");
    qvtest::writeFile(outside / "sub/keep", "keep");
    enum class Swap { LinkForFolder, FolderMovedOut, Racing };
    struct Case {
        Swap swap;
        int at;  // the walk's question on which the member acts
    };
    std::vector<Case> cases;
    for (const int at : {3, 20, 60, 100, 160}) {
        cases.push_back({Swap::LinkForFolder, at});
        cases.push_back({Swap::FolderMovedOut, at});
    }
    for (int round = 0; round < 5; ++round) cases.push_back({Swap::Racing, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.swap)) + " at " + std::to_string(c.at));
        fs::remove_all(game);
        fs::remove_all(away);
        fs::create_directories(away);
        qvtest::writeFile(away / "keep", "keep");
        qvtest::writeFile(away / "e/keep", "keep");
        fs::create_directories(game / "tree");
        ASSERT_TRUE(MakeDeepChain(game / "tree", 40, outside));
        const Folder held = Folder::Open(game.string());
        ASSERT_TRUE(held.Valid());
        const fs::path level = game / "tree/d/d/d";
        int asked = 0;
        const auto member = [&] {
            std::error_code ec;
            if (c.swap == Swap::LinkForFolder) {
                fs::rename(level / "d", game / "held", ec);
                fs::create_directory_symlink(outside, level / "d", ec);
            } else {
                fs::rename(level, away / "d", ec);  // the walk is in it, or below it
            }
        };
        std::atomic<bool> done{false};
        std::thread racer;
        if (c.swap == Swap::Racing) {
            racer = std::thread([&] {
                for (int i = 0; !done.load(); ++i) {
                    std::error_code ec;
                    fs::rename(level / "d", game / "held", ec);
                    fs::create_directory_symlink(outside, level / "d", ec);
                    fs::remove(level / "d", ec);
                    fs::rename(game / "held", level / "d", ec);
                }
            });
        }
        RemoveTreeIn(held, "tree", [&] {
            if (++asked == c.at) member();
            return false;
        });
        done = true;
        if (racer.joinable()) racer.join();
        EXPECT_GE(asked, c.at) << "the member never acted";
        EXPECT_EQ(qvtest::readFile(outside / "keep"), "keep");
        EXPECT_EQ(qvtest::readFile(outside / "sub/keep"), "keep");
        EXPECT_EQ(qvtest::readFile(away / "keep"), "keep");
        EXPECT_EQ(qvtest::readFile(away / "e/keep"), "keep");
        // A racer that keeps putting a folder back may leave the walk something to remove
        // (it never removes what the racer holds at that moment); once he stops, it all goes.
        if (c.swap == Swap::Racing) {
            EXPECT_TRUE(RemoveTreeIn(held, "tree"));
        }
        if (c.swap != Swap::FolderMovedOut) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(game / "tree")));
        }
    }
}

}  // namespace qv_folder_cases
