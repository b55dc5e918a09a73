#include "updater/language_manager.h"

#include "platform/ini_file.h"
#include "platform/text_codec.h"
#include "updater/error_trace.h"

namespace qv {
namespace {

// Lower-cases A to Z, turns '/' into '\' and cuts at `maxUnits`: the form in which table
// entries are stored and paths are compared with them.
std::u16string NormalizeLanguagePath(std::u16string_view text, std::size_t maxUnits) {
    std::u16string out(text.substr(0, maxUnits));
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c + (u'a' - u'A'));
        } else if (c == u'/') {
            c = u'\\';
        }
    }
    return out;
}

// The separators of the standard wide-stream word extraction in the C locale.
bool IsWordSeparator(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool CodeKey(const char* code, std::u16string& key) {
    return code != nullptr && Utf8ToUtf16(code, key);
}

}  // namespace

int LanguageManager::SetPathTable(const char* paths, const char* code) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::u16string key, text;
    if (!CodeKey(code, key) || paths == nullptr || !Utf8ToUtf16(paths, text)) {
        return kQVUpdaterBadArgument;
    }
    if (text.empty()) return kQVUpdaterOk;
    std::vector<std::u16string> list;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsWordSeparator(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !IsWordSeparator(text[pos])) ++pos;
        if (pos > start) {
            list.push_back(NormalizeLanguagePath(
                std::u16string_view(text).substr(start, pos - start), kMaxPathUnits));
        }
    }
    // The first table of a language stays in force, and registering it again must not
    // undo a deselection.
    m_paths.try_emplace(key, std::move(list));
    m_excluded.try_emplace(key, false);
    return kQVUpdaterOk;
}

int LanguageManager::Select(const char* code, bool* wasExcluded) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::u16string key;
    if (!CodeKey(code, key) || wasExcluded == nullptr) return kQVUpdaterBadArgument;
    *wasExcluded = false;
    const auto it = m_excluded.find(key);
    if (it != m_excluded.end()) {
        *wasExcluded = it->second;
        it->second = false;
    }
    return kQVUpdaterOk;
}

int LanguageManager::Deselect(const char* code) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::u16string key;
    if (!CodeKey(code, key)) return kQVUpdaterBadArgument;
    const auto it = m_excluded.find(key);
    if (it != m_excluded.end()) it->second = true;
    return kQVUpdaterOk;
}

int LanguageManager::ReadLangFileCheck(const Folder& folder, std::string_view name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_check.clear();
    IniFile ini;
    if (!folder.Valid() || !ini.LoadIn(folder, name)) ini.Parse({});
    for (const auto& [key, excluded] : m_excluded) {
        (void)excluded;
        std::string code;
        if (!Utf16ToUtf8(key, code)) continue;
        m_check.emplace(key, ini.GetInt("LangFileCheck", code, 0) != 0);
    }
    return kQVUpdaterOk;
}

void LanguageManager::ClearCheckFlags() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_check.clear();
}

bool LanguageManager::HasLanguages() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_excluded.empty();
}

bool LanguageManager::Flag(const char* code, LanguageFlags which) const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::u16string key;
    if (!CodeKey(code, key)) return false;
    const auto& flags = which == LanguageFlags::Excluded ? m_excluded : m_check;
    const auto it = flags.find(key);
    return it != flags.end() && it->second;
}

std::vector<std::string> LanguageManager::PathTable(const char* code) const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> out;
    std::u16string key;
    if (!CodeKey(code, key)) return out;
    const auto it = m_paths.find(key);
    if (it == m_paths.end()) return out;
    for (const auto& entry : it->second) {
        std::string utf8;
        // A cut at 259 units may split a surrogate pair; such an entry has no UTF-8 form.
        if (!Utf16ToUtf8(entry, utf8)) utf8.clear();
        out.push_back(std::move(utf8));
    }
    return out;
}

bool LanguageManager::IsLanguageFile(std::string_view path, LanguageFlags which) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto& flags = which == LanguageFlags::Excluded ? m_excluded : m_check;
    std::u16string wide;
    bool converted = false;
    std::u16string normalized;
    for (const auto& [code, set] : flags) {
        if (!set) continue;
        const auto table = m_paths.find(code);
        if (table == m_paths.end() || table->second.empty()) continue;
        if (!converted) {
            if (!Utf8ToUtf16(path, wide)) return false;
            normalized = NormalizeLanguagePath(wide, kMaxPathUnits);
            converted = true;
        }
        for (const auto& entry : table->second) {
            if (normalized.find(entry) != std::u16string::npos) return true;
        }
    }
    return false;
}

int DeselectLanguageFiles(const LanguageManager& languages,
                          const std::vector<std::string>& torrentFilePaths,
                          const std::function<int(const std::string& path)>& deselectFile) {
    for (const std::string& path : torrentFilePaths) {
        const std::size_t first = path.find('/');
        const std::size_t second =
            first == std::string::npos ? std::string::npos : path.find('/', first + 1);
        if (second == std::string::npos) return kQVUpdaterTorrentRefused;
        if (languages.HasLanguages() &&
            languages.IsLanguageFile(std::string_view(path).substr(second + 1),
                                     LanguageFlags::Excluded)) {
            const int rc = deselectFile ? deselectFile(path) : kQVUpdaterBadArgument;
            if (rc != kQVUpdaterOk) return rc;
        }
    }
    return kQVUpdaterOk;
}

int SelectLangCode(LanguageManager& languages, ErrorTrace& trace, const char* code,
                   const std::function<int(const char* code)>& writeLangFileCheck) {
    if (code == nullptr || *code == '\0') return kQVUpdaterBadArgument;
    bool wasExcluded = false;
    const int rc = trace.RunStep(steps::SLC, [&] { return languages.Select(code, &wasExcluded); });
    if (rc != kQVUpdaterOk || !wasExcluded) return rc;
    const int written = trace.RunStep(steps::WVIL, [&] {
        return writeLangFileCheck ? writeLangFileCheck(code) : kQVUpdaterBadArgument;
    });
    // A selection whose check flag was not written stays undone, so that asking again writes it.
    if (written != kQVUpdaterOk) languages.Deselect(code);
    return written;
}

int SetL10NPathTable(LanguageManager& languages, ErrorTrace& trace, const char* code,
                     const char* paths) {
    if (code == nullptr || *code == '\0' || paths == nullptr) return kQVUpdaterBadArgument;
    return trace.RunStep(steps::SLP, [&] { return languages.SetPathTable(paths, code); });
}

}  // namespace qv
