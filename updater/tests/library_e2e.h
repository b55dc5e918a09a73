// What the end-to-end tests of the updater library share: a handle on the sample game's
// install folder with the bounded wait for its phase, and the install folder compared by
// the game's files and the SHA-1 of their bytes (state files and work area left out).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "p2p/sha1.h"
#include "tests/support/test_support.h"
#include "updater/qvupdater_api.h"

namespace updatertest {

inline std::string Hex(std::string_view data) { return qv::Sha1Hex(qv::Sha1Of(data)); }

inline std::map<std::string, std::string> InstalledTree(const std::filesystem::path& install) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), install).generic_string();
        if (rel.rfind("$Patch$", 0) == 0 || rel.rfind("FileInfoMap_", 0) == 0 ||
            rel.rfind("VersionInfo_", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[rel] = Hex(qvtest::readFile(it->path()));
    }
    return out;
}

// One handle of the updater library. A listen port other than 0 lets peers in (with the
// user's consent given); levels other than 0 installs the game in that many levels.
struct LibraryHandle {
    void* h = nullptr;
    std::string log;  // the trace of the last phase waited for

    LibraryHandle(const char* gameId, const std::filesystem::path& install, const std::string& endpoint,
                  uint32_t levels = 0, uint16_t listenPort = 0) {
        const std::string dir = install.string();
        QVUpdaterCreateInfo info{gameId, dir.c_str(), endpoint.c_str(), listenPort, listenPort != 0 ? 1 : 0,
                                 levels != 0 ? 1 : 0, levels};
        EXPECT_EQ(QVUpdaterCreate(&info, &h), kQVUpdaterOk);
    }
    ~LibraryHandle() { QVUpdaterDestroy(h); }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    // The result of the phase that runs.
    int wait() {
        int result = -1;
        EXPECT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(h, &result) == kQVUpdaterOk; }));
        log = QVUpdaterGetErrorLog(h);
        return result;
    }
};

}  // namespace updatertest
