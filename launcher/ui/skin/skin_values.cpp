#include "launcher/ui/skin/skin_values.h"

#include <climits>

#include "platform/text_codec.h"

namespace qv::skin {

std::string TakeCommaToken(std::string& source) {
    const std::size_t comma = source.find(',');
    if (comma == std::string::npos) {
        std::string all = std::move(source);
        source.clear();
        return all;
    }
    std::string head = source.substr(0, comma);
    source.erase(0, comma + 1);
    return head;
}

int32_t ParseLong(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) return value > INT32_MAX ? INT32_MIN : int32_t(-value);
    return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

bool ParsePair(std::string_view value, Pair& out) {
    if (value.empty() || value.find(',') == std::string_view::npos) return false;
    std::string rest(value);
    out.a = ParseLong(TakeCommaToken(rest));
    out.b = ParseLong(TakeCommaToken(rest));
    return true;
}

bool ParseBoundedPair(std::string_view value, Pair& out) {
    Pair p;
    if (!ParsePair(value, p)) return false;
    auto within = [](int v) { return v >= -kMaxSkinExtent && v <= kMaxSkinExtent; };
    if (!within(p.a) || !within(p.b)) return false;
    out = p;
    return true;
}

namespace {
bool ParseRgb(std::string_view value, uint32_t& r, uint32_t& g, uint32_t& b) {
    if (value.empty() || value.find(',') == std::string_view::npos) return false;
    std::string rest(value);
    r = uint32_t(ParseLong(TakeCommaToken(rest))) & 0xFF;
    g = uint32_t(ParseLong(TakeCommaToken(rest))) & 0xFF;
    b = uint32_t(ParseLong(TakeCommaToken(rest))) & 0xFF;
    return true;
}
}  // namespace

bool ParseArgbColor(std::string_view value, uint32_t& out) {
    uint32_t r, g, b;
    if (!ParseRgb(value, r, g, b)) return false;
    out = 0xFF000000u + r * 0x10000u + g * 0x100u + b;
    return true;
}

bool ParseRgbColor(std::string_view value, uint32_t& out) {
    uint32_t r, g, b;
    if (!ParseRgb(value, r, g, b)) return false;
    out = r + g * 0x100u + b * 0x10000u;
    return true;
}

bool FitsUnits(std::string_view utf8, std::size_t width) {
    std::size_t units = 0;
    return Utf16Length(utf8, units) && units < width;
}

}  // namespace qv::skin
