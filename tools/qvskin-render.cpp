// qvskin-render: draws one dialog of a skin archive headless, background and controls, into
// a PNG file for review.
//
//   qvskin-render SKIN.pak DIALOG OUT.png [--locale=Eng] [--skin=default] [--company=0]
//                 [--publisher=N] [--mini] [--script=STEPS]
//   qvskin-render SKIN.pak --list [--locale=Eng] [--skin=default] [--company=0] [--publisher=N]
//
// DIALOG is a skin element name: MainDlg, SelfUpdateDlg, DetailViewDlg, MessageBoxEx,
// ClientDownloadDlg, SettingDialog, SettingGeneralTab, SettingAdvancedTab, SettingRegionTab
// or LevelToolTip; a dialog of the game skin is drawn after the self-update skin (when the
// archive holds one) and the game skin loaded in the launcher's order. --list prints, one per line, the names of those the archive's skins can draw
// with the options given. Message texts come from "Message.pak" beside the skin archive when it
// is there. --publisher (0 to 3) decides which sections the game skin reads; the default, 3,
// reads them all. --mini draws the main dialog in its compact mode. Lists show demo rows, and
// each scroll bar drives the list it adjoins. Exit code 0 when the PNG was written (or the list
// printed); 2 for a usage error; otherwise the skin's error code and path are printed and the
// code is 1. The message box and the level tool tip are the launcher's own windows with demo
// content: the box asks a question (its OK and Cancel buttons) in the skin's language, the tool
// tip shows four levels, the first current, the second downloaded, the third downloading.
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
//   disable ID    the control with that id is disabled (its disabled look is drawn)
//   enable ID     and enabled again
// A step that cannot be read, or more than 1000 steps, stop the tool with code 2 before
// anything is drawn; a step naming no control of the dialog stops it with code 1.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/publisher.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/ui/dialogs/level_tooltip.h"
#include "launcher/ui/dialogs/message_box.h"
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
        return ReflectOrDefWindowProc(msg, wParam, lParam);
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
        else if (step.verb == "wheel" || step.verb == "wait" || step.verb == "disable" || step.verb == "enable")
            wanted = 1;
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

// Plays one step on the dialog's window; false for a step that names no control of it.
bool Play(win::HeadlessBackend& backend, win::WindowSystem& system, win::HWND top, const Step& step, win::Point& pointer) {
    if (step.verb == "disable" || step.verb == "enable") {
        const win::HWND control = system.GetDlgItem(top, step.a);
        if (control == win::kNoWindow) return false;
        system.EnableWindow(control, step.verb == "enable");
        system.InvalidateRect(control, nullptr, true);
    } else if (step.verb == "hover" || step.verb == "drag") {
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
    return true;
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

// Writes OUT.png of the window, then plays the steps, each followed by OUT-N.png. 0 when
// everything was written, else 1 with the reason printed.
int PlaySteps(win::HeadlessBackend& backend, win::WindowSystem& system, win::HWND top, const std::vector<Step>& steps,
              const std::string& out, const std::string& dialog) {
    if (!backend.SavePng(system, top, out)) {
        std::fprintf(stderr, "qvskin-render: %s: cannot write\n", out.c_str());
        return 1;
    }
    const std::filesystem::path outPath(out);
    win::Point pointer;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!Play(backend, system, top, steps[i], pointer)) {
            std::fprintf(stderr, "qvskin-render: step %zu: %s names no control of %s\n", i + 1, steps[i].verb.c_str(),
                         dialog.c_str());
            return 1;
        }
        const std::string stepOut =
            (outPath.parent_path() / (outPath.stem().string() + "-" + std::to_string(i + 1) + ".png")).string();
        if (!backend.SavePng(system, top, stepOut)) {
            std::fprintf(stderr, "qvskin-render: %s: cannot write\n", stepOut.c_str());
            return 1;
        }
        std::printf("%s: %s\n", stepOut.c_str(), steps[i].verb.c_str());
    }
    return 0;
}

int Fail(const char* what) {
    const SkinLayout& skin = SkinLayout::Instance();
    std::fprintf(stderr, "qvskin-render: %s: code %s path %s\n", what, skin.GetSkinErrorCode().c_str(),
                 skin.GetSkinErrorPath().c_str());
    // A refusal for what the pictures cost says what the picture it names spent.
    const PictureRefusal& refusal = skin.LastPictureRefusal();
    if (!refusal.name.empty() && skin.GetSkinErrorPath().find("PIX_" + refusal.name) != std::string::npos) {
        std::fprintf(stderr, "qvskin-render: picture %s spent %.1f M of work and %.2f s of processor%s%s\n",
                     refusal.name.c_str(), double(refusal.work) / 1e6, double(refusal.timeNs) / 1e9,
                     refusal.why.empty() ? "" : ": ", refusal.why.c_str());
    }
    return 1;
}

// The launcher's message box, modal as the frame runs it, with a question of the message table
// (the key itself when no Message.pak lies beside the skin archive); drawn and played while it
// waits for its answer.
int DrawMessageBox(win::HeadlessBackend& backend, win::WindowSystem& system, const std::vector<Step>& steps,
                   const std::string& out) {
    dialogs::CMessageBoxEx box(nullptr, win::kNoWindow);
    box.SetType(dialogs::kBoxOkCancel);
    box.SetText(LookupMessage("IDS_INSTALLER_RUN_CONFIRM") + "\n" + LookupMessage("IDS_INSTALLER_RUN_START_DETAIL"));
    box.SetCaption(LookupMessage("IDS_LAUNCHER_NAME"));
    int drawn = 1;
    bool built = false;
    win::Rect size;
    backend.ScriptModal(system, [&](win::HWND dialog) {
        built = dialog != win::kNoWindow && dialog == box.Handle();
        if (!built) return;
        size = system.GetWindowRect(dialog);
        drawn = PlaySteps(backend, system, dialog, steps, out, "MessageBoxEx");
    });
    box.DoModalBox(system, win::kNoWindow);
    if (!built) return Fail("dialog controls");
    if (drawn == 0) std::printf("%s: %dx%d\n", out.c_str(), size.Width(), size.Height());
    return drawn;
}

// The launcher's level tool tip with four levels: the first current, the second downloaded,
// the third downloading.
int DrawLevelToolTip(win::HeadlessBackend& backend, win::WindowSystem& system, const std::vector<Step>& steps,
                     const std::string& out) {
    dialogs::CLevelToolTip tip;
    if (!tip.CreateToolTip(system, win::kNoWindow, 4)) {
        std::fprintf(stderr, "qvskin-render: the dialog window could not be made\n");
        return 1;
    }
    if (tip.Layout() == nullptr) return Fail("dialog layout");
    dialogs::LevelValues values;
    values.total = 4;
    values.local = 1;
    values.download = 2;
    tip.Update(dialogs::kLevelKindDownloading, values);
    tip.ShowWindow(win::SW_SHOW);
    system.ProcessPending();
    const int drawn = PlaySteps(backend, system, tip.Handle(), steps, out, "LevelToolTip");
    const win::Rect size = system.GetWindowRect(tip.Handle());
    tip.DestroyWindow();
    if (drawn == 0) std::printf("%s: %dx%d\n", out.c_str(), size.Width(), size.Height());
    return drawn;
}


constexpr const char* kUsage =
    "usage: qvskin-render SKIN.pak DIALOG OUT.png [--locale=Eng] [--skin=default] [--company=0] "
    "[--publisher=N] [--mini] [--script=STEPS]\n"
    "       qvskin-render SKIN.pak --list [--locale=Eng] [--skin=default] [--company=0] [--publisher=N]\n";

int Usage(const std::string& why) {
    std::fprintf(stderr, "qvskin-render: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The dialogs the tool draws, in the order --list prints them.
constexpr const char* kDialogs[] = {"MainDlg",           "SelfUpdateDlg",     "DetailViewDlg",      "MessageBoxEx",
                                    "ClientDownloadDlg", "SettingDialog",     "SettingGeneralTab",  "SettingAdvancedTab",
                                    "SettingRegionTab",  "LevelToolTip"};

bool IsDialogName(const std::string& name) {
    for (const char* d : kDialogs)
        if (name == d) return true;
    return false;
}

// A whole decimal number from min to max; false for anything else.
bool ParseNumber(const std::string& text, int min, int max, int& out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(text);
    if (v < min || v > max) return false;
    out = v;
    return true;
}

// A locale or skin name: one plain path element.
bool IsPlainWord(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
               std::string::npos;
}

struct Options {
    std::string pakPath, dialog, out;
    bool list = false;
    std::string locale = "Eng", skinName = "default", company = "0";
    int publisher = 3;
    bool mini = false;
    std::string scriptPath;
};

// Reads the command line; an empty text when it is whole, else what is wrong with it.
std::string ReadOptions(int argc, char** argv, Options& o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* prefix) { return a.substr(std::string(prefix).size()); };
        int number = 0;
        if (a == "--list") {
            o.list = true;
        } else if (a == "--mini") {
            o.mini = true;
        } else if (a.rfind("--locale=", 0) == 0) {
            o.locale = value("--locale=");
            if (!IsPlainWord(o.locale)) return "not a locale: " + a;
        } else if (a.rfind("--skin=", 0) == 0) {
            o.skinName = value("--skin=");
            if (!IsPlainWord(o.skinName)) return "not a skin name: " + a;
        } else if (a.rfind("--company=", 0) == 0) {
            o.company = value("--company=");
            if (!ParseNumber(o.company, 0, 999999999, number)) return "not a company id: " + a;
        } else if (a.rfind("--publisher=", 0) == 0) {
            if (!ParseNumber(value("--publisher="), 0, 3, o.publisher)) return "not a publisher id (0 to 3): " + a;
        } else if (a.rfind("--script=", 0) == 0) {
            o.scriptPath = value("--script=");
        } else if (a.rfind("--", 0) == 0) {
            return "unknown option " + a;
        } else {
            positional.push_back(a);
        }
    }
    if (o.list) {
        if (positional.size() != 1) return "--list takes the skin archive alone";
        if (o.mini || !o.scriptPath.empty()) return "--list draws nothing: no --mini or --script";
        o.pakPath = positional[0];
        return {};
    }
    if (positional.size() != 3) return "a skin archive, a dialog and an output file are needed";
    o.pakPath = positional[0];
    o.dialog = positional[1];
    o.out = positional[2];
    if (!IsDialogName(o.dialog)) return "not a dialog of a skin: " + o.dialog;
    return {};
}

// Loads one skin (the self-update skin, or the game skin) as the tool does before it draws;
// false with the loader's error printed when it does not load.
bool LoadSkin(const Options& o, SkinLayout& skin, const SkinSources& sources, bool selfUpdate,
              win::WindowSystem& system, win::HWND frame) {
    skin.SetSkinFolder(2, "Skin\\CompanyLogo\\" + o.company + "\\");
    skin.SetSkinFolder(selfUpdate ? 0 : 1, selfUpdate ? "Skin\\SelfUpdate\\" + o.locale + "\\"
                                                      : "Skin\\" + o.skinName + "\\" + o.locale + "\\");
    std::string text;
    if (!sources.readEntry(skin.SkinXmlPath(), text)) {
        std::fprintf(stderr, "qvskin-render: %s: no entry %s\n", o.pakPath.c_str(), skin.SkinXmlPath().c_str());
        return false;
    }
    if (!skin.LoadSkinDocument(&text)) {
        Fail("skin description");
        return false;
    }
    if (selfUpdate ? !skin.LoadSelfUpdateSkin(system, frame) : !skin.LoadGameSkin(&system, frame)) {
        Fail("skin load");
        return false;
    }
    return true;
}

// --list: the dialogs whose skin loads and holds their element, each drawable as the tool
// draws it with the same options.
int List(const Options& o, SkinLayout& skin, const SkinSources& sources) {
    win::HeadlessBackend backend;
    win::WindowSystem system(backend);
    win::Window frame;
    frame.Create(system, win::kNoWindow, win::Rect{0, 0, 1, 1}, "frame", 0);
    std::vector<std::string> names;
    if (LoadSkin(o, skin, sources, true, system, frame.Handle())) names.push_back("SelfUpdateDlg");
    skin.UnloadSkin();
    if (LoadSkin(o, skin, sources, false, system, frame.Handle())) {
        const tinyxml2::XMLElement* root = skin.Document().RootElement();
        for (const char* name : kDialogs) {
            const std::string n = name;
            if (n == "SelfUpdateDlg") continue;
            // The sections this publisher's load skips have no layout to draw.
            if (n == "SettingAdvancedTab" && o.publisher == 1) continue;
            if (n == "SettingRegionTab" && o.publisher != 3) continue;
            const tinyxml2::XMLElement* e = n == "MainDlg" ? root->FirstChildElement("Frame") : root;
            if (e && n == "MainDlg") e = e->FirstChildElement("MainDlg");
            else if (e) e = e->FirstChildElement(name);
            if (e) names.push_back(n);
        }
    }
    skin.UnloadSkin();
    frame.DestroyWindow();
    // In the order of the dialogs, whichever skin they came from.
    for (const char* name : kDialogs)
        if (std::find(names.begin(), names.end(), name) != names.end()) std::printf("%s\n", name);
    return names.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const std::string wrong = ReadOptions(argc, argv, o); !wrong.empty()) return Usage(wrong);
    const std::string& pakPath = o.pakPath;
    const std::string& dialog = o.dialog;
    const std::string& out = o.out;
    const std::string& locale = o.locale;
    const int publisher = o.publisher;
    const bool mini = o.mini;
    std::vector<Step> steps;
    if (!o.scriptPath.empty() && !ReadScript(o.scriptPath, steps)) return 2;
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

    if (o.list) return List(o, skin, sources);

    win::HeadlessBackend backend;
    win::WindowSystem system(backend);
    const bool selfUpdate = dialog == "SelfUpdateDlg";
    // The frame a real launcher would have: the game skin keys its colour.
    win::Window frame;
    frame.Create(system, win::kNoWindow, win::Rect{0, 0, 1, 1}, "frame", 0);
    // A game dialog is drawn after the loads the launcher's start-up makes before it: the
    // self-update skin's, when the archive holds one, then the game skin's.
    std::string selfUpdateText;
    const bool selfUpdateFirst =
        !selfUpdate && sources.readEntry("Skin\\SelfUpdate\\" + locale + "\\skin.xml", selfUpdateText);
    if (selfUpdateFirst && !LoadSkin(o, skin, sources, true, system, frame.Handle())) return 1;
    if (!LoadSkin(o, skin, sources, selfUpdate, system, frame.Handle())) return 1;
    skin.m_miniMode = mini ? 1 : 0;

    if (dialog == "MessageBoxEx" || dialog == "LevelToolTip") {
        const int drawn = dialog == "MessageBoxEx" ? DrawMessageBox(backend, system, steps, out)
                                                   : DrawLevelToolTip(backend, system, steps, out);
        frame.DestroyWindow();
        skin.UnloadSkin();
        return drawn;
    }

    Pair size{200, 120};
    if (dialog == "MainDlg") size = skin.GetFrameSize(mini);
    else if (dialog == "SelfUpdateDlg") size = skin.m_selfUpdateDlg.NormalSize;
    else if (dialog == "DetailViewDlg") size = skin.m_detailViewDlg.NormalSize;
    else if (dialog == "ClientDownloadDlg") size = skin.m_clientDownloadDlg.NormalSize;
    else if (dialog == "SettingDialog") size = skin.m_settingDialog.NormalSize;
    else if (dialog.rfind("Setting", 0) == 0) size = skin.m_settingDialog.ChildSize;

    PreviewDialog preview(dialog);
    if (!preview.Create(system, win::kNoWindow, win::Rect{0, 0, size.a, size.b}, dialog, win::WS_VISIBLE)) {
        std::fprintf(stderr, "qvskin-render: the dialog window could not be made\n");
        return 1;
    }
    if (dialog == "MainDlg") system.SetColorKey(preview.Handle(), skin.m_frame.TransparentColorArgb);
    const std::string child = "MainDlg";
    const std::string element = dialog == "MainDlg" ? "Frame" : dialog;
    if (!preview.InitSkin(system, preview.Handle(), element, dialog == "MainDlg" ? &child : nullptr))
        return Fail("dialog controls");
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
    const int drawn = PlaySteps(backend, system, preview.Handle(), steps, out, dialog);
    preview.DestroyWindow();
    frame.DestroyWindow();
    skin.UnloadSkin();
    if (drawn == 0) std::printf("%s: %dx%d\n", out.c_str(), size.a, size.b);
    return drawn;
}
