/*
 * Looks up game folders and the launcher's version in the registry, picks listening ports, words
 * the progress texts, and starts installers and the survey program. Both folder lookups check
 * their names, build a key and value name, and leave the reading to ReadFolder; they empty the
 * result first, so it is filled only on success. The texts come from the process-wide message
 * table, which has to be loaded before they are asked for, or the bare keys appear. Nothing is
 * kept here between calls.
 */
#include "launcher/core/registry_services.h"

#include "common/util/publisher.h"
#include "common/util/string_format.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/system_services.h"
#include "launcher/core/command_line.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry_store.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

constexpr std::size_t kMaxFolderBytes = 4096;

std::string ValueNameFor(std::string_view gameId) { return gameId == "Varneth2" ? "workingdir" : "BaseDir"; }

// Reads and checks one folder value. errorPrefix "I" or "IS"-style details for the record.
bool ReadFolder(const RegistryStore& registry, const std::string& key, const std::string& valueName,
                const char* missingFolderDetail, std::string& folder) {
    std::string value;
    if (registry.GetString(key, valueName, value) != RegistryError::Ok) return false;
    // A missing, empty or over-long value returns false without setting an error record; only a
    // folder that is not there sets one, with the caller's detail code.
    if (value.empty() || value.size() > kMaxFolderBytes) return false;
    value = NormalizeRegisteredFolder(std::move(value));
    // path-text: the game folder's own name from the registry, looked at before it is held; nothing below it
    if (!IsDirectory(value)) {
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherRegistryLookupFailed, missingFolderDetail, value);
        return false;
    }
    folder = std::move(value);
    return true;
}

}  // namespace

// One game has a fixed key that does not depend on the launcher's instance name; the others lie
// below that name.
std::string GameRegistryKey(std::string_view gameId) {
    if (gameId == "Varneth2") return "HKLM\\Software\\Quelvar\\V2Client";
    return "HKLM\\Software\\" + GetLauncherInstanceName() + "\\" + std::string(gameId);
}

std::string LauncherRegistryKey() { return "HKLM\\Software\\" + GetLauncherInstanceName() + "\\QVLauncher"; }

std::string NormalizeRegisteredFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The length test in the loop keeps a lone "/" from being trimmed to nothing. "/games/a//"
    // becomes "/games/a", and an empty string stays empty.
    return folder;
}

bool GetGameInstallDir(const RegistryStore& registry, std::string_view gameId, std::string& folder) {
    folder.clear();
    // The id becomes part of a registry key, so it is checked before the key is built.
    if (!launcher::IsPlainName(gameId)) {
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherRegistryLookupFailed, "IV");
        return false;
    }
    return ReadFolder(registry, GameRegistryKey(gameId), ValueNameFor(gameId), "IS", folder);
}

bool GetRegisteredDir(const RegistryStore& registry, std::string_view gameId, std::string_view regPath,
                      std::string_view valueName, std::string& folder) {
    folder.clear();
    // The registry path and value name come from the server's installer description: they
    // may name a key below Software, never climb out of it.
    if (!launcher::IsPlainName(gameId) || (!regPath.empty() && !RegistryStore::IsValidKeyPath("HKLM\\" + std::string(regPath))) ||
        (!valueName.empty() && !RegistryStore::IsValidValueName(valueName))) {
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherRegistryLookupFailed, "IVP");
        return false;
    }
    // Empty arguments passed the check above because they select the game's usual key or value
    // name here. A regPath of "Abc\Def" with the id "Game1" reads "HKLM\Software\Abc\Def\Game1".
    const std::string key = regPath.empty() ? GameRegistryKey(gameId)
                                            : "HKLM\\Software\\" + std::string(regPath) + "\\" + std::string(gameId);
    const std::string name = valueName.empty() ? ValueNameFor(gameId) : std::string(valueName);
    return ReadFolder(registry, key, name, "ISG", folder);
}

bool CheckLauncherVersion(const RegistryStore& registry, std::string_view version) {
    std::string stored;
    if (registry.GetString(LauncherRegistryKey(), "Version", stored) != RegistryError::Ok) return false;
    // Compared as text, not as numbers, so "1.0" and "1.00" differ. False does not tell an absent
    // version from a different one.
    return stored == version;
}

bool StartInstaller(ProgramStarter& starter, const std::vector<std::string>& runner, const std::string& folder,
                    std::string_view fileName) {
    std::string ext;
    const std::size_t dot = fileName.rfind('.');
    // Only the part after the last dot counts, in lower case: "Setup.EXE" gives "exe". A name
    // without a dot leaves ext empty, so the folder is opened instead.
    if (dot != std::string_view::npos) ext = AsciiLower(fileName.substr(dot + 1));
    std::string installer;
    // SafeJoin also fills in the installer path used below, so it has to be part of this test. A
    // name with a slash is not run even if it joins.
    const bool runnable = (ext == "exe" || ext == "msi") && !runner.empty() && SafeJoin(folder, fileName, installer) &&
                          fileName.find('/') == std::string_view::npos;
    pid_t pid = 0;
    std::string error;
    if (runnable) {
        std::vector<std::string> argv = runner;
        argv.push_back(installer);
        return starter.Start(argv, folder, pid, error);
    }
    // With nothing runnable the folder is opened for the user. The result then speaks of xdg-open,
    // not of an installer.
    return starter.Start({"xdg-open", folder}, "", pid, error);
}

std::uint16_t ListenPortFromRandom(std::uint32_t r) {
    // Maps the full 32-bit range onto ports 27501 to 65535: 0 gives 27501, 0x80000000 gives 46518,
    // and the largest value gives 27501 + 38034. The fraction is cut off, so 65535 comes from that
    // one value alone.
    return static_cast<std::uint16_t>(27501 + static_cast<std::uint32_t>(r / 4294967295.0 * 38034.0));
}

std::uint16_t RandomListenPort(Random& random) { return ListenPortFromRandom(random.NextU32()); }

std::string RemainingTimeText(std::uint32_t seconds) {
    // Whole hours, rounded down: 3600 to 7199 seconds all show 1.
    if (seconds >= 3600) {
        return StringPrintf(" %u ", seconds / 3600) + LookupMessage("IDS_HOUR") + " " + LookupMessage("IDS_OVER");
    }
    std::uint32_t minutes = seconds / 60;
    if (minutes >= 1) {
        // Longer times are rounded down more coarsely: up to 10 minutes stay exact, 14 becomes 10,
        // 29 becomes 25 and 59 becomes 50.
        if (minutes >= 11 && minutes <= 30) minutes -= minutes % 5;
        else if (minutes >= 31) minutes -= minutes % 10;
        // Joined before formatting, so the single conversion may stand in either text.
        const std::string format = " " + LookupMessage("IDS_ABOUT") + " " + LookupMessage("IDS_MIN");
        // The message texts hold the %d the number goes in; use them only when they hold
        // exactly that one conversion.
        return FormatOneNumber(format, static_cast<int>(minutes));
    }
    return " 1 " + LookupMessage("IDS_MIN") + " " + LookupMessage("IDS_UNDER");
}

std::string PatchStageText(int updateMethodCode, int stage,
                           const std::function<bool(int& local, int& server)>& globalVersions) {
    // Update methods other than 6 have no stage text.
    if (updateMethodCode != 6) return {};
    switch (stage) {
        case 1: return LookupMessage("IDS_MAKE_PATCH_LIST");
        case 2:
        case 3: {
            int local = 0;
            int server = 0;
            // The versions are asked for only in the two stages that show them. An empty
            // std::function would throw when called, so it is tested first; without versions the
            // text is empty.
            if (!globalVersions || !globalVersions(local, server)) return {};
            // With local 7 and server 9 the text names version 8, the next one. A local version of
            // 0 goes straight to the server's 9.
            const int next = local == 0 ? server : local + 1;
            // The two texts are formatted separately because each holds a number of its own.
            return FormatOneNumber(LookupMessage(stage == 2 ? "IDS_DOWNLOAD_PATCH" : "IDS_PATCH_PROCESS"), next) +
                   FormatOneNumber(LookupMessage("IDS_LATEST_VER"), server);
        }
        case 4: return LookupMessage("IDS_MAKE_REPAIR_LIST");
        case 5: return LookupMessage("IDS_DOWNLOAD_REPAIR");
        case 6: return LookupMessage("IDS_REPAIR_PROCESS");
        default: return {};
    }
}

void StartHostSurvey(ProgramStarter& starter, SystemMessageBox& box, const std::string& launcherFolder,
                     std::string_view gameId, int globalVersion, std::string_view updateAddress,
                     std::string_view repositoryAddress, std::string_view errorMessage) {
    // A negative version ends here with a message box, and no program is started.
    if (globalVersion < 0) {
        box.Show("Invalid argument.", "HostSurvey.exe", kMbIconError);
        return;
    }
    std::vector<std::string> argv{launcherFolder + "/HostSurvey"};
    // Each value shares one argument with its switch, so an error text with spaces is not split up
    // here.
    argv.push_back("/GameID:" + std::string(gameId));
    argv.push_back(StringPrintf("/GlobalVersion:%d", globalVersion));
    argv.push_back("/UpdateSvrAddr:" + std::string(updateAddress));
    argv.push_back("/RepositorySvrAddr:" + std::string(repositoryAddress));
    argv.push_back("/ErrorMsg:" + std::string(errorMessage));
    pid_t pid = 0;
    std::string error;
    starter.Start(argv, launcherFolder, pid, error);  // a failed start is not reported
}

}  // namespace qv
