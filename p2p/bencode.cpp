/*
 * Turns a bencoded buffer into a tree of elements by recursive descent. ParseBencode and
 * ParseBencodeValue each set up a Parser, whose Value looks at one byte and hands over to the
 * reader for that kind; lists and dictionaries come back to Value for their contents. Each reader
 * works on its own copy of the position and writes the caller's only when its element is complete,
 * so a failed read leaves the position where it was. Null is the one failure signal and travels up
 * through every level, each container freeing what it had built.
 */
#include "p2p/bencode.h"

#include <limits>
#include <new>

namespace qv {

namespace {

// Puts an element at the end of a chain, given the chain's first link and its last element.
template <class First>
void Append(First*& first, BencodeElement*& last, First* element) {
    // The last pointer alone decides whether the chain is empty, so the first and last pointers
    // must both start out null and be used as a pair.
    if (last == nullptr) {
        first = element;
    } else {
        last->m_next = element;
    }
    last = element;
}

// The state of one parse: the borrowed buffer, its size and the number of elements made so far.
// That number never goes down, even when elements are freed on failure, and dictionary keys count
// in it like values do.
struct Parser {
    const char* buffer;
    int32_t count;
    int32_t elements = 0;

    bool AtEnd(int32_t pos) const { return pos >= count; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Counts an element against the cap before it is made.
    bool Admit() {
        if (elements >= kMaxBencodeElements) {
            return false;
        }
        ++elements;
        return true;
    }

    // A new element once the cap admits it; null at the cap or without memory.
    template <class T>
    T* Make() {
        return Admit() ? new (std::nothrow) T : nullptr;
    }

    BencodeElement* Value(int32_t& pos, int depth);
    BencodeInteger* Integer(int32_t& pos);
    BencodeString* String(int32_t& pos);
    BencodeList* List(int32_t& pos, int depth);
    BencodeDictionary* Dictionary(int32_t& pos, int depth);
    // A list or a dictionary from its opening letter at pos to its 'e': entry(p, made) reads
    // one entry at p into it (false: bad input). Null, with what was made freed, on bad
    // input, the element cap or no memory.
    template <class Made, class Entry>
    Made* Container(int32_t& pos, Entry entry);
    // Reads the value at pos onto the end of a chain; false on bad input.
    bool AppendValue(int32_t& pos, int depth, BencodeElement*& first, BencodeElement*& last);
};

// Depth is the number of containers already open around pos. A string has no opening letter, so a
// digit selects it before the switch; any other unknown byte is bad input.
BencodeElement* Parser::Value(int32_t& pos, int depth) {
    if (AtEnd(pos)) {
        return nullptr;
    }
    char c = buffer[pos];
    if (IsDigit(c)) {
        return String(pos);
    }
    // Only containers are refused here, because only they recurse. The top-level value has depth
    // 0, so 64 nested lists are accepted and the 65th, met at depth 64, is not; integers and
    // strings may still stand inside the 64th.
    if (depth >= kMaxBencodeDepth && (c == 'd' || c == 'l')) {
        return nullptr;
    }
    switch (c) {
        case 'd': return Dictionary(pos, depth + 1);
        case 'i': return Integer(pos);
        case 'l': return List(pos, depth + 1);
        default: return nullptr;
    }
}

BencodeInteger* Parser::Integer(int32_t& pos) {
    int32_t p = pos + 1;  // past "i"
    if (AtEnd(p)) {
        return nullptr;
    }
    bool negative = false;
    if (buffer[p] == '-') {
        negative = true;
        ++p;
        if (AtEnd(p) || !IsDigit(buffer[p])) {
            return nullptr;
        }
    }
    if (AtEnd(p) || !IsDigit(buffer[p])) {
        return nullptr;
    }
    int64_t value = 0;
    // A zero must be the whole number: "i0e" is read, while "i-0e" and "i03e" are refused, so each
    // value has a single accepted spelling.
    if (buffer[p] == '0') {
        if (negative) {
            return nullptr;
        }
        ++p;
        if (AtEnd(p) || buffer[p] != 'e') {
            return nullptr;
        }
    } else {
        constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
        while (!AtEnd(p) && IsDigit(buffer[p])) {
            int digit = buffer[p] - '0';
            // Negative values are built downwards from 0, because the smallest int64_t has no
            // positive counterpart to negate.
            if (negative) {
                // Both tests come before the arithmetic, so nothing overflows. With value at
                // -922337203685477580, the digit 8 gives exactly the minimum and is accepted,
                // while 9 is refused.
                if (value < kMin / 10 || value * 10 < kMin + digit) {
                    return nullptr;
                }
                value = value * 10 - digit;
            } else {
                if (value > kMax / 10 || value * 10 > kMax - digit) {
                    return nullptr;
                }
                value = value * 10 + digit;
            }
            ++p;
        }
        if (AtEnd(p) || buffer[p] != 'e') {
            return nullptr;
        }
    }
    auto* element = Make<BencodeInteger>();
    if (element == nullptr) {
        return nullptr;
    }
    element->m_value = value;
    element->m_start = pos;
    // p stands on the closing 'e', which belongs to the element: "i42e" at 0 leaves p at 3 and
    // gives a length of 4.
    element->m_length = p - pos + 1;
    pos = p + 1;
    return element;
}

BencodeString* Parser::String(int32_t& pos) {
    int32_t p = pos;
    int64_t length = 0;
    // A length starting with 0 can only be "0:", the empty string; "03:abc" is refused.
    if (buffer[p] == '0') {
        ++p;
        if (AtEnd(p) || buffer[p] != ':') {
            return nullptr;
        }
    } else {
        while (!AtEnd(p) && IsDigit(buffer[p])) {
            length = length * 10 + (buffer[p] - '0');
            // Tested after every digit, so the 64-bit length stays far from overflow however many
            // digits follow, and the narrowing to int32_t further down loses nothing.
            if (length > std::numeric_limits<int32_t>::max()) {
                return nullptr;
            }
            ++p;
        }
        if (AtEnd(p) || buffer[p] != ':') {
            return nullptr;
        }
    }
    ++p;  // past ":"
    // Compared by subtraction, since p + length could exceed int32_t. p is at most count here, so
    // the difference is never negative, and the string may end exactly at the end of the buffer.
    if (length > count - p) {
        return nullptr;
    }
    auto* element = Make<BencodeString>();
    if (element == nullptr) {
        return nullptr;
    }
    auto n = static_cast<int32_t>(length);
    // The size is widened before the 1 is added, so the longest accepted length cannot overflow.
    element->m_bytes.reset(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
    if (!element->m_bytes) {
        delete element;
        return nullptr;
    }
    std::copy(buffer + p, buffer + p + n, element->m_bytes.get());
    element->m_bytes[n] = '\0';
    element->m_count = n;
    element->m_start = pos;
    // The element covers its length prefix too: "4:spam" at 0 has p at 2 and n at 4, so the length
    // is 6 and pos moves to 6.
    element->m_length = p + n - pos;
    pos = p + n;
    return element;
}

// The container is made before its entries, so it takes its place under the element cap first. Its
// destructor frees the chains linked so far, which is why deleting it is enough on every failure
// path.
template <class Made, class Entry>
Made* Parser::Container(int32_t& pos, Entry entry) {
    auto* made = Make<Made>();
    if (made == nullptr) {
        return nullptr;
    }
    int32_t p = pos + 1;
    for (;;) {
        if (AtEnd(p)) {
            delete made;
            return nullptr;
        }
        if (buffer[p] == 'e') {
            break;
        }
        if (!entry(p, *made)) {
            delete made;
            return nullptr;
        }
        // Counts entries, not elements: a key with its value adds 1.
        ++made->m_count;
    }
    made->m_start = pos;
    // For "l4:spami7ee" at 0 the entries end at 10, where p finds the closing 'e'; the length is
    // 11 and the count 2.
    made->m_length = p - pos + 1;
    pos = p + 1;
    return made;
}

bool Parser::AppendValue(int32_t& pos, int depth, BencodeElement*& first, BencodeElement*& last) {
    BencodeElement* value = Value(pos, depth);
    if (value == nullptr) {
        return false;
    }
    Append(first, last, value);
    return true;
}

BencodeList* Parser::List(int32_t& pos, int depth) {
    // Lives outside the entry function because it must keep the chain's end from one entry to the
    // next.
    BencodeElement* last = nullptr;
    return Container<BencodeList>(pos, [&](int32_t& p, BencodeList& list) {
        return AppendValue(p, depth, list.m_first, last);
    });
}

BencodeDictionary* Parser::Dictionary(int32_t& pos, int depth) {
    BencodeElement* lastKey = nullptr;
    BencodeElement* lastValue = nullptr;
    return Container<BencodeDictionary>(pos, [&](int32_t& p, BencodeDictionary& dict) {
        // Keys must be strings, and String expects a digit at its position, so this is checked
        // before the call.
        if (!IsDigit(buffer[p])) {
            return false;
        }
        BencodeString* key = String(p);
        if (key == nullptr) {
            return false;
        }
        // The key is linked before its value is read, so the dictionary already owns it if the
        // value turns out bad. Keys stay in buffer order.
        Append(dict.m_firstKey, lastKey, key);
        return AppendValue(p, depth, dict.m_firstValue, lastValue);
    });
}

}  // namespace

// Siblings are freed in a loop, but nested containers recurse through these destructors; the
// parser's depth limit bounds that recursion.
BencodeList::~BencodeList() { DestroyBencodeChain(m_first); }

BencodeDictionary::~BencodeDictionary() {
    DestroyBencodeChain(m_firstKey);
    DestroyBencodeChain(m_firstValue);
}

BencodeElement* BencodeDictionary::Find(std::string_view key) const {
    const BencodeElement* k = m_firstKey;
    BencodeElement* v = m_firstValue;
    // Both chains advance in step, which is what pairs a key with its value.
    while (k != nullptr && v != nullptr) {
        if (static_cast<const BencodeString*>(k)->View() == key) {
            return v;
        }
        k = k->m_next;
        v = v->m_next;
    }
    return nullptr;
}

namespace {

// The value of the key when it is of that kind; null otherwise.
template <class T>
const T* FindOfKind(const BencodeDictionary& dict, std::string_view key, BencodeKind kind) {
    const BencodeElement* e = dict.Find(key);
    return e != nullptr && e->m_kind == kind ? static_cast<const T*>(e) : nullptr;
}

}  // namespace

const BencodeInteger* BencodeDictionary::FindInteger(std::string_view key) const {
    return FindOfKind<BencodeInteger>(*this, key, BencodeKind::Integer);
}

const BencodeString* BencodeDictionary::FindString(std::string_view key) const {
    return FindOfKind<BencodeString>(*this, key, BencodeKind::String);
}

const BencodeList* BencodeDictionary::FindList(std::string_view key) const {
    return FindOfKind<BencodeList>(*this, key, BencodeKind::List);
}

const BencodeDictionary* BencodeDictionary::FindDictionary(std::string_view key) const {
    return FindOfKind<BencodeDictionary>(*this, key, BencodeKind::Dictionary);
}

void DestroyBencodeChain(BencodeElement* first) {
    while (first != nullptr) {
        // The link has to be read before the element holding it is deleted.
        BencodeElement* next = first->m_next;
        delete first;
        first = next;
    }
}

// A position at or past count yields null from Value. The element cap starts afresh with each
// call.
BencodeElement* ParseBencodeValue(const char* buffer, int32_t count, int32_t* position) {
    if (buffer == nullptr || position == nullptr || count <= 0 || *position < 0) {
        return nullptr;
    }
    Parser parser{buffer, count};
    return parser.Value(*position, 0);
}

int ParseBencode(const char* buffer, int32_t count, BencodeElement** first) {
    // Cleared before the other arguments are checked, so after any failure the caller can free the
    // chain without knowing how far the parse came.
    if (first != nullptr) {
        *first = nullptr;
    }
    if (buffer == nullptr || count <= 0 || first == nullptr) {
        return -1;
    }
    // One parser for the whole buffer, so the element cap counts every top-level value.
    Parser parser{buffer, count};
    int32_t pos = 0;
    BencodeElement* last = nullptr;
    // Every value takes at least two bytes, so the loop always moves forward.
    while (pos < count) {
        BencodeElement* value = parser.Value(pos, 0);
        if (value == nullptr) {
            return -1;
        }
        (last == nullptr ? *first : last->m_next) = value;
        last = value;
    }
    return 0;
}

}  // namespace qv
