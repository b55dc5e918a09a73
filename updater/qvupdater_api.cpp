// The exported functions of QVUpdater.so. Each checks its pointers, turns the handle back
// into the Updater and lets no exception cross the boundary.
#include "updater/qvupdater_api.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "updater/code_maps.h"
#include "updater/export_guard.h"
#include "updater/language_manager.h"
#include "updater/level_phases.h"
#include "updater/phases.h"
#include "updater/updater.h"
#include "updater/version_info_ini.h"

using qv::PhaseKind;
using qv::Updater;

namespace {

// Game ids become file names, INI section data and repository paths; language codes
// become INI keys. Both are held to a plain character set.
constexpr size_t kMaxGameIdLength = 64;
constexpr size_t kMaxLanguageLength = 32;

Updater* asUpdater(void* handle) { return static_cast<Updater*>(handle); }

template <typename Fn>
int guarded(Fn&& fn) {
    return qv::GuardedExport(fn);
}

template <size_t N>
const char* handOut(std::array<char, N>& buffer, const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return buffer.data();
}

char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

// Frees the first count items of a list and the list; text is each item's copied text.
template <class Item, char* Item::*text>
void freeItems(Item** items, size_t count) {
    if (items == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) {
            std::free(items[i]->*text);
            std::free(items[i]);
        }
    }
    std::free(items);
}
constexpr auto freeFileItems = freeItems<QVUpdaterFileInfo, &QVUpdaterFileInfo::m_path>;
constexpr auto freePeerItems = freeItems<QVUpdaterPeerInfo, &QVUpdaterPeerInfo::m_address>;

// Copies collected entries into a caller-owned list: an array of calloc'ed items whose
// texts the clear functions free. fill copies one entry into its zeroed item and returns
// false when its text cannot be copied. 0, or 2 without memory (the list then stays empty).
template <class Item, class Entry, class Fill, class FreeItems>
int copyListItems(const std::vector<Entry>& entries, Item**& listItems, int32_t& listCount,
                  Fill fill, FreeItems freeItems) {
    listCount = 0;
    listItems = nullptr;
    if (entries.empty()) {
        return 0;
    }
    auto** items = static_cast<Item**>(std::calloc(entries.size(), sizeof(Item*)));
    if (items == nullptr) {
        return 2;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        auto* item = static_cast<Item*>(std::calloc(1, sizeof(Item)));
        if (item == nullptr || !fill(*item, entries[i])) {
            std::free(item);
            freeItems(items, i);
            return 2;
        }
        items[i] = item;
    }
    listItems = items;
    listCount = static_cast<int32_t>(entries.size());
    return 0;
}

// The list getters: collect (the engine's entries, under the guard) and copy them into
// the caller's list, which is left empty on any failure.
template <class Entry, class List, class Collect, class Fill, class FreeItems>
int exportList(void* handle, List* list, Collect collect, Fill fill, FreeItems freeItems) {
    if (handle == nullptr || list == nullptr) {
        return 1;
    }
    std::vector<Entry> entries;
    const int collected = guarded([&] { return collect(*asUpdater(handle), entries); });
    if (collected != 0) {
        list->m_count = 0;
        list->m_items = nullptr;
        return collected == 2 ? 2 : qv::MapEngineCode(collected);
    }
    return copyListItems(entries, list->m_items, list->m_count, fill, freeItems);
}

template <class List, class FreeItems>
int clearList(void* handle, List* list, FreeItems freeItems) {
    if (handle == nullptr || list == nullptr) {
        return 1;
    }
    freeItems(list->m_items, list->m_count > 0 ? static_cast<size_t>(list->m_count) : 0);
    list->m_count = 0;
    list->m_items = nullptr;
    return 0;
}

int startPhase(void* handle, PhaseKind kind, int first = 0, int second = 0) {
    if (handle == nullptr) {
        return 1;
    }
    return guarded([&] { return asUpdater(handle)->StartPhase(kind, first, second); });
}

// With levels off, or nothing to fetch or install, the level starts refuse at once: no
// worker, and the result of the last phase stays as it was.
int levelStart(void* handle, PhaseKind kind) {
    if (handle == nullptr) {
        return 1;
    }
    if (qv::CheckLevelStart(*asUpdater(handle), kind) != 0) {
        return 7;
    }
    return startPhase(handle, kind);
}

int levelGetter(void* handle, int* level, const std::atomic<uint32_t> Updater::*field) {
    if (handle == nullptr || level == nullptr) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (u->m_levelEnabled == 0) {
        return 7;
    }
    *level = static_cast<int>((u->*field).load(std::memory_order_relaxed));
    return 0;
}

bool validText(const char* text) { return text != nullptr && qv::IsValidUtf8(text); }

}  // namespace

extern "C" {

int QVUpdaterCreate(const QVUpdaterCreateInfo* info, void** handle) {
    if (info == nullptr || handle == nullptr) {
        return 1;
    }
    return guarded([&]() -> int {
        Updater* u = new (std::nothrow) Updater();
        if (u == nullptr) {
            return 2;
        }
        const int created = u->Create(static_cast<uint16_t>(info->m_p2pPort & 0xFFFF),
                                      info->m_allowIncoming);
        if (created != 0) {
            delete u;
            return created;
        }
        if (!qv::IsSafeName(info->m_gameId, kMaxGameIdLength) || !validText(info->m_installDir) ||
            info->m_installDir[0] == '\0' || !validText(info->m_updateServer)) {
            delete u;
            return 1;
        }
        u->SetIdentity(info->m_gameId, info->m_installDir, info->m_updateServer);
        if (info->m_levelEnabled != 0 && info->m_levelCount == 0) {
            delete u;
            return 1;
        }
        u->SetLevels(info->m_levelEnabled, info->m_levelCount);
        if (qv::InstallTransferPhases(*u) != 0 || qv::InstallLevelPhases(*u) != 0) {
            delete u;
            return 2;
        }
        *handle = u;
        return 0;
    });
}

int QVUpdaterDestroy(void* handle) {
    if (handle == nullptr) {
        return 1;
    }
    delete asUpdater(handle);  // stops and joins the worker first
    return 0;
}

int QVUpdaterStartCheck(void* handle) { return startPhase(handle, PhaseKind::Check); }

int QVUpdaterStartPatch(void* handle, int patchMode) {
    return startPhase(handle, PhaseKind::Patch, patchMode);
}

int QVUpdaterStartVerify(void* handle, int fullCheck, int checkOnly) {
    return startPhase(handle, PhaseKind::Verify, fullCheck, checkOnly);
}

int QVUpdaterStartDownload(void* handle) { return startPhase(handle, PhaseKind::Download); }

int QVUpdaterStartSeed(void* handle) { return startPhase(handle, PhaseKind::Seed); }

int QVUpdaterStop(void* handle) {
    if (handle == nullptr) {
        return 1;
    }
    return asUpdater(handle)->Stop();
}

int QVUpdaterIsCompleted(void* handle, int* result) {
    if (handle == nullptr) {
        return 1;
    }
    return asUpdater(handle)->IsCompleted(result);
}

int QVUpdaterCheckUpdate(void* handle, int* needPatch, int* needDownload) {
    if (handle == nullptr) {
        return 1;
    }
    return asUpdater(handle)->CheckUpdate(needPatch, needDownload);
}

int QVUpdaterGetUpdateSize(void* handle, uint64_t* total, uint64_t* done) {
    if (handle == nullptr) {
        return 1;
    }
    return asUpdater(handle)->GetUpdateSize(total, done);
}

int QVUpdaterGetStatus(void* handle, QVUpdaterStatus* status) {
    if (handle == nullptr) {
        return 1;
    }
    return asUpdater(handle)->GetStatus(status);
}

int QVUpdaterGetFileList(void* handle, QVUpdaterFileList* list) {
    return exportList<qv::TransferFileEntry>(
        handle, list, [](Updater& u, std::vector<qv::TransferFileEntry>& files) { return u.CollectFiles(files); },
        [](QVUpdaterFileInfo& item, const qv::TransferFileEntry& file) {
            item.m_path = copyText(file.path);
            item.m_size = file.size;
            item.m_done = file.done;
            item.m_extra = file.pieces;
            return item.m_path != nullptr;
        },
        freeFileItems);
}

int QVUpdaterClearFileList(void* handle, QVUpdaterFileList* list) {
    return clearList(handle, list, freeFileItems);
}

int QVUpdaterGetPeerList(void* handle, QVUpdaterPeerList* list) {
    return exportList<qv::TransferPeerEntry>(
        handle, list, [](Updater& u, std::vector<qv::TransferPeerEntry>& peers) { return u.CollectPeers(peers); },
        [](QVUpdaterPeerInfo& item, const qv::TransferPeerEntry& peer) {
            item.m_address = copyText(peer.address);
            item.m_downloaded = peer.downloaded;
            item.m_uploaded = peer.uploaded;
            item.m_rateA = peer.receiveRate;
            item.m_rateB = peer.sendRate;
            return item.m_address != nullptr;
        },
        freePeerItems);
}

int QVUpdaterClearPeerList(void* handle, QVUpdaterPeerList* list) {
    return clearList(handle, list, freePeerItems);
}

int QVUpdaterSetUploadBandwidthLimit(void* handle, int bytesPerSecond) {
    if (handle == nullptr || bytesPerSecond < 0) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_session) {
        return 3;
    }
    u->m_session->SetUploadLimit(bytesPerSecond);
    return 0;
}

int QVUpdaterSetDownloadBandwidthLimit(void* handle, int bytesPerSecond) {
    if (handle == nullptr || bytesPerSecond < 0) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_session) {
        return 3;
    }
    u->m_session->SetDownloadLimit(bytesPerSecond);
    return 0;
}

int QVUpdaterSetHttpDownloadBandwidthLimit(void* handle, int bytesPerSecond) {
    if (handle == nullptr || bytesPerSecond < 0) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_session) {
        return 3;
    }
    u->m_session->SetHttpDownloadLimit(bytesPerSecond);
    return 0;
}

const char* QVUpdaterGetErrorLog(void* handle) {
    if (handle == nullptr) {
        return "";
    }
    Updater* u = asUpdater(handle);
    try {
        return handOut(u->m_logOut, u->m_trace.Text());
    } catch (...) {
        return "";
    }
}

const char* QVUpdaterGetErrorFileName(void* handle) {
    if (handle == nullptr) {
        return "";
    }
    Updater* u = asUpdater(handle);
    try {
        return handOut(u->m_fileNameOut, u->m_trace.FileName());
    } catch (...) {
        return "";
    }
}

const char* QVUpdaterGetErrorMessage(void* handle) {
    if (handle == nullptr) {
        return "";
    }
    Updater* u = asUpdater(handle);
    try {
        return handOut(u->m_messageOut, u->Message());
    } catch (...) {
        return "";
    }
}

int QVUpdaterSelectLangCode(void* handle, const char* language) {
    if (handle == nullptr || !qv::IsSafeName(language, kMaxLanguageLength)) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_languages) {
        return 3;
    }
    return guarded([&] {
        return qv::SelectLangCode(*u->m_languages, u->m_trace, language, [u](const char* code) {
            return u->WriteLangFileCheck(code, 1);
        });
    });
}

int QVUpdaterDeselectLangCode(void* handle, const char* language) {
    if (handle == nullptr || !qv::IsSafeName(language, kMaxLanguageLength)) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_languages) {
        return 3;
    }
    return guarded([&] {
        u->m_trace.Push(qv::steps::DLC);
        const int result = u->m_languages->Deselect(language);
        if (result == 0) {
            u->m_trace.Pop();
        }
        return result;
    });
}

int QVUpdaterSetL10NPathTable(void* handle, const char* language, const char* paths) {
    if (handle == nullptr || paths == nullptr || !qv::IsSafeName(language, kMaxLanguageLength)) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_languages) {
        return 3;
    }
    return guarded([&] { return qv::SetL10NPathTable(*u->m_languages, u->m_trace, language, paths); });
}

int QVUpdaterGetLocalLevel(void* handle, int* level) {
    return levelGetter(handle, level, &Updater::m_localLevel);
}

int QVUpdaterGetDownloadLevel(void* handle, int* level) {
    return levelGetter(handle, level, &Updater::m_downloadLevel);
}

int QVUpdaterDownloadNextLevel(void* handle) {
    return levelStart(handle, PhaseKind::LevelDownload);
}

int QVUpdaterInstallNextLevel(void* handle) { return levelStart(handle, PhaseKind::LevelInstall); }

int QVUpdaterGetForceLevel(void* handle, int* level) {
    return levelGetter(handle, level, &Updater::m_forceLevel);
}

int QVUpdaterGetPatchStatus(void* handle, int* stage) {
    if (handle == nullptr || stage == nullptr) {
        return 1;
    }
    *stage = asUpdater(handle)->m_patchStage.load(std::memory_order_relaxed);
    return 0;
}

int QVUpdaterGetGlobalVersion(void* handle, int* local, int* server) {
    if (handle == nullptr || local == nullptr || server == nullptr) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    *local = u->m_localVersion.load(std::memory_order_relaxed);
    *server = u->m_serverVersion.load(std::memory_order_relaxed);
    return 0;
}

int QVUpdaterGetDownloadIndex(void* handle, int* local, int* server) {
    if (handle == nullptr || local == nullptr || server == nullptr) {
        return 1;
    }
    Updater* u = asUpdater(handle);
    *local = u->m_localIndex.load(std::memory_order_relaxed);
    *server = u->m_serverIndex.load(std::memory_order_relaxed);
    return 0;
}

int QVUpdaterGetUpdateFileCount(void* handle, int* total, int* done) {
    if (handle == nullptr) {
        return 1;
    }
    return asUpdater(handle)->GetUpdateFileCount(total, done);
}

int QVUpdaterSetUpdateMethodCode(void* handle, int /*code*/) {
    return handle == nullptr ? 1 : 0;
}

}  // extern "C"
