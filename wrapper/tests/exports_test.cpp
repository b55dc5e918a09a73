// QVUpdaterWrapper.so as the launcher binds it: exactly the updater library's names that
// the launcher needs for the older games, loaded by absolute path beside the program the
// way the binding loads libraries, in one process with the real updater library (each
// library holds its own generation of the update-server messages under names of its own,
// so the process-wide descriptor pool sees no clash), and loaded again after an unload.
// Every case loads it from one test installation (the built wrapper and game modules, and
// the fake method-5 module from the test folder), so the cases can share a process.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/library_loader.h"
#include "tests/support/older_update_server.h"
#include "tests/support/test_support.h"
#include "updater/qvupdater_api.h"

namespace {

const std::set<std::string> kWrapperNames = {
    "QVUpdaterCheckUpdate", "QVUpdaterClearFileList", "QVUpdaterClearPeerList",
    "QVUpdaterCreate", "QVUpdaterDestroy", "QVUpdaterGetErrorFileName",
    "QVUpdaterGetErrorLog", "QVUpdaterGetErrorMessage", "QVUpdaterGetFileList",
    "QVUpdaterGetPeerList", "QVUpdaterGetStatus", "QVUpdaterGetUpdateSize",
    "QVUpdaterIsCompleted", "QVUpdaterSetDownloadBandwidthLimit",
    "QVUpdaterSetHttpDownloadBandwidthLimit", "QVUpdaterSetUpdateMethodCode",
    "QVUpdaterSetUploadBandwidthLimit", "QVUpdaterStartCheck", "QVUpdaterStartDownload",
    "QVUpdaterStartPatch", "QVUpdaterStartSeed", "QVUpdaterStartVerify", "QVUpdaterStop",
};

std::set<std::string> DynamicSymbols(const std::string& library) {
    const auto r = qvtest::runCommand({"nm", "-D", "--defined-only", library});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) {
        if (kind == "T") {
            names.insert(name);
        }
    }
    return names;
}

// The entry points the launcher binds for codes 2, 4 and 5, by name.
struct Api {
    decltype(&QVUpdaterCreate) create = nullptr;
    decltype(&QVUpdaterDestroy) destroy = nullptr;
    decltype(&QVUpdaterSetUpdateMethodCode) setMethod = nullptr;
    decltype(&QVUpdaterStartCheck) startCheck = nullptr;
    decltype(&QVUpdaterStartPatch) startPatch = nullptr;
    decltype(&QVUpdaterStartDownload) startDownload = nullptr;
    decltype(&QVUpdaterIsCompleted) isCompleted = nullptr;
    decltype(&QVUpdaterCheckUpdate) checkUpdate = nullptr;
    decltype(&QVUpdaterGetUpdateSize) getUpdateSize = nullptr;
    decltype(&QVUpdaterGetStatus) getStatus = nullptr;
    decltype(&QVUpdaterGetFileList) getFileList = nullptr;
    decltype(&QVUpdaterClearFileList) clearFileList = nullptr;
    decltype(&QVUpdaterGetPeerList) getPeerList = nullptr;
    decltype(&QVUpdaterClearPeerList) clearPeerList = nullptr;
    decltype(&QVUpdaterSetUploadBandwidthLimit) setUploadLimit = nullptr;
    decltype(&QVUpdaterGetErrorLog) getErrorLog = nullptr;
    decltype(&QVUpdaterGetErrorMessage) getErrorMessage = nullptr;
    decltype(&QVUpdaterStop) stop = nullptr;

    bool Bind(const qv::LoadedLibrary& lib) {
        return lib.Bind("QVUpdaterCreate", create) && lib.Bind("QVUpdaterDestroy", destroy) &&
               lib.Bind("QVUpdaterSetUpdateMethodCode", setMethod) &&
               lib.Bind("QVUpdaterStartCheck", startCheck) && lib.Bind("QVUpdaterStartPatch", startPatch) &&
               lib.Bind("QVUpdaterStartDownload", startDownload) &&
               lib.Bind("QVUpdaterIsCompleted", isCompleted) &&
               lib.Bind("QVUpdaterCheckUpdate", checkUpdate) &&
               lib.Bind("QVUpdaterGetUpdateSize", getUpdateSize) &&
               lib.Bind("QVUpdaterGetStatus", getStatus) && lib.Bind("QVUpdaterGetFileList", getFileList) &&
               lib.Bind("QVUpdaterClearFileList", clearFileList) &&
               lib.Bind("QVUpdaterGetPeerList", getPeerList) &&
               lib.Bind("QVUpdaterClearPeerList", clearPeerList) &&
               lib.Bind("QVUpdaterSetUploadBandwidthLimit", setUploadLimit) &&
               lib.Bind("QVUpdaterGetErrorLog", getErrorLog) &&
               lib.Bind("QVUpdaterGetErrorMessage", getErrorMessage) && lib.Bind("QVUpdaterStop", stop);
    }

    int Finish(void* handle) const {
        int result = -1;
        EXPECT_TRUE(qvtest::waitFor([&] { return isCompleted(handle, &result) != kQVUpdaterBusy; }));
        return result;
    }
};

// The test installation, made once per process.
const std::string& InstallFolder() {
    static qvtest::TempDir folder;
    static const bool made = [] {
        qvtest::copyInto(folder.path(), {qvtest::binPath("QVUpdaterWrapper.so"), qvtest::binPath("QVV2Updater.so"),
                                         qvtest::binPath("VarnethIntUpdater.so"), qvtest::binPath("patchw32.so"),
                                         qvtest::binPath("QVUpdater.so"), qvtest::testBinPath("QVUniUpdater2.so")});
        return true;
    }();
    static const std::string path = made ? folder.path().string() : std::string();
    return path;
}

// Loads dllName from the test installation into lib and binds its entry points into api.
void LoadApi(const char* dllName, std::unique_ptr<qv::LoadedLibrary>& lib, Api& api) {
    std::string error;
    lib = qv::LoadedLibrary::Load(InstallFolder(), dllName, error);
    ASSERT_TRUE(lib) << error;
    ASSERT_TRUE(api.Bind(*lib));
}

}  // namespace

TEST(WrapperExports, ExactlyTheLaunchersNamesOfTheUpdaterLibrary) {
    const auto wrapper = DynamicSymbols(qvtest::binPath("QVUpdaterWrapper.so").string());
    EXPECT_EQ(wrapper, kWrapperNames);
    const auto updater = DynamicSymbols(qvtest::binPath("QVUpdater.so").string());
    for (const std::string& name : wrapper) {
        EXPECT_TRUE(updater.count(name) == 1) << name << " is not a name of the updater library";
    }
}

TEST(WrapperExports, NullArgumentsAndFixedAnswers) {
    std::unique_ptr<qv::LoadedLibrary> lib;
    Api api;
    ASSERT_NO_FATAL_FAILURE(LoadApi("QVUpdaterWrapper.dll", lib, api));
    void* handle = nullptr;
    EXPECT_EQ(api.create(nullptr, &handle), kQVUpdaterBadArgument);
    QVUpdaterCreateInfo info{"Game1", "/tmp", "127.0.0.1:1", 0, 0, 0, 0};
    EXPECT_EQ(api.create(&info, nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(api.destroy(nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(api.startCheck(nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(api.stop(nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(api.isCompleted(nullptr, nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(api.setMethod(nullptr, 2), kQVUpdaterBadArgument);
    EXPECT_STREQ(api.getErrorLog(nullptr), "");
    ASSERT_EQ(api.create(&info, &handle), kQVUpdaterOk);
    int a = 0, b = 0;
    EXPECT_EQ(api.checkUpdate(handle, nullptr, &b), kQVUpdaterBadArgument);
    EXPECT_EQ(api.checkUpdate(handle, &a, &b), kQVUpdaterOk);
    EXPECT_EQ(api.isCompleted(handle, nullptr), kQVUpdaterNoWorker);
    QVUpdaterStatus status;
    std::memset(&status, 0xAB, sizeof status);
    EXPECT_EQ(api.getStatus(handle, &status), kQVUpdaterOk);
    EXPECT_EQ(status.m_downloaded, 0u);
    EXPECT_EQ(status.m_httpDownloadRate, 0);
    QVUpdaterPeerList peers{7, nullptr};
    EXPECT_EQ(api.getPeerList(handle, &peers), kQVUpdaterOk);
    EXPECT_EQ(peers.m_count, 7);  // untouched
    peers.m_count = 0;
    EXPECT_EQ(api.clearPeerList(handle, &peers), kQVUpdaterOk);
    EXPECT_EQ(api.setUploadLimit(handle, -1), kQVUpdaterBadArgument);
    EXPECT_EQ(api.setUploadLimit(handle, 0), kQVUpdaterOk);
    EXPECT_STREQ(api.getErrorMessage(handle), "");
    uint64_t total = 0, done = 0;
    EXPECT_EQ(api.getUpdateSize(handle, &total, &done), kQVUpdaterOk);
    EXPECT_EQ(total, 10000u);
    EXPECT_EQ(done, 100u);
    QVUpdaterFileList files{};
    EXPECT_EQ(api.getFileList(handle, &files), kQVUpdaterOk);
    EXPECT_EQ(files.m_count, 0);
    EXPECT_EQ(api.clearFileList(handle, &files), kQVUpdaterOk);
    EXPECT_EQ(api.destroy(handle), kQVUpdaterOk);
}

// The launcher binds the wrapper for codes 2, 4 and 5 while the updater library may already
// be loaded in the process: both load, both work, no descriptor clash aborts the process.
TEST(WrapperExports, LoadsBesideTheUpdaterLibraryForTheOlderMethods) {
    std::unique_ptr<qv::LoadedLibrary> updaterLib;
    Api updater;
    ASSERT_NO_FATAL_FAILURE(LoadApi("QVUpdater.dll", updaterLib, updater));
    qvtest::TempDir dir;
    QVUpdaterCreateInfo updaterInfo{"Game1", dir.path().c_str(), "127.0.0.1:1", 0, 0, 0, 0};
    void* updaterHandle = nullptr;
    ASSERT_EQ(updater.create(&updaterInfo, &updaterHandle), kQVUpdaterOk);

    std::unique_ptr<qv::LoadedLibrary> wrapperLib;
    Api wrapper;
    ASSERT_NO_FATAL_FAILURE(LoadApi("QVUpdaterWrapper.dll", wrapperLib, wrapper));

    for (const int method : {2, 4, 5}) {
        qvtest::OlderUpdateServer server;
        qvtest::OlderGameInfo game;
        game.repositoryAddress = "127.0.0.1";
        server.setGameInfo(game);
        server.setVersionInfo({"Game1", 2, 0, 0});
        qvtest::writeFile(dir / "fake_module.ini", "[Module]\nEvents=status:a.dat|overall:4:4|finish\n");
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        QVUpdaterCreateInfo info{"Game1", dir.path().c_str(), address.c_str(), 0, 0, 0, 0};
        void* handle = nullptr;
        ASSERT_EQ(wrapper.create(&info, &handle), kQVUpdaterOk);
        EXPECT_EQ(wrapper.setUploadLimit(handle, 1000), kQVUpdaterOk);
        ASSERT_EQ(wrapper.setMethod(handle, method), kQVUpdaterOk);
        ASSERT_EQ(wrapper.startCheck(handle), kQVUpdaterOk);
        const int checked = wrapper.Finish(handle);
        if (method == 5) {
            // The outside module's stand-in lies beside the wrapper.
            EXPECT_EQ(checked, kQVUpdaterOk);
            int needPatch = 0, needDownload = 0;
            EXPECT_EQ(wrapper.checkUpdate(handle, &needPatch, &needDownload), kQVUpdaterOk);
            EXPECT_EQ(needPatch, 1);
            ASSERT_EQ(wrapper.startPatch(handle, 0), kQVUpdaterOk);
            EXPECT_EQ(wrapper.Finish(handle), kQVUpdaterOk);
            EXPECT_EQ(server.requestCount(), 2u);
        } else {
            // The game modules of codes 2 and 4 are bound from the same folder.
            EXPECT_EQ(checked, kQVUpdaterOk) << method;
            EXPECT_EQ(server.requestCount(), 0u);  // codes 2 and 4 never ask the server
        }
        ASSERT_EQ(wrapper.startDownload(handle), kQVUpdaterOk);
        EXPECT_EQ(wrapper.Finish(handle), kQVUpdaterOk);
        EXPECT_EQ(wrapper.destroy(handle), kQVUpdaterOk);
    }

    // The updater library still works beside it: its check reaches no server and says so.
    ASSERT_EQ(updater.startCheck(updaterHandle), kQVUpdaterOk);
    EXPECT_EQ(updater.Finish(updaterHandle), kQVUpdaterConnectFailed);
    EXPECT_EQ(updater.destroy(updaterHandle), kQVUpdaterOk);
}

// The launcher unloads the wrapper when it is done and may load it again in the same
// process (another game, a second update): the second load works as the first.
TEST(WrapperExports, LoadsAgainAfterAnUnloadInOneProcess) {
    qvtest::TempDir dir;
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<qv::LoadedLibrary> lib;
        Api api;
        ASSERT_NO_FATAL_FAILURE(LoadApi("QVUpdaterWrapper.dll", lib, api)) << "round " << round;
        qvtest::OlderUpdateServer server;
        server.setGameInfo({});
        server.setVersionInfo({"Game1", 2, 0, 0});
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        QVUpdaterCreateInfo info{"Game1", dir.path().c_str(), address.c_str(), 0, 0, 0, 0};
        void* handle = nullptr;
        ASSERT_EQ(api.create(&info, &handle), kQVUpdaterOk);
        ASSERT_EQ(api.setMethod(handle, 5), kQVUpdaterOk);
        ASSERT_EQ(api.startCheck(handle), kQVUpdaterOk);
        EXPECT_EQ(api.Finish(handle), kQVUpdaterOk) << "round " << round;  // the messages encode and decode
        EXPECT_EQ(server.requestCount(), 2u) << "round " << round;
        EXPECT_EQ(api.destroy(handle), kQVUpdaterOk);
    }
}
