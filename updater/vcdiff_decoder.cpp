#include "updater/vcdiff_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "updater/delta_io.h"

namespace qv {
namespace {

constexpr std::uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};  // "VCD" with the high bits set
constexpr std::uint8_t kVersionInterleaved = 'S';

constexpr std::uint8_t kHdrDecompress = 0x01;
constexpr std::uint8_t kHdrCodeTable = 0x02;
constexpr std::uint8_t kHdrAppHeader = 0x04;

constexpr std::uint8_t kWinSource = 0x01;
constexpr std::uint8_t kWinTarget = 0x02;
constexpr std::uint8_t kWinChecksum = 0x04;

// The longest varint any field may take: ten 7-bit groups hold 64 bits.
constexpr std::uint32_t kMaxVarintBytes = 10;
// Fields between the delta encoding length and the sections: target length (5), delta
// indicator (1), three section lengths (15), checksum (5).
constexpr std::uint32_t kMaxWindowHeaderBytes = 26;

enum : std::uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

struct CodeEntry {
    std::uint8_t inst1, size1, mode1, inst2, size2, mode2;
};

// The default instruction code table (RFC 3284 section 5.6), built rather than listed so
// that its structure is visible.
constexpr std::array<CodeEntry, 256> BuildDefaultCodeTable() {
    std::array<CodeEntry, 256> t{};
    std::size_t i = 0;
    t[i++] = {kRun, 0, 0, kNoop, 0, 0};
    for (std::uint8_t s = 0; s <= 17; ++s) t[i++] = {kAdd, s, 0, kNoop, 0, 0};
    for (std::uint8_t m = 0; m < 9; ++m) {
        t[i++] = {kCopy, 0, m, kNoop, 0, 0};
        for (std::uint8_t s = 4; s <= 18; ++s) t[i++] = {kCopy, s, m, kNoop, 0, 0};
    }
    for (std::uint8_t m = 0; m < 6; ++m)
        for (std::uint8_t a = 1; a <= 4; ++a)
            for (std::uint8_t c = 4; c <= 6; ++c) t[i++] = {kAdd, a, 0, kCopy, c, m};
    for (std::uint8_t m = 6; m < 9; ++m)
        for (std::uint8_t a = 1; a <= 4; ++a) t[i++] = {kAdd, a, 0, kCopy, 4, m};
    for (std::uint8_t m = 0; m < 9; ++m) t[i++] = {kCopy, 4, m, kAdd, 1, 0};
    return t;
}

constexpr std::array<CodeEntry, 256> kDefaultCodeTable = BuildDefaultCodeTable();
static_assert(kDefaultCodeTable[162].inst1 == kCopy && kDefaultCodeTable[162].mode1 == 8 &&
              kDefaultCodeTable[162].size1 == 18);
static_assert(kDefaultCodeTable[163].size1 == 1 && kDefaultCodeTable[163].size2 == 4);
static_assert(kDefaultCodeTable[235].mode2 == 6 && kDefaultCodeTable[247].inst1 == kCopy);
static_assert(kDefaultCodeTable[255].mode1 == 8 && kDefaultCodeTable[255].inst2 == kAdd);

constexpr unsigned kNearSize = 4;
constexpr unsigned kSameSize = 3;
constexpr unsigned kModeSelf = 0;
constexpr unsigned kModeHere = 1;
constexpr unsigned kFirstNear = 2;
constexpr unsigned kFirstSame = kFirstNear + kNearSize;

enum class VarintResult { kOk, kShort, kTooLarge };

// A varint from a section: kShort when the section ends inside it, kTooLarge above max.
inline VarintResult ReadVarint(const std::uint8_t*& p, const std::uint8_t* end,
                               std::uint64_t max, std::uint64_t* out) {
    std::uint64_t value = 0;
    const std::uint8_t* q = p;
    for (;;) {
        if (q == end) return VarintResult::kShort;
        const std::uint8_t b = *q++;
        if (value > (max >> 7)) return VarintResult::kTooLarge;
        value = (value << 7) | (b & 0x7F);
        if (value > max) return VarintResult::kTooLarge;
        if (!(b & 0x80)) break;
    }
    p = q;
    *out = value;
    return VarintResult::kOk;
}

}  // namespace

const char* VcdiffErrorText(VcdiffError error) {
    switch (error) {
    case VcdiffError::kNone: return "no error";
    case VcdiffError::kBadMagic: return "not a VCDIFF file (bad magic bytes)";
    case VcdiffError::kBadVersion: return "unsupported VCDIFF version byte";
    case VcdiffError::kSecondaryCompression: return "secondary compression is not supported";
    case VcdiffError::kCustomCodeTable: return "custom code tables are not supported";
    case VcdiffError::kBadHeaderIndicator: return "unknown bits in the header indicator";
    case VcdiffError::kBadWindowIndicator: return "unknown bits in the window indicator";
    case VcdiffError::kTargetWindow: return "windows that copy from the target (VCD_TARGET) are not supported";
    case VcdiffError::kBadDeltaIndicator: return "compressed window sections are not supported";
    case VcdiffError::kBadVarint: return "malformed integer";
    case VcdiffError::kSourceSegment: return "source segment lies beyond the source file";
    case VcdiffError::kWindowTooLarge: return "target window larger than the window limit";
    case VcdiffError::kTargetTooLarge: return "target larger than the target file limit";
    case VcdiffError::kDeltaTooLarge: return "window delta encoding larger than its limit";
    case VcdiffError::kBadDeltaLength: return "delta encoding length does not match its sections";
    case VcdiffError::kBadInstruction: return "instruction runs past the end of the target window";
    case VcdiffError::kBadAddress: return "COPY address beyond the data decoded so far";
    case VcdiffError::kSectionOverrun: return "a window section ends too early";
    case VcdiffError::kWindowIncomplete: return "instructions end before the target window is full";
    case VcdiffError::kSectionLeftover: return "unused data or addresses at the end of a window";
    case VcdiffError::kChecksum: return "window checksum mismatch";
    case VcdiffError::kTruncated: return "the delta ends early";
    case VcdiffError::kSourceRead: return "reading the source failed";
    case VcdiffError::kOutputWrite: return "writing the target failed";
    case VcdiffError::kNoMemory: return "out of memory for a window";
    case VcdiffError::kNotStarted: return "decoding was not started";
    }
    return "unknown error";
}

VcdiffDecoder::VcdiffDecoder(const VcdiffLimits& limits) : m_limits(limits) {}

void VcdiffDecoder::StartDecoding(SourceFileReader* source, std::uint64_t sourceSize,
                                  OutputFile* output) {
    m_source = source;
    m_sourceSize = source ? sourceSize : 0;
    m_output = output;
    m_started = true;
    m_state = State::kFileHeader;
    m_error = VcdiffError::kNone;
    m_offset = 0;
    m_fieldBytes = 0;
    m_varint = 0;
    m_interleavedFormat = false;
    m_windowIndex = 0;
    m_inWindow = false;
    m_body.clear();
    m_targetTotal = 0;
}

bool VcdiffDecoder::Fail(VcdiffError error) {
    if (m_state != State::kFailed) {
        m_error = error;
        m_errorOffset = m_offset;
        m_state = State::kFailed;
    }
    return false;
}

std::string VcdiffDecoder::ErrorMessage() const {
    if (m_error == VcdiffError::kNone) return {};
    std::string where;
    if (m_inWindow) {
        where = "window " + std::to_string(m_windowIndex) + " (delta offset " +
                std::to_string(m_windowOffset) + ")";
    } else {
        where = "delta offset " + std::to_string(m_errorOffset);
    }
    return where + ": " + VcdiffErrorText(m_error);
}

int VcdiffDecoder::VarintByte(std::uint8_t byte, std::uint64_t max) {
    if (m_fieldBytes == 0) m_varint = 0;
    if (++m_fieldBytes > kMaxVarintBytes) return -2;
    if (m_varint > (max >> 7)) return -1;
    m_varint = (m_varint << 7) | (byte & 0x7F);
    if (m_varint > max) return -1;
    if (byte & 0x80) return 0;
    m_fieldBytes = 0;
    return 1;
}

bool VcdiffDecoder::HeaderByte(std::uint8_t b) {
    // Each varint field: 0 more bytes needed, 1 complete, else refused with its error.
    auto varint = [&](std::uint64_t max, VcdiffError tooLarge) -> int {
        const int r = VarintByte(b, max);
        if (r >= 0) return r;
        Fail(r == -1 ? tooLarge : VcdiffError::kBadVarint);
        return -1;
    };
    int r = 0;
    switch (m_state) {
    case State::kFileHeader:
        if (m_fieldBytes < 3) {
            if (b != kMagic[m_fieldBytes]) return Fail(VcdiffError::kBadMagic);
            ++m_fieldBytes;
            return true;
        }
        if (b != 0 && b != kVersionInterleaved) return Fail(VcdiffError::kBadVersion);
        m_interleavedFormat = b == kVersionInterleaved;
        m_fieldBytes = 0;
        m_state = State::kHeaderIndicator;
        return true;

    case State::kHeaderIndicator:
        if (b & kHdrDecompress) return Fail(VcdiffError::kSecondaryCompression);
        if (b & kHdrCodeTable) return Fail(VcdiffError::kCustomCodeTable);
        if (b & ~(kHdrDecompress | kHdrCodeTable | kHdrAppHeader))
            return Fail(VcdiffError::kBadHeaderIndicator);
        m_state = (b & kHdrAppHeader) ? State::kAppHeaderLength : State::kWindowIndicator;
        return true;

    case State::kAppHeaderLength:
        if ((r = varint(INT64_MAX, VcdiffError::kBadVarint)) <= 0) return r == 0;
        m_appHeaderLeft = m_varint;
        m_state = m_appHeaderLeft ? State::kAppHeaderData : State::kWindowIndicator;
        return true;

    case State::kWindowIndicator: {
        m_windowOffset = m_offset;
        m_inWindow = true;
        const std::uint8_t known = kWinSource | kWinTarget | (m_interleavedFormat ? kWinChecksum : 0);
        if (b & kWinTarget) return Fail(VcdiffError::kTargetWindow);
        if (b & ~known) return Fail(VcdiffError::kBadWindowIndicator);
        m_winIndicator = b;
        m_segmentLength = 0;
        m_segmentPosition = 0;
        m_state = (b & kWinSource) ? State::kSourceLength : State::kDeltaLength;
        return true;
    }

    case State::kSourceLength:
        if ((r = varint(m_sourceSize, VcdiffError::kSourceSegment)) <= 0) return r == 0;
        m_segmentLength = m_varint;
        m_state = State::kSourcePosition;
        return true;

    case State::kSourcePosition:
        if ((r = varint(m_sourceSize - m_segmentLength, VcdiffError::kSourceSegment)) <= 0)
            return r == 0;
        m_segmentPosition = m_varint;
        if (m_source) m_source->SetBaseOffset(m_segmentPosition);
        m_state = State::kDeltaLength;
        return true;

    case State::kDeltaLength:
        if ((r = varint(std::uint64_t{m_limits.maxDeltaEncoding} + kMaxWindowHeaderBytes,
                        VcdiffError::kDeltaTooLarge)) <= 0)
            return r == 0;
        m_deltaLength = m_varint;
        m_headerBytes = 0;
        m_state = State::kTargetLength;
        return true;

    case State::kTargetLength:
        ++m_headerBytes;
        if ((r = varint(m_limits.maxWindowSize, VcdiffError::kWindowTooLarge)) <= 0) return r == 0;
        m_targetLength = static_cast<std::uint32_t>(m_varint);
        if (m_targetTotal + m_targetLength > m_limits.maxTargetFileSize)
            return Fail(VcdiffError::kTargetTooLarge);
        m_state = State::kDeltaIndicator;
        return true;

    case State::kDeltaIndicator:
        ++m_headerBytes;
        if (b != 0) return Fail(VcdiffError::kBadDeltaIndicator);
        m_state = State::kDataLength;
        return true;

    case State::kDataLength:
    case State::kInstLength:
    case State::kAddrLength:
        ++m_headerBytes;
        if ((r = varint(m_limits.maxDeltaEncoding, VcdiffError::kDeltaTooLarge)) <= 0) return r == 0;
        if (m_state == State::kDataLength) {
            m_dataLength = static_cast<std::uint32_t>(m_varint);
            m_state = State::kInstLength;
            return true;
        }
        if (m_state == State::kInstLength) {
            m_instLength = static_cast<std::uint32_t>(m_varint);
            m_state = State::kAddrLength;
            return true;
        }
        m_addrLength = static_cast<std::uint32_t>(m_varint);
        if (m_winIndicator & kWinChecksum) {
            m_state = State::kChecksum;
            return true;
        }
        return BeginWindowBody();

    case State::kChecksum:
        ++m_headerBytes;
        if ((r = varint(UINT32_MAX, VcdiffError::kBadVarint)) <= 0) return r == 0;
        m_checksum = static_cast<std::uint32_t>(m_varint);
        return BeginWindowBody();

    case State::kAppHeaderData:
    case State::kWindowBody:
    case State::kFailed:
        break;
    }
    return Fail(VcdiffError::kNotStarted);
}

bool VcdiffDecoder::BeginWindowBody() {
    m_bodyLength = std::uint64_t{m_dataLength} + m_instLength + m_addrLength;
    if (m_headerBytes + m_bodyLength != m_deltaLength) return Fail(VcdiffError::kBadDeltaLength);
    if (m_bodyLength > m_limits.maxDeltaEncoding) return Fail(VcdiffError::kDeltaTooLarge);
    if (m_targetLength > m_targetCapacity) {
        m_target.reset();
        m_targetCapacity = 0;
        m_target.reset(new (std::nothrow) std::uint8_t[m_targetLength]);
        if (!m_target) return Fail(VcdiffError::kNoMemory);
        m_targetCapacity = m_targetLength;
    }
    m_body.clear();
    m_state = State::kWindowBody;
    if (m_bodyLength == 0) {
        if (!DecodeWindow(nullptr)) return false;
        m_state = State::kWindowIndicator;
    }
    return true;
}

bool VcdiffDecoder::Flush(std::uint32_t pos, bool whole) {
    if (pos - m_flushed < (whole ? 1u : kFlushBytes)) return true;
    if (m_output) {
        m_output->Append(m_target.get() + m_flushed, pos - m_flushed);
        if (m_output->Error() != FileError::Ok) return Fail(VcdiffError::kOutputWrite);
    }
    m_flushed = pos;
    return true;
}

bool VcdiffDecoder::ExecuteCopy(std::uint64_t address, std::uint32_t size, std::uint32_t pos) {
    std::uint8_t* target = m_target.get();
    if (address < m_segmentLength) {
        std::uint32_t n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(size, m_segmentLength - address));
        size -= n;
        while (n > 0) {
            const std::uint32_t piece = std::min(n, kFlushBytes);
            if (!m_source->ReadInto(address, piece, target + pos)) return Fail(VcdiffError::kSourceRead);
            pos += piece;
            address += piece;
            n -= piece;
            if (!Flush(pos, false)) return false;
        }
        address = m_segmentLength;
    }
    if (size == 0) return true;
    // The rest comes from this window, from a position before pos (the address was below
    // "here"); when the ranges overlap, bytes written by this copy are read again, which
    // is how encoders express repeats.
    std::uint32_t from = static_cast<std::uint32_t>(address - m_segmentLength);
    const std::uint32_t gap = pos - from;
    if (size <= gap) {
        std::memcpy(target + pos, target + from, size);
    } else if (gap == 1) {
        std::memset(target + pos, target[from], size);
    } else {
        while (size > 0) {
            const std::uint32_t n = std::min(size, gap);
            std::memcpy(target + pos, target + from, n);
            pos += n;
            from += n;
            size -= n;
        }
    }
    return true;
}

bool VcdiffDecoder::DecodeWindow(const std::uint8_t* body) {
    Cursor data{body, body + m_dataLength};
    Cursor inst{data.end, data.end + m_instLength};
    Cursor addr{inst.end, inst.end + m_addrLength};
    // Version 'S' marks interleaving by empty data and address sections; everything then
    // follows its instruction in the one section.
    const bool interleaved = m_interleavedFormat && m_dataLength == 0 && m_addrLength == 0;
    Cursor& dataIn = interleaved ? inst : data;
    Cursor& addrIn = interleaved ? inst : addr;

    std::uint64_t near[kNearSize] = {};
    std::uint64_t same[kSameSize * 256] = {};
    unsigned nextNear = 0;

    std::uint8_t* target = m_target.get();
    const std::uint32_t windowSize = m_targetLength;
    const std::uint64_t segment = m_segmentLength;
    std::uint32_t pos = 0;
    m_flushed = 0;

    while (inst.p < inst.end) {
        const CodeEntry& entry = kDefaultCodeTable[*inst.p++];
        for (int half = 0; half < 2; ++half) {
            const std::uint8_t type = half ? entry.inst2 : entry.inst1;
            if (type == kNoop) continue;
            std::uint64_t size = half ? entry.size2 : entry.size1;
            const unsigned mode = half ? entry.mode2 : entry.mode1;
            if (size == 0) {
                const VarintResult r = ReadVarint(inst.p, inst.end, windowSize - pos, &size);
                if (r == VarintResult::kShort) return Fail(VcdiffError::kSectionOverrun);
                if (r == VarintResult::kTooLarge) return Fail(VcdiffError::kBadInstruction);
            }
            if (size > windowSize - pos) return Fail(VcdiffError::kBadInstruction);
            const std::uint32_t n = static_cast<std::uint32_t>(size);

            if (type == kAdd) {
                if (static_cast<std::size_t>(dataIn.end - dataIn.p) < n)
                    return Fail(VcdiffError::kSectionOverrun);
                // An empty window has no buffer, and an empty instruction writes nothing into it.
                if (n > 0) std::memcpy(target + pos, dataIn.p, n);
                dataIn.p += n;
                pos += n;
                if (!Flush(pos, false)) return false;
                continue;
            }
            if (type == kRun) {
                if (dataIn.p == dataIn.end) return Fail(VcdiffError::kSectionOverrun);
                const std::uint8_t byte = *dataIn.p++;
                if (n > 0) std::memset(target + pos, byte, n);
                pos += n;
                if (!Flush(pos, false)) return false;
                continue;
            }

            // COPY: decode the address against "here", the size of everything addressable.
            const std::uint64_t here = segment + pos;
            if (here == 0) return Fail(VcdiffError::kBadAddress);
            std::uint64_t address = 0;
            std::uint64_t value = 0;
            VarintResult r = VarintResult::kOk;
            if (mode == kModeSelf) {
                r = ReadVarint(addrIn.p, addrIn.end, here - 1, &value);
                address = value;
            } else if (mode == kModeHere) {
                r = ReadVarint(addrIn.p, addrIn.end, here, &value);
                if (r == VarintResult::kOk && value == 0) r = VarintResult::kTooLarge;
                address = here - value;
            } else if (mode < kFirstSame) {
                const std::uint64_t base = near[mode - kFirstNear];
                if (base >= here) return Fail(VcdiffError::kBadAddress);
                r = ReadVarint(addrIn.p, addrIn.end, here - 1 - base, &value);
                address = base + value;
            } else {
                if (addrIn.p == addrIn.end) return Fail(VcdiffError::kSectionOverrun);
                address = same[(mode - kFirstSame) * 256 + *addrIn.p++];
                if (address >= here) return Fail(VcdiffError::kBadAddress);
            }
            if (r == VarintResult::kShort) return Fail(VcdiffError::kSectionOverrun);
            if (r == VarintResult::kTooLarge) return Fail(VcdiffError::kBadAddress);
            near[nextNear] = address;
            nextNear = (nextNear + 1) % kNearSize;
            same[address % (kSameSize * 256)] = address;

            if (!ExecuteCopy(address, n, pos)) return false;
            pos += n;
            if (!Flush(pos, false)) return false;
        }
    }
    if (pos != windowSize) return Fail(VcdiffError::kWindowIncomplete);
    if (data.p != data.end || addr.p != addr.end) return Fail(VcdiffError::kSectionLeftover);
    // The extension's checksum is Adler-32 started from 0, not from the standard 1: that is
    // how its encoder computes it, so a standard Adler-32 would refuse every window.
    if (m_winIndicator & kWinChecksum) {
        const std::uint32_t sum =
            windowSize ? static_cast<std::uint32_t>(adler32_z(0, target, windowSize)) : 0;
        if (sum != m_checksum) return Fail(VcdiffError::kChecksum);
    }

    if (!Flush(windowSize, true)) return false;
    m_targetTotal += windowSize;
    ++m_windowIndex;
    m_inWindow = false;
    return true;
}

bool VcdiffDecoder::DecodeChunk(const std::uint8_t* data, std::size_t size) {
    if (!m_started) {
        m_state = State::kFailed;
        m_error = VcdiffError::kNotStarted;
        return false;
    }
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    while (p < end) {
        switch (m_state) {
        case State::kFailed:
            return false;

        case State::kAppHeaderData: {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_appHeaderLeft, static_cast<std::uint64_t>(end - p)));
            p += n;
            m_offset += n;
            m_appHeaderLeft -= n;
            if (m_appHeaderLeft == 0) m_state = State::kWindowIndicator;
            break;
        }

        case State::kWindowBody: {
            const std::size_t available = static_cast<std::size_t>(end - p);
            const std::uint8_t* body = nullptr;
            if (m_body.empty() && available >= m_bodyLength) {
                // The common case: the whole window is in this chunk, decode it in place.
                body = p;
                p += m_bodyLength;
                m_offset += m_bodyLength;
            } else {
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(m_bodyLength - m_body.size(), available));
                try {
                    // Grow with the data that really arrived, never beyond the body length:
                    // a header alone cannot make the decoder allocate its 128 MiB cap.
                    const std::uint64_t need = m_body.size() + n;
                    if (need > m_body.capacity()) {
                        const std::uint64_t doubled = std::max<std::uint64_t>(2 * m_body.capacity(), 64 * 1024);
                        m_body.reserve(static_cast<std::size_t>(
                            std::min(m_bodyLength, std::max(need, doubled))));
                    }
                    m_body.insert(m_body.end(), p, p + n);
                } catch (const std::bad_alloc&) {
                    return Fail(VcdiffError::kNoMemory);
                }
                p += n;
                m_offset += n;
                if (m_body.size() < m_bodyLength) break;
                body = m_body.data();
            }
            if (!DecodeWindow(body)) return false;
            m_body.clear();
            if (m_body.capacity() > (4u << 20)) m_body.shrink_to_fit();
            m_state = State::kWindowIndicator;
            break;
        }

        default:
            if (!HeaderByte(*p)) return false;
            ++p;
            ++m_offset;
            break;
        }
    }
    return m_state != State::kFailed;
}

bool VcdiffDecoder::FinishDecoding() {
    if (!m_started) {
        m_state = State::kFailed;
        m_error = VcdiffError::kNotStarted;
        return false;
    }
    if (m_state == State::kFailed) return false;
    if (m_state != State::kWindowIndicator) return Fail(VcdiffError::kTruncated);
    return true;
}

}  // namespace qv
