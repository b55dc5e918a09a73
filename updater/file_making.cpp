// The making of files on the pool: each file of a step, of the repair or of a level is
// made (unpacked or patched, checked, synced) as soon as its download has brought it, and
// taken back on the worker thread in list order, where it is put in place and recorded in
// groups that are made durable together.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "p2p/torrent.h"
#include "platform/files.h"
#include "updater/ordered_jobs.h"
#include "updater/phase_trace.h"
#include "updater/phases.h"

namespace qv {

int PhaseRun::MakeFiles(std::vector<std::unique_ptr<FileJob>>& jobs,
                        const std::function<int(FileJob&)>& finish) {
    std::unique_ptr<StartedFiles> files = StartFiles(std::move(jobs), PatchStep());
    const int r = FinishFiles(*files, finish);
    jobs = std::move(files->jobs);
    return r;
}

namespace {

// A packed file's name in its torrent without the ".zip" or volume (".z01") ending, in
// lower case (the repository's names are matched without regard to case); empty for any
// other file.
std::string PackedBaseName(const std::string& path) {
    if (path.size() < 4) {
        return {};
    }
    const std::string suffix = path.substr(path.size() - 4);
    const bool packed = ::strcasecmp(suffix.c_str(), ".zip") == 0;
    const bool volume = suffix[0] == '.' && (suffix[1] == 'z' || suffix[1] == 'Z') &&
                        std::isdigit(static_cast<unsigned char>(suffix[2])) &&
                        std::isdigit(static_cast<unsigned char>(suffix[3]));
    if (!packed && !volume) {
        return {};
    }
    std::string base = path.substr(0, path.size() - 4);
    for (char& c : base) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return base;
}

}  // namespace

std::unique_ptr<PhaseRun::StartedFiles> PhaseRun::StartFiles(std::vector<std::unique_ptr<FileJob>> jobs,
                                                             const PatchStep& step) {
    auto files = std::make_unique<StartedFiles>();
    files->jobs = std::move(jobs);
    const size_t count = files->jobs.size();
    files->torrents.assign(count, nullptr);
    files->names.assign(count, std::string());
    for (size_t i = 0; i < count; ++i) {
        const FileJob& job = *files->jobs[i];
        if (job.skip || job.check) {
            continue;
        }
        // Deltas and new files come with the patch torrent, whole files with the full one;
        // the packed file's name there is its staged path below the version folder.
        const bool patch = job.delta || (job.code != nullptr && std::strcmp(job.code, steps::AF) == 0);
        files->torrents[i] = patch ? step.patchTorrent : step.fullTorrent;
        const std::string staged = job.delta
                                       ? DeltaStage(job.entry, job.toVersion, job.fromVersion) + ".dlt.zip"
                                       : WholeFileStage(job.entry, job.toVersion) + ".zip";
        const std::string folder = VersionFolder(job.toVersion) + "/";
        if (files->torrents[i] != nullptr && staged.compare(0, folder.size(), folder) == 0) {
            files->names[i] = PackedBaseName(staged.substr(folder.size()));
        }
    }
    const size_t workers = PoolWorkerCount();
    PoolGrowth growth = PhasePoolGrowth(workers);
    StartedFiles* made = files.get();
    const size_t window = 2 * std::max(workers, growth.mostWorkers);
    files->pool = std::make_unique<OrderedJobs>(count, workers, window, [this, made](size_t i) {
        FileJob& job = *made->jobs[i];
        if (job.skip) {
            return;
        }
        try {
            if (job.check) {
                job.result = CheckFileOn(job.trace, job.entry.m_sha1Text,
                                         InstalledPath(job.entry.m_filePath),
                                         job.entry.m_fileSize, true, &job.status);
            } else {
                job.result = job.delta ? StageDelta(job.trace, job.entry, job.toVersion,
                                                    job.fromVersion, job.source)
                                       : StageWholeFile(job.trace, job.entry, job.toVersion);
            }
        } catch (const std::bad_alloc&) {
            job.result = kQVUpdaterNoMemory;
        }
    }, std::move(growth));
    // Skipped and check jobs wait for nothing; a file that no torrent of the step brings
    // starts only in FinishFiles, as it did after the download.
    for (size_t i = 0; i < count; ++i) {
        if (files->names[i].empty() && (files->jobs[i]->skip || files->jobs[i]->check)) {
            files->pool->MarkReady(i);
        }
    }
    return files;
}

// A job starts once every volume of its packed file is complete in its torrent: written,
// checked against the piece digests and flushed (a torrent counts a file's last bytes only
// then). A file of another torrent, or not selected, waits for the end of the download.
void PhaseRun::MarkArrivedFiles() {
    StartedFiles* files = m_arriving;
    if (files == nullptr || !files->pool) {
        return;
    }
    std::vector<Torrent*> torrents;
    for (size_t i = 0; i < files->jobs.size(); ++i) {
        if (!files->names[i].empty() && !files->pool->IsReady(i) &&
            std::find(torrents.begin(), torrents.end(), files->torrents[i]) == torrents.end()) {
            torrents.push_back(files->torrents[i]);
        }
    }
    for (Torrent* torrent : torrents) {
        TorrentFileInfoList list;
        if (torrent->GetFileList(&list) != 0) {
            continue;
        }
        std::map<std::string, bool> complete;  // by base name: every volume complete
        for (int32_t k = 0; k < list.Count(); ++k) {
            const TorrentFileInfo& file = *list.At(k);
            const std::string base = PackedBaseName(file.m_path);
            if (base.empty()) {
                continue;
            }
            const bool whole = file.m_selected && file.m_size > 0 && file.m_done == file.m_size;
            auto [it, fresh] = complete.emplace(base, whole);
            if (!fresh) {
                it->second = it->second && whole;
            }
        }
        for (size_t i = 0; i < files->jobs.size(); ++i) {
            if (files->torrents[i] != torrent || files->names[i].empty() || files->pool->IsReady(i)) {
                continue;
            }
            const auto it = complete.find(files->names[i]);
            if (it != complete.end() && it->second) {
                files->pool->MarkReady(i);
            }
        }
    }
}

int PhaseRun::DownloadWhileMaking(StartedFiles& files, const std::function<int()>& download) {
    m_arriving = &files;
    const int r = download();
    m_arriving = nullptr;
    return r;
}

int PhaseRun::FinishFiles(StartedFiles& files, const std::function<int(FileJob&)>& finish,
                          const std::function<int(int)>& recordFailed) {
    // A folder that could not be synced has its own detail; a record write failure gets
    // the caller's.
    const auto failed = [&](int w) -> int {
        if (m_placed.syncFailed || !recordFailed) {
            return kQVUpdaterWriteFailed;
        }
        return recordFailed(w);
    };
    const auto sync = [&]() -> int {
        const int w = SyncPlaced();
        return w == 0 ? 0 : failed(w);
    };
    m_placed.open = true;
    int r = 0;
    try {
        r = files.pool->Finish(
            [&](size_t i) {
                const int placed = finish(*files.jobs[i]);
                return placed != 0 || m_placed.files < kPlacedPerGroup ? placed : sync();
            },
            sync);
    } catch (...) {
        m_placed.open = false;
        SyncPlaced();
        throw;
    }
    m_placed.open = false;
    // What was put in place before a failure is recorded all the same.
    const int w = SyncPlaced();
    if (r == 0 && w != 0) {
        r = failed(w);
    }
    files.pool.reset();
    m_replaced.Drain();
    return r;
}

int PhaseRun::RecordPlaced(FileInfoMap& map, const FileInfo& entry) {
    if (!m_placed.open) {
        return map.Append(entry);
    }
    m_placed.records.emplace_back(&map, entry);
    return 0;
}

int PhaseRun::SyncPlaced() {
    // A record may only tell of a rename that lasts: when a folder cannot be synced, none
    // of the group's records is written and the step fails.
    int unsynced = 0;
    std::string unsyncedFolder;
    for (const std::string& folder : m_placed.folders) {
        if (!SyncFolderIn(m_game, BelowGame(folder)) && unsynced == 0) {
            unsynced = errno != 0 ? errno : EIO;
            unsyncedFolder = folder;
        }
    }
    m_placed.folders.clear();
    m_placed.files = 0;
    m_placed.syncFailed = unsynced != 0;
    if (unsynced != 0) {
        m_placed.records.clear();
        ErrorTrace& trace = m_updater.m_trace;
        trace.SetDetail("M%d_%u", Cause(trace, unsynced), U(trace.m_value));
        trace.SetFileName(unsyncedFolder.c_str());
        return kQVUpdaterWriteFailed;
    }
    // One write for each run of records of the same manifest, in the order they were placed.
    int result = 0;
    auto& records = m_placed.records;
    for (size_t i = 0; i < records.size();) {
        FileInfoMap* map = records[i].first;
        std::vector<FileInfo> lines;
        for (; i < records.size() && records[i].first == map; ++i) {
            lines.push_back(std::move(records[i].second));
        }
        const int w = map->AppendAll(lines);
        if (result == 0) {
            result = w;
        }
    }
    records.clear();
    return result;
}

int PhaseRun::PlaceMadeFile(FileJob& job) {
    if (job.result != 0) {
        m_updater.m_trace.Adopt(job.trace);
        return job.result;
    }
    if (job.check) {
        return 0;
    }
    const std::string staged = job.delta ? DeltaStage(job.entry, job.toVersion, job.fromVersion)
                                         : WholeFileStage(job.entry, job.toVersion);
    return PlaceStagedFile(staged, job.entry, job.toVersion, job.delta ? job.fromVersion : -1);
}

std::unique_ptr<PhaseRun::FileJob> PhaseRun::PlanFile(const FileInfo& entry, const char* code,
                                                      int toVersion, int fromVersion) {
    auto job = std::make_unique<FileJob>();
    job->entry = entry;
    job->code = code;
    job->delta = fromVersion >= 0;
    job->toVersion = toVersion;
    job->fromVersion = fromVersion;
    if (job->delta) {
        job->source = DeltaSource(entry);
    }
    job->trace.m_value = m_updater.m_trace.m_value;
    return job;
}

}  // namespace qv
