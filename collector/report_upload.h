// Saving the report to a file and sending it to the support server.
//
// Save: "<folder>/SystemInfo_YYYYMMDD_hhmm.txt", the report in UTF-8 padded with zero bytes
// to exactly 10240 bytes (a longer report is cut at a character boundary), replaced
// atomically, so a second save in the same minute overwrites the first.
// Send: an HTTP POST of "gameid=<id>&content=<report>" to
// http://<ServerName>/HostSurvey/post.asp, ServerName from section [HostSurvey] of the
// launcher's "QVLauncher.ini" in the folder. Only a 2xx answer counts as sent.
#pragma once

#include <ctime>
#include <string>

namespace qv::collector {

inline constexpr std::size_t kSavedReportBytes = 10240;
inline constexpr std::size_t kMaxEncodedUnits = 10239;
inline constexpr std::size_t kMaxBodyBytes = 10239;
inline constexpr const char* kLauncherIniName = "QVLauncher.ini";

// Path of the file a save at `when` writes.
std::string SavedReportPath(const std::string& folder, std::time_t when);
// True when written; path receives the file's path.
bool SaveSystemInfoReport(const std::string& report, const std::string& folder, std::time_t when,
                          std::string& path);

// Keeps A-Z, a-z, 0-9 and '.', writes every other byte as '%' and two lower-case hex digits.
// 0 on success, 2 when the result would exceed maxUnits (out then holds what fitted, ending on
// a whole character of the input).
int PercentEncode(const std::string& utf8, std::string& out, std::size_t maxUnits = kMaxEncodedUnits);

// ServerName of the launcher's INI in folder: host or host:port (at most 49 characters,
// letters, digits, '.', '-'); empty when missing or not of that form.
std::string ReadReportServerName(const std::string& folder);

struct SendSettings {
    long connectTimeoutSeconds = 30;
    long totalTimeoutSeconds = 120;
};

// The body sent for a game id (empty: "DirectExecute") and report; the report is cut to fit.
std::string BuildReportBody(const std::string& gameId, const std::string& report);
// True when the server took the report (2xx).
bool SendSystemInfoReport(const std::string& report, const std::string& gameId, const std::string& folder,
                          const SendSettings& settings = {});

}  // namespace qv::collector
