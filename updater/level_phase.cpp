// The content levels: fetching the next level's files into the work area, and installing
// every fetched level into the game.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "p2p/torrent.h"
#include "updater/code_maps.h"
#include "updater/language_manager.h"
#include "updater/level_phases.h"
#include "updater/phase_trace.h"
#include "updater/progress_slots.h"

namespace qv {

namespace {


// Failures of a whole-file install that fetching the file again can mend: no memory, the
// packed copy missing or not unpackable, the result failing its check.
bool Refetchable(int r) {
    return r == kQVUpdaterNoMemory || r == kQVUpdaterFetchFailed || r == kQVUpdaterPackCorrupt ||
           r == kQVUpdaterFileMissing || r == kQVUpdaterSizeMismatch || r == kQVUpdaterDigestMismatch;
}

}  // namespace

int CheckLevelStart(const Updater& updater, PhaseKind kind) {
    const uint32_t local = updater.m_localLevel.load();
    if (updater.m_levelEnabled == 0 || local >= updater.m_levelCount) {
        return kQVUpdaterThreadFailure;
    }
    if (kind == PhaseKind::LevelInstall && local >= updater.m_downloadLevel.load()) {
        return kQVUpdaterThreadFailure;
    }
    return kQVUpdaterOk;
}

int ExtraPhaseRun::CreateLevelStep() {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    try {
        m_levelStep = std::make_unique<PatchStep>();
        m_levelMap = std::make_unique<FileInfoMap>();
    } catch (const std::bad_alloc&) {
        m_levelStep.reset();
        return kQVUpdaterNoMemory;
    }
    m_levelStep->toMap = m_levelMap.get();
    m_levelStep->toVersion = m_updater.m_localVersion.load();
    Progress([](UpdaterProgress& p) { p.AddTotal(kSlotTorrents, 1); });
    return kQVUpdaterOk;
}

int ExtraPhaseRun::CollectLevelFiles(const std::vector<uint32_t>& levels, bool checkInstalled) {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const LanguageManager* languages = m_updater.m_languages.get();
    const bool anyLanguage = languages != nullptr && languages->HasLanguages();
    for (const auto& [key, entry] : m_levelStep->toMap->Items()) {
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
        if (anyLanguage && languages->IsLanguageFile(entry->m_filePath, LanguageFlags::Excluded)) {
            continue;
        }
        bool wanted = false;
        for (uint32_t level : levels) {
            wanted = wanted || static_cast<uint32_t>(entry->m_level) == level;
        }
        if (!wanted) {
            continue;
        }
        if (checkInstalled && m_base.ThereBelowGame(m_base.InstalledPath(entry->m_filePath))) {
            continue;
        }
        const int inserted = m_levelStep->wholeFiles.Insert(*entry);
        if (inserted == FileInfoMap::kNoMemory) {
            return kQVUpdaterNoMemory;
        }
        const uint64_t size = entry->m_fileSize;
        Progress([&](UpdaterProgress& p) { p.AddTotal(kSlotRepairFileWork, size); });
    }
    Progress([](UpdaterProgress& p) { p.AddTotal(kSlotRepairFileWork, 1); });
    return kQVUpdaterOk;
}

int ExtraPhaseRun::MakeLevelTorrent() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    PatchStep& step = *m_levelStep;
    if (step.wholeFiles.Count() > 0) {
        int r = kQVUpdaterOk;
        const auto failed = [&r](int result) { return (r = result) != kQVUpdaterOk; };
        if (failed(m_base.CreateInstallFolder()) ||
            failed(trace.RunStep(steps::CPD, [&] { return m_base.CreatePatchFolder(step.toVersion); })) ||
            failed(trace.RunStep(steps::RFT, [&] { return m_base.MakeTorrent(step, true); })) ||
            failed(trace.RunStep(steps::SFT, [&] { return m_base.SelectWholeFiles(step); })) ||
            failed(trace.RunStep(steps::DTF, [&] { return DeselectLanguages(step.fullTorrent); }))) {
            return r;
        }
        step.fullBytesLeft = step.fullTorrent->GetBytesLeft();
        const uint64_t left = step.fullBytesLeft;
        Progress([&](UpdaterProgress& p) { p.AddTotal(kSlotDownloadBytes, left); });
    }
    Progress([](UpdaterProgress& p) {
        p.AddDone(kSlotTorrents, 1);
        p.AddTotal(kSlotDownloadBytes, 1);
    });
    return kQVUpdaterOk;
}

int ExtraPhaseRun::DownloadLevel() {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    if (m_levelStep->fullTorrent != nullptr) {
        const int r = m_base.DownloadTorrent(*m_levelStep, true, /*levelTexts=*/true);
        if (r != kQVUpdaterOk) {
            return r;
        }
    }
    Progress([](UpdaterProgress& p) { p.AddDone(kSlotDownloadBytes, 1); });
    return kQVUpdaterOk;
}

int ExtraPhaseRun::InstallLevelFiles(bool tolerant) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const int version = m_levelStep->toVersion;
    // Missing files are made and present ones hashed on the pool, in the list's order.
    std::vector<std::unique_ptr<PhaseRun::FileJob>> jobs;
    for (const auto& [key, entry] : m_levelStep->wholeFiles.Items()) {
        jobs.push_back(m_base.PlanFile(*entry, steps::RF, version, -1));
        jobs.back()->check = m_base.ThereBelowGame(m_base.InstalledPath(entry->m_filePath));
    }
    // A file that fetching again may mend goes on the refetch list instead of failing the phase.
    const auto refetch = [this](const FileInfo& entry) {
        return m_refetchStep->wholeFiles.Insert(entry) == FileInfoMap::kNoMemory ? kQVUpdaterNoMemory
                                                                                : kQVUpdaterOk;
    };
    return m_base.MakeFiles(jobs, [&](PhaseRun::FileJob& job) -> int {
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
        const FileInfo& entry = job.entry;
        if (!job.check) {
            trace.SetFileName(entry.m_filePath.c_str());
            const int depth = trace.Push(steps::RF);
            const int r = m_base.PlaceMadeFile(job);
            if (r != kQVUpdaterOk) {
                if (!tolerant || !Refetchable(r)) {
                    return r;
                }
                trace.PopTo(depth);
                trace.SetFileName("");
                return refetch(entry);
            }
            trace.PopTo(depth);
            trace.SetFileName("");
        } else {
            const int c = m_base.PlaceMadeFile(job);
            if (c != kQVUpdaterOk) {
                return c;
            }
            if (job.status != kQVUpdaterOk) {
                const std::string installed = m_base.InstalledPath(entry.m_filePath);
                ChangeModeIn(m_base.Game(), m_base.BelowGame(installed), 0644);
                RemoveFileIn(m_base.Game(), m_base.BelowGame(installed));
                return refetch(entry);
            }
        }
        const uint64_t size = entry.m_fileSize;
        Progress([&](UpdaterProgress& p) {
            p.AddDone(kSlotRepairFileWork, size);
            ++p.fileDone;
        });
        return kQVUpdaterOk;
    });
}

int ExtraPhaseRun::RefuseLevelStart(PhaseKind kind) const {
    if (!Checked()) {
        return kQVUpdaterNoComponent;
    }
    return CheckLevelStart(m_updater, kind);
}

int ExtraPhaseRun::OpenLevelStep() {
    const int r = CreateLevelStep();
    if (r != kQVUpdaterOk) {
        return r;
    }
    m_updater.m_trace.m_value = m_levelStep->toVersion;
    return m_updater.m_trace.RunStep(
        steps::RFI, [&] { return LoadLocalManifest(m_context, m_levelMap.get()); });
}

int ExtraPhaseRun::FetchLevelStep(const char* makeCode, const char* downloadCode) {
    ErrorTrace& trace = m_updater.m_trace;
    const int r = trace.RunStep(makeCode, [&] { return MakeLevelTorrent(); });
    if (r != kQVUpdaterOk) {
        return r;
    }
    m_updater.SetTransferActive(this);
    return trace.RunStep(downloadCode, [&] { return DownloadLevel(); });
}

int ExtraPhaseRun::RecordLevel(std::atomic<uint32_t>& level, uint32_t value) {
    const uint32_t before = level.load();
    level = value;
    const int r = m_updater.m_trace.RunStep(steps::WVIP, [&] { return m_updater.WriteVersionInfo(); });
    if (r != kQVUpdaterOk) {
        level = before;
    }
    return r;
}

int ExtraPhaseRun::RunLevelPhase(PhaseKind kind, const std::function<int()>& body) {
    const int refused = RefuseLevelStart(kind);
    if (refused != kQVUpdaterOk) {
        return refused;
    }
    int result = OpenLevelStep();
    if (result == kQVUpdaterOk) {
        result = body();
    }
    FreeSteps();
    return result;
}

int ExtraPhaseRun::RunLevelDownloadPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    return RunLevelPhase(PhaseKind::LevelDownload, [&]() -> int {
        const uint32_t downloaded = m_updater.m_downloadLevel.load();
        const uint32_t next = (downloaded != 0 ? downloaded : m_updater.m_localLevel.load()) + 1;
        int r = trace.RunStep(steps::CNLFIM, [&] { return CollectLevelFiles({next}, true); });
        if (r == kQVUpdaterOk) {
            r = FetchLevelStep(steps::MNLT, steps::DNL);
        }
        return r != kQVUpdaterOk ? r : RecordLevel(m_updater.m_downloadLevel, next);
    });
}

int ExtraPhaseRun::RunLevelInstallPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    const int result = RunLevelPhase(PhaseKind::LevelInstall, [&]() -> int {
        int r = kQVUpdaterOk;
        std::vector<uint32_t> levels;
        for (uint32_t l = m_updater.m_localLevel.load() + 1; l <= m_updater.m_downloadLevel.load(); ++l) {
            levels.push_back(l);
        }
        if ((r = trace.RunStep(steps::CNLFIM, [&] { return CollectLevelFiles(levels, false); })) !=
            kQVUpdaterOk) {
            return r;
        }
        const uint32_t total = static_cast<uint32_t>(m_levelStep->wholeFiles.Count());
        Progress([&](UpdaterProgress& p) { p.fileTotal = total; });
        m_refetchStep = std::make_unique<PatchStep>();
        m_refetchStep->toVersion = m_levelStep->toVersion;
        Progress([](UpdaterProgress& p) { p.AddTotal(kSlotTorrents, 1); });

        const int depth = trace.Push(steps::INL);
        for (int pass = 1; pass <= 2; ++pass) {
            if ((r = InstallLevelFiles(pass == 1)) != kQVUpdaterOk) return r;
            if (m_refetchStep->wholeFiles.Count() == 0) {
                break;
            }
            if (pass == 2) {
                // Files that failed after being fetched again are gone from the game; the
                // level is not complete, so it must not be recorded as installed.
                trace.SetDetail("L_%u", static_cast<unsigned>(m_refetchStep->wholeFiles.Count()));
                trace.SetFileName(m_refetchStep->wholeFiles.Items().begin()->second->m_filePath.c_str());
                return kQVUpdaterFileMissing;
            }
            m_updater.ClearTransferActive();
            m_base.ReleaseStepTorrents(*m_levelStep);
            m_levelStep->wholeFiles.Clear();
            for (const auto& [key, entry] : m_refetchStep->wholeFiles.Items()) {
                if (m_levelStep->wholeFiles.Insert(*entry) == FileInfoMap::kNoMemory) {
                    return kQVUpdaterNoMemory;
                }
            }
            if ((r = FetchLevelStep(steps::MRT, steps::DR)) != kQVUpdaterOk) {
                return r;
            }
            m_refetchStep->wholeFiles.Clear();
        }
        Progress([](UpdaterProgress& p) { p.AddDone(kSlotRepairFileWork, 1); });
        trace.PopTo(depth);
        m_updater.ClearTransferActive();
        return RecordLevel(m_updater.m_localLevel, m_updater.m_downloadLevel.load());
    });
    if (result == kQVUpdaterOk && m_updater.m_localLevel.load() == m_updater.m_levelCount) {
        m_base.RemoveWorkArea();
    }
    return result;
}

}  // namespace qv
