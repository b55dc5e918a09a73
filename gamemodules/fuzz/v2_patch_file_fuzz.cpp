// A patch file the second game's update server sends with a patch command: the container
// ("QVPATCH1", then entries that put, delete or delta-patch a file below the folder) applied by
// patchw32.so, loaded and called as the module calls it, to the folder the file was received
// in, which holds one game file for the entries to change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "gamemodules/v2/patchw32.h"
#include "platform/library_loader.h"
#include "tests/support/test_support.h"

namespace {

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
    apply(line.c_str(), &Progress, 0);
    return 0;
}
