#include "launcher/core/crash_mail.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

constexpr const char* kBoundary = "----=_NextPart_000_0010_01C2ED66.1B4D8EF0";
constexpr long kConnectTimeoutMs = 5000;
// A dump of tens of MB takes minutes over a slow uplink: the exchange is given up when nothing
// moved for kMailStallSeconds, and in any case after kMailTimeoutMs.
constexpr long kMailStallSeconds = 180;
constexpr long kMailTimeoutMs = 30L * 60 * 1000;
constexpr std::uint64_t kMaxDumpBytes = 2ull << 30;

std::string Cut(std::string value, std::size_t max) {
    if (value.size() > max) value.resize(max);
    return value;
}

bool IsHostNameChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// A server that begins with a digit must be a dotted IPv4 address (it is never looked up by
// name); anything else must be a plain host name.
bool UsableServer(const std::string& server) {
    if (server.empty()) return false;
    for (unsigned char c : server) {
        if (!IsHostNameChar(c)) return false;
    }
    if (server[0] >= '0' && server[0] <= '9') {
        in_addr address{};
        return ::inet_pton(AF_INET, server.c_str(), &address) == 1;
    }
    return true;
}

// An address between angle brackets must not be able to end the SMTP command early.
bool UsableAddress(const std::string& address) {
    if (address.empty()) return false;
    for (unsigned char c : address) {
        if (c < 0x21 || c == '<' || c == '>' || c == 0x7f) return false;
    }
    return true;
}

struct Upload {
    const std::string* data;
    std::size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* state) {
    auto* upload = static_cast<Upload*>(state);
    const std::size_t left = upload->data->size() - upload->offset;
    const std::size_t n = std::min(left, size * count);
    std::memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// libcurl reports a refused MAIL FROM and a refused RCPT TO alike (CURLE_SEND_ERROR before
// any of the message went out): both count as the sender stage.
int StageFor(CURLcode code, bool uploadStarted) {
    switch (code) {
        case CURLE_OK: return kMailSent;
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return kMailTlsFailed;
        case CURLE_COULDNT_RESOLVE_HOST: return kMailResolveFailed;
        case CURLE_COULDNT_CONNECT: return kMailConnectFailed;
        case CURLE_WEIRD_SERVER_REPLY: return kMailHeloRefused;
        default: return uploadStarted ? kMailDataRefused : kMailSenderRefused;
    }
}

}  // namespace

CrashMailSettings ReadCrashMailSettings(const std::string& iniPath) {
    CrashMailSettings settings;
    IniFile ini;
    // path-text: QVLauncher.ini beside the program, the launcher's own settings; no game folder
    if (!ini.Load(iniPath)) return settings;
    settings.recipient = Cut(ini.GetString("MAIL ADDR", "crash_report_addr"), kMaxMailAddress);
    settings.sender = Cut(ini.GetString("MAIL ADDR", "mail_from"), kMaxMailAddress);
    settings.server = Cut(ini.GetString("MAIL SERVER", "mail_server_addr"), kMaxMailServerName);
    settings.port = Cut(ini.GetString("MAIL SERVER", "mail_server_port"), 19);
    const std::string helo = ini.GetString("MAIL SERVER", "mail_helo_domain");
    if (!helo.empty()) settings.heloDomain = Cut(helo, kMaxMailServerName);
    settings.plainAllowed = ini.GetString("MAIL SERVER", "mail_allow_plain") == "1";
    return settings;
}

bool MailServerIsLoopback(const std::string& server) {
    in_addr address{};
    if (::inet_pton(AF_INET, server.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
    return EqualsNoCaseAscii(server, "localhost");
}

bool CrashMailNeedsTls(const CrashMailSettings& settings) {
    return !settings.plainAllowed && !MailServerIsLoopback(settings.server);
}

std::size_t Base64RequiredSize(std::size_t n) {
    const std::size_t c = 4 * n / 3 + n % 3;
    return 4 * ((n + 2) / 3) + 2 * (c / 76) + 2;
}

int Base64Encode(char* out, const unsigned char* in, std::size_t count, std::size_t* outSize) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!out || !in || !outSize) return 0;
    if (*outSize < Base64RequiredSize(count)) return 0;
    std::size_t w = 0;
    const std::size_t groups = count / 3;
    for (std::size_t g = 0; g < groups; ++g) {
        const unsigned char* p = in + 3 * g;
        out[w++] = kAlphabet[p[0] >> 2];
        out[w++] = kAlphabet[((p[0] & 0x03) << 4) | (p[1] >> 4)];
        out[w++] = kAlphabet[((p[1] & 0x0f) << 2) | (p[2] >> 6)];
        out[w++] = kAlphabet[p[2] & 0x3f];
        if ((g + 1) % 19 == 0) {
            out[w++] = '\r';
            out[w++] = '\n';
        }
    }
    // The last line of whole groups ends with CR LF even when it is empty.
    out[w++] = '\r';
    out[w++] = '\n';
    const std::size_t left = count % 3;
    if (left > 0) {
        const unsigned char* p = in + 3 * groups;
        const unsigned char second = left == 2 ? p[1] : 0;
        out[w++] = kAlphabet[p[0] >> 2];
        out[w++] = kAlphabet[((p[0] & 0x03) << 4) | (second >> 4)];
        out[w++] = left == 2 ? kAlphabet[(second & 0x0f) << 2] : '=';
        out[w++] = '=';
    }
    *outSize = w;
    return 1;
}

std::string BuildCrashMailMessage(const std::string& subject, const std::string& reportText,
                                  const std::string& dumpBytes) {
    std::string encoded(Base64RequiredSize(dumpBytes.size()), '\0');
    std::size_t size = encoded.size();
    Base64Encode(encoded.data(), reinterpret_cast<const unsigned char*>(dumpBytes.data()), dumpBytes.size(), &size);
    encoded.resize(size);

    const std::string boundaryLine = std::string("\r\n--") + kBoundary + "\r\n";
    std::string message;
    message.reserve(encoded.size() + reportText.size() + 1024);
    message += "Subject: " + subject + "\r\n";
    message += std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"") + kBoundary +
               "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
    message += boundaryLine;
    message += "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\n\r\n";
    message += WithCrLf(reportText);
    message += boundaryLine;
    message += "Content-Type: application/octet-stream;\r\n\tname=\"error.dmp\"\r\n"
               "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
               "\tfilename=\"error.dmp\"\r\n\r\n";
    message += encoded;
    message += std::string("\r\n--") + kBoundary + "--\r\n";
    return message;
}

int SendCrashMail(const CrashMailSettings& settings, const std::string& reportPath, const std::string& dumpPath,
                  const std::string& subject) {
    const int port = IniFile::ParseLeadingInt(settings.port, 0);
    if (!UsableAddress(settings.recipient) || !UsableAddress(settings.sender) || !UsableServer(settings.server) ||
        port <= 0 || port > 65535) {
        return kMailNoSettings;
    }
    for (unsigned char c : settings.heloDomain) {
        if (!IsHostNameChar(c)) return kMailNoSettings;
    }
    std::string report, dump;
    // path-text: the crash report the handler wrote beside the program, 0600; no game folder
    if (!ReadWholeFile(reportPath, report)) return kMailReportUnreadable;
    // path-text: the crash dump the handler wrote beside the program, 0600; no game folder
    if (!ReadWholeFile(dumpPath, dump, nullptr, kMaxDumpBytes)) return kMailDumpUnreadable;
    for (char c : subject) {
        if (c == '\r' || c == '\n') return kMailNoSettings;
    }
    const std::string message = BuildCrashMailMessage(subject, report, dump);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return kMailConnectFailed;
    CURL* curl = curl_easy_init();
    if (!curl) {
        curl_global_cleanup();
        return kMailConnectFailed;
    }
    // The URL's path is the domain libcurl gives in its EHLO / HELO.
    const std::string url = "smtp://" + settings.server + ":" + std::to_string(port) + "/" + settings.heloDomain;
    const std::string from = "<" + settings.sender + ">";
    curl_slist* recipients = curl_slist_append(nullptr, ("<" + settings.recipient + ">").c_str());
    Upload upload{&message};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    // CURLUSESSL_ALL ends the exchange after EHLO when no STARTTLS is offered, before the
    // sender, the recipient or any of the message went out.
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     static_cast<long>(CrashMailNeedsTls(settings) ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kMailTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kMailStallSeconds);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return StageFor(code, upload.offset > 0);
}

}  // namespace qv
