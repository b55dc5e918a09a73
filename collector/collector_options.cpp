#include "collector/collector_options.h"

#include <cstdlib>

#include "common/util/names.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace qv::collector {

namespace {

// The value behind name: from the first double quote after it up to a stop character or
// the end, at most maxUnits UTF-16 units.
std::string OptionValue(std::string_view text, std::string_view name, std::string_view stops,
                        std::size_t maxUnits) {
    const std::size_t at = text.find(name);
    if (at == std::string_view::npos) return {};
    const std::size_t quote = text.find('"', at + name.size());
    if (quote == std::string_view::npos) return {};
    std::string_view rest = text.substr(quote + 1);
    const std::size_t stop = rest.find_first_of(stops);
    if (stop != std::string_view::npos) rest = rest.substr(0, stop);
    return CutToUtf16Units(rest, maxUnits);
}

}  // namespace

bool IsHttpUrl(std::string_view text) {
    const auto starts = [&](std::string_view p) {
        return text.size() >= p.size() && EqualsNoCaseAscii(text.substr(0, p.size()), p);
    };
    return starts("http://") || starts("https://");
}

std::string HostOfAddress(std::string_view address) {
    if (!IsHttpUrl(address)) return std::string(address);
    std::string_view rest = address.substr(address.find("//") + 2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

std::string JoinErrorLines(std::string_view text) {
    std::string joined;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", i);
        const std::string_view piece = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (!piece.empty()) {
            joined.append(piece);
            joined.append("\r\n");
        }
        if (end == std::string_view::npos) break;
        i = text.find_first_not_of("\r\n", end);
        if (i == std::string_view::npos) break;
    }
    std::string cut = CutToUtf16Units(joined, kMaxErrorUnits);
    // A cut between a line's CR and LF would leave a lone CR, which no line end is.
    if (!cut.empty() && cut.back() == '\r') cut.pop_back();
    return cut;
}

CollectorOptions ParseCollectorCommandLine(std::string_view text) {
    CollectorOptions o;
    const std::string id = OptionValue(text, "GameID", "\"", kMaxIdUnits);
    if (IsPlainName(id)) o.gameId = id;
    o.globalVersion = std::atoi(OptionValue(text, "GlobalVersion", "\"", kMaxVersionUnits).c_str());
    o.updateServer = OptionValue(text, "UpdateSvrAddr", "\":", kMaxAddressUnits);
    // A repository written as a URL is used whole; a bare host keeps the text before a colon.
    const std::string repositoryUrl = OptionValue(text, "RepositorySvrAddr", "\"", kMaxRepositoryUrlBytes);
    if (IsHttpUrl(repositoryUrl)) {
        o.repositoryServer = repositoryUrl;
    } else {
        o.repositoryServer = OptionValue(text, "RepositorySvrAddr", "\":", kMaxAddressUnits);
    }
    // The error text runs to the end of the command text; the last character copied (the
    // closing quote in a well-formed text) is dropped.
    std::string error = OptionValue(text, "ErrorMsg", "", kMaxErrorUnits);
    if (!error.empty()) error = CutUtf8ToBytes(error, error.size() - 1);
    // The text came through BuildCommandText, which wrote its double quotes escaped.
    o.errorText = JoinErrorLines(UnescapeQuotedValue(error));
    return o;
}

}  // namespace qv::collector
