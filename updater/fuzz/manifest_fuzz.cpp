// The manifest the update server's repository sends, once unpacked, as a phase loads it:
// LoadServerManifest over the file, which refuses bad lines and unsafe paths. Read as the
// verification reads the release manifest's copy (for reading only): the same reader, without
// the sync of a file that may be written, which would cost each input a disk flush. Every path
// the reader took into the map must stay below the install folder: one that leaves it aborts.
#include <cstddef>
#include <cstdint>

#include "tests/support/fuzz_name_oracle.h"
#include "tests/support/fuzz_scratch.h"
#include "updater/error_trace.h"
#include "updater/file_info.h"
#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::ScratchFolder folder;
    if (!folder.Valid() || !folder.Write("FileInfoMap_game_5.dat", data, size)) return 0;
    qv::ErrorTrace trace;
    qv::ManifestContext context;
    context.installDir = folder.Path("");
    context.gameId = "game";
    context.trace = &trace;
    qv::FileInfoMap map;
    qv::LoadServerManifest(context, &map, folder.Path("FileInfoMap_game_5.dat").c_str(), true);
    for (const auto& [key, info] : map.Items()) qvfuzz::AbortOnUnsafeName(info->m_filePath, "the manifest reader");
    return 0;
}
