// The older update server that the updater wrapper asks for update-method code 5, on
// loopback: the fake update server's framing with the older answers of kinds 3 (game
// information) and 5 (version information), encoded here field by field so a test never
// needs the wrapper's generated messages (a process that loads QVUpdaterWrapper.so must
// not hold a second copy of them). Scripted misbehaviour comes from FakeUpdateServer.
//
// The port is a setting: 0 picks a free one; the older server's default is 27500.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/fake_update_server.h"

namespace qvtest {

// A protocol-buffer message written field by field (proto2 wire format).
class WireMessage {
public:
    WireMessage& text(int field, const std::string& value);
    WireMessage& number(int field, uint64_t value);
    const std::string& bytes() const { return m_bytes; }

private:
    void varint(uint64_t value);
    std::string m_bytes;
};

struct OlderGameInfo {
    std::string gameId;
    std::string repositoryAddress = "127.0.0.1";
    std::string repositoryAddress2;
    std::string updateServerAddress2 = "127.0.0.1";
    std::string exeFileName = "game.bin";
    uint32_t updateMethodCode = 5;
};

struct OlderVersionInfo {
    std::string gameId;
    uint32_t globalVersion = 1;
    uint32_t stepNo = 0;
    uint32_t totalSeparateCount = 0;
};

class OlderUpdateServer : public FakeUpdateServer {
public:
    static constexpr uint16_t kDefaultPort = 27500;
    static constexpr int kGameInfo = 3;
    static constexpr int kVersionInfo = 5;

    explicit OlderUpdateServer(uint16_t port = 0) : FakeUpdateServer("127.0.0.1", port) {}

    static std::string EncodeGameInfo(const OlderGameInfo& info);
    static std::string EncodeVersionInfo(const OlderVersionInfo& info);

    void setGameInfo(const OlderGameInfo& info, int32_t resultCode = 0);
    void setVersionInfo(const OlderVersionInfo& info, int32_t resultCode = 0);
    // An answer frame of the type with these body bytes.
    void setBody(int type, const std::string& body, int32_t resultCode = 0);
};

}  // namespace qvtest
