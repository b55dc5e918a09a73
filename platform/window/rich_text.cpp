/*
 * Turns rich text into runs of UTF-8 text that each carry one look, then finds web and mail
 * addresses in those runs. ReadRtf makes a Reader that walks the input once: braces save and
 * restore the format state, control words change it, and text goes through Emit into the document.
 * Bytes of a code page wait in a buffer and are decoded before the font or destination changes, so
 * that they are read under their own state. The reader sets no links, so DetectLinks has to run
 * after it before Links can return what the text holds.
 */
#include "platform/window/rich_text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/text_codec.h"

namespace qv::win {

std::string RichDocument::PlainText() const {
    std::string out;
    for (const auto& r : runs) out += r.text;
    return out;
}

// Distinct targets in the order they first appear. A repeat is found by searching the list so far,
// so the cost grows with the runs times the distinct links.
std::vector<std::string> RichDocument::Links() const {
    std::vector<std::string> out;
    for (const auto& r : runs)
        if (!r.link.empty() && std::find(out.begin(), out.end(), r.link) == out.end()) out.push_back(r.link);
    return out;
}

namespace {

// Surrogates have no UTF-8 form, so each one becomes U+FFFD. As an example, 0x20AC takes the
// three-byte branch: 0xE0|0x02, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Bytes of a code page to UTF-8; a byte sequence the code page does not map becomes U+FFFD.
std::string DecodeCodePage(const std::string& bytes, int codePage) {
    std::string name = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "CP1252");
    std::string out;
    // With no converter at all each byte is taken as the code point of the same value: ASCII stays
    // as it is and 0xE9 becomes U+00E9.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (unsigned char c : bytes) AppendUtf8(out, c);
        return out;
    }
    // iconv wants a pointer to non-const input and moves it along, so it works on a copy.
    std::string in = bytes;
    char* ip = in.data();
    size_t il = in.size();
    while (il > 0) {
        char buf[256];
        char* op = buf;
        size_t ol = sizeof buf;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, static_cast<std::size_t>(op - buf));
        if (r == static_cast<size_t>(-1)) {
            // A full buffer is no error: ip and il already stand past the converted input, and the
            // next pass goes on from there with buf empty again.
            if (errno == E2BIG) continue;
            AppendUtf8(out, 0xFFFD);  // unmapped or cut sequence: one byte replaced, reading goes on
            ++ip;
            --il;
            // Puts the converter back into its initial state, so that the failed sequence has no
            // effect on the bytes after it.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// The code page for a font's \fcharset number, 204 giving 1251 for example. 0 means the charset
// decides nothing, and CodePage then falls back.
int CodePageOfCharset(int charset) {
    switch (charset) {
        case 128: return 932;
        case 129: return 949;
        case 134: return 936;
        case 136: return 950;
        case 161: return 1253;
        case 162: return 1254;
        case 177: return 1255;
        case 178: return 1256;
        case 186: return 1257;
        case 204: return 1251;
        case 238: return 1250;
        case 222: return 874;
        case 163: return 1258;
        default: return 0;  // ANSI, default or symbol: the document's code page
    }
}

enum class Dest { Text, Skip, FontTable, ColorTable };

// What a brace group inherits and gives back: Run pushes a copy at '{' and restores it at '}', so
// bold switched on inside a group ends with it. The font and colour tables and the document's code
// page live in Reader instead, because they must outlast the groups that define them.
struct GroupState {
    Dest dest = Dest::Text;
    bool bold = false, italic = false, underline = false;
    // 24 half points are 12 points, the size of text before any \fs.
    int halfPoints = 24;
    int colour = 0;
    // -1 while no \f has chosen a font: the run then gets no family name and its bytes use the
    // document's code page.
    int font = -1;
    int uc = 1;
};

struct FontEntry {
    std::string name;
    int charset = 0;
};

// Reads one text once. Tables, pending bytes and m_closed are not reset by Run, so each text needs
// a new Reader. The input view and the document belong to the caller and must outlive it.
class Reader {
public:
    Reader(std::string_view in, RichDocument& doc) : m_in(in), m_doc(doc) {}

    RtfResult Run() {
        RtfResult result;
        m_doc.runs.clear();
        if (m_in.size() > kMaxRtfBytes) return Fail(0, "the page is larger than the reader takes");
        std::size_t i = 0;
        while (i < m_in.size() && std::isspace(static_cast<unsigned char>(m_in[i]))) ++i;
        if (m_in.substr(i, 5) != "{\\rtf") return Fail(i, "not rich text: no {\\rtf header");
        while (i < m_in.size()) {
            const char c = m_in[i];
            if (c == '{') {
                FlushBytes();
                if (static_cast<int>(m_stack.size()) >= kMaxRtfDepth) return Fail(i, "groups nest too deep");
                // Only a copy is pushed; m_state stays as it is, so the new group starts with the
                // outer look and destination. That is how the entry groups nested in a font table
                // are still read as font table.
                m_stack.push_back(m_state);
                ++i;
                m_groupStart = true;
                continue;
            }
            if (c == '}') {
                // The bytes need the closing group's font and EndDestination needs its
                // destination, so both come before the outer state is restored.
                FlushBytes();
                if (m_stack.empty()) return Fail(i, "a group closes that was never opened");
                EndDestination();
                m_state = m_stack.back();
                m_stack.pop_back();
                m_skipFallback = 0;
                ++i;
                m_groupStart = false;
                if (m_stack.empty()) {
                    m_closed = true;
                    ++i;
                    break;
                }
                continue;
            }
            const bool groupStart = m_groupStart;
            // Cleared at each token, so groupStart holds only for the one directly after '{'.
            m_groupStart = false;
            if (c == '\\') {
                if (!Control(i, groupStart)) return m_failure;
                continue;
            }
            // Line breaks in the source are no text. They neither flush m_bytes nor count as
            // fallback, so the two escaped bytes of one character may stand on different lines.
            if (c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            Literal(static_cast<unsigned char>(c));
            ++i;
        }
        FlushBytes();
        if (!m_closed) return Fail(m_in.size(), "the text ends inside a group");
        result.offset = std::min(i, m_in.size());
        return result;
    }

private:
    // Flushes first, so the document keeps the text read up to the failure: a caller can find runs
    // in it although ok is false. Input that is too long or has no header leaves it empty.
    RtfResult Fail(std::size_t at, const std::string& why) {
        FlushBytes();
        m_failure.ok = false;
        m_failure.offset = at;
        m_failure.error = why;
        return m_failure;
    }

    // The current font's charset comes first, then the document's \ansicpg. A font with charset
    // 204 reads its bytes as 1251 even in a 1252 document; an unknown font or charset 0 takes the
    // document's.
    int CodePage() const {
        if (m_state.font >= 0) {
            auto it = m_fonts.find(m_state.font);
            if (it != m_fonts.end()) {
                int cp = CodePageOfCharset(it->second.charset);
                if (cp) return cp;
            }
        }
        return m_ansiCodePage;
    }

    // The one place where text enters the document, or a font's name while the font table is read.
    // The look is taken from m_state at this moment, so text has to be emitted before a control
    // word changes it.
    void Emit(const std::string& utf8) {
        if (utf8.empty()) return;
        switch (m_state.dest) {
            case Dest::Skip: return;
            case Dest::ColorTable: return;
            case Dest::FontTable: {
                for (char ch : utf8) {
                    if (ch == ';') {
                        // The name ends at the first ';'. What follows is ignored until the next
                        // \f opens an entry.
                        m_fontNameDone = true;
                    } else if (!m_fontNameDone && m_fontIndex >= 0) {
                        m_fonts[m_fontIndex].name += ch;
                    }
                }
                return;
            }
            case Dest::Text: break;
        }
        TextRun look;
        look.bold = m_state.bold;
        look.italic = m_state.italic;
        look.underline = m_state.underline;
        look.halfPoints = m_state.halfPoints;
        // Colour 0 and numbers past the table leave the colour of a fresh TextRun, so \cf needs no
        // range check when it is read.
        if (m_state.colour > 0 && m_state.colour < static_cast<int>(m_colours.size())) look.colour = m_colours[m_state.colour];
        if (m_state.font >= 0) {
            auto it = m_fonts.find(m_state.font);
            if (it != m_fonts.end()) look.fontFamily = it->second.name;
        }
        // Text of an unchanged look extends the last run. Literal ASCII arrives one character at a
        // time and would otherwise make a run of each.
        if (m_doc.runs.empty() || !m_doc.runs.back().SameLook(look)) m_doc.runs.push_back(look);
        m_doc.runs.back().text += utf8;
    }

    // Decodes the collected bytes together, since a character may take two: in code page 932,
    // \'93\'fa is one character, U+65E5. Whatever changes the font or destination, or emits other
    // text, calls this first to keep look and order right.
    void FlushBytes() {
        if (m_bytes.empty()) return;
        std::string bytes;
        bytes.swap(m_bytes);
        Emit(DecodeCodePage(bytes, CodePage()));
    }

    void Literal(unsigned char c) {
        if (m_skipFallback > 0) {
            --m_skipFallback;
            return;
        }
        if (m_state.dest == Dest::ColorTable) {
            if (c == ';') {
                // A ';' closes an entry even when it is empty. \red255\green0\blue0; stores
                // 0xFFFF0000, while a lone ';' stores 0, which keeps the numbers of the later
                // entries in step with \cf.
                m_colours.push_back(m_colourSet ? (0xFF000000u | (m_red << 16) | (m_green << 8) | m_blue) : 0);
                m_red = m_green = m_blue = 0;
                m_colourSet = false;
            }
            return;
        }
        if (c < 0x80) {
            // The waiting bytes stand before this character in the text, so they go out first.
            FlushBytes();
            if (c >= 0x20 || c == '\t') Emit(std::string(1, static_cast<char>(c)));
        } else {
            m_bytes += static_cast<char>(c);
        }
    }

    void EndDestination() {
        // Trims the spaces around a finished font name. It runs when a group closes and when the
        // next \f opens an entry, while m_fontIndex still names the old one.
        if (m_state.dest == Dest::FontTable && m_fontIndex >= 0) {
            auto& name = m_fonts[m_fontIndex].name;
            while (!name.empty() && name.back() == ' ') name.pop_back();
            while (!name.empty() && name.front() == ' ') name.erase(name.begin());
        }
    }

    static bool IsSkippedDestination(const std::string& w) {
        static const char* const kSkip[] = {
            "stylesheet", "info",      "pict",         "header",  "headerl",   "headerr",   "headerf",
            "footer",     "footerl",   "footerr",      "footerf", "object",    "fldinst",   "themedata",
            "colorschememapping", "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl",
            "generator",  "xmlnstbl",  "mmathPr",      "pgdsctbl", "footnote", "annotation", "bkmkstart",
            "bkmkend",    "nonshppict", "revtbl",      "filetbl", "private",   "template",  "userprops",
        };
        return std::find_if(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return w == s; }) != std::end(kSkip);
    }

    // Reads one control starting at the backslash at i and moves i past it. It returns false only
    // when the text ends at the backslash, with m_failure filled in for Run to return.
    bool Control(std::size_t& i, bool groupStart) {
        if (i + 1 >= m_in.size()) {
            m_failure = Fail(i, "a backslash ends the text");
            return false;
        }
        const char n = m_in[i + 1];
        if (n == '\'') {
            if (i + 3 >= m_in.size() || !std::isxdigit(static_cast<unsigned char>(m_in[i + 2])) ||
                !std::isxdigit(static_cast<unsigned char>(m_in[i + 3]))) {
                // Only the backslash and the quote are passed over; the characters after them are
                // read as ordinary input.
                i += 2;  // a broken escape is dropped, reading goes on
                return true;
            }
            const unsigned value = static_cast<unsigned>(std::stoi(std::string(m_in.substr(i + 2, 2)), nullptr, 16));
            i += 4;
            // An escaped byte counts as one fallback character, like a literal one.
            if (m_skipFallback > 0) {
                --m_skipFallback;
                return true;
            }
            // Escaped bytes collect until something else comes: in a double-byte code page the
            // trail byte of a character may look like ASCII ('{' is 0x7B).
            if (m_state.dest == Dest::Text || m_state.dest == Dest::FontTable) m_bytes += static_cast<char>(value);
            return true;
        }
        if (!std::isalpha(static_cast<unsigned char>(n))) {
            i += 2;
            switch (n) {
                case '\\':
                case '{':
                case '}': Literal(static_cast<unsigned char>(n)); break;
                case '~': FlushBytes(); Emit("\xC2\xA0"); break;
                case '_': FlushBytes(); Emit("\xE2\x80\x91"); break;
                case '*':
                    // Right after '{' this hides the rest of the group, so an extension whose word
                    // is not known here does not spill its contents into the text. Elsewhere it
                    // changes nothing.
                    if (groupStart || m_state.dest == Dest::Skip) m_state.dest = Dest::Skip;
                    break;
                case '\n':
                case '\r': FlushBytes(); Emit("\n"); break;
                default: break;  // \- optional hyphen, \: index entries and the like
            }
            return true;
        }
        std::size_t j = i + 1;
        while (j < m_in.size() && std::isalpha(static_cast<unsigned char>(m_in[j]))) ++j;
        // Words longer than any the format defines are read whole and match nothing.
        const std::string word(m_in.substr(i + 1, std::min<std::size_t>(j - i - 1, 33)));
        bool hasParam = false;
        long param = 0;
        std::size_t k = j;
        bool negative = false;
        if (k < m_in.size() && m_in[k] == '-') {
            negative = true;
            ++k;
        }
        std::size_t digits = 0;
        // Every digit belongs to the parameter; values beyond 32 bits saturate.
        while (k < m_in.size() && std::isdigit(static_cast<unsigned char>(m_in[k]))) {
            // The limit also keeps the later casts to int in range, for negative values too.
            if (param < 0x7FFFFFFFL) param = std::min(0x7FFFFFFFL, param * 10 + (m_in[k] - '0'));
            ++k;
            ++digits;
        }
        // A '-' without digits is no parameter: j stays before it and it is read as text. With
        // \fs28 the word is fs, param is 28 and j moves past the digits.
        if (digits > 0) {
            hasParam = true;
            j = k;
            if (negative) param = -param;
        }
        // One space ends the control word and is no text; a second one is.
        if (j < m_in.size() && m_in[j] == ' ') ++j;
        i = j;
        Word(word, hasParam, param, groupStart);
        return true;
    }

    void Word(const std::string& w, bool hasParam, long param, bool groupStart) {
        // A switch is on without a parameter and off only with 0: \b and \b1 start bold, \b0 ends
        // it.
        const bool on = !hasParam || param != 0;
        if (w == "fonttbl") {
            FlushBytes();
            m_state.dest = Dest::FontTable;
            return;
        }
        if (w == "colortbl") {
            FlushBytes();
            m_state.dest = Dest::ColorTable;
            return;
        }
        if (IsSkippedDestination(w)) {
            FlushBytes();
            // Most of these words count only at the start of a group, so one met later does not
            // silence the text after it. pict and fldinst hide the rest of their group wherever
            // they stand, which keeps picture data and field instructions out. The closing brace
            // brings the outer destination back.
            if (groupStart || w == "pict" || w == "fldinst") m_state.dest = Dest::Skip;
            return;
        }
        // Comes before the formatting words, so nothing in a hidden group emits text or changes
        // the look.
        if (m_state.dest == Dest::Skip) return;
        if (m_state.dest == Dest::ColorTable) {
            const unsigned v = static_cast<unsigned>(std::clamp<long>(param, 0, 255));
            if (w == "red") m_red = v, m_colourSet = true;
            if (w == "green") m_green = v, m_colourSet = true;
            if (w == "blue") m_blue = v, m_colourSet = true;
            return;
        }
        if (m_state.dest == Dest::FontTable) {
            if (w == "f" && hasParam) {
                // Must run before m_fontIndex moves on, or the previous name would keep its
                // spaces.
                EndDestination();
                m_fontIndex = static_cast<int>(param);
                // A font number defined twice starts afresh, so the last definition holds.
                m_fonts[m_fontIndex] = FontEntry{};
                m_fontNameDone = false;
            } else if (w == "fcharset" && m_fontIndex >= 0) {
                m_fonts[m_fontIndex].charset = static_cast<int>(param);
            }
            return;
        }
        if (w == "u" && hasParam) {
            FlushBytes();
            // The parameter is a signed 16-bit number, so values from 32768 up are written as
            // negative: -4051 stands for 61485, 0xF02D.
            long cp = param < 0 ? param + 65536 : param;
            std::string s;
            AppendUtf8(s, static_cast<std::uint32_t>(std::clamp<long>(cp, 0, 0xFFFF)));
            Emit(s);
            m_skipFallback = m_state.uc;
            return;
        }
        // Bytes read before this word still belong to the old font, look and code page.
        FlushBytes();
        if (w == "ansicpg" && hasParam) m_ansiCodePage = static_cast<int>(param);
        else if (w == "uc" && hasParam) m_state.uc = static_cast<int>(std::clamp<long>(param, 0, 8));
        else if (w == "par" || w == "line" || w == "sect" || w == "page") Emit("\n");
        else if (w == "tab") Emit("\t");
        else if (w == "b") m_state.bold = on;
        else if (w == "i") m_state.italic = on;
        else if (w == "ul") m_state.underline = on;
        else if (w == "ulnone") m_state.underline = false;
        else if (w == "plain") {
            m_state.bold = m_state.italic = m_state.underline = false;
            m_state.halfPoints = 24;
            m_state.colour = 0;
        } else if (w == "fs" && hasParam) m_state.halfPoints = static_cast<int>(std::clamp<long>(param, 1, 3276));
        else if (w == "cf" && hasParam) m_state.colour = static_cast<int>(param);
        else if (w == "f" && hasParam) m_state.font = static_cast<int>(param);
        else if (w == "lquote") Emit("\xE2\x80\x98");
        else if (w == "rquote") Emit("\xE2\x80\x99");
        else if (w == "ldblquote") Emit("\xE2\x80\x9C");
        else if (w == "rdblquote") Emit("\xE2\x80\x9D");
        else if (w == "bullet") Emit("\xE2\x80\xA2");
        else if (w == "endash") Emit("\xE2\x80\x93");
        else if (w == "emdash") Emit("\xE2\x80\x94");
        else if (w == "emspace" || w == "enspace" || w == "qmspace") Emit(" ");
        // Every other control word (layout, paragraph formats, document settings) is ignored.
    }

    std::string_view m_in;
    RichDocument& m_doc;
    GroupState m_state;
    std::vector<GroupState> m_stack;
    std::map<int, FontEntry> m_fonts;
    int m_fontIndex = -1;
    bool m_fontNameDone = false;
    // In file order, so that \cf can use the position as its number; 0 marks an entry that named
    // no colour.
    std::vector<std::uint32_t> m_colours;
    unsigned m_red = 0, m_green = 0, m_blue = 0;
    // Tells an empty entry from black: \red0\green0\blue0; gives 0xFF000000, not 0.
    bool m_colourSet = false;
    int m_ansiCodePage = 1252;
    int m_skipFallback = 0;
    bool m_groupStart = false;
    bool m_closed = false;
    // Raw bytes of the current code page, kept until FlushBytes decodes them.
    std::string m_bytes;
    RtfResult m_failure;
};

}  // namespace

RtfResult ReadRtf(std::string_view rtf, RichDocument& doc) { return Reader(rtf, doc).Run(); }

namespace {

// The addresses of one run's text, found from left to right. Each prefix's next place at a word
// start is kept and looked for again only once the search has passed it, so a run costs time in
// proportion to its length however many addresses it holds.
class AddressFinder {
public:
    // Keeps a reference, so text must outlive the finder. The lowered copy makes the search blind
    // to case, while positions are used in both strings alike.
    explicit AddressFinder(const std::string& text) : m_text(text), m_lower(AsciiLower(text)) {}

    // Where the next address starts at or after from (which never decreases from one call to
    // the next), with its prefix's length; npos when none.
    std::size_t Next(std::size_t from, std::size_t& prefixLen) {
        std::size_t best = std::string::npos;
        for (std::size_t k = 0; k < kPrefixCount; ++k) {
            // A place already passed is looked up again; one still ahead is kept. A prefix that no
            // longer occurs stays at npos, which is never below from, so it is not searched for
            // again.
            if (!m_looked[k] || m_next[k] < from) {
                m_next[k] = AtWordStart(kPrefixes[k], from);
                m_looked[k] = true;
            }
            if (m_next[k] < best) {
                best = m_next[k];
                prefixLen = std::char_traits<char>::length(kPrefixes[k]);
            }
        }
        return best;
    }

private:
    static constexpr std::size_t kPrefixCount = 4;
    static constexpr const char* kPrefixes[kPrefixCount] = {"https://", "http://", "www.", "mailto:"};

    std::size_t AtWordStart(const char* prefix, std::size_t from) const {
        for (std::size_t at = from; (at = m_lower.find(prefix, at)) != std::string::npos; ++at) {
            // A letter or digit just before the prefix means it is part of a longer word, as in
            // "awww.", and the search moves on by one character.
            if (at == 0 || !std::isalnum(static_cast<unsigned char>(m_text[at - 1]))) return at;
        }
        return std::string::npos;
    }

    const std::string& m_text;
    const std::string m_lower;
    std::size_t m_next[kPrefixCount] = {};
    bool m_looked[kPrefixCount] = {};
};

}  // namespace

// Splits each run into plain and link pieces of the same look. Runs are searched one by one, so an
// address broken over two runs is not joined; runs that already have a link are kept whole, and a
// run with neither text nor link drops out.
void DetectLinks(RichDocument& doc) {
    std::vector<TextRun> out;
    for (const TextRun& run : doc.runs) {
        if (!run.link.empty()) {
            out.push_back(run);
            continue;
        }
        std::size_t pos = 0;     // text before this is in out already
        std::size_t search = 0;  // where the next address may start
        const std::string& t = run.text;
        AddressFinder finder(t);
        // The pieces take the run's look, never a copy of its whole text each.
        TextRun look = run;
        look.text = std::string();
        for (;;) {
            std::size_t prefix = 0;
            std::size_t start = finder.Next(search, prefix);
            if (start == std::string::npos) break;
            std::size_t end = start;
            while (end < t.size()) {
                // Bytes from 0x80 up do not end an address, so UTF-8 letters in it stay whole.
                unsigned char c = static_cast<unsigned char>(t[end]);
                if (c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '\'' || c == 0x7F) break;
                ++end;
            }
            while (end > start + prefix && std::string(".,;:!?)]").find(t[end - 1]) != std::string::npos) --end;
            if (end <= start + prefix) {  // a prefix alone is no address
                // pos stays behind, so the bare prefix goes out with the next plain piece.
                search = start + prefix;
                continue;
            }
            if (start > pos) {
                TextRun before = look;
                before.text = t.substr(pos, start - pos);
                out.push_back(before);
            }
            TextRun link = look;
            link.text = t.substr(start, end - start);
            link.link = AsciiLower(link.text.substr(0, 4)) == "www." ? "http://" + link.text : link.text;
            link.underline = true;
            out.push_back(link);
            pos = search = end;
        }
        if (pos < t.size()) {
            TextRun rest = look;
            rest.text = t.substr(pos);
            out.push_back(rest);
        }
    }
    // The new list is built apart because the loop still holds references into doc.runs.
    doc.runs = std::move(out);
}

}  // namespace qv::win
