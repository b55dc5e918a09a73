// HostSurvey's start-up values, read from the command text the launcher writes:
//   /GameID:"%s" /GlobalVersion:"%d" /UpdateSvrAddr:"%s" /RepositorySvrAddr:"%s" /ErrorMsg:"%s"
// Each option is found by its name anywhere in the text (case-sensitive) and its value is
// copied from the first double quote behind the name. Limits count UTF-16 units and never
// split a character.
#pragma once

#include <string>
#include <string_view>

#include "platform/text_codec.h"

namespace qv::collector {

inline constexpr std::size_t kMaxIdUnits = 50;
inline constexpr std::size_t kMaxVersionUnits = 10;
inline constexpr std::size_t kMaxAddressUnits = 50;
// A repository given as a URL is kept whole, up to this many bytes.
inline constexpr std::size_t kMaxRepositoryUrlBytes = 258;
inline constexpr std::size_t kMaxErrorUnits = 400;

struct CollectorOptions {
    std::string gameId;            // empty unless a plain name
    int globalVersion = 0;
    std::string updateServer;      // host only (the text before a colon)
    std::string repositoryServer;  // a host, or a whole http(s) URL
    std::string errorText;         // lines each ended by CRLF
};

// Parses the canonical command text.
CollectorOptions ParseCollectorCommandLine(std::string_view text);

// Splits at every run of CR and LF, drops empty pieces, and joins the pieces each followed
// by CRLF; the result is cut at kMaxErrorUnits.
std::string JoinErrorLines(std::string_view text);

// True for http:// or https:// (any case) at the start.
bool IsHttpUrl(std::string_view text);
// The host of an http(s) URL, or the text itself when it is no URL.
std::string HostOfAddress(std::string_view address);


}  // namespace qv::collector
