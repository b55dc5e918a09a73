// The release check and repair that end the patch and verify phases: every file of the
// release manifest is checked (on the pool, taken in manifest order), what differs goes to
// the repair list, and the list's files are fetched whole with the full torrent and put in
// place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "p2p/torrent.h"
#include "platform/files.h"
#include "updater/language_manager.h"
#include "updater/ordered_jobs.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"
#include "updater/progress_slots.h"

namespace qv {

// Sets up the step that the other release methods work on. They dereference m_releaseStep
// unchecked, so this must run first. The step owns its manifest map through ownedTo, while toMap
// and m_context.releaseStep are plain pointers that stay good only as long as m_releaseStep does.
// The one unit added to the torrent total here is matched by MakeRepairTorrent.
int PhaseRun::PrepareReleaseStep() {
    m_releaseStep = std::make_unique<PatchStep>();
    m_releaseStep->ownedTo = std::make_unique<FileInfoMap>();
    m_releaseStep->toMap = m_releaseStep->ownedTo.get();
    m_releaseStep->fromVersion = 0;
    m_releaseStep->toVersion = m_updater.m_serverVersion.load();
    m_context.releaseStep = m_releaseStep.get();
    Progress(kSlotTorrents, 1, 0);
    return 0;
}

// Returns false when the file is not on the repair list. Otherwise the listed entry gives way to
// the release manifest's one, and the work total swaps the old size for the new: with a total of
// 1000, an old size of 300 and a new one of 500, it goes to 700 and then 1200.
bool PhaseRun::ReplaceListedRepair(const FileInfo& entry) {
    FileInfoMap& repair = m_releaseStep->wholeFiles;
    const FileInfo* listed = repair.Find(entry.m_filePath.c_str());
    if (listed == nullptr) {
        return false;
    }
    // Read before Insert below, which replaces the entry that listed points to.
    const uint64_t oldSize = listed->m_fileSize;
    Progress([&](UpdaterProgress& p) {
        uint64_t& total = p.slots[kSlotRepairFileWork].total;
        // The sizes are unsigned, so a total smaller than the old size becomes 0 instead of
        // wrapping round to a huge number.
        total = total >= oldSize ? total - oldSize : 0;
        p.AddTotal(kSlotRepairFileWork, entry.m_fileSize);
    });
    repair.Insert(entry);
    return true;
}

// Adds up the totals, decides for each manifest entry what to check, then lets pool jobs do the
// reading while the second callback judges the results one by one. Only that callback touches the
// repair list, the shared trace and the progress.
int PhaseRun::CheckInstalledFiles() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    PatchStep& release = *m_releaseStep;
    FileInfoMap& repair = release.wholeFiles;
    // The whole total is in place before the first file counts as done.
    for (const auto& [key, entry] : release.toMap->Items()) {
        Progress(kSlotVerifiedBytes, entry->m_fileSize, 0);
    }
    // The files are read and hashed on the pool; their results are taken in manifest order.
    struct Check {
        // Points into the manifest map, which therefore must not change while jobs run.
        const FileInfo* entry = nullptr;
        bool verify = false;  // neither on the repair list nor held back
        bool digest = false;
        int result = 0;
        int status = 0;
        // Each job writes to a trace of its own; the shared one takes it over only if that file's
        // check fails.
        ErrorTrace trace;
    };
    const LanguageManager* languages = m_context.languages;
    std::vector<std::unique_ptr<Check>> checks;
    for (const auto& [key, entry] : release.toMap->Items()) {
        auto check = std::make_unique<Check>();
        const FileInfo& e = *entry;
        check->entry = &e;
        // Settled before the jobs start, because the repair list grows while they run and they
        // must not look into it.
        check->verify = repair.Find(e.m_filePath.c_str()) == nullptr && !IsHeldBack(m_context, e);
        // The digest is asked for in a full check, for entries with a non-zero flag and for
        // language files; other files are checked without it.
        check->digest = m_updater.m_fullCheck != 0 || e.m_flag != 0 ||
                        (languages != nullptr &&
                         languages->IsLanguageFile(e.m_filePath, LanguageFlags::Check));
        check->trace.m_value = trace.m_value;
        checks.push_back(std::move(check));
    }
    const size_t workers = PoolWorkerCount();
    return RunOrderedJobs(
        checks.size(), workers, 2 * workers,
        [&](size_t i) {
            Check& c = *checks[i];
            if (!c.verify) {
                return;
            }
            try {
                c.result = CheckFileOn(c.trace, c.entry->m_sha1Text, InstalledPath(c.entry->m_filePath),
                                       c.entry->m_fileSize, c.digest, &c.status);
            } catch (const std::bad_alloc&) {
                // Running out of memory becomes this file's result and is reported in its turn,
                // like a failed read.
                c.result = kQVUpdaterNoMemory;
            }
        },
        [&](size_t i) -> int {
            if (m_updater.StopRequested()) {
                return kQVUpdaterStopped;
            }
            const Check& c = *checks[i];
            const FileInfo& e = *c.entry;
            // The replacement runs for every entry, even one not verified, so a file already
            // listed is fetched as the release has it. A held-back file that is not listed passes
            // through with no check.
            if (!ReplaceListedRepair(e) && c.verify) {
                trace.SetFileName(e.m_filePath.c_str());
                const int depth = trace.Push(steps::HF);
                if (c.result != 0) {
                    trace.Adopt(c.trace);
                    return c.result;
                }
                trace.PopTo(depth);
                trace.SetFileName("");
                // A zero result with a non-zero status means the check worked and the file
                // differs. A check-only run ends at the first such file in manifest order and
                // leaves its name in the trace; otherwise the file joins the repair list.
                if (c.status != 0) {
                    if (m_updater.m_checkOnly) {
                        trace.SetFileName(e.m_filePath.c_str());
                        return kQVUpdaterVerifyDifference;
                    }
                    if (repair.Insert(e) == FileInfoMap::kNoMemory) {
                        return kQVUpdaterNoMemory;
                    }
                    Progress(kSlotRepairFileWork, e.m_fileSize, 0);
                }
            }
            // Skipped files count too, so the done bytes can reach the total.
            Progress(kSlotVerifiedBytes, 0, e.m_fileSize);
            return 0;
        });
}

// With an empty repair list no torrent is made, and the null fullTorrent tells DownloadRepair that
// there is nothing to fetch.
int PhaseRun::MakeRepairTorrent() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    PatchStep& release = *m_releaseStep;
    if (release.wholeFiles.Count() > 0) {
        // A last step that started from no version and leads to this same release already has the
        // full torrent. It is handed over, not made again, and cleared in the old step.
        if (!m_steps.empty() && m_steps.back()->fromVersion < 1 &&
            m_steps.back()->toVersion == release.toVersion && m_steps.back()->fullTorrent) {
            release.fullTorrent = m_steps.back()->fullTorrent;
            m_steps.back()->fullTorrent = nullptr;
            release.fullTorrent->Stop();
            // Waits for the torrent to come to rest before its file selection is changed, for at
            // most 600 pauses, each of which a stop request can end.
            for (int i = 0; i < 600 && release.fullTorrent->IsRunning(); ++i) {
                if (m_updater.PauseOrStop(100)) {
                    return kQVUpdaterStopped;
                }
            }
        }
        if (release.fullTorrent == nullptr) {
            int r = Step(trace, steps::CPD, [&] { return CreatePatchFolder(release.toVersion); });
            if (r != 0) return r;
            r = Step(trace, steps::RFT, [&] { return MakeTorrent(release, true); });
            if (r != 0) return r;
        }
        const int r = Step(trace, steps::SFT, [&] { return SelectWholeFiles(release); });
        if (r != 0) return r;
        release.fullBytesLeft = release.fullTorrent->GetBytesLeft();
        Progress(kSlotRepairDownloadBytes, release.fullBytesLeft, 0);
    }
    // The extra unit gives the download slot a total above zero even when nothing needs repair;
    // DownloadRepair marks it done.
    Progress([&](UpdaterProgress& p) {
        p.AddDone(kSlotTorrents, 1);
        p.AddTotal(kSlotRepairDownloadBytes, 1);
    });
    return 0;
}

int PhaseRun::DownloadRepair() {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    if (m_releaseStep->fullTorrent != nullptr) {
        const int r = DownloadTorrent(*m_releaseStep, true);
        if (r != 0) {
            return r;
        }
    }
    Progress(kSlotRepairDownloadBytes, 0, 1);
    return 0;
}

std::unique_ptr<PhaseRun::StartedFiles> PhaseRun::StartRepairFiles() {
    std::vector<std::unique_ptr<FileJob>> jobs;
    for (const auto& [key, entry] : m_releaseStep->wholeFiles.Items()) {
        jobs.push_back(PlanFile(*entry, steps::RF, m_releaseStep->toVersion, -1));
    }
    return StartFiles(std::move(jobs), *m_releaseStep);
}

// Works in a fixed order: deletions, changed entry data, repaired files, then the record of
// installed files. Without that record (from is null) files are still deleted and placed, but
// nothing is noted.
int PhaseRun::RepairFiles(StartedFiles& files) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    PatchStep& release = *m_releaseStep;
    FileInfoMap* from = release.fromMap;
    const unsigned T = U(release.toVersion);
    bool changed = false;
    // The detail joins the failure code and the version: code 3 at version 12 gives "W3_12".
    const auto recordFailed = [&](int w) {
        trace.SetDetail("W%d_%u", w, T);
        return kQVUpdaterWriteFailed;
    };
    // Uses from unchecked, so it may be called only where from is known to be non-null.
    const auto append = [&](const FileInfo& entry) -> int {
        const int w = RecordPlaced(*from, entry);
        changed = true;
        return w == 0 ? 0 : recordFailed(w);
    };
    Progress(kSlotRepairFileWork, 0, 1);
    for (const auto& [key, entry] : release.removedFiles.Items()) {
        trace.SetFileName(entry->m_filePath.c_str());
        const int r = Step(trace, steps::DF, [&] { return DeleteInstalledFile(entry->m_filePath); });
        if (r != 0) {
            return r;
        }
        trace.SetFileName("");
        // The entry goes only after the file itself was deleted, so a failed deletion leaves it
        // recorded.
        if (from != nullptr && from->Remove(entry->m_filePath.c_str()) == 0) {
            changed = true;
        }
        Progress(kSlotRepairFileWork, 0, entry->m_fileSize);
    }
    release.removedFiles.Clear();
    for (const FileInfo* entry : release.metaChanged) {
        if (from != nullptr) {
            if (const FileInfo* installed = from->Find(entry->m_filePath.c_str())) {
                // Find may return an entry whose path is spelled differently from the one asked
                // for, hence the comparison of paths.
                if (installed->m_flag != entry->m_flag || installed->m_filePath != entry->m_filePath ||
                    installed->m_level != entry->m_level) {
                    // Size and digest stay those of the installed file; only flag, path and level
                    // come from the release.
                    FileInfo copy = *installed;
                    const std::string oldPath = installed->m_filePath;
                    copy.m_flag = entry->m_flag;
                    copy.m_filePath = entry->m_filePath;
                    copy.m_level = entry->m_level;
                    if (oldPath != copy.m_filePath) {
                        const std::string oldFile = InstalledPath(oldPath);
                        const std::string newFile = InstalledPath(copy.m_filePath);
                        struct stat st{};
                        // Renames only if the new name is truly absent (ENOENT, not some other
                        // error) and the old file exists. If the new name is already there, just
                        // the record changes. errno must be read before the second StatIn can
                        // alter it.
                        if (!StatIn(m_game, BelowGame(newFile), st) && errno == ENOENT &&
                            StatIn(m_game, BelowGame(oldFile), st)) {
                            MakeFolderIn(m_game, BelowGame(ParentFolder(newFile)));
                            RenameIn(m_game, BelowGame(oldFile), m_game, BelowGame(newFile));
                        }
                    }
                    from->Insert(copy);
                    const int r = append(copy);
                    if (r != 0) {
                        return r;
                    }
                }
            }
        }
        Progress(kSlotRepairFileWork, 0, 1);
    }
    release.metaChanged.clear();
    // The repair list's files were started before its download (the changes above touch
    // installed files only, which a whole file does not read).
    const int made = FinishFiles(files, [&](FileJob& job) -> int {
        const FileInfo& copy = job.entry;
        trace.SetFileName(copy.m_filePath.c_str());
        // Placing comes before recording, so the record does not name a file that failed to get
        // there.
        const int r = Step(trace, steps::RF, [&] { return PlaceMadeFile(job); });
        if (r != 0) {
            return r;
        }
        trace.SetFileName("");
        if (from != nullptr) {
            if (from->Insert(copy) == FileInfoMap::kNoMemory) {
                return kQVUpdaterNoMemory;
            }
            const int w = append(copy);
            if (w != 0) {
                return w;
            }
        }
        Progress(kSlotRepairFileWork, 0, copy.m_fileSize);
        return 0;
    }, recordFailed);
    if (made != 0) {
        return made;
    }
    // One rewrite covers all the changes above; a run that changed nothing leaves the record
    // alone.
    if (changed && from != nullptr) {
        const int w = from->Rewrite();
        if (w != 0) {
            trace.SetDetail("W%d_%u", w, T);
            return kQVUpdaterWriteFailed;
        }
    }
    Progress(kSlotRepairFileWork, 0, 1);
    return 0;
}

}  // namespace qv
