// Test helpers for the delta decoder. A small VCDIFF writer for hand-built test deltas: explicit-size instructions only, each
// COPY with the address mode and raw address field the test chooses, so that refusals and
// corner cases can be expressed exactly. Also writes the 'S' extension (interleaved
// sections, Adler-32 window checksum).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/vcdiff_decoder.h"

namespace vcdifftest {

struct Inst {
    enum Type { kAdd, kRun, kCopy } type;
    std::uint64_t size;
    std::string data;            // ADD: the bytes; RUN: one byte
    unsigned mode = 0;           // COPY: 0 self, 1 here, 2..5 near, 6..8 same
    std::uint64_t addrField = 0; // COPY: the encoded address (a byte for same modes)
    bool omitPayload = false;    // write no data or address for this instruction
};

inline Inst Add(std::string bytes) {
    const std::uint64_t n = bytes.size();
    return Inst{Inst::kAdd, n, std::move(bytes)};
}
inline Inst RunOf(std::uint64_t size, char byte) { return Inst{Inst::kRun, size, std::string(1, byte)}; }
inline Inst Copy(std::uint64_t size, std::uint64_t address, unsigned mode = 0) {
    return Inst{Inst::kCopy, size, {}, mode, address};
}

struct Window {
    bool source = false;
    std::uint64_t segmentLength = 0;
    std::uint64_t segmentPosition = 0;
    std::vector<Inst> insts;
    std::optional<std::uint64_t> targetLength;  // default: the sum of the sizes
    std::optional<std::uint32_t> checksum;      // writes the checksum bit and value
    std::uint8_t extraIndicator = 0;            // more window indicator bits
    std::uint8_t deltaIndicator = 0;
    std::int64_t deltaLengthAdjust = 0;
    std::string trailingData;                   // bytes appended to the data section
    std::string trailingAddr;                   // bytes appended to the address section
};

struct Delta {
    std::uint8_t version = 0;       // 0 or 'S'
    std::uint8_t headerIndicator = 0;
    std::string appHeader;          // written when headerIndicator has 0x04
    bool interleaved = false;       // 'S' layout: everything in the instruction section
    std::vector<Window> windows;
};

std::string Varint(std::uint64_t value);
// The window checksum of the 'S' extension: Adler-32 with both sums starting at 0.
std::uint32_t Adler32(const std::string& data);
std::string Encode(const Delta& delta);

// Decodes with VcdiffDecoder from a source file in a temp folder into a file, feeding the
// delta whole, one byte at a time or in random pieces of 1 to 97 bytes (from seed). Every
// piece is copied into a buffer of exactly its size, so a read past a piece's end shows
// under the address sanitizer.
enum class Feed { kWhole, kByteByByte, kRandomChunks };
const char* FeedName(Feed feed);

struct Outcome {
    bool ok = false;
    qv::VcdiffError error = qv::VcdiffError::kNone;
    std::string message;
    std::string output;
};

Outcome Decode(const std::string& source, const std::string& delta, Feed feed,
               std::uint64_t seed = 1, const qv::VcdiffLimits& limits = {});

}  // namespace vcdifftest
