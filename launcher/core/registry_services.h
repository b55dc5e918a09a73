// Small services several states and dialogs share: where a game and the launcher are
// installed (the registry keys the installers write and the launcher only reads), the start
// of a downloaded installer and of the system information collector, the random
// peer-to-peer listen port and the remaining-time and patch-stage texts. User-interface
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class ProgramStarter;
class Random;
class RegistryStore;
class SystemMessageBox;

// "HKLM\Software\<instance>\<game id>" ("HKLM\Software\Quelvar\V2Client" for "Varneth2").
std::string GameRegistryKey(std::string_view gameId);
// "HKLM\Software\<instance>\QVLauncher".
std::string LauncherRegistryKey();
// A folder value as the installers wrote it, without a trailing '/' (the root stays "/").
std::string NormalizeRegisteredFolder(std::string folder);

// The game's install folder: true when the value exists, is not empty and names an existing
// folder. Failures recorded in the error record (never shown here): category 3 code 24 with
// "IV" for a game id that is missing or no plain name, "IS" (extra: the folder) for a folder
// that does not exist; a missing key or value records nothing. folder is cleared first.
bool GetGameInstallDir(const RegistryStore& registry, std::string_view gameId, std::string& folder);
// The same for a convert source: key "HKLM\Software\<regPath>\<game id>" when regPath is not
// empty, value name valueName when not empty. "IVP" / "ISG" instead of "IV" / "IS".
bool GetRegisteredDir(const RegistryStore& registry, std::string_view gameId, std::string_view regPath,
                      std::string_view valueName, std::string& folder);
// True when the launcher's key holds a "Version" equal to the text.
bool CheckLauncherVersion(const RegistryStore& registry, std::string_view version);

// Runs a downloaded installer ("exe" / "msi", any case) through the configured runner
// command (runner argv + the installer's path) in its folder; without a runner, or for
// other files, the folder is opened on the desktop (xdg-open). The file name must be a
// plain name inside the folder. False when nothing could be started.
bool StartInstaller(ProgramStarter& starter, const std::vector<std::string>& runner, const std::string& folder,
                    std::string_view fileName);

// 27501 + r / 4294967295 x 38034, truncated: 27501 to 65535.
std::uint16_t ListenPortFromRandom(std::uint32_t r);
std::uint16_t RandomListenPort(Random& random);

// The approximate remaining time: " N <IDS_HOUR> <IDS_OVER>", " <IDS_ABOUT> N<IDS_MIN>"
// style texts as formatted by the message table (minutes rounded down to 5 from 11 to 30,
// to 10 from 31 to 59), or " 1 <IDS_MIN> <IDS_UNDER>" below a minute.
std::string RemainingTimeText(std::uint32_t seconds);

// The patch stage text under update-method code 6; globalVersions gives (local, server) or
// false when the updater cannot tell.
std::string PatchStageText(int updateMethodCode, int stage,
                           const std::function<bool(int& local, int& server)>& globalVersions);

// Starts "HostSurvey" from the launcher's folder with each option as its own argument
// (/GameID, /GlobalVersion, /UpdateSvrAddr, /RepositorySvrAddr, /ErrorMsg, in this order);
// the collector rebuilds its command text /GameID:"..." /GlobalVersion:"%d" ... from them.
// A negative version shows "Invalid argument." (caption "HostSurvey.exe") instead.
void StartHostSurvey(ProgramStarter& starter, SystemMessageBox& box, const std::string& launcherFolder,
                     std::string_view gameId, int globalVersion, std::string_view updateAddress,
                     std::string_view repositoryAddress, std::string_view errorMessage);

}  // namespace qv
