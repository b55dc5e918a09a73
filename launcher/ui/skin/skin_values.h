// The value syntaxes of skin descriptions: integers, "a,b" pairs and "r,g,b" colours in
// their two forms. Pure functions of the skin loader. (The backslash-n escapes of message
// texts are the message table's ExpandNewlineEscapes.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::skin {

struct Pair {
    int a = 0;  // x or width
    int b = 0;  // y or height
    bool operator==(const Pair&) const = default;
};

// The text before the first comma; source keeps the text after it. Without a comma (or for
// an empty source) the whole source is returned and source becomes empty.
std::string TakeCommaToken(std::string& source);
// A C long in base 10 from the start of the text (blanks, sign, digits; no digits: 0),
// saturated to 32 bits.
int32_t ParseLong(std::string_view text);
// "a,b": false without a comma or for an empty value (out untouched).
bool ParsePair(std::string_view value, Pair& out);
// The largest position or size, either way, that a skin may give: far beyond any screen, and
// small enough that a position plus a size stays a sane int and a dialog's drawing surfaces
// stay within what can be allocated (4096 x 4096 x 4 bytes is 64 MB).
constexpr int kMaxSkinExtent = 4096;
// ParsePair, and false (out untouched) when either number lies outside +-kMaxSkinExtent.
bool ParseBoundedPair(std::string_view value, Pair& out);
// "r,g,b" as ARGB 0xFFRRGGBB or COLORREF 0x00BBGGRR, each part cut to its low 8 bits; a
// missing part reads 0. False without a comma (out untouched).
bool ParseArgbColor(std::string_view value, uint32_t& out);
bool ParseRgbColor(std::string_view value, uint32_t& out);
// Whether a UTF-8 value fits a field of `width` UTF-16 units with its terminator.
bool FitsUnits(std::string_view utf8, std::size_t width);

}  // namespace qv::skin
