// The patch phase, the verify phase and the release check and repair steps they share.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "p2p/torrent.h"
#include "platform/files.h"
#include "updater/language_manager.h"
#include "updater/level_phases.h"
#include "updater/ordered_jobs.h"
#include "updater/phases.h"
#include "updater/traced_step.h"

namespace qv {

// ---------------------------------------------------------------------------------------
// Patch phase

int PhaseRun::StepFetchServerManifest(FileInfoMap* map, int version) {
    ErrorTrace& trace = m_updater.m_trace;
    if (map == nullptr) {
        return 1;
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    const std::string twin = LocalManifestTwin(version);
    ::unlink(twin.c_str());
    int r = Step(trace, steps::CPD, [&] { return CreatePatchFolder(version); });
    if (r != 0) {
        return r;
    }
    const std::string url =
        RepositoryVersion(version) + "/Patch/FileInfoMap_" + m_context.gameId + "_" +
        std::to_string(version) + ".dat.zip";
    r = Step(trace, steps::DDF, [&] { return FetchPackedFile(url, twin); });
    if (r != 0) {
        return r;
    }
    // The release manifest is trusted only once its digest matches the one the update
    // server sent; a manifest that does not is deleted and never used.
    if (version == m_updater.m_serverVersion.load() && m_updater.m_fileInfoHash) {
        r = Step(trace, steps::HF3, [&] {
            int status = 0;
            const int c = CheckFile(*m_updater.m_fileInfoHash, twin, 0, true, &status);
            if (c != 0 || status != 0) {
                ::unlink(twin.c_str());
            }
            return c != 0 ? c : status;
        });
        if (r != 0) {
            return r;
        }
    }
    return Step(trace, steps::RFI,
                [&] { return LoadServerManifest(m_context, map, twin.c_str()); });
}

int PhaseRun::MakeFileInfoMaps() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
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
    Progress(0, static_cast<uint64_t>(m_stepCount) + 1, 0);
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
            p.AddDone(0, 1);
            p.AddTotal(1, map->Count());
        });
    }
    Progress(0, 0, 1);
    return 0;
}

int PhaseRun::MakePatchInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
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
        return 6;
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
    Progress(3, 0, 1);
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
        return 6;
    }
    FileInfoMap& local = *m_manifests[0];
    FileInfoMap& repair = m_releaseStep->wholeFiles;
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    bool changed = false;
    const auto recordFailed = [&](int w) {
        trace.SetDetail("W%d_%u_%u", w, F, T);
        return 17;
    };
    const auto record = [&](const FileInfo& entry) -> int {
        if (local.Insert(entry) == FileInfoMap::kNoMemory) {
            return 2;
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
        Progress(4, 0, entry->m_fileSize);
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
        Progress(4, 0, 1);
    }
    step.metaChanged.clear();

    // Changed, new and whole files: a file that cannot be made here goes to the repair
    // list and is fetched whole after the steps.
    const auto apply = [&](const FileInfo& entry, const char* code, auto&& operation,
                           std::initializer_list<int> repairable) -> int {
        if (!ReplaceListedRepair(entry)) {
            trace.SetFileName(entry.m_filePath.c_str());
            const int depth = trace.Push(code);
            const int r = operation();
            if (r == 0) {
                trace.PopTo(depth);
                trace.SetFileName("");
                const int w = record(entry);
                if (w != 0) {
                    return w;
                }
            } else if (std::find(repairable.begin(), repairable.end(), r) != repairable.end()) {
                trace.PopTo(depth);
                trace.SetFileName("");
                if (repair.Insert(entry) == FileInfoMap::kNoMemory) {
                    return 2;
                }
                Progress(6, entry.m_fileSize, 0);
            } else {
                return r;
            }
        }
        Progress(4, 0, entry.m_fileSize);
        return 0;
    };
    // The files were started on the pool in this order before the download (the removals
    // and attribute changes above touch other paths) and are put in place one by one in it.
    const int made = FinishFiles(files, [&](FileJob& job) {
        return job.delta ? apply(job.entry, job.code, [&] { return PlaceMadeFile(job); },
                                 {18, 19, 20, 21, 22, 23})
                         : apply(job.entry, job.code, [&] { return PlaceMadeFile(job); },
                                 {18, 19, 21, 22, 23});
    }, recordFailed);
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
            return 17;
        }
    }
    Progress(4, 0, 1);
    return 0;
}

int PhaseRun::RunPatchPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    trace.Clear();
    if (!Checked()) {
        return 3;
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
        if ((r = Step(trace, steps::MFIM, [&] { return MakeFileInfoMaps(); })) != 0) return r;
        if ((r = Step(trace, steps::MPI, [&] { return MakePatchInfo(); })) != 0) return r;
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
                if ((r = Step(trace, steps::WVIP, [&] { return m_updater.WriteVersionInfo(); })) != 0) {
                    return r;
                }
            }
        }
        trace.m_value = m_releaseStep->toVersion;
        m_updater.m_patchStage = 4;
        if ((r = Step(trace, steps::MPRI, [&] { return MakePatchRepairInfo(); })) != 0) return r;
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
        ::unlink(LocalManifestTwin(server - i).c_str());
    }
    return finished;
}

// ---------------------------------------------------------------------------------------
// Release check and repair

int PhaseRun::PrepareReleaseStep() {
    m_releaseStep = std::make_unique<PatchStep>();
    m_releaseStep->ownedTo = std::make_unique<FileInfoMap>();
    m_releaseStep->toMap = m_releaseStep->ownedTo.get();
    m_releaseStep->fromVersion = 0;
    m_releaseStep->toVersion = m_updater.m_serverVersion.load();
    m_context.releaseStep = m_releaseStep.get();
    Progress(2, 1, 0);
    return 0;
}

int PhaseRun::MakePatchRepairInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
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

bool PhaseRun::ReplaceListedRepair(const FileInfo& entry) {
    FileInfoMap& repair = m_releaseStep->wholeFiles;
    const FileInfo* listed = repair.Find(entry.m_filePath.c_str());
    if (listed == nullptr) {
        return false;
    }
    const uint64_t oldSize = listed->m_fileSize;
    Progress([&](UpdaterProgress& p) {
        p.slots[6].total = p.slots[6].total >= oldSize ? p.slots[6].total - oldSize : 0;
        p.AddTotal(6, entry.m_fileSize);
    });
    repair.Insert(entry);
    return true;
}

int PhaseRun::CheckInstalledFiles() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    PatchStep& release = *m_releaseStep;
    FileInfoMap& repair = release.wholeFiles;
    for (const auto& [key, entry] : release.toMap->Items()) {
        Progress(7, entry->m_fileSize, 0);
    }
    // The files are read and hashed on the pool; their results are taken in manifest order.
    struct Check {
        const FileInfo* entry = nullptr;
        bool verify = false;  // neither on the repair list nor held back
        bool digest = false;
        int result = 0;
        int status = 0;
        ErrorTrace trace;
    };
    const LanguageManager* languages = m_context.languages;
    std::vector<std::unique_ptr<Check>> checks;
    for (const auto& [key, entry] : release.toMap->Items()) {
        auto check = std::make_unique<Check>();
        const FileInfo& e = *entry;
        check->entry = &e;
        check->verify = repair.Find(e.m_filePath.c_str()) == nullptr && !IsHeldBack(m_context, e);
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
                c.result = 2;
            }
        },
        [&](size_t i) -> int {
            if (m_updater.StopRequested()) {
                return 6;
            }
            const Check& c = *checks[i];
            const FileInfo& e = *c.entry;
            if (!ReplaceListedRepair(e) && c.verify) {
                trace.SetFileName(e.m_filePath.c_str());
                const int depth = trace.Push(steps::HF);
                if (c.result != 0) {
                    trace.Adopt(c.trace);
                    return c.result;
                }
                trace.PopTo(depth);
                trace.SetFileName("");
                if (c.status != 0) {
                    if (m_updater.m_checkOnly) {
                        trace.SetFileName(e.m_filePath.c_str());
                        return 99;
                    }
                    if (repair.Insert(e) == FileInfoMap::kNoMemory) {
                        return 2;
                    }
                    Progress(6, e.m_fileSize, 0);
                }
            }
            Progress(7, 0, e.m_fileSize);
            return 0;
        });
}

int PhaseRun::MakeRepairTorrent() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    PatchStep& release = *m_releaseStep;
    if (release.wholeFiles.Count() > 0) {
        if (!m_steps.empty() && m_steps.back()->fromVersion < 1 &&
            m_steps.back()->toVersion == release.toVersion && m_steps.back()->fullTorrent) {
            release.fullTorrent = m_steps.back()->fullTorrent;
            m_steps.back()->fullTorrent = nullptr;
            release.fullTorrent->Stop();
            for (int i = 0; i < 600 && release.fullTorrent->IsRunning(); ++i) {
                if (m_updater.PauseOrStop(100)) {
                    return 6;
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
        Progress(5, release.fullBytesLeft, 0);
    }
    Progress([&](UpdaterProgress& p) {
        p.AddDone(2, 1);
        p.AddTotal(5, 1);
    });
    return 0;
}

int PhaseRun::DownloadRepair() {
    if (m_updater.StopRequested()) {
        return 6;
    }
    if (m_releaseStep->fullTorrent != nullptr) {
        const int r = DownloadTorrent(*m_releaseStep, true);
        if (r != 0) {
            return r;
        }
    }
    Progress(5, 0, 1);
    return 0;
}

std::unique_ptr<PhaseRun::StartedFiles> PhaseRun::StartRepairFiles() {
    std::vector<std::unique_ptr<FileJob>> jobs;
    for (const auto& [key, entry] : m_releaseStep->wholeFiles.Items()) {
        jobs.push_back(PlanFile(*entry, steps::RF, m_releaseStep->toVersion, -1));
    }
    return StartFiles(std::move(jobs), *m_releaseStep);
}

int PhaseRun::RepairFiles(StartedFiles& files) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    PatchStep& release = *m_releaseStep;
    FileInfoMap* from = release.fromMap;
    const unsigned T = U(release.toVersion);
    bool changed = false;
    const auto recordFailed = [&](int w) {
        trace.SetDetail("W%d_%u", w, T);
        return 17;
    };
    const auto append = [&](const FileInfo& entry) -> int {
        const int w = RecordPlaced(*from, entry);
        changed = true;
        return w == 0 ? 0 : recordFailed(w);
    };
    Progress(6, 0, 1);
    for (const auto& [key, entry] : release.removedFiles.Items()) {
        trace.SetFileName(entry->m_filePath.c_str());
        const int r = Step(trace, steps::DF, [&] { return DeleteInstalledFile(entry->m_filePath); });
        if (r != 0) {
            return r;
        }
        trace.SetFileName("");
        if (from != nullptr && from->Remove(entry->m_filePath.c_str()) == 0) {
            changed = true;
        }
        Progress(6, 0, entry->m_fileSize);
    }
    release.removedFiles.Clear();
    for (const FileInfo* entry : release.metaChanged) {
        if (from != nullptr) {
            if (const FileInfo* installed = from->Find(entry->m_filePath.c_str())) {
                if (installed->m_flag != entry->m_flag || installed->m_filePath != entry->m_filePath ||
                    installed->m_level != entry->m_level) {
                    FileInfo copy = *installed;
                    const std::string oldPath = installed->m_filePath;
                    copy.m_flag = entry->m_flag;
                    copy.m_filePath = entry->m_filePath;
                    copy.m_level = entry->m_level;
                    if (oldPath != copy.m_filePath) {
                        const std::string oldFile = InstalledPath(oldPath);
                        const std::string newFile = InstalledPath(copy.m_filePath);
                        if (!PathExists(newFile) && PathExists(oldFile)) {
                            MakeDirectories(ParentFolder(newFile));
                            ::rename(oldFile.c_str(), newFile.c_str());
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
        Progress(6, 0, 1);
    }
    release.metaChanged.clear();
    // The repair list's files were started before its download (the changes above touch
    // installed files only, which a whole file does not read).
    const int made = FinishFiles(files, [&](FileJob& job) {
        const FileInfo& copy = job.entry;
        trace.SetFileName(copy.m_filePath.c_str());
        const int r = Step(trace, steps::RF, [&] { return PlaceMadeFile(job); });
        if (r != 0) {
            return r;
        }
        trace.SetFileName("");
        if (from != nullptr) {
            if (from->Insert(copy) == FileInfoMap::kNoMemory) {
                return 2;
            }
            const int w = append(copy);
            if (w != 0) {
                return w;
            }
        }
        Progress(6, 0, copy.m_fileSize);
        return 0;
    }, recordFailed);
    if (made != 0) {
        return made;
    }
    if (changed && from != nullptr) {
        const int w = from->Rewrite();
        if (w != 0) {
            trace.SetDetail("W%d_%u", w, T);
            return 17;
        }
    }
    Progress(6, 0, 1);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Verify phase

int PhaseRun::CheckFileInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return 6;
    }
    PatchStep& release = *m_releaseStep;
    Progress([](UpdaterProgress& p) {
        p.AddTotal(0, 1);
        p.AddTotal(1, 1);
    });
    const std::string hash = m_updater.m_fileInfoHash.value_or(std::string());
    if (hash.empty()) {
        trace.SetDetail("L_%u", U(release.toVersion));
        return 11;  // no check has given the release manifest's digest
    }
    std::string localPath;
    if (!LocalManifestPath(m_context, localPath)) {
        return 1;
    }
    int status = 0;
    int r = Step(trace, steps::HF1, [&] { return CheckFile(hash, localPath, 0, true, &status); });
    if (r != 0) {
        return r;
    }
    bool loaded = false;
    if (status == 0) {
        const int depth = trace.Depth();
        r = Step(trace, steps::RFI1, [&] { return LoadServerManifest(m_context, release.toMap, localPath.c_str()); });
        if (r == 0) {
            // The release manifest is the local manifest: nothing to compare.
            Progress([](UpdaterProgress& p) {
                p.AddDone(0, 1);
                p.AddDone(1, 1);
            });
            return 0;
        }
        trace.PopTo(depth);  // an unreadable manifest is rebuilt below, not a failure
        release.toMap->Close();
        release.toMap->Clear();
    }
    if (m_updater.m_checkOnly) {
        return 99;
    }
    m_updater.m_fullCheck = 1;
    release.ownedFrom = std::make_unique<FileInfoMap>();
    release.fromMap = release.ownedFrom.get();
    if ((r = CreateInstallFolder()) != 0) {
        return r;
    }
    if ((r = Step(trace, steps::RFI, [&] { return LoadLocalManifest(m_context, release.fromMap); })) != 0) {
        return r;
    }
    const std::string twin = LocalManifestTwin(release.toVersion);
    status = 0;
    if ((r = Step(trace, steps::HF2, [&] { return CheckFile(hash, twin, 0, true, &status); })) != 0) {
        return r;
    }
    if (status == 0) {
        const int depth = trace.Push(steps::RFI2);
        loaded = LoadServerManifest(m_context, release.toMap, twin.c_str()) == 0;
        trace.PopTo(depth);
    }
    if (!loaded) {
        release.toMap->Close();
        release.toMap->Clear();
        if ((r = Step(trace, steps::CPD, [&] { return CreatePatchFolder(release.toVersion); })) != 0) {
            return r;
        }
        const std::string url = RepositoryVersion(release.toVersion) + "/Patch/FileInfoMap_" +
                                m_context.gameId + "_" + std::to_string(release.toVersion) +
                                ".dat.zip";
        if ((r = Step(trace, steps::DDF, [&] { return FetchPackedFile(url, twin); })) != 0) {
            return r;
        }
        r = Step(trace, steps::HF3, [&] {
            status = 0;
            const int c = CheckFile(hash, twin, 0, true, &status);
            if (c != 0 || status != 0) {
                ::unlink(twin.c_str());
            }
            return c != 0 ? c : status;
        });
        if (r != 0) {
            return r;
        }
        if ((r = Step(trace, steps::RFI3, [&] { return LoadServerManifest(m_context, release.toMap, twin.c_str()); })) != 0) {
            return r;
        }
    }
    Progress(1, release.toMap->Count(), 0);
    if ((r = Step(trace, steps::MPL, [&] { return ComparePatchStep(&release, m_context, 0); })) != 0) {
        return r;
    }
    if (release.wholeFiles.Count() > 0) {
        Progress(2, 0, 1);
        m_updater.m_fullCheck = 1;
    }
    Progress([](UpdaterProgress& p) {
        p.AddDone(0, 1);
        p.AddDone(1, 1);
    });
    return 0;
}

int PhaseRun::RunVerifyPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    trace.Clear();
    if (!Checked()) {
        return 3;
    }
    LanguageManager* languages = m_updater.m_languages.get();
    const int result = [&]() -> int {
        int r = PrepareReleaseStep();
        if (r != 0) return r;
        trace.m_value = m_releaseStep->toVersion;
        if ((r = Step(trace, steps::CFI, [&] { return CheckFileInfo(); })) != 0) return r;
        if (languages != nullptr) {
            r = Step(trace, steps::RVIL, [&] {
                const int c = languages->ReadLangFileCheck(m_updater.VersionInfoPath().c_str());
                return c < 0 ? 0 : c;
            });
            if (r != 0) return r;
        }
        const auto failed = [&](int code) {
            if (languages != nullptr) languages->ClearCheckFlags();
            return code;
        };
        if ((r = Step(trace, steps::CFIM, [&] { return CheckInstalledFiles(); })) != 0) return failed(r);
        if ((r = Step(trace, steps::MRT, [&] { return MakeRepairTorrent(); })) != 0) return failed(r);
        m_updater.SetTransferActive(this);
        const std::unique_ptr<StartedFiles> repairs = StartRepairFiles();
        r = DownloadWhileMaking(*repairs, [&] {
            return Step(trace, steps::DR, [&] { return DownloadRepair(); });
        });
        if (r != 0) return failed(r);
        if ((r = Step(trace, steps::RFP, [&] { return RepairFiles(*repairs); })) != 0) return failed(r);
        if (m_releaseStep->toVersion != m_updater.m_localVersion.load()) {
            m_updater.m_localVersion = m_releaseStep->toVersion;
            m_updater.m_localIndex = 0;
            if ((r = Step(trace, steps::WVIR, [&] { return m_updater.WriteVersionInfo(); })) != 0) {
                return failed(r);
            }
        }
        m_updater.ClearTransferActive();
        m_updater.ClearLangFileCheck();
        if (languages != nullptr) languages->ClearCheckFlags();
        return 0;
    }();
    FreeAll();
    if (result == 0 &&
        (!m_updater.m_levelEnabled || m_updater.m_localLevel.load() == m_updater.m_levelCount)) {
        RemoveWorkArea();
    }
    return result;
}

}  // namespace qv
