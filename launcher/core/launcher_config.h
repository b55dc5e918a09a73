// The launcher's configuration: its own folder, the settings file "QVLauncher.ini" in it and
// typed access to every key, the user options record, the language and region tables, the
// start-up check of the required command-line options and the skin folder names.
//
// One LauncherConfig lives for the run (Current() reaches it). Every key is read from the file
// afresh and written through at once (atomic rewrite), except the locale, the self-update
// flag and the two Logger values, which are read once. User-interface thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class Folder;
class PackLibrary;
class RegistryStore;
class StateFlags;

struct LanguageEntry {
    const char* code;
    const char* messageKey;
};
inline constexpr std::array<LanguageEntry, 3> kLanguageTable{{
    {"Eng", "IDS_ENGLISH"}, {"Deu", "IDS_GERMAN"}, {"Fra", "IDS_FRENCH"}}};
// The value key and the message key of a region are the same text.
inline constexpr std::array<const char*, 2> kRegionTable{{"IDS_NORTH_AMERICA", "IDS_EUROPE"}};

inline constexpr const char* kSettingsFileName = "QVLauncher.ini";

// The user's three choices, in this order. 0 or 1 in practice.
struct UserOptions {
    std::int32_t P2PEnabled = 0;
    std::int32_t AutoGameRun = 0;
    std::int32_t DeleteInstallFile = 0;

    // From the server's peer-to-peer flag: 2 the user's choice, 0 off, anything else on.
    bool EffectiveP2P(std::int32_t serverP2PFlag) const;
    // Off when the user asked to start already (state flag 0) or the game may not run
    // (executable flag 0 without admin mode); else by the server's flag like EffectiveP2P.
    bool EffectiveAutoGameRun(const StateFlags& flags, std::int32_t exeEnableFlag, bool adminMode,
                              std::int32_t autoExeFlag) const;
};

// The record order of the client download dialog.
struct UserOptionsRecord {
    std::int32_t DeleteInstallFile = 0;
    std::int32_t P2PEnabled = 0;
    std::int32_t AutoGameRun = 0;
};

class LauncherConfig {
public:
    LauncherConfig();
    ~LauncherConfig();
    LauncherConfig(const LauncherConfig&) = delete;
    LauncherConfig& operator=(const LauncherConfig&) = delete;
    // The live configuration, or null outside its lifetime.
    static LauncherConfig* Current();

    // The running program's folder (/proc/self/exe) becomes the exe folder and the current
    // folder. False when the program's path cannot be found.
    bool InitPaths();
    // The same for a given folder (tools, tests); changeDirectory false keeps the current
    // folder. False for an empty or relative folder.
    bool InitPathsAt(const std::string& folder, bool changeDirectory);

    const std::string& ExeFolder() const { return m_exeFolder; }
    const std::string& IniPath() const { return m_iniPath; }

    std::string GetDefaultDownloadPath() const;  // <exe folder>/Download
    // InstallFilePath (default: the download path); for the game with the game id as a
    // further folder ("<id>_Convert" in convert mode). Made absolute and created; when that
    // fails, the default download path.
    std::string GetInstallPath(bool forGame, std::string_view gameId, bool convertMode) const;

    // Locale: read once per run; missing or empty writes and uses "Jpn".
    std::string GetLocale();
    bool WriteLocale(int index);
    std::string GetGameLocale();  // missing or empty: "Eng" written and used
    bool WriteGameLocale(int index);
    // Missing or empty: the text of IDS_NORTH_AMERICA written and used.
    std::string GetGameRegion();
    bool WriteGameRegion(int index);
    // Update_Eng / Update_Deu / Update_Fra by a substring test of the game locale; a stored 0
    // or 1 is the answer, anything else is rewritten as "1".
    int GetUpdateLanguageFlag(std::string_view gameLocale);
    bool SetUpdateLanguageFlag(std::string_view gameLocale, bool on);
    static const char* UpdateLanguageKey(std::string_view gameLocale);

    int ReadSelfUpdate();  // default 1, written back at once
    void ReadUserOptions(UserOptions& options) const;
    bool WriteUserOptions(std::int32_t p2p, std::int32_t autoRun, std::int32_t deleteInstaller);
    bool WriteUserOptionsRecord(const UserOptionsRecord& record);

    void ReadLoggerSettings();
    const std::string& EventServer() const { return m_eventServer; }
    const std::string& Referrer() const { return m_referrer; }
    // [Logger] ServerPort: 80 unless a number from 1 to 65535 is set.
    std::uint16_t EventServerPort() const { return m_eventPort; }

    // [Settings] InstallerRunner: the command that runs a downloaded installer (its words
    // separated by blanks; the installer's path is appended). Empty: the folder is opened.
    std::string InstallerRunner() const;
    // [Settings] SetupPageHost: the host (with an optional ":port") of the publisher's setup
    // download page; empty when unset or not a plain host name.
    std::string SetupPageHost() const;

    int GetLicenseVersion(int companyId) const;  // [CompanyID_n] License_Version, -1
    bool SetLicenseVersion(int companyId, int version);

    // Skin folders inside the pack archives ('\' separators, trailing '\').
    static const char* GetSkinRootName() { return "Skin"; }
    // kind 0 self-update skin, 1 the game's skin (skinName is replaced by "default" when it
    // is empty or missing; empty result when "default" is missing too), 2 the company logo.
    std::string GetSkinDirectory(int kind, std::string& skinName, int companyId, PackLibrary& packs);
    bool SkinExists(std::string_view skinName, PackLibrary& packs);
    std::string GetIconPath(int companyId, PackLibrary& packs);

    // Once per run: whether the game's file manifest "FileInfoMap_<id>.dat" is a plain file
    // the player can read in its install folder, looked at through game, the install folder
    // held for the run (LauncherIni::GameFolder), never by a path text. Every call after the
    // first is true.
    bool HasFileManifest(std::string_view gameId, const RegistryStore& registry, const Folder& game);

    // Raw access for the settings dialogs (UseKVB and such).
    std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
    int ReadInt(std::string_view section, std::string_view key, int fallback) const;
    bool WriteString(std::string_view section, std::string_view key, std::string_view value);

private:
    // The [Settings] value of key; when it is missing or empty, missing is written and used.
    std::string ReadSettingOrWrite(std::string_view key, std::string_view missing);
    // Writes the language code at index of the language table to key; false outside the table.
    bool WriteLanguageCode(std::string_view key, int index);

    std::string m_exeFolder;
    std::string m_iniPath;
    std::string m_locale;
    int m_selfUpdate = 1;
    std::string m_eventServer;
    std::string m_referrer;
    std::uint16_t m_eventPort = 80;
    bool m_manifestLookedUp = false;
};

}  // namespace qv
