// qvl-startup: the launcher's start-up logic without windows, for demos and by hand.
//
//   qvl-startup [--install-dir=DIR] [--game-locale=Eng] [--game-region=TEXT] LAUNCHER-ARGUMENTS...
//
// Reads LAUNCHER-ARGUMENTS as the launcher reads its own (/Name:value options), prints the
// parsed command line and the start-up check, asks the update server named by LUpdateAddr
// for the launcher's and the game's answers, prints them, and prints the exact argument
// vector and working folder the game would be started with (the game's install folder is
// DIR; without it the game part is skipped), with the language and region arguments of the
// server's game-info texts for the given game locale and region. Errors go through the
// launcher's error record and are printed. Nothing is started. Exit code 0 when every
// step passed, 1 when one failed (its error is printed), 2 for bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/core/server_info.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/game_launch.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/ui/startup_core.h"
#include "launcher/ui/startup_info.h"
#include "net/update_server_session.h"
#include "launcher/core/system_services.h"
#include "platform/text_codec.h"

using namespace qv::launcher;

namespace {

void PrintRecord(const LauncherCommandLine& c) {
    std::printf("[command line]\n");
    std::printf("LauncherID = %s\nLauncherName = %s\nGameID = %s\nLUpdateAddr = %s\n", c.LauncherID.c_str(),
                c.LauncherName.c_str(), c.GameID.c_str(), c.LUpdateAddr.c_str());
    std::printf("SessKey = %s\n", c.SessKey.empty() ? "" : "(set, not shown)");
    std::printf("CompanyID = %d\nChannelGroupIndex = %s\nAdminMode = %d\nSelfUpdate = %d\nEnableLog = %d\n",
                c.CompanyID, c.ChannelGroupIndex.c_str(), c.AdminMode, c.SelfUpdate, c.EnableLog);
    std::printf("ParamUser = %s\n", c.ParamUser.c_str());
    for (const auto& r : c.refusedOptions) std::printf("refused option = %s\n", r.c_str());
}

void PrintInfo(const qv::ServerInfo& i) {
    std::printf("[server info]\n");
    std::printf("GameName = %s\nExeFileName = %s\nExeArgument = %s\nUpdateServerAddress2 = %s\n", i.GameName.c_str(),
                i.ExeFileName.c_str(), i.ExeArgument.c_str(), i.UpdateServerAddress2.c_str());
    std::printf("AutoUpdateFlag = %d\nAutoExeFlag = %d\nAutoSeparateUpdateFlag = %d\nAutoInstallFlag = %d\n",
                i.AutoUpdateFlag, i.AutoExeFlag, i.AutoSeparateUpdateFlag, i.AutoInstallFlag);
    std::printf("UpdateMethodCode = %d\nAutoExitFlag = %d\nHideFlag = %d\n", i.UpdateMethodCode, i.AutoExitFlag,
                i.HideFlag);
    std::printf("SkinName = %s\nPostPageUrl = %s\nFullDownloadUrl = %s\nFullDownloadSize = %s\n", i.SkinName.c_str(),
                i.PostPageUrl.c_str(), i.FullDownloadUrl.c_str(), i.FullDownloadSize.c_str());
    std::printf("FullDownloadVersion = %s\nFullDownloadType = %d\n", i.FullDownloadVersion.c_str(), i.FullDownloadType);
    std::printf("LicenseVer = %d\nCompanyName = %s\nRepositoryUrl = %s\nTrackerUrl = %s\n", i.LicenseVer,
                i.CompanyName.c_str(), i.RepositoryUrl.c_str(), i.TrackerUrl.c_str());
    std::printf("ExeEnableFlag = %d\nGlobalVersion = %d\nP2PEnableFlag = %d\nP2PPeerCount = %d\n", i.ExeEnableFlag,
                i.GlobalVersion, i.P2PEnableFlag, i.P2PPeerCount);
    std::printf("GameLanguageArgument = %s\nGameLanguagePak = %s\nGameLevelUpdate = %s\n",
                i.GameLanguageArgument.c_str(), i.GameLanguagePak.c_str(), i.GameLevelUpdate.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string installDir;
    std::string gameLocale = "Eng";
    std::string gameRegion = "IDS_NORTH_AMERICA";
    std::vector<std::string> args = {"QVLauncher"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--install-dir=", 0) == 0) installDir = a.substr(14);
        else if (a.rfind("--game-locale=", 0) == 0) gameLocale = a.substr(14);
        else if (a.rfind("--game-region=", 0) == 0) gameRegion = a.substr(14);
        else args.push_back(a);
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: qvl-startup [--install-dir=DIR] /GameID:id /LauncherID:id /CompanyID:n "
                             "/LUpdateAddr:host:port [options...]\n");
        return 2;
    }
    const std::string text = CanonicalCommandText(args);
    std::printf("command text = %s\n", GetLauncherArguments(text).c_str());
    std::printf("crash mail = %d\n", ScanReportCrashInfo(text) ? 1 : 0);

    LauncherCommandLine cmd;
    ParseCommandLine(text, cmd);
    PrintRecord(cmd);
    const ArgumentCheck check = CheckArguments(cmd);
    if (check.code != 0) {
        std::printf("error = QVLauncher_%d detail=%s extra=%s\n", check.code, check.detail.c_str(), check.extra.c_str());
        return 1;
    }
    BuildSessionArguments(cmd);

    // The error record prints instead of showing a box.
    qv::ConsoleMessageBox box;
    qv::ErrorRecord::Instance().context.messageBox = &box;
    bool failed = false;
    qv::GameInfoXml gameInfo;
    qv::ServerInfo info;
    StartupServices services = CoreStartupServices(gameInfo, info, nullptr);
    const auto coreSetError = services.setError;
    services.setError = [&](int cat, int code, const std::string& d, const std::string& e) {
        std::printf("error = category %d code %d detail=%s extra=%s\n", cat, code, d.c_str(), e.c_str());
        failed = true;
        coreSetError(cat, code, d, e);
    };
    services.log = [](const std::string& t, int) { std::printf("log: %s\n", t.c_str()); };

    qv::UpdateServerSession session;
    session.SetServerAddress(cmd.LUpdateAddr);
    if (!LoadServerInfo(session, 0, cmd, info, services) || !LoadServerInfo(session, 1, cmd, info, services)) {
        PrintInfo(info);
        return 1;
    }
    PrintInfo(info);
    if (failed) return 1;
    if (installDir.empty()) return 0;

    info.GameInstallDir = installDir;
    GameLaunchInputs in = CoreGameLaunchInputs(info, cmd, gameInfo, gameLocale, gameRegion);
    // No updater here: a level argument cannot be read.
    in.forceLevel = [] { return -1; };
    in.localLevel = [] { return -1; };
    GameLaunch launch;
    GameLaunchFailure failure;
    std::printf("[game]\n");
    if (!BuildGameLaunch(in, launch, failure)) {
        if (failure.error == GameLaunchError::kBadExecutable)
            std::printf("error = QVLauncher_8 detail=%d_%s\n", failure.systemError, failure.path.c_str());
        else
            std::printf("error = no level argument without the updater\n");
        return 1;
    }
    std::printf("working folder = %s\n", launch.workingDir.c_str());
    for (std::size_t i = 0; i < launch.argv.size(); ++i) {
        // The session key is the player's secret: its value is never printed.
        const std::string& a = launch.argv[i];
        const bool secret = a.size() > 8 && qv::EqualsNoCaseAscii(a.substr(1, 8), "SessKey:");
        std::printf("argv[%zu] = %s\n", i, secret ? (a.substr(0, 9) + "(not shown)").c_str() : a.c_str());
    }
    for (const auto& l : launch.leftOut) std::printf("left out = %s\n", l.c_str());
    return 0;
}
