// Update languages: which folders of the game hold each language's files (the L10N path
// table), which languages the user left out, and which must be checked by digest at the
// next verification. The manifest comparison holds back the files of excluded languages,
// the torrent steps deselect them, and a language selected again gets its files verified.
//
// Language codes are compared by their UTF-16 code units (case counts). Path-table entries
// are kept as the launcher gave them but with A to Z lowered and '/' turned into '\', at
// most 259 UTF-16 code units each, and match a file path anywhere inside it.
//
// One lock guards the tables and flags: the launcher's thread may select a language or set
// a table while a phase's worker reads them. Every member takes it for its whole run and
// calls no other member while holding it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Folder;

class ErrorTrace;

// Which of the two flag maps a lookup consults.
enum class LanguageFlags {
    Excluded,  // set: the language's files are left out
    Check,     // set: the language's files are verified by digest
};

class LanguageManager {
public:
    static constexpr std::size_t kMaxPathUnits = 259;

    // Registers the language with the white-space separated paths (spaces, tabs, line ends;
    // runs count as one), not excluded. A language registered before keeps its first table
    // and its excluded flag. An empty text registers nothing. kQVUpdaterBadArgument for a
    // null code or text, or text that is not valid UTF-8; else kQVUpdaterOk.
    int SetPathTable(const char* paths, const char* code);
    // A registered language becomes not excluded; *wasExcluded tells whether it was (false
    // for an unregistered code, which changes nothing). kQVUpdaterBadArgument for a null code
    // or out-pointer.
    int Select(const char* code, bool* wasExcluded);
    // A registered language becomes excluded; an unregistered code changes nothing.
    // kQVUpdaterBadArgument for a null code.
    int Deselect(const char* code);
    // Rebuilds the check flags from the [LangFileCheck] section of the version state file,
    // name below the game folder held as folder (reached as Folder reaches a file): for
    // every registered language, its integer key (default 0) is non-zero. A file that is
    // missing or unreadable reads as empty. kQVUpdaterOk.
    int ReadLangFileCheck(const Folder& folder, std::string_view name);
    // Forgets every check flag (the verification asked for has happened).
    void ClearCheckFlags();

    // At least one language is registered.
    bool HasLanguages() const;
    // The language's excluded or check flag; false for an unregistered code.
    bool Flag(const char* code, LanguageFlags which) const;
    // The registered table of a language as UTF-8, empty when unregistered.
    std::vector<std::string> PathTable(const char* code) const;

    // True when the path (UTF-8, '/' or '\' separators) lies in a folder of a language whose
    // flag is set in the chosen map: the path, A to Z lowered, '/' turned into '\' and cut to
    // 259 units, contains one of the language's table entries.
    bool IsLanguageFile(std::string_view path, LanguageFlags which) const;

private:
    mutable std::mutex m_lock;
    std::map<std::u16string, bool> m_excluded;
    std::map<std::u16string, bool> m_check;
    std::map<std::u16string, std::vector<std::u16string>> m_paths;
};

// Same as LanguageManager::IsLanguageFile, in the argument order the phases use.
inline bool IsLanguageFile(std::string_view path, const LanguageManager& languages,
                           LanguageFlags which) {
    return languages.IsLanguageFile(path, which);
}

// The language step of the torrent steps over a torrent's complete file list (paths
// "<torrent name>/<folder>/<rest>"): every entry whose rest belongs to an excluded language
// is handed to deselectFile with its full path. Stops with kQVUpdaterTorrentRefused at the first entry without
// two '/' (the deselections made so far stay), or with the first non-zero result of
// deselectFile (the caller's already mapped code). kQVUpdaterOk otherwise.
int DeselectLanguageFiles(const LanguageManager& languages,
                          const std::vector<std::string>& torrentFilePaths,
                          const std::function<int(const std::string& path)>& deselectFile);

// Body of the export that selects a language, over the pieces it touches. A language that
// was excluded gets its check flag written through writeLangFileCheck (code), under the
// step "WVIL", whose non-zero result is returned with the step left on the trace.
// kQVUpdaterBadArgument for a null or empty code.
int SelectLangCode(LanguageManager& languages, ErrorTrace& trace, const char* code,
                   const std::function<int(const char* code)>& writeLangFileCheck);

// Body of the export that sets a language's path table, under the step "SLP".
// kQVUpdaterBadArgument for a null or empty code or a null text.
int SetL10NPathTable(LanguageManager& languages, ErrorTrace& trace, const char* code,
                     const char* paths);

}  // namespace qv
