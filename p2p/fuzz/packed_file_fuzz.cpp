// Packed files and volume sets as the updater unpacks a fetched file or delta: the first byte
// gives the number of volumes (1 to 3) the rest is cut into, evenly, named as the set's
// volumes; the unpack runs with the updater's buffer size and limits, held to a listed size
// of 1 MiB (the manifest's size of the file).
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/lzma_file.h"
#include "tests/support/fuzz_scratch.h"

namespace {

constexpr std::uint64_t kListedSize = 1048576;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    qvfuzz::ScratchFolder folder;
    if (!folder.Valid()) return 0;
    const std::int32_t volumes = 1 + data[0] % 3;
    const std::string packed = folder.Path("file.zip");
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;
    for (std::int32_t v = 0; v < volumes; ++v) {
        const std::size_t from = restSize * static_cast<std::size_t>(v) / static_cast<std::size_t>(volumes);
        const std::size_t to = restSize * static_cast<std::size_t>(v + 1) / static_cast<std::size_t>(volumes);
        const std::string name = volumes == 1 ? packed : qv::LzmaVolumeName(packed, static_cast<std::uint32_t>(v + 1));
        if (!folder.Write(name.substr(name.rfind('/') + 1), rest + from, to - from)) return 0;
    }
    std::uint32_t extra = 0;
    std::uint64_t seen = 0;
    qv::LzmaUnpackLimits limits;
    limits.maxSize = kListedSize;
    limits.stopRequested = [] { return false; };
    limits.durable = false;
    limits.seen = [&seen](const std::uint8_t* bytes, std::size_t count) { seen += count ? bytes[count - 1] : 0; };
    qv::DecompressLzmaFile(packed.c_str(), volumes, folder.Path("file").c_str(), qv::kLzmaDefaultBufferSize, &extra, {},
                           limits);
    return 0;
}
