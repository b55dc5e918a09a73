// Packed files: a 13-byte header (5 LZMA property bytes, the unpacked size as u64
// little-endian, never 0) and a raw LZMA stream of exactly that many bytes, without an end
// marker; the same layout as the .lzma ("alone") files of xz with the size filled in. A
// packed file may be cut into volumes "<name without its last four characters>.zNN",
// NN from 01; the stream runs on across them.
//
// Result codes of both operations:
//   0 done
//   1 bad argument (null path, buffer size 0, level outside 0..9)
//   2 no memory (also: the header asks for a dictionary above kLzmaMemoryLimit)
//   3 disk full while writing the target
//   4 the target cannot be created
//   5 a source or volume cannot be opened
//   6 reading or sizing a source or volume failed
//   7 writing the target failed
//   8 sharing violation (file busy) on a source, volume or target
//   9 corrupt data: bad or short header, size 0, decoder error, more or fewer bytes than
//     declared; for packing an empty source or another encoder failure; also a declared
//     size above the caller's limit or above the largest file size (2^63 - 1)
//  10 stopped: the caller's stop request was seen (only with LzmaUnpackLimits::stopRequested)
// The out error receives errno of the failing call, or liblzma's lzma_ret when the coder
// failed; 0 on success, untouched for a size mismatch.
//
// The target is written under a temporary name beside it and renamed over the target only
// when the whole file is done. A failure before the target is begun leaves an existing
// target untouched; a failure after that leaves no target at all (never a partial one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Folder;

constexpr uint32_t kLzmaHeaderSize = 13;
// The callers' buffer size.
constexpr uint32_t kLzmaDefaultBufferSize = 0x100000;
// Most memory a decoder may take (the dictionary); the largest preset uses 64 MiB.
constexpr uint64_t kLzmaMemoryLimit = uint64_t{512} << 20;
// Volume names are formatted into 260-character buffers by the producers of volume sets.
constexpr std::size_t kLzmaMaxPath = 260;

// Bytes written so far and the unpacked size; called after every write.
using LzmaProgress = std::function<void(uint64_t done, uint64_t total)>;

constexpr int kLzmaOpenFailed = 5;
constexpr int kLzmaStopped = 10;

// What a caller that knows more than the packed file may hold it to. The declared size is
// checked against maxSize before anything is allocated or written, so a packed file can
// never expand past what its caller expects; stopRequested is asked before every read and
// after every output buffer, so a long unpack gives way to a stop within one buffer.
struct LzmaUnpackLimits {
    uint64_t maxSize = UINT64_MAX;
    std::function<bool()> stopRequested;
    // false for a scratch result that its reader consumes and deletes at once and that
    // nothing trusts after a crash: it is renamed into place without waiting for the disk.
    bool durable = true;
    // When set, gets the result's bytes in order as they are written (to hash them while
    // they are in the cache rather than reading the file back).
    std::function<void(const uint8_t*, std::size_t)> seen;
    // The permission bits the result is made with (less the umask): 0600 for a staged file
    // that stays private until its caller places it with the release's mode.
    unsigned mode = 0666;
};

// Unpacks source (or the volume set named by source when volumeCount > 1; 0 or less counts
// as 1) into target, using input and output buffers of bufferSize bytes each. The path entry,
// every name resolved by the kernel, links and all: only for files no one else can change (a
// tool's own files, a test's fixtures, the collector's); a game folder's files are unpacked
// through DecompressLzmaFrom.
int DecompressLzmaFile(const char* source, int32_t volumeCount, const char* target,
                       uint32_t bufferSize, uint32_t* outError = nullptr,
                       const LzmaProgress& progress = {}, const LzmaUnpackLimits& limits = {});

// The descriptor entry: the packed file's volumes already open, in order (each read from
// where it stands; the caller keeps and closes its descriptors), the result made beside
// target below targetFolder, reached from it once without following a link (see Folder),
// and renamed onto target when whole. No path is resolved for a reader here: the caller
// opened every volume the way it trusts (a game folder's through its held folder). Anything
// but a plain file is refused (6, EISDIR).
int DecompressLzmaFrom(const std::vector<int>& volumeFds, const Folder& targetFolder, std::string_view target,
                       uint32_t bufferSize, uint32_t* outError = nullptr, const LzmaProgress& progress = {},
                       const LzmaUnpackLimits& limits = {});

// The single-file form: reads only source, never volumes, with the default buffer.
int DecompressLzmaFile(const char* source, const char* target);

// Packs source into a single-volume packed file at target with the preset level 0..9.
int CompressLzmaFile(const char* source, const char* target, int32_t level,
                     uint32_t* outError = nullptr);

// Name of volume number (from 1) of the set named volumeSetName.
std::string LzmaVolumeName(const std::string& volumeSetName, uint32_t number);

}  // namespace qv
