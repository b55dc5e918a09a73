/*
 * Takes the launcher's command line from raw text to checked settings and back to text. The
 * splitter yields tokens, the parser turns them into a LauncherCommandLine, and CheckArguments
 * gives a start-up code with a detail. The later tests go the other way, building text from an
 * argument vector or from parsed fields, and confirm that quoting neither loses an argument nor
 * lets one argument become two options. Most tests are tables whose failure output carries the
 * command text. The parser is tested through its effect on the record, so the quoting rules fixed
 * in the splitter tests explain many of the results further down.
 */
#include "launcher/core/command_line.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv::launcher {
namespace {

// The quotes around the path and the blank after it both matter. The blank lets a test append an
// option directly, and the quotes mean that a line with no quoted option is cut back to this path.
constexpr const char* kProgram = "\"/opt/qv/QVLauncher\" ";
// Passes CheckArguments with code 0. Tests append to it with a leading blank; a repeated option
// replaces the one given here, because the last one wins.
const std::string kRequired =
    std::string(kProgram) + "/GameID:\"Astra\" /LauncherID:\"QVLauncher\" /CompanyID:\"0\" /LUpdateAddr:\"127.0.0.1:27500\"";

// Each call starts with a new record, so a result depends on the text alone.
// ParseStartsFromDefaultsEveryTime calls the parser directly because it needs a record that was
// already used.
LauncherCommandLine Parse(const std::string& text) {
    LauncherCommandLine cmd;
    ParseCommandLine(text, cmd);
    return cmd;
}

TEST(CommandSplitter, QuotingAndBackslashes) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // In the row with two backslashes the quote after them is literal, so the blank before c still
    // separates. The final quote then opens a quoted stretch that the end of the text closes, and
    // c comes out as a normal token. The splitter itself does not cut anything after the last
    // quote, as the unquoted c of the third row shows.
    const std::array cases = {
        Case{"a b  c", {"a", "b", "c"}},
        Case{"   lead trail   ", {"lead", "trail"}},
        Case{"\"a b\" c", {"a b", "c"}},
        Case{"/X:\"one two\"", {"/X:one two"}},
        Case{"a\tb", {"a\tb"}},                  // only U+0020 separates
        Case{"a\\\"b", {"a\"b"}},                // 1 backslash + quote: literal quote
        Case{"a\\\\\"b c\"", {"a\\\"b", "c"}},  // 2 backslashes + quote: 1 backslash, quote literal, no toggle
        Case{"\"x \\\" y\"", {"x \" y"}},         // literal quote inside quotes keeps the quoted state
        Case{"a\\\\b", {"a\\\\b"}},              // backslashes without a quote stay
        Case{"C:\\dir\\", {"C:\\dir\\"}},
        Case{"\"\" x", {"", "x"}},              // an empty quoted token
        Case{"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitCommandTokens(c.text), c.tokens) << c.text;
    }
}

TEST(CommandSplitter, CutAfterLastQuotedValue) {
    struct Case {
        const char* text;
        const char* kept;
    };
    // Everything behind the last quote goes, whether it is an option or stray words. In the second
    // row /A:x survives although it is unquoted, because the quoted /B stands after it.
    const std::array cases = {
        Case{"\"p\" /A:\"1\" tail", "\"p\" /A:\"1\""},
        Case{"\"p\" /A:x /B:\"2\" more words", "\"p\" /A:x /B:\"2\""},
        Case{"\"p\" /A:x /B:y", "\"p\""},  // nothing quoted: only the program path survives
        Case{"p /A:x", "p /A:x"},        // no quote at all: unchanged
        Case{"\"p\" /A:\"1\"", "\"p\" /A:\"1\""},
    };
    for (const auto& c : cases) EXPECT_EQ(CutAfterLastQuotedValue(c.text), c.kept) << c.text;
}

// LauncherName is not an option here: it is derived from LauncherID. ChannelGroupIndex is kept as
// text, so its default is the string "-1" and not a number.
TEST(LauncherCommandLine, RequiredOptionsAndDefaults) {
    const auto cmd = Parse(kRequired);
    EXPECT_EQ(cmd.GameID, "Astra");
    EXPECT_EQ(cmd.LauncherID, "QVLauncher");
    EXPECT_EQ(cmd.LauncherName, "Zelmar");
    EXPECT_EQ(cmd.CompanyID, 0);
    EXPECT_EQ(cmd.LUpdateAddr, "127.0.0.1:27500");
    EXPECT_EQ(cmd.ChannelGroupIndex, "-1");
    EXPECT_EQ(cmd.SelfUpdate, 1);
    EXPECT_EQ(cmd.AdminMode, 0);
    EXPECT_EQ(cmd.EnableLog, 0);
    EXPECT_EQ(cmd.ParamUser, "");
    EXPECT_EQ(CheckArguments(cmd).code, 0);
}

TEST(LauncherCommandLine, OptionTable) {
    struct Case {
        std::string text;
        std::string field;
        std::string expected;
    };
    // Reads a field by its name so that one table can cover text and number fields. No row expects
    // "?", so a misspelled field name in the table fails instead of passing.
    auto field = [](const LauncherCommandLine& c, const std::string& f) -> std::string {
        if (f == "GameID") return c.GameID;
        if (f == "LauncherName") return c.LauncherName;
        if (f == "CompanyID") return std::to_string(c.CompanyID);
        if (f == "AdminMode") return std::to_string(c.AdminMode);
        if (f == "SelfUpdate") return std::to_string(c.SelfUpdate);
        if (f == "EnableLog") return std::to_string(c.EnableLog);
        if (f == "ParamUser") return c.ParamUser;
        if (f == "LUpdateAddr") return c.LUpdateAddr;
        if (f == "SessKey") return c.SessKey;
        return "?";
    };
    const std::string p = kProgram;
    // Numbers are read leniently: " 12x" skips the blank and stops at the x, "abc" gives 0, and a
    // value too large for 32 bits is held at 2147483647. Unknown options are collected in
    // ParamUser, quoted again and each followed by a blank. In the /Inject row the escaped quotes
    // make the whole rest one value, a" /GameID:"x, so no GameID is set either.
    const std::vector<Case> cases = {
        {p + "/launcherid:\"qvlauncher\"", "LauncherName", "Zelmar"},
        {p + "/LauncherID:\"Astreon\"", "LauncherName", "Astreon"},
        {p + "/GameID:Plain /LauncherID:\"Q\"", "GameID", "Plain"},  // unquoted survives a later quoted one
        {p + "/GameID:Plain /LauncherID:Q", "GameID", ""},            // nothing quoted: all lost
        {p + "/GameID:\"A\" /GameID:\"B\"", "GameID", "B"},            // repeated: the last wins
        {p + "-GameID:\"Hy\"", "GameID", "Hy"},                        // known option with a hyphen
        {p + "-Unknown:\"x\"", "ParamUser", ""},                       // unknown with a hyphen: dropped
        {p + "/GameID", "GameID", ""},                                 // known option without value
        {p + "/AdminMode:\"YES\"", "AdminMode", "1"},
        {p + "/AdminMode:\"true\"", "AdminMode", "0"},
        {p + "/SelfUpdate:\"No\"", "SelfUpdate", "0"},
        {p + "/EnableLog:\"yes\"", "EnableLog", "1"},
        {p + "/CompanyID:\"abc\"", "CompanyID", "0"},
        {p + "/CompanyID:\"-5\"", "CompanyID", "-5"},
        {p + "/CompanyID:\" 12x\"", "CompanyID", "12"},
        {p + "/CompanyID:\"99999999999\"", "CompanyID", "2147483647"},
        {p + "/LUpdateAddr:\"\"", "LUpdateAddr", ""},
        {p + "/LUpdateAddr:\"host:1:2\"", "LUpdateAddr", "host:1:2"},
        {p + "/One:\"a b\" /Two:\"c\"", "ParamUser", "/One:\"a b\" /Two:\"c\" "},
        {p + "/Flag /Two:\"c\"", "ParamUser", "/Two:\"c\" "},          // unknown without colon: dropped
        {p + "/Bad-Name:\"x\" /Ok_1:\"y\"", "ParamUser", "/Ok_1:\"y\" "},
        {p + "/Inject:\"a\\\" /GameID:\\\"x\"", "ParamUser", ""},      // a value holding a quote is refused
        {p + "/SessKey:\"k\" trailing words", "SessKey", "k"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field(Parse(c.text), c.field), c.expected) << c.text;
    }
}

TEST(LauncherCommandLine, ParseStartsFromDefaultsEveryTime) {
    LauncherCommandLine cmd;
    // SelfUpdate is set to 0, which is not its default, so that the second parse has something
    // visible to reset.
    ParseCommandLine(kRequired + " /SelfUpdate:\"No\" /X:\"1\"", cmd);
    ASSERT_EQ(cmd.SelfUpdate, 0);
    // With no quote in the text the cut leaves it unchanged, but no token is an option. All fields
    // fall back to their defaults, and the check then reports the missing update address first, as
    // code 1.
    ParseCommandLine("no slash here", cmd);
    EXPECT_EQ(cmd.SelfUpdate, 1);
    EXPECT_EQ(cmd.GameID, "");
    EXPECT_EQ(cmd.ParamUser, "");
    EXPECT_EQ(CheckArguments(cmd).code, 1);
}

TEST(LauncherCommandLine, OverlongValuesAreRefusedWhole) {
    // The field holds 64 units including the terminator, so 63 letters fit and 64 do not.
    const std::string id63(63, 'g');
    const std::string id64(64, 'g');
    auto cmd = Parse(std::string(kProgram) + "/GameID:\"" + id63 + "\"");
    EXPECT_EQ(cmd.GameID, id63);
    // A value that is too long is not shortened. It is dropped whole, so the earlier "first" stays
    // although the last option normally wins, and the refusal is noted in overlongOptions.
    cmd = Parse(std::string(kProgram) + "/GameID:\"first\" /GameID:\"" + id64 + "\"");
    EXPECT_EQ(cmd.GameID, "first");
    ASSERT_EQ(cmd.overlongOptions.size(), 1u);

    // Widths count UTF-16 units: 32 characters outside the basic plane are 64 units and do
    // not fit a 64-unit field with its terminator.
    std::string wide;
    // One character in four UTF-8 bytes, which takes two UTF-16 units. Counting characters would
    // give 32 and wrongly let the value in.
    for (int i = 0; i < 32; ++i) wide += "\xF0\x9F\x98\x80";
    cmd = Parse(kRequired + " /ChannelGroupIndex:\"" + wide + "\"");
    EXPECT_EQ(cmd.ChannelGroupIndex, "-1");
    EXPECT_EQ(CheckArguments(cmd).detail, "LEN");

    // ParamUser drops whole options once 2047 units are used.
    std::string text = kProgram;
    const std::string value(1000, 'v');
    // Each long option takes 1006 units: 4 for /A:" and its like, 1000 for the value, 2 for the
    // closing quote and blank. A and B make 2012, C would reach 3018 and is skipped, and D with
    // its 7 units still fits at 2019.
    text += "/A:\"" + value + "\" /B:\"" + value + "\" /C:\"" + value + "\" /D:\"d\"";
    cmd = Parse(text);
    EXPECT_EQ(cmd.ParamUser, "/A:\"" + value + "\" /B:\"" + value + "\" /D:\"d\" ");
    EXPECT_LT(cmd.ParamUser.size(), 2048u);
    EXPECT_EQ(cmd.refusedOptions, std::vector<std::string>{"C"});
}

TEST(LauncherCommandLine, StartUpCheckCodes) {
    struct Case {
        std::string extra;  // appended to the required options
        std::string without;  // option removed from them
        int code;
        std::string detail;
    };
    // The checks run in the order address, launcher, game, company, and an empty detail means a
    // missing or negative value. The 70-letter GameID is refused by the parser, so "Astra" is
    // still in the field, yet the result is 3 with LEN: the check also looks at the overlong
    // options and not just at the fields.
    const std::vector<Case> cases = {
        {"", "", 0, ""},
        {"", "/LUpdateAddr", 1, ""},
        {"", "/LauncherID", 2, ""},
        {"", "/GameID", 3, ""},
        {" /CompanyID:\"-5\"", "", 4, ""},
        {"", "/CompanyID", 4, ""},
        {" /GameID:\"..\"", "", 3, "ID"},
        {" /GameID:\"a/b\"", "", 3, "ID"},
        {" /LauncherID:\"x y\"", "", 2, "ID"},
        {" /GameID:\"" + std::string(70, 'a') + "\"", "", 3, "LEN"},
        {" /SessKey:\"" + std::string(1024, 'k') + "\"", "", 3, "LEN"},
        {" /LUpdateAddr:\"" + std::string(256, 'h') + "\"", "", 1, "LEN"},
    };
    for (const auto& c : cases) {
        std::string text = kRequired;
        if (!c.without.empty()) {
            const auto at = text.find(c.without);
            // The inner search finds the opening quote of the value and the outer one its closing
            // quote. For /GameID:"Astra" these are 8 and 14 characters after the slash, so 15 are
            // erased. The blanks on both sides stay, and two blanks separate like one.
            const auto end = text.find('"', text.find('"', at) + 1);
            text.erase(at, end - at + 1);
        }
        text += c.extra;
        const auto check = CheckArguments(Parse(text));
        EXPECT_EQ(check.code, c.code) << text;
        EXPECT_EQ(check.detail, c.detail) << text;
    }
}

// The crash-mail switch: ReportCrashInfo:"1" right after a '/', in any case.
TEST(LauncherCommandLine, StartUpScans) {
    // The value must be quoted and exactly "1". The last rows end inside the pattern or hold
    // nothing at all, where the scan has to stop at the end of the text and answer false.
    const struct {
        const char* command;
        bool on;
    } cases[] = {
        {"\"p\" /reportcrashinfo:\"1\"", true},
        {"/GameID:\"G\" /ReportCrashInfo:\"1\"", true},
        {"/REPORTCRASHINFO:\"1\" /x", true},
        {"\"p\" /ReportCrashInfo:1", false},
        {"\"p\" /ReportCrashInfo:\"0\"", false},
        {"\"p\" /ReportCrash", false},
        {"ReportCrashInfo:\"1\"", false},
        {"/ReportCrashInfo:\"", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ScanReportCrashInfo(c.command), c.on) << c.command;
}

TEST(LauncherCommandLine, YesNoValues) {
    // Starts at 7, neither of the two results, so that the first assignment shows.
    std::int32_t v = 7;
    ParseYesNo("YES", v);
    EXPECT_EQ(v, 1);
    // Text that is neither yes nor no leaves the value as it was, here the 1 from the line before.
    // This is why /AdminMode:"true" stays at its default of 0 in the option table.
    ParseYesNo("true", v);
    EXPECT_EQ(v, 1);
    ParseYesNo("no", v);
    EXPECT_EQ(v, 0);
    ParseYesNo(nullptr, v);
    EXPECT_EQ(v, 0);
}

// The known id is matched in any case; another id is its own name, with its letters unchanged.
TEST(LauncherCommandLine, LauncherNameOfTheId) {
    EXPECT_EQ(DeriveLauncherName("QVLAUNCHER"), "Zelmar");
    EXPECT_EQ(DeriveLauncherName("qvlauncher"), "Zelmar");
    EXPECT_EQ(DeriveLauncherName("Astreon"), "Astreon");
}

TEST(LauncherCommandLine, SessionArguments) {
    auto cmd = Parse(kRequired + " /SessKey:\"s e\" /ChannelGroupIndex:\"3\"");
    ASSERT_TRUE(BuildSessionArguments(cmd));
    // The order is fixed by the builder: SessKey comes first although /CompanyID stood before it
    // on the command line. Unlike ParamUser, the text has no blank at its end.
    EXPECT_EQ(cmd.SessionArguments, "/SessKey:\"s e\" /CompanyID:\"0\" /ChannelGroupIndex:\"3\"");
}

TEST(LauncherCommandLine, LauncherArgumentsDropTheSessionKeyInEveryForm) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Removing a key also takes the blank after it. A key at the very end has none, so the blank
    // before it stays, as in the second row. An escaped quote does not end the value: in
    // /SessKey:"a\" b" the b" belongs to the key and must go too.
    const std::vector<Case> cases = {
        {"\"/opt/p\" /GameID:\"G\" /SessKey:\"secret\" /CompanyID:\"1\"", "/GameID:\"G\" /CompanyID:\"1\""},
        {"\"/opt/p\" /GameID:\"G\" /SessKey:\"secret\"", "/GameID:\"G\" "},
        {"\"/opt/p\" /GameID:\"G\" /sesskey:secret /CompanyID:\"1\"", "/GameID:\"G\" /CompanyID:\"1\""},
        {"\"/opt/p\" /GameID:\"G\" -SessKey:\"se cret\" /CompanyID:\"1\"", "/GameID:\"G\" /CompanyID:\"1\""},
        {"\"/opt/p\" /SessKey:\"a\" /SESSKEY:\"b\" /X:\"1\"", "/X:\"1\""},
        {"\"/opt/p\" /SessKey:\"a\\\" b\" /X:\"1\"", "/X:\"1\""},
        // A key after a quoted argument that holds a slash: the arguments start inside that
        // argument, where the key would be taken for part of it and kept.
        {"\"/opt/p\" \"a/b c\" ~SessKey:secret /GameID:\"G\"", "/b c\" /GameID:\"G\""},
        // Taking out "/SessKey" and the tab after it would leave "~SessKey:..." for the game to
        // read as a key it was never given (found by the command line's fuzz target).
        {"\"/opt/qv/QVLauncher\" \"mGmUa\\\"/SessKey\t~SessKey:\\\":\"", ""},
        {"  \"/opt/p\"  ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string out = GetLauncherArguments(c.text);
        EXPECT_EQ(out, c.expected) << c.text;
        // Checked apart from the expected text, so a new row with a wrong expectation still fails
        // if the key's value gets through.
        EXPECT_EQ(out.find("secret"), std::string::npos);
    }
}

TEST(LauncherCommandLine, CanonicalTextRoundTripsTheArgumentVector) {
    // The arguments as a program receives them, with the shell's quotes already gone. Joined by
    // blanks alone they would lose their values, since the cut keeps nothing unquoted behind the
    // last quote and "two words" would split in two.
    const std::vector<std::string> argv = {"/opt/qv/QVLauncher", "/GameID:Astra", "/LauncherID:QVLauncher",
                                           "/CompanyID:0", "/LUpdateAddr:127.0.0.1:27500", "/Extra:two words",
                                           "/AdminMode"};
    const std::string text = CanonicalCommandText(argv);
    const auto cmd = Parse(text);
    EXPECT_EQ(CheckArguments(cmd).code, 0) << text;
    EXPECT_EQ(cmd.LUpdateAddr, "127.0.0.1:27500");
    EXPECT_EQ(cmd.ParamUser, "/Extra:\"two words\" ");
}

TEST(LauncherCommandLine, NoArgumentForgesAnotherOption) {
    // One argument each; whatever quotes, blanks and backslashes it holds, it stays one option.
    struct Case {
        const char* name;
        std::string argument;
    };
    // Each argument would set a second option if its quote ended the value early. In the first
    // row, for example, the text after a" would turn AdminMode on.
    const std::array<Case, 6> cases{{
        {"quote then a forged switch", "/GameID:a\" /AdminMode:\"Yes"},
        {"already quoted with a forged switch inside", "/GameID:\"a\" /AdminMode:\"Yes\""},
        {"backslashes before the quote", "/GameID:a\\\\\" /AdminMode:\"Yes"},
        {"unknown option carrying a quote", "/Extra:x\" /SelfUpdate:\"0"},
        {"plain argument opening a quote", "x\" /AdminMode:\"Yes"},
        {"crash mail text inside a value", "/Extra:/ReportCrashInfo:\"1\""},
    }};
    for (const auto& c : cases) {
        // The tested argument stands before the real options. A /GameID that swallowed the forged
        // text as part of its value is therefore replaced by the later "Astra", and damage to the
        // following options shows as well.
        const std::string text = CanonicalCommandText({"/opt/qv/QVLauncher", c.argument, "/GameID:Astra",
                                                       "/LauncherID:QVLauncher", "/CompanyID:0",
                                                       "/LUpdateAddr:127.0.0.1:1"});
        const auto cmd = Parse(text);
        EXPECT_EQ(cmd.AdminMode, 0) << c.name << ": " << text;
        EXPECT_EQ(cmd.SelfUpdate, 1) << c.name << ": " << text;
        EXPECT_EQ(cmd.GameID, "Astra") << c.name << ": " << text;
        EXPECT_FALSE(ScanReportCrashInfo(text)) << c.name << ": " << text;
        // A forged switch must not reach the user options either, where it would be written out
        // again as part of ParamUser.
        EXPECT_EQ(cmd.ParamUser.find("AdminMode"), std::string::npos) << c.name;
    }
    // The splitter gives each argument back whole.
    for (const std::string arg : {"/A:a\" /B:\"c", "/A:x\\\\\"y", "/Path:C:\\dir\\", "two \"words\"", "/A:\\"}) {
        // An argument ending in a backslash is the hard case. Written as /A:"\" its closing quote
        // would be literal, and doubling the backslash does not help, because the splitter takes a
        // quote after two backslashes as literal too.
        const auto tokens = SplitCommandTokens(BuildCommandText({arg}));
        ASSERT_EQ(tokens.size(), 1u) << arg;
        EXPECT_EQ(tokens[0], arg);
    }
    // The quote reaches the option it was written in, where the user-option rule refuses it.
    const auto cmd = Parse(CanonicalCommandText({"/opt/qv/QVLauncher", "/Extra:x\" /Other:\"y", "/GameID:Astra"}));
    // Had the quote ended the value early, /Other:"y" would appear here as an option of its own.
    EXPECT_EQ(cmd.ParamUser, "");
    ASSERT_EQ(cmd.refusedOptions.size(), 1u);
    EXPECT_EQ(cmd.refusedOptions[0], "Extra");
}

TEST(LauncherCommandLine, PlugInSeesTheOptionsTheLauncherKeeps) {
    // The same splitter: the last LUpdateAddr token is the one the parser keeps.
    const std::string text = std::string(kProgram) + "/LUpdateAddr:\"a\" -LUpdateAddr:\"b\" /X:\"1\"";
    int seen = 0;
    std::string last;
    // Both spellings are counted under one name, so the option's name comes without its leading
    // slash or hyphen. Repeats are kept in order, and a caller that wants the parser's result has
    // to take the last, here "b".
    for (const auto& opt : SplitLauncherOptions(text)) {
        if (opt.hasValue && opt.name == "LUpdateAddr") {
            ++seen;
            last = opt.value;
        }
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(Parse(text).LUpdateAddr, last);
}

}  // namespace
}  // namespace qv::launcher
