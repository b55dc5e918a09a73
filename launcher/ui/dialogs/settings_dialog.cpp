/*
 * Runs the settings dialog: a frame with tab buttons and up to three child pages, all working on
 * one model. CreatePages loads the model first, then builds a general page and, where the model
 * has those parts, a language and a region page. Check boxes and choice pairs go to the model as
 * they are clicked, while the install path and combo selections stay in the controls until they
 * are read back. OK collects them, lets the model save and closes only on success; Defaults resets
 * the model and shows it again. For publisher 1, size changes also shrink the general page and
 * then the dialog around it.
 */
#include "launcher/ui/dialogs/settings_dialog.h"

#include <array>

#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_widgets.h"

namespace qv::dialogs {
namespace {

using IdText = SettingsPage::ControlText;

// The general page's controls in binding order, with the message each static shows.
constexpr std::array<IdText, 17> kGeneralControls{{
    {kGeneralPathCaption, "IDS_INSTALLER_SAVE_PATH"},
    {kGeneralPath, nullptr},
    {kGeneralBrowse, nullptr},
    {kGeneralDeleteBox, nullptr},
    {kGeneralDeleteLabel, "IDS_INSTALLER_DELETE"},
    {kGeneralP2PCaption, "IDS_P2P_CONFIG"},
    {kGeneralP2PUse, nullptr},
    {kGeneralP2PUseLabel, "IDS_USE"},
    {kGeneralP2PUnuse, nullptr},
    {kGeneralP2PUnuseLabel, "IDS_UNUSE"},
    {kGeneralP2PNote, "IDS_TOOLTIP_P2P"},
    {kGeneralAutoCaption, "IDS_AUTO_GAME_RUN"},
    {kGeneralAutoUse, nullptr},
    {kGeneralAutoUseLabel, "IDS_USE"},
    {kGeneralAutoUnuse, nullptr},
    {kGeneralAutoUnuseLabel, "IDS_UNUSE"},
    {kGeneralAutoNote, "IDS_TOOLTIP_UPDATE"},
}};

// The language page: ids 1303 to 1316.
constexpr std::array<IdText, 14> kLanguageControls{{
    {1303, "IDS_LAUNCHER_LANGUAGE_SELECTION"},
    {kLanguageLauncherCombo, nullptr},
    {1305, "IDS_TOOLTIP_LAUNCHER_LANGUAGE"},
    {1306, "IDS_GAME_LANGUAGE_SELECTION"},
    {kLanguageGameCombo, nullptr},
    {1308, "IDS_TOOLTIP_GAME_LANGUAGE"},
    {1309, "IDS_UPDATE_LANGUAGE_SELECTION"},
    {kLanguageEngBox, nullptr},
    {1311, "IDS_ENGLISH"},
    {kLanguageDeuBox, nullptr},
    {1313, "IDS_GERMAN"},
    {kLanguageFraBox, nullptr},
    {1315, "IDS_FRENCH"},
    {1316, "IDS_TOOLTIP_UPDATE_LANGUAGE"},
}};
// The position links three things: the box, its entry in the model's update array and, in
// OnCommand, the game language combo's index. Reordering one means reordering the others.
constexpr std::array<int, 3> kLanguageBoxes{kLanguageEngBox, kLanguageDeuBox, kLanguageFraBox};

// As on the other pages, a null key marks a control that gets no message text, and the position is
// the control's binding index.
constexpr std::array<IdText, 9> kRegionControls{{
    {1320, "IDS_REGION_SELECT"},
    {kRegionCombo, nullptr},
    {1322, "IDS_TOOLTIP_REGION"},
    {1323, "IDS_KVB_SELECT"},
    {kRegionKvbUse, nullptr},
    {1326, "IDS_USE"},
    {kRegionKvbUnuse, nullptr},
    {1327, "IDS_UNUSE"},
    {1328, "IDS_TOOLTIP_KVB"},
}};

// A missing combo and an empty selection both come back as -1, so callers have one value for
// "nothing chosen".
int Selection(win::Window* combo) {
    if (!combo) return -1;
    const win::LRESULT r = combo->SendMessage(win::CB_GETCURSEL);
    return r < 0 ? -1 : int(r);
}

// Index -1 clears the combo's selection; other negative values are brought to -1 first.
void Select(win::Window* combo, int index) {
    if (combo) combo->SendMessage(win::CB_SETCURSEL, win::WPARAM(index < 0 ? -1 : index));
}

// Stands in when the context has no server. It is static because callers get a reference, which
// has to stay valid after the call.
const ServerInfo& NoServer() {
    static const ServerInfo server;
    return server;
}

}  // namespace

SettingsPage::SettingsPage(std::string name, win::HWND ownerFrame, skin::SkinLayout& skin)
    : SkinDialog(std::move(name), skin, ownerFrame) {
    // A page is a child inside the settings dialog, so it is not to be dragged by its background.
    m_dragOnBackground = false;
}

// Registers all ids first, then looks the controls up, and only then sets texts, so a page with a
// missing control fails before a text is touched.
bool SettingsPage::BindPageControls(std::span<const ControlText> controls) {
    for (std::size_t i = 0; i < controls.size(); ++i) AddControlId(int(i), controls[i].id);
    if (!LookUpControls()) return false;
    for (const ControlText& c : controls)
        if (c.key) SetText(c.id, LookupMessage(c.key));
    return true;
}

// ---------------- general page ----------------

CSettingsGeneralDialog::CSettingsGeneralDialog(GeneralPageModel& model, const ServerInfo& server, int publisherId,
                                               win::HWND ownerFrame, skin::SkinLayout& skin, win::FolderPicker* picker)
    : SettingsPage("SettingGeneralTab", ownerFrame, skin),
      m_model(model),
      m_server(server),
      m_publisherId(publisherId),
      m_picker(picker) {}

bool CSettingsGeneralDialog::BindControls() {
    if (!BindPageControls(kGeneralControls)) return false;
    ShowInstallPath();
    RefreshControls();
    // These two states are set once, at binding. RefreshControls does not touch the path or the
    // browse button, so they survive a press of Defaults.
    if (m_model.editReadOnly)
        if (win::Window* edit = ById(kGeneralPath)) edit->SendMessage(win::EM_SETREADONLY, 1);
    if (!m_model.browseEnabled)
        if (win::Window* browse = ById(kGeneralBrowse)) browse->EnableWindow(false);
    return true;
}

// Until OK is pressed, a typed or picked path exists only in the edit control; this is how
// CSettingsDialog::Ok gets it.
std::string CSettingsGeneralDialog::GetInstallPathText() const {
    const win::Window* edit = ById(kGeneralPath);
    return edit ? edit->GetWindowText() : std::string();
}

void CSettingsGeneralDialog::ShowInstallPath() {
    if (win::Window* edit = ById(kGeneralPath)) edit->SetWindowText(m_model.editText);
}

// Labels are enabled and disabled together with their buttons, so a locked row is greyed as a
// whole.
void CSettingsGeneralDialog::ApplyPair(const ChoicePair& pair, int use, int useLabel, int unuse, int unuseLabel) {
    SetCheck(use, pair.use);
    SetCheck(unuse, pair.unuse);
    for (int id : {use, useLabel, unuse, unuseLabel})
        if (win::Window* w = ById(id)) w->EnableWindow(pair.enabled);
}

// ChoosePair updates the pair and the stored value, and both buttons are then drawn from the pair,
// so the screen follows the model and not the raw click.
void CSettingsGeneralDialog::ChooseShown(ChoicePair& pair, int& value, int use, int unuse, int clicked) {
    ChoosePair(pair, value, clicked == use);
    SetCheck(use, pair.use);
    SetCheck(unuse, pair.unuse);
}

void CSettingsGeneralDialog::RefreshControls() {
    // The stored number is the source and the tick is derived from it: 1 ticks the box, any other
    // value clears it.
    m_model.deleteChecked = m_model.deleteInstallFile == 1;
    SetCheck(kGeneralDeleteBox, m_model.deleteChecked);
    ApplyPair(m_model.p2p, kGeneralP2PUse, kGeneralP2PUseLabel, kGeneralP2PUnuse, kGeneralP2PUnuseLabel);
    ApplyPair(m_model.autoRun, kGeneralAutoUse, kGeneralAutoUseLabel, kGeneralAutoUnuse, kGeneralAutoUnuseLabel);
}

void CSettingsGeneralDialog::OnCommand(int id, int code) {
    switch (id) {
    case kGeneralBrowse:
        if (code == win::BN_CLICKED && m_picker) {
            std::string folder = GetInstallPathText();
            // The folder starts as the path now shown and is replaced by the picked one. When Pick
            // returns false the edit keeps its text.
            if (m_picker->Pick(System()->GetActiveWindow(), "", folder))
                if (win::Window* edit = ById(kGeneralPath)) edit->SetWindowText(folder);
        }
        break;
    case kGeneralDeleteBox:
        if (code == win::BN_CLICKED) {
            m_model.deleteChecked = GetCheck(kGeneralDeleteBox);
            m_model.deleteInstallFile = m_model.deleteChecked ? 1 : 0;
        }
        break;
    case kGeneralP2PUse:
    case kGeneralP2PUnuse:
        ChooseShown(m_model.p2p, m_model.p2pEnabled, kGeneralP2PUse, kGeneralP2PUnuse, id);
        break;
    case kGeneralAutoUse:
    case kGeneralAutoUnuse:
        ChooseShown(m_model.autoRun, m_model.autoGameRun, kGeneralAutoUse, kGeneralAutoUnuse, id);
        break;
    default: break;
    }
}

// Refits the page for publisher 1 to the server's P2P and auto-run flags. The steps build on each
// other: the P2P note may be moved first, then the auto-run row may take the P2P row's places, and
// the page height is worked out last.
void CSettingsGeneralDialog::OnSized() {
    // The auto-run note is the last control in the table; while it is not bound, a size change has
    // nothing to arrange.
    if (m_publisherId != 1 || ById(kGeneralAutoNote) == nullptr) return;
    win::WindowSystem& system = *System();
    const GeneralFit fit = GeneralFitFor(m_publisherId, m_server.AutoExeFlag, m_server.P2PEnableFlag);
    auto rectOf = [&](int id) { return system.GetRectInParent(ById(id)->Handle()); };
    if (fit.hideP2PRow)
        for (int id : {kGeneralP2PCaption, kGeneralP2PUse, kGeneralP2PUseLabel, kGeneralP2PUnuse, kGeneralP2PUnuseLabel})
            ById(id)->ShowWindow(win::SW_HIDE);
    if (fit.forcedNote) {
        const win::Rect c = rectOf(kGeneralP2PCaption);
        SetText(kGeneralP2PNote, LookupMessage("IDS_TOOLTIP_P2P_FORCE_USE"));
        // The note is laid over the place of the P2P caption: a caption at 30, 100 and 120 by 20
        // in size puts it at 20, 87 with 240 by 60.
        ById(kGeneralP2PNote)->MoveWindow(c.left - 10, c.top - 13, c.Width() * 2, c.Height() * 3, true);
    }
    if (fit.moveAutoRowUp) {
        // In each pair the first control is the one moved and the second lends its rectangle.
        // Hidden windows keep their rectangles, so this works after the P2P row has been hidden.
        const std::array<std::pair<int, int>, 6> moves{{{kGeneralAutoCaption, kGeneralP2PCaption},
                                                        {kGeneralAutoUseLabel, kGeneralP2PUseLabel},
                                                        {kGeneralAutoUse, kGeneralP2PUse},
                                                        {kGeneralAutoUnuseLabel, kGeneralP2PUnuseLabel},
                                                        {kGeneralAutoUnuse, kGeneralP2PUnuse},
                                                        {kGeneralAutoNote, kGeneralP2PNote}}};
        for (const auto& [to, from] : moves) {
            const win::Rect r = rectOf(from);
            ById(to)->MoveWindow(r.left, r.top, r.Width(), r.Height(), true);
        }
    }
    const win::Rect page = system.GetRectInParent(Handle());
    int height = page.Height();
    if (fit.cutBelowNote) height = rectOf(kGeneralP2PNote).bottom;
    // This cut is applied last and wins if both are set. A caption top of 100 gives a page height
    // of 80.
    if (fit.cutAboveP2PRow) height = rectOf(kGeneralP2PCaption).top - 20;
    // Resizing can bring this method in again. The height depends on the P2P caption and note, not
    // on the page's own height, so the next pass finds it unchanged and stops.
    if (height != page.Height() && height > 0) MoveWindow(page.left, page.top, page.Width(), height, true);
}

// ---------------- language page ----------------

CSettingsAdvancedDialog::CSettingsAdvancedDialog(LanguagePageModel& model, win::HWND ownerFrame, skin::SkinLayout& skin)
    : SettingsPage("SettingAdvancedTab", ownerFrame, skin), m_model(model) {}

bool CSettingsAdvancedDialog::BindControls() {
    if (!BindPageControls(kLanguageControls)) return false;
    for (int combo : {kLanguageLauncherCombo, kLanguageGameCombo})
        for (const LanguageEntry& e : kLanguageTable) {
            const std::string text = LookupMessage(e.messageKey);
            ById(combo)->SendMessage(win::CB_ADDSTRING, 0, win::LPARAM(text.c_str()));
        }
    Refresh();
    // A locked model blocks the game language and the update boxes; the launcher language can
    // still be chosen.
    if (m_model.locked)
        for (int id : {kLanguageGameCombo, kLanguageEngBox, kLanguageDeuBox, kLanguageFraBox})
            ById(id)->EnableWindow(false);
    return true;
}

void CSettingsAdvancedDialog::Refresh() {
    Select(ById(kLanguageLauncherCombo), m_model.launcherSelection);
    Select(ById(kLanguageGameCombo), m_model.gameSelection);
    for (std::size_t i = 0; i < kLanguageBoxes.size(); ++i) SetCheck(kLanguageBoxes[i], m_model.update[i] == 1);
}

// OnCommand does not follow the launcher combo, so its choice reaches the model only here. Ok and
// Defaults therefore call this before they use the model.
void CSettingsAdvancedDialog::ReadSelections() {
    m_model.launcherSelection = Selection(ById(kLanguageLauncherCombo));
    m_model.gameSelection = Selection(ById(kLanguageGameCombo));
}

void CSettingsAdvancedDialog::OnCommand(int id, int code) {
    for (std::size_t i = 0; i < kLanguageBoxes.size(); ++i)
        if (id == kLanguageBoxes[i] && code == win::BN_CLICKED) {
            // The model gets the current game language before it judges the click, and its answer,
            // not the click, decides whether the box ends up ticked.
            m_model.gameSelection = Selection(ById(kLanguageGameCombo));
            SetCheck(id, m_model.OnUpdateBoxClicked(int(i), GetCheck(id)));
            return;
        }
    if (id == kLanguageGameCombo && code == win::CBN_SELCHANGE) {
        const int selection = Selection(ById(kLanguageGameCombo));
        m_model.OnGameLanguageChanged(selection);
        // Choosing a game language also ticks its update box: index 1 ticks kLanguageDeuBox. A
        // selection of -1, or one past the three boxes, ticks nothing.
        if (selection >= 0 && selection < int(kLanguageBoxes.size())) SetCheck(kLanguageBoxes[std::size_t(selection)], true);
    }
}

// ---------------- region page ----------------

CSettingsRegionDialog::CSettingsRegionDialog(RegionPageModel& model, win::HWND ownerFrame, skin::SkinLayout& skin)
    : SettingsPage("SettingRegionTab", ownerFrame, skin), m_model(model) {}

bool CSettingsRegionDialog::BindControls() {
    if (!BindPageControls(kRegionControls)) return false;
    for (const char* key : kRegionTable) {
        const std::string text = LookupMessage(key);
        // SendMessage returns only after the combo has handled the text, so the pointer into the
        // local string is valid for long enough.
        ById(kRegionCombo)->SendMessage(win::CB_ADDSTRING, 0, win::LPARAM(text.c_str()));
    }
    Refresh();
    return true;
}

void CSettingsRegionDialog::Refresh() {
    Select(ById(kRegionCombo), m_model.selection);
    SetCheck(kRegionKvbUse, m_model.useChecked);
    SetCheck(kRegionKvbUnuse, m_model.unuseChecked);
}

// The combo's changes are not tracked in OnCommand, so the region is read when OK or Defaults
// needs it.
void CSettingsRegionDialog::ReadSelections() { m_model.selection = Selection(ById(kRegionCombo)); }

void CSettingsRegionDialog::OnCommand(int id, int) {
    if (id != kRegionKvbUse && id != kRegionKvbUnuse) return;
    // The model takes 1 for use and 0 for not use; both buttons are then redrawn from its flags so
    // that they cannot disagree with it.
    m_model.SetKvbChoice(id == kRegionKvbUse ? 1 : 0);
    SetCheck(kRegionKvbUse, m_model.useChecked);
    SetCheck(kRegionKvbUnuse, m_model.unuseChecked);
}

// ---------------- the dialog ----------------

CSettingsDialog::CSettingsDialog(LauncherConfig& config, SettingsContext context, win::HWND ownerFrame,
                                 skin::SkinLayout& skin, win::FolderPicker* picker)
    : SkinDialog("SettingDialog", skin, ownerFrame), m_model(config, context), m_context(context), m_picker(picker) {}

CSettingsDialog::~CSettingsDialog() = default;

int CSettingsDialog::Run(win::WindowSystem& system, win::HWND owner) {
    // The 1 by 1 size is a placeholder; OnInitialized applies the layout's real size.
    return DoModal(system, owner, win::Rect{0, 0, 1, 1}, "");
}

bool CSettingsDialog::BindControls() {
    AddControlId(0, kSettingsOk);
    AddControlId(1, kSettingsCancel);
    AddControlId(2, kSettingsClose);
    AddControlId(3, kSettingsDefaults);
    const std::vector<int> tabs = TabButtonsFor(m_context.publisherId);
    m_tabCount = int(tabs.size());
    // Tabs follow the four fixed buttons, so tab k has control index 4 + k, which SelectPage
    // relies on. How many there are depends on the publisher.
    for (std::size_t i = 0; i < tabs.size(); ++i) AddControlId(4 + int(i), tabs[i]);
    if (!LookUpControls()) return false;
    if (!CreatePages()) return false;
    // This has to follow CreatePages, which loads the model that TabShown asks. A publisher may
    // lack some tabs, hence the check for a window.
    for (int id : {kSettingsTabGeneral, kSettingsTabLanguage, kSettingsTabRegion}) {
        const win::HWND tab = GetDlgItem(id);
        if (tab != win::kNoWindow) System()->ShowWindow(tab, m_model.TabShown(id) ? win::SW_SHOW : win::SW_HIDE);
    }
    SelectPage(0);
    return true;
}

bool CSettingsDialog::CreatePages() {
    auto* layout = static_cast<skin::SettingDialogLayout*>(Layout());
    // Loading comes before the pages are made: whether the language and region parts exist decides
    // which pages are built, and each page works directly on its part of the model.
    m_model.Load();
    m_generalPage.reset();
    m_advancedPage.reset();
    m_regionPage.reset();
    const ServerInfo& server = m_context.server ? *m_context.server : NoServer();
    // The layout gives a position and a size, the rectangle wants edges: position 10, 60 and size
    // 400 by 300 become 10, 60, 410, 360.
    const win::Rect place{layout->ChildPos.a, layout->ChildPos.b, layout->ChildPos.a + layout->ChildSize.a,
                          layout->ChildPos.b + layout->ChildSize.b};
    win::WindowSystem& system = *System();
    const win::HWND self = Handle();
    auto make = [&](SkinDialog& page, bool shown) {
        if (!page.CreateDialog(system, self, win::Rect{0, 0, 1, 1}, "", win::WS_CHILD)) return false;
        // A created page may still have failed to initialise, and this dialog may be gone by then,
        // so both are checked before the page is moved or shown.
        if (page.InitFailed() || !system.IsWindow(self)) return false;
        page.MoveWindow(place.left, place.top, place.Width(), place.Height(), true);
        page.ShowWindow(shown ? win::SW_SHOW : win::SW_HIDE);
        return true;
    };
    m_generalPage = std::make_unique<CSettingsGeneralDialog>(m_model.general, server, m_context.publisherId,
                                                              m_ownerFrame, m_skin, m_picker);
    if (!make(*m_generalPage, true)) return false;
    // Without this part of the model the page pointer stays null, which is why later uses test it.
    // The region page works the same way.
    if (m_model.language) {
        m_advancedPage = std::make_unique<CSettingsAdvancedDialog>(*m_model.language, m_ownerFrame, m_skin);
        if (!make(*m_advancedPage, false)) return false;
    }
    if (m_model.region) {
        m_regionPage = std::make_unique<CSettingsRegionDialog>(*m_model.region, m_ownerFrame, m_skin);
        if (!make(*m_regionPage, false)) return false;
    }
    return true;
}

bool CSettingsDialog::OnInitialized() {
    auto* layout = static_cast<skin::SettingDialogLayout*>(Layout());
    SetWindowText(layout->Title);
    SizeAndCentre(layout->NormalSize.a, layout->NormalSize.b);
    return true;
}

void CSettingsDialog::SelectPage(int index) {
    for (int k = 0; k < m_tabCount; ++k)
        if (auto* tab = ControlAs<skin::CSkinTabBtn>(4 + k)) {
            // The flag runs opposite to what one may expect: the selected tab gets 0 and the
            // others 1. For index 1 of three tabs the values are 1, 0, 1.
            tab->m_check = k == index ? 0 : 1;
            tab->Invalidate(true);
        }
    m_model.SelectPage(index);
    SkinDialog* pages[] = {m_generalPage.get(), m_advancedPage.get(), m_regionPage.get()};
    for (int i = 0; i < 3; ++i)
        if (pages[i] && pages[i]->Handle() != win::kNoWindow)
            pages[i]->ShowWindow(i == index ? win::SW_SHOW : win::SW_HIDE);
}

// Gathers what still lives only in the controls before the model checks and saves it. The path is
// written back whatever the result, so the edit shows the model's text; any result but kSaved
// leaves the dialog open.
void CSettingsDialog::Ok() {
    m_model.general.editText = m_generalPage ? m_generalPage->GetInstallPathText() : std::string();
    if (m_advancedPage) m_advancedPage->ReadSelections();
    if (m_regionPage) m_regionPage->ReadSelections();
    const SettingsOkResult result = m_model.Ok();
    if (m_generalPage) m_generalPage->ShowInstallPath();
    if (result == SettingsOkResult::kSaved) EndDialog(win::IDOK);
}

void CSettingsDialog::Defaults() {
    // The combo selections are read first so that the model starts from what is on screen. The
    // typed path is not read, so ShowInstallPath replaces it with the model's text.
    if (m_advancedPage) m_advancedPage->ReadSelections();
    if (m_regionPage) m_regionPage->ReadSelections();
    m_model.Defaults();
    if (m_generalPage) {
        m_generalPage->ShowInstallPath();
        m_generalPage->RefreshControls();
    }
    if (m_advancedPage) m_advancedPage->Refresh();
    if (m_regionPage) m_regionPage->Refresh();
}

void CSettingsDialog::OnCommand(int id, int code) {
    if (code != win::BN_CLICKED) return;
    switch (id) {
    case kSettingsOk: Ok(); break;
    case kSettingsCancel:
    case kSettingsClose: EndDialog(win::IDCANCEL); break;
    case kSettingsDefaults: Defaults(); break;
    case kSettingsTabGeneral:
    case kSettingsTabLanguage:
    case kSettingsTabRegion:
        // The numbers are page indices in the order of the array in SelectPage: general, language,
        // region.
        if (m_model.TabShown(id)) SelectPage(id == kSettingsTabGeneral ? 0 : id == kSettingsTabLanguage ? 1 : 2);
        break;
    default: break;
    }
}

void CSettingsDialog::OnSized() {
    if (m_context.publisherId != 1 || !m_generalPage || m_generalPage->Handle() == win::kNoWindow) return;
    const ServerInfo& server = m_context.server ? *m_context.server : NoServer();
    // With both flags at 2 the dialog keeps the layout's height.
    if (server.P2PEnableFlag == 2 && server.AutoExeFlag == 2) return;
    win::WindowSystem& system = *System();
    const win::Rect d = GetWindowRect();
    const win::Rect g = m_generalPage->GetWindowRect();
    int okHeight = 0;
    for (int id : {kSettingsOk, kSettingsCancel, kSettingsDefaults}) {
        win::Window* button = ById(id);
        if (!button) continue;
        const win::Rect r = system.GetRectInParent(button->Handle());
        if (id == kSettingsOk) okHeight = r.Height();
        // Uses the dialog's present height. If the height changes below, the resize brings another
        // pass that places the buttons again for the new one.
        button->MoveWindow(r.left, d.Height() - 10 - r.Height(), r.Width(), r.Height(), true);
    }
    // Both rectangles are in screen coordinates, so their difference is the page's bottom within
    // the dialog. A page bottom at 400, a dialog top at 100 and an OK button 30 high give 345; the
    // button then starts at 305, 5 below the page. The next pass gets the same 345 and stops.
    const int height = (g.bottom - d.top) + 15 + okHeight;
    if (height != d.Height()) MoveWindow(d.left, d.top, d.Width(), height, true);
}

}  // namespace qv::dialogs
