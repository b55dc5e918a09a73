#include "launcher/ui/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/ui/tests/instance_probe.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv::launcher {
namespace {

using FirstInstance = InstanceProbe;

// A first instance's socket at path; a failure carries the server's reason.
::testing::AssertionResult Listens(InstanceServer& server, const std::string& path) {
    std::string error;
    if (server.ListenAt(path, error)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

// Where a raw client of the socket at path connects.
// The folder is ours alone (a folder of mode 0700 owned by us, no link), and the lock and
// the socket work there.
void ExpectPrivateFolderServes(const std::string& dir, InstanceServer& server) {
    struct stat st{};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    std::string error;
    bool busy = false;
    ASSERT_TRUE(server.Lock(dir, "Zelmar", busy, error)) << error;
    EXPECT_TRUE(server.Listen(error)) << error;
}

sockaddr_un SocketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

TEST(SingleInstance, RuntimeFolderIsPrivate) {
    qvtest::TempDir tmp;
    const std::string dir = (tmp / "run").string();
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string out, error;
    // A folder others can read is passed over for the next one.
    EXPECT_TRUE(InstanceRuntimeDir(out, error) && out != dir) << out << ": " << error;
    chmod(dir.c_str(), 0700);
    EXPECT_TRUE(InstanceRuntimeDir(out, error)) << error;
    EXPECT_EQ(out, dir);
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, OnlyOneHoldsTheLock) {
    qvtest::TempDir tmp;
    InstanceServer first;
    bool busy = false;
    std::string error;
    ASSERT_TRUE(first.Lock(tmp.path().string(), "Zelmar", busy, error)) << error;
    EXPECT_TRUE(first.Listen(error)) << error;
    // Another process sees the lock (flock locks belong to the open file, so test from a child).
    FirstInstance other(tmp.path().string(), "Astreon", "Normal");  // a different name runs beside it
    const pid_t child = fork();
    if (child == 0) {
        InstanceServer second;
        bool b = false;
        std::string e;
        const bool got = second.Lock(tmp.path().string(), "Zelmar", b, e);
        _exit(!got && b ? 0 : 1);
    }
    const int status = qvtest::waitChild(child);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(DecideSecondStart(other.socketPath, true), SecondStart::kShowRunning);
}

// A start that meets another program's look at the lock (IsInstanceLocked takes a shared lock
// for an instant) still takes it: only a holder makes it busy.
TEST(SingleInstance, ALookAtTheLockNeverMakesItBusy) {
    qvtest::TempDir tmp;
    const std::string lockFile = (tmp / "Zelmar.lock").string();
    const int look = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(look, 0);
    ASSERT_EQ(flock(look, LOCK_SH), 0);
    // The look ends a little later, as a slow one would.
    std::thread looker([look] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flock(look, LOCK_UN);
    });
    InstanceServer server;
    bool busy = false;
    std::string error;
    EXPECT_TRUE(server.Lock(tmp.path().string(), "Zelmar", busy, error)) << error << (busy ? " (busy)" : "");
    looker.join();
    close(look);
    EXPECT_TRUE(IsInstanceLocked(tmp.path().string(), "Zelmar"));
}

TEST(SingleInstance, SecondStartAgainstEachMode) {
    struct Case {
        std::string mode;
        SecondStart expected;
        bool firstEnds;
    };
    const Case cases[] = {
        {"Normal", SecondStart::kShowRunning, false},
        {"Mini", SecondStart::kWaitForClose, true},
        {"None", SecondStart::kEndSilently, false},
    };
    for (const auto& c : cases) {
        qvtest::TempDir tmp;
        FirstInstance first(tmp.path().string(), "Zelmar", c.mode);
        EXPECT_EQ(DecideSecondStart(first.socketPath, IsInstanceLocked(tmp.path().string(), "Zelmar")), c.expected)
            << c.mode;
        if (c.firstEnds) {
            EXPECT_TRUE(qvtest::waitFor([&] { return first.Ended(); })) << c.mode;
            EXPECT_FALSE(IsInstanceLocked(tmp.path().string(), "Zelmar"));
            EXPECT_EQ(DecideSecondStart(first.socketPath, false), SecondStart::kRunAlone);
        } else {
            std::string ok;
            EXPECT_TRUE(SendInstanceRequest(first.socketPath, "RAISE", ok));
            EXPECT_EQ(ok, "OK");
            EXPECT_FALSE(first.Ended());
        }
    }
    qvtest::TempDir empty;
    EXPECT_EQ(DecideSecondStart((empty / "none.sock").string(), true), SecondStart::kEndSilently);
}

TEST(SingleInstance, WaiterEndsWhenTheFirstCloses) {
    qvtest::TempDir tmp;
    FirstInstance first(tmp.path().string(), "Zelmar", "Mini");
    auto stillMini = [&] {
        std::string mode;
        return SendInstanceRequest(first.socketPath, "MODE", mode) && mode == "Mini";
    };
    CloseWaiter waiter(stillMini);
    ASSERT_EQ(waiter.Start(), CloseWaiter::Result::kWaiting);
    std::string ok;
    ASSERT_TRUE(SendInstanceRequest(first.socketPath, "CLOSE 22051", ok));
    CloseWaiter::Result r = CloseWaiter::Result::kWaiting;
    // Each tick stands for one timer period; the probe ends well within ten of them.
    EXPECT_TRUE(qvtest::waitFor([&] {
        r = waiter.Tick();
        return r != CloseWaiter::Result::kWaiting;
    }));
    EXPECT_EQ(r, CloseWaiter::Result::kClosed);
}

TEST(SingleInstance, WaiterGivesUpOnTheEleventhTick) {
    bool mini = true;
    CloseWaiter waiter([&] { return mini; });
    ASSERT_EQ(waiter.Start(), CloseWaiter::Result::kWaiting);
    std::vector<int> shown;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(waiter.Tick(), CloseWaiter::Result::kWaiting);
        shown.push_back(waiter.SecondsShown());
    }
    EXPECT_EQ(shown, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(waiter.Tick(), CloseWaiter::Result::kTimedOut);

    CloseWaiter switched([&] { return mini; });
    switched.Start();
    switched.Tick();
    mini = false;  // the first instance went back to its full window
    EXPECT_EQ(switched.Tick(), CloseWaiter::Result::kClosed);
}

TEST(SingleInstance, StubbornFirstInstanceTimesOut) {
    qvtest::TempDir tmp;
    FirstInstance first(tmp.path().string(), "Zelmar", "Mini", /*ignoreClose=*/true);
    ASSERT_EQ(DecideSecondStart(first.socketPath, true), SecondStart::kWaitForClose);
    CloseWaiter waiter([&] {
        std::string mode;
        return SendInstanceRequest(first.socketPath, "MODE", mode) && mode == "Mini";
    });
    waiter.Start();
    CloseWaiter::Result r = CloseWaiter::Result::kWaiting;
    for (int i = 0; i < 11; ++i) r = waiter.Tick();
    EXPECT_EQ(r, CloseWaiter::Result::kTimedOut);
    EXPECT_FALSE(first.Ended());
}

TEST(SingleInstance, SocatSpeaksTheProtocol) {
    if (!qvtest::haveProgram("socat")) GTEST_SKIP() << "socat not installed";
    qvtest::TempDir tmp;
    FirstInstance first(tmp.path().string(), "Zelmar", "Mini");
    auto r = qvtest::runCommand({"socat", "-", "UNIX-CONNECT:" + first.socketPath}, "MODE\n");
    EXPECT_EQ(r.out, "Mini\n");
    r = qvtest::runCommand({"socat", "-", "UNIX-CONNECT:" + first.socketPath}, "BOGUS\n");
    EXPECT_EQ(r.out, "ERR\n");
    EXPECT_FALSE(first.Ended());
    r = qvtest::runCommand({"socat", "-", "UNIX-CONNECT:" + first.socketPath}, "CLOSE 22051\n");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_TRUE(qvtest::waitFor([&] { return first.Ended(); }));
}

TEST(SingleInstance, TricklingClientIsCutOffAfterOneTimeLimitForTheWholeLine) {
    qvtest::TempDir tmp;
    const std::string path = (tmp / "trickle.sock").string();
    InstanceServer server;
    ASSERT_TRUE(Listens(server, path));
    server.SetRequestTimeLimit(std::chrono::milliseconds(300));
    const sockaddr_un addr = SocketAddress(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    // The client paces one byte every 50 ms and never ends its line: a time limit per byte
    // would keep reading for 64 x 50 ms.
    std::atomic<bool> stop{false};
    std::thread client([&] {
        for (int i = 0; i < 64 && !stop; ++i) {
            if (send(fd, "M", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    bool asked = false;
    EXPECT_FALSE(server.ServeOne({[&] {
        asked = true;
        return std::string("Normal");
    }, nullptr, nullptr}));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    client.join();
    close(fd);
    EXPECT_FALSE(asked);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(SingleInstance, ForeignUserIsRefused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    qvtest::TempDir tmp;
    chmod(tmp.path().c_str(), 0755);
    const std::string path = (tmp / "open.sock").string();
    InstanceServer server;
    ASSERT_TRUE(Listens(server, path));
    chmod(path.c_str(), 0777);  // the file's mode lets anyone connect: only the uid check stands
    if (!qvtest::reachableBy(65534, path, R_OK | W_OK)) GTEST_SKIP() << "uid 65534 cannot reach " << path;
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string answer;
        _exit(SendInstanceRequest(path, "MODE", answer) ? 1 : 0);
    }
    bool closed = false;
    InstanceRequests handlers;
    handlers.mode = [] { return std::string("Mini"); };
    handlers.close = [&](int) { closed = true; };
    EXPECT_TRUE(qvtest::waitFor([&] {
        server.ServeOne(handlers);
        return server.RefusedPeers() == 1;
    }));
    const int status = qvtest::waitChild(child);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the foreign client got no answer";
    EXPECT_FALSE(closed);
}


TEST(SingleInstance, WithoutARuntimeFolderThePrivateFolderLiesInTheHomeFolder) {
    qvtest::TempDir tmp;
    const std::filesystem::path home = tmp / "home";
    std::filesystem::create_directory(home);
    std::string dir, error;
    ASSERT_TRUE(InstanceFolderIn(home.string() + "/", dir, error)) << error;
    EXPECT_EQ(dir, (home / ".cache" / "qvlauncher").string());
    InstanceServer server;
    ExpectPrivateFolderServes(dir, server);
    server.StopListening();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "Zelmar.sock"));
    EXPECT_TRUE(IsInstanceLocked(dir, "Zelmar")) << "the lock outlives the socket";

    // What it finds there is checked as the runtime folder is.
    chmod(dir.c_str(), 0755);
    EXPECT_FALSE(InstanceFolderIn(home.string(), dir, error)) << "a folder others can read is refused";
    EXPECT_NE(error.find("qvlauncher"), std::string::npos) << error;
    chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(home / ".cache" / "qvlauncher");
    std::filesystem::create_directory(tmp / "elsewhere");
    chmod((tmp / "elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(tmp / "elsewhere", home / ".cache" / "qvlauncher");
    EXPECT_FALSE(InstanceFolderIn(home.string(), dir, error)) << "a link is not the folder";
}

// The last fallback, a folder named for the user in a shared folder such as /tmp: used only
// when it is ours alone and lies where nobody else can rename or remove it.
TEST(SingleInstance, TheFolderInASharedFolderIsUsedOnlyWhenItIsOursAlone) {
    namespace fs = std::filesystem;
    const bool root = getuid() == 0;
    const std::string own = "qvlauncher-" + std::to_string(getuid());
    struct Case {
        const char* what;
        mode_t baseMode;
        std::function<void(const fs::path& folder)> plant;  // what lies there before the start
        bool usable;
        bool needsRoot;
        const char* why;  // in the refusal's words
    };
    const std::vector<Case> cases{
        {"made anew in a sticky folder", 01777, nullptr, true, false, ""},
        {"made anew in a folder of our own", 0700, nullptr, true, false, ""},
        {"ours already", 01777, [](const fs::path& f) { mkdir(f.c_str(), 0700); }, true, false, ""},
        // The player's own folder made 0755: refused as it stands (not mended), with its mode said.
        {"ours but open to others",
         01777,
         [](const fs::path& f) {
             mkdir(f.c_str(), 0700);
             chmod(f.c_str(), 0755);
         },
         false, false, "this user's folder is open to others (mode 0755); used only at mode 0700"},
        {"a link to a folder of ours",
         01777,
         [](const fs::path& f) {
             const fs::path target = f.parent_path().parent_path() / "target";
             mkdir(target.c_str(), 0700);
             fs::create_directory_symlink(target, f);
         },
         false, false, "a symbolic link, not followed"},
        {"a plain file", 01777, [](const fs::path& f) { qvtest::writeFile(f, ""); }, false, false, "not a folder"},
        {"made first by another user",
         01777,
         [](const fs::path& f) {
             mkdir(f.c_str(), 0700);
             EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0);
         },
         false, true, "belongs to uid 65534, not to this user"},
        {"in a folder others may write without the sticky bit", 0777, nullptr, false, false,
         "others could replace a folder made there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        qvtest::TempDir tmp;
        const fs::path base = tmp / "shared";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(chmod(base.c_str(), c.baseMode), 0);
        if (c.plant) c.plant(base / own);
        std::string dir, error;
        const bool usable = InstanceFolderInShared(base.string() + "/", dir, error);
        EXPECT_EQ(usable, c.usable) << error;
        if (!usable) {
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
            if (c.plant) {
                struct stat st{};
                if (lstat((base / own).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    EXPECT_TRUE(fs::is_empty(base / own)) << "nothing was put in a refused folder";
                }
            }
            continue;
        }
        EXPECT_EQ(dir, (base / own).string());
        InstanceServer server;
        ExpectPrivateFolderServes(dir, server);
    }
}

// Another user who makes /tmp/qvlauncher-<uid> first does not stop the launcher: that name
// comes only after the home folder, and is never used when it is not ours.
TEST(SingleInstance, APlantedFolderInTmpDoesNotStopTheLauncher) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
    const std::filesystem::path planted = "/tmp/qvlauncher-" + std::to_string(getuid());
    // The planted folder goes again with the test, whatever the test's outcome.
    struct Planted {
        std::filesystem::path path;
        bool made = false;
        ~Planted() {
            if (made) {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        }
    } guard{planted};
    struct stat st{};
    if (lstat(planted.c_str(), &st) == 0) {
        if (st.st_uid == getuid()) GTEST_SKIP() << planted << " is this user's own: not replaced";
    } else {
        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0) << std::strerror(errno);
        guard.made = true;
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    qvtest::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    std::string dir, error;
    ASSERT_TRUE(InstanceRuntimeDir(dir, error)) << error;
    EXPECT_EQ(dir, std::string(getpwuid(getuid())->pw_dir) + "/.cache/qvlauncher") << "the home folder of the user database";
    // A name of this test's own in the user's real folder, gone again afterwards.
    const std::string name = "PlantTest" + std::to_string(getpid());
    {
        InstanceServer server;
        bool busy = false;
        EXPECT_TRUE(server.Lock(dir, name, busy, error)) << error;
        EXPECT_TRUE(server.Listen(error)) << error;
    }
    std::filesystem::remove(dir + "/" + name + ".lock");
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the other user's folder is left as it was";
    EXPECT_TRUE(std::filesystem::is_empty(planted));
}

// A first instance that no longer accepts (its backlog full) makes a request fail at once
// instead of holding the asking start, whose window would hang.
TEST(SingleInstance, ARequestToAFirstThatNoLongerAcceptsFailsInsteadOfHanging) {
    qvtest::TempDir tmp;
    const std::string path = (tmp / "full.sock").string();
    InstanceServer server;
    ASSERT_TRUE(Listens(server, path));
    const sockaddr_un addr = SocketAddress(path);
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";
    const pid_t child = fork();
    if (child == 0) {
        std::string answer;
        _exit(SendInstanceRequest(path, "MODE", answer) ? 1 : 0);
    }
    int code = -1;
    bool running = true;
    const bool ended = qvtest::waitFor([&] { return TryWaitProcess(child, code, running) && !running; });
    if (!ended) {
        kill(child, SIGKILL);
        WaitProcess(child, code);
    }
    for (int fd : waiting) close(fd);
    EXPECT_TRUE(ended) << "the request hung on a full backlog";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qv::launcher
