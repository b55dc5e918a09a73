/*
 * Checks folder deletion, folder creation and path resolution on real files, in a temporary
 * directory of each test's own. Deletion is judged by what survives it: dot entries, the folders
 * that hold them, and whatever symbolic links point to. The path test also moves the process to
 * another working directory and back, because relative paths are resolved against it.
 */
#include "common/util/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;

TEST(UtilFolders, DeleteTreeKeepsDotEntriesAndTheirFolders) {
    qvtest::TempDir dir;
    const fs::path root = dir / "Download";
    fs::create_directories(root / "plain" / "deeper");
    qvtest::writeFile(root / "plain" / "deeper" / "a.bin", "a");
    qvtest::writeFile(root / "plain" / "b.bin", "b");
    fs::create_directories(root / "dotted");
    qvtest::writeFile(root / "dotted" / ".lock", "x");
    qvtest::writeFile(root / "dotted" / "gone.bin", "x");
    // This folder is empty, so it can survive only because of its own name, not because of
    // something inside it.
    fs::create_directories(root / ".git");
    qvtest::writeFile(root / "top.bin", "t");
    // Removing a file needs write permission on its folder, not on the file itself.
    ASSERT_EQ(::chmod((root / "top.bin").c_str(), 0400), 0) << "read-only file goes too";

    DeleteDirectoryTree(root.string());

    EXPECT_FALSE(fs::exists(root / "plain"));
    EXPECT_FALSE(fs::exists(root / "top.bin"));
    EXPECT_FALSE(fs::exists(root / "dotted" / "gone.bin"));
    EXPECT_TRUE(fs::exists(root / "dotted" / ".lock")) << "dot entry stays";
    EXPECT_TRUE(fs::is_directory(root / "dotted")) << "and so does its folder";
    EXPECT_TRUE(fs::is_directory(root / ".git"));
    EXPECT_TRUE(fs::is_directory(root)) << "the folder still holds dot entries";

    // With the last dot entries gone nothing holds the folders any longer, so the same call now
    // removes the root too.
    fs::remove(root / "dotted" / ".lock");
    fs::remove(root / ".git");
    DeleteDirectoryTree(root.string());
    EXPECT_FALSE(fs::exists(root));
    DeleteDirectoryTree(root.string());  // a missing folder is no error
    DeleteDirectoryTree("");
}

TEST(UtilFolders, DeleteTreeLeavesLinkTargetsAlone) {
    qvtest::TempDir dir;
    fs::create_directories(dir / "game" / "Data");
    qvtest::writeFile(dir / "game" / "Data" / "pak0.pak", "game data");
    qvtest::writeFile(dir / "game" / "save.dat", "save");
    const fs::path root = dir / "Download";
    fs::create_directories(root);
    fs::create_directory_symlink(dir / "game", root / "linked-folder");
    fs::create_symlink(dir / "game" / "save.dat", root / "linked-file");

    DeleteDirectoryTree(root.string());

    // symlink_status looks at the link itself. A plain exists() would follow it, and would also
    // report false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked-folder")));
    EXPECT_FALSE(fs::exists(root));
    // The contents are read back as well, since a deletion that followed either link would have
    // reached these files.
    EXPECT_EQ(qvtest::readFile(dir / "game" / "Data" / "pak0.pak"), "game data");
    EXPECT_EQ(qvtest::readFile(dir / "game" / "save.dat"), "save");

    // The folder argument itself a link: the link goes, the target stays whole.
    fs::create_directory_symlink(dir / "game", dir / "alias");
    DeleteDirectoryTree((dir / "alias").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alias")));
    EXPECT_TRUE(fs::exists(dir / "game" / "Data" / "pak0.pak"));
}

TEST(UtilFolders, CreateDirectoryPath) {
    qvtest::TempDir dir;
    // The result is 1 when the folder stands after the call, whether made now or found there, and
    // 0 when it does not.
    EXPECT_EQ(CreateDirectoryPath(""), 0);
    EXPECT_EQ(CreateDirectoryPath((dir / "a/b/c").string()), 1);
    EXPECT_TRUE(IsDirectory((dir / "a/b/c").string()));
    EXPECT_EQ(CreateDirectoryPath((dir / "a/b/c").string()), 1) << "existing folder";
    EXPECT_EQ(CreateDirectoryPath((dir / "a/b/c/").string()), 1) << "trailing separator";
    qvtest::writeFile(dir / "file", "x");
    EXPECT_EQ(CreateDirectoryPath((dir / "file").string()), 0) << "a file is no folder";
    EXPECT_EQ(CreateDirectoryPath((dir / "file/sub/deeper").string()), 0) << "no folder can stand under a file";
    EXPECT_EQ(CreateDirectoryPath("/proc/qv-cannot-exist/x"), 0) << "a volume that takes no folders";
}

TEST(UtilFolders, GetOrCreateFullPath) {
    qvtest::TempDir dir;
    EXPECT_EQ(GetOrCreateFullPath(""), "");
    const std::string base = dir.path().string();
    // "." is dropped, "y/.." cancels out and the trailing separator goes, which leaves /x/z under
    // the base.
    EXPECT_EQ(GetOrCreateFullPath(base + "/x/./y/../z/"), base + "/x/z");
    EXPECT_TRUE(IsDirectory(base + "/x/z"));
    EXPECT_FALSE(PathExists(base + "/x/y")) << "'..' is resolved by name before creating";
    qvtest::writeFile(dir / "file", "x");
    // A file in the way gives the empty string, the same result as for an empty path.
    EXPECT_EQ(GetOrCreateFullPath(base + "/file"), "");

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    // The comparisons between the two chdir calls are EXPECT, which carry on after a failure, so a
    // mismatch does not skip the return to the old directory.
    EXPECT_EQ(GetOrCreateFullPath("rel/Download"), base + "/rel/Download");
    EXPECT_EQ(GetOrCreateFullPath("."), base);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(GetOrCreateFullPath("/"), "/");
}

}  // namespace
