/*
 * Keeps a packed bit array and a running count of its set bits in step, so reading the count needs
 * no scan; until Init succeeds the other operations return -1.
 */
#include "p2p/piece_bitfield.h"

#include <algorithm>
#include <bit>
#include <new>

namespace qv {

int PieceBitfield::Init(int32_t count) {
    if (count < 1) {
        return -1;
    }
    // Rounds up to whole bytes: 10 pieces take (10 + 7) / 8 = 2 bytes. The 64-bit sum keeps a
    // count near the int32_t limit from overflowing.
    int32_t byteLength = static_cast<int32_t>((static_cast<int64_t>(count) + 7) / 8);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<std::size_t>(byteLength)]());
    if (!bytes) {
        return -1;
    }
    // Members change once the allocation has succeeded, so a failed second Init leaves the old
    // bits and count usable.
    m_bytes = std::move(bytes);
    m_pieceCount = count;
    m_byteLength = byteLength;
    m_setCount = 0;
    return 0;
}

int PieceBitfield::Test(int32_t index, int32_t* flag) const {
    if (flag == nullptr || !ValidIndex(index)) {
        return -1;
    }
    *flag = (m_bytes[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1;
    return 0;
}

int PieceBitfield::Set(int32_t index) { return Put(index, true); }

int PieceBitfield::Clear(int32_t index) { return Put(index, false); }

int PieceBitfield::Put(int32_t index, bool on) {
    if (!ValidIndex(index)) {
        return -1;
    }
    uint8_t& byte = m_bytes[static_cast<std::size_t>(index / 8)];
    auto mask = static_cast<uint8_t>(0x80u >> (index % 8));
    // A bit already in the wanted state returns early; otherwise a repeated Set would count its
    // piece twice.
    if (((byte & mask) != 0) == on) {
        return 0;
    }
    if (on) {
        byte |= mask;
        ++m_setCount;
    } else {
        byte &= static_cast<uint8_t>(~mask);
        --m_setCount;
    }
    return 0;
}

int PieceBitfield::ClearAll() {
    if (!m_bytes) {
        return -1;
    }
    std::fill_n(m_bytes.get(), m_byteLength, uint8_t{0});
    m_setCount = 0;
    return 0;
}

int PieceBitfield::Assign(int32_t count, const uint8_t* bytes) {
    if (!m_bytes || bytes == nullptr || count != m_pieceCount) {
        return -1;
    }
    // The caller must supply m_byteLength readable bytes: count is compared with the pieces, not
    // with the buffer.
    std::copy_n(bytes, m_byteLength, m_bytes.get());
    int32_t set = 0;
    for (int32_t i = 0; i < m_byteLength; ++i) {
        set += std::popcount(m_bytes[static_cast<std::size_t>(i)]);
    }
    m_setCount = set;
    return 0;
}

}  // namespace qv
