// What a member of the game folder's group could plant for a module run as root: his link
// (owned by another user, uid 65534) to a file only root may read, and the look for that
// file's bytes afterwards in every file of the game he could read.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

// The root-only file's text: its first four bytes are what a version file's reader would
// take for a version.
inline const std::string kRootOnlyText = "TOOR only: secret line 1\nsecret line 2\n";

// The file name below scratch, holding data, made root-only: 0600 in a folder of its own
// that is 0700. Its path.
inline std::filesystem::path RootOnlyFile(const std::filesystem::path& scratch, const std::string& name,
                                          const std::string& data = kRootOnlyText) {
    const std::filesystem::path folder = scratch / "root-only";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    writeFile(folder / name, data);
    ::chmod((folder / name).c_str(), 0600);
    return folder / name;
}

// Another user's link at `at` to target (a file or a folder). False when it cannot be made
// (giving a link away needs root).
inline bool PlantOthersLink(const std::filesystem::path& at, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_symlink(target, at, ec);
    return !ec && ::lchown(at.c_str(), 65534, 65534) == 0;
}

// Every file below folder (links not followed) whose bytes hold text.
inline std::vector<std::string> FilesHolding(const std::filesystem::path& folder, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.is_regular_file() && !e.is_symlink() && readFile(e.path()).find(text) != std::string::npos) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

}  // namespace qvtest
