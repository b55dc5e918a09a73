// The detail a torrent keeps with its first error: the system error code (an errno, an
// HTTP status or a transfer result, as the writer says), the failing file or piece as text,
// and the remote IPv4 address as "%08x" of its network-order value read little-endian
// (10.0.0.1 reads "0100000a"), the form the updater's error texts carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class TorrentErrorDetail {
public:
    // The text is cut to this many UTF-16 code units (a 1024-unit field with its zero),
    // never inside a character.
    static constexpr std::size_t kMaxTextUnits = 1023;

    void Clear();
    int SetText(const char* text);  // UTF-8; -1 for null
    int SetAddress(const char* dottedIpv4);  // -1 for null
    std::unique_ptr<TorrentErrorDetail> Copy() const;

    uint32_t m_systemError = 0;
    std::string m_text;     // UTF-8
    std::string m_address;  // 8 hex digits, or empty
};

// True when the detail's system error is an errno: the engine's file errors (disk full, in
// use, create, open, read, write) keep the failing call's; a web seed's detail holds an HTTP
// status or a transfer result instead.
bool HoldsErrno(int engineCode, const TorrentErrorDetail& detail);
// The system's words for that errno ("No space left on device"); empty where there is none.
std::string SystemErrorWords(int engineCode, const TorrentErrorDetail& detail);

}  // namespace qv
