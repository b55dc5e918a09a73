// The exported functions of QVUpdater.so. Each checks its pointers, turns the handle back
// into the Updater and lets no exception cross the boundary.
#include "updater/qvupdater_api.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/util/exported_text.h"
#include "platform/text_codec.h"
#include "updater/code_maps.h"
#include "updater/export_guard.h"
#include "updater/language_manager.h"
#include "updater/level_phases.h"
#include "updater/phases.h"
#include "updater/updater.h"
#include "updater/version_info_ini.h"

using qv::CopyText;
using qv::HandOut;
using qv::PhaseKind;
using qv::Updater;

namespace {

// Game ids become file names, INI section data and repository paths; language codes
// become INI keys. Both are held to a plain character set.
constexpr size_t kMaxGameIdLength = 64;
// Limit that languageCall hands to IsSafeName, so an overlong code is refused before the language
// list is looked at.
constexpr size_t kMaxLanguageLength = 32;

// The cast back is valid only for a pointer QVUpdaterCreate stored through its handle argument,
// not yet destroyed. Null passes through as null, so callers test the handle before they
// dereference the result.
Updater* asUpdater(void* handle) { return static_cast<Updater*>(handle); }

// Frees the first count items of a list and the list; text is each item's copied text.
template <class Item, char* Item::*text>
void freeItems(Item** items, size_t count) {
    // A list that is empty, failed or already cleared has a null array, so clearing it again does
    // nothing.
    if (items == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) {
            // Items and texts go back through free, which ties CopyText to malloc's family: a text
            // made with new[] could not be released here.
            std::free(items[i]->*text);
            std::free(items[i]);
        }
    }
    std::free(items);
}
// Fixes which text member is freed for each item type. The getter's failure path and the clear
// function share the same instance, so they cannot disagree on ownership.
constexpr auto freeFileItems = freeItems<QVUpdaterFileInfo, &QVUpdaterFileInfo::m_path>;
constexpr auto freePeerItems = freeItems<QVUpdaterPeerInfo, &QVUpdaterPeerInfo::m_address>;

// Copies collected entries into a caller-owned list: an array of calloc'ed items whose
// texts the clear functions free. fill copies one entry into its zeroed item and returns
// false when its text cannot be copied. kQVUpdaterOk, or kQVUpdaterNoMemory (the list then
// stays empty).
template <class Item, class Entry, class Fill, class FreeItems>
int copyListItems(const std::vector<Entry>& entries, Item**& listItems, int32_t& listCount,
                  Fill fill, FreeItems freeItems) {
    // The old pointer is overwritten, not freed, so a list filled by an earlier getter call has to
    // go through its clear function before it is used again.
    listCount = 0;
    listItems = nullptr;
    // No entries is a success with a null array. Returning here also avoids a calloc of zero
    // bytes, whose null result would read as lack of memory.
    if (entries.empty()) {
        return kQVUpdaterOk;
    }
    auto** items = static_cast<Item**>(std::calloc(entries.size(), sizeof(Item*)));
    if (items == nullptr) {
        return kQVUpdaterNoMemory;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        auto* item = static_cast<Item*>(std::calloc(1, sizeof(Item)));
        // The fill functions return false only when the text copy is null, so freeing the bare
        // item is enough, and free accepts the null item of a failed calloc. A failure at index 2
        // releases that item here, then items 0 and 1 and the array through freeItems.
        if (item == nullptr || !fill(*item, entries[i])) {
            std::free(item);
            freeItems(items, i);
            return kQVUpdaterNoMemory;
        }
        items[i] = item;
    }
    // The caller's fields are set only once the whole array is built, so a failure half way leaves
    // the null and 0 written at the start.
    listItems = items;
    listCount = static_cast<int32_t>(entries.size());
    return kQVUpdaterOk;
}

// The list getters: collect (the engine's entries, under the guard) and copy them into
// the caller's list, which is left empty on any failure.
template <class Entry, class List, class Collect, class Fill, class FreeItems>
int exportList(void* handle, List* list, Collect collect, Fill fill, FreeItems freeItems) {
    if (handle == nullptr || list == nullptr) {
        return kQVUpdaterBadArgument;
    }
    std::vector<Entry> entries;
    // Growing the vector can throw, so the collection runs inside the guard. The lambda returns
    // the engine's code, which is translated below before the caller sees it.
    const int collected = qv::GuardedExport([&] { return collect(*asUpdater(handle), entries); });
    if (collected != kQVUpdaterOk) {
        // copyListItems is not reached on this path, so the list is emptied here; otherwise a
        // later clear would work on whatever the caller's struct held.
        list->m_count = 0;
        list->m_items = nullptr;
        // The guard's own failures are results already; the rest are the engine's codes.
        return collected == kQVUpdaterNoMemory ? kQVUpdaterNoMemory : qv::MapEngineCode(collected);
    }
    return copyListItems(entries, list->m_items, list->m_count, fill, freeItems);
}

template <class List, class FreeItems>
int clearList(void* handle, List* list, FreeItems freeItems) {
    // The handle is tested for null but not otherwise used: the items are separate allocations,
    // and freeing them touches nothing in the Updater.
    if (handle == nullptr || list == nullptr) {
        return kQVUpdaterBadArgument;
    }
    // A negative count is taken as 0, because converted to size_t it would become a huge number
    // and the loop would run far past the array. The array itself is still freed.
    freeItems(list->m_items, list->m_count > 0 ? static_cast<size_t>(list->m_count) : 0);
    // Resetting both fields makes a second clear of the same list harmless.
    list->m_count = 0;
    list->m_items = nullptr;
    return kQVUpdaterOk;
}

// The meaning of first and second depends on the kind: patch passes its mode as first, verify
// passes fullCheck and checkOnly, and the other starts leave both at 0.
int startPhase(void* handle, PhaseKind kind, int first = 0, int second = 0) {
    if (handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return qv::GuardedExport([&] { return asUpdater(handle)->StartPhase(kind, first, second); });
}

// With levels off, or nothing to fetch or install, the level starts refuse at once: no
// worker, and the result of the last phase stays as it was.
int levelStart(void* handle, PhaseKind kind) {
    // startPhase tests the handle too, but CheckLevelStart needs the dereferenced Updater before
    // that.
    if (handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    const int refused = qv::CheckLevelStart(*asUpdater(handle), kind);
    if (refused != kQVUpdaterOk) {
        return refused;
    }
    return startPhase(handle, kind);
}

// The member pointer picks which level is read. The load is relaxed, which is enough for a single
// number polled while the worker may be changing it, but gives no ordering with other fields.
int levelGetter(void* handle, int* level, const std::atomic<uint32_t> Updater::*field) {
    if (handle == nullptr || level == nullptr) {
        return kQVUpdaterBadArgument;
    }
    Updater* u = asUpdater(handle);
    // With levels off the getter fails with this code and leaves *level as the caller had it.
    if (u->m_levelEnabled == 0) {
        return kQVUpdaterThreadFailure;
    }
    *level = static_cast<int>((u->*field).load(std::memory_order_relaxed));
    return kQVUpdaterOk;
}

// An empty text passes, so QVUpdaterCreate tests the install folder for emptiness separately.
bool validText(const char* text) { return text != nullptr && qv::IsValidUtf8(text); }

// The exports that only hand the call on to the handle's Updater.
template <class Call>
int withUpdater(void* handle, Call call) {
    // The method's result is returned as it is, without the mapping exportList applies to engine
    // codes.
    if (handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return call(*asUpdater(handle));
}

// The bandwidth limits: a negative rate is refused, and a handle without the peer-to-peer
// session has no limit to set.
template <class Set>
int setSessionLimit(void* handle, int bytesPerSecond, Set set) {
    // Zero is accepted and handed to the session like any other rate; only negative values are
    // refused.
    if (handle == nullptr || bytesPerSecond < 0) {
        return kQVUpdaterBadArgument;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_session) {
        return kQVUpdaterNoComponent;
    }
    set(*u->m_session);
    return kQVUpdaterOk;
}

// The error texts: "" for a null handle or when the copy fails.
template <class Text>
const char* errorText(void* handle, Text text) {
    // The result is never null, and it may be a string literal, so the caller must not free it.
    if (handle == nullptr) {
        return "";
    }
    // GuardedExport yields a result code, which does not fit a function returning text, so
    // exceptions are stopped here instead.
    try {
        return text(*asUpdater(handle));
    } catch (...) {
        return "";
    }
}

// The language exports: a plain language code and the handle's language list, then the
// call under the guard.
template <class Call>
int languageCall(void* handle, const char* language, Call call) {
    // The code is judged before the component, so a malformed code gives kQVUpdaterBadArgument
    // even on a handle without a language list.
    if (handle == nullptr || !qv::IsSafeName(language, kMaxLanguageLength)) {
        return kQVUpdaterBadArgument;
    }
    Updater* u = asUpdater(handle);
    if (!u->m_languages) {
        return kQVUpdaterNoComponent;
    }
    return qv::GuardedExport([&] { return call(*u); });
}

// The version and index getters: the local and the server's number.
int numberPair(void* handle, int* local, int* server, const std::atomic<int> Updater::*localField,
               const std::atomic<int> Updater::*serverField) {
    // Both outputs are tested before either is written, so a refused call changes neither. The two
    // numbers are loaded separately and can stem from different moments if the worker updates them
    // in between.
    if (handle == nullptr || local == nullptr || server == nullptr) {
        return kQVUpdaterBadArgument;
    }
    Updater* u = asUpdater(handle);
    *local = (u->*localField).load(std::memory_order_relaxed);
    *server = (u->*serverField).load(std::memory_order_relaxed);
    return kQVUpdaterOk;
}

}  // namespace

extern "C" {

int QVUpdaterCreate(const QVUpdaterCreateInfo* info, void** handle) {
    if (info == nullptr || handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return qv::GuardedExport([&]() -> int {
        // nothrow covers only the allocation; an exception from the constructor still goes to the
        // guard.
        Updater* u = new (std::nothrow) Updater();
        if (u == nullptr) {
            return kQVUpdaterNoMemory;
        }
        // Only the low 16 bits of the port are kept: 70000 becomes 4464, and -1 becomes 65535.
        const int created = u->Create(static_cast<uint16_t>(info->m_p2pPort & 0xFFFF),
                                      info->m_allowIncoming);
        // From here on the object has no owner but this function, so a refusal deletes it before
        // returning. The caller's handle is written only at the end, and stays untouched on
        // failure.
        if (created != kQVUpdaterOk) {
            delete u;
            return created;
        }
        // validText has to come before the look at the first character, since it is what rules out
        // a null folder. These checks follow Create, so a failure there is reported ahead of a bad
        // text.
        if (!qv::IsSafeName(info->m_gameId, kMaxGameIdLength) || !validText(info->m_installDir) ||
            info->m_installDir[0] == '\0' || !validText(info->m_updateServer)) {
            delete u;
            return kQVUpdaterBadArgument;
        }
        u->SetIdentity(info->m_gameId, info->m_installDir, info->m_updateServer);
        // A level count of 0 is refused only while levels are on; with levels off any count is
        // accepted.
        if (info->m_levelEnabled != 0 && info->m_levelCount == 0) {
            delete u;
            return kQVUpdaterBadArgument;
        }
        u->SetLevels(info->m_levelEnabled, info->m_levelCount);
        // The transfer phases come first, as they create the peer-to-peer session. If they fail,
        // the level phases are not installed, and either failure is reported as lack of memory.
        if (qv::InstallTransferPhases(*u) != kQVUpdaterOk ||
            qv::InstallLevelPhases(*u) != kQVUpdaterOk) {
            delete u;
            return kQVUpdaterNoMemory;
        }
        *handle = u;
        return kQVUpdaterOk;
    });
}

// Nothing here locks, so the caller must make sure no other call on the handle is still running,
// and must not use the handle afterwards.
int QVUpdaterDestroy(void* handle) {
    if (handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    delete asUpdater(handle);  // stops and joins the worker first
    return kQVUpdaterOk;
}

int QVUpdaterStartCheck(void* handle) { return startPhase(handle, PhaseKind::Check); }

int QVUpdaterStartPatch(void* handle, int patchMode) {
    return startPhase(handle, PhaseKind::Patch, patchMode);
}

// Both flags are plain ints, so the compiler would not notice a swap: fullCheck must stay first
// and checkOnly second.
int QVUpdaterStartVerify(void* handle, int fullCheck, int checkOnly) {
    return startPhase(handle, PhaseKind::Verify, fullCheck, checkOnly);
}

int QVUpdaterStartDownload(void* handle) { return startPhase(handle, PhaseKind::Download); }

int QVUpdaterStartSeed(void* handle) { return startPhase(handle, PhaseKind::Seed); }

int QVUpdaterStop(void* handle) {
    return withUpdater(handle, [&](Updater& u) { return u.Stop(); });
}

int QVUpdaterIsCompleted(void* handle, int* result) {
    return withUpdater(handle, [&](Updater& u) { return u.IsCompleted(result); });
}

int QVUpdaterCheckUpdate(void* handle, int* needPatch, int* needDownload) {
    return withUpdater(handle, [&](Updater& u) { return u.CheckUpdate(needPatch, needDownload); });
}

int QVUpdaterGetUpdateSize(void* handle, uint64_t* total, uint64_t* done) {
    return withUpdater(handle, [&](Updater& u) { return u.GetUpdateSize(total, done); });
}

// During a transfer phase the status is gathered from the torrents through the phase's transfer
// view, under the updater's transfer lock.
int QVUpdaterGetStatus(void* handle, QVUpdaterStatus* status) {
    return withUpdater(handle, [&](Updater& u) { return u.GetStatus(status); });
}

int QVUpdaterGetFileList(void* handle, QVUpdaterFileList* list) {
    return exportList<qv::TransferFileEntry>(
        handle, list, [](Updater& u, std::vector<qv::TransferFileEntry>& files) { return u.CollectFiles(files); },
        [](QVUpdaterFileInfo& item, const qv::TransferFileEntry& file) {
            item.m_path = CopyText(file.path);
            item.m_size = file.size;
            item.m_done = file.done;
            // m_extra carries the entry's piece figure.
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
            item.m_address = CopyText(peer.address);
            item.m_downloaded = peer.downloaded;
            item.m_uploaded = peer.uploaded;
            // The field names do not tell the direction: m_rateA is the receive rate and m_rateB
            // the send rate.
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
    return setSessionLimit(handle, bytesPerSecond,
                           [&](qv::PeerSession& s) { s.SetUploadLimit(bytesPerSecond); });
}

int QVUpdaterSetDownloadBandwidthLimit(void* handle, int bytesPerSecond) {
    return setSessionLimit(handle, bytesPerSecond,
                           [&](qv::PeerSession& s) { s.SetDownloadLimit(bytesPerSecond); });
}

int QVUpdaterSetHttpDownloadBandwidthLimit(void* handle, int bytesPerSecond) {
    return setSessionLimit(handle, bytesPerSecond,
                           [&](qv::PeerSession& s) { s.SetHttpDownloadLimit(bytesPerSecond); });
}

// Each of the three error getters passes its own member of the Updater to HandOut, so reading one
// text does not disturb the member used for another.
const char* QVUpdaterGetErrorLog(void* handle) {
    return errorText(handle, [](Updater& u) { return HandOut(u.m_logOut, u.m_trace.Text()); });
}

const char* QVUpdaterGetErrorFileName(void* handle) {
    return errorText(handle, [](Updater& u) { return HandOut(u.m_fileNameOut, u.m_trace.FileName()); });
}

const char* QVUpdaterGetErrorMessage(void* handle) {
    return errorText(handle, [](Updater& u) { return HandOut(u.m_messageOut, u.Message()); });
}

int QVUpdaterSelectLangCode(void* handle, const char* language) {
    return languageCall(handle, language, [&](Updater& u) {
        // The write of the language check belongs to the Updater, so it is passed in as a callback
        // and its result goes back to SelectLangCode.
        return qv::SelectLangCode(*u.m_languages, u.m_trace, language, [&u](const char* code) {
            return u.WriteLangFileCheck(code, 1);
        });
    });
}

int QVUpdaterDeselectLangCode(void* handle, const char* language) {
    return languageCall(handle, language, [&](Updater& u) {
        // Deselect is not given the trace, so the step is opened around it here; the other two
        // language exports hand the trace on instead.
        return u.m_trace.RunStep(qv::steps::DLC, [&] { return u.m_languages->Deselect(language); });
    });
}

int QVUpdaterSetL10NPathTable(void* handle, const char* language, const char* paths) {
    // languageCall knows nothing of the path table, so its pointer is tested before the call.
    if (paths == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return languageCall(handle, language, [&](Updater& u) {
        return qv::SetL10NPathTable(*u.m_languages, u.m_trace, language, paths);
    });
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

// Unlike the level getters this one works with levels off, and the relaxed load lets it be polled
// while a phase runs.
int QVUpdaterGetPatchStatus(void* handle, int* stage) {
    if (handle == nullptr || stage == nullptr) {
        return kQVUpdaterBadArgument;
    }
    *stage = asUpdater(handle)->m_patchStage.load(std::memory_order_relaxed);
    return kQVUpdaterOk;
}

int QVUpdaterGetGlobalVersion(void* handle, int* local, int* server) {
    return numberPair(handle, local, server, &Updater::m_localVersion, &Updater::m_serverVersion);
}

int QVUpdaterGetDownloadIndex(void* handle, int* local, int* server) {
    return numberPair(handle, local, server, &Updater::m_localIndex, &Updater::m_serverIndex);
}

int QVUpdaterGetUpdateFileCount(void* handle, int* total, int* done) {
    return withUpdater(handle, [&](Updater& u) { return u.GetUpdateFileCount(total, done); });
}

int QVUpdaterSetUpdateMethodCode(void* handle, int /*code*/) {
    // Only the handle decides the result; the code is not read and no setting changes.
    return handle == nullptr ? kQVUpdaterBadArgument : kQVUpdaterOk;
}

}  // extern "C"
