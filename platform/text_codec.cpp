/*
 * Converts text between UTF-8, UTF-16 and CP949, and compares, folds and cuts UTF-8 text by UTF-16
 * code units. DecodeOne is the one strict UTF-8 reader beneath validation, conversion to UTF-16,
 * unit counting and comparison, so these agree on what is well formed; CP949 goes through iconv.
 * The converters that return bool empty their output before they can fail, so refused input leaves
 * no partial text. For the same reason the input must not be a view into the output string. Case
 * folding uses fixed ranges and no locale.
 */
#include "platform/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace qv {
namespace {

// Decodes one UTF-8 sequence at text[pos]; on success stores the code point and advances pos.
bool DecodeOne(std::string_view text, std::size_t& pos, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads without a bounds check, so callers must make sure that pos < text.size().
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        ++pos;
        return true;
    }
    // The top bits of the lead byte tell how many continuation bytes follow, and min is the
    // smallest code point that needs that many.
    std::size_t need;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // Bytes 80 to BF only continue a sequence, and F8 and above start none.
        return false;
    }
    // The bytes left include the lead byte, so there must be more than need of them. E3 81 at the
    // end leaves 2 with need = 2 and is refused before anything past the end is read.
    if (text.size() - pos <= need) return false;
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: ED 95 9C goes 0xD, 0x355, 0xD55C.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values past the last code point and encoded surrogates. C0 AF gives
    // 0x2F, below min = 0x80. pos has not moved yet, so a caller may still treat the bytes in its
    // own way.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += need + 1;
    return true;
}

bool IconvConvert(const char* to, const char* from, std::string_view in, std::string& out) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    // This fails when iconv does not know the pair of encodings, so a false result need not mean
    // bad text.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    // A first guess that the loop enlarges when needed. The extra 16 keeps the size above zero,
    // without which doubling would not grow it.
    result.resize(in.size() * 2 + 16);
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    std::size_t used = 0;
    bool ok = true;
    while (inLeft > 0) {
        // Worked out anew in each round, because resize may have moved the buffer.
        char* outPtr = result.data() + used;
        std::size_t outLeft = result.size() - used;
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Updated before the result is looked at, since iconv may have written part of the output
        // before it stopped.
        used = result.size() - outLeft;
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                // iconv has already moved inPtr and inLeft past what it converted, so the next
                // round goes on from there and repeats nothing.
                result.resize(result.size() * 2);
                continue;
            }
            ok = false;  // EILSEQ or EINVAL (truncated input)
            break;
        }
        // glibc counts characters converted in a non-reversible way; those were replaced.
        if (rc != 0) {
            ok = false;
            break;
        }
    }
    if (ok) {
        // Flush any shift state.
        for (;;) {
            char* outPtr = result.data() + used;
            std::size_t outLeft = result.size() - used;
            const std::size_t rc = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
            used = result.size() - outLeft;
            if (rc == static_cast<std::size_t>(-1) && errno == E2BIG) {
                result.resize(result.size() * 2);
                continue;
            }
            ok = rc != static_cast<std::size_t>(-1);
            break;
        }
    }
    iconv_close(cd);
    if (!ok) return false;
    // Cuts off the unused tail of the buffer, which would otherwise reach the caller as zero
    // bytes.
    result.resize(used);
    out = std::move(result);
    return true;
}

}  // namespace

bool IsValidUtf8(std::string_view utf8) {
    std::size_t pos = 0;
    char32_t cp;
    // A successful decode moves pos by at least one byte, so the loop ends. Empty text is valid.
    while (pos < utf8.size()) {
        if (!DecodeOne(utf8, pos, cp)) return false;
    }
    return true;
}

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
    out.clear();
    std::u16string result;
    // Enough for any input: a sequence of one to three bytes gives one unit and one of four bytes
    // gives two.
    result.reserve(utf8.size());
    std::size_t pos = 0;
    char32_t cp;
    while (pos < utf8.size()) {
        if (!DecodeOne(utf8, pos, cp)) return false;
        if (cp >= 0x10000) {
            // The 20 bits left after the subtraction are split into two halves of ten. U+10FFFF
            // becomes 0xFFFFF and so DBFF DFFF.
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
    }
    out = std::move(result);
    return true;
}

bool Utf16ToUtf8(std::u16string_view utf16, std::string& out) {
    out.clear();
    std::string result;
    // Three bytes per unit is the upper bound, as a surrogate pair turns two units into only four
    // bytes.
    result.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= utf16.size()) return false;
            const char32_t low = utf16[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // Undoes the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i
            // then steps over the low half, which would otherwise be refused as a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // U+00E9 gives C0 | 3 = C3 and 80 | 29 = A9, all in hex.
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    out = std::move(result);
    return true;
}

std::string EncodeUtf16Le(std::u16string_view utf16, bool withBom) {
    std::string bytes;
    bytes.reserve(utf16.size() * 2 + 2);
    if (withBom) bytes.append("\xFF\xFE", 2);
    for (char16_t unit : utf16) {
        // Low byte first on any machine: 0xD55C is written as 5C D5.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

bool DecodeUtf16Le(std::string_view bytes, std::u16string& out) {
    out.clear();
    // Only the byte count is judged here. Unpaired surrogates pass through and are refused later
    // by Utf16ToUtf8.
    if (bytes.size() % 2 != 0) return false;
    std::size_t start = 0;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        start = 2;
    }
    out.reserve((bytes.size() - start) / 2);
    for (std::size_t i = start; i < bytes.size(); i += 2) {
        // The casts matter where char is signed: a byte such as D8 would become negative and its
        // sign bits would spoil the combined unit.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return true;
}

bool Utf8ToUtf16LeBytes(std::string_view utf8, bool withBom, std::string& out) {
    out.clear();
    std::u16string utf16;
    if (!Utf8ToUtf16(utf8, utf16)) return false;
    out = EncodeUtf16Le(utf16, withBom);
    return true;
}

bool Utf16LeBytesToUtf8(std::string_view bytes, std::string& out) {
    out.clear();
    std::u16string utf16;
    if (!DecodeUtf16Le(bytes, utf16)) return false;
    return Utf16ToUtf8(utf16, out);
}

bool Cp949ToUtf8(std::string_view cp949, std::string& out) {
    return IconvConvert("UTF-8", "CP949", cp949, out);
}

bool Utf8ToCp949(std::string_view utf8, std::string& out) {
    out.clear();
    // Checked first so that malformed UTF-8 is refused by the same rule as elsewhere, whatever
    // iconv would accept.
    if (!IsValidUtf8(utf8)) return false;
    return IconvConvert("CP949", "UTF-8", utf8, out);
}

bool Utf16Length(std::string_view utf8, std::size_t& units) {
    std::size_t count = 0;
    std::size_t pos = 0;
    char32_t cp;
    while (pos < utf8.size()) {
        if (!DecodeOne(utf8, pos, cp)) return false;
        count += cp >= 0x10000 ? 2 : 1;
    }
    // Stored only on success, so a refused text leaves the caller's value as it was.
    units = count;
    return true;
}

namespace {

// Walks two UTF-8 texts as UTF-16 code units, mapping each through fold.
template <typename Fold>
int CompareUnits(std::string_view a, std::string_view b, Fold fold) {
    std::size_t pa = 0, pb = 0;
    // Zero can mean "nothing pending" because a low surrogate is at least 0xDC00.
    char16_t pendA = 0, pendB = 0;  // low surrogate still to deliver
    const auto next = [](std::string_view s, std::size_t& pos, char16_t& pend, int& unit) -> bool {
        // False at the end. An invalid byte comes out as 0x10000 + its value, above every
        // code unit.
        if (pend != 0) {
            unit = pend;
            pend = 0;
            return true;
        }
        if (pos >= s.size()) return false;
        char32_t cp;
        // Decodes on a copy of the position, so that after a failure exactly one byte is passed
        // over and the next call tries again right behind it.
        std::size_t p = pos;
        if (!DecodeOne(s, p, cp)) {
            unit = 0x10000 + static_cast<unsigned char>(s[pos]);
            ++pos;
            return true;
        }
        pos = p;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit = 0xD800 + static_cast<int>(cp >> 10);
            pend = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            unit = static_cast<int>(cp);
        }
        return true;
    };
    for (;;) {
        int ua = 0, ub = 0;
        const bool ha = next(a, pa, pendA, ua);
        const bool hb = next(b, pb, pendB, ub);
        // Both texts ended together means equal; otherwise the one that ran out is a prefix and
        // sorts first.
        if (!ha || !hb) return ha ? 1 : (hb ? -1 : 0);
        // Values for invalid bytes skip the fold, since the cast would cut 0x100FF down to 0xFF
        // and mix it up with a real character.
        if (ua < 0x10000) ua = fold(static_cast<char16_t>(ua));
        if (ub < 0x10000) ub = fold(static_cast<char16_t>(ub));
        if (ua != ub) return ua < ub ? -1 : 1;
    }
}

}  // namespace

int CompareUtf16(std::string_view a, std::string_view b) {
    return CompareUnits(a, b, [](char16_t u) { return static_cast<int>(u); });
}

char16_t FoldCaseUnit(char16_t u) {
    if (u < 0x80) return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 0x20) : u;
    // 0xD7 is the multiplication sign. Adding 0x20 would turn it into the division sign, 0xF7.
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<char16_t>(u + 0x20);
    if (u >= 0x100 && u <= 0x17F) {
        // Latin Extended-A: capital/small pairs, even-odd in 0100-0137 and 014A-0177,
        // odd-even in 0139-0148 and 0179-017E; 0138 (kra) and 0149 have no capital.
        if ((u <= 0x137 || (u >= 0x14A && u <= 0x177)) && (u % 2 == 0)) return static_cast<char16_t>(u + 1);
        if (((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) && (u % 2 == 1))
            return static_cast<char16_t>(u + 1);
        // The one capital here whose small form lies outside the block, back in Latin-1.
        if (u == 0x178) return 0xFF;
        return u;
    }
    // 0x3A2 is an unassigned gap in the Greek capitals.
    if (u >= 0x391 && u <= 0x3AB && u != 0x3A2) return static_cast<char16_t>(u + 0x20);
    // This row has its small letters 0x50 further on, not 0x20: 0x401 goes to 0x451.
    if (u >= 0x400 && u <= 0x40F) return static_cast<char16_t>(u + 0x50);
    if (u >= 0x410 && u <= 0x42F) return static_cast<char16_t>(u + 0x20);
    if (u >= 0xFF21 && u <= 0xFF3A) return static_cast<char16_t>(u + 0x20);
    return u;
}

std::u16string FoldCase(std::u16string_view utf16) {
    std::u16string out(utf16);
    // One unit becomes one unit, so the length stays the same. Surrogates lie outside the folded
    // ranges, so pairs survive whole.
    for (auto& u : out) u = FoldCaseUnit(u);
    return out;
}

std::string FoldCaseUtf8(std::string_view utf8) {
    std::u16string utf16;
    std::string out;
    // Malformed UTF-8 cannot be folded by units, so only its ASCII letters are lowered and the
    // other bytes are kept.
    if (Utf8ToUtf16(utf8, utf16) && Utf16ToUtf8(FoldCase(utf16), out)) return out;
    return AsciiLower(utf8);
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Bytes of multi-byte UTF-8 sequences are 0x80 or above and never match, so they stay
        // intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return out;
}

int CompareNoCaseAscii(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 0x20);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 0x20);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareNoCaseUtf8(std::string_view a, std::string_view b) {
    // An invalid byte is not folded and equals only the same invalid byte in the other text.
    return CompareUnits(a, b, [](char16_t u) { return static_cast<int>(FoldCaseUnit(u)); });
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareNoCaseAscii(a, b) == 0;
}

bool EqualsNoCaseUtf8(std::string_view a, std::string_view b) {
    return CompareNoCaseUtf8(a, b) == 0;
}

// Returns the longest run of whole characters from the start that fits in maxUnits. With "a", an
// emoji and "z" and a limit of 2, the emoji would bring the count to 3, so only "a" is returned.
std::string CutToUtf16Units(std::string_view utf8, std::size_t maxUnits) {
    std::size_t at = 0, units = 0;
    while (at < utf8.size()) {
        const unsigned char c = static_cast<unsigned char>(utf8[at]);
        // Nothing is refused here: a byte that starts no complete sequence is taken alone, counts
        // as one unit and is kept.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (at + len > utf8.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(utf8[at + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        // Only four-byte sequences lie above U+FFFF and need a surrogate pair.
        const std::size_t need = len == 4 ? 2 : 1;
        if (units + need > maxUnits) break;
        units += need;
        at += len;
    }
    return std::string(utf8.substr(0, at));
}

}  // namespace qv
