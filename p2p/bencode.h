// The bencode element tree of torrent files and its parser.
//
// Elements remember where they stand in the parsed buffer (start and length), so the
// metainfo reader can hash the "info" value over its exact bytes. Siblings are chained
// through `next`; a list or dictionary owns its chains and frees them iteratively, and an
// element never frees its `next`. ParseBencode hands the caller a top-level chain, which
// the caller frees with DestroyBencodeChain (or holds in a BencodeTree).
//
// The parser is bounded: nesting deeper than kMaxBencodeDepth and more than
// kMaxBencodeElements elements are refused as malformed, so hostile input can neither
// exhaust the stack nor multiply its size in memory without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qv {

constexpr int kMaxBencodeDepth = 64;
constexpr int32_t kMaxBencodeElements = 1000000;

enum class BencodeKind : int32_t { Integer = 1, String = 2, List = 3, Dictionary = 4 };

class BencodeElement {
public:
    explicit BencodeElement(BencodeKind kind) : m_kind(kind) {}
    virtual ~BencodeElement() = default;
    BencodeElement(const BencodeElement&) = delete;
    BencodeElement& operator=(const BencodeElement&) = delete;

    BencodeKind m_kind;
    int32_t m_start = 0;   // offset of the first byte in the parsed buffer
    int32_t m_length = 0;  // bytes from the first to the last, both included
    BencodeElement* m_next = nullptr;  // not owned by this element
};

class BencodeInteger : public BencodeElement {
public:
    BencodeInteger() : BencodeElement(BencodeKind::Integer) {}
    int64_t m_value = 0;
};

class BencodeString : public BencodeElement {
public:
    BencodeString() : BencodeElement(BencodeKind::String) {}
    // The bytes with a zero byte appended (not counted in m_count).
    std::unique_ptr<char[]> m_bytes;
    int32_t m_count = 0;
    std::string_view View() const { return {m_bytes.get(), static_cast<std::size_t>(m_count)}; }
};

class BencodeList : public BencodeElement {
public:
    BencodeList() : BencodeElement(BencodeKind::List) {}
    ~BencodeList() override;
    BencodeElement* m_first = nullptr;  // owned chain
    int32_t m_count = 0;
};

class BencodeDictionary : public BencodeElement {
public:
    BencodeDictionary() : BencodeElement(BencodeKind::Dictionary) {}
    ~BencodeDictionary() override;

    // The value of the first key whose bytes equal the key over its whole length (a key
    // holding a zero byte matches only a wanted text with the same zero byte), or null.
    BencodeElement* Find(std::string_view key) const;
    // Find, and null unless the value has the kind.
    const BencodeInteger* FindInteger(std::string_view key) const;
    const BencodeString* FindString(std::string_view key) const;
    const BencodeList* FindList(std::string_view key) const;
    const BencodeDictionary* FindDictionary(std::string_view key) const;

    BencodeString* m_firstKey = nullptr;  // owned chain; the n-th key pairs with the n-th value
    BencodeElement* m_firstValue = nullptr;  // owned chain
    int32_t m_count = 0;
};

// Frees an element and every element chained after it.
void DestroyBencodeChain(BencodeElement* first);

struct BencodeChainDeleter {
    void operator()(BencodeElement* first) const { DestroyBencodeChain(first); }
};
using BencodeTree = std::unique_ptr<BencodeElement, BencodeChainDeleter>;

// Parses one value after another until the end of the buffer. 0, or -1 for a null buffer,
// a count not above 0 or any malformed value; on failure what was parsed stays linked from
// first for the caller to free.
int ParseBencode(const char* buffer, int32_t count, BencodeElement** first);

// The value at position (which moves past it), or null (position unchanged).
BencodeElement* ParseBencodeValue(const char* buffer, int32_t count, int32_t* position);

}  // namespace qv
