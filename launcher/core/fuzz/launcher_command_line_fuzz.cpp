// The launcher's command line, which a web page or a shortcut others made can fill: the
// arguments (split at NUL bytes, as an argument vector holds no NUL) rebuilt into the command
// text as the program does, then parsed, checked and turned into the session arguments and the
// hand-off text. The hand-off text is written where the game reads it: no session key may
// survive in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/core/command_line.h"
#include "launcher/core/launcher_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> argv{"/opt/qv/QVLauncher"};
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            argv.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    argv.push_back(arg);
    const std::string text = qv::launcher::CanonicalCommandText(argv);
    qv::launcher::ScanReportCrashInfo(text);
    qv::launcher::LauncherCommandLine cmd;
    qv::launcher::ParseCommandLine(text, cmd);
    qv::launcher::CheckArguments(cmd);
    qv::launcher::BuildSessionArguments(cmd);
    const std::string handOff = qv::LauncherIni::HandOffArguments(text);
    qv::launcher::LauncherCommandLine reread;
    qv::launcher::ParseCommandLine("\"/opt/qv/QVLauncher\" " + handOff, reread);
    if (!reread.SessKey.empty()) std::abort();
    return 0;
}
