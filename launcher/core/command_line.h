// The launcher's command line: the option syntax /Name:"value", the splitter, the parsed
// record LauncherCommandLine, the start-up checks and the texts derived from the record.
//
// The program receives an argument vector; CanonicalCommandText rebuilds the one text the
// parser works on (the quoted program path, then every argument as /Name:"value"). The
// browser plug-in reads its page's option string with the same splitter
// (SplitLauncherOptions), so an option the plug-in sees is exactly the option this parser
// keeps.
//
// Text is UTF-8. Field widths count UTF-16 code units, terminator included, as the stored
// record is specified; a value that does not fit its field is refused whole (the field keeps
// its previous value and the option is listed in refusedOptions), never cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::launcher {

// ---- splitter ---------------------------------------------------------------------------

// Cuts the text right after the closing quote of its last quoted option value (the scan
// runs backwards to the first colon followed by a double quote). Without any quoted value
// the cut falls after the leftmost quote from the second character on, normally the
// closing quote of the program path. Text without such a quote is returned whole.
std::string_view CutAfterLastQuotedValue(std::string_view text);

// Splits on blanks (U+0020 only) outside double quotes; quotes toggle the quoted state and
// are removed; n backslashes before a quote become n/2 backslashes and a literal quote that
// does not toggle; other backslashes stay. Runs of blanks give no empty tokens.
std::vector<std::string> SplitCommandTokens(std::string_view text);

// One token read as an option: the first character (normally '/') is skipped untested, the
// name runs to the first colon, the value is the rest.
struct CommandOption {
    std::string token;  // the whole token as split
    char lead = 0;      // its first character
    std::string name;   // from the second character up to the first colon
    bool hasValue = false;
    std::string value;  // quotes already removed by the splitter
};

// The tokens of a command text exactly as ParseCommandLine reads them: cut, split, and
// every token divided into name and value. Fewer than two tokens (only a program path)
// give an empty list. The first entry is the program path when the text starts with one.
std::vector<CommandOption> SplitLauncherOptions(std::string_view commandText);

// ---- the parsed record ------------------------------------------------------------------

// Field widths in UTF-16 code units including the terminator.
inline constexpr std::size_t kIdWidth = 64;
inline constexpr std::size_t kAddressWidth = 256;
inline constexpr std::size_t kSessionKeyWidth = 1024;
inline constexpr std::size_t kArgumentsWidth = 2048;

struct LauncherCommandLine {
    std::string LauncherID;
    std::string GameID;  // replaced by the convert game id during start-up
    std::string LUpdateAddr;
    std::string SessKey;
    int32_t CompanyID = -1;
    std::string ChannelGroupIndex = "-1";
    int32_t AdminMode = 0;
    int32_t SelfUpdate = 1;
    int32_t EnableLog = 0;
    std::string ParamUser;         // unknown options, each /Name:"value" and one blank
    std::string SessionArguments;  // built by BuildSessionArguments after the checks
    std::string LauncherName;

    // Options that were read but not kept: a value too long for its field, an unknown
    // option whose name is not [A-Za-z0-9_]+ or whose value holds a double quote, or one
    // that no longer fits ParamUser. Names as written.
    std::vector<std::string> refusedOptions;
    // Names of the known options whose values were refused as too long: the start-up check
    // fails on these instead of running with a cut value.
    std::vector<std::string> overlongOptions;
};

// "Yes" -> 1, "No" -> 0 (any case); anything else, a null text included, leaves target
// unchanged. The reader of AdminMode, SelfUpdate and EnableLog.
void ParseYesNo(const char* text, std::int32_t& target);

// "Zelmar" for the launcher id "QVLauncher" (any case), else the id itself.
std::string DeriveLauncherName(std::string_view launcherId);

// True when a slash is followed by ReportCrashInfo:"1" (name in any case).
bool ScanReportCrashInfo(std::string_view commandText);

// Fills the record from the command text, starting from the defaults every time.
void ParseCommandLine(std::string_view commandText, LauncherCommandLine& out);

// The start-up check. code 0: valid. Otherwise launcher error category 3 with
//   1 LUpdateAddr empty or refused as too long,
//   2 LauncherID empty, too long or not a plain name,
//   3 GameID empty, too long or not a plain name, or SessKey / ChannelGroupIndex too long,
//   4 CompanyID negative.
// detail is empty for the four specified cases; "ID" for an id that is not a plain name,
// "LEN" for a refused over-long value; extra names the option then.
struct ArgumentCheck {
    int code = 0;
    std::string detail;
    std::string extra;
};
ArgumentCheck CheckArguments(const LauncherCommandLine& cmd);

// /SessKey:"..." /CompanyID:"%d" /ChannelGroupIndex:"..." into SessionArguments.
// False (SessionArguments left empty) when it would not fit its field.
bool BuildSessionArguments(LauncherCommandLine& cmd);

// The launcher's own arguments without the program path and without the session key in any
// form (quoted, unquoted, any case of the name), for the hand-off file.
std::string GetLauncherArguments(std::string_view commandText);

// The text the parser reads, rebuilt from the process's argument vector: the program path
// in double quotes followed by every argument in the option syntax.
std::string CanonicalCommandText(const std::vector<std::string>& argv);

// A plain name: [A-Za-z0-9_.-], not "." or "..", 1 to 63 bytes.
bool IsPlainName(std::string_view id);

}  // namespace qv::launcher
