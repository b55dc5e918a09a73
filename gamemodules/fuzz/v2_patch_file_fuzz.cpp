// A patch file the second game's update server sends with a patch command: the container
// ("QVPATCH1", then entries that put, delete or delta-patch a file below the folder) applied by
// patchw32.so, loaded and called as the module calls it, to the folder the file was received
// in, which holds one game file for the entries to change. A container the library applied
// had every entry's path accepted: each must stay below the folder, or the target aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "gamemodules/v2/patchw32.h"
#include "platform/library_loader.h"
#include "tests/support/fuzz_name_oracle.h"
#include "tests/support/test_support.h"

namespace {

// The paths of the container's entries (op, 16-bit length, path, 32-bit length, data, lengths
// little-endian), read here on their own, as far as the container holds whole entries.
void CheckEntryPaths(const uint8_t* data, size_t size) {
    size_t at = 8;  // "QVPATCH1"
    while (at + 3 <= size) {
        const size_t pathLength = data[at + 1] | (size_t{data[at + 2]} << 8);
        at += 3;
        if (pathLength > size - at) return;
        qvfuzz::AbortOnUnsafeName(std::string_view(reinterpret_cast<const char*>(data + at), pathLength),
                                  "the patch library");
        at += pathLength;
        if (size - at < 4) return;
        const size_t dataLength = data[at] | (size_t{data[at + 1]} << 8) | (size_t{data[at + 2]} << 16) |
                                  (size_t{data[at + 3]} << 24);
        at += 4;
        if (dataLength > size - at) return;
        at += dataLength;
    }
}

// The module's progress callback: the same empty text for every call.
void* Progress(unsigned int, void*) {
    static char empty[2] = {0, 0};
    return empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Loaded once for the process, so the fuzzer's coverage map holds one copy of it.
    static const std::unique_ptr<qv::LoadedLibrary> library = [] {
        std::string error;
        return qv::LoadedLibrary::Load(qvtest::binPath("patchw32.so").parent_path().string(), "patchw32.dll", error);
    }();
    qvPatchApplyFn apply = nullptr;
    if (!library || !library->Bind("qvPatchApply", apply)) std::abort();
    qvtest::TempDir dir;
    const std::string folder = (dir / "game/system").string();
    qvtest::writeFile(dir / "game/system/Core.dll", "the game's own core library, version 1\n");
    qvtest::writeFile(dir / "game/system/7.rtp", std::string(reinterpret_cast<const char*>(data), size));
    const std::string line = "\"" + folder + "/7.rtp\" \"" + folder + "\" -q -notzcheck -nop";
    if (apply(line.c_str(), &Progress, 0) == 0) CheckEntryPaths(data, size);
    return 0;
}
