// The demo skin for the skin tests: drawn once per test program by the skin script into a
// temporary folder, and read through SkinSources the way the launcher reads its archive.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "launcher/ui/skin/skin_loader.h"

namespace qvtest {

// The folder holding Skin/... of the demo skin (made on first use).
const std::filesystem::path& DemoSkinRoot();

// Reads archive paths ("Skin\default\Eng\skin.xml") from a folder tree; overrides replace
// the content of single entries (a changed skin.xml).
struct TreeSource {
    std::filesystem::path root;
    std::map<std::string, std::string> overrides;
    bool Read(const std::string& path, std::string& data) const;
};

// Sources over a tree with a small message table of its own.
qv::skin::SkinSources MakeSources(TreeSource& tree, std::map<std::string, std::string>* messages = nullptr,
                                  int publisher = 1);

std::string ReadDemoEntry(const std::string& path);

}  // namespace qvtest
