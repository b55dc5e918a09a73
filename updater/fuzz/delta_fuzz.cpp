// VCDIFF deltas as the updater applies one to an installed file: the first two bytes give the
// length of the installed file (little-endian), which follows them; the rest is the delta.
// Both are written to files and decoded through DecodeDeltaFile, held to a listed size of
// 1 MiB (the manifest's size of the result), with the result's bytes observed as the
// updater hashes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/fuzz_scratch.h"
#include "updater/delta_decoding.h"

namespace {

constexpr std::uint64_t kListedSize = 1048576;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t sourceSize = data[0] | (data[1] << 8);
    if (size - 2 < sourceSize) return 0;
    qvfuzz::ScratchFolder folder;
    if (!folder.Valid() || !folder.Write("installed", data + 2, sourceSize) ||
        !folder.Write("file.dlt", data + 2 + sourceSize, size - 2 - sourceSize)) {
        return 0;
    }
    std::uint64_t seen = 0;
    int detail = 0;
    qv::DecodeDeltaFile(folder.Path("installed").c_str(), folder.Path("file").c_str(), &detail,
                        folder.Path("file.dlt").c_str(), kListedSize,
                        [&seen](const std::uint8_t* bytes, std::size_t count) { seen += count ? bytes[count - 1] : 0; });
    return 0;
}
