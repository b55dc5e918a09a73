// The update server's start-up answers, plus the game's install folder and the installer
// files. The user interface fills it during start-up (the launcher's answers first, then the
// game's, which overwrite the launch and display values); the core's states, the dialogs and
// the game launch read it afterwards. One object lives for the whole process; it is plain
// data, read and written on the user-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct ServerInfo {
    // Game-launch answer.
    std::string GameName;
    std::string ExeFileName;      // relative to GameInstallDir
    std::string ExeArgument;      // "0" or empty: none
    std::string UpdateServerAddress2;
    std::int32_t AutoUpdateFlag = 0;
    std::int32_t AutoExeFlag = 0;  // 0 off, 1 on, 2 the user's choice
    std::int32_t AutoSeparateUpdateFlag = 0;
    std::int32_t AutoInstallFlag = 0;
    std::int32_t UpdateMethodCode = 0;  // which updater library to bind
    std::int32_t AutoExitFlag = 0;
    std::int32_t HideFlag = 0;

    // The game-info XML's convert_info element.
    std::string ConvertGameId;
    std::string ConvertUrl;
    std::int32_t ConvertRedirect = 0;

    // Language and level-update answers (game-info XML texts).
    std::string GameLanguageArgument;
    std::string GameLanguagePak;
    std::string GameLevelUpdate;

    // Executable-enable answer: 0 keeps the game from starting unless AdminMode is set.
    std::int32_t ExeEnableFlag = 0;

    // Display answer.
    std::string SkinName = "default";
    std::string PostPageUrl;
    std::string FullDownloadUrl;
    std::string FullDownloadSize;
    std::string FullDownloadVersion;
    std::int32_t FullDownloadType = 0;

    // Release-version answer.
    std::int32_t GlobalVersion = 0;
    std::int32_t P2PEnableFlag = 0;  // 0 off, 1 on, 2 the user's choice
    std::int32_t P2PPeerCount = 0;

    // Company answer.
    std::int32_t LicenseVer = 0;
    std::string CompanyName;

    // Update answer.
    std::string RepositoryUrl;
    std::string TrackerUrl;

    // Set by the core.
    std::string GameInstallDir;
    std::string InstallerPath;
    std::vector<std::string> InstallerFiles;
};

}  // namespace qv
