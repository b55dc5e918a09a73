// What the end-to-end updater tests compare an install folder by: the game's files and
// the SHA-1 of their bytes, with the state files and the work area left out.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "p2p/sha1.h"
#include "tests/support/test_support.h"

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

}  // namespace updatertest
