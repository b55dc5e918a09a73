#include "common/util/names.h"

namespace qv {
namespace {

bool IsAsciiWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool IsPlainName(std::string_view name, std::size_t maxBytes) {
    if (name.empty() || name.size() > maxBytes || name == "." || name == "..") return false;
    for (char c : name) {
        if (!IsAsciiWordChar(c) && c != '.' && c != '-') return false;
    }
    return true;
}

bool IsOptionName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!IsAsciiWordChar(c)) return false;
    }
    return true;
}

bool IsHostAndPort(std::string_view text) {
    // The launcher's address field holds 255 characters.
    if (text.size() > 255) return false;
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    // A leading '-' could be read as an option by a program the host is handed to.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
        if (!IsAsciiWordChar(c) && c != '.' && c != '-') return false;
    }
    if (colon == std::string_view::npos) return true;
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::string CutUtf8ToBytes(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return std::string(utf8);
    std::size_t end = maxBytes;
    // Back to the start of the character the cut would split.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return std::string(utf8.substr(0, end));
}

}  // namespace qv
