// VCDIFF deltas as the updater applies one to an installed file: the first two bytes give the
// length of the installed file (little-endian), which follows them; the rest is the delta.
// Both are written to files, opened and decoded through DecodeDelta, held to a listed size of
// 1 MiB (the manifest's size of the result), with the result's bytes observed as the
// updater hashes them.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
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
    const qv::Folder target = qv::Folder::Open(qv::ParentFolder(folder.Path("file")));
    const int installed = ::open(folder.Path("installed").c_str(), O_RDONLY | O_CLOEXEC);
    const int delta = ::open(folder.Path("file.dlt").c_str(), O_RDONLY | O_CLOEXEC);
    if (target.Valid() && installed >= 0 && delta >= 0) {
        qv::DecodeDelta(qv::DeltaInput{installed, qv::FileError::Ok}, qv::DeltaInput{delta, qv::FileError::Ok}, target,
                        "file", &detail, nullptr, kListedSize,
                        [&seen](const std::uint8_t* bytes, std::size_t count) { seen += count ? bytes[count - 1] : 0; });
    }
    if (installed >= 0) ::close(installed);
    if (delta >= 0) ::close(delta);
    return 0;
}
