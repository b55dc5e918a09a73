#include "tests/support/http_misbehaving_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qvtest {

namespace {
const char* ModeName(MisbehavingHttpServer::Mode mode) {
    switch (mode) {
    case MisbehavingHttpServer::kStall: return "stall";
    case MisbehavingHttpServer::kNoLength: return "nolength";
    case MisbehavingHttpServer::kHeadersOnly: return "headers";
    case MisbehavingHttpServer::kTrickle: return "trickle";
    case MisbehavingHttpServer::kCutOnce: return "cut";
    case MisbehavingHttpServer::kDrip: return "drip";
    }
    return "stall";
}
}  // namespace

MisbehavingHttpServer::MisbehavingHttpServer(Mode mode, size_t bodySize) {
    m_body.resize(bodySize);
    for (size_t i = 0; i < bodySize; ++i) m_body[i] = static_cast<char>((i * 7 + 3) & 0xFF);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        m_process.start({"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/stall_server.py", "--mode",
                         ModeName(mode), "--body-size", std::to_string(bodySize), "--log", (m_dir / "ranges").string(),
                         "--interval", mode == kDrip ? "1" : "0.05"},
                        fds[1]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);

    // The script prints its port once it listens.
    std::string line;
    auto end = std::chrono::steady_clock::now() + kPatientWait;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int port = 0;
    try {
        port = std::stoi(line);
    } catch (const std::exception&) {
    }
    if (port <= 0 || port > 65535) {
        m_process.stop();
        throw std::runtime_error("stall_server.py did not start: " + line);
    }
    m_port = static_cast<uint16_t>(port);
}

std::vector<std::string> MisbehavingHttpServer::ranges() const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(m_dir / "ranges", ec)) return lines;
    std::string text = readFile(m_dir / "ranges");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string MisbehavingHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

}  // namespace qvtest
