/*
 * Turns launcher events into URL paths and sends them over HTTP without holding up the caller on
 * the network exchange. A report passes through Take, which spends the once-flag of its kind, then
 * a path builder, then the configured sink. HttpEventSink encodes the path and referrer, builds
 * the URL and starts a thread that runs SendRequest. Those threads meet Shutdown only in
 * EventSendState, which holds the running count and the abort request. Locks are taken in one
 * order, the sink's mutex before the state's, and the sending threads take only the latter.
 */
#include "launcher/core/event_reports.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cinttypes>

#include "common/util/string_format.h"
#include "common/util/url_encode.h"
#include "launcher/core/error_record.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

// This limit lies inside the whole-exchange limit: after 4000 ms spent connecting, 6000 ms remain
// for the request and the answer.
constexpr long kConnectTimeoutMs = 5000;
// The whole exchange, so a server that accepts and then stalls cannot hold a thread long.
constexpr long kTransferTimeoutMs = 10000;
// Settings values are copied up to this many bytes, as the fixed buffers of the format hold.
constexpr std::size_t kMaxSettingText = 259;

// Explicit ranges keep the result independent of the C locale. Both the URL encoder and the host
// name check use this set, so a new character here also becomes valid in host names.
bool KeepEventByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
}

// A host name or dotted address, nothing that could add a port, a path or a user to the URL.
bool IsPlainHostName(std::string_view host) {
    if (host.empty() || host.size() > kMaxSettingText) return false;
    for (unsigned char c : host) {
        if (!(KeepEventByte(c) || c == '-')) return false;
    }
    return true;
}

// libcurl treats a return value other than the full byte count as a write error, and without a
// callback it would write the body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// What a sending thread shares with the reporter; kept alive by the threads that still run,
// so a thread detached at shutdown never touches a destroyed reporter.
struct EventSendState {
    // Guards running and abort, and is the mutex that goes with the changed condition.
    std::mutex mutex;
    std::condition_variable changed;
    // Counted up by Send before the thread exists and down by the thread once its request is over.
    int running = 0;
    bool abort = false;
};

namespace {

int AbortWhenAsked(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* shared = static_cast<EventSendState*>(state);
    // Runs on the sending thread while Shutdown may set the flag from another one, hence the lock.
    // A non-zero return makes libcurl end the transfer.
    std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->abort ? 1 : 0;
}

}  // namespace

bool IsEventReportingEnabled(std::string_view launcherId) {
    return EqualsNoCaseAscii(launcherId, kReportingLauncherId);
}

int EventUrlEncode(std::string_view utf8, std::string& out) {
    // Slashes are escaped too, so a whole path travels as one query value: "/Run3/ab" has 8
    // characters and becomes 12. With three characters per escaped byte, 341 such bytes fit (1023)
    // and 342 do not (1026).
    out = PercentEncode(utf8, KeepEventByte, false);
    if (out.size() > kMaxEncodedEventText) {
        out.clear();
        return 2;
    }
    return 0;
}

std::string ErrorEventPath(bool isError, std::string_view reportId, int category, int code,
                           std::string_view detail, std::string_view extra) {
    if (!detail.empty() && detail.front() == '\r') detail.remove_prefix(1);
    // A string_view need not end in NUL, so each one is passed as a length followed by its
    // pointer, in that order. For an error with id "ab", numbers 1 and 2 and texts "x" and "y" the
    // path is "/Error3/ab/1/2/x/y".
    return StringPrintf(isError ? "/Error3/%.*s/%d/%d/%.*s/%.*s" : "/Info3/%.*s/%d/%d/%.*s/%.*s",
                        static_cast<int>(reportId.size()), reportId.data(), category, code,
                        static_cast<int>(detail.size()), detail.data(), static_cast<int>(extra.size()),
                        extra.data());
}

std::string RunEventPath(std::string_view reportId) { return "/Run3/" + std::string(reportId); }

std::string UpdateEventPath(std::string_view reportId) { return "/Update3/" + std::string(reportId); }

std::string DownloadEventPath(std::string_view reportId, std::uint64_t downloaded, std::uint64_t uploaded,
                              std::uint64_t httpDownloaded) {
    // Counters of 100, 20 and 0 for id "ab" give "/Download3/ab/100_20_0".
    return StringPrintf("/Download3/%.*s/%" PRIu64 "_%" PRIu64 "_%" PRIu64, static_cast<int>(reportId.size()),
                        reportId.data(), downloaded, uploaded, httpDownloaded);
}

std::string DownloadCompleteEventPath(std::string_view reportId, int globalVersion, int downloadIndex) {
    return StringPrintf("/DownloadComplete3/%.*s/%d/%d", static_cast<int>(reportId.size()), reportId.data(),
                        globalVersion, downloadIndex);
}

EventReports& EventReports::Instance() {
    static EventReports reports;
    return reports;
}

void EventReports::Configure(EventSink* sink, std::string_view launcherId) {
    m_sink = sink;
    m_enabled = IsEventReportingEnabled(launcherId);
}

void EventReports::ResetFlags() {
    for (bool& flag : m_flags) flag = false;
}

bool EventReports::Take(Kind kind, std::string_view reportId) {
    // A call refused here changes nothing, so an empty id does not use up the one report of its
    // kind.
    if (reportId.empty() || !m_enabled || m_flags[kind]) return false;
    m_flags[kind] = true;
    return true;
}

void EventReports::Send(const std::string& path) {
    if (m_sink) m_sink->Send(path);
}

void EventReports::ReportError(std::string_view reportId, int category, int code, std::string_view detail,
                               std::string_view extra) {
    if (!Take(kErrorOrInfo, reportId)) return;
    Send(ErrorEventPath(IsErrorEventKind(category, code), reportId, category, code, detail, extra));
}

void EventReports::ReportRun(std::string_view reportId) {
    if (Take(kRun, reportId)) Send(RunEventPath(reportId));
}

void EventReports::ReportUpdate(std::string_view reportId) {
    if (Take(kUpdate, reportId)) Send(UpdateEventPath(reportId));
}

void EventReports::ReportDownload(std::string_view reportId, std::uint64_t downloaded, std::uint64_t uploaded,
                                  std::uint64_t httpDownloaded) {
    // Checked before Take, so a call with nothing transferred leaves the flag clear for a later
    // call that has real amounts.
    if (downloaded == 0 && uploaded == 0 && httpDownloaded == 0) return;
    if (Take(kDownload, reportId)) Send(DownloadEventPath(reportId, downloaded, uploaded, httpDownloaded));
}

void EventReports::ReportDownloadComplete(std::string_view reportId, int globalVersion, int downloadIndex) {
    if (Take(kDownloadComplete, reportId)) {
        Send(DownloadCompleteEventPath(reportId, globalVersion, downloadIndex));
    }
}

namespace {

void SendRequest(const std::string& url, EventSendState* shared) {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    // libcurl copies the string, and the thread's own copy of the URL outlives the call in any
    // case.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps libcurl from using signals for time-outs, which would affect the whole process when
    // transfers run on several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    // The progress callback is called only while this option is 0; without it Shutdown could not
    // interrupt a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, shared);
    curl_easy_perform(curl);  // no failure is reported: the report is simply lost
    curl_easy_cleanup(curl);
}

}  // namespace

HttpEventSink::HttpEventSink(EventReportSettings settings)
    : m_settings(std::move(settings)), m_send(std::make_shared<EventSendState>()) {
    m_settings.serverName = m_settings.serverName.substr(0, kMaxSettingText);
    // At most 259 bytes remain, so the encoded referrer has at most 777 characters and stays below
    // the 1024 limit.
    m_settings.refererUrl = m_settings.refererUrl.substr(0, kMaxSettingText);
}

HttpEventSink::~HttpEventSink() { Shutdown(); }

void HttpEventSink::Send(const std::string& eventPath) {
    if (m_settings.serverName.empty() || m_settings.refererUrl.empty()) return;
    if (!IsPlainHostName(m_settings.serverName)) return;
    std::string encodedPath, encodedReferrer;
    if (EventUrlEncode(eventPath, encodedPath) != 0) return;
    if (EventUrlEncode(m_settings.refererUrl, encodedReferrer) != 0) return;
    std::string url = StringPrintf("http://%s:%u/tracker_click.tsp?CKFL=EVT&CKDATA=%s&du=%s",
                                   m_settings.serverName.c_str(), static_cast<unsigned>(m_settings.port),
                                   encodedPath.c_str(), encodedReferrer.c_str());

    // Held through the libcurl start and the thread list change, so two callers cannot both run
    // the global initialisation.
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_curlReady) {
        // On failure m_curlReady stays false, and the next Send tries again.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        m_curlReady = true;
    }
    std::shared_ptr<EventSendState> shared = m_send;
    {
        std::lock_guard<std::mutex> sharedHold(shared->mutex);
        // Clears the request left by an earlier Shutdown, since the sink can be used again
        // afterwards.
        shared->abort = false;
        // Counted before the thread starts; if the thread did this itself, a Shutdown right after
        // Send could see 0 while a request is still to come.
        ++shared->running;
    }
    ++m_started;
    // The thread owns its URL and a share of the state and never uses the sink itself, which may
    // be destroyed first.
    m_threads.emplace_back([url = std::move(url), shared] {
        SendRequest(url, shared.get());
        std::lock_guard<std::mutex> sharedHold(shared->mutex);
        --shared->running;
        shared->changed.notify_all();
    });
}

void HttpEventSink::Shutdown(unsigned waitMs, unsigned abortMs) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Makes a repeated call harmless, as when the destructor follows an explicit Shutdown. After
    // threads were detached m_curlReady is still true, so a later call waits again and can then
    // release libcurl.
    if (m_threads.empty() && !m_curlReady) return;
    std::shared_ptr<EventSendState> shared = m_send;
    bool allEnded;
    {
        std::unique_lock<std::mutex> sharedHold(shared->mutex);
        // The wait gives up the state's mutex, which the threads need to count themselves down.
        // With nothing running it returns at once.
        allEnded = shared->changed.wait_for(sharedHold, std::chrono::milliseconds(waitMs),
                                            [&] { return shared->running == 0; });
        if (!allEnded) {
            // Needed because a transfer may take 10000 ms while the default waits add up to 4000
            // ms.
            shared->abort = true;
            allEnded = shared->changed.wait_for(sharedHold, std::chrono::milliseconds(abortMs),
                                                [&] { return shared->running == 0; });
        }
    }
    for (std::thread& thread : m_threads) {
        if (allEnded) {
            // Short, because the count reached 0 and the thread has only its last few steps left.
            thread.join();
        } else {
            thread.detach();  // it holds its own share of the state
        }
    }
    // Must follow the loop: destroying a std::thread that is neither joined nor detached ends the
    // program.
    m_threads.clear();
    if (allEnded && m_curlReady) {
        // libcurl's global state may be released only when no thread uses the library any more.
        curl_global_cleanup();
        m_curlReady = false;
    }
}

EventReportsSession::EventReportsSession(EventReportSettings settings, std::string_view launcherId)
    : m_sink(std::move(settings)) {
    EventReports::Instance().Configure(&m_sink, launcherId);
}

EventReportsSession::~EventReportsSession() {
    // The reports object outlives this session, so its pointer to m_sink has to go before the
    // member is destroyed.
    EventReports::Instance().Configure(nullptr, "");
    m_sink.Shutdown();
}

int HttpEventSink::StartedCount() const {
    // Waits for the sink's mutex, which Shutdown holds during its whole wait.
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_started;
}

}  // namespace qv
