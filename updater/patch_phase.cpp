// The patch phase: brings the installation from its version to the server's, step by step
// or directly, then checks it against the release manifest and repairs it (release_repair.cpp).
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "updater/level_phases.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"
#include "updater/progress_slots.h"

namespace qv {

int PhaseRun::StepFetchServerManifest(FileInfoMap* map, int version) {
    ErrorTrace& trace = m_updater.m_trace;
    if (map == nullptr) {
        return kQVUpdaterBadArgument;
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const std::string twin = LocalManifestTwin(version);
    RemoveFileIn(m_game, BelowGame(twin));
    const bool release = version == m_updater.m_serverVersion.load() && m_updater.m_fileInfoHash;
    const int r = FetchServerManifest(version, release ? &*m_updater.m_fileInfoHash : nullptr);
    if (r != 0) {
        return r;
    }
    return Step(trace, steps::RFI,
                [&] { return LoadServerManifest(m_context, map, twin.c_str()); });
}

int PhaseRun::MakeFileInfoMaps() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    for (int i = 0; i <= m_stepCount; ++i) {
        m_manifests.push_back(std::make_unique<FileInfoMap>());
    }
    int r = CreateInstallFolder();
    if (r != 0) {
        return r;
    }
    r = Step(trace, steps::RFI, [&] { return LoadLocalManifest(m_context, m_manifests[0].get()); });
    if (r != 0) {
        return r;
    }
    Progress(kSlotManifests, static_cast<uint64_t>(m_stepCount) + 1, 0);
    const int local = m_updater.m_localVersion.load();
    const int server = m_updater.m_serverVersion.load();
    for (int i = 0; i < m_stepCount; ++i) {
        const bool single = local == 0 || m_updater.m_updateMode == 2;
        const int version = single ? server : local + i + 1;
        const char* code = local == 0 ? steps::RFI0 : single ? steps::RFI2 : steps::RFI1;
        trace.m_value = version;
        FileInfoMap* map = m_manifests[static_cast<size_t>(i) + 1].get();
        r = Step(trace, code, [&] { return StepFetchServerManifest(map, version); });
        if (r != 0) {
            return r;
        }
        Progress([&](UpdaterProgress& p) {
            p.AddDone(kSlotManifests, 1);
            p.AddTotal(kSlotEntriesCompared, map->Count());
        });
    }
    Progress(kSlotManifests, 0, 1);
    return 0;
}

int PhaseRun::MakePatchInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const int local = m_updater.m_localVersion.load();
    const int server = m_updater.m_serverVersion.load();
    const bool single = local == 0 || m_updater.m_updateMode == 2;
    for (int k = 0; k < m_stepCount; ++k) {
        auto step = std::make_unique<PatchStep>();
        step->fromVersion = local + k;
        step->toVersion = single ? server : local + k + 1;
        step->fromMap = m_manifests[static_cast<size_t>(k)].get();
        step->toMap = m_manifests[static_cast<size_t>(k) + 1].get();
        m_steps.push_back(std::move(step));
    }
    for (int k = 0; k < m_stepCount; ++k) {
        PatchStep& step = *m_steps[static_cast<size_t>(k)];
        trace.m_value = step.toVersion;
        const int r = Step(trace, steps::MPL, [&] { return ComparePatchStep(&step, m_context, k); });
        if (r != 0) {
            return r;
        }
    }
    for (auto& step : m_steps) {
        trace.m_value = step->toVersion;
        const int r = Step(trace, steps::MT, [&] {
            const int c = CreatePatchFolder(step->toVersion);
            return c != 0 ? c : MakeStepTorrents(*step);
        });
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

int PhaseRun::DownloadStep(PatchStep& step) {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    if (step.patchTorrent != nullptr) {
        const int r = DownloadTorrent(step, false);
        if (r != 0) {
            return r;
        }
    }
    if (step.fullTorrent != nullptr) {
        const int r = DownloadTorrent(step, true);
        if (r != 0) {
            return r;
        }
    }
    Progress(kSlotDownloadBytes, 0, 1);
    return 0;
}

std::unique_ptr<PhaseRun::StartedFiles> PhaseRun::StartStepFiles(PatchStep& step) {
    FileInfoMap& repair = m_releaseStep->wholeFiles;
    std::vector<std::unique_ptr<FileJob>> jobs;
    const auto plan = [&](const FileInfo& entry, const char* code, int fromVersion) {
        jobs.push_back(PlanFile(entry, code, step.toVersion, fromVersion));
        jobs.back()->skip = repair.Find(entry.m_filePath.c_str()) != nullptr;
    };
    for (const FileInfo* entry : step.changedFiles) {
        plan(*entry, steps::CF, step.fromVersion);
    }
    for (const FileInfo* entry : step.newFiles) {
        plan(*entry, steps::AF, -1);
    }
    for (const auto& [key, entry] : step.wholeFiles.Items()) {
        plan(*entry, steps::RF, -1);
    }
    return StartFiles(std::move(jobs), step);
}

int PhaseRun::ApplyStep(PatchStep& step, StartedFiles& files) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    FileInfoMap& local = *m_manifests[0];
    FileInfoMap& repair = m_releaseStep->wholeFiles;
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    bool changed = false;
    const auto recordFailed = [&](int w) {
        trace.SetDetail("W%d_%u_%u", w, F, T);
        return kQVUpdaterWriteFailed;
    };
    const auto record = [&](const FileInfo& entry) -> int {
        if (local.Insert(entry) == FileInfoMap::kNoMemory) {
            return kQVUpdaterNoMemory;
        }
        const int w = RecordPlaced(local, entry);
        changed = true;
        return w == 0 ? 0 : recordFailed(w);
    };

    // Removed files.
    for (const auto& [key, entry] : step.removedFiles.Items()) {
        trace.SetFileName(entry->m_filePath.c_str());
        const int r = Step(trace, steps::DF, [&] { return DeleteInstalledFile(entry->m_filePath); });
        if (r != 0) {
            return r;
        }
        trace.SetFileName("");
        repair.Remove(entry->m_filePath.c_str());
        if (local.Remove(entry->m_filePath.c_str()) == 0) {
            changed = true;
        }
        Progress(kSlotStepFileWork, 0, entry->m_fileSize);
    }
    step.removedFiles.Clear();

    // Attribute changes; a change of case renames the installed file.
    for (const FileInfo* entry : step.metaChanged) {
        if (const FileInfo* listed = repair.Find(entry->m_filePath.c_str())) {
            FileInfo copy = *listed;
            copy.m_flag = entry->m_flag;
            copy.m_filePath = entry->m_filePath;
            copy.m_level = entry->m_level;
            repair.Insert(copy);
        } else if (const FileInfo* installed = local.Find(entry->m_filePath.c_str())) {
            if (installed->m_flag != entry->m_flag || installed->m_filePath != entry->m_filePath ||
                installed->m_level != entry->m_level) {
                AdoptPathCase(*entry);
                FileInfo copy = *installed;
                copy.m_flag = entry->m_flag;
                copy.m_filePath = entry->m_filePath;
                copy.m_level = entry->m_level;
                const int r = record(copy);
                if (r != 0) {
                    return r;
                }
            }
        }
        Progress(kSlotStepFileWork, 0, 1);
    }
    step.metaChanged.clear();

    // Changed, new and whole files: a file that cannot be made here (its packed file
    // missing or corrupt, its result of the wrong size or digest, a delta that does not
    // decode) goes to the repair list and is fetched whole after the steps.
    const auto repairable = [](const FileJob& job, int r) {
        switch (r) {
        case kQVUpdaterFetchFailed:
        case kQVUpdaterPackCorrupt:
        case kQVUpdaterFileMissing:
        case kQVUpdaterSizeMismatch:
        case kQVUpdaterDigestMismatch: return true;
        case kQVUpdaterDeltaFailed: return job.delta;
        default: return false;
        }
    };
    const auto apply = [&](FileJob& job) -> int {
        const FileInfo& entry = job.entry;
        if (!ReplaceListedRepair(entry)) {
            trace.SetFileName(entry.m_filePath.c_str());
            const int depth = trace.Push(job.code);
            const int r = PlaceMadeFile(job);
            if (r == 0) {
                trace.PopTo(depth);
                trace.SetFileName("");
                const int w = record(entry);
                if (w != 0) {
                    return w;
                }
            } else if (repairable(job, r)) {
                trace.PopTo(depth);
                trace.SetFileName("");
                if (repair.Insert(entry) == FileInfoMap::kNoMemory) {
                    return kQVUpdaterNoMemory;
                }
                Progress(kSlotRepairFileWork, entry.m_fileSize, 0);
            } else {
                return r;
            }
        }
        Progress(kSlotStepFileWork, 0, entry.m_fileSize);
        return 0;
    };
    // The files were started on the pool in this order before the download (the removals
    // and attribute changes above touch other paths) and are put in place one by one in it.
    const int made = FinishFiles(files, apply, recordFailed);
    if (made != 0) {
        return made;
    }
    step.changedFiles.clear();
    step.newFiles.clear();
    step.wholeFiles.Clear();

    if (changed) {
        const int w = local.Rewrite();
        if (w != 0) {
            trace.SetDetail("W%d_%u_%u", w, F, T);
            return kQVUpdaterWriteFailed;
        }
    }
    Progress(kSlotStepFileWork, 0, 1);
    return 0;
}

int PhaseRun::RunPatchPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    trace.Clear();
    if (!Checked()) {
        return kQVUpdaterNoComponent;
    }
    // Which release is installed cannot be told: only a verify's repair, which proves every
    // file, may write the version file anew.
    if (m_updater.m_versionDamage.load() != 0) {
        return trace.RunStep(steps::RVI, [&] { return m_updater.VersionFileDamaged(); });
    }
    m_updater.m_patchStage = 1;
    const int server = m_updater.m_serverVersion.load();
    int distance = server - m_updater.m_localVersion.load();
    if (distance < 0 || distance > m_updater.m_threshold) {
        m_updater.m_localVersion = 0;
        distance = server;
    }
    m_stepCount = distance;
    if (m_stepCount != 0 && (m_updater.m_localVersion.load() == 0 || m_updater.m_updateMode == 2)) {
        m_stepCount = 1;
    }
    const int result = [&]() -> int {
        int r = PrepareReleaseStep();
        if (r != 0) return r;
        // At the release already, the patch only checks the installed files against it, as a
        // verify does: the local manifest alone is read (for reading only) where it is the
        // release's, so an intact install that may not be written ends well, writing nothing.
        const bool atRelease = m_stepCount == 0;
        if (atRelease) {
            trace.m_value = m_releaseStep->toVersion;
            if ((r = Step(trace, steps::CFI, [&] { return CheckFileInfo(); })) != 0) return r;
        } else {
            if ((r = Step(trace, steps::MFIM, [&] { return MakeFileInfoMaps(); })) != 0) return r;
            if ((r = Step(trace, steps::MPI, [&] { return MakePatchInfo(); })) != 0) return r;
        }
        m_updater.SetTransferActive(this);
        for (size_t k = 0; k < m_steps.size(); ++k) {
            PatchStep& step = *m_steps[k];
            trace.m_value = step.toVersion;
            m_updater.m_patchStage = 2;
            // The step's files are made while the later ones still download; the pool
            // stops when the step leaves early.
            const std::unique_ptr<StartedFiles> files = StartStepFiles(step);
            r = DownloadWhileMaking(*files, [&] {
                return Step(trace, steps::DP, [&] { return DownloadStep(step); });
            });
            if (r != 0) return r;
            m_updater.m_patchStage = 3;
            if ((r = Step(trace, steps::PFP, [&] { return ApplyStep(step, *files); })) != 0) return r;
            if (k + 1 < m_steps.size()) {
                m_updater.m_localVersion = step.toVersion;
                m_updater.m_localIndex = 0;
                m_updater.m_downloadLevel = 0;
                // The version file names a release only once all its files are in place: one
                // waiting for the repair (a damaged source, another user's link at its name)
                // keeps the file at the last release that was whole.
                if (m_releaseStep->wholeFiles.Count() == 0 &&
                    (r = Step(trace, steps::WVIP, [&] { return m_updater.WriteVersionInfo(); })) != 0) {
                    return r;
                }
            }
        }
        trace.m_value = m_releaseStep->toVersion;
        m_updater.m_patchStage = 4;
        if (!atRelease && (r = Step(trace, steps::MPRI, [&] { return MakePatchRepairInfo(); })) != 0) return r;
        if ((r = Step(trace, steps::CFIM, [&] { return CheckInstalledFiles(); })) != 0) return r;
        m_updater.ClearTransferActive();
        if ((r = Step(trace, steps::MRT, [&] { return MakeRepairTorrent(); })) != 0) return r;
        m_updater.SetTransferActive(this);
        m_updater.m_patchStage = 5;
        const std::unique_ptr<StartedFiles> repairs = StartRepairFiles();
        r = DownloadWhileMaking(*repairs, [&] {
            return Step(trace, steps::DR, [&] { return DownloadRepair(); });
        });
        if (r != 0) return r;
        m_updater.m_patchStage = 6;
        if ((r = Step(trace, steps::RFP, [&] { return RepairFiles(*repairs); })) != 0) return r;
        if (m_releaseStep->toVersion != m_updater.m_localVersion.load()) {
            m_updater.m_localVersion = m_releaseStep->toVersion;
            m_updater.m_localIndex = 0;
            m_updater.m_downloadLevel = 0;
            if ((r = Step(trace, steps::WVIR, [&] { return m_updater.WriteVersionInfo(); })) != 0) {
                return r;
            }
        }
        return 0;
    }();
    const int stepCount = m_stepCount;
    FreeAll();
    // The first files of the next version come once this version is installed and
    // recorded, so a pre-download that cannot be made never holds back the patch itself.
    // It is the download phase's own run (download record, torrent with the first
    // m_serverIndex files, download, DownloadIndex written), started after the step
    // torrents are gone so that the status and lists show only its torrent.
    const int finished = result == 0 && m_updater.m_patchMode != 0
                             ? ExtraPhaseRun(m_updater).RunDownloadPhase()
                             : result;
    if (finished == 0) {
        RemoveWorkArea();
        return 0;
    }
    // The fetched server manifests go, so the next patch fetches them again.
    for (int i = 0; i < stepCount; ++i) {
        RemoveFileIn(m_game, BelowGame(LocalManifestTwin(server - i)));
    }
    return finished;
}

int PhaseRun::MakePatchRepairInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    PatchStep& release = *m_releaseStep;
    if (release.wholeFiles.Count() > 0) {
        m_manifests[0]->Clear();
        m_manifests[0]->Close();
        release.ownedFrom = std::make_unique<FileInfoMap>();
        release.fromMap = release.ownedFrom.get();
        const int r = Step(trace, steps::RFI, [&] { return LoadLocalManifest(m_context, release.fromMap); });
        if (r != 0) {
            return r;
        }
    }
    if (m_stepCount > 0) {
        FileInfoMap& last = *m_manifests[static_cast<size_t>(m_stepCount)];
        last.Clear();
        last.Close();
    }
    trace.m_value = release.toVersion;
    return Step(trace, steps::RFI4, [&] { return StepFetchServerManifest(release.toMap, release.toVersion); });
}

}  // namespace qv
