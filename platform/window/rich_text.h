// Rich-text documents for the licence pages: a reader of the RTF subset such pages use, and the
// document it produces (runs of text with their character attributes, paragraphs as "\n").
//
// The reader knows groups, the font and colour tables, bold, italic, underline, font sizes,
// paragraph and line breaks, tabs, \uN unicode escapes (with their \ucN fallbacks skipped) and
// \'hh code-page escapes (decoded with the code page of \ansicpg or of the font's \fcharset;
// 1252, 949 and 932 are known, others fall back to 1252). Destinations it does not draw
// (\*\..., \pict, \info, \stylesheet, header and footer groups) are skipped whole; unknown
// control words are ignored. Bad input never throws: it ends the text where it went wrong and
// says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::win {

struct TextRun {
    std::string text;  // UTF-8; "\n" ends a paragraph or line
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 24;           // font size in half points (\fsN), 12 points by default
    std::uint32_t colour = 0;      // ARGB; 0 = the view's default text colour
    std::string fontFamily;        // from the font table; empty = the view's font
    std::string link;              // the address when the run is a detected link
    bool SameLook(const TextRun& o) const {
        return bold == o.bold && italic == o.italic && underline == o.underline && halfPoints == o.halfPoints &&
               colour == o.colour && fontFamily == o.fontFamily && link == o.link;
    }
};

struct RichDocument {
    std::vector<TextRun> runs;
    std::string PlainText() const;
    std::vector<std::string> Links() const;
};

struct RtfResult {
    bool ok = true;           // false: the input stopped being readable at `offset`
    std::size_t offset = 0;   // where reading stopped (input size when all was read)
    std::string error;        // what went wrong
};

// Limits: input above kMaxRtfBytes is refused; groups nest at most kMaxRtfDepth deep.
constexpr std::size_t kMaxRtfBytes = 16u << 20;
constexpr int kMaxRtfDepth = 256;

// Reads RTF into doc (replacing it). Whatever was read before an error is kept.
RtfResult ReadRtf(std::string_view rtf, RichDocument& doc);

// Splits runs so that addresses (http://, https://, www., mailto:) become runs of their own
// with `link` set, as the licence view's automatic link detection did.
void DetectLinks(RichDocument& doc);

}  // namespace qv::win
