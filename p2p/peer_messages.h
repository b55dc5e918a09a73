// The BitTorrent peer-wire messages as bytes: the 68-byte handshake and the length-prefixed
// messages 0 to 8 with their keep-alive, all big-endian. Writers fill a caller's buffer of
// the exact size; readers take a whole framed packet (length prefix included) and check
// that its length is exactly what the id's layout needs before reading a field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

namespace peerwire {

constexpr int32_t kHandshakeLength = 68;
constexpr char kProtocolName[] = "BitTorrent protocol";  // 19 bytes, after the byte 19
constexpr int32_t kHeaderLength = 4;                    // the length prefix
constexpr int32_t kStateLength = 5;                     // choke .. not interested
constexpr int32_t kHaveLength = 9;
constexpr int32_t kRangeLength = 17;                    // request and cancel
constexpr int32_t kPieceHeaderLength = 13;              // piece, before its data
// The largest block a peer may ask for or send; a larger request closes the connection,
// so a piece message never needs more than this plus its header.
constexpr int32_t kMaxBlockLength = 128 * 1024;

enum MessageId : uint8_t {
    kChoke = 0,
    kUnchoke = 1,
    kInterested = 2,
    kNotInterested = 3,
    kHave = 4,
    kBitfield = 5,
    kRequest = 6,
    kPiece = 7,
    kCancel = 8,
};

inline void PutU32(char* out, uint32_t value) {
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

inline uint32_t GetU32(const char* in) {
    auto b = [in](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Writers; out has room for the message's full length.
void WriteHandshake(char* out, const uint8_t* infoHash, const uint8_t* peerId);
void WriteKeepAlive(char* out);
void WriteState(char* out, uint8_t id);
void WriteHave(char* out, int32_t index);
void WriteBitfieldHeader(char* out, int32_t byteLength);  // the bytes follow at 5
void WriteRange(char* out, uint8_t id, int32_t index, int32_t begin, int32_t length);
void WritePieceHeader(char* out, int32_t index, int32_t begin, int32_t dataLength);  // data at 13

// A received handshake: 0 with the fields pointing into the packet, -1 when it is not a
// 68-byte handshake of this protocol (reserved bytes are not looked at).
int ReadHandshake(const char* packet, int32_t length, const uint8_t** infoHash,
                  const uint8_t** peerId);

// What a framed message says. For have, index; for request and cancel, index, begin and
// length; for piece, index, begin, the data and its length; for bitfield the bytes.
struct Message {
    bool keepAlive = false;
    uint8_t id = 0;
    int32_t index = 0;
    int32_t begin = 0;
    int32_t length = 0;
    const char* data = nullptr;
    int32_t dataLength = 0;
};

enum class ReadResult {
    kOk,
    kUnknownId,    // an id above 8
    kBadLength,    // a fixed-size message of any other length, or a piece without data
};

// packet holds the length prefix and exactly the payload it announces.
ReadResult ReadMessage(const char* packet, int32_t length, Message* out);

}  // namespace peerwire

}  // namespace qv
