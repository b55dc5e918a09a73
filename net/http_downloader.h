// HttpDownloader fetches one URL at a time over HTTP/1.1 (plain, or https once allowed) with
// libcurl's easy interface: a whole body, only the headers, or a byte range. The body lands in the
// object's own string, or goes straight to the owner through a write handler. A process
// handler may cancel a running transfer, and a transfer that makes no progress for a
// while (60 s unless changed), or that brings less than a floor rate (512 bytes a second
// unless changed) over such a while, is aborted.
//
// Ownership: the object owns its easy handle, its header list and its body. Handlers are
// borrowed and must outlive every transfer they are installed for.
//
// Threads: one object serves one thread at a time; the handlers are called on the thread
// that runs the transfer. Any number of objects may be initialised and used on different
// threads at once; the process-wide libcurl set-up is shared and reference-counted.
//
// Numbers and why: docs/http.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct curl_slist;

namespace qv {

class HttpDownloader;

// Results of Initialize, Head, Get and GetRange. An HTTP error status is not a failure:
// the transfer returns kHttpOk and the caller reads ResponseCode().
enum HttpResult : int {
    kHttpOk = 0,              // transfer done (whatever the HTTP status)
    kHttpBadArgument = 1,     // null URL, negative offset or length, range beyond 64 bits
    kHttpNotInitialized = 3,  // no easy handle, or libcurl's set-up failed
    kHttpCancelled = 4,       // the process handler asked to stop
    kHttpFailed = 5,          // an option call or the transfer failed; see LastResult()
};

// Asked before each chunk of body data is stored; false cancels the transfer (kHttpCancelled).
class HttpDownloaderProcessHandler {
public:
    virtual bool OnProcess(HttpDownloader* downloader) = 0;

protected:
    ~HttpDownloaderProcessHandler() = default;
};

// Takes each chunk of body data instead of the object's body string. Returning anything
// but `size` ends the transfer with kHttpFailed.
class HttpDownloaderWriteHandler {
public:
    virtual size_t OnWrite(HttpDownloader* downloader, const char* data, size_t size) = 0;

protected:
    ~HttpDownloaderWriteHandler() = default;
};

class HttpDownloader {
public:
    // Bodies held in memory stop here unless the owner sets another cap.
    static constexpr uint64_t kDefaultMaxBodySize = uint64_t{1} << 30;
    static constexpr std::chrono::milliseconds kDefaultStallLimit{60000};
    static constexpr uint32_t kDefaultLowSpeedFloor = 512;
    static constexpr long kConnectTimeoutSeconds = 60;
    static constexpr long kMaxRedirects = 30;

    HttpDownloader() = default;
    // Releases the handle and the process-wide set-up when the owner has not.
    ~HttpDownloader();
    HttpDownloader(const HttpDownloader&) = delete;
    HttpDownloader& operator=(const HttpDownloader&) = delete;

    // Set-up: Initialize once before any transfer (kHttpOk or kHttpNotInitialized, with
    // libcurl's code in LastResult()); Uninitialize may be called any number of times.
    int Initialize();
    void Uninitialize();
    bool IsInitialized() const { return m_curl != nullptr; }

    // Transfers, one after another. Each resets the body and the counters of the last one.
    int Head(const char* url);
    int Get(const char* url);
    // length 0: from offset to the end (a plain GET when offset is 0 as well).
    int GetRange(const char* url, int64_t offset, int64_t length);

    // Lets the transfers (and their redirects) use https as well as plain http, once
    // initialised. The server's certificate is always verified: against caFile (PEM) when
    // given, else the system's authorities. kHttpOk, or kHttpFailed with LastResult().
    int AllowHttps(const std::string& caFile = {});

    // Handlers, borrowed; null removes one. Set between transfers only.
    void SetProcessHandler(HttpDownloaderProcessHandler* handler) { m_processHandler = handler; }
    void SetWriteHandler(HttpDownloaderWriteHandler* handler) { m_writeHandler = handler; }
    // Limits, set between transfers only. The body cap applies only without a write
    // handler; a longer body ends the transfer with kHttpFailed and
    // LastResult() == CURLE_FILESIZE_EXCEEDED.
    void SetMaxBodySize(uint64_t bytes) { m_maxBodySize = bytes; }
    // A transfer fails (kHttpFailed, LastResult() == CURLE_ABORTED_BY_CALLBACK) when no body
    // byte came for the stall limit, or fewer than floor bytes a second on average over any
    // span of the stall limit: a server that trickles a byte now and then must not hold
    // its caller for ever. A floor of 0 checks only for silence.
    void SetStallLimit(std::chrono::milliseconds limit) { m_stallLimit = limit; }
    void SetLowSpeedFloor(uint32_t bytesPerSecond) { m_lowSpeedFloor = bytesPerSecond; }

    // What the last transfer left; valid until the next one starts.
    int LastResult() const { return m_lastResult; }  // a CURLcode, 0 when all went well
    const std::string& PrimaryIp() const { return m_primaryIp; }
    int ResponseCode() const { return m_responseCode; }    // 0 when no answer came
    int64_t ContentLength() const { return m_contentLength; }  // -1 when the server gave none
    const std::string& Body() const { return m_body; }
    uint64_t BytesReceived() const { return m_bytesReceived; }

    // Objects currently holding the process-wide libcurl set-up.
    static int InitializedCount();

private:
    // A request for the whole resource: the body (Get) or the headers only (Head).
    int WholeRequest(const char* url, bool withBody);
    int SetRange(int64_t offset, int64_t length);
    int Perform(bool withBody);
    int ReadTransferInfo();
    size_t OnData(const char* data, size_t size);
    bool OnProgress(int64_t downloaded);

    static size_t WriteCallback(char* data, size_t size, size_t count, void* object);
    static int ProgressCallback(void* object, int64_t dltotal, int64_t dlnow, int64_t ultotal,
                                int64_t ulnow);

    void* m_curl = nullptr;  // CURL*, kept opaque so callers need no libcurl headers
    int m_lastResult = 0;
    curl_slist* m_headers = nullptr;
    int m_cancelled = 0;
    HttpDownloaderProcessHandler* m_processHandler = nullptr;
    HttpDownloaderWriteHandler* m_writeHandler = nullptr;
    std::string m_primaryIp;
    int m_responseCode = 0;
    int64_t m_contentLength = 0;
    std::string m_body;
    uint64_t m_bytesReceived = 0;
    std::chrono::steady_clock::time_point m_lastProgressTime{};
    int64_t m_lastProgressBytes = 0;
    std::chrono::steady_clock::time_point m_floorSpanStart{};
    int64_t m_floorSpanBytes = 0;
    uint32_t m_lowSpeedFloor = kDefaultLowSpeedFloor;
    bool m_bodyCapHit = false;
    uint64_t m_maxBodySize = kDefaultMaxBodySize;
    std::chrono::milliseconds m_stallLimit = kDefaultStallLimit;
};

}  // namespace qv
