// The game's command line: built from the update server's answers, the launcher's own
// command line and the game-info texts, then handed to the game as an argument vector with
// its install folder as working folder.
//
// Everything the server sends is checked before it is used: the executable must resolve to
// a regular file inside the install folder, and each format text must hold exactly one
// conversion of the kind its argument needs ("%s" or "%d"; "%%" stands for a percent
// sign). A format that breaks the rule leaves its argument out. The text is at most 4095
// UTF-16 units; a part that does not fit is left out whole, never cut.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::launcher {

inline constexpr std::size_t kGameCommandWidth = 4096;

struct GameLaunchInputs {
    std::string gameInstallDir;
    std::string exeFileName;       // from the server, relative to the install folder
    std::string exeArgument;       // "0" or empty: none
    std::string gameId;            // "Varneth1" and "Varneth2" get no session arguments
    std::string sessionArguments;  // the launcher's SessionArguments
    std::string paramUser;         // the launcher's ParamUser (options ending in a blank)

    // Language: the game_language_argument value for the game locale and its "format".
    std::string languageValue;
    std::string languageFormat;

    // Level: the game_level_update option "use" and its "format". The two level readers are
    // asked only with update-method code 6; each gives -1 when it failed.
    bool levelOptionOn = false;
    std::string levelFormat;
    int updateMethodCode = 0;
    std::function<int()> forceLevel;
    std::function<int()> localLevel;

    // Region: the name/value pairs and format of game_region_argument, and the user's region.
    std::vector<std::pair<std::string, std::string>> regions;
    std::string regionFormat;
    std::string gameRegion;
};

struct GameLaunch {
    std::string executable;             // resolved path inside the install folder
    std::string workingDir;             // the install folder
    std::string commandText;            // the whole line as the game's parser reads it
    std::vector<std::string> argv;      // executable first
    std::vector<std::string> leftOut;   // what was left out and why, for the debug log
};

enum class GameLaunchError {
    kNone,
    kBadExecutable,     // path outside the folder, not a regular file, or unusable
    kLevelUnavailable,  // a level is wanted and a level reader gave -1
    kLevelMethod,       // a level is wanted but the update method has no levels
};

struct GameLaunchFailure {
    GameLaunchError error = GameLaunchError::kNone;
    int systemError = 0;  // errno for kBadExecutable
    std::string path;     // the executable path as built
};

// Builds the launch. False with the failure filled; nothing is started here.
bool BuildGameLaunch(const GameLaunchInputs& in, GameLaunch& out, GameLaunchFailure& failure);

// True when `format` holds exactly one conversion, and it is `%<kind>` with no flags, width
// or precision; "%%" is allowed any number of times.
bool IsSingleConversionFormat(const std::string& format, char kind);
// The format with its one conversion replaced by `value` and "%%" by "%". Only for formats
// that passed IsSingleConversionFormat.
std::string ApplySingleConversion(const std::string& format, const std::string& value);

// The install folder joined with the server's file name (backslashes as separators), checked
// to stay inside the folder and to name a plain file with no symbolic link on its way, looked
// at through the folder held open (never a wait on what sits there). False with errno-style
// code.
bool ResolveGameExecutable(const std::string& installDir, const std::string& exeFileName, std::string& resolved,
                           int& systemError);

}  // namespace qv::launcher
