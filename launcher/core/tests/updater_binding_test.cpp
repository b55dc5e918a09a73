// The updater binding against stand-in libraries built by the tests (complete, without
// QVUpdaterStop, without QVUpdaterGetUpdateFileCount, the wrapper's 23 functions) and against
// the real QVUpdater.so.
#include "launcher/core/updater_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/core/error_record.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The bindings, the updater handle and the error record are reached through free functions and
// outlive a test, so each test sets them back at both ends and works on a folder of its own.
class UpdaterBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ResetUpdaterBindings also sets the module pointer to null, so the unload comes first,
        // while the module is still known.
        UnloadUpdaterLibrary();
        ResetUpdaterBindings();
        UpdaterHandle() = nullptr;
        ErrorRecord::Instance().Clear();
        // The folder is empty until Install puts a library there, so a bind before that fails.
        SetUpdaterLibraryFolder(m_dir.path().string());
    }
    void TearDown() override {
        // Runs before m_dir is destroyed. Some tests leave a created updater behind, so the handle
        // is set to null here without a call to Destroy.
        UnloadUpdaterLibrary();
        UpdaterHandle() = nullptr;
        SetUpdaterLibraryFolder("");
    }

    // Puts the stand-in of the given form into the folder under the given file name.
    void Install(const std::string& form, const std::string& fileName) {
        // Overwriting lets one test put several forms under the same name in turn. The caller
        // unloads first, so that no mapped library file is rewritten.
        fs::copy_file(qvtest::testBinPath("qvlcore_fake_updater_" + form + ".so"), m_dir / fileName,
                      fs::copy_options::overwrite_existing);
    }
    std::string PathOf(const std::string& fileName) const { return (m_dir / fileName).string(); }

    qvtest::TempDir m_dir;
};

TEST_F(UpdaterBindingTest, CompleteLibraryBindsAllEntryPointsAndEveryCallReachesItsExport) {
    Install("full", "QVUpdater.so");
    std::string error;
    // Code 6 loads QVUpdater.so. Codes 2, 4 and 5, used further down, load QVUpdaterWrapper.so.
    ASSERT_TRUE(BindUpdaterLibrary(error, 6)) << error;
    EXPECT_EQ(UpdaterFunctions().BoundCount(), kUpdaterEntryPoints);

    QVUpdaterCreateInfo info{};
    ASSERT_EQ(bound::Create(info), kQVUpdaterOk);
    ASSERT_NE(UpdaterHandle(), nullptr);

    int a = 0, b = 0;
    std::uint64_t total = 0, done = 0;
    QVUpdaterStatus status{};
    QVUpdaterFileList files{};
    QVUpdaterPeerList peers{};
    struct Case {
        const char* name;
        int got;
        int want;
    };
    const Case cases[] = {
        {"StartCheck", bound::StartCheck(), 103},
        {"StartPatch", bound::StartPatch(2), 2104},
        {"StartDownload", bound::StartDownload(), 105},
        {"StartVerify", bound::StartVerify(1, 1), 11106},
        {"StartSeed", bound::StartSeed(), 107},
        {"Stop", bound::Stop(), 108},
        {"IsCompleted", bound::IsCompleted(&a), 109},
        {"CheckUpdate", bound::CheckUpdate(&a, &b), 110},
        {"GetUpdateSize", bound::GetUpdateSize(&total, &done), 111},
        {"GetFileList", bound::GetFileList(&files), 112},
        {"ClearFileList", bound::ClearFileList(&files), 113},
        {"GetPeerList", bound::GetPeerList(&peers), 114},
        {"ClearPeerList", bound::ClearPeerList(&peers), 115},
        {"SetUploadBandwidthLimit", bound::SetUploadBandwidthLimit(1), 116},
        {"SetDownloadBandwidthLimit", bound::SetDownloadBandwidthLimit(1), 117},
        {"SetHttpDownloadBandwidthLimit", bound::SetHttpDownloadBandwidthLimit(1), 118},
        {"SetUpdateMethodCode", bound::SetUpdateMethodCode(6), 6119},
        {"GetStatus", bound::GetStatus(&status), 120},
        {"SelectLangCode", bound::SelectLangCode("Eng"), 124},
        {"DeselectLangCode", bound::DeselectLangCode("Eng"), 125},
        {"SetL10NPathTable", bound::SetL10NPathTable("Eng", "x"), 126},
        {"GetLocalLevel", bound::GetLocalLevel(&a), 127},
        {"GetDownloadLevel", bound::GetDownloadLevel(&a), 128},
        {"GetForceLevel", bound::GetForceLevel(&a), 129},
        {"DownloadNextLevel", bound::DownloadNextLevel(), 130},
        {"InstallNextLevel", bound::InstallNextLevel(), 131},
        {"GetPatchStatus", bound::GetPatchStatus(&a), 132},
        {"GetGlobalVersion", bound::GetGlobalVersion(&a, &b), 133},
        {"GetDownloadIndex", bound::GetDownloadIndex(&a, &b), 134},
        {"GetUpdateFileCount", bound::GetUpdateFileCount(&a, &b), 135},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // 5000000000 does not fit into 32 bits, so a size cut short on the way through the table would
    // be noticed.
    EXPECT_EQ(total, 5000000000ull);
    EXPECT_EQ(status.m_downloaded, 123u);
    EXPECT_STREQ(bound::GetErrorLog(), "GetErrorLog");
    EXPECT_STREQ(bound::GetErrorFileName(), "GetErrorFileName");
    EXPECT_STREQ(bound::GetErrorMessage(), "GetErrorMessage");
    // A call through a bound entry leaves the error record alone, even when its result is not a
    // success code.
    EXPECT_FALSE(ErrorRecord::Instance().Pending());

    // The export's own result comes back unchanged, and the handle is cleared all the same.
    EXPECT_EQ(bound::Destroy(), 102);
    EXPECT_EQ(UpdaterHandle(), nullptr);
}

// Names are bound in a fixed order and the bind ends at the first one missing. The error is the
// code, an underscore and the tag of that name, so the same library gives 4_ST or 6_ST depending
// on the code asked for.
TEST_F(UpdaterBindingTest, MissingFunctionGivesItsTagAndKeepsTheLaterEntriesAsTheyWere) {
    struct Case {
        const char* form;
        const char* file;
        int code;
        const char* error;
        int boundAfter;
    };
    // The number bound shows where the bind ended: "nogufc" lacks only the last name and reaches
    // 34, while "common" runs out after its 23 functions.
    const Case cases[] = {
        // Orders 1-6 bound, 7 (Stop) missing; the 16 later common entries stay null after a reset.
        {"nostop", "QVUpdaterWrapper.so", 4, "4_ST", 6},
        {"nostop", "QVUpdater.so", 6, "6_ST", 6},
        {"nogufc", "QVUpdater.so", 6, "6_GUFC", 34},
        {"common", "QVUpdater.so", 6, "6_SL", 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " as " + c.file);
        // The unload empties the table, so the count checked below comes from this row alone. It
        // also lets go of the file that Install is about to overwrite.
        UnloadUpdaterLibrary();
        Install(c.form, c.file);
        std::string error;
        EXPECT_FALSE(BindUpdaterLibrary(error, c.code));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(UpdaterFunctions().BoundCount(), c.boundAfter);
    }
}

// Unlike the rows above, nothing is unloaded between the two binds, so the table ends up with
// entries from both libraries.
TEST_F(UpdaterBindingTest, FailedBindOverAnEarlierOneKeepsTheEntriesAfterTheMissingName) {
    Install("full", "QVUpdater.so");
    Install("nostop", "QVUpdaterWrapper.so");
    std::string error;
    ASSERT_TRUE(BindUpdaterLibrary(error, 6)) << error;
    // Kept only to be compared after the second bind; it is never called.
    const auto verifyBefore = UpdaterFunctions().startVerify;
    EXPECT_FALSE(BindUpdaterLibrary(error, 4));
    EXPECT_EQ(error, "4_ST");
    EXPECT_EQ(UpdaterFunctions().stop, nullptr);
    EXPECT_EQ(UpdaterFunctions().startVerify, verifyBefore);  // order 8: the earlier value
    EXPECT_NE(UpdaterFunctions().startSeed, nullptr);          // order 6: the wrapper's
    // Six entries now come from the wrapper, the missing one is null and the later ones are still
    // those of the first bind, so the count drops by exactly one.
    EXPECT_EQ(UpdaterFunctions().BoundCount(), kUpdaterEntryPoints - 1);
}

TEST_F(UpdaterBindingTest, WrapperBindsTheCommonFunctionsAndLeavesTheOthersUnbound) {
    Install("common", "QVUpdaterWrapper.so");
    // For these codes the common functions are enough: the bind succeeds although the library has
    // no others. The second and third rounds bind over the one before, without an unload.
    for (int code : {2, 4, 5}) {
        SCOPED_TRACE(code);
        std::string error;
        EXPECT_TRUE(BindUpdaterLibrary(error, code)) << error;
        EXPECT_EQ(UpdaterFunctions().BoundCount(), kUpdaterCommonEntryPoints);
    }
    QVUpdaterCreateInfo info{};
    ASSERT_EQ(bound::Create(info), kQVUpdaterOk);
    int level = 0;
    // GetLocalLevel is not among the common functions. The call goes to no library: it yields -1
    // and fills the error record, which a caller can tell from an updater error by its category.
    EXPECT_EQ(bound::GetLocalLevel(&level), -1);
    EXPECT_EQ(ErrorRecord::Instance().category, kErrorLauncher);
    EXPECT_EQ(ErrorRecord::Instance().code, kLauncherUpdaterNotBound);
    EXPECT_EQ(ErrorRecord::Instance().detail, "\r\n");
    EXPECT_EQ(ErrorRecord::Instance().extra, "");
}

// Codes 3, 7, 0, -1 and 1 choose no library themselves; they bind again from whatever is loaded.
TEST_F(UpdaterBindingTest, CodesThatKeepTheLoadedLibrary) {
    std::string error;
    // Nothing loaded yet: the bind fails with the code and the last load error.
    EXPECT_FALSE(BindUpdaterLibrary(error, 3));
    // Only the prefix is checked, because the number after it depends on the last load error.
    EXPECT_EQ(error.rfind("3_", 0), 0u) << error;

    Install("common", "QVUpdaterWrapper.so");
    ASSERT_TRUE(BindUpdaterLibrary(error, 4)) << error;
    const void* module = UpdaterFunctions().module;
    for (int code : {3, 7, 0, -1, 1}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(BindUpdaterLibrary(error, code)) << error;
        // The same module pointer shows that the library was kept, not replaced.
        EXPECT_EQ(UpdaterFunctions().module, module);
        EXPECT_EQ(UpdaterFunctions().BoundCount(), kUpdaterCommonEntryPoints);
    }
}

TEST_F(UpdaterBindingTest, MissingOrBrokenLibraryGivesCodeAndSystemErrorNumber) {
    std::string error;
    EXPECT_FALSE(BindUpdaterLibrary(error, 6));
    // The number after the underscore is the system error; 2 is ENOENT on Linux.
    EXPECT_EQ(error, "6_2");  // no such file
    EXPECT_EQ(UpdaterFunctions().module, nullptr);

    // This file exists but cannot be loaded. Which error number the loader leaves is not fixed
    // here, only that it is not 0.
    qvtest::writeFile(m_dir / "QVUpdaterWrapper.so", "not a library");
    EXPECT_FALSE(BindUpdaterLibrary(error, 5));
    EXPECT_EQ(error.rfind("5_", 0), 0u);
    EXPECT_NE(error, "5_0");
    EXPECT_EQ(UpdaterFunctions().module, nullptr);
}

TEST_F(UpdaterBindingTest, LibraryIsOpenedOnceAndReallyClosedByOneUnload) {
    Install("full", "QVUpdater.so");
    std::string error;
    ASSERT_TRUE(BindUpdaterLibrary(error, 6));
    const void* module = UpdaterFunctions().module;
    // dlopen counts references, so a second open would need a second close. The second bind must
    // therefore reuse the module, or the single unload below would leave the library mapped.
    ASSERT_TRUE(BindUpdaterLibrary(error, 6));
    EXPECT_EQ(UpdaterFunctions().module, module);

    UnloadUpdaterLibrary();
    EXPECT_EQ(UpdaterFunctions().module, nullptr);
    EXPECT_EQ(UpdaterFunctions().BoundCount(), 0);
    // One unload after two binds leaves nothing mapped.
    EXPECT_EQ(::dlopen(PathOf("QVUpdater.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    // With no module left there is nothing to close, so cleanup code may unload without asking
    // first.
    UnloadUpdaterLibrary();  // a second unload does nothing
    EXPECT_EQ(UpdaterFunctions().module, nullptr);
}

TEST_F(UpdaterBindingTest, EveryCallThroughAResetTableRecordsErrorSixAndYieldsMinusOne) {
    Install("full", "QVUpdater.so");
    std::string error;
    ASSERT_TRUE(BindUpdaterLibrary(error, 6));
    ResetUpdaterBindings();
    EXPECT_EQ(UpdaterFunctions().module, nullptr);
    EXPECT_EQ(UpdaterFunctions().BoundCount(), 0);

    int a = 0, b = 0;
    QVUpdaterCreateInfo info{};
    // Calls with a number as result yield -1 through an empty entry, Destroy included;
    // GetErrorMessage returns text and yields null.
    const int results[] = {bound::Create(info), bound::Destroy(), bound::StartCheck(), bound::Stop(),
                           bound::IsCompleted(&a), bound::CheckUpdate(&a, &b), bound::GetUpdateFileCount(&a, &b)};
    for (int result : results) EXPECT_EQ(result, -1);
    EXPECT_EQ(bound::GetErrorMessage(), nullptr);
    EXPECT_EQ(ErrorRecord::Instance().category, kErrorLauncher);
    EXPECT_EQ(ErrorRecord::Instance().code, kLauncherUpdaterNotBound);
}

TEST_F(UpdaterBindingTest, RealUpdaterLibraryBindsAndAnswersThroughTheTable) {
    // Leaves the temporary folder and takes the library from the tests' binary folder; TearDown
    // sets the folder back.
    SetUpdaterLibraryFolder(qvtest::binPath("").string());
    std::string error;
    ASSERT_TRUE(BindUpdaterLibrary(error, 6)) << error;
    EXPECT_EQ(UpdaterFunctions().BoundCount(), kUpdaterEntryPoints);

    // Without a handle every function refuses with its bad-argument result.
    EXPECT_EQ(bound::StartCheck(), kQVUpdaterBadArgument);
    QVUpdaterCreateInfo missing{};
    // A create info with nothing filled in is refused, and a refused Create leaves the handle
    // null.
    EXPECT_EQ(bound::Create(missing), kQVUpdaterBadArgument);
    EXPECT_EQ(UpdaterHandle(), nullptr);

    qvtest::TempDir game;
    QVUpdaterCreateInfo info{};
    info.m_gameId = "G";
    // The create info holds only a pointer to the text, so the string needs a name that lives past
    // the Create call.
    const std::string folder = game.path().string();
    info.m_installDir = folder.c_str();
    // Create has to succeed without an answer from this address, as the test runs no update
    // server.
    info.m_updateServer = "127.0.0.1:1";
    info.m_p2pPort = 0;
    ASSERT_EQ(bound::Create(info), kQVUpdaterOk);
    EXPECT_NE(UpdaterHandle(), nullptr);
    EXPECT_EQ(bound::SetUpdateMethodCode(6), kQVUpdaterOk);
    int result = -5;
    // No job was started, so there is no worker whose result could be asked for.
    EXPECT_EQ(bound::IsCompleted(&result), kQVUpdaterNoWorker);
    EXPECT_NE(bound::GetErrorMessage(), nullptr);
    EXPECT_EQ(bound::Destroy(), kQVUpdaterOk);
    EXPECT_EQ(UpdaterHandle(), nullptr);
}

}  // namespace
}  // namespace qv
