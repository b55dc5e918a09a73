// A real nginx on a free loopback port, for tests of everything that speaks HTTP to a
// repository or a web seed. Each fixture owns a temp folder with its own configuration,
// pid file, logs, nginx temp folders and document root, and stops its nginx on
// destruction. Files put under root() are served as they are, with byte ranges.
//
// The nginx master is a child of the thread that starts it and is told to end when that
// thread ends (so a crashed or killed test leaves nothing behind): create and start the
// fixture on a thread that outlives it, such as the test's own thread.
//
// Access log: one line per request, fields separated by a tab:
//   method, request URI, status, body bytes sent, Range header ("-" when none),
//   connection serial number (equal for requests over one kept-alive connection).
// nginx writes a line after the answer went out, so a client may see the answer before
// the line: wait for it with waitForRequests().
#pragma once

#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

class TempDir;

struct NginxOptions {
    // Directives added inside the server block, e.g. a location with its own rules.
    std::string serverConfig;
    // Start in the constructor; otherwise call start().
    bool startNow = true;
};

// A certificate and its key (PEM files). With them the fixture serves https instead of http.
struct TlsFiles {
    std::string certificate;
    std::string key;
};
// A self-signed certificate for 127.0.0.1 and its key, made by the openssl tool in folder
// (cert.pem, key.pem); the certificate is also the authority a client trusts it by.
TlsFiles MakeLoopbackCertificate(const std::filesystem::path& folder);

struct AccessLogEntry {
    std::string method;
    std::string uri;
    int status = 0;
    int64_t bytesSent = 0;
    std::string range;  // the Range header as sent, "-" when none
    uint64_t connection = 0;
};

class NginxFixture {
public:
    explicit NginxFixture(NginxOptions options = {}, TlsFiles tls = {});
    ~NginxFixture();
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    // start() throws std::runtime_error with nginx's error log when it cannot start. A
    // restart keeps the port of the first start, so URLs handed out stay valid.
    void start();
    void stop();
    bool running() const { return m_process.pid() > 0; }

    const std::filesystem::path& root() const { return m_root; }
    uint16_t port() const { return m_port; }
    std::string baseUrl() const;                         // "http(s)://127.0.0.1:<port>"
    std::string url(const std::string& relative) const;  // baseUrl() + "/" + relative
    // Writes a file under root(), creating folders; returns its path.
    std::filesystem::path putFile(const std::string& relative, const std::string& data) const;

    std::vector<std::string> accessLogLines() const;
    std::vector<AccessLogEntry> accessLog() const;
    // True once the access log holds at least `count` lines.
    bool waitForRequests(size_t count, std::chrono::milliseconds deadline = kPatientWait) const;
    std::string errorLog() const;
    // The answers nginx is writing now (a transfer under way; the status page's own among
    // them), read from a location the options give `stub_status`; -1 when it cannot be read.
    int writingNow(const std::string& statusPath = "status") const;

private:
    void writeConfig() const;
    bool launch();  // false when nginx exited before it was ready (port taken)

    NginxOptions m_options;
    TlsFiles m_tls;
    std::unique_ptr<TempDir> m_dir;
    std::filesystem::path m_root;
    uint16_t m_port = 0;
    ChildProcess m_process;
};

// Parses one access-log line; false for a line of another shape.
bool parseAccessLogLine(const std::string& line, AccessLogEntry& entry);

}  // namespace qvtest
