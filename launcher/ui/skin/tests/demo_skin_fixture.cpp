/*
 * Draws the demo skin once per program and feeds it to a SkinLayout over a headless frame.
 * MakeSources gives the skin callbacks that go back to the TreeSource and the message map, so both
 * objects must outlive those callbacks, and entries are looked up at the time of each call.
 * OpenDemoSkin comes before LoadSkin, which relies on the sources, folders and frame handle set up
 * there.
 */
#include "launcher/ui/skin/tests/demo_skin_fixture.h"

#include <cstdlib>

#include "launcher/core/message_table.h"
#include "tests/support/test_support.h"

namespace qvtest {

const std::filesystem::path& DemoSkinRoot() {
    // Removed with its content when the test program ends.
    static TempDir dir;
    // The static's initializer runs the script on the first call only; a failing script ends the
    // program, so no caller gets a folder half drawn.
    static const bool drawn = [] {
        const auto r = runCommand({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/launcher/ui/skin/demo/make_demo_skin.py",
                                   dir.path().string()});
        if (r.exitCode != 0) std::abort();
        return true;
    }();
    (void)drawn;
    return dir.path();
}

bool TreeSource::Read(const std::string& path, std::string& data) const {
    // Overrides are matched on the path as asked for, backslashes included, before it is turned
    // into a file path.
    if (auto it = overrides.find(path); it != overrides.end()) {
        data = it->second;
        return true;
    }
    std::string rel = path;
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    const auto file = root / rel;
    if (!std::filesystem::is_regular_file(file)) return false;
    data = readFile(file);
    return true;
}

qv::skin::SkinSources MakeSources(TreeSource& tree, std::map<std::string, std::string>* messages, int publisher) {
    qv::skin::SkinSources s;
    s.readEntry = [&tree](const std::string& path, std::string& data) { return tree.Read(path, data); };
    if (messages) {
        s.lookupMessage = [messages](const std::string& key) {
            auto it = messages->find(key);
            return it == messages->end() ? key : qv::ExpandNewlineEscapes(it->second);
        };
        s.replaceMessage = [messages](const std::string& key, const std::string& text) {
            auto it = messages->find(key);
            // A key that is not in the table is ignored, so the map never grows here.
            if (it != messages->end()) it->second = text;
        };
    }
    s.publisherId = [publisher] { return publisher; };
    return s;
}

std::string ReadDemoEntry(const std::string& path) {
    TreeSource t{DemoSkinRoot(), {}};
    std::string data;
    t.Read(path, data);
    return data;
}

bool CutElement(std::string& text, const std::string& opening, const std::string& end) {
    const std::size_t at = text.find(opening);
    if (at == std::string::npos) return false;
    // The first end from opening on counts: cutting "<A" from "x<A/>y" finds positions 1 and 3 and
    // erases four characters, leaving "xy".
    const std::size_t last = text.find(end, at);
    if (last == std::string::npos) return false;
    text.erase(at, last + end.size() - at);
    return true;
}

bool DemoSkinWindows::OpenDemoSkin(const qv::win::Rect& frameRect, int publisher) {
    tree.root = DemoSkinRoot();
    skin.SetSources(MakeSources(tree, &messages, publisher));
    skin.SetSkinFolder(2, "Skin\\CompanyLogo\\0\\");
    skin.SetSkinFolder(1, "Skin\\default\\Eng\\");
    return frame.Create(system, qv::win::kNoWindow, frameRect, "frame", qv::win::WS_VISIBLE) && LoadSkin();
}

bool DemoSkinWindows::LoadSkin(const std::string* text) {
    // Declared outside the block because text may point at it until the load is done.
    std::string demo;
    if (!text) {
        if (!tree.Read(skin.SkinXmlPath(), demo)) return false;
        text = &demo;
    }
    return skin.LoadSkinDocument(text) && skin.LoadGameSkin(&system, frame.Handle());
}

std::string DemoSkinWindows::DemoSkinText() const {
    std::string text;
    tree.Read(skin.SkinXmlPath(), text);
    return text;
}

void DemoSkinWindows::CloseDemoSkin() {
    if (frame.Handle() != qv::win::kNoWindow) frame.DestroyWindow();
    skin.UnloadSkin();
}

}  // namespace qvtest
