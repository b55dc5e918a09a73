// qvskin-render: draws one dialog of a skin archive headless, background and controls, into
// a PNG file for review.
//
//   qvskin-render SKIN.pak DIALOG OUT.png [--locale=Eng] [--skin=default] [--company=0]
//                 [--publisher=N] [--mini] [--script=STEPS]
//
// DIALOG is a skin element name: MainDlg, SelfUpdateDlg, DetailViewDlg, MessageBoxEx,
// ClientDownloadDlg, SettingDialog, SettingGeneralTab, SettingAdvancedTab, SettingRegionTab
// or LevelToolTip. Message texts come from "Message.pak" beside the skin archive when it is
// there. --mini draws the main dialog in its compact mode. Lists show demo rows, and each
// scroll bar drives the list it adjoins. Exit code 0 when the PNG was written; otherwise the
// skin's error code and path are printed and the code is 1.
//
// --script=STEPS plays a user's input on the dialog after OUT.png is written, one step a line
// (points in dialog pixels, # starts a comment), and writes OUT-1.png, OUT-2.png... after each
// step:
//   hover X Y     the pointer moves to (X, Y)
//   press         the left button goes down where the pointer is
//   release       and up again
//   drag X Y      the pointer moves to (X, Y) with the button held
//   wheel N       N wheel notches where the pointer is (positive: away from the user)
//   wait MS       the clock moves on MS milliseconds (hover delays, held-button repeats)
// A step that cannot be read, or more than 1000 steps, stop the tool with code 2 before
// anything is drawn.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/publisher.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/ui/skin/base_dialog.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_listview.h"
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

// Each step writes a PNG: a script is kept to a reviewable length.
constexpr std::size_t kMaxSteps = 1000;

struct Step {
    std::string verb;
    int a = 0, b = 0;
};

// Reads the script; false with a message naming the line that cannot be read.
bool ReadScript(const std::string& path, std::vector<Step>& steps) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "qvskin-render: %s: cannot read the script\n", path.c_str());
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        Step step;
        if (!(words >> step.verb)) continue;
        int wanted = -1;
        if (step.verb == "hover" || step.verb == "drag") wanted = 2;
        else if (step.verb == "press" || step.verb == "release") wanted = 0;
        else if (step.verb == "wheel" || step.verb == "wait") wanted = 1;
        bool ok = wanted >= 0;
        if (ok && wanted >= 1) ok = static_cast<bool>(words >> step.a);
        if (ok && wanted == 2) ok = static_cast<bool>(words >> step.b);
        std::string extra;
        if (ok && (words >> extra)) ok = false;
        if (ok && step.verb == "wait") ok = step.a >= 0 && step.a <= 600000;
        if (ok && step.verb == "wheel") ok = step.a >= -100 && step.a <= 100;
        if (!ok) {
            std::fprintf(stderr, "qvskin-render: %s:%d: not a step: %s\n", path.c_str(), number, line.c_str());
            return false;
        }
        if (steps.size() == kMaxSteps) {
            std::fprintf(stderr, "qvskin-render: %s: more than %zu steps\n", path.c_str(), kMaxSteps);
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

// Plays one step on the dialog's window.
void Play(win::HeadlessBackend& backend, win::WindowSystem& system, win::HWND top, const Step& step, win::Point& pointer) {
    if (step.verb == "hover" || step.verb == "drag") {
        pointer = {step.a, step.b};
        system.DispatchMouse(top, win::WM_MOUSEMOVE, pointer, step.verb == "drag" ? win::MK_LBUTTON : 0);
    } else if (step.verb == "press") {
        system.DispatchMouse(top, win::WM_LBUTTONDOWN, pointer, win::MK_LBUTTON);
    } else if (step.verb == "release") {
        system.DispatchMouse(top, win::WM_LBUTTONUP, pointer, 0);
    } else if (step.verb == "wheel") {
        system.DispatchMouse(top, win::WM_MOUSEWHEEL, pointer, 0, step.a * win::WHEEL_DELTA);
    } else if (step.verb == "wait") {
        backend.Advance(system, static_cast<std::uint64_t>(step.a));
    }
    system.ProcessPending();
}

// Rows to look at: an owner-data list gets 60 rows of made-up texts through its callback, a
// list with rows of its own three, the second with its last cell marked.
void FillLists(win::WindowSystem& system, win::HWND dialog) {
    std::vector<CSkinListView*> lists;
    for (win::HWND h : system.Children(dialog)) {
        if (auto* list = dynamic_cast<CSkinListView*>(system.FromHandle(h))) lists.push_back(list);
    }
    for (CSkinListView* list : lists) {
        const int columns = static_cast<int>(list->Header().SendMessage(win::HDM_GETITEMCOUNT));
        if (system.GetStyle(list->Handle()) & win::LVS_OWNERDATA) {
            list->SetCellText([](int row, int column, std::string& text) {
                text = column == 0 ? "10.0.0." + std::to_string(row + 1) : std::to_string((row * 37 + column * 11) % 900) + ".5 KB";
            });
            list->SetItemCount(60);
        } else {
            for (const char* name : {"/", "/home", "/srv/games"}) {
                std::vector<std::string> cells{name};
                for (int c = 1; c < columns; ++c) cells.push_back(std::to_string(c * 12 + 3) + ".0 GB");
                list->AddRow(cells);
            }
            list->MarkCell(1, columns - 1);
        }
        // A bar drives the list it adjoins: a vertical one at its right edge, a horizontal one under it.
        const win::Rect lr = system.GetRectInParent(list->Handle());
        for (win::HWND h : system.Children(dialog)) {
            const win::Rect br = system.GetRectInParent(h);
            win::Window* w = system.FromHandle(h);
            if (auto* v = dynamic_cast<CSkinVScrollBar*>(w); v && br.left == lr.right && br.top == lr.top) {
                v->SetListView(list);
                list->SetScrollBar(h);
            } else if (auto* hb = dynamic_cast<CSkinHScrollBar*>(w); hb && br.top == lr.bottom && br.left == lr.left) {
                hb->SetListView(list);
            }
        }
        list->UpdateScrollBar();
    }
}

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
    std::string scriptPath;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--locale=", 0) == 0) locale = a.substr(9);
        else if (a.rfind("--skin=", 0) == 0) skinName = a.substr(7);
        else if (a.rfind("--company=", 0) == 0) company = a.substr(10);
        else if (a.rfind("--publisher=", 0) == 0) publisher = std::stoi(a.substr(12));
        else if (a == "--mini") mini = true;
        else if (a.rfind("--script=", 0) == 0) scriptPath = a.substr(9);
        else {
            std::fprintf(stderr, "qvskin-render: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::vector<Step> steps;
    if (!scriptPath.empty() && !ReadScript(scriptPath, steps)) return 2;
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
    FillLists(system, preview.Handle());
    system.ProcessPending();
    if (!backend.SavePng(system, preview.Handle(), out)) {
        std::fprintf(stderr, "qvskin-render: %s: cannot write\n", out.c_str());
        return 1;
    }
    const std::filesystem::path outPath(out);
    win::Point pointer;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Play(backend, system, preview.Handle(), steps[i], pointer);
        const std::string stepOut =
            (outPath.parent_path() / (outPath.stem().string() + "-" + std::to_string(i + 1) + ".png")).string();
        if (!backend.SavePng(system, preview.Handle(), stepOut)) {
            std::fprintf(stderr, "qvskin-render: %s: cannot write\n", stepOut.c_str());
            return 1;
        }
        std::printf("%s: %s\n", stepOut.c_str(), steps[i].verb.c_str());
    }
    preview.DestroyWindow();
    frame.DestroyWindow();
    skin.UnloadSkin();
    std::printf("%s: %dx%d\n", out.c_str(), size.a, size.b);
    return 0;
}
