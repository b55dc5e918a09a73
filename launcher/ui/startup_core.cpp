/*
 * Binds the start-up code's callbacks to the process-wide error record and debug log and to the
 * caller's game-info holder, and gathers the values a game launch needs. The callbacks run later,
 * during the fetch, and fill the holder and the server record that the launch inputs are then read
 * from, so the inputs are gathered after the fetch.
 */
#include "launcher/ui/startup_core.h"

#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"

namespace qv::launcher {

// The callbacks keep references to info and server, so both must outlive the returned services and
// every copy of them.
StartupServices CoreStartupServices(GameInfoXml& info, ServerInfo& server, std::function<int()> totalLevelCount) {
    StartupServices s;
    s.setError = [](int category, int code, const std::string& detail, const std::string& extra) {
        ErrorRecord::Instance().Set(category, code, detail, extra);
    };
    s.showError = [] { ErrorRecord::Instance().Show(false); };
    s.errorPending = [] { return ErrorRecord::Instance().Pending(); };
    s.clearError = [] {
        ErrorRecord& r = ErrorRecord::Instance();
        r.category = kErrorNone;
        r.code = 0;
        r.detail.clear();
        r.extra.clear();
    };
    s.log = [](const std::string& text, int kind) {
        if (DebugLog::Instance().Enabled()) DebugLog::Instance().Write(text, kind);
    };
    // The convert values are copied whether or not the text parsed without error; the code
    // returned at the end reports the failure.
    s.parseGameInfo = [&info, &server](int kind, const std::string& text, std::string& errorText) {
        info.SetText(kind, text);
        errorText = info.ErrorText();
        if (kind == kGameLanguageArgument) {
            server.ConvertGameId = info.ConvertGameId();
            server.ConvertUrl = info.ConvertUrl();
            server.ConvertRedirect = info.ConvertRedirect();
        }
        return info.ErrorCode();
    };
    s.levelOptionOn = [&info] { return info.IsLevelOptionOn("use"); };
    s.totalLevelCount = std::move(totalLevelCount);
    return s;
}

// The result holds what the arguments contain at the time of the call: a later change of the game
// id or of the parsed texts needs a new call.
GameLaunchInputs CoreGameLaunchInputs(const ServerInfo& server, const LauncherCommandLine& cmd,
                                      const GameInfoXml& info, const std::string& gameLocale,
                                      const std::string& gameRegion) {
    GameLaunchInputs in;
    in.gameInstallDir = server.GameInstallDir;
    in.exeFileName = server.ExeFileName;
    in.exeArgument = server.ExeArgument;
    in.gameId = cmd.GameID;
    in.sessionArguments = cmd.SessionArguments;
    in.paramUser = cmd.ParamUser;
    in.languageValue = info.GetText(kInfoLanguageArgument, gameLocale);
    in.languageFormat = info.Lookup(kInfoLanguageArgument, "format");
    in.levelOptionOn = info.IsLevelOptionOn("use");
    in.levelFormat = info.Lookup(kInfoLevelUpdate, "format");
    in.updateMethodCode = server.UpdateMethodCode;
    for (const auto& [name, value] : info.RegionPairs()) in.regions.emplace_back(name, value);
    in.regionFormat = info.RegionFormat();
    in.gameRegion = gameRegion;
    return in;
}

}  // namespace qv::launcher
