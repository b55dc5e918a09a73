#include "updater/manifest.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/folder.h"
#include "platform/text_codec.h"
#include "updater/error_trace.h"
#include "updater/language_manager.h"
#include "updater/progress_slots.h"

namespace qv {
namespace {

unsigned AsVersion(std::int32_t v) { return static_cast<unsigned>(v); }

void DeleteForced(const ManifestContext& context, const std::string& path) {
    // Through a held folder only, never by the path's text: the game folder's, or (with no
    // game folder, the publisher's own repository) the file's own, held for the removal.
    std::string below;
    if (context.game != nullptr) {
        if (context.game->Valid() && context.game->Below(path, below)) {
            MakeWritableIn(*context.game, below);
            RemoveFileIn(*context.game, below);
        }
        return;
    }
    const Folder own = OpenParentOf(path, &below);
    if (own.Valid()) {
        MakeWritableIn(own, below);
        RemoveFileIn(own, below);
    }
}

bool IsGameIdUsable(const std::string& id) {
    if (id.empty() || id == "." || id == ".." || !IsValidUtf8(id)) return false;
    for (char c : id) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

}  // namespace

bool LocalManifestPath(const ManifestContext& context, std::string& path) {
    if (!IsGameIdUsable(context.gameId)) return false;
    path = context.installDir + "/FileInfoMap_" + context.gameId + ".dat";
    return true;
}

int LoadLocalManifest(const ManifestContext& context, FileInfoMap* map) {
    if (map == nullptr || context.trace == nullptr) return kQVUpdaterBadArgument;
    if (context.StopRequested()) return kQVUpdaterStopped;
    std::string path;
    if (!LocalManifestPath(context, path)) return kQVUpdaterBadArgument;
    ErrorTrace& trace = *context.trace;

    const int opened = map->Open(path.c_str(), context.game);
    if (opened != FileInfoMap::kOk) {
        const int err = errno;
        trace.SetDetail("O%d", opened);
        if (opened == FileInfoMap::kOpenFailed) {
            // The message names the cause (a link refused, a permission) and the file.
            trace.SetCause(err);
            trace.SetFileName(path.c_str());
        }
        return kQVUpdaterOpenFailed;
    }
    const int read = map->Read();
    if (read == FileInfoMap::kOk) return kQVUpdaterOk;
    if (read == FileInfoMap::kNoMemory) {
        map->Clear();
        map->Close();
        return kQVUpdaterNoMemory;
    }
    // Empty, unreadable or with bad lines: keep what could be read as a well-formed file,
    // which stays open for the appends of the phase.
    const int rewritten = map->Rewrite();
    if (rewritten != FileInfoMap::kOk) {
        map->Clear();
        map->Close();
        trace.SetDetail("W%d", rewritten);
        return kQVUpdaterWriteFailed;
    }
    return kQVUpdaterOk;
}

int LoadServerManifest(const ManifestContext& context, FileInfoMap* map, const char* path, bool onlyRead) {
    if (map == nullptr || path == nullptr || context.trace == nullptr) return kQVUpdaterBadArgument;
    ErrorTrace& trace = *context.trace;
    const unsigned version = AsVersion(trace.m_value);

    const int opened = onlyRead ? map->OpenForReading(path, context.game) : map->Open(path, context.game);
    if (opened != FileInfoMap::kOk) {
        trace.SetDetail("O%d_%u", opened, version);
        return kQVUpdaterOpenFailed;
    }
    const int read = map->Read();
    if (read == FileInfoMap::kOk) return kQVUpdaterOk;
    map->Clear();
    map->Close();
    if (read == FileInfoMap::kNoMemory) return kQVUpdaterNoMemory;
    // A copy that cannot be trusted is removed so the next attempt fetches it again.
    if (!onlyRead) DeleteForced(context, path);
    if (read == FileInfoMap::kBadLine) {
        trace.SetDetail("P%d_%u", read, version);
        return kQVUpdaterAnswerRefused;
    }
    trace.SetDetail("R%d_%u", read, version);
    return kQVUpdaterReadFailed;
}

bool IsHeldBack(const ManifestContext& context, const FileInfo& entry) {
    if (context.levelEnabled && context.localLevel != context.levelCount &&
        static_cast<std::uint32_t>(entry.m_level) > context.localLevel) {
        return true;
    }
    return context.languages != nullptr && context.languages->HasLanguages() &&
           context.languages->IsLanguageFile(entry.m_filePath, LanguageFlags::Excluded);
}

int ComparePatchStep(PatchStepLists* step, const ManifestContext& context, int stepIndex) {
    if (step == nullptr || stepIndex < 0 || step->fromMap == nullptr || step->toMap == nullptr ||
        context.trace == nullptr || !context.checkFile) {
        return kQVUpdaterBadArgument;
    }
    if (context.StopRequested()) return kQVUpdaterStopped;
    ErrorTrace& trace = *context.trace;
    FileInfoMap& from = *step->fromMap;
    const FileInfoMap& to = *step->toMap;
    const unsigned toVersion = AsVersion(step->toVersion);
    const int workSlot = step == context.releaseStep ? kSlotRepairFileWork : kSlotStepFileWork;
    auto progress = [&](int slot, std::uint64_t total, std::uint64_t done) {
        if (context.addProgress) context.addProgress(slot, total, done);
    };

    // Everything installed is a candidate for deletion until the target lists it.
    for (const auto& [key, entry] : from.Items()) {
        if (IsHeldBack(context, *entry) && to.Items().count(key) != 0) continue;
        if (step->removedFiles.Insert(*entry) != FileInfoMap::kOk) return kQVUpdaterNoMemory;
    }

    bool fromChanged = false;
    // Records a target entry as installed without fetching it.
    auto adopt = [&](const FileInfo& entry) -> int {
        const int inserted = from.Insert(entry);
        if (inserted != FileInfoMap::kOk && inserted != FileInfoMap::kReplaced) {
            return kQVUpdaterNoMemory;
        }
        const int appended = from.Append(entry);
        if (appended != FileInfoMap::kOk) {
            trace.SetDetail("W%d_%u", appended, toVersion);
            return kQVUpdaterWriteFailed;
        }
        fromChanged = true;
        return kQVUpdaterOk;
    };

    for (const auto& [key, entryPtr] : to.Items()) {
        const FileInfo& entry = *entryPtr;
        if (IsHeldBack(context, entry)) {
            if (const int rc = adopt(entry); rc != kQVUpdaterOk) return rc;
            step->removedFiles.Remove(entry.m_filePath.c_str());
        } else if (const auto installed = from.Items().find(key); installed != from.Items().end()) {
            const FileInfo& old = *installed->second;
            step->removedFiles.Remove(entry.m_filePath.c_str());
            if (old.m_fileSize != entry.m_fileSize ||
                !EqualsNoCaseAscii(old.m_sha1Text, entry.m_sha1Text)) {
                if (step->fromVersion > 0) {
                    step->changedFiles.push_back(&entry);
                } else if (step->wholeFiles.Insert(entry) != FileInfoMap::kOk) {
                    return kQVUpdaterNoMemory;
                }
                progress(workSlot, entry.m_fileSize, 0);
            } else if (old.m_flag != entry.m_flag || old.m_filePath != entry.m_filePath ||
                       old.m_level != entry.m_level) {
                step->metaChanged.push_back(&entry);
                progress(workSlot, 1, 0);
            }
        } else {
            bool intact = false;
            if (step->fromVersion <= 0 || stepIndex == 0) {
                // A first step may find the file already in place (an earlier, interrupted
                // run or a copied installation).
                std::string full;
                if (!SafeJoin(context.installDir, ManifestPathToRelative(entry.m_filePath), full)) {
                    return kQVUpdaterBadArgument;
                }
                trace.SetFileName(entry.m_filePath.c_str());
                trace.Push(steps::HF);
                int status = kQVUpdaterOk;
                const int rc =
                    context.checkFile(entry.m_sha1Text, full, entry.m_fileSize, true, &status);
                if (rc != kQVUpdaterOk) return rc;
                trace.Pop();
                trace.SetFileName("");
                intact = status == kQVUpdaterOk;
            }
            if (intact) {
                if (const int rc = adopt(entry); rc != kQVUpdaterOk) return rc;
            } else {
                if (step->fromVersion > 0) {
                    step->newFiles.push_back(&entry);
                } else if (step->wholeFiles.Insert(entry) != FileInfoMap::kOk) {
                    return kQVUpdaterNoMemory;
                }
                progress(workSlot, entry.m_fileSize, 0);
            }
        }
        progress(kSlotEntriesCompared, 0, 1);
    }

    if (fromChanged) {
        const int rc = from.Rewrite();
        if (rc != FileInfoMap::kOk) {
            trace.SetDetail("W%d_%u", rc, toVersion);
            return kQVUpdaterWriteFailed;
        }
    }
    for (const auto& [key, entry] : step->removedFiles.Items()) {
        progress(workSlot, entry->m_fileSize, 0);
    }
    if (workSlot != kSlotRepairFileWork) progress(kSlotStepFileWork, 1, 0);
    if (step->fromVersion > 0 && (!step->newFiles.empty() || !step->changedFiles.empty())) {
        progress(kSlotTorrents, 1, 0);
    }
    if (step->wholeFiles.Count() != 0) progress(kSlotTorrents, 1, 0);
    return kQVUpdaterOk;
}

}  // namespace qv
