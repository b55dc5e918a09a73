// The registry store's file as the launcher, the game modules, the plug-in and the enabler read
// and change it (an INI-style file an installer or a hand may have written): every key the file
// holds found by listing sub-keys from the roots, read by the value names the programs use, and
// one key's value set and the key deleted as an installer does; what was set reads back and
// what was deleted is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "tests/support/fuzz_scratch.h"

namespace {

// Keys listed per file: each listing reads the file again.
constexpr std::size_t kMaxKeys = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::InputFile file(data, size, "registry.ini");
    qv::RegistryStore store(file.Path());
    std::vector<std::string> keys = {"HKLM", "HKCU", "HKCR"};
    for (std::size_t i = 0; i < keys.size() && keys.size() < kMaxKeys; ++i) {
        for (const std::string& name : store.SubKeyNames(keys[i])) {
            if (keys.size() < kMaxKeys) keys.push_back(keys[i] + "\\" + name);
        }
    }
    for (const std::string& key : keys) {
        std::string text;
        std::uint32_t dword = 0;
        store.GetString(key, "Version", text);
        store.GetDword(key, "Version", dword);
        store.KeyExists(key);
    }
    const std::string key = keys.size() > 3 ? keys[3] : "HKLM\\Software\\zelmar\\QVLauncher";
    if (store.SetString(key, "Version", "2.0") != qv::RegistryError::Ok) return 0;
    std::string version;
    if (store.GetString(key, "Version", version) != qv::RegistryError::Ok || version != "2.0") std::abort();
    if (store.DeleteKey(key) != qv::RegistryError::Ok || store.KeyExists(key)) std::abort();
    return 0;
}
