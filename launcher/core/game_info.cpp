/*
 * Reads the update server's XML texts into plain lists and settings, so that later queries never
 * parse again. GameInfoXml keeps a raw text, an attribute list and a child list for each kind,
 * filled by SetText through Parse; FullDownloadInfo keeps two entries, index 0 for Install and 1
 * for Convert, filled by Load. Both pass the text through ParseXmlText with the same size limit
 * and look at its refusal before tinyxml2's own error. A text that does not contain "xml" is not
 * parsed: GetText hands it back whole, while Load returns kNotXml.
 */
#include "launcher/core/game_info.h"

#include <cerrno>
#include <cstdlib>

#include "common/util/string_format.h"
#include "common/util/xml_text.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

// Indexed by kind, so the order must follow the numbering of the kind constants. A name left out
// would be a null pointer, which tinyxml2 takes as a match for any element.
constexpr const char* kKindElements[kGameInfoKinds] = {"post_page_url", "game_language_argument",
                                                       "game_language_pak", "game_level_update"};

std::string First(const InfoMap& map, std::string_view key) {
    // The first match in document order wins when a name occurs twice. Keys are stored in lower
    // case, so callers must pass a lower-case key.
    for (const auto& [k, v] : map) {
        if (k == key) return v;
    }
    return {};
}

std::string Attr(const tinyxml2::XMLElement* e, const char* name) {
    const char* v = e->Attribute(name);
    // tinyxml2 returns null for a missing attribute, and a std::string must not be built from
    // null. Callers cannot tell a missing attribute from an empty one.
    return v ? v : "";
}

// The parser tells the row of an error, not its column.
std::string SyntaxText(const tinyxml2::XMLDocument& doc) {
    return StringPrintf("tinyxml errorid = %d, errorRow = %d, errorDesc = %s", static_cast<int>(doc.ErrorID()),
                        doc.ErrorLineNum(), doc.ErrorName());
}

// Why a text was refused, in the words of the debug log.
std::string RefusalText(const XmlTextCheck& check) {
    if (check.fault == XmlTextFault::kTooDeep) {
        return StringPrintf("nested deeper than %d elements at errorRow = %d", kMaxXmlNesting, check.row);
    }
    if (check.fault == XmlTextFault::kTooLarge) {
        return StringPrintf("larger than %zu bytes at errorRow = %d, errorCol = %d", kMaxGameInfoBytes, check.row,
                            check.column);
    }
    if (check.fault == XmlTextFault::kTooManyAttributes) {
        return StringPrintf("a tag with more than %d attributes at errorRow = %d, errorCol = %d", kMaxXmlAttributes,
                            check.row, check.column);
    }
    // Reached for every fault not handled above, so a new fault value needs its own branch or it
    // will be logged with this text.
    return StringPrintf("not UTF-8 at errorRow = %d, errorCol = %d", check.row, check.column);
}

// A whole decimal number (sign allowed) that fits 32 bits; false for anything else.
bool ParseInt(const char* text, std::int64_t& out) {
    // A missing attribute arrives here as null.
    if (text == nullptr || *text == '\0') return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // "512" passes, "512k" stops at the k and is refused, and "3000000000" is refused because it
    // exceeds 2147483647. On refusal out keeps its value, which Parse relies on for its defaults.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = v;
    return true;
}

}  // namespace

void GameInfoXml::ResetKind(int kind) {
    // The index is not checked here; Parse does that first. The raw text stays, because Parse is
    // about to read it.
    m_kinds[kind].attributes.clear();
    m_kinds[kind].children.clear();
    // These settings come only from this kind of text, so loading another kind must leave them
    // alone. They return to their defaults so that an element absent from the new text does not
    // keep its old value.
    if (kind == kInfoLanguageArgument) {
        m_deleteList.clear();
        m_regionFormat.clear();
        m_regionPairs.clear();
        m_checkBeforeRun = 1;
        m_uploadLimit = m_downloadLimit = m_httpDownloadLimit = -1;
        m_convertGameId.clear();
        m_convertUrl.clear();
        m_convertRedirect = 0;
    }
}

void GameInfoXml::SetText(int kind, std::string text) {
    // Returns before the error is cleared, so a call with a bad kind leaves the previous error
    // standing.
    if (kind < 0 || kind >= kGameInfoKinds) return;
    // One error code and text serve all kinds and describe the latest accepted SetText, so read
    // them before setting the next text.
    m_errorCode = 0;
    m_errorText.clear();
    m_kinds[kind].raw = std::move(text);
    Parse(kind);
}

void GameInfoXml::Parse(int kind) {
    if (kind < 0 || kind >= kGameInfoKinds) return;
    ResetKind(kind);
    KindData& data = m_kinds[kind];
    // Plain text is a valid answer and no error: the lists stay empty and GetText returns the raw
    // text.
    if (data.raw.find("xml") == std::string::npos) return;
    // The texts come from the update server and are read in a code page: nesting past the
    // bound is a syntax error.
    XmlTextDocument doc;
    if (const XmlTextCheck check = ParseXmlText(doc, data.raw, XmlTextRule::kCodePage, kMaxGameInfoBytes);
        check.fault != XmlTextFault::kNone) {
        m_errorCode = kInfoSyntax;
        m_errorText = RefusalText(check);
        return;
    }
    // Both failures give kInfoSyntax; only the error text tells a refused text from one that
    // tinyxml2 could not parse.
    if (doc.Error()) {
        m_errorCode = kInfoSyntax;
        m_errorText = SyntaxText(doc);
        return;
    }
    // These blocks are looked up at the top level, beside the main element and not inside it. They
    // are read before the main element is checked, so their settings hold even when the result is
    // kInfoNoRoot.
    if (kind == kInfoLanguageArgument) {
        if (const tinyxml2::XMLElement* del = doc.FirstChildElement("delete")) {
            for (const tinyxml2::XMLElement* e = del->FirstChildElement(); e; e = e->NextSiblingElement()) {
                const char* text = e->GetText();
                // GetText gives null when the element does not begin with text; such an entry
                // names nothing to delete and is left out.
                if (text == nullptr || *text == '\0') continue;
                const std::string_view name = e->Value();
                // The comparison is case-sensitive, and an unknown name is still stored, with kind
                // 0: "folder" gives 2, "Folder" gives 0.
                const int entryKind = name == "file" ? 1 : name == "folder" ? 2 : name == "url" ? 3 : 0;
                m_deleteList.push_back({entryKind, text});
            }
        }
        if (const tinyxml2::XMLElement* region = doc.FirstChildElement("game_region_argument")) {
            m_regionFormat = Attr(region, "format");
            for (const tinyxml2::XMLElement* e = region->FirstChildElement(); e; e = e->NextSiblingElement()) {
                m_regionPairs.emplace_back(Attr(e, "name"), Attr(e, "value"));
            }
        }
        if (const tinyxml2::XMLElement* check = doc.FirstChildElement("check_before_run")) {
            // Only the exact value "off" changes the default of 1; a missing attribute or "OFF"
            // leaves it.
            if (Attr(check, "use") == "off") m_checkBeforeRun = 0;
        }
        if (const tinyxml2::XMLElement* convert = doc.FirstChildElement("convert_info")) {
            m_convertGameId = Attr(convert, "game_id");
            m_convertUrl = Attr(convert, "url");
            m_convertRedirect = Attr(convert, "redirect") == "on" ? 1 : 0;
        }
        if (const tinyxml2::XMLElement* limits = doc.FirstChildElement("max_bandwidth")) {
            // The result can be ignored because a missing or malformed number leaves the -1 set by
            // ResetKind.
            ParseInt(limits->Attribute("p2p_upload"), m_uploadLimit);
            ParseInt(limits->Attribute("p2p_download"), m_downloadLimit);
            ParseInt(limits->Attribute("web_download"), m_httpDownloadLimit);
        }
    }
    const tinyxml2::XMLElement* element = doc.FirstChildElement(kKindElements[kind]);
    // The post page alone has a second accepted element name, tried only when the first is absent.
    if (element == nullptr && kind == kInfoPostPage) element = doc.FirstChildElement("postpage");
    if (element == nullptr) {
        m_errorCode = kInfoNoRoot;
        m_errorText = "INFO_ERR_ROOT_ELEMENT_IS_NULL";
        return;
    }
    // Collected before the child check, so Lookup works even for an element that ends in
    // kInfoNoChild. Names are lowered for the search, values keep their case.
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
        data.attributes.emplace_back(AsciiLower(a->Name()), a->Value());
    }
    const tinyxml2::XMLElement* child = element->FirstChildElement();
    if (child == nullptr) {
        m_errorCode = kInfoNoChild;
        m_errorText = "ERR_XML_NOT_EXIST_CHILD_ELEMENT";
        return;
    }
    // Only direct children are stored, in document order. One without leading text is kept as
    // well, with the fallback in place of a null pointer.
    for (; child; child = child->NextSiblingElement()) {
        const char* text = child->GetText();
        data.children.emplace_back(AsciiLower(child->Value()), text ? text : "");
    }
}

std::string GameInfoXml::GetText(int kind, std::string_view key) const {
    if (kind < 0 || kind >= kGameInfoKinds) return {};
    const KindData& data = m_kinds[kind];
    // For a plain text the key plays no part: each key returns the whole text.
    if (data.raw.find("xml") == std::string::npos) return data.raw;
    return First(data.children, AsciiLower(key));
}

std::string GameInfoXml::Lookup(int kind, std::string_view key) const {
    if (kind < 0 || kind >= kGameInfoKinds) return {};
    const KindData& data = m_kinds[kind];
    // A plain text has no attributes, so unlike GetText nothing is returned for it.
    if (data.raw.find("xml") == std::string::npos) return {};
    return First(data.attributes, AsciiLower(key));
}

bool GameInfoXml::IsLevelOptionOn(std::string_view key) const {
    return EqualsNoCaseAscii(Lookup(kInfoLevelUpdate, key), "on");
}

int GameInfoXml::GetLevelOptionInt(std::string_view key) const {
    const std::string value = Lookup(kInfoLevelUpdate, key);
    // More lenient than ParseInt: "12abc" gives 12, and text without a leading number gives 0.
    return value.empty() ? 0 : std::atoi(value.c_str());
}

int FullDownloadInfo::Load(std::string text, std::string_view gameId) {
    m_raw = std::move(text);
    m_errorText.clear();
    // Cleared before the first return, so a failed load never leaves entries of an earlier
    // description.
    for (auto& e : m_entries) e = Entry{};
    if (m_raw.empty()) return kEmpty;
    if (m_raw.find("xml") == std::string::npos) return kNotXml;
    // The installer description comes from the update server too, read in a code page.
    XmlTextDocument doc;
    if (const XmlTextCheck check = ParseXmlText(doc, m_raw, XmlTextRule::kCodePage, kMaxGameInfoBytes);
        check.fault != XmlTextFault::kNone) {
        m_errorText = RefusalText(check);
        return kParseError;
    }
    if (doc.Error()) {
        m_errorText = SyntaxText(doc);
        return kParseError;
    }
    // Element names are matched with case here, so these two spellings are the only ones accepted.
    const tinyxml2::XMLElement* root = doc.FirstChildElement("full_download_url");
    if (root == nullptr) root = doc.FirstChildElement("FullDownloadUrl");
    if (root == nullptr) return kNoRoot;
    if (root->FirstChildElement() == nullptr) return kNoChild;

    // Handles one element without its children and returns kOk to go on; any other result ends the
    // whole load. It serves both the elements under the root and those one level deeper.
    auto readElement = [&](const tinyxml2::XMLElement* e) -> int {
        const char* rawName = e->Value();
        if (rawName == nullptr || *rawName == '\0') return kNoName;
        const std::string_view name = rawName;
        if (EqualsNoCaseAscii(name, "Info")) {
            const std::string type = Attr(e, "Type");
            // The type of an Info element must match exactly, so "convert" ends in kBadType. The
            // Url branch below compares without regard to case.
            if (type == "Convert") {
                const std::string from = Attr(e, "FromGameId");
                if (from.empty()) return kNoSourceGame;
                m_entries[1].gameId = from;
                m_entries[1].registryPath = Attr(e, "RegPath");
                m_entries[1].registryValue = Attr(e, "RegKey");
                return kOk;
            }
            if (type == "Install") {
                // An Install block carries no id of its own here; the caller's id is stored and so
                // marks the entry as present for GetKind.
                m_entries[0].gameId.assign(gameId);
                return kOk;
            }
            return kBadType;
        }
        if (EqualsNoCaseAscii(name, "Url")) {
            // A Url belongs to the entry named by its parent's Type, so one placed directly under
            // the root is judged by the root's own attribute.
            const tinyxml2::XMLElement* parent = e->Parent() ? e->Parent()->ToElement() : nullptr;
            if (parent == nullptr) return kOk;
            const std::string type = Attr(parent, "Type");
            int index = -1;
            if (EqualsNoCaseAscii(type, "Convert")) index = 1;
            else if (EqualsNoCaseAscii(type, "Install")) index = 0;
            else return kBadType;
            const char* url = e->GetText();
            std::string& list = m_entries[index].urls;
            // Several addresses share one string: Url elements "a" and "b" under the same Install
            // block give "a;b".
            if (!list.empty()) list.push_back(';');
            list += url ? url : "";
            return kOk;
        }
        return kOtherElement;
    };

    for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        int result = readElement(e);
        // The children are read only after their parent was accepted. Elements nested deeper than
        // this second level are not looked at.
        for (const tinyxml2::XMLElement* c = e->FirstChildElement(); result == kOk && c; c = c->NextSiblingElement()) {
            result = readElement(c);
        }
        if (result != kOk) {
            // All or nothing for ids and addresses: one bad element also drops those already read,
            // and GetKind then returns 2.
            for (auto& entry : m_entries) {
                entry.gameId.clear();
                entry.urls.clear();
            }
            return result;
        }
    }
    return kOk;
}

int FullDownloadInfo::GetKind() const {
    // Without an Install id the result is 2, even if a Convert id is present. Install alone gives
    // 0, and both together give 1.
    if (m_entries[0].gameId.empty()) return 2;
    return m_entries[1].gameId.empty() ? 0 : 1;
}

}  // namespace qv
