// The pre-download of the next version's files, and what the download, seed and level
// phases share: their transfer view and the release of their step records.
#include <map>
#include <utility>
#include <new>

#include "p2p/engine_result.h"
#include "p2p/p2p_session.h"
#include "p2p/torrent.h"
#include "updater/code_maps.h"
#include "updater/language_manager.h"
#include "updater/level_phases.h"
#include "updater/phase_trace.h"
#include "updater/progress_slots.h"

namespace qv {

// Registers one function per phase kind. Each call builds its own ExtraPhaseRun on the stack, so
// no step or torrent carries over from one run to the next, and the destructor releases whatever
// the body left. The body pointer is captured by value because the table is gone once this
// function returns.
int InstallLevelPhases(Updater& updater) {
    using Body = int (ExtraPhaseRun::*)();
    const std::pair<PhaseKind, Body> bodies[] = {
        {PhaseKind::Download, &ExtraPhaseRun::RunDownloadPhase},
        {PhaseKind::Seed, &ExtraPhaseRun::RunSeedPhase},
        {PhaseKind::LevelDownload, &ExtraPhaseRun::RunLevelDownloadPhase},
        {PhaseKind::LevelInstall, &ExtraPhaseRun::RunLevelInstallPhase},
    };
    for (const auto& [kind, body] : bodies) {
        updater.SetPhaseFunction(kind, [body](Updater& u) {
            ExtraPhaseRun run(u);
            return run.RunOnLockedFolder(body);
        });
    }
    return kQVUpdaterOk;
}

ExtraPhaseRun::ExtraPhaseRun(Updater& updater)
    : m_updater(updater), m_context(PhaseManifestContext(updater)), m_base(updater) {
    // Set in the body, where m_base is certain to be constructed.
    m_context.game = &m_base.Game();
}

// Covers exits that did not release the steps themselves. After an earlier FreeSteps there are no
// steps left, so no torrent is released twice.
ExtraPhaseRun::~ExtraPhaseRun() { FreeSteps(); }

int ExtraPhaseRun::RunOnLockedFolder(int (ExtraPhaseRun::*body)()) {
    return m_base.RunOnLockedFolder([this, body] { return (this->*body)(); });
}

// The precondition of a phase: a non-empty repository address, a server version above 0 and a live
// session. The order matters, as the address may be dereferenced only once has_value() held.
bool ExtraPhaseRun::Checked() const {
    return m_updater.m_repositoryAddress.has_value() && !m_updater.m_repositoryAddress->empty() &&
           m_updater.m_serverVersion.load() > 0 && m_updater.m_session != nullptr;
}

void ExtraPhaseRun::Progress(const std::function<void(UpdaterProgress&)>& fn) {
    m_updater.UpdateProgress(fn);
}

// Gathers the steps that exist, seed steps first, and skips the empty ones, so callers need no
// null checks. The pointers are borrowed and dangle after FreeSteps.
std::vector<PatchStep*> ExtraPhaseRun::Steps() const {
    std::vector<PatchStep*> out;
    for (const auto& step : m_seedSteps) {
        out.push_back(step.get());
    }
    for (PatchStep* step : {m_downloadStep.get(), m_levelStep.get(), m_refetchStep.get()}) {
        if (step != nullptr) {
            out.push_back(step);
        }
    }
    return out;
}

void ExtraPhaseRun::FreeSteps() {
    // The transfer view is withdrawn first, because PhaseTorrents hands out raw torrent pointers.
    // The torrents are then released while their step records still exist, and the records go
    // last.
    m_updater.ClearTransferActive();
    for (PatchStep* step : Steps()) {
        m_base.ReleaseStepTorrents(*step);
    }
    m_seedSteps.clear();
    m_downloadStep.reset();
    m_levelStep.reset();
    m_refetchStep.reset();
    if (m_levelMap) {
        m_levelMap->Clear();
        m_levelMap->Close();
        m_levelMap.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Transfer view

PhaseTorrentList ExtraPhaseRun::PhaseTorrents() const {
    PhaseTorrentList out;
    // A step can contribute two entries, its patch torrent and its full torrent, both under the
    // version it leads to.
    for (PatchStep* step : Steps()) {
        if (step->patchTorrent) out.emplace_back(step->patchTorrent, step->toVersion);
        if (step->fullTorrent) out.emplace_back(step->fullTorrent, step->toVersion);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Download phase

int ExtraPhaseRun::RunDownloadPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    if (!Checked()) {
        return kQVUpdaterNoComponent;
    }
    int r = trace.RunStep(steps::MDI, [&] { return MakeDownloadStep(); });
    if (r != kQVUpdaterOk) {
        FreeSteps();
        return r;
    }
    r = trace.RunStep(steps::MDT, [&] { return MakeDownloadTorrent(); });
    if (r != kQVUpdaterOk) {
        FreeSteps();
        return r;
    }
    // Published only now, when the step has its torrent, its selection and its byte total. Every
    // exit below goes through FreeSteps, which takes it back.
    m_updater.SetTransferActive(this);
    trace.m_value = m_downloadStep->toVersion;
    r = trace.RunStep(steps::DP, [&]() -> int {
        if (m_updater.StopRequested()) return kQVUpdaterStopped;
        const int d = m_base.DownloadTorrent(*m_downloadStep, false);
        // Pays off the one extra unit that MakeDownloadTorrent added to the total. With 1000 bytes
        // to fetch the total is 1001, so the bar cannot be full before the download has returned
        // success.
        if (d == kQVUpdaterOk) Progress([](UpdaterProgress& p) { p.AddDone(kSlotDownloadBytes, 1); });
        return d;
    });
    if (r != kQVUpdaterOk) {
        FreeSteps();
        return r;
    }
    // The local index takes the server's value only after the download succeeded, and before
    // WriteVersionInfo runs.
    m_updater.m_localIndex = m_updater.m_serverIndex.load();
    r = trace.RunStep(steps::WVIP, [&] { return m_updater.WriteVersionInfo(); });
    if (r != kQVUpdaterOk) {
        FreeSteps();
        return r;
    }
    // Steps and torrents go before the work area is removed. A failed or stopped run returns
    // earlier and leaves the work area in place.
    FreeSteps();
    m_base.RemoveWorkArea();
    return kQVUpdaterOk;
}

int ExtraPhaseRun::MakeDownloadStep() {
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    try {
        m_downloadStep = std::make_unique<PatchStep>();
    } catch (const std::bad_alloc&) {
        return kQVUpdaterNoMemory;
    }
    m_downloadStep->fromVersion = m_updater.m_serverVersion.load();
    // The target is the version after the server's current one: with server version 41 the step
    // goes from 41 to 42.
    m_downloadStep->toVersion = m_downloadStep->fromVersion + 1;
    // Matched by the AddDone on the same slot in MakeDownloadTorrent, once the torrent is ready.
    Progress([](UpdaterProgress& p) { p.AddTotal(kSlotTorrents, 1); });
    return kQVUpdaterOk;
}

int ExtraPhaseRun::MakeDownloadTorrent() {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    int r = m_base.CreateInstallFolder();
    if (r != kQVUpdaterOk) {
        return r;
    }
    PatchStep& step = *m_downloadStep;
    // Stores the result in r and says whether it was a failure, so the || chain below stops at the
    // first failing step with its code in r. The order counts: SelectDownloadFiles starts by
    // clearing the selection and then picks files, so languages deselected before it could be
    // selected again.
    const auto failed = [&r](int result) { return (r = result) != kQVUpdaterOk; };
    if (failed(trace.RunStep(steps::CPD, [&] { return m_base.CreatePatchFolder(step.toVersion); })) ||
        failed(trace.RunStep(steps::RPT, [&] { return m_base.MakeTorrent(step, false); })) ||
        failed(trace.RunStep(steps::SPT, [&] { return SelectDownloadFiles(step); })) ||
        failed(trace.RunStep(steps::DTF, [&] { return DeselectLanguages(step.patchTorrent); }))) {
        return r;
    }
    // Read after both selection steps, because this figure becomes the byte total of the progress.
    step.patchBytesLeft = step.patchTorrent->GetBytesLeft();
    Progress([&](UpdaterProgress& p) {
        p.AddDone(kSlotTorrents, 1);
        p.AddTotal(kSlotDownloadBytes, step.patchBytesLeft);
    });
    Progress([](UpdaterProgress& p) { p.AddTotal(kSlotDownloadBytes, 1); });
    return kQVUpdaterOk;
}

int ExtraPhaseRun::SelectDownloadFiles(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (step.patchTorrent == nullptr) {
        return kQVUpdaterNoComponent;
    }
    TorrentFileInfoList list;
    const int a = step.patchTorrent->GetFileList(&list);
    if (a != engine_result::kOk) {
        trace.SetDetail("G%d_%u_%u", a, U(step.fromVersion), U(step.toVersion));
        return MapEngineCode(a);
    }
    step.patchTorrent->DeselectAllFiles();
    const int index = m_updater.m_serverIndex.load();
    // Takes the first index files in list order: with index 3 and ten files, files 0, 1 and 2 are
    // selected. An index beyond the list selects all of it, and 0 selects nothing and still
    // succeeds.
    for (int32_t i = 0; i < list.Count() && i < index; ++i) {
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
        const int s = step.patchTorrent->SelectFile(list.At(i)->m_path.c_str());
        if (s != engine_result::kOk) {
            // The leading letter separates a failed selection (S) from a failed file list (G).
            // S5_41_42/7 means engine code 5 on the step from 41 to 42, at list position 7.
            trace.SetDetail("S%d_%u_%u/%d", s, U(step.fromVersion), U(step.toVersion), i);
            return MapEngineCode(s);
        }
    }
    return kQVUpdaterOk;
}

// In the download phase a missing torrent has already ended the chain in SelectDownloadFiles with
// kQVUpdaterNoComponent, so the null check here matters for other callers.
int ExtraPhaseRun::DeselectLanguages(Torrent* torrent) {
    if (torrent == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return m_base.DeselectLanguages(torrent);
}

}  // namespace qv
