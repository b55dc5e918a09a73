/*
 * Turns packet fields into bytes and back, and answers the questions a session asks about files on
 * disk. PacketBuilder collects fields behind a two-byte gap that Finish fills with the length. On
 * the receiving side Feed appends stream bytes, Next cuts off one packet at a time, and
 * PacketParser walks its fields. The file helpers work on descriptors the caller opened and keeps.
 */
#include "gamemodules/v2/patch_packet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <zlib.h>

#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv::v2 {

// Low byte first; bits of v above n bytes are dropped, so raw(0x10005, 2) appends 05 00.
PacketBuilder& PacketBuilder::raw(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
        m_bytes.push_back(static_cast<char>(v >> (8 * i)));
    }
    return *this;
}

PacketBuilder& PacketBuilder::S(std::u16string_view text) {
    for (const char16_t u : text) {
        raw(u, 2);
    }
    return raw(0, 2);
}

bool PacketBuilder::Finish(std::string& out) {
    if (m_bytes.size() > kMaxSendPacket) {
        return false;
    }
    // The length counts its own two bytes: a packet of only a type becomes 03 00 05.
    m_bytes[0] = static_cast<char>(m_bytes.size() & 0xFF);
    m_bytes[1] = static_cast<char>(m_bytes.size() >> 8);
    out = m_bytes;
    return true;
}

bool PacketParser::d(uint32_t& v) {
    if (m_left < 4) {
        return false;
    }
    // The top byte is widened to unsigned first, since 0x80 or more shifted by 24 would not fit an
    // int.
    v = m_p[0] | (m_p[1] << 8) | (m_p[2] << 16) | (static_cast<uint32_t>(m_p[3]) << 24);
    m_p += 4;
    m_left -= 4;
    return true;
}

// On false the units read so far stay consumed and out may hold part of the text.
bool PacketParser::S(std::u16string& out, size_t maxUnits) {
    out.clear();
    while (m_left >= 2) {
        const char16_t u = static_cast<char16_t>(m_p[0] | (m_p[1] << 8));
        m_p += 2;
        m_left -= 2;
        if (u == 0) {
            return true;
        }
        // Tested after the zero, so a text of exactly maxUnits passes: "abc" fits 3, but with 2
        // fails at the c.
        if (out.size() == maxUnits) {
            return false;
        }
        out.push_back(u);
    }
    return false;
}

// Lengths are judged in Next, so a bad one in this data shows only on a later Feed.
bool PacketReceiver::Feed(const char* data, size_t n) {
    m_buffer.append(data, n);
    return !m_bad;
}

bool PacketReceiver::Next(std::string& packet) {
    if (m_bad || m_buffer.size() < 2) {
        return false;
    }
    const size_t length = static_cast<uint8_t>(m_buffer[0]) | (static_cast<uint8_t>(m_buffer[1]) << 8);
    // Checked before waiting for the body: 03 40 announces 16387 and is refused on two bytes.
    // m_bad is never reset.
    if (length < kPacketHeader || length > kMaxReceivePacket) {
        m_bad = true;
        return false;
    }
    if (m_buffer.size() < length) {
        return false;
    }
    packet = m_buffer.substr(0, length);
    m_buffer.erase(0, length);
    return true;
}

// Empties the buffer, so any later packets in it leave with the file data.
std::string PacketReceiver::TakeRest() {
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}

namespace {

bool SizeOf(int fd, uint64_t& size) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace

uint32_t FileCrc32(int fd, uint64_t cut) {
    uint64_t size = 0;
    if (!SizeOf(fd, size)) {
        return 0;
    }
    // A cut of the whole file or more leaves nothing to read, and the CRC stays 0.
    uint64_t left = size > cut ? size - cut : 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char buffer[4096];
    off_t at = 0;
    while (left > 0) {
        const size_t want = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
        const ssize_t got = ::pread(fd, buffer, want, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        crc = crc32(crc, buffer, static_cast<uInt>(got));
        left -= static_cast<uint64_t>(got);
        at += got;
    }
    return static_cast<uint32_t>(crc);
}

bool ReadExeTrailer(int fd, ExeTrailer& trailer, uint64_t* sizeOut) {
    uint64_t size = 0;
    if (!SizeOf(fd, size) || size <= 16) {
        return false;
    }
    unsigned char b[16];
    if (::pread(fd, b, 16, static_cast<off_t>(size - 16)) != 16) {
        return false;
    }
    auto le = [&](int i) {
        return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
    };
    trailer = {le(0), le(4), le(8), le(12)};
    if (sizeOut != nullptr) {
        *sizeOut = size;
    }
    return true;
}

bool ServerPathToLocal(const std::string& gameFolder, std::u16string_view serverPath, std::string& out) {
    std::string utf8;
    // Quotes delimit the paths in the patch library's command line, which has no escape for them.
    if (!Utf16ToUtf8(serverPath, utf8) || utf8.find('"') != std::string::npos) {
        return false;
    }
    // Separators change first so that ".\system\Core.dll" loses its "./" below and SafeJoin sees
    // "system/Core.dll".
    for (char& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    while (utf8.rfind("./", 0) == 0) {
        utf8.erase(0, 2);
    }
    return SafeJoin(gameFolder, utf8, out);
}

}  // namespace qv::v2
