// The second game's session: what its update server sends (patch packets: queries, file
// commands with their raw data, version announcements, the completion) read by QVV2Updater.so
// through its exports, as the wrapper runs it. The module is loaded from a folder of its own
// with its settings (the server's port) and the patch library beside it; each input has a game
// folder and a registry of its own, and its session runs to its end: the end of the stream,
// the completion or a failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "gamemodules/interface/game_updater_binding.h"
#include "gamemodules/interface/tests/module_events.h"
#include "platform/library_loader.h"
#include "platform/text_codec.h"
#include "tests/support/fuzz_peer.h"
#include "tests/support/test_support.h"

namespace {

// The installation: links to the built module and patch library in a folder with the module's
// settings, made at the first input and kept for the process, with both libraries loaded. The
// module keeps nothing between the instances the inputs create and remove; one loaded copy of
// each library keeps its place in the fuzzer's coverage map (the module loads and unloads the
// patch library per instance, which then finds the copy held here).
struct Installation {
    qvtest::TempDir folder;
    std::unique_ptr<qv::LoadedLibrary> module;
    std::unique_ptr<qv::LoadedLibrary> patchLibrary;
    qv::GameUpdaterBinding api;
    bool ready = false;

    Installation() {
        std::filesystem::create_symlink(qvtest::binPath("QVV2Updater.so"), folder / "QVV2Updater.so");
        std::filesystem::create_symlink(qvtest::binPath("patchw32.so"), folder / "patchw32.so");
        qvtest::writeFile(folder / "QVV2Updater.ini",
                          "[Server]\nPort=" + std::to_string(qvtest::FuzzPeer::Port()) + "\n");
        std::string error;
        module = qv::LoadedLibrary::Load(folder.path().string(), "QVV2Updater.dll", error);
        if (module) patchLibrary = qv::LoadedLibrary::Load(folder.path().string(), "patchw32.dll", error);
        ready = module && patchLibrary && api.Bind(*module);
        if (!ready) std::fprintf(stderr, "v2_session: %s\n", error.c_str());
    }
};

bool SessionEnded(qvtest::ModuleEvents& events) {
    std::lock_guard<std::mutex> guard(events.lock);
    return events.finished > 0 || !events.failures.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Installation installation;
    if (!installation.ready) std::abort();
    qvtest::TempDir dir;
    const qvtest::ScopedEnv registry("QV_REGISTRY_FILE", (dir / "registry.ini").c_str());
    std::filesystem::create_directories(dir / "game");
    qvtest::ModuleEvents events;
    GameUpdaterCreateBlock block{};
    block.m_header1 = 1;
    block.m_context = &events;
    block.m_callback = &qvtest::ModuleEvents::Record;
    std::u16string game;
    qv::Utf8ToUtf16((dir / "game").string(), game);
    std::memcpy(block.m_gameDir, game.c_str(), (game.size() + 1) * sizeof(char16_t));
    std::strcpy(block.m_serverHost, "127.0.0.1");

    qvtest::FuzzPeer server(data, size, qvtest::FuzzPeer::Pace::kWhole);
    void* handle = installation.api.create(&block);
    if (handle != nullptr && installation.api.start(handle) == 0 &&
        !qvtest::waitFor([&] { return SessionEnded(events); })) {
        std::fprintf(stderr, "v2_session: the session neither finished nor failed\n");
        std::abort();
    }
    server.End();
    installation.api.remove(handle);
    return 0;
}
