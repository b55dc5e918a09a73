#include "tests/support/nginx_fixture.h"

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kPortAttempts = 5;

std::string readIfPresent(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    return readFile(path);
}

}  // namespace

NginxFixture::NginxFixture(NginxOptions options, TlsFiles tls)
    : m_options(std::move(options)), m_tls(std::move(tls)), m_dir(std::make_unique<TempDir>()) {
    m_root = m_dir->path() / "root";
    for (const char* sub : {"root", "logs", "tmp"}) std::filesystem::create_directories(m_dir->path() / sub);
    if (m_options.startNow) start();
}

NginxFixture::~NginxFixture() { stop(); }

std::string NginxFixture::baseUrl() const {
    return (m_tls.certificate.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(m_port);
}

TlsFiles MakeLoopbackCertificate(const std::filesystem::path& folder) {
    TlsFiles files{(folder / "cert.pem").string(), (folder / "key.pem").string()};
    const auto r = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-keyout", files.key, "-out", files.certificate});
    if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
    return files;
}

std::string NginxFixture::url(const std::string& relative) const {
    return baseUrl() + "/" + relative;
}

std::filesystem::path NginxFixture::putFile(const std::string& relative, const std::string& data) const {
    std::filesystem::path path = m_root / relative;
    writeFile(path, data);
    return path;
}

void NginxFixture::writeConfig() const {
    const std::string dir = m_dir->path().string();
    std::ostringstream conf;
    // As root, nginx would hand its workers to "nobody", who cannot read our private temp
    // folder; otherwise the workers keep our own user and the directive is not allowed.
    if (geteuid() == 0) {
        const passwd* pw = getpwuid(geteuid());
        const group* gr = getgrgid(getegid());
        if (pw && gr) conf << "user " << pw->pw_name << " " << gr->gr_name << ";\n";
    }
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "lock_file " << dir << "/nginx.lock;\n"
         << "error_log " << dir << "/logs/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format qv \"$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t"
            "$http_range\\t$connection\";\n"
         << "  access_log " << dir << "/logs/access.log qv;\n";
    // Every module's temporary files stay in our folder: nginx's built-in places are not
    // writable for us.
    const std::pair<const char*, const char*> temporaries[] = {
        {"client_body", "body"}, {"proxy", "proxy"}, {"fastcgi", "fastcgi"}, {"uwsgi", "uwsgi"}, {"scgi", "scgi"}};
    for (const auto& [module, folder] : temporaries) {
        conf << "  " << module << "_temp_path " << dir << "/tmp/" << folder << ";\n";
    }
    conf << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << m_port << (m_tls.certificate.empty() ? "" : " ssl") << ";\n"
         << "    root " << m_root.string() << ";\n";
    if (!m_tls.certificate.empty()) {
        conf << "    ssl_certificate " << m_tls.certificate << ";\n"
             << "    ssl_certificate_key " << m_tls.key << ";\n";
    }
    conf
         << m_options.serverConfig << "\n"
         << "  }\n"
         << "}\n";
    writeFile(m_dir->path() / "nginx.conf", conf.str());
}

bool NginxFixture::launch() {
    const std::filesystem::path pidFile = m_dir->path() / "nginx.pid";
    std::filesystem::remove(pidFile);
    writeConfig();
    const std::string dir = m_dir->path().string();
    int out = open((dir + "/logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open nginx's output log");
    try {
        m_process.start({kNginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/logs/error.log"},
                        out);
    } catch (...) {
        close(out);
        throw;
    }
    close(out);

    // nginx writes its pid file only after it holds the listening socket, so the file
    // tells that this nginx, not some other program, answers on the port.
    const std::string expected = std::to_string(m_process.pid());
    bool ready = waitFor([&] {
        if (m_process.exited()) return true;
        std::string text = readIfPresent(pidFile);
        return text.substr(0, text.find_first_of("\r\n")) == expected;
    });
    if (!ready) {
        m_process.stop();
        throw std::runtime_error("nginx did not start in time:\n" + errorLog());
    }
    return m_process.pid() > 0;
}

void NginxFixture::start() {
    if (running()) return;
    const bool fixedPort = m_port != 0;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        if (!fixedPort) m_port = freeLoopbackPort();
        if (launch()) return;
        // Another process may have taken the port between our probe and nginx's bind.
    }
    throw std::runtime_error("nginx could not start:\n" + errorLog());
}

void NginxFixture::stop() { m_process.stop(); }

std::vector<std::string> NginxFixture::accessLogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readIfPresent(m_dir->path() / "logs" / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<AccessLogEntry> NginxFixture::accessLog() const {
    std::vector<AccessLogEntry> entries;
    for (const auto& line : accessLogLines()) {
        AccessLogEntry entry;
        if (parseAccessLogLine(line, entry)) entries.push_back(std::move(entry));
    }
    return entries;
}

bool NginxFixture::waitForRequests(size_t count, std::chrono::milliseconds deadline) const {
    return waitFor([&] { return accessLogLines().size() >= count; }, deadline);
}

std::string NginxFixture::errorLog() const {
    return readIfPresent(m_dir->path() / "logs" / "error.log") +
           readIfPresent(m_dir->path() / "logs" / "stderr.log");
}

bool parseAccessLogLine(const std::string& line, AccessLogEntry& entry) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (fields.size() != 6) return false;
    try {
        entry.method = fields[0];
        entry.uri = fields[1];
        entry.status = std::stoi(fields[2]);
        entry.bytesSent = std::stoll(fields[3]);
        entry.range = fields[4];
        entry.connection = std::stoull(fields[5]);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

int NginxFixture::writingNow(const std::string& statusPath) const {
    const auto page = runCommand({"curl", "-s", "--max-time", "10", url(statusPath)});
    const auto at = page.out.find("Writing: ");
    return page.exitCode != 0 || at == std::string::npos ? -1 : std::atoi(page.out.c_str() + at + 9);
}

}  // namespace qvtest
