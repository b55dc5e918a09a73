// The phases that run beside patch and verify: the pre-download of the next version's
// files (download), offering the work area's patch files to other players while the
// pre-download goes on (seed), and fetching and installing further content levels.
//
// They build on the services of PhaseRun (repository fetch, work area, torrents over the
// peer-to-peer session, file checks and whole-file installs) and keep step records of
// their own. An ExtraPhaseRun lives for one phase on the worker thread; it is the transfer
// view while its torrents run, and removes the view before it frees them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "updater/level_select.h"
#include "updater/manifest.h"
#include "updater/phases.h"
#include "updater/updater.h"

namespace qv {

class Torrent;

// Makes the download, seed, level download and level install phases the bodies of their
// start functions. Needs InstallTransferPhases first (the session). Always kQVUpdaterOk.
int InstallLevelPhases(Updater& updater);

// Whether QVUpdaterDownloadNextLevel / QVUpdaterInstallNextLevel may start: levels enabled
// and a next level to fetch, or fetched levels to install. kQVUpdaterOk or
// kQVUpdaterThreadFailure.
int CheckLevelStart(const Updater& updater, PhaseKind kind);

class ExtraPhaseRun final : public PhaseTorrentsView {
public:
    explicit ExtraPhaseRun(Updater& updater);
    ~ExtraPhaseRun() override;
    ExtraPhaseRun(const ExtraPhaseRun&) = delete;
    ExtraPhaseRun& operator=(const ExtraPhaseRun&) = delete;

    int RunDownloadPhase();
    int RunSeedPhase();
    int RunLevelDownloadPhase();
    int RunLevelInstallPhase();
    // Runs body as PhaseRun::RunOnLockedFolder does.
    int RunOnLockedFolder(int (ExtraPhaseRun::*body)());

    // --- download ---
    int MakeDownloadStep();
    int MakeDownloadTorrent();
    // Selects the first m_serverIndex files of the step's patch torrent, in its order.
    int SelectDownloadFiles(PatchStep& step);
    int DeselectLanguages(Torrent* torrent);

    // --- seed ---
    int MakeSeedInfo();
    int MakeSeedTorrent(PatchStep& step);
    int SelectSeedFiles(PatchStep& step);
    int SeedPatches();
    // The seed records that can exist: to-versions from the server's down to 2 (a patch
    // needs a from-version of at least 1), at most the threshold.
    static int SeedRecordCount(int serverVersion, int threshold);

    // --- levels ---
    int CreateLevelStep();
    int CollectLevelFiles(const std::vector<uint32_t>& levels, bool checkInstalled);
    int MakeLevelTorrent();
    int DownloadLevel();
    int InstallLevelFiles(bool tolerant);

private:
    std::vector<PatchStep*> Steps() const;
    PhaseTorrentList PhaseTorrents() const override;
    void FreeSteps();
    void Progress(const std::function<void(UpdaterProgress&)>& fn);
    bool Checked() const;
    // The start both level phases share: the check phase has run, the level phase may
    // start, and the level step holds the installed version's manifest.
    int RefuseLevelStart(PhaseKind kind) const;
    int OpenLevelStep();
    // Refused as RefuseLevelStart says; else the level step is opened, body runs and the
    // steps are freed, whatever came of it.
    int RunLevelPhase(PhaseKind kind, const std::function<int()>& body);
    // Makes the level step's torrent and fetches it, each under its step code.
    int FetchLevelStep(const char* makeCode, const char* downloadCode);
    // Sets `level` and writes the version state; the level keeps its old value when the
    // write fails.
    int RecordLevel(std::atomic<uint32_t>& level, uint32_t value);

    Updater& m_updater;
    ManifestContext m_context;
    PhaseRun m_base;  // the shared services; holds no steps of its own
    std::unique_ptr<PatchStep> m_downloadStep;
    std::vector<std::unique_ptr<PatchStep>> m_seedSteps;
    std::unique_ptr<PatchStep> m_levelStep;
    std::unique_ptr<PatchStep> m_refetchStep;  // files of the level install to fetch again
    std::unique_ptr<FileInfoMap> m_levelMap;
};

}  // namespace qv
