// The support server of the collector's tests: a python3 capture server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

namespace qv::collector {

namespace fs = std::filesystem;

// The python capture server on loopback; its log holds one JSON line per request.
class CaptureServer {
public:
    CaptureServer(const qvtest::TempDir& dir, int status) : m_log(dir / ("posts-" + std::to_string(status))) {
        const fs::path portFile = dir / ("port-" + std::to_string(status));
        m_child.start({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/collector/tests/capture_server.py",
                       "--port-file", portFile.string(), "--log", m_log.string(), "--status", std::to_string(status)});
        // python3 can take a while to start on a loaded machine.
        EXPECT_TRUE(qvtest::waitFor([&] { return fs::exists(portFile); }));
        m_port = std::stoi(qvtest::readFile(portFile));
    }
    int port() const { return m_port; }
    std::string posts() const { return fs::exists(m_log) ? qvtest::readFile(m_log) : std::string(); }
    const fs::path& log() const { return m_log; }

private:
    qvtest::ChildProcess m_child;
    fs::path m_log;
    int m_port = 0;
};

}  // namespace qv::collector
