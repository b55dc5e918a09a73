// The crash-mail tests' mail server: the aiosmtpd sink (tests/smtp_sink.py, its path in
// QV_SMTP_SINK) on a free loopback port, storing each message and its parts in a folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

namespace qvtest {

class SmtpSink {
public:
    // hold: the server answers a message only once release() was called.
    explicit SmtpSink(bool hold = false) : m_port(freeLoopbackPort()) {
        std::vector<std::string> argv = {"/usr/bin/python3", QV_SMTP_SINK, std::to_string(m_port), m_dir.path().string()};
        if (hold) argv.push_back("--hold");
        m_process.start(argv);
        m_ready = waitFor([this] { return std::filesystem::exists(m_dir / "ready"); });
    }
    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    std::filesystem::path file(const std::string& name) const { return m_dir / name; }
    void release() const { writeFile(m_dir / "release", ""); }

private:
    TempDir m_dir;
    int m_port;
    ChildProcess m_process;
    bool m_ready = false;
};

}  // namespace qvtest
