// qvskin-render: draws one dialog of a skin archive headless, background and controls, into
// a PNG file for review.
//
//   qvskin-render SKIN.pak DIALOG OUT.png [--locale=Eng] [--skin=default] [--company=0]
//                 [--publisher=N] [--mini]
//
// DIALOG is a skin element name: MainDlg, SelfUpdateDlg, DetailViewDlg, MessageBoxEx,
// ClientDownloadDlg, SettingDialog, SettingGeneralTab, SettingAdvancedTab, SettingRegionTab
// or LevelToolTip. Message texts come from "Message.pak" beside the skin archive when it is
// there. --mini draws the main dialog in its compact mode. Exit code 0 when the PNG was
// written; otherwise the skin's error code and path are printed and the code is 1.
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/util/publisher.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/ui/skin/base_dialog.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_loader.h"
#include "launcher/ui/skin/skin_painters.h"
#include "launcher/ui/skin/skin_scrollbar.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "platform/window/headless.h"

using namespace qv;
using namespace qv::skin;

namespace {

// A dialog that shows nothing but the skin: its background and its controls.
class PreviewDialog final : public win::Window, public CBaseDialog {
public:
    explicit PreviewDialog(std::string name) : CBaseDialog(std::move(name)) {}
    bool BindControls() override { return true; }
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override {
        if (msg == win::WM_ERASEBKGND) return 1;
        if (msg == win::WM_PAINT) {
            win::Rect r = GetClientRect();
            PaintDialogBackground(SkinLayout::Instance(), &r, reinterpret_cast<gfx::Canvas*>(wParam), GetName(), true);
            return 0;
        }
        if (msg == win::WM_DESTROY) ReleaseControls();
        // The owner-drawn controls paint through their parent's reflection.
        bool handled = false;
        const win::LRESULT r = System()->ReflectNotifications(Handle(), msg, wParam, lParam, handled);
        if (handled) return r;
        return DefWindowProc(msg, wParam, lParam);
    }
};

int Fail(const char* what) {
    std::fprintf(stderr, "qvskin-render: %s: code %s path %s\n", what, SkinLayout::Instance().GetSkinErrorCode().c_str(),
                 SkinLayout::Instance().GetSkinErrorPath().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qvskin-render SKIN.pak DIALOG OUT.png [--locale=Eng] [--skin=default] "
                             "[--company=0] [--publisher=N] [--mini]\n");
        return 2;
    }
    const std::string pakPath = argv[1];
    const std::string dialog = argv[2];
    const std::string out = argv[3];
    std::string locale = "Eng", skinName = "default", company = "0";
    int publisher = 1;
    bool mini = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--locale=", 0) == 0) locale = a.substr(9);
        else if (a.rfind("--skin=", 0) == 0) skinName = a.substr(7);
        else if (a.rfind("--company=", 0) == 0) company = a.substr(10);
        else if (a.rfind("--publisher=", 0) == 0) publisher = std::stoi(a.substr(12));
        else if (a == "--mini") mini = true;
        else {
            std::fprintf(stderr, "qvskin-render: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    gfx::LoadFontAliases();
    RegisterSkinWidgets();
    RegisterSkinScrollBars();

    PackArchive skinPak;
    if (skinPak.Open(pakPath) != PackError::Ok) {
        std::fprintf(stderr, "qvskin-render: %s: not a readable skin archive\n", pakPath.c_str());
        return 1;
    }
    const auto messagePak = std::filesystem::path(pakPath).parent_path() / "Message.pak";
    PackArchive messages;
    if (messages.Open(messagePak.string()) == PackError::Ok) {
        if (const PackEntry* e = messages.FindEntry("Message\\" + locale + "\\Message.xml")) {
            std::string xml;
            if (messages.Read(*e, xml)) MessageTable::Instance().Load(xml);
        }
    }

    SkinLayout& skin = SkinLayout::Instance();
    SkinSources sources;
    sources.readEntry = [&skinPak](const std::string& path, std::string& data) {
        const PackEntry* e = skinPak.FindEntry(path);
        return e != nullptr && skinPak.Read(*e, data);
    };
    sources.publisherId = [publisher] { return publisher; };
    skin.SetSources(sources);

    win::HeadlessBackend backend;
    win::WindowSystem system(backend);
    const bool selfUpdate = dialog == "SelfUpdateDlg";
    skin.SetSkinFolder(2, "Skin\\CompanyLogo\\" + company + "\\");
    skin.SetSkinFolder(selfUpdate ? 0 : 1, selfUpdate ? "Skin\\SelfUpdate\\" + locale + "\\"
                                                      : "Skin\\" + skinName + "\\" + locale + "\\");
    std::string text;
    if (!sources.readEntry(skin.SkinXmlPath(), text)) {
        std::fprintf(stderr, "qvskin-render: %s: no entry %s\n", pakPath.c_str(), skin.SkinXmlPath().c_str());
        return 1;
    }
    if (!skin.LoadSkinDocument(&text)) return Fail("skin description");

    // The frame a real launcher would have: the game skin keys its colour.
    win::Window frame;
    frame.Create(system, win::kNoWindow, win::Rect{0, 0, 1, 1}, "frame", 0);
    if (selfUpdate ? !skin.LoadSelfUpdateSkin(system, frame.Handle()) : !skin.LoadGameSkin(&system, frame.Handle()))
        return Fail("skin load");
    skin.m_miniMode = mini ? 1 : 0;

    Pair size{200, 120};
    if (dialog == "MainDlg") size = skin.GetFrameSize(mini);
    else if (dialog == "SelfUpdateDlg") size = skin.m_selfUpdateDlg.NormalSize;
    else if (dialog == "DetailViewDlg") size = skin.m_detailViewDlg.NormalSize;
    else if (dialog == "MessageBoxEx") size = skin.m_messageBoxEx.NormalSize;
    else if (dialog == "ClientDownloadDlg") size = skin.m_clientDownloadDlg.NormalSize;
    else if (dialog == "SettingDialog") size = skin.m_settingDialog.NormalSize;
    else if (dialog.rfind("Setting", 0) == 0) size = skin.m_settingDialog.ChildSize;

    PreviewDialog preview(dialog);
    if (!preview.Create(system, win::kNoWindow, win::Rect{0, 0, size.a, size.b}, dialog, win::WS_VISIBLE)) {
        std::fprintf(stderr, "qvskin-render: the dialog window could not be made\n");
        return 1;
    }
    if (dialog == "MainDlg") system.SetColorKey(preview.Handle(), skin.m_frame.TransparentColorArgb);
    if (dialog != "LevelToolTip") {
        const std::string child = "MainDlg";
        const std::string element = dialog == "MainDlg" ? "Frame" : dialog;
        if (!preview.InitSkin(system, preview.Handle(), element, dialog == "MainDlg" ? &child : nullptr))
            return Fail("dialog controls");
    } else if (preview.LoadLayout() == nullptr) {
        return Fail("dialog layout");
    }
    if (mini) {
        // Controls move to their compact places, as the main dialog moves them.
        for (win::HWND h : system.Children(preview.Handle())) {
            auto* control = dynamic_cast<CSkinBase*>(system.FromHandle(h));
            if (control == nullptr) continue;
            const SkinControlInfo& i = control->Info();
            const int w = i.MiniSize.a > 0 ? i.MiniSize.a : i.Normal.Width();
            const int hgt = i.MiniSize.b > 0 ? i.MiniSize.b : i.Normal.Height();
            system.MoveWindow(h, i.MiniPos.a, i.MiniPos.b, w, hgt);
            if (auto* bar = dynamic_cast<CSkinProgressBar*>(control)) bar->SetMini(true);
        }
    }
    // Something to see in the controls that show a state.
    for (int id : {1015, 1014})
        if (auto* bar = dynamic_cast<CSkinProgressBar*>(skin.FindSkinControl(id))) bar->SetPos(62);
    system.ProcessPending();
    if (!backend.SavePng(system, preview.Handle(), out)) {
        std::fprintf(stderr, "qvskin-render: %s: cannot write\n", out.c_str());
        return 1;
    }
    preview.DestroyWindow();
    frame.DestroyWindow();
    skin.UnloadSkin();
    std::printf("%s: %dx%d\n", out.c_str(), size.a, size.b);
    return 0;
}
