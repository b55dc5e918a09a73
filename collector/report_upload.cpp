/*
 * Saves the survey report to a local text file or posts it as a web form. Sending takes the server
 * name from the launcher's ini file, percent-encodes the game id and the report into one
 * size-limited body, and makes a single blocking HTTP request with libcurl. Both ways cut an
 * overlong report instead of refusing it, and both report success as a plain bool.
 */
#include "collector/report_upload.h"

#include <curl/curl.h>

#include "collector/collector_options.h"
#include "common/util/names.h"
#include "common/util/string_format.h"
#include "common/util/url_encode.h"
#include "platform/files.h"
#include "platform/ini_file.h"

namespace qv::collector {

namespace {

// Bytes outside this set are escaped, among them `&`, `=` and `%`, so report text cannot start a
// new form field.
bool KeepByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

bool IsServerName(const std::string& name) { return name.size() <= 49 && IsHostAndPort(name); }

// libcurl treats any count other than the one it passed in as a write error, so the full size is
// returned although the reply is dropped.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// tm_year counts from 1900 and tm_mon from 0. The name goes down to the minute, so two saves
// within one minute get the same path.
std::string SavedReportPath(const std::string& folder, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return StringPrintf("%s/SystemInfo_%04d%02d%02d_%02d%02d.txt", folder.c_str(), tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min);
}

bool SaveSystemInfoReport(const std::string& report, const std::string& folder, std::time_t when, std::string& path) {
    path = SavedReportPath(folder, when);
    std::string bytes = report;
    bytes = CutUtf8ToBytes(bytes, kSavedReportBytes);
    // Fills up with zero bytes, so every saved file has the same size. `path` is set even when the
    // write fails.
    bytes.resize(kSavedReportBytes, '\0');
    return AtomicWriteFile(path, bytes);
}

// Returns 0 when everything fitted and 2 when maxUnits stopped it; `out` then keeps the characters
// that did fit. A two-byte character such as é takes six units, so with five left it is dropped
// whole.
int PercentEncode(const std::string& utf8, std::string& out, std::size_t maxUnits) {
    out.clear();
    std::size_t i = 0;
    while (i < utf8.size()) {
        // One whole character at a time, so a cut never splits one.
        std::size_t len = 1;
        while (i + len < utf8.size() && (static_cast<unsigned char>(utf8[i + len]) & 0xC0) == 0x80) ++len;
        const std::string piece = qv::PercentEncode(std::string_view(utf8).substr(i, len), KeepByte, false);
        if (out.size() + piece.size() > maxUnits) return 2;
        out += piece;
        i += len;
    }
    return 0;
}

std::string ReadReportServerName(const std::string& folder) {
    const std::string name = ReadProfileString(folder + "/" + kLauncherIniName, "HostSurvey", "ServerName");
    return IsServerName(name) ? name : std::string();
}

std::string BuildReportBody(const std::string& gameId, const std::string& report) {
    std::string id;
    // Leaves room for 49 escaped bytes; a longer id is cut, since the result is not checked.
    PercentEncode(gameId.empty() ? std::string("DirectExecute") : gameId, id, 3 * 49);
    const std::string head = "gameid=" + id + "&content=";
    std::string content;
    // The subtraction is guarded because an unsigned difference below zero would wrap to a huge
    // limit.
    const std::size_t room = head.size() < kMaxBodyBytes ? kMaxBodyBytes - head.size() : 0;
    PercentEncode(report, content, std::min(room, kMaxEncodedUnits));  // a report too long is cut to fit
    return head + content;
}

bool SendSystemInfoReport(const std::string& report, const std::string& gameId, const std::string& folder,
                          const SendSettings& settings) {
    const std::string server = ReadReportServerName(folder);
    if (server.empty()) return false;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    const std::string url = "http://" + server + "/HostSurvey/post.asp";
    const std::string body = BuildReportBody(gameId, report);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded;");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "HostSurvey");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy these bytes, so `body` has to live until the transfer is done; the
    // header list likewise is freed only afterwards.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.totalTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Redirects are not followed by default, so a 3xx reply counts as a failure, as does a status
    // of 0 when no reply came.
    return result == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace qv::collector
