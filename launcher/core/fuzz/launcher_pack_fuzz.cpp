// The launcher's pack archives (Message.pak, Skin.pak, License.pak, which arrive by
// self-update): the archive checked as it is opened, then every entry read through the pack
// library by its name, as the message, skin and licence loaders read their files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/core/error_record.h"
#include "launcher/core/pack_archive.h"
#include "tests/support/fuzz_scratch.h"

namespace {

// Entries read per archive: each is looked up by name among all of them.
constexpr std::size_t kMaxReads = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::InputFile file(data, size, "Skin.pak");
    qv::PackArchive archive;
    if (archive.Open(file.Path()) != qv::PackError::Ok) return 0;
    qv::PackLibrary library(file.Folder());
    const std::size_t reads = std::min(archive.Entries().size(), kMaxReads);
    for (std::size_t i = 0; i < reads; ++i) {
        std::string bytes;
        qv::ReadPackFile(library, archive.Entries()[i].name, bytes);
    }
    qv::ErrorRecord::Instance().Clear();
    return 0;
}
