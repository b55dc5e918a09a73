#include "launcher/core/launcher_config.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "common/util/folders.h"
#include "common/util/string_format.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/state_records.h"
#include "launcher/core/command_line.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/registry_store.h"

namespace qv {
namespace {

LauncherConfig* g_current = nullptr;

constexpr std::string_view kSettings = "Settings";

std::string CutUnits(std::string text) {
    // Stored texts are at most 259 characters; cut at a UTF-8 sequence start.
    if (text.size() <= 259 * 3) return text;
    std::size_t end = 259 * 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

bool UserOptions::EffectiveP2P(std::int32_t serverP2PFlag) const {
    if (serverP2PFlag == 2) return P2PEnabled != 0;
    return serverP2PFlag != 0;
}

bool UserOptions::EffectiveAutoGameRun(const StateFlags& flags, std::int32_t exeEnableFlag, bool adminMode,
                                       std::int32_t autoExeFlag) const {
    if (flags.Get(kFlagStartRequested) != 0) return false;
    if (exeEnableFlag == 0 && !adminMode) return false;
    if (autoExeFlag == 2) return AutoGameRun != 0;
    return autoExeFlag != 0;
}

LauncherConfig::LauncherConfig() { g_current = this; }
LauncherConfig::~LauncherConfig() {
    if (g_current == this) g_current = nullptr;
}
LauncherConfig* LauncherConfig::Current() { return g_current; }

bool LauncherConfig::InitPaths() {
    char buffer[PATH_MAX + 1];
    // path-text: /proc/self/exe, the program's own name; no game folder
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return false;
    const std::string exe(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return false;
    return InitPathsAt(slash == 0 ? "/" : exe.substr(0, slash), true);
}

bool LauncherConfig::InitPathsAt(const std::string& folder, bool changeDirectory) {
    if (folder.empty() || folder.front() != '/') return false;
    // path-text: the program's own folder; no game folder
    if (changeDirectory && ::chdir(folder.c_str()) != 0) return false;
    m_exeFolder = folder;
    while (m_exeFolder.size() > 1 && m_exeFolder.back() == '/') m_exeFolder.pop_back();
    m_iniPath = (m_exeFolder == "/" ? std::string() : m_exeFolder) + "/" + kSettingsFileName;
    return true;
}

std::string LauncherConfig::GetDefaultDownloadPath() const { return m_exeFolder + "/Download"; }

std::string LauncherConfig::GetInstallPath(bool forGame, std::string_view gameId, bool convertMode) const {
    const std::string fallback = GetDefaultDownloadPath();
    std::string path = ReadString(kSettings, "InstallFilePath", fallback);
    if (forGame) {
        // The game id is a plain name (checked at start-up); never let it climb out.
        std::string element(gameId);
        if (convertMode) element += "_Convert";
        std::string joined;
        if (!launcher::IsPlainName(gameId) || !SafeJoin(path, element, joined)) return fallback;
        path = joined;
    }
    // path-text: the download folder the settings name, made by name once before it is held
    const std::string full = GetOrCreateFullPath(path);
    return full.empty() ? fallback : full;
}

std::string LauncherConfig::ReadString(std::string_view section, std::string_view key,
                                       std::string_view fallback) const {
    // path-text: QVLauncher.ini beside the program, the launcher's own settings; no game folder
    return CutUnits(ReadProfileString(m_iniPath, section, key, fallback));
}

int LauncherConfig::ReadInt(std::string_view section, std::string_view key, int fallback) const {
    // path-text: QVLauncher.ini beside the program, the launcher's own settings; no game folder
    return ReadProfileInt(m_iniPath, section, key, fallback);
}

bool LauncherConfig::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // path-text: QVLauncher.ini beside the program, the launcher's own settings; no game folder
    return !m_iniPath.empty() && WriteProfileString(m_iniPath, section, key, value);
}

std::string LauncherConfig::ReadSettingOrWrite(std::string_view key, std::string_view missing) {
    std::string value = ReadString(kSettings, key, "");
    if (value.empty()) {
        value = missing;
        WriteString(kSettings, key, value);
    }
    return value;
}

bool LauncherConfig::WriteLanguageCode(std::string_view key, int index) {
    if (index < 0 || index >= static_cast<int>(kLanguageTable.size())) return false;
    WriteString(kSettings, key, kLanguageTable[static_cast<std::size_t>(index)].code);
    return true;
}

std::string LauncherConfig::GetLocale() {
    if (m_locale.empty()) m_locale = ReadSettingOrWrite("Locale", "Jpn");
    return m_locale;
}

bool LauncherConfig::WriteLocale(int index) { return WriteLanguageCode("Locale", index); }

std::string LauncherConfig::GetGameLocale() { return ReadSettingOrWrite("Game_Locale", "Eng"); }

bool LauncherConfig::WriteGameLocale(int index) { return WriteLanguageCode("Game_Locale", index); }

std::string LauncherConfig::GetGameRegion() {
    return ReadSettingOrWrite("Game_Region", LookupMessage("IDS_NORTH_AMERICA"));
}

bool LauncherConfig::WriteGameRegion(int index) {
    if (index < 0 || index >= static_cast<int>(kRegionTable.size())) return false;
    WriteString(kSettings, "Game_Region", LookupMessage(kRegionTable[static_cast<std::size_t>(index)]));
    return true;
}

const char* LauncherConfig::UpdateLanguageKey(std::string_view gameLocale) {
    if (gameLocale.find("Eng") != std::string_view::npos) return "Update_Eng";
    if (gameLocale.find("Deu") != std::string_view::npos) return "Update_Deu";
    if (gameLocale.find("Fra") != std::string_view::npos) return "Update_Fra";
    return "Update_Eng";
}

int LauncherConfig::GetUpdateLanguageFlag(std::string_view gameLocale) {
    const char* key = UpdateLanguageKey(gameLocale);
    const int value = ReadInt(kSettings, key, -1);
    if (value == 0 || value == 1) return value;
    WriteString(kSettings, key, "1");
    return 1;
}

bool LauncherConfig::SetUpdateLanguageFlag(std::string_view gameLocale, bool on) {
    WriteString(kSettings, UpdateLanguageKey(gameLocale), on ? "1" : "0");
    return true;
}

int LauncherConfig::ReadSelfUpdate() {
    m_selfUpdate = ReadInt(kSettings, "SelfUpdate", 1);
    WriteString(kSettings, "SelfUpdate", m_selfUpdate != 0 ? "1" : "0");
    return m_selfUpdate;
}

void LauncherConfig::ReadUserOptions(UserOptions& options) const {
    options.P2PEnabled = ReadInt(kSettings, "P2PEnabled", 1);
    options.AutoGameRun = ReadInt(kSettings, "AutoGameRun", 1);
    options.DeleteInstallFile = ReadInt(kSettings, "DeleteInstallFile", 1);
}

bool LauncherConfig::WriteUserOptions(std::int32_t p2p, std::int32_t autoRun, std::int32_t deleteInstaller) {
    return WriteString(kSettings, "P2PEnabled", p2p ? "1" : "0") &&
           WriteString(kSettings, "AutoGameRun", autoRun ? "1" : "0") &&
           WriteString(kSettings, "DeleteInstallFile", deleteInstaller ? "1" : "0");
}

bool LauncherConfig::WriteUserOptionsRecord(const UserOptionsRecord& record) {
    return WriteUserOptions(record.P2PEnabled, record.AutoGameRun, record.DeleteInstallFile);
}

void LauncherConfig::ReadLoggerSettings() {
    m_eventServer = ReadString("Logger", "ServerName", "");
    m_referrer = ReadString("Logger", "RefererUrl", "");
    const int port = ReadInt("Logger", "ServerPort", 80);
    m_eventPort = port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 80;
}

std::string LauncherConfig::InstallerRunner() const { return ReadString(kSettings, "InstallerRunner", ""); }

std::string LauncherConfig::SetupPageHost() const {
    const std::string host = ReadString(kSettings, "SetupPageHost", "");
    if (host.size() > 255) return {};
    for (const char c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == ':';
        if (!plain) return {};  // nothing may turn the page's address into another one
    }
    return host;
}

int LauncherConfig::GetLicenseVersion(int companyId) const {
    return ReadInt(StringPrintf("CompanyID_%d", companyId), "License_Version", -1);
}

bool LauncherConfig::SetLicenseVersion(int companyId, int version) {
    return WriteString(StringPrintf("CompanyID_%d", companyId), "License_Version", StringPrintf("%d", version));
}

bool LauncherConfig::SkinExists(std::string_view skinName, PackLibrary& packs) {
    const std::string path = StringPrintf("%s\\%.*s\\%s\\%s", GetSkinRootName(), static_cast<int>(skinName.size()),
                                          skinName.data(), GetLocale().c_str(), "Skin.xml");
    PackFile* file = packs.OpenFile(path);
    if (file == nullptr) return false;
    packs.Release(file);
    return true;
}

std::string LauncherConfig::GetSkinDirectory(int kind, std::string& skinName, int companyId, PackLibrary& packs) {
    switch (kind) {
        case 0:
            return StringPrintf("%s\\%s\\%s\\", GetSkinRootName(), "SelfUpdate", GetLocale().c_str());
        case 1:
            // A server-chosen skin name is one path element of the archive, nothing more.
            if (skinName.empty() || skinName.find_first_of("\\/") != std::string::npos || skinName == "." ||
                skinName == ".." || !SkinExists(skinName, packs)) {
                skinName = "default";
                if (!SkinExists(skinName, packs)) return {};
            }
            return StringPrintf("%s\\%s\\%s\\", GetSkinRootName(), skinName.c_str(), GetLocale().c_str());
        case 2:
            return StringPrintf("%s\\%s\\%d\\", GetSkinRootName(), "CompanyLogo", companyId);
        default:
            return {};
    }
}

std::string LauncherConfig::GetIconPath(int companyId, PackLibrary& packs) {
    std::string unused;
    return GetSkinDirectory(2, unused, companyId, packs) + "Launcher.ico";
}

bool LauncherConfig::HasFileManifest(std::string_view gameId, const RegistryStore& registry, const Folder& game) {
    if (m_manifestLookedUp) return true;
    m_manifestLookedUp = true;
    std::string folder;
    if (!GetGameInstallDir(registry, gameId, folder)) {
        ErrorRecord::Instance().Show();
        return false;
    }
    const std::string name = "FileInfoMap_" + std::string(gameId) + ".dat";
    if (!game.Valid() || !launcher::IsPlainName(gameId)) return false;
    const ReadOpen opened = OpenPlainFileIn(game, name);
    if (opened.fd >= 0) ::close(opened.fd);
    return opened.at == AtName::Plain;
}

}  // namespace qv
