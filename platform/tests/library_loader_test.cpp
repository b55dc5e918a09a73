/*
 * Checks how Windows library names become shared object names, and the loading and symbol binding
 * that rest on this. One test loads a real library built beside the test programs and calls into
 * it; another provokes failures and checks that each message names its cause.
 */
#include "platform/library_loader.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

using namespace qv;

TEST(LibraryLoader, MapsDllNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A name with a folder part, under either kind of slash, maps to the empty string, so a
    // library cannot be picked from outside the given folder.
    const std::array<Case, 8> cases{{
        {"QVUpdater.dll", "QVUpdater.so"},
        {"QVUpdaterWrapper.DLL", "QVUpdaterWrapper.so"},
        {"npqvgxv3.so", "npqvgxv3.so"},
        {"plain", "plain.so"},
        {"", ""},
        {"../QVUpdater.dll", ""},
        {"sub/QVUpdater.dll", ""},
        {"..\\QVUpdater.dll", ""},
    }};
    for (const auto& c : cases) EXPECT_EQ(MapLibraryFileName(c.in), c.out) << c.in;
}

TEST(LibraryLoader, LoadsByAbsolutePathAndBindsByName) {
    const std::string folder = qvtest::testBinPath("qvplatform_testlib.so").parent_path().string();
    std::string error;
    auto lib = LoadedLibrary::Load(folder, "qvplatform_testlib.dll", error);
    ASSERT_TRUE(lib) << error;
    EXPECT_EQ(lib->Path(), folder + "/qvplatform_testlib.so");
    int (*add)(int, int) = nullptr;
    ASSERT_TRUE(lib->Bind("QVTestAdd", add, &error)) << error;
    EXPECT_EQ(add(2, 3), 5);
    int (*hidden)() = nullptr;
    // A symbol that cannot be bound leaves the pointer null and puts its name in the message.
    EXPECT_FALSE(lib->Bind("QVTestHidden", hidden, &error));
    EXPECT_EQ(hidden, nullptr);
    EXPECT_NE(error.find("QVTestHidden"), std::string::npos) << error;
    // A library finds its own folder from an address of its own, not the program's folder.
    EXPECT_EQ(FolderOfAddress(reinterpret_cast<const void*>(add)), folder);
    EXPECT_EQ(FolderOfAddress(nullptr), ExecutableFolder());
}

TEST(LibraryLoader, FailuresExplainThemselves) {
    qvtest::TempDir dir;
    std::string error;
    EXPECT_FALSE(LoadedLibrary::Load(dir.path().string(), "QVUpdater.dll", error));
    EXPECT_NE(error.find(dir.path().string() + "/QVUpdater.so"), std::string::npos) << error;
    // This file exists, so the failure comes from loading it and not from looking it up.
    qvtest::writeFile(dir / "Broken.so", "not an ELF file");
    EXPECT_FALSE(LoadedLibrary::Load(dir.path().string(), "Broken.dll", error));
    EXPECT_NE(error.find("Broken.so"), std::string::npos) << error;
    EXPECT_FALSE(LoadedLibrary::Load(dir.path().string(), "../Broken.dll", error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

}  // namespace
