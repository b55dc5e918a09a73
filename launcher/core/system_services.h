// The launcher core's doors to the world outside itself. The core never starts a program,
// opens a URL, shows a system box or sends a report by itself: it calls one of these, which
// the program fills with the real services below and tests with the recording fakes of
// launcher/core/testing/fake_services.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Starts a program with an argument vector, never through a shell.
class ProgramStarter {
public:
    virtual ~ProgramStarter() = default;
    // argv[0] is the program's path. workingDir empty: the launcher's current folder. False
    // with an error text when the program could not be started.
    virtual bool Start(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
                       std::string& error) = 0;
    // Whether a program started here is still running (false once it ended or when unknown).
    virtual bool IsRunning(pid_t pid) = 0;
};

// Hands a web address to the desktop's browser. Only http:// and https:// addresses (any
// letter case of the scheme) are opened; anything else is refused with false.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual bool Open(const std::string& url) = 0;
    // The scheme rule every implementation applies first.
    static bool IsWebAddress(const std::string& url);
};

// Button sets and answers of the system message box, valued as the window layer's.
enum MessageBoxType : std::uint32_t {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbIconError = 0x10,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
};
enum MessageBoxResult : int { kIdOk = 1, kIdCancel = 2 };

// The plain modal box used before the skin is loaded (and by the core's own start-up
// failures). Returns kIdOk or kIdCancel.
class SystemMessageBox {
public:
    virtual ~SystemMessageBox() = default;
    virtual int Show(const std::string& text, const std::string& caption, std::uint32_t type) = 0;
};

// Where the launcher's event reports go. The path is the report's formatted path
// ("/Run3/G"); the sink sends it on without making the caller wait.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void Send(const std::string& eventPath) = 0;
};

// The real services.
class SpawnProgramStarter final : public ProgramStarter {
public:
    bool Start(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
               std::string& error) override;
    bool IsRunning(pid_t pid) override;
};

class DesktopUrlOpener final : public UrlOpener {
public:
    bool Open(const std::string& url) override;
};

// Without a window system: the text goes to standard error and the answer is OK.
class ConsoleMessageBox final : public SystemMessageBox {
public:
    int Show(const std::string& text, const std::string& caption, std::uint32_t type) override;
};

// Drops every report (no statistics server configured).
class NullEventSink final : public EventSink {
public:
    void Send(const std::string&) override {}
};

}  // namespace qv
