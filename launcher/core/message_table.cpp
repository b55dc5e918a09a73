/*
 * Loads the user-visible texts of the current locale from an XML file in the pack archives and
 * serves them by key. LoadMessageTable picks the file by the configured locale and hands its bytes
 * to the one shared table, which the free lookup and replace functions also use. Until that load
 * succeeds, a lookup gives back the key itself, so callers get some text in either case. The
 * number formatters stand apart from the table: they fill in formats without printf, so a format
 * that does not match its values cannot read arguments that are not there.
 */
#include "launcher/core/message_table.h"

#include "common/util/string_format.h"
#include "common/util/xml_text.h"
#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/system_services.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

constexpr std::size_t kMaxUnits = 259;

// Length is counted in UTF-16 units, not bytes: 259 characters of three UTF-8 bytes each (777
// bytes) still fit.
bool FitsField(std::string_view text) {
    std::size_t units = 0;
    return Utf16Length(text, units) && units <= kMaxUnits;
}

// Built in rather than looked up, since both texts are shown just when the table could not be
// loaded.
constexpr const char* kFailText = "Fail To Read Message File, \nInstall QVLauncher Again.";
constexpr const char* kReinstallText =
    "If you want reinstalled the launcher.\nClick on ok, The installer will be downloaded.\n";

}  // namespace

MessageTable& MessageTable::Instance() {
    static MessageTable table;
    return table;
}

// Appends to the entries already held, and the first entry with a key wins in Lookup. The error
// outputs may be null; they stay untouched when the text is empty or the root has no child
// elements, so the caller must preset them.
bool MessageTable::Load(std::string_view xml, int* errorId, int* errorRow, int* errorColumn) {
    if (xml.empty()) return false;
    // The table arrives by self-update: a text past a bound, or one that is not UTF-8, is
    // refused with its own error id at the place it went wrong.
    XmlTextDocument document;
    const XmlTextCheck check = ParseXmlText(document, xml, XmlTextRule::kUtf8, kMaxMessageTableBytes);
    if (check.fault != XmlTextFault::kNone) {
        if (errorId) {
            *errorId = check.fault == XmlTextFault::kTooDeep   ? kXmlTooDeep
                       : check.fault == XmlTextFault::kNotUtf8 ? kXmlNotUtf8
                       : check.fault == XmlTextFault::kTooLarge ? kXmlTooLarge
                                                                : kXmlTooManyAttributes;
        }
        if (errorRow) *errorRow = check.row;
        if (errorColumn) *errorColumn = check.column;
        return false;
    }
    if (document.Error()) {
        if (errorId) *errorId = document.ErrorID();
        if (errorRow) *errorRow = document.ErrorLineNum();
        if (errorColumn) *errorColumn = 0;
        return false;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr || root->FirstChildElement() == nullptr) return false;
    for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        const char* value = e->GetText();
        if (value == nullptr || *value == '\0') continue;
        const std::string_view name = e->Value();
        // An unusable entry is skipped without failing the load; looking it up then yields its
        // key.
        if (!IsValidUtf8(name) || !IsValidUtf8(value) || !FitsField(name) || !FitsField(value)) continue;
        m_entries.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

// Newline escapes are expanded at the first lookup and stored back, so later lookups find none
// left. This also covers a text put in by Replace.
std::string MessageTable::Lookup(std::string_view key) {
    for (auto& [k, text] : m_entries) {
        if (k != key) continue;
        if (text.find("\\n") != std::string::npos) text = ExpandNewlineEscapes(std::move(text));
        return text;
    }
    return std::string(key);
}

// Changes an existing entry only; an unknown key is ignored, not added.
void MessageTable::Replace(std::string_view key, std::string_view text) {
    for (auto& [k, t] : m_entries) {
        if (k == key) {
            t.assign(text);
            return;
        }
    }
}

std::string LookupMessage(std::string_view key) { return MessageTable::Instance().Lookup(key); }
void ReplaceMessage(std::string_view key, std::string_view text) { MessageTable::Instance().Replace(key, text); }

std::string ExpandNewlineEscapes(std::string text) {
    for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at)) {
        text.replace(at, 2, "\n");
    }
    return text;
}

std::string FormatOneNumber(std::string_view format, long long value) { return FormatNumbers(format, {value}); }

// Builds two texts side by side: out with the numbers filled in, plain with the conversions left
// as written. "%d of %d" with 3 and 7 gives "3 of 7"; with 3 alone, two conversions face one value
// and "%d of %d" comes back.
std::string FormatNumbers(std::string_view format, std::initializer_list<long long> values) {
    std::string out;
    auto value = values.begin();
    std::string plain;
    int conversions = 0;
    bool other = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            plain.push_back(format[i]);
            continue;
        }
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if (next == '%') {
            out.push_back('%');
            plain.push_back('%');
            ++i;
        } else if (next == 'd' || next == 'u' || next == 'i') {
            ++conversions;
            // Surplus conversions are still counted but take no value, which keeps the iterator
            // inside the list.
            if (value != values.end()) out += std::to_string(*value++);
            plain.append(format.substr(i, 2));
            ++i;
        } else {
            // Anything else after the percent sign, such as "%s", "%5d" or a lone one at the end,
            // makes the plain text the result.
            other = true;
            out.push_back('%');
            plain.push_back('%');
        }
    }
    return conversions == static_cast<int>(values.size()) && !other ? out : plain;
}

bool LoadMessageTable(LauncherConfig& config, PackLibrary& packs, SystemMessageBox& box) {
    const std::string path = "Message\\" + config.GetLocale() + "\\Message.xml";
    std::string data;
    if (!ReadPackFile(packs, path, data)) {
        box.Show(std::string(kFailText) + "\n\nGAP", "QVLauncher", kMbTopmost | kMbIconError);
        ShowReinstallGuide(kReinstallText);
        return false;
    }
    int id = 0;
    int row = 0;
    int column = 0;
    if (!MessageTable::Instance().Load(data, &id, &row, &column)) {
        // The place shown in the box: a parser error 14 in row 12 reads "14_12", nesting too deep
        // in row 40 "NEST_40", and a failure that set no error "0_0".
        const std::string where = id == MessageTable::kXmlTooDeep    ? StringPrintf("NEST_%d", row)
                                  : id == MessageTable::kXmlNotUtf8 ? StringPrintf("UTF8_%d_%d", row, column)
                                  : id == MessageTable::kXmlTooLarge ? StringPrintf("SIZE_%d_%d", row, column)
                                  : id == MessageTable::kXmlTooManyAttributes
                                      ? StringPrintf("ATTR_%d_%d", row, column)
                                      : StringPrintf("%d_%d", id, row);
        box.Show(std::string(kFailText) + "\n\n" + where, "QVLauncher",
                 kMbTopmost | kMbIconError);
        ShowReinstallGuide(kReinstallText);
        return false;
    }
    return true;
}

}  // namespace qv
