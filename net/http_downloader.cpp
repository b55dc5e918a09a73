#include "net/http_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <mutex>
#include <type_traits>

namespace qv {

static_assert(std::is_same_v<curl_off_t, int64_t>, "the progress callback passes curl_off_t");

namespace {

// libcurl's global set-up is not safe to run beside other libcurl calls, so every object
// takes it through one counted section: the first user runs it, the last one undoes it.
struct GlobalSetup {
    std::mutex lock;
    int users = 0;
    CURLcode lastResult = CURLE_OK;
};

GlobalSetup& globalSetup() {
    static GlobalSetup setup;
    return setup;
}

CURLcode acquireGlobal() {
    GlobalSetup& g = globalSetup();
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.users == 0) {
        g.lastResult = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (g.lastResult != CURLE_OK) return g.lastResult;
    }
    ++g.users;
    return CURLE_OK;
}

void releaseGlobal() {
    GlobalSetup& g = globalSetup();
    std::lock_guard<std::mutex> hold(g.lock);
    if (g.users > 0 && --g.users == 0) curl_global_cleanup();
}

}  // namespace

HttpDownloader::~HttpDownloader() { Uninitialize(); }

int HttpDownloader::InitializedCount() {
    GlobalSetup& g = globalSetup();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.users;
}

int HttpDownloader::Initialize() {
    if (m_curl) return kHttpOk;
    CURLcode rc = acquireGlobal();
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpNotInitialized;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        releaseGlobal();
        return kHttpNotInitialized;
    }
    m_curl = curl;
    m_headers = curl_slist_append(nullptr, "Connection: Keep-Alive");
    if (!m_headers) {
        m_lastResult = CURLE_OUT_OF_MEMORY;
        Uninitialize();
        return kHttpNotInitialized;
    }

    // Signals are off because the transfer runs on worker threads of a process that has
    // its own; the protocol lists keep a redirect from leaving plain HTTP (file://, ...).
    rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_XFERINFOFUNCTION, &HttpDownloader::ProgressCallback);
    set(CURLOPT_WRITEFUNCTION, &HttpDownloader::WriteCallback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http");
    set(CURLOPT_PROXY, "");
    set(CURLOPT_AUTOREFERER, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    set(CURLOPT_HTTPHEADER, m_headers);
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        Uninitialize();
        return kHttpNotInitialized;
    }
    return kHttpOk;
}

void HttpDownloader::Uninitialize() {
    if (!m_curl) return;
    curl_easy_cleanup(static_cast<CURL*>(m_curl));
    m_curl = nullptr;
    curl_slist_free_all(m_headers);
    m_headers = nullptr;
    releaseGlobal();
}

int HttpDownloader::Head(const char* url) {
    return WholeRequest(url, false);
}

int HttpDownloader::WholeRequest(const char* url, bool withBody) {
    m_primaryIp.clear();
    if (!m_curl) return kHttpNotInitialized;
    if (!url) return kHttpBadArgument;
    CURL* curl = static_cast<CURL*>(m_curl);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_RANGE, static_cast<char*>(nullptr));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOBODY, withBody ? 0L : 1L);
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpFailed;
    }
    return Perform(withBody);
}

int HttpDownloader::AllowHttps(const std::string& caFile) {
    if (!m_curl) return kHttpNotInitialized;
    CURL* curl = static_cast<CURL*>(m_curl);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK && !caFile.empty()) rc = curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpFailed;
    }
    return kHttpOk;
}

int HttpDownloader::Get(const char* url) {
    return WholeRequest(url, true);
}

int HttpDownloader::GetRange(const char* url, int64_t offset, int64_t length) {
    m_primaryIp.clear();
    if (!m_curl) return kHttpNotInitialized;
    if (!url || offset < 0) return kHttpBadArgument;
    CURL* curl = static_cast<CURL*>(m_curl);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpFailed;
    }
    int result = SetRange(offset, length);
    if (result != kHttpOk) return result;
    rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpFailed;
    }
    return Perform(true);
}

int HttpDownloader::SetRange(int64_t offset, int64_t length) {
    if (length < 0) return kHttpBadArgument;
    // The last byte offset + length - 1 must stay within 64 bits.
    if (length > 0 && offset > std::numeric_limits<int64_t>::max() - (length - 1))
        return kHttpBadArgument;
    // Two 19-digit numbers, a dash and the terminator fit.
    char text[48];
    const char* range = nullptr;
    if (length != 0) {
        std::snprintf(text, sizeof text, "%" PRId64 "-%" PRId64, offset, offset + (length - 1));
        range = text;
    } else if (offset != 0) {
        std::snprintf(text, sizeof text, "%" PRId64 "-", offset);
        range = text;
    }
    // libcurl copies the text, so the buffer may go.
    CURLcode rc = curl_easy_setopt(static_cast<CURL*>(m_curl), CURLOPT_RANGE, range);
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpFailed;
    }
    return kHttpOk;
}

int HttpDownloader::Perform(bool withBody) {
    CURL* curl = static_cast<CURL*>(m_curl);
    m_body.clear();
    m_bytesReceived = 0;
    m_cancelled = 0;
    m_bodyCapHit = false;
    m_responseCode = 0;
    m_contentLength = -1;
    m_lastProgressTime = std::chrono::steady_clock::now();
    m_lastProgressBytes = 0;
    m_floorSpanStart = m_lastProgressTime;
    m_floorSpanBytes = 0;

    // A body of known length above the cap is refused before any of it arrives; one of
    // unknown length is stopped by the write callback once it passes the cap. A head
    // request reads no body, so the length it reports may be anything.
    curl_off_t maxSize = 0;
    if (withBody && !m_writeHandler)
        maxSize = static_cast<curl_off_t>(std::min<uint64_t>(m_maxBodySize, std::numeric_limits<int64_t>::max()));
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, maxSize);
    if (rc != CURLE_OK) {
        m_lastResult = rc;
        return kHttpFailed;
    }

    rc = curl_easy_perform(curl);
    if (rc == CURLE_WRITE_ERROR && m_bodyCapHit) rc = CURLE_FILESIZE_EXCEEDED;
    m_lastResult = rc;
    char* ip = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) m_primaryIp = ip;

    // The status stays readable after a failure, for the caller's message.
    int info = ReadTransferInfo();
    if (rc != CURLE_OK) return m_cancelled ? kHttpCancelled : kHttpFailed;
    return info;
}

int HttpDownloader::ReadTransferInfo() {
    CURL* curl = static_cast<CURL*>(m_curl);
    long code = 0;
    curl_off_t length = -1;
    CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (rc != CURLE_OK) return kHttpFailed;
    m_responseCode = static_cast<int>(code);
    m_contentLength = length;
    return kHttpOk;
}

size_t HttpDownloader::WriteCallback(char* data, size_t size, size_t count, void* object) {
    if (!data || !object || size == 0 || count == 0) return 0;
    return static_cast<HttpDownloader*>(object)->OnData(data, size * count);
}

size_t HttpDownloader::OnData(const char* data, size_t size) {
    if (m_processHandler && !m_processHandler->OnProcess(this)) {
        m_cancelled = 1;
        return 0;
    }
    size_t taken;
    if (m_writeHandler) {
        taken = m_writeHandler->OnWrite(this, data, size);
    } else {
        if (size > m_maxBodySize || m_body.size() > m_maxBodySize - size) {
            m_bodyCapHit = true;
            return 0;
        }
        m_body.append(data, size);
        taken = size;
    }
    // A handler that claims more than it was given still only had `size` bytes.
    m_bytesReceived += std::min(taken, size);
    return taken;
}

int HttpDownloader::ProgressCallback(void* object, curl_off_t, curl_off_t dlnow, curl_off_t,
                                     curl_off_t) {
    if (!object) return 1;
    return static_cast<HttpDownloader*>(object)->OnProgress(dlnow) ? 0 : 1;
}

namespace {
// How long a transfer may go without data before the progress callback asks the process
// handler; while data flows, the data callback asks it for every chunk.
constexpr std::chrono::milliseconds kQuietBeforeAsking{100};
}  // namespace

bool HttpDownloader::OnProgress(int64_t downloaded) {
    if (m_cancelled) return false;
    auto now = std::chrono::steady_clock::now();
    // The floor is judged over whole spans of the stall limit, so a short pause of a
    // healthy server never counts; a span that brought too little ends the transfer.
    if (m_lowSpeedFloor > 0 && now - m_floorSpanStart >= m_stallLimit) {
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_floorSpanStart);
        const int64_t floorBytes = static_cast<int64_t>(m_lowSpeedFloor) * span.count() / 1000;
        if (downloaded - m_floorSpanBytes < floorBytes) return false;
        m_floorSpanStart = now;
        m_floorSpanBytes = downloaded;
    }
    if (downloaded > m_lastProgressBytes) {
        m_lastProgressBytes = downloaded;
        m_lastProgressTime = now;
        return true;
    }
    // No data for a while (connecting, or a server gone quiet): the data callback is not
    // called then, so the process handler is asked here, and a stop ends the transfer
    // within one progress interval instead of at the stall limit.
    if (m_processHandler && now - m_lastProgressTime >= kQuietBeforeAsking &&
        !m_processHandler->OnProcess(this)) {
        m_cancelled = 1;
        return false;
    }
    return now - m_lastProgressTime <= m_stallLimit;
}

}  // namespace qv
