#include "platform/window/services.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace qv::win {

bool IsOpenableUrl(const std::string& url) {
    const std::string lower = AsciiLower(url.substr(0, 8));
    std::size_t rest;
    if (lower.rfind("http://", 0) == 0)
        rest = 7;
    else if (lower.rfind("https://", 0) == 0)
        rest = 8;
    else
        return false;
    if (url.size() <= rest || url.size() > 8192) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return IsValidUtf8(url);
}

bool DesktopUrlOpener::Open(const std::string& url) {
    if (!IsOpenableUrl(url)) return false;
    return OpenWithDesktop(url);
}

bool RecordingUrlOpener::Open(const std::string& url) {
    if (!IsOpenableUrl(url)) return false;
    opened.push_back(url);
    return true;
}

namespace {
// The mount table escapes blank, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}
}  // namespace

std::vector<DriveInfo> ListDrives(const std::string& mountsFile) {
    std::vector<DriveInfo> out;
    std::ifstream in(mountsFile);
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mount;
        if (!(fields >> device >> mount)) continue;
        device = Unescape(device);
        mount = Unescape(mount);
        if (device.rfind("/dev/", 0) != 0 || seen.count(mount)) continue;
        struct stat st {};
        if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        DriveInfo d;
        if (!GetDiskFreeSpace(mount, d.freeBytes, d.totalBytes)) continue;
        seen.insert(mount);
        d.mountPoint = mount;
        d.device = device;
        out.push_back(d);
    }
    return out;
}

int ConsoleMessageBox::Show(HWND, const std::string& text, const std::string& caption, UINT type) {
    shown.push_back({text, caption, type});
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    if (!answers.empty()) {
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}

bool ScriptedFolderPicker::Pick(HWND, const std::string&, std::string& folder) {
    if (answers.empty()) return false;
    std::string a = answers.front();
    answers.pop_front();
    if (a.empty()) return false;
    folder = a;
    return true;
}

}  // namespace qv::win
