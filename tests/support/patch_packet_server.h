// A scripted patch packet server on loopback for the second game's module. The script is a
// list of steps run in order on the first connection: send bytes (packets, raw file data),
// wait for a client packet of a type, or close. Every client packet is recorded; keep-alive
// packets (type 5) never satisfy a wait for another type.
//
// The port is a setting: 0 picks a free one; the module's default is 2009.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace qvtest {

class PatchPacketServer final : public LoopbackServer {
public:
    static constexpr uint16_t kDefaultPort = 2009;

    explicit PatchPacketServer(uint16_t port = 0);
    ~PatchPacketServer();

    // Script steps (add them before the client connects).
    void send(std::string bytes);
    void expect(uint8_t type);
    void close();
    // Runs call on the server's thread at this point of the script (a test changes the game
    // while a file's data are still to come).
    void call(std::function<void()> call);

    std::vector<std::string> received() const;  // whole client packets, in order
    bool scriptDone() const { return m_done.load(); }
    bool clientClosed() const { return m_clientClosed.load(); }

    // Packet pieces: [u16 length][u8 type][fields].
    static std::string Packet(uint8_t type, const std::string& fields);
    static std::string D(uint32_t v);
    static std::string S(const std::u16string& text);

private:
    struct Step {
        enum Kind { Send, Expect, Close, Call } kind;
        std::string bytes;
        uint8_t type = 0;
        std::function<void()> call{};
    };
    void Serve();
    bool ReadPacket(int fd, std::string& pending);

    std::atomic<bool> m_done{false};
    std::atomic<bool> m_clientClosed{false};
    mutable std::mutex m_lock;
    std::vector<Step> m_steps;
    std::vector<std::string> m_received;
};

}  // namespace qvtest
