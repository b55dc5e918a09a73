// Desktop services the windows call on: opening an address in the user's browser, asking for
// a folder, listing the drives with their free space, and the system message box. Each is an
// interface with a real implementation and a fake for tests; the GTK dialogs live in
// gtk_services.h so this file needs no display.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/window/messages.h"

namespace qv::win {

// True for an absolute http or https address without blanks or control characters: the only
// addresses the windows hand to the desktop.
bool IsOpenableUrl(const std::string& url);

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the address is refused (not http or https) or cannot be handed on.
    virtual bool Open(const std::string& url) = 0;
};

// Hands http and https addresses to the desktop (xdg-open with an argument vector).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool Open(const std::string& url) override;
};

// Records what it was asked to open (tests); refuses what the real opener refuses.
class RecordingUrlOpener final : public UrlOpener {
public:
    bool Open(const std::string& url) override;
    std::vector<std::string> opened;
};

struct DriveInfo {
    std::string mountPoint;
    std::string device;
    std::uint64_t freeBytes = 0;   // available to this user
    std::uint64_t totalBytes = 0;
};

// Mount points of block devices (devices under /dev that are block devices), from the mount
// table (mountsFile; octal escapes of blanks decoded), each once, with free space
// (GetDiskFreeSpace; a mount point it cannot read is left out).
std::vector<DriveInfo> ListDrives(const std::string& mountsFile = "/proc/self/mounts");

class MessageBoxService {
public:
    virtual ~MessageBoxService() = default;
    // Shows text with caption and the MB_ buttons and icon of type; returns IDOK, IDCANCEL,
    // IDYES or IDNO.
    virtual int Show(HWND owner, const std::string& text, const std::string& caption, UINT type) = 0;
};

// Without a display: writes caption and text to standard error and answers from a script;
// with the script empty the answer is the box's first button (IDOK, or IDYES for MB_YESNO).
class ConsoleMessageBox final : public MessageBoxService {
public:
    int Show(HWND owner, const std::string& text, const std::string& caption, UINT type) override;
    std::deque<int> answers;
    struct Shown {
        std::string text, caption;
        UINT type;
    };
    std::vector<Shown> shown;
};

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // Asks for a folder, starting at folder; true with folder set when one was chosen.
    virtual bool Pick(HWND owner, const std::string& title, std::string& folder) = 0;
};

// Answers from a script (tests): each answer is a folder, or empty for "cancelled".
class ScriptedFolderPicker final : public FolderPicker {
public:
    bool Pick(HWND owner, const std::string& title, std::string& folder) override;
    std::deque<std::string> answers;
};

}  // namespace qv::win
