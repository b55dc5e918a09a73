// The torrents of a version step: the session's start, the fetch and adding of a step's
// patch and full torrents, the selection of their entries, the download with its polls,
// and the status, file-list and peer-list walks over a phase's torrents.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <map>

#include "p2p/p2p_session.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "updater/code_maps.h"
#include "updater/language_manager.h"
#include "updater/level_select.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"
#include "updater/progress_slots.h"

namespace qv {

// Starts the peer session once per updater, not once per phase: m_sessionStarted is kept on the
// updater, so a later PhaseRun over the same session returns at the first checks. The flag is set
// only after Start succeeds, so a failed start is tried again by the next MakeTorrent.
int PhaseRun::EnsureSession() {
    if (m_session == nullptr) {
        return kQVUpdaterNoComponent;
    }
    if (m_updater.m_sessionStarted) {
        return 0;
    }
    // Flag 1 turns peers on outright, flag 2 only together with m_allowIncoming. In the other
    // cases the port is 0 and the network does not listen, yet the session is started all the same
    // because torrents also load from the web seed. MakeTorrent repeats this test for the tracker,
    // so the two must stay alike.
    const bool peers = m_updater.m_p2pFlag == 1 ||
                       (m_updater.m_p2pFlag == 2 && m_updater.m_allowIncoming != 0);
    const int port = peers ? m_updater.m_listenPort : 0;
    const int d = m_session->Start(static_cast<uint16_t>(port));
    if (d != 0) {
        m_updater.m_trace.SetDetail("I%d_%u/%d", d, U(m_updater.m_serverVersion.load()), port);
        return MapEngineCode(d);
    }
    m_updater.m_sessionStarted = 1;
    return 0;
}

// Both kinds of torrent lie in the work folder of the version the step leads to. For game "g" and
// a step from 3 to 4 the names there are Patch_g_3_4.torrent and Full_g_4.torrent; the full one
// carries no source version because it does not depend on it.
std::string PhaseRun::LocalTorrent(const PatchStep& step, bool full) const {
    const std::string folder = VersionFolder(step.toVersion);
    const char* game = m_context.gameId.c_str();
    return full ? PhaseText("%s/Full_%s_%u.torrent", folder.c_str(), game, U(step.toVersion))
                : PhaseText("%s/Patch_%s_%u_%u.torrent", folder.c_str(), game, U(step.fromVersion),
                            U(step.toVersion));
}

// Dropping a full torrent also drops the local FileInfoMap file of the same version, so neither is
// left behind for a later run. A patch torrent goes alone.
void PhaseRun::RemoveLocalTorrent(const PatchStep& step, bool full) const {
    if (full) {
        RemoveFileIn(m_game, BelowGame(LocalManifestTwin(step.toVersion)));
    }
    RemoveFileIn(m_game, BelowGame(LocalTorrent(step, full)));
}

// Fetches the zipped torrent file, adds it to the session and gives it its folder, web seed and,
// with peers, its tracker. It does not start the transfer: the entries are chosen by
// MakeStepTorrents first and DownloadTorrent starts it.
int PhaseRun::MakeTorrent(PatchStep& step, bool full) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    const int started = EnsureSession();
    if (started != 0) {
        return started;
    }
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    const char* game = m_context.gameId.c_str();
    const std::string local = LocalTorrent(step, full);
    const std::string url =
        full ? PhaseText("%s/Patch/Full_%s_%u.torrent.zip", RepositoryVersion(step.toVersion).c_str(),
                   game, T)
             : PhaseText("%s/Patch/%u/Patch_%s_%u_%u.torrent.zip",
                   RepositoryVersion(step.toVersion).c_str(), F, game, F, T);
    // Whatever an earlier run left under this name goes first, so the file opened below can only
    // come from this fetch.
    RemoveFileIn(m_game, BelowGame(local));
    // The pushed code is popped only after a successful fetch. The early return leaves it on the
    // trace, where it belongs to the failure path.
    const int depth = trace.Push(steps::DDF);
    const int fetched = FetchPackedFile(url, local, static_cast<uint64_t>(kMaxTorrentFileSize));
    if (fetched != 0) {
        return fetched;
    }
    trace.PopTo(depth);
    // Read through the descriptor it is opened by below the held folder.
    const ReadOpen opened = OpenForReading(local);
    const int fd = opened.fd;
    if (opened.at != AtName::Plain) {
        // Cause keeps the raw errno on the trace but returns its mapped code. The detail prints
        // that mapped code, and the comparison with 32 is made against it, not against errno.
        const int e = Cause(trace, opened.err);
        full ? trace.SetDetail("O%d_%u", e, T) : trace.SetDetail("O%d_%u_%u", e, F, T);
        return e == 32 ? kQVUpdaterSharingViolation : kQVUpdaterOpenFailed;
    }
    int engineCode = 0;
    Torrent* torrent = m_session->AddTorrent(fd, local.substr(local.rfind('/') + 1), &engineCode);
    ::close(fd);
    // A refused torrent file is deleted. An accepted one is stored in the step right away, before
    // the steps below that can still fail, so that ReleaseStepTorrents finds it and takes it out
    // of the session on those ways out too.
    if (torrent == nullptr) {
        RemoveFileIn(m_game, BelowGame(local));
        full ? trace.SetDetail("T%d_%u", engineCode, T)
             : trace.SetDetail("T%d_%u_%u", engineCode, F, T);
        return MapEngineCode(engineCode);
    }
    (full ? step.fullTorrent : step.patchTorrent) = torrent;
    // Every file of the torrent is opened below the version's work folder as the phase holds
    // it (the torrent keeps a descriptor of its own), without following a link, and under
    // the work area's rule: what its runs did not make there is cleared and made anew.
    const Folder save = Folder::OpenBelow(m_game, BelowGame(VersionFolder(step.toVersion)));
    if (!save.Valid()) {
        // errno is read before any text is built or any detail is set, since those calls may
        // change it.
        const int e = Cause(trace, errno);
        full ? trace.SetDetail("C%d_%u", e, T) : trace.SetDetail("C%d_%u_%u", e, F, T);
        trace.SetFileName(VersionFolder(step.toVersion).c_str());
        return kQVUpdaterCreateFailed;
    }
    const int saved = torrent->SetWorkFolder(save);
    if (saved != 0) {
        full ? trace.SetDetail("T%d_%u", saved, T) : trace.SetDetail("T%d_%u_%u", saved, F, T);
        return MapEngineCode(saved);
    }
    torrent->SetWebSeedUrl(RepositoryVersion(step.toVersion).c_str());
    const bool peers = m_updater.m_p2pFlag == 1 ||
                       (m_updater.m_p2pFlag == 2 && m_updater.m_allowIncoming != 0);
    if (peers && m_updater.m_trackerAddress) {
        torrent->SetTrackerUrl(m_updater.m_trackerAddress->c_str());
        // A count of zero or less sets no limit here and leaves the torrent with the one it
        // already has.
        if (m_updater.m_peerCount > 0) {
            torrent->SetMaxPeerCount(m_updater.m_peerCount);
        }
    }
    return 0;
}

// Selects, for every entry of the step's whole-file list, its packed file ("P.zip") or
// its volumes ("P.z01", ...) in the full torrent. Only those names match, so a file whose
// name merely begins like another's is not fetched along with it.
int PhaseRun::SelectWholeFiles(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (step.fullTorrent == nullptr) {
        return kQVUpdaterNoComponent;
    }
    const unsigned T = U(step.toVersion);
    TorrentFileInfoList list;
    const int a = step.fullTorrent->GetFileList(&list);
    if (a != 0) {
        trace.SetDetail("G%d_%u", a, T);
        return MapEngineCode(a);
    }
    // The selection starts from nothing, so after the loop only entries matched by the whole-file
    // list are wanted.
    step.fullTorrent->DeselectAllFiles();
    for (const auto& [key, entry] : step.wholeFiles.Items()) {
        // Manifest paths use backslashes and torrent paths slashes: "data\x.dat" is looked for as
        // "Patch/Zip/data/x.dat". The comparison ignores case, but SelectFile gets the path as the
        // torrent spells it.
        std::string name = "Patch/Zip/" + entry->m_filePath;
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        bool matched = false;
        for (int32_t i = 0; i < list.Count(); ++i) {
            if (m_updater.StopRequested()) {
                return kQVUpdaterStopped;
            }
            const std::string& path = list.At(i)->m_path;
            // Both accepted endings, ".zip" and ".z01", are four characters long, so a shorter
            // path cannot match and the substr below stays in range.
            if (path.size() < name.size() + 4 ||
                ::strncasecmp(path.c_str(), name.c_str(), name.size()) != 0) {
                continue;
            }
            const std::string suffix = path.substr(name.size());
            const bool packed = ::strcasecmp(suffix.c_str(), ".zip") == 0;
            // The length is tested first, which makes the four index reads valid. For
            // "Patch/Zip/a.dat", the entry "Patch/Zip/a.dat.bak.zip" leaves ".bak.zip": neither
            // ".zip" nor four characters, so it is skipped.
            const bool volume = suffix.size() == 4 && (suffix[1] == 'z' || suffix[1] == 'Z') &&
                                suffix[0] == '.' && std::isdigit(static_cast<unsigned char>(suffix[2])) &&
                                std::isdigit(static_cast<unsigned char>(suffix[3]));
            if (!packed && !volume) {
                continue;
            }
            const int f = step.fullTorrent->SelectFile(path.c_str());
            if (f != 0) {
                trace.SetDetail("S%d_%u/%d", f, T, i);
                trace.SetFileName(name.c_str());
                return MapEngineCode(f);
            }
            // The walk goes on after a match, because a file split into volumes has several
            // entries and all of them are needed.
            matched = true;
        }
        // A listed file without any entry means this torrent cannot complete the step. The local
        // torrent and its manifest twin are removed, and the detail names the file that was looked
        // for.
        if (!matched) {
            RemoveLocalTorrent(step, true);
            trace.SetDetail("F_%u", T);
            trace.SetFileName(name.c_str());
            return kQVUpdaterTorrentRefused;
        }
    }
    return 0;
}

// Without a registered language nothing is left out, but the torrent's entries must
// still have the layout the deselection reads (25 otherwise).
int PhaseRun::DeselectLanguages(Torrent* torrent) {
    // An empty manager stands in when the context has none, so the layout check runs in either
    // case.
    const LanguageManager none;
    const LanguageManager& languages = m_context.languages != nullptr ? *m_context.languages : none;
    TorrentFileInfoList list;
    const int a = torrent->GetFileList(&list);
    if (a != 0) {
        return MapEngineCode(a);
    }
    std::vector<std::string> paths;
    for (int32_t i = 0; i < list.Count(); ++i) {
        paths.push_back(list.At(i)->m_path);
    }
    return DeselectLanguageFiles(languages, paths, [&](const std::string& path) {
        const int r = torrent->DeselectFile(path.c_str());
        return r == 0 ? 0 : MapEngineCode(r);
    });
}

// A step may need a patch torrent, a full torrent, both or neither; the patch torrent is made
// first. The first failure ends the method, and torrents already made stay in the step until
// ReleaseStepTorrents.
int PhaseRun::MakeStepTorrents(PatchStep& step) {
    ErrorTrace& trace = m_updater.m_trace;
    if (m_updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    // Each torrent is fetched and added, its entries chosen (select), its excluded
    // languages left out, and what it has still to bring counted for the progress.
    const auto make = [&](bool full, const char* code, const auto& select) -> int {
        int r = Step(trace, code, [&] { return MakeTorrent(step, full); });
        if (r != 0 || (r = select()) != 0) {
            return r;
        }
        Torrent* torrent = full ? step.fullTorrent : step.patchTorrent;
        if ((r = Step(trace, steps::DTF, [&] { return DeselectLanguages(torrent); })) != 0) {
            return r;
        }
        // Read only after all deselection, so entries left out do not count. The same number
        // becomes the progress total and the step's starting point for DownloadTorrent: with 500
        // bytes left here and 300 at a later poll, 200 have arrived.
        const uint64_t left = torrent->GetBytesLeft();
        (full ? step.fullBytesLeft : step.patchBytesLeft) = left;
        Progress([&](UpdaterProgress& p) {
            p.AddDone(kSlotTorrents, 1);
            p.AddTotal(kSlotDownloadBytes, left);
        });
        return 0;
    };
    // A patch needs a version to start from and at least one new or changed file. Files fetched
    // whole are handled separately below.
    if (step.fromVersion > 0 && (!step.newFiles.empty() || !step.changedFiles.empty())) {
        const int r = make(false, steps::RPT, [&] {
            if (m_updater.m_levelEnabled == 0 || step.toMap == nullptr) {
                return 0;
            }
            return Step(trace, steps::DBTL,
                        [&] { return DeselectLevelFiles(step.patchTorrent, m_updater, *step.toMap); });
        });
        if (r != 0) {
            return r;
        }
    }
    if (step.wholeFiles.Count() > 0) {
        const int r = make(true, steps::RFT,
                           [&] { return Step(trace, steps::SFT, [&] { return SelectWholeFiles(step); }); });
        if (r != 0) {
            return r;
        }
    }
    // Adds one unit to the total and none to the done count, even when no torrent was made. A step
    // with 500 bytes to fetch thus adds 501, and its bytes alone do not fill the slot.
    Progress(kSlotDownloadBytes, 1, 0);
    return 0;
}

// Starts a torrent made earlier and polls it until it is complete, fails or a stop is requested.
// The torrent pointer must be set, as it is not checked here. No way out stops the torrent; that
// is left to ReleaseStepTorrents. The levelTexts flag changes only the form of the details.
int PhaseRun::DownloadTorrent(PatchStep& step, bool full, bool levelTexts) {
    ErrorTrace& trace = m_updater.m_trace;
    Torrent* torrent = full ? step.fullTorrent : step.patchTorrent;
    uint64_t& bytesLeft = full ? step.fullBytesLeft : step.patchBytesLeft;
    const unsigned F = U(step.fromVersion);
    const unsigned T = U(step.toVersion);
    // The repair step is recognised by identity, not by its version: it is the very object held in
    // m_releaseStep. It reports its bytes in a progress slot of its own.
    const bool repair = &step == m_releaseStep.get();
    const int slot = repair ? kSlotRepairDownloadBytes : kSlotDownloadBytes;
    const int c = torrent->Start();
    // Code 5 is accepted like success and the polling goes on; any other code ends the download.
    if (c != 0 && c != 5) {
        if (repair || levelTexts) {
            trace.SetDetail("S%d_%u", c, T);
        } else {
            full ? trace.SetDetail("F%d_%u", c, T) : trace.SetDetail("P%d_%u_%u", c, F, T);
        }
        return MapEngineCode(c);
    }
    for (;;) {
        if (m_updater.StopRequested()) {
            return kQVUpdaterStopped;
        }
        std::unique_ptr<TorrentErrorDetail> detail;
        // The error is asked for before the bytes left, so a torrent that has failed is never
        // reported as complete.
        const int e = torrent->GetError(&detail);
        if (e != 0) {
            // Full and repair downloads print only the target version, a patch prints both. Error
            // 3 with system error 28 on a patch from 4 to 5, without an address, reads
            // "G3_28_4_5"; on a full torrent it reads "G3_28_5".
            const bool two = full || repair;
            if (levelTexts && detail) {
                trace.SetDetail("G%d_%d_%u/%s", e, static_cast<int>(detail->m_systemError), T,
                                detail->m_text.c_str());
            } else if (levelTexts) {
                trace.SetDetail("G%d_%u", e, T);
            } else if (detail && !detail->m_address.empty()) {
                two ? trace.SetDetail("G%d_%d_%u/%s", e, static_cast<int>(detail->m_systemError),
                                      T, detail->m_address.c_str())
                    : trace.SetDetail("G%d_%d_%u_%u/%s", e,
                                      static_cast<int>(detail->m_systemError), F, T,
                                      detail->m_address.c_str());
            } else if (detail) {
                two ? trace.SetDetail("G%d_%d_%u", e, static_cast<int>(detail->m_systemError), T)
                    : trace.SetDetail("G%d_%d_%u_%u", e, static_cast<int>(detail->m_systemError),
                                      F, T);
            } else {
                two ? trace.SetDetail("G%d_%u", e, T) : trace.SetDetail("G%d_%u_%u", e, F, T);
            }
            if (detail) {
                trace.SetFileName(detail->m_text.c_str());
                // The engine's file errors (disk full, in use, create, open, read, write)
                // carry the system error of the failed call, and name the file below the
                // torrent's folder: the message names it whole.
                if (HoldsErrno(e, *detail)) {
                    trace.SetCause(static_cast<int>(detail->m_systemError));
                    // A relative name is joined to the save folder: "Patch/a.zip" below "/g/4"
                    // becomes "/g/4/Patch/a.zip". A name that is already absolute is kept as set
                    // above.
                    if (!detail->m_text.empty() && detail->m_text.front() != '/' && !torrent->SavePath().empty()) {
                        trace.SetFileName((torrent->SavePath() + "/" + detail->m_text).c_str());
                    }
                }
            }
            if (e == 18) {
                RemoveLocalTorrent(step, full);
            }
            return MapEngineCode(e);
        }
        const uint64_t left = torrent->GetBytesLeft();
        // Progress is updated before the test for completion, so the last bytes are counted as
        // well.
        Progress([&](UpdaterProgress& p) { p.AddBytesLeftDecrease(slot, bytesLeft, left); });
        if (left == 0) {
            return 0;
        }
        MarkArrivedFiles();
        if (m_updater.PauseOrStop(100)) {
            return kQVUpdaterStopped;
        }
    }
}

// Walks the addresses of the two fields so that each can be cleared after its torrent is stopped
// and removed. A second call therefore does nothing, and PhaseTorrents no longer lists the
// torrent.
void PhaseRun::ReleaseStepTorrents(PatchStep& step) {
    for (Torrent** field : {&step.patchTorrent, &step.fullTorrent}) {
        if (*field != nullptr) {
            (*field)->Stop();
            if (m_session != nullptr) {
                m_session->RemoveTorrent(*field);
            }
            *field = nullptr;
        }
    }
}

// The list holds plain pointers owned elsewhere, so it must not be used after ReleaseStepTorrents.
// A step with both torrents appears twice, under the same version.
PhaseTorrentList PhaseRun::PhaseTorrents() const {
    PhaseTorrentList out;
    for (const auto& step : m_steps) {
        if (step->patchTorrent) out.emplace_back(step->patchTorrent, step->toVersion);
        if (step->fullTorrent) out.emplace_back(step->fullTorrent, step->toVersion);
    }
    if (m_releaseStep && m_releaseStep->fullTorrent) {
        out.emplace_back(m_releaseStep->fullTorrent, m_releaseStep->toVersion);
    }
    return out;
}

// Adds to what the status already holds and resets nothing, so the caller decides the starting
// values.
void AddTorrentsStatus(const PhaseTorrentList& torrents, QVUpdaterStatus& status) {
    for (const auto& [torrent, version] : torrents) {
        status.m_downloaded += torrent->GetDownloadedBytes();
        status.m_uploaded += torrent->GetUploadedBytes();
        status.m_downloadRate += torrent->GetDownloadRate();
        status.m_uploadRate += torrent->GetUploadRate();
        status.m_httpDownloaded += torrent->GetWebSeedBytes();
        status.m_httpDownloadRate += torrent->GetWebSeedRate();
    }
}

namespace {

// Visits every item of one list (the files or the peers) of each torrent, with the version
// its step leads to; the first failed list ends the walk with its code.
template <class List, class GetList, class Visit>
int ForEachListed(const PhaseTorrentList& torrents, const GetList& getList, const Visit& visit) {
    for (const auto& [torrent, version] : torrents) {
        List list;
        const int a = getList(*torrent, list);
        // Items of earlier torrents have been visited by then. If the second of three lists fails,
        // the first has been handed over in full and the third is never asked for.
        if (a != 0) {
            return a;
        }
        for (int32_t i = 0; i < list.Count(); ++i) {
            visit(*list.At(i), version);
        }
    }
    return 0;
}

}  // namespace

// Entries are appended as the walk goes, so on a failure the vector keeps those of the torrents
// before the failed one.
int AddTorrentsFiles(const PhaseTorrentList& torrents, std::vector<TransferFileEntry>& files) {
    return ForEachListed<TorrentFileInfoList>(
        torrents, [](Torrent& torrent, TorrentFileInfoList& list) { return torrent.GetFileList(&list); },
        [&files](const TorrentFileInfo& info, int version) {
            if (!info.m_selected) {
                return;  // not fetched in this phase: neither listed nor counted as done
            }
            TransferFileEntry entry;
            // The path starts at the work area, not at the install folder. The version in it keeps
            // equal names from different steps apart.
            entry.path = PhaseText("%s/%u/%s", kWorkAreaName, U(version), info.m_path.c_str());
            entry.size = info.m_size;
            entry.done = info.m_done;
            entry.pieces = info.m_piecesSpanned;
            files.push_back(std::move(entry));
        });
}

// A peer met on several torrents is one entry with the sums of its counters.
int AddTorrentsPeers(const PhaseTorrentList& torrents, std::vector<TransferPeerEntry>& peers) {
    // Keyed by address: a peer that sent 100 bytes on one torrent and 50 on another ends as one
    // entry with 150 downloaded.
    std::map<std::string, TransferPeerEntry> byAddress;
    const int a = ForEachListed<TorrentPeerInfoList>(
        torrents, [](Torrent& torrent, TorrentPeerInfoList& list) { return torrent.GetPeerList(&list); },
        [&byAddress](const TorrentPeerInfo& info, int) {
            TransferPeerEntry& entry = byAddress[info.m_address];
            entry.address = info.m_address;
            entry.downloaded += info.m_received;
            entry.uploaded += info.m_sent;
            entry.receiveRate += info.m_receiveRate;
            entry.sendRate += info.m_sendRate;
        });
    // Unlike the file list, a failure here leaves the caller's vector untouched, because the sums
    // are still in the local map.
    if (a != 0) {
        return a;
    }
    // The map hands the peers out sorted by address as text, so their order does not depend on the
    // order of the torrents.
    for (auto& [address, entry] : byAddress) {
        peers.push_back(std::move(entry));
    }
    return 0;
}

}  // namespace qv
