// The demo skin for the skin tests: drawn once per test program by the skin script into a
// temporary folder, and read through SkinSources the way the launcher reads its archive.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "launcher/ui/skin/skin_loader.h"
#include "platform/window/headless.h"
#include "platform/window/window.h"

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

// Cuts the first element that starts with opening out of a skin description, through its end
// ("/>" for an element without children, its closing tag for one with); false when the text
// has no such element.
bool CutElement(std::string& text, const std::string& opening, const std::string& end = "/>");

// What the skinned window tests stand on: a headless window system with a frame window, and the
// demo skin of a publisher loaded over that frame. A test fixture derives from it beside
// ::testing::Test and reaches the members by name.
struct DemoSkinWindows {
    // Points the skin at the demo tree for the publisher, creates the frame at frameRect and
    // loads the demo skin over it; false at the first step that failed.
    bool OpenDemoSkin(const qv::win::Rect& frameRect, int publisher = 1);
    // Loads the skin text given (the demo's when null) over the frame.
    bool LoadSkin(const std::string* text = nullptr);
    std::string DemoSkinText() const;
    // The frame down (when it is still there) and the skin unloaded.
    void CloseDemoSkin();

    qv::win::HeadlessBackend backend;
    qv::win::WindowSystem system{backend};
    qv::win::Window frame;
    TreeSource tree;
    std::map<std::string, std::string> messages;
    qv::skin::SkinLayout skin;
};

}  // namespace qvtest
