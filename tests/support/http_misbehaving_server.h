// tests/support/stall_server.py on loopback, for the HTTP answers nginx does not give:
// a body that stops arriving mid-way (kStall) and a body whose end is the connection's
// close, with no length and no chunking (kNoLength), the headers and then nothing (kHeadersOnly),
// the body a byte every 50 ms (kTrickle), and ranged answers of which the first is cut
// half-way by a close (kCutOnce, which logs each request's Range header), and ranged answers
// sent a byte a second (kDrip, which logs each Range header as the request arrives). Stopped on
// destruction; create it on a thread that outlives it (see ChildProcess).
#pragma once

#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

class MisbehavingHttpServer {
public:
    enum Mode { kStall, kNoLength, kHeadersOnly, kTrickle, kCutOnce, kDrip };

    // Throws std::runtime_error when the script does not come up.
    explicit MisbehavingHttpServer(Mode mode, size_t bodySize = 1000);
    ~MisbehavingHttpServer() { m_process.stop(); }

    uint16_t port() const { return m_port; }
    std::string url(const std::string& path = "file") const;
    // The body bytes the server sends (all of them in kNoLength, the first ones in kStall).
    const std::string& body() const { return m_body; }
    // The Range headers received so far, in order (kCutOnce, kDrip).
    std::vector<std::string> ranges() const;

private:
    TempDir m_dir;
    ChildProcess m_process;
    uint16_t m_port = 0;
    std::string m_body;
};

}  // namespace qvtest
