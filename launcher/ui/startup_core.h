// The start-up requests and the game launch wired to the launcher core: the error record, the
// debug log and the game-info holder. The frame and qvl-startup use these; tests of the
// request logic itself use plain StartupServices.
#pragma once

#include <functional>
#include <string>

#include "launcher/core/game_info.h"
#include "launcher/core/server_info.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/game_launch.h"
#include "launcher/ui/startup_info.h"

namespace qv::launcher {

// Errors into ErrorRecord::Instance(), log lines into DebugLog::Instance() (when enabled),
// game-info texts into info (the language argument's convert values copied into server),
// the level count from totalLevelCount (unset: -1).
StartupServices CoreStartupServices(GameInfoXml& info, ServerInfo& server, std::function<int()> totalLevelCount);

// The game launch's inputs from the server's answers, the command line, the game-info holder
// and the user's game locale and region (the configuration's values).
GameLaunchInputs CoreGameLaunchInputs(const ServerInfo& server, const LauncherCommandLine& cmd,
                                      const GameInfoXml& info, const std::string& gameLocale,
                                      const std::string& gameRegion);

}  // namespace qv::launcher
