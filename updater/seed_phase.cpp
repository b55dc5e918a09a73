// The seed phase: the patch files still in the work area are offered to other players,
// and the pre-download of the next version goes on, until the caller stops the phase.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "p2p/engine_result.h"
#include "p2p/torrent.h"
#include "updater/code_maps.h"
#include "updater/level_phases.h"
#include "updater/phase_trace.h"

namespace qv {

namespace {


}  // namespace

// Seeding runs in two stages that share m_seedSteps and m_downloadStep. RunSeedPhase has
// MakeSeedInfo fill them with one torrent step per to-version, plus one for the pre-download, and
// then SeedPatches starts those torrents and polls them. The order is fixed, since SeedPatches
// takes whatever steps it finds. A stop request is the normal way out and comes back as
// kQVUpdaterStopped; on an engine error the open steps stay on the updater's ErrorTrace and name
// the place.
int ExtraPhaseRun::SeedRecordCount(int serverVersion, int threshold) {
    // Record j seeds into version serverVersion - j from an older version of at least 1, so
    // only to-versions down to 2 can have a patch; the server's threshold may be far larger
    // than the versions that exist.
    return std::max(0, std::min(threshold, serverVersion - 1));
}

int ExtraPhaseRun::RunSeedPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    if (!Checked()) {
        return kQVUpdaterNoComponent;
    }
    const int depth = trace.Push(steps::MSI);
    int r = MakeSeedInfo();
    if (r != kQVUpdaterOk) {
        FreeSteps();
        return r;
    }
    trace.PopTo(depth);
    m_updater.SetTransferActive(this);
    trace.Push(steps::SP);
    r = SeedPatches();
    // SeedPatches has no return for success: its loop ends on a stop or an error. A stop closes
    // SP, while an error leaves SP and its detail on the trace.
    if (r == kQVUpdaterStopped) {
        trace.PopTo(depth);
    }
    FreeSteps();
    return r;
}

// Tries the nearest older version first for each to-version. With server 12 and threshold 3 there
// are 3 records: version 12 is tried from 11, 10 and 9, version 11 from 10 and 9, version 10 from
// 9. The oldest from-version is server - records, which SeedRecordCount keeps at 1 or more.
int ExtraPhaseRun::MakeSeedInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    const int server = m_updater.m_serverVersion.load();
    const int index = m_updater.m_serverIndex.load();
    const int records = SeedRecordCount(server, m_updater.m_threshold);
    // The steps are allocated up front, so running out of memory here becomes a result code before
    // a torrent is made.
    try {
        m_seedSteps.reserve(static_cast<size_t>(records));
        for (int j = 0; j < records; ++j) {
            m_seedSteps.push_back(std::make_unique<PatchStep>());
        }
        if (index > 0) {
            m_downloadStep = std::make_unique<PatchStep>();
        }
    } catch (const std::bad_alloc&) {
        return kQVUpdaterNoMemory;
    }
    for (int j = 0; j < records; ++j) {
        PatchStep& step = *m_seedSteps[static_cast<size_t>(j)];
        step.toVersion = server - j;
        for (int k = j; k < records; ++k) {
            if (m_updater.StopRequested()) {
                return kQVUpdaterStopped;
            }
            step.fromVersion = server - k - 1;
            const int d = trace.Push(steps::MST);
            int r = MakeSeedTorrent(step);
            if (r == kQVUpdaterOk) {
                trace.PopTo(d);
                trace.Push(steps::SST);
                r = SelectSeedFiles(step);
            }
            trace.PopTo(d);
            // A stop ends the search; another failure costs one from-version, which is why its
            // trace is popped and its torrents are released before an older one is tried.
            if (r == kQVUpdaterStopped) {
                return kQVUpdaterStopped;
            }
            if (r == kQVUpdaterOk) {
                step.patchBytesLeft = step.patchTorrent->GetBytesLeft();
                break;
            }
            m_base.ReleaseStepTorrents(step);
        }
    }
    // Unlike a seed step, the pre-download has no older version to fall back on, so a failure is
    // returned with its trace step still open. With server 12 the patch goes from 12 to 13.
    if (m_downloadStep) {
        PatchStep& step = *m_downloadStep;
        step.fromVersion = server;
        step.toVersion = server + 1;
        int r = kQVUpdaterOk;
        const int d = trace.Push(steps::MST0);
        if ((r = m_base.CreateInstallFolder()) != kQVUpdaterOk ||
            (r = m_base.CreatePatchFolder(step.toVersion)) != kQVUpdaterOk ||
            (r = MakeSeedTorrent(step)) != kQVUpdaterOk) {
            return r;
        }
        trace.PopTo(d);
        trace.Push(steps::SPT0);
        if ((r = SelectDownloadFiles(step)) != kQVUpdaterOk) {
            return r;
        }
        trace.PopTo(d);
        trace.Push(steps::DTF);
        if ((r = DeselectLanguages(step.patchTorrent)) != kQVUpdaterOk) {
            return r;
        }
        trace.PopTo(d);
        // Read after both selections, so the figure belongs to the final choice of files.
        step.patchBytesLeft = step.patchTorrent->GetBytesLeft();
    }
    return kQVUpdaterOk;
}

int ExtraPhaseRun::MakeSeedTorrent(PatchStep& step) {
    const int r = m_base.MakeTorrent(step, false);
    // A version whose patch torrent is not in the work area nor the repository: nothing
    // to seed from it.
    return r == kQVUpdaterOpenFailed ? kQVUpdaterFileMissing : r;
}

// Selects just the files of the patch that can be opened in the to-version's folder. One is
// enough: with none the result is kQVUpdaterFileMissing and the detail for 11 to 12 is N_11_12,
// which sends MakeSeedInfo to the next older version.
int ExtraPhaseRun::SelectSeedFiles(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (step.patchTorrent == nullptr) {
        return kQVUpdaterNoComponent;
    }
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    TorrentFileInfoList list;
    const int a = step.patchTorrent->GetFileList(&list);
    if (a != engine_result::kOk) {
        trace.SetDetail("G%d_%u_%u", a, F, T);
        return MapEngineCode(a);
    }
    step.patchTorrent->DeselectAllFiles();
    const std::string folder = m_base.VersionFolder(step.toVersion) + "/";
    int selected = 0;
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
        const std::string& path = list.At(i)->m_path;
        // Opening is a test of presence; the descriptor is closed at once and the torrent gets the
        // path.
        const int fd = m_base.OpenForReading(folder + path).fd;
        if (fd >= 0) {
            ::close(fd);
        }
        if (fd >= 0 &&
            step.patchTorrent->SelectFile(path.c_str()) == engine_result::kOk) {
            ++selected;
        }
    }
    if (selected == 0) {
        trace.SetDetail("N_%u_%u", F, T);
        return kQVUpdaterFileMissing;
    }
    return kQVUpdaterOk;
}

int ExtraPhaseRun::SeedPatches() {
    ErrorTrace& trace = m_updater.m_trace;
    // Plain pointers into steps that the members own; they stay valid because RunSeedPhase calls
    // FreeSteps after this method has returned.
    std::vector<PatchStep*> running;
    for (const auto& step : m_seedSteps) {
        if (step->patchTorrent != nullptr) running.push_back(step.get());
    }
    if (m_downloadStep && m_downloadStep->patchTorrent != nullptr) {
        running.push_back(m_downloadStep.get());
    }
    for (PatchStep* step : running) {
        const int b = step->patchTorrent->Start();
        if (b != engine_result::kOk && b != engine_result::kAlreadyRunning) {
            trace.SetDetail("S%d_%u_%u", b, U(step->fromVersion), U(step->toVersion));
            return MapEngineCode(b);
        }
    }
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    for (;;) {
        for (PatchStep* step : running) {
            std::unique_ptr<TorrentErrorDetail> detail;
            const int e = step->patchTorrent->GetError(&detail);
            const unsigned F = U(step->fromVersion);
            const unsigned T = U(step->toVersion);
            if (e != engine_result::kOk) {
                if (detail) {
                    trace.SetDetail("G%d_%d_%u_%u/%s", e, static_cast<int>(detail->m_systemError), F,
                                    T, detail->m_address.c_str());
                    trace.SetFileName(detail->m_text.c_str());
                } else {
                    trace.SetDetail("G%d_%u_%u", e, F, T);
                }
                if (e == engine_result::kHashFailedTooOften) {
                    // The torrent's pieces keep failing: the next attempt fetches it anew.
                    const std::string local = m_base.VersionFolder(step->toVersion) + "/Patch_" +
                                        m_updater.m_gameId + "_" + std::to_string(F) + "_" +
                                        std::to_string(T) + ".torrent";
                    RemoveFileIn(m_base.Game(), m_base.BelowGame(local));
                }
                return MapEngineCode(e);
            }
            step->patchBytesLeft = step->patchTorrent->GetBytesLeft();
        }
        // A round looks at the torrents in turn; the wait between rounds is also where a stop is
        // noticed.
        if (m_updater.PauseOrStop(100)) {
            return kQVUpdaterStopped;
        }
    }
}

}  // namespace qv
