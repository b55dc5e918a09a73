/*
 * Holds the decisions behind the settings dialog without touching a window. Load copies
 * configuration values into page models, clicks change only those models, and Ok copies them back,
 * tells the updater which languages to keep and then saves. Load has to run first, because it
 * creates the optional language and region models that later steps test for before use. The
 * launcher language chosen in this run is shared process-wide, so a later Load prefers it to the
 * configured one.
 */
#include "launcher/ui/dialogs/settings_logic.h"

#include <algorithm>

#include <strings.h>

#include "common/util/folders.h"
#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"
#include "launcher/core/updater_binding.h"

namespace qv::dialogs {

namespace {
constexpr const char* kSettings = "Settings";

// Comparing the sizes first keeps a mere prefix from matching, as strncasecmp looks at no more
// than a.size() characters.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// An unknown code gives -1, which the page models hold as "no selection" and Save skips.
int LanguageIndex(const std::string& code) {
    for (std::size_t i = 0; i < kLanguageTable.size(); ++i)
        if (EqualsIgnoringCase(code, kLanguageTable[i].code)) return int(i);
    return -1;
}

void DefaultSelectLanguage(const char* code, bool on) {
    if (on) bound::SelectLangCode(code);
    else bound::DeselectLangCode(code);
}
}  // namespace

// Returned by reference because Save assigns through it; the static lives as long as the process,
// so it outlasts a single dialog.
std::string& ChosenLauncherLocale() {
    static std::string locale;
    return locale;
}

SettingsPages PagesFor(int publisherId, int updateMethodCode) {
    SettingsPages pages;
    // The update method is tested before the publisher: publisher 3 with code 6 gets both pages,
    // with any other code neither, although TabButtonsFor still lists its tabs.
    if (updateMethodCode != 6) return pages;
    pages.language = publisherId == 2 || publisherId == 3;
    pages.region = publisherId == 3;
    return pages;
}

std::vector<int> TabButtonsFor(int publisherId) {
    if (publisherId == 2) return {kSettingsTabGeneral, kSettingsTabLanguage};
    if (publisherId == 3) return {kSettingsTabGeneral, kSettingsTabLanguage, kSettingsTabRegion};
    return {};
}

bool LanguagesLocked(int id) {
    return id == kStatePatch || id == kStateVerify || id == kStateDownload || id == kStateInstallLevel ||
           id == kStateDownloadLevel;
}

void RefreshPair(ChoicePair& pair, int serverFlag, int value) {
    switch (serverFlag) {
    case 2:
        pair.use = value == 1;
        pair.unuse = value == 0;
        pair.enabled = true;
        break;
    case 0:
    case 1:
        // A pair that is already disabled keeps its boxes. The first forced refresh sets them and
        // disables the pair, so with flag 1 an enabled pair becomes use on, unuse off, and
        // repeated calls change nothing.
        if (!pair.enabled) break;
        pair.use = serverFlag == 1;
        pair.unuse = serverFlag == 0;
        pair.enabled = false;
        break;
    default: pair.enabled = false; break;
    }
}

void ChoosePair(ChoicePair& pair, int& value, bool use) {
    value = use ? 1 : 0;
    pair.use = use;
    pair.unuse = value == 0;
}

// Here e is the automatic-start flag and a the peer-to-peer flag. For publisher 1, e = 2 with a =
// 2 leaves the page as laid out, while e = 1 with a = 0 sets only cutAboveP2PRow.
GeneralFit GeneralFitFor(int publisherId, int e, int a) {
    GeneralFit fit;
    if (publisherId != 1) return fit;
    if (e == 2) {
        if (a == 1) fit.hideP2PRow = fit.forcedNote = true;
        if (a == 0) fit.hideP2PRow = fit.moveAutoRowUp = fit.cutBelowNote = true;
        return fit;
    }
    if (a == 1) fit.hideP2PRow = fit.forcedNote = fit.cutBelowNote = true;
    else if (a == 0) fit.cutAboveP2PRow = true;
    else fit.cutBelowNote = true;
    return fit;
}

// Only ever restricts the folder controls and never reopens them, so it expects a freshly
// constructed model; Load provides one each time.
void GeneralPageModel::Init(int publisherId, int installerFilesKeptFlag, const ServerInfo& server) {
    editText = installPath;
    Refresh(server);
    if (publisherId == 1) {
        editReadOnly = true;
    } else if (installerFilesKeptFlag == 0) {
        editReadOnly = true;
        browseEnabled = false;
    }
}

void GeneralPageModel::Refresh(const ServerInfo& server) {
    deleteChecked = deleteInstallFile == 1;
    RefreshPair(p2p, server.P2PEnableFlag, p2pEnabled);
    RefreshPair(autoRun, server.AutoExeFlag, autoGameRun);
}

void LanguagePageModel::Load(LauncherConfig& config, int currentStateId) {
    launcherLocale = ChosenLauncherLocale().empty() ? config.GetLocale() : ChosenLauncherLocale();
    gameLocale = config.GetGameLocale();
    launcherSelection = LanguageIndex(launcherLocale);
    gameSelection = LanguageIndex(gameLocale);
    for (std::size_t i = 0; i < kLanguageTable.size(); ++i)
        update[i] = config.GetUpdateLanguageFlag(kLanguageTable[i].code);
    // This lock reflects the state when the dialog opened; ApplyUpdateLanguages asks for the state
    // again on OK.
    locked = LanguagesLocked(currentStateId);
}

bool LanguagePageModel::OnUpdateBoxClicked(int index, bool checked) {
    if (index < 0 || index >= int(update.size())) return checked;
    if (index == gameSelection) checked = true;  // the game language's pack stays
    update[std::size_t(index)] = checked ? 1 : 0;
    return checked;
}

// Switches the new language's pack on but leaves the old one's flag alone: going from 0 to 2 with
// {1, 0, 0} gives {1, 0, 1}.
void LanguagePageModel::OnGameLanguageChanged(int selection) {
    if (selection < 0 || selection >= int(update.size())) return;
    gameSelection = selection;
    update[std::size_t(selection)] = 1;
}

// Game language 0 and pack 0 are set together, which keeps the rule that the game language's pack
// is on.
void LanguagePageModel::ResetToDefaults() {
    launcherSelection = 0;
    gameSelection = 0;
    update = {1, 0, 0};
}

// The stored region is matched against the message texts, not the table's keys, so the result
// depends on the loaded messages. Without a match the selection stays -1 and Save leaves the
// region as it is.
void RegionPageModel::Load(LauncherConfig& config) {
    gameRegion = config.GetGameRegion();
    selection = -1;
    for (std::size_t i = 0; i < kRegionTable.size(); ++i)
        if (EqualsIgnoringCase(LookupMessage(kRegionTable[i]), gameRegion)) {
            selection = int(i);
            break;
        }
    SetKvbChoice(config.ReadInt(kSettings, "UseKVB", 1));
}

// Folds any non-zero value to 1, so a stored 5 checks the use box and is saved as "1".
void RegionPageModel::SetKvbChoice(int value) {
    useKvb = value != 0 ? 1 : 0;
    useChecked = useKvb != 0;
    unuseChecked = useKvb == 0;
}

void RegionPageModel::ResetToDefaults() {
    gameRegion = LookupMessage("IDS_NORTH_AMERICA");
    for (std::size_t i = 0; i < kRegionTable.size(); ++i)
        if (LookupMessage(kRegionTable[i]) == gameRegion) {
            selection = int(i);
            break;
        }
    SetKvbChoice(1);
}

SettingsModel::SettingsModel(LauncherConfig& config, SettingsContext context)
    : m_config(config), m_context(std::move(context)) {
    // Filled in here so that ApplyUpdateLanguages can call it without a test; the other callbacks
    // may stay empty and are tested before use.
    if (!m_context.selectLanguage) m_context.selectLanguage = DefaultSelectLanguage;
}

void SettingsModel::Load() {
    static const ServerInfo kNoServer;
    const ServerInfo& server = m_context.server ? *m_context.server : kNoServer;
    m_installPath = m_config.GetInstallPath(false, "", false);
    UserOptions options;
    m_config.ReadUserOptions(options);
    m_p2pEnabled = options.P2PEnabled;
    m_autoGameRun = options.AutoGameRun;
    m_deleteInstallFile = options.DeleteInstallFile;

    general = GeneralPageModel{};
    general.installPath = m_installPath;
    general.deleteInstallFile = m_deleteInstallFile;
    general.p2pEnabled = m_p2pEnabled;
    general.autoGameRun = m_autoGameRun;
    general.Init(m_context.publisherId, m_context.installerFilesKeptFlag, server);

    const SettingsPages pages = PagesFor(m_context.publisherId, m_context.updateMethodCode);
    language.reset();
    region.reset();
    if (pages.language) {
        language.emplace();
        language->Load(m_config, m_context.currentStateId);
    }
    if (pages.region) {
        region.emplace();
        region->Load(m_config);
    }
    SelectPage(0);
}

void SettingsModel::SelectPage(int index) { m_activePage = index; }

// The general page always exists; the others count as visible only if Load created their model.
bool SettingsModel::PageVisible(int index) const {
    if (index != m_activePage) return false;
    if (index == 0) return true;
    if (index == 1) return language.has_value();
    if (index == 2) return region.has_value();
    return false;
}

int SettingsModel::TabCheck(int tabId) const {
    const std::vector<int> tabs = TabButtonsFor(m_context.publisherId);
    // A tab's position in the publisher's list is its page index. For publisher 2 with page 1
    // active, the language tab gives 0 and the general tab 1; an unlisted tab gives 1.
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i] == tabId) return int(i) == m_activePage ? 0 : 1;
    return 1;
}

bool SettingsModel::TabShown(int tabId) const {
    const std::vector<int> tabs = TabButtonsFor(m_context.publisherId);
    return std::find(tabs.begin(), tabs.end(), tabId) != tabs.end();
}

SettingsOkResult SettingsModel::Ok() {
    // path-text: the download folder the user chose, made by name once before it is held
    const std::string full = GetOrCreateFullPath(general.editText);
    // The folder is checked before anything is copied from the page, so a failure leaves the
    // stored values and the configuration untouched.
    if (full.empty()) {
        ErrorRecord::Instance().FillAndShow(kErrorLauncher, kLauncherInstallFolderFailed, "GVF2");
        general.SetInstallPath(m_installPath);
        return SettingsOkResult::kFolderFailed;
    }
    general.SetInstallPath(full);
    m_installPath = full;
    m_deleteInstallFile = general.deleteInstallFile;
    m_p2pEnabled = general.p2pEnabled;
    m_autoGameRun = general.autoGameRun;
    if (language) ApplyUpdateLanguages();
    return Save() ? SettingsOkResult::kSaved : SettingsOkResult::kWriteFailed;
}

void SettingsModel::ApplyUpdateLanguages() {
    const int state = m_context.currentState ? m_context.currentState() : m_context.currentStateId;
    // While locked, the updater is not told, yet Save still stores the flags.
    if (LanguagesLocked(state)) return;
    for (std::size_t i = 0; i < kLanguageTable.size(); ++i)
        m_context.selectLanguage(kLanguageTable[i].code, language->update[i] != 0);
}

bool SettingsModel::Save() {
    // The result covers these two writes alone, and the options are not written when the path
    // write fails.
    bool ok = m_config.WriteString(kSettings, "InstallFilePath", m_installPath) &&
              m_config.WriteUserOptions(m_p2pEnabled, m_autoGameRun, m_deleteInstallFile);
    // Read after the write, so the launcher's live options match the configuration.
    if (m_context.options) m_config.ReadUserOptions(*m_context.options);
    if (m_deleteInstallFile != 0 && !m_context.installerFilesDeleted && m_context.gameInstalled &&
        m_context.gameInstalled() && m_context.deleteInstallerFiles)
        m_context.deleteInstallerFiles();
    if (language) {
        // A combo box without a selection leaves its setting as it is.
        if (language->launcherSelection >= 0) {
            ChosenLauncherLocale() = kLanguageTable[std::size_t(language->launcherSelection)].code;
            m_config.WriteLocale(language->launcherSelection);
        }
        if (language->gameSelection >= 0) m_config.WriteGameLocale(language->gameSelection);
        for (std::size_t i = 0; i < kLanguageTable.size(); ++i)
            m_config.SetUpdateLanguageFlag(kLanguageTable[i].code, language->update[i] != 0);
    }
    if (region) {
        if (region->selection >= 0) m_config.WriteGameRegion(region->selection);
        m_config.WriteString(kSettings, "UseKVB", region->useKvb != 0 ? "1" : "0");
    }
    return ok;
}

// m_installPath keeps the old folder, so an OK that cannot make the default folder can still put
// it back.
void SettingsModel::Defaults() {
    static const ServerInfo kNoServer;
    m_p2pEnabled = m_autoGameRun = m_deleteInstallFile = 1;
    general.SetInstallPath(m_config.GetDefaultDownloadPath());
    general.deleteInstallFile = general.p2pEnabled = general.autoGameRun = 1;
    // The boxes do not follow the values by themselves. Where the server forces a choice, they
    // keep showing it even though the value is now 1.
    general.Refresh(m_context.server ? *m_context.server : kNoServer);
    if (language) language->ResetToDefaults();
    if (region) region->ResetToDefaults();
}

}  // namespace qv::dialogs
