#include "launcher/core/command_line.h"

#include <cstdlib>
#include <cerrno>
#include <climits>

#include "common/util/names.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace qv::launcher {
namespace {

// One token of a command text: where it lies in the raw text and what the splitter makes
// of it.
struct RawToken {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last raw character of the token
    std::string text;
};

std::vector<RawToken> SplitRaw(std::string_view text) {
    std::vector<RawToken> tokens;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && text[i] == ' ') ++i;
        if (i >= n) break;
        RawToken tok;
        tok.begin = i;
        bool quoted = false;
        while (i < n) {
            const char c = text[i];
            if (c == ' ' && !quoted) break;
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && text[i] == '\\') {
                    ++run;
                    ++i;
                }
                if (i < n && text[i] == '"') {
                    tok.text.append(run / 2, '\\');
                    tok.text.push_back('"');
                    ++i;
                } else {
                    tok.text.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            tok.text.push_back(c);
            ++i;
        }
        tok.end = i;
        tokens.push_back(std::move(tok));
    }
    return tokens;
}

CommandOption ToOption(std::string token) {
    CommandOption opt;
    opt.token = std::move(token);
    if (opt.token.empty()) return opt;
    opt.lead = opt.token.front();
    const std::size_t colon = opt.token.find(':');
    if (colon == std::string::npos) {
        opt.name = opt.token.substr(1);
    } else {
        // A colon as the first character leaves an empty name; the value still follows it.
        opt.name = colon == 0 ? std::string() : opt.token.substr(1, colon - 1);
        opt.hasValue = true;
        opt.value = opt.token.substr(colon + 1);
    }
    return opt;
}

// Fits a field of `width` UTF-16 units with its terminator.
bool FitsField(std::string_view value, std::size_t width) {
    std::size_t units = 0;
    return Utf16Length(value, units) && units < width;
}

// wcstol with base 10, saturated to 32 bits as the C library's long would be on the
// specified platform (32-bit long): leading blanks, optional sign, digits; no digits -> 0.
int32_t ParseDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        any = true;
        value = value * 10 + (text[i] - '0');
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
        ++i;
    }
    if (!any) return 0;
    if (negative) return value > int64_t(INT32_MAX) + 1 ? INT32_MIN : int32_t(-value);
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

void StoreText(const CommandOption& opt, std::size_t width, std::string& field, LauncherCommandLine& cmd) {
    if (FitsField(opt.value, width)) {
        field = opt.value;
        return;
    }
    cmd.refusedOptions.push_back(opt.name);
    cmd.overlongOptions.push_back(opt.name);
}

bool HasOverlong(const LauncherCommandLine& cmd, std::string_view name) {
    for (const auto& n : cmd.overlongOptions) {
        if (EqualsNoCaseAscii(n, name)) return true;
    }
    return false;
}

}  // namespace

std::string_view CutAfterLastQuotedValue(std::string_view text) {
    if (text.size() < 2) return text;
    std::size_t leftmost = std::string_view::npos;
    for (std::size_t i = text.size() - 1; i >= 1; --i) {
        if (text[i] == '"') {
            // The opening quote of the last quoted value ends the scan and is not counted.
            if (i >= 2 && text[i - 1] == ':') break;
            leftmost = i;
        }
    }
    if (leftmost == std::string_view::npos || leftmost + 1 >= text.size()) return text;
    return text.substr(0, leftmost + 1);
}

std::vector<std::string> SplitCommandTokens(std::string_view text) {
    std::vector<std::string> out;
    for (auto& t : SplitRaw(text)) out.push_back(std::move(t.text));
    return out;
}

std::vector<CommandOption> SplitLauncherOptions(std::string_view commandText) {
    std::vector<CommandOption> out;
    if (commandText.find('/') == std::string_view::npos) return out;
    auto tokens = SplitCommandTokens(CutAfterLastQuotedValue(commandText));
    if (tokens.size() < 2) return out;
    out.reserve(tokens.size());
    for (auto& t : tokens) out.push_back(ToOption(std::move(t)));
    return out;
}

void ParseYesNo(const char* text, std::int32_t& target) {
    if (text == nullptr) return;
    if (EqualsNoCaseAscii(text, "Yes")) target = 1;
    else if (EqualsNoCaseAscii(text, "No")) target = 0;
}

std::string DeriveLauncherName(std::string_view launcherId) {
    if (EqualsNoCaseAscii(launcherId, "QVLauncher")) return "Zelmar";
    return std::string(launcherId);
}

bool ScanReportCrashInfo(std::string_view commandText) {
    static constexpr std::string_view kKey = "ReportCrashInfo:\"1\"";
    for (std::size_t i = 0; i < commandText.size(); ++i) {
        if (commandText[i] != '/') continue;
        if (EqualsNoCaseAscii(commandText.substr(i + 1, kKey.size()), kKey)) return true;
    }
    return false;
}

void ParseCommandLine(std::string_view commandText, LauncherCommandLine& out) {
    out = LauncherCommandLine{};
    for (const CommandOption& opt : SplitLauncherOptions(commandText)) {
        if (opt.token.empty()) continue;
        const std::string& name = opt.name;
        bool known = true;
        if (EqualsNoCaseAscii(name, "GameID")) {
            if (opt.hasValue) StoreText(opt, kIdWidth, out.GameID, out);
        } else if (EqualsNoCaseAscii(name, "LauncherID")) {
            if (opt.hasValue && FitsField(opt.value, kIdWidth)) {
                out.LauncherID = opt.value;
                out.LauncherName = DeriveLauncherName(opt.value);
            } else if (opt.hasValue) {
                StoreText(opt, kIdWidth, out.LauncherID, out);
            }
        } else if (EqualsNoCaseAscii(name, "CompanyID")) {
            if (opt.hasValue) out.CompanyID = ParseDecimal(opt.value);
        } else if (EqualsNoCaseAscii(name, "SessKey")) {
            if (opt.hasValue) StoreText(opt, kSessionKeyWidth, out.SessKey, out);
        } else if (EqualsNoCaseAscii(name, "ChannelGroupIndex")) {
            if (opt.hasValue) StoreText(opt, kIdWidth, out.ChannelGroupIndex, out);
        } else if (EqualsNoCaseAscii(name, "LUpdateAddr")) {
            if (opt.hasValue) StoreText(opt, kAddressWidth, out.LUpdateAddr, out);
        } else if (EqualsNoCaseAscii(name, "AdminMode")) {
            if (opt.hasValue) ParseYesNo(opt.value.c_str(), out.AdminMode);
        } else if (EqualsNoCaseAscii(name, "SelfUpdate")) {
            if (opt.hasValue) ParseYesNo(opt.value.c_str(), out.SelfUpdate);
        } else if (EqualsNoCaseAscii(name, "EnableLog")) {
            if (opt.hasValue) ParseYesNo(opt.value.c_str(), out.EnableLog);
        } else if (EqualsNoCaseAscii(name, "ReportCrashInfo")) {
            // read by the start-up scan only
        } else {
            known = false;
        }
        if (known || opt.lead != '/' || !opt.hasValue) continue;

        // An unknown option goes to the game as /Name:"value". The game parses it with the
        // same syntax, so a quote in the value or an odd name could forge other options.
        if (!IsOptionName(name) || opt.value.find('"') != std::string::npos) {
            out.refusedOptions.push_back(name);
            continue;
        }
        std::string part = "/" + name + ":\"" + opt.value + "\" ";
        if (!FitsField(out.ParamUser + part, kArgumentsWidth)) {
            out.refusedOptions.push_back(name);
            continue;
        }
        out.ParamUser += part;
    }
}

ArgumentCheck CheckArguments(const LauncherCommandLine& cmd) {
    auto fail = [](int code, std::string detail, std::string extra) {
        return ArgumentCheck{code, std::move(detail), std::move(extra)};
    };
    if (HasOverlong(cmd, "LUpdateAddr")) return fail(1, "LEN", "LUpdateAddr");
    if (cmd.LUpdateAddr.empty()) return fail(1, "", "");
    if (HasOverlong(cmd, "LauncherID")) return fail(2, "LEN", "LauncherID");
    if (cmd.LauncherID.empty()) return fail(2, "", "");
    if (!IsPlainName(cmd.LauncherID)) return fail(2, "ID", "LauncherID");
    if (HasOverlong(cmd, "GameID")) return fail(3, "LEN", "GameID");
    if (cmd.GameID.empty()) return fail(3, "", "");
    if (!IsPlainName(cmd.GameID)) return fail(3, "ID", "GameID");
    if (HasOverlong(cmd, "SessKey")) return fail(3, "LEN", "SessKey");
    if (HasOverlong(cmd, "ChannelGroupIndex")) return fail(3, "LEN", "ChannelGroupIndex");
    if (cmd.CompanyID < 0) return fail(4, "", "");
    return {};
}

bool BuildSessionArguments(LauncherCommandLine& cmd) {
    std::string text = "/SessKey:\"" + cmd.SessKey + "\" /CompanyID:\"" + std::to_string(cmd.CompanyID) +
                       "\" /ChannelGroupIndex:\"" + cmd.ChannelGroupIndex + "\"";
    if (!FitsField(text, kArgumentsWidth)) {
        cmd.SessionArguments.clear();
        return false;
    }
    cmd.SessionArguments = std::move(text);
    return true;
}

namespace {

// text without every token that the option parser, reading text, would take for the session
// key (whatever introduces it and however it is quoted), each with the one character after it.
// The tokens are the parser's own: those of the text it reads, cut after the last quoted value.
std::string WithoutSessionKeyTokens(std::string_view text, bool* removed) {
    std::string out;
    std::size_t copied = 0;
    *removed = false;
    for (const RawToken& tok : SplitRaw(CutAfterLastQuotedValue(text))) {
        if (!EqualsNoCaseAscii(ToOption(tok.text).name, "SessKey")) continue;
        out.append(text, copied, tok.begin - copied);
        copied = tok.end < text.size() ? tok.end + 1 : tok.end;
        *removed = true;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

}  // namespace

std::string GetLauncherArguments(std::string_view commandText) {
    std::size_t b = 0;
    std::size_t e = commandText.size();
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (b < e && isSpace(commandText[b])) ++b;
    while (e > b && isSpace(commandText[e - 1])) --e;
    // First every token the launcher itself read as the session key goes, with the tokens
    // as it split the whole text (a key may follow a quoted argument that holds a slash).
    bool removed = false;
    const std::string whole = WithoutSessionKeyTokens(commandText.substr(b, e - b), &removed);
    // The program path here is a POSIX path full of slashes: skip it when it is quoted, as
    // the canonical text always writes it.
    std::size_t from = 0;
    if (!whole.empty() && whole.front() == '"') {
        const std::size_t close = whole.find('"', 1);
        from = close == std::string::npos ? whole.size() : close + 1;
    }
    const std::size_t slash = whole.find('/', from);
    if (slash == std::string::npos) return {};
    // The arguments start at the first slash, which may lie inside a quoted argument: read on
    // their own they split otherwise, so every token the game's parser would read there as a
    // session key goes too, and by name every /SessKey that starts a blank-separated word (a
    // spelling the splitter would not read as an option at all), until neither finds one:
    // what one takes out can join what is left into a new key (each round shortens the text).
    std::string out = whole.substr(slash);
    for (;;) {
        std::string next = RemoveSecretOptions(WithoutSessionKeyTokens(out, &removed), {"SessKey"});
        if (next == out) return out;
        out = std::move(next);
    }
}

std::string CanonicalCommandText(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    std::string text = "\"" + argv.front() + "\"";
    if (argv.size() > 1) {
        text += ' ';
        text += BuildCommandText(std::vector<std::string>(argv.begin() + 1, argv.end()));
    }
    return text;
}

bool IsPlainName(std::string_view id) { return qv::IsPlainName(id); }

}  // namespace qv::launcher
