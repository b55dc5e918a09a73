// A file the first game's channel feed delivered: gzip (members one after another, a stored
// name in the game's code page) or anything else, passed through; decompressed beside itself
// below the game folder held open, under the program's file cap, as the channel client does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gamemodules/varnethint/gzip_reader.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvtest::TempDir game;
    const std::string received = (game / "Tile/t.til.gz").string();
    qvtest::writeFile(received, std::string(reinterpret_cast<const char*>(data), size));
    const qv::Folder folder = qv::Folder::OpenHoldingOwnLinks(game.path().string());
    int writeError = 0;
    qv::varnethint::DecompressReceivedFile(received, qv::varnethint::kDefaultMaxFileBytes, &folder, &writeError);
    return 0;
}
