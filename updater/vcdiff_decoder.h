// Streaming VCDIFF (RFC 3284) decoder that applies a delta to a source read on demand.
//
// The delta arrives in chunks of any size, down to one byte; the decoder is a state machine
// over the file header and each window header, and keeps a window's delta encoding only
// while it straddles chunks. A window is decoded into its target buffer (at most
// maxWindowSize), and its bytes go to the OutputFile in pieces of kFlushBytes as soon as
// they are final, while they are still in the processor's cache (a window built whole and
// then written is read back from memory). Copies from the source segment go through the
// SourceFileReader in pieces of the same size, so the source never sits in memory. A
// window that fails (a bad instruction, its checksum) may leave part of itself written:
// the output of a failed decoding is never used.
//
// Accepted: the standard format (version 0) with the default code table and address
// cache, and version 'S': a window with empty data and address sections carries them
// interleaved in its instruction section, and window indicator bit 0x04 adds a checksum
// of the target window (Adler-32 started from 0) as a varint after the section lengths.
// Refused: secondary compression, custom code tables, windows that copy from the target
// file (VCD_TARGET), non-zero delta indicators, and anything outside the limits below.
//
// The caller owns the reader and the output; they must outlive the decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class OutputFile;
class SourceFileReader;

enum class VcdiffError : std::uint8_t {
    kNone = 0,
    kBadMagic,             // the file does not start with "VCD" | 0x80
    kBadVersion,           // version byte is neither 0 nor 'S'
    kSecondaryCompression, // VCD_DECOMPRESS in the header indicator
    kCustomCodeTable,      // VCD_CODETABLE in the header indicator
    kBadHeaderIndicator,   // unknown bits in the header indicator
    kBadWindowIndicator,   // unknown bits, or the checksum bit outside version 'S'
    kTargetWindow,         // VCD_TARGET: copies from earlier target windows
    kBadDeltaIndicator,    // a section claims secondary compression
    kBadVarint,            // an integer longer than its field allows
    kSourceSegment,        // the source segment lies beyond the source
    kWindowTooLarge,       // target window above the window limit
    kTargetTooLarge,       // the target file would grow above the file limit
    kDeltaTooLarge,        // a window's delta encoding above its limit
    kBadDeltaLength,       // delta encoding length disagrees with its parts
    kBadInstruction,       // an instruction would write past the target window
    kBadAddress,           // a COPY address outside what is decoded so far
    kSectionOverrun,       // data, instruction or address section ended early
    kWindowIncomplete,     // instructions ended before the window was full
    kSectionLeftover,      // data or addresses left over at the end of a window
    kChecksum,             // the window's Adler-32 checksum does not match
    kTruncated,            // the delta ended inside the header or a window
    kSourceRead,           // the source reader failed (its LastError says why)
    kOutputWrite,          // the output failed (its Error says why)
    kNoMemory,             // a window buffer could not be allocated
    kNotStarted,           // data handed over before StartDecoding
};

const char* VcdiffErrorText(VcdiffError error);

struct VcdiffLimits {
    std::uint64_t maxTargetFileSize = 2147483648u;  // 2^31
    std::uint32_t maxWindowSize = 64u << 20;
    // A window's delta encoding: twice the window, enough for any encoder that compresses.
    std::uint32_t maxDeltaEncoding = 128u << 20;
};

class VcdiffDecoder {
public:
    // The piece in which a window's bytes are read from the source and written out: small
    // enough to stay in the processor's cache between the read and the write.
    static constexpr std::uint32_t kFlushBytes = 256 * 1024;

    explicit VcdiffDecoder(const VcdiffLimits& limits = {});
    VcdiffDecoder(const VcdiffDecoder&) = delete;
    VcdiffDecoder& operator=(const VcdiffDecoder&) = delete;

    // source may be null when sourceSize is 0.
    void StartDecoding(SourceFileReader* source, std::uint64_t sourceSize, OutputFile* output);
    // False once the delta is refused; the refusal is sticky.
    bool DecodeChunk(const std::uint8_t* data, std::size_t size);
    // False when the delta ended inside the header or a window (or was refused before).
    bool FinishDecoding();

    VcdiffError Error() const { return m_error; }
    // Where the input went wrong, e.g. "window 3 at delta offset 1234: COPY address ...".
    std::string ErrorMessage() const;
    std::uint64_t TargetBytes() const { return m_targetTotal; }

private:
    enum class State : std::uint8_t {
        kFileHeader,       // three magic bytes and the version
        kHeaderIndicator,
        kAppHeaderLength,
        kAppHeaderData,    // skipped as it streams past
        kWindowIndicator,  // between windows; the only state where the delta may end
        kSourceLength,
        kSourcePosition,
        kDeltaLength,
        kTargetLength,
        kDeltaIndicator,
        kDataLength,
        kInstLength,
        kAddrLength,
        kChecksum,
        kWindowBody,       // data, instructions and addresses, collected until whole
        kFailed,
    };

    struct Cursor {
        const std::uint8_t* p;
        const std::uint8_t* end;
    };

    bool Fail(VcdiffError error);
    // One varint byte into m_varint: 1 when complete, 0 for more, -1 when above max.
    int VarintByte(std::uint8_t byte, std::uint64_t max);
    bool HeaderByte(std::uint8_t byte);
    bool BeginWindowBody();
    bool DecodeWindow(const std::uint8_t* body);
    bool ExecuteCopy(std::uint64_t address, std::uint32_t size, std::uint32_t pos);
    // Appends the window's bytes from m_flushed up to pos once kFlushBytes of them are
    // final, or all of them with whole.
    bool Flush(std::uint32_t pos, bool whole);

    VcdiffLimits m_limits;
    SourceFileReader* m_source = nullptr;
    OutputFile* m_output = nullptr;
    std::uint64_t m_sourceSize = 0;
    bool m_started = false;

    State m_state = State::kFileHeader;
    VcdiffError m_error = VcdiffError::kNone;
    std::uint64_t m_offset = 0;  // delta bytes consumed so far
    std::uint32_t m_fieldBytes = 0;
    std::uint64_t m_varint = 0;
    bool m_interleavedFormat = false;  // version 'S'
    std::uint64_t m_appHeaderLeft = 0;

    // The window being read.
    std::uint64_t m_windowIndex = 0;
    std::uint64_t m_windowOffset = 0;
    std::uint8_t m_winIndicator = 0;
    std::uint64_t m_segmentLength = 0;
    std::uint64_t m_segmentPosition = 0;
    std::uint64_t m_deltaLength = 0;
    std::uint64_t m_headerBytes = 0;  // bytes after the delta length, up to the sections
    std::uint32_t m_targetLength = 0;
    std::uint32_t m_dataLength = 0;
    std::uint32_t m_instLength = 0;
    std::uint32_t m_addrLength = 0;
    std::uint32_t m_checksum = 0;
    std::uint64_t m_bodyLength = 0;
    std::vector<std::uint8_t> m_body;  // only while a body straddles chunks
    std::unique_ptr<std::uint8_t[]> m_target;  // the decoded window, grown to the largest
    std::uint32_t m_targetCapacity = 0;
    std::uint32_t m_flushed = 0;  // bytes of the window already appended to the output
    bool m_inWindow = false;
    std::uint64_t m_errorOffset = 0;

    std::uint64_t m_targetTotal = 0;
};

}  // namespace qv
