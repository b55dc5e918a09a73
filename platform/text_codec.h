// One codec module for every text boundary of the system.
//
// In memory, text is UTF-8 in std::string. Stored files and wire formats keep their own
// encoding (UTF-16LE with or without a byte order mark, CP949) and are converted here,
// at the boundary, strictly: malformed input is refused (false) and never "repaired", so
// a bad name or path from outside cannot turn into a different valid one.
//
// Limits specified in UTF-16 characters count UTF-16 code units, and orders specified
// over UTF-16 text compare code units; Utf16Length and CompareUtf16 give both for UTF-8
// text without the caller converting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Strict UTF-8: no overlong forms, no encoded surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no truncated sequence. An embedded NUL byte is valid UTF-8.
bool IsValidUtf8(std::string_view utf8);

// UTF-8 -> UTF-16; false (out cleared) on any invalid sequence.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
// UTF-16 -> UTF-8; false (out cleared) on a lone or reversed surrogate.
bool Utf16ToUtf8(std::u16string_view utf16, std::string& out);

// UTF-16 text as little-endian bytes; withBom puts FF FE in front.
std::string EncodeUtf16Le(std::u16string_view utf16, bool withBom);
// Little-endian bytes -> UTF-16; one leading FF FE is skipped. False on an odd byte count.
// Surrogates are not checked here (Utf16ToUtf8 does that).
bool DecodeUtf16Le(std::string_view bytes, std::u16string& out);

// The two steps together, the common case of a stored UTF-16LE file.
bool Utf8ToUtf16LeBytes(std::string_view utf8, bool withBom, std::string& out);
bool Utf16LeBytesToUtf8(std::string_view bytes, std::string& out);

// CP949 (Korean, a superset of EUC-KR) through iconv. False on bytes or characters the
// other side cannot represent; nothing is replaced or dropped.
bool Cp949ToUtf8(std::string_view cp949, std::string& out);
bool Utf8ToCp949(std::string_view utf8, std::string& out);

// Number of UTF-16 code units the UTF-8 text needs (a character above U+FFFF counts 2).
// False for invalid UTF-8.
bool Utf16Length(std::string_view utf8, std::size_t& units);
// The longest prefix of utf8 that needs at most maxUnits UTF-16 code units and ends on a
// character boundary; a byte that starts no valid sequence counts as one unit.
std::string CutToUtf16Units(std::string_view utf8, std::size_t maxUnits);

// Orders two UTF-8 texts as their UTF-16 forms compare code unit by code unit (this differs
// from UTF-8 byte order for characters above U+FFFF against U+E000..U+FFFF). Negative,
// zero or positive. Invalid UTF-8 sorts by its bytes after the valid prefix so the order
// stays total and deterministic.
int CompareUtf16(std::string_view a, std::string_view b);

// Case folding for the case-insensitive compares of names (INI sections and keys, registry
// paths, archive entries, file extensions). One code unit maps to one code unit:
//   U+0041..U+005A            A-Z -> a-z
//   U+00C0..U+00DE            Latin-1 capitals (not U+00D7) -> +0x20
//   U+0100..U+017F            Latin Extended-A capital/small pairs; U+0178 -> U+00FF
//   U+0391..U+03AB            Greek capitals (not U+03A2) -> +0x20
//   U+0400..U+040F -> +0x50,  U+0410..U+042F -> +0x20   Cyrillic
//   U+FF21..U+FF3A            full-width A-Z -> +0x20
// Everything else (CJK, kana, Hangul) is its own lower case. No locale is consulted, so
// the result is the same on every machine.
char16_t FoldCaseUnit(char16_t unit);
std::u16string FoldCase(std::u16string_view utf16);
// UTF-8 in, UTF-8 out with the mapping above; invalid UTF-8 is folded byte-wise for ASCII
// only and otherwise copied, so the function never fails.
std::string FoldCaseUtf8(std::string_view utf8);
// ASCII only: A-Z -> a-z, every other byte unchanged.
std::string AsciiLower(std::string_view text);

// Case-insensitive orders with the folding above, then code-unit order.
int CompareNoCaseAscii(std::string_view a, std::string_view b);
int CompareNoCaseUtf8(std::string_view a, std::string_view b);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool EqualsNoCaseUtf8(std::string_view a, std::string_view b);

}  // namespace qv
