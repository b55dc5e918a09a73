// The update server's game-info texts (post page, language argument, language pack, level
// update) and the installer description (FullDownloadUrl): each input is read as every one of
// them, and looked up as the start-up, the game launch and the installer states do.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/core/game_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::GameInfoXml info;
    for (int kind = 0; kind < qv::kGameInfoKinds; ++kind) {
        info.SetText(kind, text);
        info.GetText(kind, "Eng");
        info.Lookup(kind, "format");
    }
    info.IsLevelOptionOn("use");
    info.GetLevelOptionInt("total");
    qv::FullDownloadInfo installer;
    installer.Load(text, "Demo");
    installer.GetKind();
    return 0;
}
