#include "tests/support/patch_packet_server.h"

#include <sys/socket.h>

#include <cerrno>

namespace qvtest {

PatchPacketServer::PatchPacketServer(uint16_t port) : LoopbackServer(port) {
    Start([this] { Serve(); });
}

PatchPacketServer::~PatchPacketServer() { stop(); }

void PatchPacketServer::send(std::string bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_steps.push_back({Step::Send, std::move(bytes), 0, {}});
}
void PatchPacketServer::expect(uint8_t type) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_steps.push_back({Step::Expect, {}, type, {}});
}
void PatchPacketServer::call(std::function<void()> call) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_steps.push_back({Step::Call, {}, 0, std::move(call)});
}

void PatchPacketServer::close() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_steps.push_back({Step::Close, {}, 0, {}});
}

std::vector<std::string> PatchPacketServer::received() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

// Reads until one whole client packet is in `pending` and records it; false when the
// connection ended.
bool PatchPacketServer::ReadPacket(int fd, std::string& pending) {
    while (true) {
        if (pending.size() >= 2) {
            const size_t length = static_cast<uint8_t>(pending[0]) | (static_cast<uint8_t>(pending[1]) << 8);
            if (length < 3) return false;
            if (pending.size() >= length) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_received.push_back(pending.substr(0, length));
                pending.erase(0, length);
                return true;
            }
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

void PatchPacketServer::Serve() {
    const int fd = AcceptClient();
    if (fd < 0) return;
    std::vector<Step> steps;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        steps = m_steps;
    }
    std::string pending;
    bool open = true;
    for (const Step& step : steps) {
        if (!open || m_stopping.load()) break;
        if (step.kind == Step::Send) {
            open = SendAll(fd, step.bytes);
        } else if (step.kind == Step::Expect) {
            while (open) {
                const size_t before = received().size();
                open = ReadPacket(fd, pending);
                if (open) {
                    const std::string last = received()[before];
                    if (static_cast<uint8_t>(last[2]) == step.type) break;
                }
            }
        } else if (step.kind == Step::Call) {
            step.call();
        } else {
            ::shutdown(fd, SHUT_RDWR);
            open = false;
        }
    }
    m_done.store(true);
    while (open && !m_stopping.load() && ReadPacket(fd, pending)) {
    }
    m_clientClosed.store(true);
    CloseClient(fd);
}

std::string PatchPacketServer::D(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

std::string PatchPacketServer::S(const std::u16string& text) {
    std::string out;
    for (const char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    out.append(2, '\0');
    return out;
}

std::string PatchPacketServer::Packet(uint8_t type, const std::string& fields) {
    const size_t length = 3 + fields.size();
    std::string out;
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(type));
    return out + fields;
}

}  // namespace qvtest
