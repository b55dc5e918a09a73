// The verify phase: checks the installation against the release manifest (its digest
// from the check first, the manifest fetched again when the local one differs) and
// repairs it (release_repair.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "updater/language_manager.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"
#include "updater/progress_slots.h"

namespace qv {

int PhaseRun::CheckFileInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    PatchStep& release = *m_releaseStep;
    Progress([](UpdaterProgress& p) {
        p.AddTotal(kSlotManifests, 1);
        p.AddTotal(kSlotEntriesCompared, 1);
    });
    const std::string hash = m_updater.m_fileInfoHash.value_or(std::string());
    if (hash.empty()) {
        trace.SetDetail("L_%u", U(release.toVersion));
        return kQVUpdaterAnswerRefused;  // no check has given the release manifest's digest
    }
    std::string localPath;
    if (!LocalManifestPath(m_context, localPath)) {
        return kQVUpdaterBadArgument;
    }
    int status = 0;
    int r = Step(trace, steps::HF1, [&] { return CheckFile(hash, localPath, 0, true, &status); });
    if (r != 0) {
        return r;
    }
    bool loaded = false;
    if (status == 0) {
        const int depth = trace.Depth();
        // Only compared: a run that may not write the folder (a read-only install) reads it too.
        r = Step(trace, steps::RFI1,
                 [&] { return LoadServerManifest(m_context, release.toMap, localPath.c_str(), true); });
        if (r == 0) {
            // The release manifest is the local manifest: nothing to compare.
            Progress([](UpdaterProgress& p) {
                p.AddDone(kSlotManifests, 1);
                p.AddDone(kSlotEntriesCompared, 1);
            });
            return 0;
        }
        trace.PopTo(depth);  // an unreadable manifest is rebuilt below, not a failure
        release.toMap->Close();
        release.toMap->Clear();
    }
    if (m_updater.m_checkOnly) {
        return kQVUpdaterVerifyDifference;
    }
    m_updater.m_fullCheck = 1;
    release.ownedFrom = std::make_unique<FileInfoMap>();
    release.fromMap = release.ownedFrom.get();
    if ((r = CreateInstallFolder()) != 0) {
        return r;
    }
    // Damage at the local manifest's name (another user's link, a pipe, a socket, a folder, a
    // file the player cannot read) is written anew: it starts empty, and each file the
    // comparison below proves the release's is added to it.
    if ((r = Step(trace, steps::RFI, [&] { return ClearDamagedStateFile(localPath); })) != 0) {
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
        if ((r = FetchServerManifest(release.toVersion, &hash)) != 0) {
            return r;
        }
        if ((r = Step(trace, steps::RFI3, [&] { return LoadServerManifest(m_context, release.toMap, twin.c_str()); })) != 0) {
            return r;
        }
    }
    Progress(kSlotEntriesCompared, release.toMap->Count(), 0);
    if ((r = Step(trace, steps::MPL, [&] { return ComparePatchStep(&release, m_context, 0); })) != 0) {
        return r;
    }
    if (release.wholeFiles.Count() > 0) {
        Progress(kSlotTorrents, 0, 1);
        m_updater.m_fullCheck = 1;
    }
    Progress([](UpdaterProgress& p) {
        p.AddDone(kSlotManifests, 1);
        p.AddDone(kSlotEntriesCompared, 1);
    });
    return 0;
}

int PhaseRun::ClearDamagedStateFile(const std::string& path) {
    const std::string below = BelowGame(path);
    const ReadOpen opened = OpenForReading(path);
    if (opened.at == AtName::Plain) ::close(opened.fd);
    if (opened.at != AtName::Damaged) return 0;
    // What is no plain file goes; a plain file the player cannot read is removed (the folder
    // is his to write), so the file is made anew.
    struct stat st {};
    if (!RemoveDamageIn(m_game, below) ||
        (StatIn(m_game, below, st) && S_ISREG(st.st_mode) && !RemoveFileIn(m_game, below))) {
        ErrorTrace& trace = m_updater.m_trace;
        trace.SetDetail("C%d", Cause(trace, errno));
        trace.SetFileName(path.c_str());
        return kQVUpdaterCreateFailed;
    }
    return 0;
}

int PhaseRun::RunVerifyPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    trace.Clear();
    if (!Checked()) {
        return kQVUpdaterNoComponent;
    }
    LanguageManager* languages = m_updater.m_languages.get();
    const int result = [&]() -> int {
        int r = PrepareReleaseStep();
        if (r != 0) return r;
        trace.m_value = m_releaseStep->toVersion;
        if ((r = Step(trace, steps::CFI, [&] { return CheckFileInfo(); })) != 0) return r;
        if (languages != nullptr) {
            r = Step(trace, steps::RVIL, [&] {
                const int c = languages->ReadLangFileCheck(m_game, m_updater.VersionInfoName());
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
        const bool damaged = m_updater.m_versionDamage.load() != 0;
        if (m_updater.m_checkOnly != 0 && damaged) {
            // Every file is the release's, but the version file does not say so.
            trace.SetFileName(m_updater.VersionInfoPath().c_str());
            return failed(kQVUpdaterVerifyDifference);
        }
        // A check-only run writes nothing: the version file is the next writer's to set. Damage
        // at its name is replaced now that every file is proven the release's.
        if (m_updater.m_checkOnly == 0 && (damaged || m_releaseStep->toVersion != m_updater.m_localVersion.load())) {
            m_updater.m_localVersion = m_releaseStep->toVersion;
            m_updater.m_localIndex = 0;
            if ((r = Step(trace, steps::WVIR, [&] { return m_updater.WriteVersionInfo(damaged); })) != 0) {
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
