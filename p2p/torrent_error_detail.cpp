#include "p2p/torrent_error_detail.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "p2p/engine_result.h"

namespace qv {

namespace {

// Length in bytes of the longest prefix of the UTF-8 text that takes at most maxUnits
// UTF-16 code units and ends on a character boundary.
std::size_t PrefixWithinUnits(std::string_view text, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        std::size_t need = len == 4 ? 2 : 1;
        if (units + need > maxUnits || i + len > text.size()) {
            break;
        }
        units += need;
        i += len;
    }
    return i;
}

}  // namespace

void TorrentErrorDetail::Clear() {
    m_systemError = 0;
    m_text.clear();
    m_address.clear();
}

int TorrentErrorDetail::SetText(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    std::string_view view(text);
    m_text.assign(view.substr(0, PrefixWithinUnits(view, kMaxTextUnits)));
    return 0;
}

int TorrentErrorDetail::SetAddress(const char* dottedIpv4) {
    if (dottedIpv4 == nullptr) {
        return -1;
    }
    // inet_addr's value is in network order; printing it as a host integer gives the
    // little-endian reading of the address bytes that the updater's texts expect.
    uint32_t value = ::inet_addr(dottedIpv4);
    uint8_t b[4];
    std::memcpy(b, &value, 4);
    uint32_t littleEndian = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                            uint32_t{b[3]} << 24;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", littleEndian);
    m_address = text;
    return 0;
}

std::unique_ptr<TorrentErrorDetail> TorrentErrorDetail::Copy() const {
    return std::make_unique<TorrentErrorDetail>(*this);
}

bool HoldsErrno(int engineCode, const TorrentErrorDetail& detail) {
    return engineCode >= engine_result::kDiskFull && engineCode <= engine_result::kWriteFailed &&
           detail.m_systemError > 0;
}

std::string SystemErrorWords(int engineCode, const TorrentErrorDetail& detail) {
    if (!HoldsErrno(engineCode, detail)) {
        return {};
    }
    return std::generic_category().message(static_cast<int>(detail.m_systemError));
}

}  // namespace qv
