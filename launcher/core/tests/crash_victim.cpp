// A program that installs the launcher's crash reporter and then crashes the way its first
// argument says: "null-write", "abort" or "stack-overflow"; or, with "wait", writes the file
// "victim-ready" beside itself and waits up to a minute for a signal from another process. Further arguments are the
// launcher's options (/ReportCrashInfo:"1" turns the crash mail on). The crash-mail settings
// come from QVLauncher.ini beside the program, as in the launcher.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/core/command_line.h"
#include "launcher/core/crash_reporter.h"
#include "platform/files.h"
#include "platform/process.h"

#pragma GCC optimize("O0")

int* volatile g_nowhere = nullptr;

extern "C" __attribute__((noinline)) void CrashByNullWrite() { *g_nowhere = 42; }

extern "C" __attribute__((noinline)) void CrashByAbort() { std::abort(); }

// Recurses until the stack is gone; the volatile limit keeps the compiler from seeing that
// the recursion never ends.
volatile int g_depthLimit = 1 << 30;

extern "C" __attribute__((noinline)) int CrashByStackOverflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit) return frame[0];
    return CrashByStackOverflow(depth + 1) + frame[0];
}

int main(int argc, char** argv) {
    if (!qv::InstallCrashHandler()) {
        std::fprintf(stderr, "crash handler not installed\n");
        return 3;
    }
    const std::vector<std::string> options(argv + 1, argv + argc);
    qv::SetCrashMailEnabled(qv::launcher::ScanReportCrashInfo(qv::BuildCommandText(options)));
    qv::LoadCrashMailSettings();
    qv::SetCrashGuide("Please reinstall the launcher.", "Launcher", "");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "null-write") CrashByNullWrite();
    if (mode == "abort") CrashByAbort();
    if (mode == "stack-overflow") return CrashByStackOverflow(0);
    if (mode == "wait") {
        if (std::FILE* ready = std::fopen((qv::ExecutableFolder() + "/victim-ready").c_str(), "w")) std::fclose(ready);
        for (int second = 0; second < 60; ++second) ::sleep(1);
        return 4;
    }
    return 0;
}
