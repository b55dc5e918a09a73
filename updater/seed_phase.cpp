// The seed phase: the patch files still in the work area are offered to other players,
// and the pre-download of the next version goes on, until the caller stops the phase.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "p2p/torrent.h"
#include "updater/code_maps.h"
#include "updater/level_phases.h"

namespace qv {

namespace {

unsigned U(int v) { return static_cast<unsigned>(v); }

bool Readable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

int ExtraPhaseRun::SeedRecordCount(int serverVersion, int threshold) {
    // Record j seeds into version serverVersion - j from an older version of at least 1, so
    // only to-versions down to 2 can have a patch; the server's threshold may be far larger
    // than the versions that exist.
    return std::max(0, std::min(threshold, serverVersion - 1));
}

int ExtraPhaseRun::RunSeedPhase() {
    ErrorTrace& trace = m_updater.m_trace;
    if (!Checked()) {
        return 3;
    }
    const int depth = trace.Push(steps::MSI);
    int r = MakeSeedInfo();
    if (r != 0) {
        FreeSteps();
        return r;
    }
    trace.PopTo(depth);
    m_updater.SetTransferActive(this);
    trace.Push(steps::SP);
    r = SeedPatches();
    if (r == 6) {
        trace.PopTo(depth);
    }
    FreeSteps();
    return r;
}

int ExtraPhaseRun::MakeSeedInfo() {
    ErrorTrace& trace = m_updater.m_trace;
    const int server = m_updater.m_serverVersion.load();
    const int index = m_updater.m_serverIndex.load();
    const int records = SeedRecordCount(server, m_updater.m_threshold);
    try {
        m_seedSteps.reserve(static_cast<size_t>(records));
        for (int j = 0; j < records; ++j) {
            m_seedSteps.push_back(std::make_unique<PatchStep>());
        }
        if (index > 0) {
            m_downloadStep = std::make_unique<PatchStep>();
        }
    } catch (const std::bad_alloc&) {
        return 2;
    }
    for (int j = 0; j < records; ++j) {
        PatchStep& step = *m_seedSteps[static_cast<size_t>(j)];
        step.toVersion = server - j;
        for (int k = j; k < records; ++k) {
            if (m_updater.StopRequested()) {
                return 6;
            }
            step.fromVersion = server - k - 1;
            const int d = trace.Push(steps::MST);
            int r = MakeSeedTorrent(step);
            if (r == 0) {
                trace.PopTo(d);
                trace.Push(steps::SST);
                r = SelectSeedFiles(step);
            }
            trace.PopTo(d);
            if (r == 6) {
                return 6;
            }
            if (r == 0) {
                step.patchBytesLeft = step.patchTorrent->GetBytesLeft();
                break;
            }
            m_base.ReleaseStepTorrents(step);
        }
    }
    if (m_downloadStep) {
        PatchStep& step = *m_downloadStep;
        step.fromVersion = server;
        step.toVersion = server + 1;
        int r = 0;
        const int d = trace.Push(steps::MST0);
        if ((r = m_base.CreateInstallFolder()) != 0 || (r = m_base.CreatePatchFolder(step.toVersion)) != 0 ||
            (r = MakeSeedTorrent(step)) != 0) {
            return r;
        }
        trace.PopTo(d);
        trace.Push(steps::SPT0);
        if ((r = SelectDownloadFiles(step)) != 0) {
            return r;
        }
        trace.PopTo(d);
        trace.Push(steps::DTF);
        if ((r = DeselectLanguages(step.patchTorrent)) != 0) {
            return r;
        }
        trace.PopTo(d);
        step.patchBytesLeft = step.patchTorrent->GetBytesLeft();
    }
    return 0;
}

int ExtraPhaseRun::MakeSeedTorrent(PatchStep& step) {
    const int r = m_base.MakeTorrent(step, false);
    // A version whose patch torrent is not in the work area nor the repository: nothing
    // to seed from it.
    return r == 15 ? 21 : r;
}

int ExtraPhaseRun::SelectSeedFiles(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (step.patchTorrent == nullptr) {
        return 3;
    }
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    TorrentFileInfoList list;
    const int a = step.patchTorrent->GetFileList(&list);
    if (a != 0) {
        trace.SetDetail("G%d_%u_%u", a, F, T);
        return MapEngineCode(a);
    }
    step.patchTorrent->DeselectAllFiles();
    const std::string folder = m_base.VersionFolder(step.toVersion) + "/";
    int selected = 0;
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (m_updater.StopRequested()) {
            return 6;
        }
        const std::string& path = list.At(i)->m_path;
        if (Readable(folder + path) && step.patchTorrent->SelectFile(path.c_str()) == 0) {
            ++selected;
        }
    }
    if (selected == 0) {
        trace.SetDetail("N_%u_%u", F, T);
        return 21;
    }
    return 0;
}

int ExtraPhaseRun::SeedPatches() {
    ErrorTrace& trace = m_updater.m_trace;
    std::vector<PatchStep*> running;
    for (const auto& step : m_seedSteps) {
        if (step->patchTorrent != nullptr) running.push_back(step.get());
    }
    if (m_downloadStep && m_downloadStep->patchTorrent != nullptr) {
        running.push_back(m_downloadStep.get());
    }
    for (PatchStep* step : running) {
        const int b = step->patchTorrent->Start();
        if (b != 0 && b != 5) {
            trace.SetDetail("S%d_%u_%u", b, U(step->fromVersion), U(step->toVersion));
            return MapEngineCode(b);
        }
    }
    if (m_updater.StopRequested()) {
        return 6;
    }
    for (;;) {
        for (PatchStep* step : running) {
            std::unique_ptr<TorrentErrorDetail> detail;
            const int e = step->patchTorrent->GetError(&detail);
            const unsigned F = U(step->fromVersion);
            const unsigned T = U(step->toVersion);
            if (e != 0) {
                if (detail) {
                    trace.SetDetail("G%d_%d_%u_%u/%s", e, static_cast<int>(detail->m_systemError), F,
                                    T, detail->m_address.c_str());
                    trace.SetFileName(detail->m_text.c_str());
                } else {
                    trace.SetDetail("G%d_%u_%u", e, F, T);
                }
                if (e == 18) {
                    // The torrent's pieces keep failing: the next attempt fetches it anew.
                    const std::string local = m_base.VersionFolder(step->toVersion) + "/Patch_" +
                                        m_updater.m_gameId + "_" + std::to_string(F) + "_" +
                                        std::to_string(T) + ".torrent";
                    ::unlink(local.c_str());
                }
                return MapEngineCode(e);
            }
            step->patchBytesLeft = step->patchTorrent->GetBytesLeft();
        }
        if (m_updater.PauseOrStop(100)) {
            return 6;
        }
    }
}

}  // namespace qv
