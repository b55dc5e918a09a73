// The sandbox of the tests that start the real QVLauncher: ROOT/launcher holds the built
// program with what it reads beside it (packs, font aliases, crash helper, the fake updater
// library), ROOT/game the game program, ROOT/run a private runtime folder, and
// ROOT/registry.ini names the game's folder in the machine hive.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace qvtest {

inline void InstallLauncherSandbox(const std::filesystem::path& root, const std::string& gameScript) {
    namespace fs = std::filesystem;
    const fs::path launcher = root / "launcher";
    const fs::path game = root / "game";
    fs::create_directories(launcher);
    fs::create_directories(game);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    for (const char* file : {"QVLauncher", "Skin.pak", "Message.pak", "License.pak", "qv-fonts.conf", "qvcrashreport"})
        fs::copy_file(binPath(file), launcher / file);
    fs::copy_file(testBinPath("fake-updater/library/QVUpdater.so"), launcher / "QVUpdater.so");
    writeFile(game / "DemoGame.bin", gameScript);
    fs::permissions(game / "DemoGame.bin", fs::perms::owner_all);
    writeFile(root / "registry.ini", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=" + game.string() + "\n");
}

}  // namespace qvtest
