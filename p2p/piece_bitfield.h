// One bit per piece: the pieces a peer has, or the pieces the torrent holds verified.
// Piece i is bit 7 - (i mod 8) of byte i / 8 (most significant bit first, as on the wire),
// so the bytes can be sent and received as they stand. Not locked: the owner's bitfield or
// torrent lock guards it.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

class PieceBitfield {
public:
    // Every operation returns 0, or -1 for a bad argument or before Init.
    int Init(int32_t count);  // count >= 1; all bits clear
    int Test(int32_t index, int32_t* flag) const;
    int Set(int32_t index);
    int Clear(int32_t index);
    int ClearAll();
    // count must equal the piece count; takes ByteLength() bytes and recounts every set bit,
    // the spare bits of the last byte included.
    int Assign(int32_t count, const uint8_t* bytes);

    int32_t PieceCount() const { return m_pieceCount; }
    int32_t ByteLength() const { return m_byteLength; }
    int32_t SetCount() const { return m_setCount; }
    const uint8_t* Bytes() const { return m_bytes.get(); }

private:
    bool ValidIndex(int32_t index) const { return m_bytes && index >= 0 && index < m_pieceCount; }
    // Set (on) or Clear: the count changes only with the bit.
    int Put(int32_t index, bool on);

    int32_t m_pieceCount = 0;
    int32_t m_byteLength = 0;
    std::unique_ptr<uint8_t[]> m_bytes;
    int32_t m_setCount = 0;
};

}  // namespace qv
