// The frame's start-up requests to the update server: the launcher's set (keyed by the
// launcher id) and the game's set (keyed by the game id), each over one connection of the
// frame's UpdateServerSession, every answer stored in ServerInfo. The game-info texts are
// handed to the game-info holder at once; a convert answer switches the game id and asks
// the game's set again.
//
// The launcher core's error record, debug log, game-info holder and level count are reached
// through StartupServices, so this runs unchanged in the launcher and in tests. Runs on the
// user-interface thread; each answer may block it up to the session's time-out.
#pragma once

#include <functional>
#include <string>

#include "launcher/core/server_info.h"
#include "launcher/core/command_line.h"

namespace qv {
class UpdateServerSession;
}

namespace qv::launcher {

// Game-info text kinds of the holder.
enum GameInfoKind : int {
    kPostPageUrl = 0,
    kGameLanguageArgument = 1,
    kGameLanguagePak = 2,
    kGameLevelUpdate = 3,
};

struct StartupServices {
    // The error record: fill (category, code, detail, extra), show, and whether one is pending.
    std::function<void(int, int, const std::string&, const std::string&)> setError;
    std::function<void()> showError;
    std::function<bool()> errorPending;
    std::function<void()> clearError;
    // The debug log (kind 0 values, 1 banners, 2 errors).
    std::function<void(const std::string&, int)> log;
    // Stores the text under its kind and parses it; result the holder's error code (0 none,
    // 1 syntax, 2 no root, 3 no child) with its text. Parsing the language argument also
    // writes the convert fields into ServerInfo.
    std::function<int(int kind, const std::string& text, std::string& errorText)> parseGameInfo;
    // game_level_update "use" is "on".
    std::function<bool()> levelOptionOn;
    // The total level count (-1 when it cannot be read; may fill the error record).
    std::function<int()> totalLevelCount;
};

// The request set of a kind (0 launcher, 1 game): connect, requests in order, disconnect.
// False with the error record filled (not shown).
bool FetchServerInfo(UpdateServerSession& session, int kind, const LauncherCommandLine& cmd, ServerInfo& info,
                     const StartupServices& services);

// Banner, FetchServerInfo, and for kind 1 the game conversion. False after the error was
// shown (or, where nothing was recorded, with nothing to show).
bool LoadServerInfo(UpdateServerSession& session, int kind, LauncherCommandLine& cmd, ServerInfo& info,
                    const StartupServices& services);

}  // namespace qv::launcher
