// The settings dialog and its pages, apart from their windows: which pages and tab buttons
// exist, what each control shows, what the commands change, and what OK, Cancel and Defaults
// do to "QVLauncher.ini". The windows read these models and forward their commands.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {
class LauncherConfig;
struct ServerInfo;
struct UserOptions;
}  // namespace qv

namespace qv::dialogs {

enum SettingsControl : int {
    kSettingsOk = 1052,
    kSettingsCancel = 1053,
    kSettingsClose = 1077,
    kSettingsDefaults = 1092,
    kSettingsTabGeneral = 1301,
    kSettingsTabLanguage = 1302,
    kSettingsTabRegion = 1319,
};
enum GeneralPageControl : int {
    kGeneralPathCaption = 1059,
    kGeneralPath = 1061,
    kGeneralBrowse = 1063,
    kGeneralDeleteBox = 1064,
    kGeneralDeleteLabel = 1065,
    kGeneralP2PCaption = 1060,
    kGeneralP2PUse = 1066,
    kGeneralP2PUseLabel = 1068,
    kGeneralP2PUnuse = 1067,
    kGeneralP2PUnuseLabel = 1069,
    kGeneralP2PNote = 1090,
    kGeneralAutoCaption = 1054,
    kGeneralAutoUse = 1071,
    kGeneralAutoUseLabel = 1072,
    kGeneralAutoUnuse = 1073,
    kGeneralAutoUnuseLabel = 1074,
    kGeneralAutoNote = 1091,
};
enum LanguagePageControl : int {
    kLanguageLauncherCombo = 1304,
    kLanguageGameCombo = 1307,
    kLanguageEngBox = 1310,
    kLanguageDeuBox = 1312,
    kLanguageFraBox = 1314,
};
enum RegionPageControl : int {
    kRegionCombo = 1321,
    kRegionKvbUse = 1324,
    kRegionKvbUnuse = 1325,
};

// The process-wide launcher language chosen in this run (empty until a save chose one).
std::string& ChosenLauncherLocale();

struct SettingsPages {
    bool language = false;
    bool region = false;
};
// Pages by publisher id and update-method code; tab buttons by publisher id alone.
SettingsPages PagesFor(int publisherId, int updateMethodCode);
std::vector<int> TabButtonsFor(int publisherId);
// The state ids during which the update languages are locked (patch, verify, download,
// level install, level download).
bool LanguagesLocked(int currentStateId);

// A use/unuse pair of check boxes acting as radio buttons.
struct ChoicePair {
    bool use = false;
    bool unuse = false;
    bool enabled = true;
    bool operator==(const ChoicePair&) const = default;
};
// The pair after RefreshControls for a server flag (0 forced off, 1 forced on, 2 the user's
// choice) and the stored value. The value itself is never changed by the flag.
void RefreshPair(ChoicePair& pair, int serverFlag, int value);
// A click on use (true) or unuse: the value and the boxes.
void ChoosePair(ChoicePair& pair, int& value, bool use);

// The fit of the general page for publisher 1, by the two server flags.
struct GeneralFit {
    bool hideP2PRow = false;
    bool forcedNote = false;
    bool moveAutoRowUp = false;
    bool cutBelowNote = false;
    bool cutAboveP2PRow = false;
    bool operator==(const GeneralFit&) const = default;
};
GeneralFit GeneralFitFor(int publisherId, int autoExeFlag, int p2pEnableFlag);

struct GeneralPageModel {
    std::string installPath;  // as last set by the dialog
    std::string editText;     // what the edit field holds
    int deleteInstallFile = 0;
    int p2pEnabled = 0;
    int autoGameRun = 0;
    bool deleteChecked = false;
    ChoicePair p2p, autoRun;
    bool editReadOnly = false;
    bool browseEnabled = true;

    void SetInstallPath(const std::string& path) {
        installPath = path;
        editText = path;
    }
    // The access rule of the folder controls (publisher 1: text read-only; other publishers:
    // read-only and no browse while an installer download runs, state flag 11 = 0).
    void Init(int publisherId, int installerFilesKeptFlag, const ServerInfo& server);
    void Refresh(const ServerInfo& server);
};

struct LanguagePageModel {
    int launcherSelection = -1;  // LanguageTable index, -1 none
    int gameSelection = -1;
    std::string launcherLocale, gameLocale;
    std::array<int, 3> update{1, 1, 1};  // Eng, Deu, Fra
    bool locked = false;                 // game language and packs disabled

    void Load(LauncherConfig& config, int currentStateId);
    // After box i (0 Eng, 1 Deu, 2 Fra) toggled itself to checked: the box's new state (the
    // chosen game language's pack stays checked).
    bool OnUpdateBoxClicked(int index, bool checked);
    void OnGameLanguageChanged(int selection);
    void ResetToDefaults();
};

struct RegionPageModel {
    int selection = -1;
    std::string gameRegion;
    int useKvb = 1;
    bool useChecked = true;
    bool unuseChecked = false;

    void Load(LauncherConfig& config);
    void SetKvbChoice(int value);
    void ResetToDefaults();
};

// What the settings dialog needs of the launcher around it.
struct SettingsContext {
    int publisherId = 0;
    int updateMethodCode = 0;
    int currentStateId = -1;  // when the dialog opened (the language page's locks)
    // The state machine's current state at the moment of asking: the update-language rule on
    // OK looks at the state then, the machine runs on while the dialog is open. Unset: the
    // state when the dialog opened.
    std::function<int()> currentState;
    int installerFilesKeptFlag = 1;  // state flag 11
    const ServerInfo* server = nullptr;
    UserOptions* options = nullptr;  // the live user options, read again after a save
    bool installerFilesDeleted = false;
    std::function<bool()> gameInstalled;
    std::function<void()> deleteInstallerFiles;
    // Tells the updater which language packs to keep (code, on); the binding by default.
    std::function<void(const char*, bool)> selectLanguage;
};

enum class SettingsOkResult { kSaved, kFolderFailed, kWriteFailed };

class SettingsModel {
public:
    SettingsModel(LauncherConfig& config, SettingsContext context);

    // Loads the values and builds the page models (the dialog's initialisation).
    void Load();
    // Page i selected: the tab buttons' check values and which page models are visible.
    void SelectPage(int index);
    int ActivePage() const { return m_activePage; }
    bool PageVisible(int index) const;
    // Check value of a tab button (0 selected, 1 not).
    int TabCheck(int tabId) const;
    // Whether a tab button of the skin is shown: only the tabs the publisher lists. A skin
    // shared by the publishers holds all three, and the others would only open empty pages.
    bool TabShown(int tabId) const;

    // OK: on success the dialog ends with IDOK. A folder that cannot be made shows error
    // 3/20 "GVF2" and puts the previous folder back; a failed write stays silent.
    SettingsOkResult Ok();
    // Defaults: the pages reset, nothing written.
    void Defaults();

    GeneralPageModel general;
    std::optional<LanguagePageModel> language;
    std::optional<RegionPageModel> region;

    const std::string& InstallPath() const { return m_installPath; }

private:
    bool Save();
    void ApplyUpdateLanguages();

    LauncherConfig& m_config;
    SettingsContext m_context;
    std::string m_installPath;
    int m_deleteInstallFile = 1;
    int m_p2pEnabled = 1;
    int m_autoGameRun = 1;
    int m_activePage = 0;
};

}  // namespace qv::dialogs
