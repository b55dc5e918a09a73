// The work area's door (platform/folder.h): whatever sits at a work area's name that the
// player's runs did not make is cleared and the entry made anew; no open there waits, follows
// a link or keeps a file that is not the player's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/folder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

enum class WorkPut { Pipe, Socket, Folder, Link, OthersFile, File };

const char* WorkPutName(WorkPut p) {
    switch (p) {
    case WorkPut::Pipe: return "a pipe";
    case WorkPut::Socket: return "a socket";
    case WorkPut::Folder: return "a folder with a file in it";
    case WorkPut::Link: return "a link to a file outside";
    case WorkPut::OthersFile: return "another user's file";
    case WorkPut::File: return "a plain file";
    }
    return "?";
}

void PutAtWorkName(WorkPut p, const fs::path& at, const fs::path& outside) {
    fs::create_directories(at.parent_path());
    switch (p) {
    case WorkPut::Pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    case WorkPut::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(at)); break;
    case WorkPut::Folder: qvtest::writeFile(at / "his.txt", "his"); break;
    case WorkPut::Link:
        qvtest::writeFile(outside / "victim", "outside bytes");
        fs::create_symlink(outside / "victim", at);
        break;
    case WorkPut::OthersFile:
        qvtest::writeFile(at, "his bytes");
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        break;
    case WorkPut::File: qvtest::writeFile(at, "a file where a folder belongs"); break;
    }
}

// At a file's name: a reader's open never waits and names it as damage; a writer's open
// (O_CREAT) clears it and makes the file anew, the player's own. On the way (where a folder
// belongs): the same, the way made of folders. Nothing outside is read or changed.
TEST(WorkArea, WhateverSitsAtANameIsClearedAndMadeAnew) {
    const WorkPut puts[] = {WorkPut::Pipe, WorkPut::Socket, WorkPut::Folder, WorkPut::Link, WorkPut::OthersFile, WorkPut::File};
    for (const bool onTheWay : {false, true}) {
        for (const WorkPut p : puts) {
            if (p == WorkPut::OthersFile && ::geteuid() != 0) continue;  // needs root to give it
            if (p == WorkPut::File && !onTheWay) continue;    // a plain file of his own is his
            if (p == WorkPut::Folder && onTheWay) continue;   // a folder he may fill is his to work in
            SCOPED_TRACE(std::string(WorkPutName(p)) + (onTheWay ? " where a folder belongs" : " at the name"));
            qvtest::TempDir dir;
            const fs::path base = dir / "game", outside = dir / "outside";
            fs::create_directories(base);
            fs::create_directories(outside);
            const std::string relative = "work/3/Patch/f.bin";
            ASSERT_NO_FATAL_FAILURE(PutAtWorkName(p, base / (onTheWay ? "work/3/Patch" : relative), outside));
            const qv::Folder game = qv::Folder::Open(base.string());
            ASSERT_TRUE(game.Valid());
            errno = 0;
            const int read = qv::OpenWorkFileAt(game.Fd(), relative, O_RDONLY);
            EXPECT_EQ(read, -1);
            if (read >= 0) ::close(read);
            EXPECT_TRUE(qv::IsWorkDamage(errno)) << std::strerror(errno);
            const int fd = qv::OpenWorkFileAt(game.Fd(), relative, O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::write(fd, "mine", 4), 4);
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            ::close(fd);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(qvtest::readFile(base / relative), "mine");
            if (p == WorkPut::Link) {
                EXPECT_EQ(qvtest::readFile(outside / "victim"), "outside bytes");
            }
            // The player's own file stays for the next open (a download resumed), and is read.
            const int again = qv::OpenWorkFileAt(game.Fd(), relative, O_RDONLY);
            EXPECT_GE(again, 0);
            if (again >= 0) ::close(again);
        }
    }
}

// A folder the player may not fill (another user's 0755 folder with that user's file in it)
// at a work folder's name is moved aside whole under a fresh name, and the folder made anew:
// the way is clear at once, and what he may not remove waits beside for its owner or root.
TEST(WorkArea, AFolderThePlayerMayNotFillIsMovedAside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    qvtest::TempDir dir;
    const fs::path base = dir / "game";
    fs::create_directories(base);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
    qvtest::writeFile(base / "work" / "his.txt", "root's");
    ASSERT_EQ(::chmod((base / "work").c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const qv::Folder game = qv::Folder::Open(base.string());
        std::string where;
        ::_exit(game.Valid() && qv::ClearWorkWayAt(game.Fd(), "work/3", qv::WorkEntry::Folder, &where) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::lstat((base / "work" / "3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(base)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("work.", 0) == 0) {
            ++aside;
            EXPECT_EQ(qvtest::readFile(e.path() / "his.txt"), "root's");
        }
    }
    EXPECT_EQ(aside, 1);
}

}  // namespace
