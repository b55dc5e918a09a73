// Skin descriptions (skin.xml of a skin pack, which arrives by self-update): the text loaded
// as the self-update skin and as the game skin over a frame window, as the launcher's start-up
// loads them, then every dialog's controls built and painted as the dialogs do. Every picture
// the description names is one small PNG (pictures have their own target, skin_image); the
// messages are the keys themselves.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/core/error_record.h"
#include "launcher/ui/skin/skin_loader.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "platform/window/headless.h"
#include "platform/window/window.h"

namespace {

constexpr char kPicture[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x0c\x00\x00\x00\x08"
    "\x08\x06\x00\x00\x00\xcd\xe4\x1e\xf1\x00\x00\x00\x27\x49\x44\x41\x54\x78\xda\x63\x60\x00\x82\x4b"
    "\x77\x5e\xff\x27\x16\x33\xc0\x00\x49\x8a\x89\xd1\xc4\x80\x0b\x90\xa4\x18\x9b\x26\x06\x62\x01\x49"
    "\x8a\xa9\x0a\x00\xe0\xf2\x81\x61\x4c\xa7\x21\xb1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// The dialog elements and the child element the dialogs build their controls from.
struct DialogElement {
    const char* element;
    const char* child;
};
constexpr DialogElement kGameDialogs[] = {
    {"Frame", "MainDlg"},       {"DetailViewDlg", nullptr},     {"MessageBoxEx", nullptr},
    {"ClientDownloadDlg", nullptr}, {"SettingDialog", nullptr}, {"SettingGeneralTab", nullptr},
    {"SettingAdvancedTab", nullptr}, {"SettingRegionTab", nullptr}, {"LevelToolTip", nullptr},
};

// Builds the controls of one element in a dialog window of its own, paints it and closes it.
void BuildDialog(qv::skin::SkinLayout& skin, qv::win::WindowSystem& system, const DialogElement& d) {
    qv::win::Window dialog;
    if (!dialog.Create(system, qv::win::kNoWindow, qv::win::Rect{0, 0, 800, 560}, d.element, qv::win::WS_VISIBLE))
        return;
    const std::string child = d.child ? d.child : "";
    if (skin.CreateSkinControls(d.element, d.child ? &child : nullptr, system, dialog.Handle())) {
        system.ProcessPending();
        system.PaintTopLevel(dialog.Handle());
    }
    dialog.DestroyWindow();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::skin::RegisterSkinWidgets();
    qv::skin::SkinSources sources;
    sources.readEntry = [&text](const std::string& path, std::string& out) {
        const bool description = path.size() >= 8 && path.compare(path.size() - 8, 8, "skin.xml") == 0;
        out = description ? text : std::string(kPicture, sizeof kPicture - 1);
        return true;
    };
    sources.lookupMessage = [](const std::string& key) { return key; };
    sources.replaceMessage = [](const std::string&, const std::string&) {};
    sources.publisherId = [] { return 3; };

    qv::win::HeadlessBackend backend;
    qv::win::WindowSystem system(backend);
    qv::win::Window frame;
    if (!frame.Create(system, qv::win::kNoWindow, qv::win::Rect{0, 0, 800, 560}, "frame", qv::win::WS_VISIBLE))
        return 0;
    {
        qv::skin::SkinLayout skin;
        skin.SetSources(sources);
        skin.SetSkinFolder(2, "Skin\\CompanyLogo\\0\\");
        skin.SetSkinFolder(0, "Skin\\SelfUpdate\\Eng\\");
        if (skin.LoadSkinDocument(&text) && skin.LoadSelfUpdateSkin(system, frame.Handle()))
            BuildDialog(skin, system, {"SelfUpdateDlg", nullptr});
        skin.UnloadSkin();
        skin.SetSkinFolder(1, "Skin\\default\\Eng\\");
        if (skin.LoadSkinDocument(&text) && skin.LoadGameSkin(&system, frame.Handle())) {
            for (const DialogElement& d : kGameDialogs) BuildDialog(skin, system, d);
        }
        skin.UnloadSkin();
    }
    frame.DestroyWindow();
    qv::ErrorRecord::Instance().Clear();
    return 0;
}
