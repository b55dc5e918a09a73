// The version state file in the game's folder, which older updaters and other programs write
// too: its values as the updater reads them, and its [LangFileCheck] section as the
// language manager reads it for the languages the launcher registered.
#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "tests/support/fuzz_scratch.h"
#include "updater/language_manager.h"
#include "updater/version_info_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::ScratchFolder folder;
    if (!folder.Valid() || !folder.Write("VersionInfo_game.ini", data, size)) return 0;
    const qv::Folder game = qv::Folder::Open(folder.Root());
    (void)qv::VersionInfoIni(game, "VersionInfo_game.ini").Read();
    qv::LanguageManager languages;
    languages.SetPathTable("data/en", "en");
    languages.SetPathTable("data/ko data/ko_voice", "ko");
    languages.ReadLangFileCheck(game, "VersionInfo_game.ini");
    return 0;
}
