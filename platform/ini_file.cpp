/*
 * Holds an INI file as a list of lines, each with its own line end, and answers every lookup by
 * scanning that list again. The load methods read the bytes and hand them to Decode, which settles
 * the encoding and lets Parse split the text. Edits touch just the lines concerned, so comments,
 * order and mixed line ends survive until Serialize joins the lines again in the remembered
 * encoding. Section and key names compare without regard to case. The free functions at the end
 * load the file anew for each call.
 */
#include "platform/ini_file.h"

#include <climits>

#include "platform/files_internal.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result points into the caller's text, so it must not outlive that text or a change to it.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// "[name]..." -> name (trimmed); false when the line is no section header.
bool ParseHeader(std::string_view line, std::string_view& name) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return false;
    // The first ']' ends the name and whatever follows is ignored: "[ A ] x" gives "A". An empty
    // "[]" still counts as a header and so ends the section before it.
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    name = Trim(line.substr(1, close - 1));
    return true;
}

// "key=value" -> trimmed key and raw value; false for comments and lines without '='.
bool ParseEntry(std::string_view line, std::string_view& key, std::string_view& value) {
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') return false;
    // The first '=' splits the line, so "a=b=c" is key "a" with value "b=c". A ';' further along
    // belongs to the value, since only a line that starts with one is a comment.
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return false;
    key = Trim(trimmed.substr(0, eq));
    value = trimmed.substr(eq + 1);
    return !key.empty();
}

// Takes off one pair of matching quotes after trimming, and keeps the blanks inside them. Set adds
// no quotes itself, so a caller who needs outer blanks kept must pass the value quoted.
std::string ReadValue(std::string_view raw) {
    std::string_view v = Trim(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

// Refuses names that would not read back as written: the readers trim outer blanks, a ']' would
// end a section name early, a '=' would end a key early, and a key starting with ';' or '[' would
// turn its line into a comment or a header.
bool NameAllowed(std::string_view name, bool section) {
    if (name.empty() || IsBlank(name.front()) || IsBlank(name.back())) return false;
    for (char c : name) {
        if (c == '\r' || c == '\n' || c == '\0' || c == '[') return false;
        if (section ? c == ']' : c == '=') return false;
    }
    if (!section && name.front() == ';') return false;
    return true;
}

bool ValueAllowed(std::string_view value) {
    // The length is given because the set holds a NUL, at which a plain literal would end.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool IniFile::Load(const std::string& path, FileError* error) {
    m_path = path;
    m_held = false;
    std::string data;
    FileError err = FileError::Ok;
    const bool read = ReadWholeFile(path, data, &err, kMaxLoadBytes);
    return Decode(read, data, err, error);
}

bool IniFile::LoadIn(const Folder& base, std::string_view relative, FileError* error, AtName* at) {
    m_path = base.Path() + "/" + std::string(relative);
    // Makes Save refuse: the path is just a name here, and the file is to be written through its
    // folder with SaveIn.
    m_held = true;
    std::string data;
    FileError err = FileError::Ok;
    const bool read = ReadWholeFileIn(base, relative, data, &err, kMaxLoadBytes, at);
    return Decode(read, data, err, error);
}

bool IniFile::LoadFrom(int fd, std::string name, FileError* error) {
    m_path = std::move(name);
    m_held = true;
    std::string data;
    FileError err = FileError::Ok;
    const bool read = fd >= 0 ? files_internal::ReadOpenFile(fd, data, &err, kMaxLoadBytes, true)
                              : (err = FileError::InvalidPath, false);
    // Decode takes NotFound for a missing file and reports success with no lines, which would be
    // wrong for a descriptor that is already open.
    if (!read && err == FileError::NotFound) err = FileError::Io;  // the descriptor was the file
    return Decode(read, data, err, error);
}

// A missing file loads as an empty one, so a first Set can create it. On any other failure the
// lines and encoding of an earlier load stay as they were.
bool IniFile::Decode(bool read, const std::string& data, FileError err, FileError* error) {
    if (!read) {
        if (err == FileError::NotFound) {
            m_lines.clear();
            m_encoding = Encoding::Utf8;
            if (error) *error = FileError::Ok;
            return true;
        }
        if (error) *error = err;
        return false;
    }
    if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
        static_cast<unsigned char>(data[1]) == 0xFE) {
        std::string utf8;
        if (!Utf16LeBytesToUtf8(data, utf8)) {
            if (error) *error = FileError::InvalidPath;
            return false;
        }
        Parse(utf8);
        // Must follow Parse, which resets the encoding to UTF-8.
        m_encoding = Encoding::Utf16LeBom;
    } else {
        Parse(data);
    }
    if (error) *error = FileError::Ok;
    return true;
}

// "a\r\nb" becomes "a" with end "\r\n" and "b" with an empty end. A final newline adds no empty
// line after it, so joining the lines gives the same text back.
void IniFile::Parse(std::string_view text) {
    m_lines.clear();
    m_encoding = Encoding::Utf8;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        m_encoding = Encoding::Utf8Bom;
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        Line line;
        if (nl == std::string_view::npos) {
            line.text.assign(text);
            text = {};
        } else {
            std::string_view body = text.substr(0, nl);
            if (!body.empty() && body.back() == '\r') {
                body.remove_suffix(1);
                line.eol = "\r\n";
            } else {
                line.eol = "\n";
            }
            line.text.assign(body);
            text.remove_prefix(nl + 1);
        }
        m_lines.push_back(std::move(line));
    }
}

// Returns the line index of the first matching header, or -1. Later sections of the same name are
// not looked into by Get, Set or DeleteKey.
int IniFile::FindSection(std::string_view section) const {
    const std::string_view wanted = Trim(section);
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        std::string_view name;
        if (ParseHeader(m_lines[i].text, name) && EqualsNoCaseUtf8(name, wanted)) return static_cast<int>(i);
    }
    return -1;
}

// One past the section's last line: the next header's index, or the number of lines.
int IniFile::SectionEnd(int header) const {
    std::size_t i = static_cast<std::size_t>(header) + 1;
    std::string_view name;
    while (i < m_lines.size() && !ParseHeader(m_lines[i].text, name)) ++i;
    return static_cast<int>(i);
}

int IniFile::FindKey(int header, std::string_view key) const {
    const std::string_view wanted = Trim(key);
    const int end = SectionEnd(header);
    for (int i = header + 1; i < end; ++i) {
        std::string_view k, v;
        if (ParseEntry(m_lines[static_cast<std::size_t>(i)].text, k, v) && EqualsNoCaseUtf8(k, wanted)) return i;
    }
    return -1;
}

// The first line that has an end decides for added lines; a file without one gets "\r\n".
std::string IniFile::NewLineEnd() const {
    for (const auto& line : m_lines) {
        if (!line.eol.empty()) return line.eol;
    }
    return "\r\n";
}

// Leaves value untouched when it returns false. A key with nothing after '=' is found and gives an
// empty string, so GetString does not fall back to its default there.
bool IniFile::Get(std::string_view section, std::string_view key, std::string& value) const {
    const int header = FindSection(section);
    if (header < 0) return false;
    const int line = FindKey(header, key);
    if (line < 0) return false;
    std::string_view k, raw;
    ParseEntry(m_lines[static_cast<std::size_t>(line)].text, k, raw);
    value = ReadValue(raw);
    return true;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view defaultValue) const {
    std::string value;
    if (!Get(section, key, value)) return std::string(defaultValue);
    return value;
}

// Reads as far as the digits go: "12abc" gives 12 and "abc" gives 0; only a blank value gives the
// default.
int IniFile::ParseLeadingInt(std::string_view value, int defaultValue) {
    std::string_view v = Trim(value);
    if (v.empty()) return defaultValue;
    bool negative = false;
    if (v.front() == '+' || v.front() == '-') {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // Capping at each digit keeps the multiplication from overflowing however long the number
        // is. The cap is one above INT_MAX so that a negative number can still reach INT_MIN; a
        // positive one is brought down to INT_MAX below.
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
}

int IniFile::GetInt(std::string_view section, std::string_view key, int defaultValue) const {
    std::string value;
    if (!Get(section, key, value)) return defaultValue;
    return ParseLeadingInt(value, defaultValue);
}

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) >= 0; }

// Names come in file order, each once, in the spelling of its first header.
std::vector<std::string> IniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const auto& line : m_lines) {
        std::string_view name;
        if (!ParseHeader(line.text, name)) continue;
        bool seen = false;
        for (const auto& n : names) seen = seen || EqualsNoCaseUtf8(n, name);
        if (!seen) names.emplace_back(name);
    }
    return names;
}

bool IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
    if (!NameAllowed(section, true) || !NameAllowed(key, false) || !ValueAllowed(value)) return false;
    const std::string eol = NewLineEnd();
    int header = FindSection(section);
    if (header < 0) {
        // A last line without its end gets one before the new section.
        if (!m_lines.empty() && m_lines.back().eol.empty()) m_lines.back().eol = eol;
        m_lines.push_back({"[" + std::string(section) + "]", eol});
        m_lines.push_back({std::string(key) + "=" + std::string(value), eol});
        return true;
    }
    const int line = FindKey(header, key);
    if (line >= 0) {
        std::string_view k, v;
        ParseEntry(m_lines[static_cast<std::size_t>(line)].text, k, v);
        // The key keeps the file's spelling and the line its end: setting "Version" to 2 on
        // "version = 1" gives "version=2". The key is copied into a new string before the
        // assignment because k points into the text being replaced.
        m_lines[static_cast<std::size_t>(line)].text = std::string(k) + "=" + std::string(value);
        return true;
    }
    // After the section's last non-blank line, so blank separators stay between sections.
    int insert = SectionEnd(header);
    while (insert - 1 > header && Trim(m_lines[static_cast<std::size_t>(insert - 1)].text).empty()) --insert;
    // The line above may be the file's last and lack an end, and the new entry would then run on
    // from it. In a section without entries that line is the header itself.
    if (m_lines[static_cast<std::size_t>(insert - 1)].eol.empty()) m_lines[static_cast<std::size_t>(insert - 1)].eol = eol;
    m_lines.insert(m_lines.begin() + insert, Line{std::string(key) + "=" + std::string(value), eol});
    return true;
}

// False means that nothing matched. The header stays even when its last key goes.
bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
    const int header = FindSection(section);
    if (header < 0) return false;
    bool removed = false;
    // Every line of that name goes, so a later duplicate cannot surface as the value.
    for (int line = FindKey(header, key); line >= 0; line = FindKey(header, key)) {
        m_lines.erase(m_lines.begin() + line);
        removed = true;
    }
    return removed;
}

// Removes every section of that name, with the comments and blank lines up to the next header;
// otherwise a later duplicate would become the one that is read.
bool IniFile::DeleteSection(std::string_view section) {
    bool removed = false;
    for (int header = FindSection(section); header >= 0; header = FindSection(section)) {
        m_lines.erase(m_lines.begin() + header, m_lines.begin() + SectionEnd(header));
        removed = true;
    }
    return removed;
}

std::string IniFile::Serialize() const {
    std::string text;
    if (m_encoding == Encoding::Utf8Bom) text = "\xEF\xBB\xBF";
    for (const auto& line : m_lines) {
        text += line.text;
        text += line.eol;
    }
    if (m_encoding == Encoding::Utf16LeBom) {
        std::string bytes;
        // Text came from a valid UTF-16 file and Set refuses nothing that breaks it, but a
        // caller may have set invalid UTF-8; store that file as UTF-8 rather than lose it.
        if (Utf8ToUtf16LeBytes(text, true, bytes)) return bytes;
    }
    return text;
}

bool IniFile::Save(FileError* error) const {
    // An object that was never loaded from a path has nowhere to write, and a held one must not be
    // written by name.
    if (m_path.empty() || m_held) {
        if (error) *error = FileError::InvalidPath;
        return false;
    }
    return AtomicWriteFile(m_path, Serialize(), error);
}

bool IniFile::SaveIn(const Folder& base, std::string_view relative, FileError* error) const {
    return AtomicWriteFileIn(base, relative, Serialize(), error);
}

// Reads the whole file for one value; for several, load an IniFile once. A file that cannot be
// loaded gives the default.
std::string ReadProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view defaultValue) {
    IniFile ini;
    if (!ini.Load(path)) return std::string(defaultValue);
    return ini.GetString(section, key, defaultValue);
}

int ReadProfileInt(const std::string& path, std::string_view section, std::string_view key, int defaultValue) {
    IniFile ini;
    if (!ini.Load(path)) return defaultValue;
    return ini.GetInt(section, key, defaultValue);
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    IniFile ini;
    // The order matters: a failed load or a refused name or value stops before Save, leaving the
    // file alone. A missing file is created, since loading it succeeds.
    return ini.Load(path) && ini.Set(section, key, value) && ini.Save();
}

bool DeleteProfileSection(const std::string& path, std::string_view section) {
    IniFile ini;
    if (!ini.Load(path)) return false;
    // A section that is not there counts as success and nothing is written, so a missing file is
    // not created.
    return !ini.DeleteSection(section) || ini.Save();
}

}  // namespace qv
