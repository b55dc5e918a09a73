// One-shot event reports to the publisher's statistics server: the first error or
// information message, the game start, the start of an update, the amount downloaded and the
// end of a download. Each kind is sent at most once per process (error and information share
// one flag), as one HTTP/1.0 GET of
//   http://<ServerName>/tracker_click.tsp?CKFL=EVT&CKDATA=<encoded path>&du=<encoded referrer>
// on a short-lived thread of its own; the answer is not read and no failure is reported.
// Reports are sent only by the publisher's own launcher identity (LauncherID "QVLauncher",
// any case) and only when both ServerName and RefererUrl of [Logger] are set.
//
// Threads: the report functions are called on the user-interface thread; the once-flags are
// read and set there. HttpEventSink's sending threads get copies of everything they need;
// its Shutdown() joins them with a bounded wait before libcurl's global state is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/core/system_services.h"

namespace qv {

struct EventSendState;

// The launcher identity whose reports are sent (the program's own name).
constexpr const char* kReportingLauncherId = "QVLauncher";
// True when the launcher id equals kReportingLauncherId without regard to ASCII case.
bool IsEventReportingEnabled(std::string_view launcherId);

// Longest encoded value that is sent (characters, without the terminator).
constexpr std::size_t kMaxEncodedEventText = 1024;

// Keeps 0-9, A-Z, a-z and '.'; every other byte of the UTF-8 text becomes '%' and two
// lower-case hex digits. 0 on success; 2 (out cleared) when the result would be longer than
// kMaxEncodedEventText.
int EventUrlEncode(std::string_view utf8, std::string& out);

// The path of each kind, before encoding. The error form's detail loses only a leading CR,
// so "\r\nXY" goes in as "\nXY" and an updater message keeps its first character.
std::string ErrorEventPath(bool isError, std::string_view reportId, int category, int code,
                           std::string_view detail, std::string_view extra);
std::string RunEventPath(std::string_view reportId);
std::string UpdateEventPath(std::string_view reportId);
std::string DownloadEventPath(std::string_view reportId, std::uint64_t downloaded, std::uint64_t uploaded,
                              std::uint64_t httpDownloaded);
std::string DownloadCompleteEventPath(std::string_view reportId, int globalVersion, int downloadIndex);

// The once-per-process report functions. They decide whether and what to report and hand
// the path to the event sink (HttpEventSink in the program, a recording sink in tests).
class EventReports {
public:
    // The launcher's one set of once-flags.
    static EventReports& Instance();

    // Start-up: where reports go (not owned; null drops them) and the launcher id that
    // decides whether anything is reported at all.
    void Configure(EventSink* sink, std::string_view launcherId);
    bool Enabled() const { return m_enabled; }

    // Nothing when reportId is empty or reporting is off. IsErrorEventKind chooses the error
    // or the information form, which share one flag; extra is already free of '\\', '/' and ' '.
    void ReportError(std::string_view reportId, int category, int code, std::string_view detail,
                     std::string_view extra);
    void ReportRun(std::string_view reportId);
    void ReportUpdate(std::string_view reportId);
    // Only when at least one counter is not 0.
    void ReportDownload(std::string_view reportId, std::uint64_t downloaded, std::uint64_t uploaded,
                        std::uint64_t httpDownloaded);
    void ReportDownloadComplete(std::string_view reportId, int globalVersion, int downloadIndex);

    // Every flag clear again (tests).
    void ResetFlags();

private:
    enum Kind { kErrorOrInfo, kRun, kUpdate, kDownload, kDownloadComplete, kKinds };
    // Sets the kind's flag (it stays set whether or not the sending succeeds); false when
    // reporting is off, the id is empty or the flag was already set.
    bool Take(Kind kind, std::string_view reportId);
    void Send(const std::string& path);

    EventSink* m_sink = nullptr;
    bool m_enabled = false;
    bool m_flags[kKinds] = {};
};

struct EventReportSettings {
    std::string serverName;  // [Logger] ServerName: a host name or IPv4 address
    std::string refererUrl;  // [Logger] RefererUrl
    std::uint16_t port = 80; // always 80 in the launcher; tests point it at a loopback server
};

// Sends each path as one GET on a short-lived thread of its own, over libcurl (5 s connect
// time-out, 10 s for the whole exchange, no proxy, plain HTTP over IPv4). Nothing is sent
// when ServerName or RefererUrl is empty, when ServerName is no plain host name, or when an
// encoded value would be longer than kMaxEncodedEventText.
class HttpEventSink final : public EventSink {
public:
    explicit HttpEventSink(EventReportSettings settings);
    ~HttpEventSink() override;  // Shutdown()
    HttpEventSink(const HttpEventSink&) = delete;
    HttpEventSink& operator=(const HttpEventSink&) = delete;

    void Send(const std::string& eventPath) override;

    // Waits up to waitMs for the sending threads to end, then asks the rest to give up and
    // waits up to abortMs more; joins every thread that ended and releases libcurl when none
    // is left. Threads still running after that are detached and libcurl is kept for them.
    void Shutdown(unsigned waitMs = 3000, unsigned abortMs = 1000);

    // Number of requests handed to a sending thread so far.
    int StartedCount() const;

private:
    EventReportSettings m_settings;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    // Shared with the sending threads, which keep it alive while they run.
    std::shared_ptr<EventSendState> m_send;
    int m_started = 0;
    bool m_curlReady = false;
};

// The programs' reports for their lifetime: an HttpEventSink with the settings, configured as
// the reports' sink for the launcher id; on destruction the reports stop using it and its
// threads are shut down, so no report can reach a sink that is gone.
class EventReportsSession {
public:
    EventReportsSession(EventReportSettings settings, std::string_view launcherId);
    ~EventReportsSession();
    EventReportsSession(const EventReportsSession&) = delete;
    EventReportsSession& operator=(const EventReportsSession&) = delete;

private:
    HttpEventSink m_sink;
};

}  // namespace qv
