// The small XML documents some update-server answers carry: GameInfoXml holds the post
// page, the game's language arguments and pack paths and the content-level settings (kinds
// 0 to 3) and answers lookups; FullDownloadInfo reads the installer description. Parse
// problems never stop the launcher: the error code and text are kept for the debug log and
// lookups answer from what was read. User-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The largest game-info or installer text read: what one update-server answer frame carries.
constexpr std::size_t kMaxGameInfoBytes = 64 * 1024;

enum GameInfoKind : int {
    kInfoPostPage = 0,         // "post_page_url" (or "postpage")
    kInfoLanguageArgument = 1, // "game_language_argument" (and the extra elements below)
    kInfoLanguagePak = 2,      // "game_language_pak"
    kInfoLevelUpdate = 3,      // "game_level_update"
};
constexpr int kGameInfoKinds = 4;

enum GameInfoError : int {
    kInfoOk = 0,
    kInfoSyntax = 1,     // the text is not well-formed XML, or is past a bound (size, nesting, attributes)
    kInfoNoRoot = 2,     // the kind's element is missing
    kInfoNoChild = 3,    // the kind's element has no child element
};

struct DeleteEntry {
    int kind = 0;  // 1 file, 2 folder, 3 URL, 0 any other element
    std::string path;
};

// Ordered name/value list that keeps duplicates; lookups take the first.
using InfoMap = std::vector<std::pair<std::string, std::string>>;

class GameInfoXml {
public:
    // Sets the kind's text and parses it. Everything earlier read from that kind is
    // forgotten first (for kind 1 also the delete list, region pairs, check flag, limits and
    // convert values), so a re-sent answer never mixes with an old one.
    void SetText(int kind, std::string text);
    // Parses the kind's stored text again (see SetText for what is forgotten).
    void Parse(int kind);

    // The child value of the lower-cased key when the text holds "xml", else the raw text.
    std::string GetText(int kind, std::string_view key) const;
    // The attribute value of the lower-cased key when the text holds "xml", else empty.
    std::string Lookup(int kind, std::string_view key) const;
    bool IsLevelOptionOn(std::string_view key) const;
    int GetLevelOptionInt(std::string_view key) const;

    int ErrorCode() const { return m_errorCode; }
    const std::string& ErrorText() const { return m_errorText; }

    const std::vector<DeleteEntry>& DeleteList() const { return m_deleteList; }
    const std::string& RegionFormat() const { return m_regionFormat; }
    const InfoMap& RegionPairs() const { return m_regionPairs; }
    int CheckBeforeRun() const { return m_checkBeforeRun; }
    std::int64_t UploadLimit() const { return m_uploadLimit; }
    std::int64_t DownloadLimit() const { return m_downloadLimit; }
    std::int64_t HttpDownloadLimit() const { return m_httpDownloadLimit; }
    const std::string& ConvertGameId() const { return m_convertGameId; }
    const std::string& ConvertUrl() const { return m_convertUrl; }
    int ConvertRedirect() const { return m_convertRedirect; }

private:
    struct KindData {
        std::string raw;
        InfoMap attributes;
        InfoMap children;
    };
    void ResetKind(int kind);
    KindData m_kinds[kGameInfoKinds];
    int m_errorCode = 0;
    std::string m_errorText;
    std::vector<DeleteEntry> m_deleteList;
    std::string m_regionFormat;
    InfoMap m_regionPairs;
    int m_checkBeforeRun = 1;
    std::int64_t m_uploadLimit = -1;
    std::int64_t m_downloadLimit = -1;
    std::int64_t m_httpDownloadLimit = -1;
    std::string m_convertGameId;
    std::string m_convertUrl;
    int m_convertRedirect = 0;
};

class FullDownloadInfo {
public:
    struct Entry {
        std::string gameId;
        std::string registryPath;
        std::string registryValue;
        std::string urls;  // joined by ";"
    };
    enum Result : int {
        kOk = 0,
        kEmpty = 1,
        kNotXml = 2,
        kParseError = 3,
        kNoRoot = 4,
        kNoChild = 5,
        kNoName = 7,
        kOtherElement = 8,
        kBadType = 9,
        kNoSourceGame = 10,
    };
    // gameId: the GameID option, which the install entry takes.
    int Load(std::string text, std::string_view gameId);
    // 1 convert, 0 install, 2 nothing to install.
    int GetKind() const;
    const Entry& Install() const { return m_entries[0]; }
    const Entry& Convert() const { return m_entries[1]; }
    int Mode() const { return m_mode; }
    void SetMode(int mode) { m_mode = mode; }
    const std::string& ErrorText() const { return m_errorText; }

private:
    std::string m_raw;
    int m_mode = 0;
    Entry m_entries[2];
    std::string m_errorText;
};

}  // namespace qv
