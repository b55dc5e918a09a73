// The second game's patch packet protocol: packets are [uint16 total length][uint8 type]
// [fields], little-endian. The client sends at most 8192 bytes and accepts 3 to 16386.
// Fields: 'c' uint8, 'h' uint16, 'd' uint32, 'f' double, 's' 8-bit text + 0, 'S' UTF-16
// text + 0 (two bytes), 'b' raw bytes. Parsing never reads past the packet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::v2 {

inline constexpr size_t kMaxSendPacket = 8192;
inline constexpr size_t kMaxReceivePacket = 16386;
inline constexpr size_t kPacketHeader = 3;

class PacketBuilder {
public:
    explicit PacketBuilder(uint8_t type) { m_bytes.assign(2, '\0'); c(type); }
    PacketBuilder& c(uint32_t v) { m_bytes.push_back(static_cast<char>(v)); return *this; }
    PacketBuilder& h(uint32_t v) { return raw(v, 2); }
    PacketBuilder& d(uint32_t v) { return raw(v, 4); }
    PacketBuilder& s(std::string_view text) { m_bytes += text; m_bytes.push_back('\0'); return *this; }
    PacketBuilder& S(std::u16string_view text);
    // The packet, or false when it would be over 8192 bytes.
    bool Finish(std::string& out);

private:
    PacketBuilder& raw(uint32_t v, int n);
    std::string m_bytes;
};

// Reads the fields of one packet (after the type).
class PacketParser {
public:
    PacketParser(const uint8_t* fields, size_t size) : m_p(fields), m_left(size) {}
    bool d(uint32_t& v);
    // A UTF-16 text of at most maxUnits units before its zero; false when the packet ends
    // before the zero or the text is longer.
    bool S(std::u16string& out, size_t maxUnits);

private:
    const uint8_t* m_p;
    size_t m_left;
};

// Collects packets from a byte stream; keeps a partial packet across reads.
class PacketReceiver {
public:
    // Appends bytes; false when a packet announces fewer than 3 or more than 16386 bytes.
    bool Feed(const char* data, size_t n);
    // Takes the next whole packet (its full bytes); false when none is whole yet.
    bool Next(std::string& packet);
    // Bytes received beyond the packets taken (raw file data that follows a command).
    std::string TakeRest();

private:
    std::string m_buffer;
    bool m_bad = false;
};

// CRC-32 (zlib's) of the open file fd without its last `cut` bytes, read from its start
// (pread: its position is kept); 0 when it cannot be read.
uint32_t FileCrc32(int fd, uint64_t cut);

// The last 16 bytes of a program file: version, a second value, the CRC-32 of the file
// without its last 20 bytes, unused. False for files of 16 bytes or less.
struct ExeTrailer {
    uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
};
// fd: the open program file (pread: its position is kept).
bool ReadExeTrailer(int fd, ExeTrailer& trailer, uint64_t* size = nullptr);

// A path from the server (".\a\b", "a\b" or "a/b") as an absolute path under the game
// folder; false when it would leave the folder or holds a quote.
bool ServerPathToLocal(const std::string& gameFolder, std::u16string_view serverPath, std::string& out);

}  // namespace qv::v2
