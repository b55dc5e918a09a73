// INI files as the launcher, the updaters and the game modules read and rewrite them
// (QVLauncher.ini, the hand-off file, files an installer or a hand wrote): loaded from disk
// in their encoding, read by section and key, and one value set and removed as a rewrite does;
// what was set reads back, from memory and from the stored bytes, and what was removed is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini_file.h"
#include "tests/support/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::InputFile file(data, size, "QVLauncher.ini");
    qv::IniFile ini;
    if (!ini.Load(file.Path())) return 0;
    for (const std::string& section : ini.SectionNames()) {
        ini.GetString(section, "Version");
        ini.GetInt(section, "SelfUpdate", 1);
    }
    if (!ini.Set("Settings", "SelfUpdate", "0")) std::abort();
    if (ini.GetString("Settings", "SelfUpdate") != "0") std::abort();
    const std::string stored = ini.Serialize();
    qvfuzz::InputFile rewritten(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), "QVLauncher.ini");
    qv::IniFile reread;
    if (!reread.Load(rewritten.Path()) || reread.GetString("Settings", "SelfUpdate") != "0") std::abort();
    if (!ini.DeleteKey("Settings", "SelfUpdate")) std::abort();
    std::string value;
    if (ini.Get("Settings", "SelfUpdate", value)) std::abort();
    return 0;
}
