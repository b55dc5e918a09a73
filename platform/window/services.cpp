/*
 * Checks addresses before they are opened, turns the mount table into a list of drives, and
 * answers message boxes and folder prompts from queues. Both openers go through IsOpenableUrl
 * first, so the recording one refuses the same malformed addresses as the desktop one. Scripted
 * answers are taken from the front, one per call.
 */
#include "platform/window/services.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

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

std::vector<DriveInfo> ListDrives(const std::string& mountsFile) {
    std::vector<DriveInfo> out;
    std::set<std::string> seen;
    for (const MountEntry& mount : ReadMountTable(mountsFile)) {
        if (mount.device.rfind("/dev/", 0) != 0 || seen.count(mount.mountPoint)) continue;
        struct stat st {};
        if (stat(mount.device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        DriveInfo d;
        if (!GetDiskFreeSpace(mount.mountPoint, d.freeBytes, d.totalBytes)) continue;
        // Recorded only once the entry has passed, so a skipped entry does not hide a later one
        // with the same mount point.
        seen.insert(mount.mountPoint);
        d.mountPoint = mount.mountPoint;
        d.device = mount.device;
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
    // The low four bits hold the button set; the mask drops the icon bits, so MB_YESNO with an
    // icon still answers IDYES.
    return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}

bool ScriptedFolderPicker::Pick(HWND, const std::string&, std::string& folder) {
    if (answers.empty()) return false;
    std::string a = answers.front();
    answers.pop_front();
    // A scripted cancel is used up like any other answer, and leaves folder as it was.
    if (a.empty()) return false;
    folder = a;
    return true;
}

}  // namespace qv::win
