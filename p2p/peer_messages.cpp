/*
 * Turns peer-wire messages into bytes and back. Apart from the handshake, each message starts with
 * a four-byte length that counts what follows it, and the caller's buffer must have room for all
 * that a writer puts there. The readers take one whole packet, prefix included, and hand back
 * pointers into it, so the packet must outlive the result.
 */
#include "p2p/peer_messages.h"

#include <cstring>

namespace qv {

namespace peerwire {

void WriteHandshake(char* out, const uint8_t* infoHash, const uint8_t* peerId) {
    out[0] = 19;
    std::memcpy(out + 1, kProtocolName, 19);
    std::memset(out + 20, 0, 8);
    std::memcpy(out + 28, infoHash, 20);
    std::memcpy(out + 48, peerId, 20);
}

void WriteKeepAlive(char* out) { PutU32(out, 0); }

void WriteState(char* out, uint8_t id) {
    PutU32(out, 1);
    out[4] = static_cast<char>(id);
}

void WriteHave(char* out, int32_t index) {
    PutU32(out, 5);
    out[4] = static_cast<char>(kHave);
    PutU32(out + 5, static_cast<uint32_t>(index));
}

// Writes five bytes only; the map must follow. A 10-byte map gives a prefix of 11, the id
// included.
void WriteBitfieldHeader(char* out, int32_t byteLength) {
    PutU32(out, static_cast<uint32_t>(byteLength) + 1);
    out[4] = static_cast<char>(kBitfield);
}

// The prefix of 13 is the id and three four-byte fields, 17 bytes with the prefix itself.
void WriteRange(char* out, uint8_t id, int32_t index, int32_t begin, int32_t length) {
    PutU32(out, 13);
    out[4] = static_cast<char>(id);
    PutU32(out + 5, static_cast<uint32_t>(index));
    PutU32(out + 9, static_cast<uint32_t>(begin));
    PutU32(out + 13, static_cast<uint32_t>(length));
}

// The block is sent after these 13 bytes: 16,384 bytes of data give a prefix of 16,393.
void WritePieceHeader(char* out, int32_t index, int32_t begin, int32_t dataLength) {
    PutU32(out, static_cast<uint32_t>(dataLength) + 9);
    out[4] = static_cast<char>(kPiece);
    PutU32(out + 5, static_cast<uint32_t>(index));
    PutU32(out + 9, static_cast<uint32_t>(begin));
}

int ReadHandshake(const char* packet, int32_t length, const uint8_t** infoHash,
                  const uint8_t** peerId) {
    // The eight reserved bytes are not looked at, so a peer that sets bits there still passes. The
    // info hash is not compared here, and on -1 the outputs are left untouched.
    if (packet == nullptr || length != kHandshakeLength || packet[0] != 19 ||
        std::memcmp(packet + 1, kProtocolName, 19) != 0) {
        return -1;
    }
    *infoHash = reinterpret_cast<const uint8_t*>(packet + 28);
    *peerId = reinterpret_cast<const uint8_t*>(packet + 48);
    return 0;
}

ReadResult ReadMessage(const char* packet, int32_t length, Message* out) {
    *out = Message{};
    // A keep-alive has no id byte, so it must return before packet[4] is read.
    if (length == kHeaderLength) {
        out->keepAlive = true;
        return ReadResult::kOk;
    }
    out->id = static_cast<uint8_t>(packet[4]);
    // A wire value of 2^31 or more comes out negative, and no range is checked here.
    auto field = [packet](int at) { return static_cast<int32_t>(GetU32(packet + at)); };
    switch (out->id) {
    case kChoke:
    case kUnchoke:
    case kInterested:
    case kNotInterested:
        return length == kStateLength ? ReadResult::kOk : ReadResult::kBadLength;
    case kHave:
        if (length != kHaveLength) return ReadResult::kBadLength;
        out->index = field(5);
        return ReadResult::kOk;
    case kBitfield:
        out->data = packet + 5;
        out->dataLength = length - 5;
        return ReadResult::kOk;
    case kRequest:
    case kCancel:
        if (length != kRangeLength) return ReadResult::kBadLength;
        out->index = field(5);
        out->begin = field(9);
        out->length = field(13);
        return ReadResult::kOk;
    case kPiece:
        // A piece with no data is refused too, so dataLength is at least 1 on kOk.
        if (length <= kPieceHeaderLength) return ReadResult::kBadLength;
        out->index = field(5);
        out->begin = field(9);
        out->data = packet + kPieceHeaderLength;
        out->dataLength = length - kPieceHeaderLength;
        out->length = out->dataLength;
        return ReadResult::kOk;
    default:
        return ReadResult::kUnknownId;
    }
}

}  // namespace peerwire

}  // namespace qv
