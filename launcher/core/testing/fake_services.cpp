/*
 * Records each Start, Open and Show call before choosing its answer, so refused calls appear in
 * the lists too.
 */
#include "launcher/core/testing/fake_services.h"

namespace qv {

bool FakeProgramStarter::Start(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
                               std::string& error) {
    calls.push_back({argv, workingDir});
    if (failNext || argv.empty()) {
        // The failure is used up by one call; the next Start with arguments succeeds again.
        failNext = false;
        error = "start refused";
        return false;
    }
    pid = nextPid++;
    running[pid] = true;
    return true;
}

bool FakeProgramStarter::IsRunning(pid_t pid) {
    const auto it = running.find(pid);
    // Looking up with find keeps an unknown pid out of the map, where operator[] would add it.
    return it != running.end() && it->second;
}

bool FakeUrlOpener::Open(const std::string& url) {
    asked.push_back(url);
    if (!IsWebAddress(url)) return false;
    opened.push_back(url);
    return true;
}

int FakeMessageBox::Show(const std::string& text, const std::string& caption, std::uint32_t type) {
    calls.push_back({text, caption, type});
    if (answers.empty()) return kIdOk;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
}

}  // namespace qv
