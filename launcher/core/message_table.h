// The launcher's message table: every shown text is looked up by its key ("IDS_...") in one
// process-wide table loaded at start-up from "Message\<locale>\Message.xml" of the message
// pack. A key missing from the table comes back unchanged, so a missing entry shows its key
// instead of failing. User-interface thread only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class LauncherConfig;
class PackLibrary;
class SystemMessageBox;

// The largest Message.xml read; the shipped tables are 17 to 23 KB.
constexpr std::size_t kMaxMessageTableBytes = 256 * 1024;

class MessageTable {
public:
    static MessageTable& Instance();

    // Appends the root's child elements of the XML text as (name, text) pairs, in document
    // order; elements without text are skipped; names or texts over 259 UTF-16 units are
    // skipped. False for no text, a parse failure, no element or a root without children;
    // errorId/row then tell where (the parser's error id and row, from 1), or kXmlTooDeep
    // with the row where the text nests past the bound, or kXmlNotUtf8 with the row and
    // column (in bytes, from 1) of the first byte that is not UTF-8, or kXmlTooLarge with
    // those of the first byte past kMaxMessageTableBytes, or kXmlTooManyAttributes with those
    // of the tag that could carry more than kMaxXmlAttributes. The parser tells no column:
    // errorColumn is 0 for its errors and kXmlTooDeep.
    static constexpr int kXmlTooDeep = -1;
    static constexpr int kXmlNotUtf8 = -2;
    static constexpr int kXmlTooLarge = -3;
    static constexpr int kXmlTooManyAttributes = -4;
    bool Load(std::string_view xml, int* errorId = nullptr, int* errorRow = nullptr, int* errorColumn = nullptr);
    // The first pair's text with every backslash-n turned into a line feed (written back);
    // the key itself when it is missing.
    std::string Lookup(std::string_view key);
    // Replaces the first pair of the key; an unknown key is ignored.
    void Replace(std::string_view key, std::string_view text);
    void Clear() { m_entries.clear(); }
    std::size_t Size() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// LookupMessage / ReplaceMessage on the process-wide table.
std::string LookupMessage(std::string_view key);
void ReplaceMessage(std::string_view key, std::string_view text);
// Every backslash-n pair of the text turned into a line feed.
std::string ExpandNewlineEscapes(std::string text);

// A message text used as a format for one number: the text's only conversion ("%d", "%u"
// or "%i", "%%" kept as "%") is replaced by the value. A text with no conversion, several,
// or any other one is returned as it stands (with "%%" as "%"), so no text can make the
// formatting read what is not there.
std::string FormatOneNumber(std::string_view format, long long value);
// The same for a text that must hold exactly values.size() number conversions.
std::string FormatNumbers(std::string_view format, std::initializer_list<long long> values);

// Start-up: the locale's "Message.xml" from the message pack into the table. On failure a
// system box says so ("...\n\nGAP" when the file is missing, "...\n\n<id>_<row>" when it
// does not parse, "...\n\nNEST_<row>" when it nests too deep, "...\n\nUTF8_<row>_<col>" at
// its first byte that is not UTF-8, "...\n\nSIZE_<row>_<col>" at its first byte past the size
// bound, "...\n\nATTR_<row>_<col>" at a tag with too many attributes), the reinstall guide
// follows, and false.
bool LoadMessageTable(LauncherConfig& config, PackLibrary& packs, SystemMessageBox& box);

}  // namespace qv
