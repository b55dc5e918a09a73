/*
 * Turns one set of launch inputs into a resolved executable, a command text and an argument
 * vector; no process is started here. BuildGameLaunch first has ResolveGameExecutable settle the
 * path, then grows a single text in a fixed order: executable, game argument, session arguments,
 * user options, language, level, region. An optional part that is too long or has a bad format is
 * noted in leftOut and the build goes on, while an executable or level problem ends it with false.
 * The argument vector is split from the finished text, so both forms carry the same arguments.
 */
#include "launcher/ui/game_launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/util/folders.h"
#include "launcher/core/command_line.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv::launcher {
namespace {

// A text whose UTF-16 length cannot be determined counts as not fitting. The comparison is strict:
// 4095 units pass, 4096 do not.
bool Fits(const std::string& text) {
    std::size_t units = 0;
    return Utf16Length(text, units) && units < kGameCommandWidth;
}

// The game folder's own path made absolute (the program starts in it by that name).
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    // An empty result means failure, with errno left for the caller to read at once.
    if (realpath(path.c_str(), buf) == nullptr) return {};  // path-text: the game folder's own name, not below it
    return buf;
}

// ParamUser as its options: each "/Name:"value" " ends with a quote and a blank.
std::vector<std::string> ParamUserOptions(const std::string& paramUser) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < paramUser.size()) {
        std::size_t end = paramUser.find("\" ", start);
        // The end moves past the quote and blank, so each piece keeps its own separator and the
        // pieces joined give the input again. A last option without that ending is taken up to the
        // end of the text.
        end = end == std::string::npos ? paramUser.size() : end + 2;
        out.push_back(paramUser.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace

// With kind 'd', "/L:%d" passes; "%5d" fails at the '5', a lone '%' at the end fails, and "%%d"
// fails because it holds no conversion at all.
bool IsSingleConversionFormat(const std::string& format, char kind) {
    int conversions = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 >= format.size()) return false;
        if (format[i + 1] == '%') {
            ++i;
            continue;
        }
        if (format[i + 1] != kind) return false;
        ++conversions;
        ++i;
    }
    return conversions == 1;
}

// One pass over the format only: a '%' inside the value is never read as a conversion. "%%%d" with
// "3" gives "%3".
std::string ApplySingleConversion(const std::string& format, const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            out += format[i + 1] == '%' ? std::string("%") : value;
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

bool ResolveGameExecutable(const std::string& installDir, const std::string& exeFileName, std::string& resolved,
                           int& systemError) {
    resolved.clear();
    // Preset for the checks on the text below, which return without setting a code of their own.
    systemError = EINVAL;
    std::string rel = exeFileName;
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos ||
        rel.find('"') != std::string::npos || installDir.find('"') != std::string::npos)
        return false;
    std::size_t start = 0;
    // The bound includes rel.size() so that a trailing separator is caught: for "bin/" the second
    // round starts at 4, finds an empty part and refuses the name.
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos) return false;
        start = end + 1;
    }
    // The game folder's own name, as the registry gives it (links on its way are the
    // installer's choice); below it the name is looked at through the folder held open.
    const std::string base = RealPath(installDir);
    if (base.empty()) {
        systemError = errno;
        return false;
    }
    const Folder game = Folder::Open(base);
    if (!game.Valid()) {
        systemError = errno;
        return false;
    }
    systemError = PlainFileWithoutLinksIn(game, rel);
    if (systemError != 0) return false;
    resolved = base + "/" + rel;
    return true;
}

// The outputs are reset first, but a level failure comes after the executable and folder are
// filled in, so use `out` only when this returns true.
bool BuildGameLaunch(const GameLaunchInputs& in, GameLaunch& out, GameLaunchFailure& failure) {
    out = GameLaunch{};
    failure = GameLaunchFailure{};
    failure.path = in.gameInstallDir + "/" + in.exeFileName;
    int err = 0;
    if (!ResolveGameExecutable(in.gameInstallDir, in.exeFileName, out.executable, err)) {
        failure.error = GameLaunchError::kBadExecutable;
        failure.systemError = err;
        return false;
    }
    out.workingDir = RealPath(in.gameInstallDir);

    std::string text = "\"" + out.executable + "\"";
    if (!Fits(text)) {
        failure.error = GameLaunchError::kBadExecutable;
        failure.systemError = ENAMETOOLONG;
        return false;
    }
    // The joining blank is counted too. After a part is left out, a shorter later one may still be
    // added.
    auto append = [&](const std::string& part, const char* what) {
        if (Fits(text + " " + part)) {
            text += " " + part;
        } else {
            out.leftOut.push_back(std::string(what) + ": too long");
        }
    };

    const bool hasArgument = !in.exeArgument.empty() && in.exeArgument != "0";
    const bool namedGame = in.gameId == "Varneth2" || in.gameId == "Varneth1";
    if (hasArgument) append(in.exeArgument, "game argument");
    if (!namedGame) append(in.sessionArguments, "session arguments");
    // User options bring their own trailing blank, so they are added directly, after this one
    // separator.
    if (Fits(text + " ")) text += " ";
    for (const std::string& opt : ParamUserOptions(in.paramUser)) {
        if (Fits(text + opt)) {
            text += opt;
        } else {
            out.leftOut.push_back("user option: too long");
        }
    }

    if (!in.languageValue.empty() && !in.languageFormat.empty()) {
        if (IsSingleConversionFormat(in.languageFormat, 's'))
            append(ApplySingleConversion(in.languageFormat, in.languageValue), "language argument");
        else
            out.leftOut.push_back("language argument: format must hold one %s");
    }

    if (in.levelOptionOn && !in.levelFormat.empty()) {
        // A reader that is not set leaves -1 and fails the launch just as a failed one does.
        int force = -1;
        int local = -1;
        if (in.updateMethodCode == 6) {
            force = in.forceLevel ? in.forceLevel() : -1;
            local = in.localLevel ? in.localLevel() : -1;
        } else {
            failure.error = GameLaunchError::kLevelMethod;
            return false;
        }
        if (force == -1 || local == -1) {
            failure.error = GameLaunchError::kLevelUnavailable;
            return false;
        }
        // A force level above 0 wins, otherwise the local one counts: 0 and 3 give 3, 5 and 3 give
        // 5. Both must have been read, even when the force level wins.
        const int level = force > 0 ? force : local;
        if (IsSingleConversionFormat(in.levelFormat, 'd'))
            append(ApplySingleConversion(in.levelFormat, std::to_string(level)), "level argument");
        else
            out.leftOut.push_back("level argument: format must hold one %d");
    }

    if (!in.regions.empty()) {
        for (const auto& [name, value] : in.regions) {
            if (name != in.gameRegion) continue;
            if (IsSingleConversionFormat(in.regionFormat, 's'))
                append(ApplySingleConversion(in.regionFormat, value), "region argument");
            else
                out.leftOut.push_back("region argument: format must hold one %s");
            // Only the first pair with the user's region counts, even if its argument was left
            // out.
            break;
        }
    }

    out.commandText = text;
    out.argv.push_back(out.executable);
    // Skips the path and its two quotes, so blanks in the path cannot split it: for "/g/a.exe", 8
    // characters, the rest starts at 10. This relies on the text only ever being appended to.
    const std::string rest = text.substr(out.executable.size() + 2);
    for (auto& token : SplitCommandTokens(rest)) out.argv.push_back(std::move(token));
    return true;
}

}  // namespace qv::launcher
