// INI files with the reading rules of the private-profile functions the launcher, the
// updaters and the game share them with:
// - section and key names compare without regard to case; the first section and the first
//   key of a name win; lines before the first section hold no keys;
// - a line is "key=value"; key and value are trimmed of blanks and tabs; a value enclosed in
//   one pair of double quotes (or single quotes) loses that pair;
// - lines starting with ';' are comments; lines without '=' are ignored when reading;
// - integers: optional sign, then decimal digits up to the first non-digit ("12ab" -> 12,
//   "ab" -> 0); a missing key or an empty value gives the caller's default.
// Rewriting keeps every line it does not change (comments, unknown sections and keys,
// line ends, a UTF-8 or UTF-16LE byte order mark and that encoding), and Save replaces the
// file atomically (temp file, fsync, rename). A missing file reads as empty.
//
// Two roads, never mixed: Load/Save by path for the program's private files (its own
// settings beside it, a test's file), LoadIn/SaveIn through a held folder for a file below a
// game folder (platform/folder.h), where the name is never resolved by the kernel from a path
// text. A document loaded through a folder is saved only through one.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace qv {

class IniFile {
public:
    IniFile() = default;
    explicit IniFile(std::string path) : m_path(std::move(path)) {}

    // Reads path (remembered for Save). A missing file gives an empty document and true;
    // other read errors, and a UTF-16 file that does not decode, give false.
    bool Load(const std::string& path, FileError* error = nullptr);
    // Load of the file relative below base, read as ReadWholeFileIn reads it (the player's
    // own held link followed, any other refused, nothing but a plain file opened, never a
    // wait); *at (when given) gets what was found at the name. Path() names it for messages
    // only: Save refuses such a document (SaveIn writes it).
    bool LoadIn(const Folder& base, std::string_view relative, FileError* error = nullptr, AtName* at = nullptr);
    // Load of the plain file open at fd (closed here; a reader's descriptor from
    // OpenPlainFileIn, whose owner and mode the caller has judged), named name in messages.
    // Such a document is saved only through SaveIn.
    bool LoadFrom(int fd, std::string name, FileError* error = nullptr);
    // Replaces the document by the text (UTF-8, optional BOM).
    void Parse(std::string_view text);

    // Value of the key after the reading rules; false when the section or key is missing.
    bool Get(std::string_view section, std::string_view key, std::string& value) const;
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view defaultValue = {}) const;
    int GetInt(std::string_view section, std::string_view key, int defaultValue) const;
    bool HasSection(std::string_view section) const;
    // Names as spelled in the file, in file order, first occurrence only.
    std::vector<std::string> SectionNames() const;

    // Sets the key (adding section and key at the end when missing). Refused (false) when a
    // name is empty or holds '=', '[' (sections: ']'), CR, LF or NUL, or begins or ends with a
    // blank, or when the value holds CR, LF or NUL.
    bool Set(std::string_view section, std::string_view key, std::string_view value);
    // True when something was removed.
    bool DeleteKey(std::string_view section, std::string_view key);
    bool DeleteSection(std::string_view section);

    // The document as stored: the original encoding and line ends.
    std::string Serialize() const;
    // The path road: refused (InvalidPath) for a document that LoadIn read.
    bool Save(FileError* error = nullptr) const;
    // The document written to relative below base as AtomicWriteFileIn writes it (made in the
    // held folder and renamed there, no link followed but the player's own held one, the mode
    // of a shared install's placed file). What is not a plain file at the name is not removed
    // here: the caller that read it as damage removes it first (RemoveDamageIn).
    bool SaveIn(const Folder& base, std::string_view relative, FileError* error = nullptr) const;
    const std::string& Path() const { return m_path; }

    // Integer reading rule on its own.
    static int ParseLeadingInt(std::string_view value, int defaultValue);

private:
    enum class Encoding { Utf8, Utf8Bom, Utf16LeBom };
    struct Line {
        std::string text;  // without its line end
        std::string eol;   // "\r\n", "\n" or "" for a last line without one
    };
    // The largest file Load reads.
    static constexpr std::uint64_t kMaxLoadBytes = 64u * 1024u * 1024u;
    // What Load and LoadIn make of a read (read: whether it succeeded, err: its error).
    bool Decode(bool read, const std::string& data, FileError err, FileError* error);
    int FindSection(std::string_view section) const;  // index of the header line or -1
    int SectionEnd(int header) const;                   // index after the section's last line
    int FindKey(int header, std::string_view key) const;
    std::string NewLineEnd() const;

    std::string m_path;
    bool m_held = false;  // read through a held folder: m_path is a message text only
    std::vector<Line> m_lines;
    Encoding m_encoding = Encoding::Utf8;
};

// One-call forms for code written against the private-profile functions: each reads the
// file, and the writes save it atomically.
std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view defaultValue = {});
int ReadProfileInt(const std::string& path, std::string_view section, std::string_view key,
                   int defaultValue);
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);
bool DeleteProfileSection(const std::string& path, std::string_view section);

}  // namespace qv
