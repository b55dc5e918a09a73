// The first game's pack archives: an index ("Tile.idx") found beside its pack in the game
// folder, read and merged with the group's new files by the module's pack step. The first byte
// of the input chooses the archive (bit 0: encrypted with the pack key, bit 1: the content
// set's writer), the rest is the index. The pack holds 14 bytes; the group folder two new files.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gamemodules/varnethint/pack_archive.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::varnethint;
    if (size < 1) return 0;
    qvtest::TempDir game;
    const std::string pack = "aaaabbbbbbbbcc";
    const std::string sources[] = {"tttttttttt", std::string(reinterpret_cast<const char*>(kPackMarker), 4) + "mmmm"};
    qvtest::writeFile(game / "Tile.pak", pack);
    qvtest::writeFile(game / "Tile.idx", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    qvtest::writeFile(game / "Tile/t.til", sources[0]);
    qvtest::writeFile(game / "Tile/m.til", sources[1]);
    PackCipher cipher;
    cipher.SetKey("Qv1Pk7Zx");
    PackWriter writer(qv::Folder::OpenHoldingOwnLinks(game.path().string()), cipher, nullptr);
    writer.PackFolder("Tile", "Tile", (data[0] & 1) != 0,
                      (data[0] & 2) != 0 ? PackWriterKind::ContentSet : PackWriterKind::Base);
    // Whatever the index says, a merge stores no more than the new files: an offset taken on
    // trust once had a 10-byte file written a gigabyte past the pack's end.
    struct stat st {};
    if (::stat((game / "Tile.pak").c_str(), &st) == 0 &&
        static_cast<size_t>(st.st_size) > pack.size() + sources[0].size() + sources[1].size()) {
        std::fprintf(stderr, "varneth_pack_index: the pack grew to %lld bytes\n", static_cast<long long>(st.st_size));
        std::abort();
    }
    return 0;
}
