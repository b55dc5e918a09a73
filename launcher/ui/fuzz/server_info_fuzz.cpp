// The update server's start-up answers, once the update client has decoded them: the text
// fields (separated by NUL bytes in the input, in the order below) read as the launcher reads
// them. The game-info texts go to the game-info holder through the start-up services, a
// convert answer's game id is checked before it becomes the game id, the installer
// description and the client size are read as the installer states and the client download
// dialog read them, and the game's command line is built from everything in an install folder
// that holds one game file. The executable's name a launch was built with must stay below the
// install folder: one that leaves it aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/core/command_line.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/dialogs/client_download_logic.h"
#include "launcher/ui/game_launch.h"
#include "launcher/ui/startup_core.h"
#include "tests/support/fuzz_name_oracle.h"
#include "tests/support/fuzz_scratch.h"

namespace {

enum Field {
    kGameName,
    kExeFileName,
    kExeArgument,
    kPostPageUrl,
    kFullDownloadUrl,
    kFullDownloadSize,
    kGameLanguageArgument,
    kGameLanguagePak,
    kGameLevelUpdate,
    kFieldCount,
};

std::vector<std::string> Fields(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size && fields.size() <= kFieldCount; ++i) {
        if (data[i] == 0) fields.emplace_back();
        else fields.back().push_back(static_cast<char>(data[i]));
    }
    fields.resize(kFieldCount);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> f = Fields(data, size);
    static const uint8_t kGameFile[] = "game";
    qvfuzz::InputFile installed(kGameFile, sizeof kGameFile - 1, "game.bin");

    qv::ServerInfo server;
    server.GameName = f[kGameName];
    server.ExeFileName = f[kExeFileName];
    server.ExeArgument = f[kExeArgument];
    server.PostPageUrl = f[kPostPageUrl];
    server.FullDownloadUrl = f[kFullDownloadUrl];
    server.FullDownloadSize = f[kFullDownloadSize];
    server.GameLanguageArgument = f[kGameLanguageArgument];
    server.GameLanguagePak = f[kGameLanguagePak];
    server.GameLevelUpdate = f[kGameLevelUpdate];
    server.UpdateMethodCode = 6;
    server.GameInstallDir = installed.Folder();

    qv::GameInfoXml info;
    const qv::launcher::StartupServices services =
        qv::launcher::CoreStartupServices(info, server, [] { return 3; });
    std::string errorText;
    services.parseGameInfo(qv::launcher::kPostPageUrl, server.PostPageUrl, errorText);
    services.parseGameInfo(qv::launcher::kGameLanguageArgument, server.GameLanguageArgument, errorText);
    services.parseGameInfo(qv::launcher::kGameLanguagePak, server.GameLanguagePak, errorText);
    services.parseGameInfo(qv::launcher::kGameLevelUpdate, server.GameLevelUpdate, errorText);
    services.levelOptionOn();

    qv::launcher::LauncherCommandLine cmd;
    qv::launcher::ParseCommandLine("\"/opt/qv/QVLauncher\" /GameID:\"Astra\" /LauncherID:\"QVLauncher\" "
                                   "/CompanyID:\"7\" /SessKey:\"key\" /Extra:\"x\"",
                                   cmd);
    qv::launcher::BuildSessionArguments(cmd);
    if (!server.ConvertGameId.empty() && server.ConvertRedirect == 1 && qv::launcher::IsPlainName(server.ConvertGameId))
        cmd.GameID = server.ConvertGameId;

    qv::FullDownloadInfo installer;
    installer.Load(server.FullDownloadUrl, cmd.GameID);
    qv::dialogs::BuildDriveRows({{"/", "/dev/vda", 1u << 30, 1u << 31}}, server.FullDownloadSize);

    qv::launcher::GameLaunchInputs in = qv::launcher::CoreGameLaunchInputs(server, cmd, info, "Eng", "na");
    in.forceLevel = [] { return 0; };
    in.localLevel = [] { return 3; };
    qv::launcher::GameLaunch launch;
    qv::launcher::GameLaunchFailure failure;
    if (qv::launcher::BuildGameLaunch(in, launch, failure)) {
        qvfuzz::AbortOnUnsafeName(server.ExeFileName, "the game launch");
    }
    qv::ErrorRecord::Instance().Clear();
    return 0;
}
