/*
 * Implements the real services: program start and polling through the process helpers, an address
 * check in front of the desktop's browser call, and a message box that writes to standard error.
 */
#include "launcher/core/system_services.h"

#include <cstdio>

#include "platform/process.h"
#include "platform/text_codec.h"

namespace qv {

bool UrlOpener::IsWebAddress(const std::string& url) {
    const std::string_view u(url);
    for (unsigned char c : u) {
        // One such character anywhere refuses the whole address; bytes from 0x80 up pass because
        // they are read as unsigned.
        if (c < 0x20 || c == 0x7F || c == ' ') return false;
    }
    auto startsNoCase = [&](std::string_view prefix) {
        return u.size() > prefix.size() && EqualsNoCaseAscii(u.substr(0, prefix.size()), prefix);
    };
    return startsNoCase("http://") || startsNoCase("https://");
}

bool SpawnProgramStarter::Start(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
                                std::string& error) {
    if (argv.empty() || argv[0].empty()) {
        error = "no program";
        return false;
    }
    return SpawnProcess(argv, workingDir, pid, &error);
}

bool SpawnProgramStarter::IsRunning(pid_t pid) {
    int code = 0;
    // Stays false, meaning ended, unless the wait call sets it.
    bool running = false;
    TryWaitProcess(pid, code, running);
    return running;
}

bool DesktopUrlOpener::Open(const std::string& url) {
    if (!IsWebAddress(url)) return false;
    return OpenWithDesktop(url);
}

int ConsoleMessageBox::Show(const std::string& text, const std::string& caption, std::uint32_t) {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    return kIdOk;
}

}  // namespace qv
