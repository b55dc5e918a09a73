/*
 * Downloads a full client as a torrent whose files are also served by the repository as a web
 * seed. Callers go through Initialize, SetFolder, StartCheckLocal and StartDownload, and poll
 * GetResult after each start, since the jobs run on a worker thread. The preparation fetches and
 * unpacks the torrent file, adds it to the session and sets m_torrent, which the download job then
 * needs. DropTorrent clears it and releases the folder, so after a stop or a completed download a
 * new preparation has to come first.
 */
#include "launcher/core/torrent_installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/util/names.h"
#include "launcher/core/registry_services.h"
#include "p2p/engine_result.h"
#include "p2p/lzma_file.h"
#include "p2p/metainfo.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_network.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qv {

namespace {

// The attempts follow each other without a pause, and an HTTP error status uses one up just as a
// failed transfer does.
constexpr int kFetchAttempts = 3;
constexpr unsigned kPollMs = 100;

}  // namespace

// Cancels a running fetch of the packed torrent once stop is requested.
class SetupFileQVTrackerDownloader::StopHandler final : public HttpDownloaderProcessHandler {
public:
    // Keeps a reference to the downloader's flag, so the handler must not outlive the downloader
    // that owns it.
    explicit StopHandler(std::atomic<bool>& stop) : m_stop(stop) {}
    bool OnProcess(HttpDownloader*) override { return !m_stop; }

private:
    std::atomic<bool>& m_stop;
};

// Turns a result of the torrent engine into a setup result. Numbers not listed become
// kSetupBadArgument, so RunPrepare and the error path of RunDownload also keep the raw number in
// m_detailCode.
int MapEngineResult(int engineResult) {
    switch (engineResult) {
        case 0: return kSetupOk;
        case 2: return kSetupNoMemory;
        case 3: return kSetupNotReady;
        case 5: return kSetupBusy;
        case 8: return kSetupDuplicateUrl;
        case 11: return kSetupDiskFull;
        case 12: return kSetupSharingViolation;
        case 13: return kSetupCreateFailed;
        case 14: return kSetupOpenFailed;
        case 15: return kSetupSizeFailed;
        case 16: return kSetupSeekFailed;
        default: return kSetupBadArgument;
    }
}

// The unpacker numbers its results differently, so the two maps cannot stand in for each other: 5
// is an open failure here but busy in the engine.
int MapUnpackResult(int unpackResult) {
    switch (unpackResult) {
        case 0: return kSetupOk;
        case 2: return kSetupNoMemory;
        case 3: return kSetupDiskFull;
        case 4: return kSetupCreateFailed;
        case 5: return kSetupOpenFailed;
        case 6: return kSetupSizeFailed;
        case 7: return kSetupSeekFailed;
        case 8: return kSetupSharingViolation;
        case 9: return kSetupTorrentCorrupt;
        default: return kSetupBadArgument;
    }
}

std::unique_ptr<AbstractSetupFileDownloader> CreateSetupFileDownloader(int fullDownloadType,
                                                                       const TorrentInstallSource& source) {
    // Type 4 alone uses the source; other types go to the overload that takes just the type.
    if (fullDownloadType == 4) return std::make_unique<SetupFileQVTrackerDownloader>(source);
    return CreateSetupFileDownloader(fullDownloadType);
}

SetupFileQVTrackerDownloader::SetupFileQVTrackerDownloader(TorrentInstallSource source)
    : m_source(std::move(source)), m_stopHandler(std::make_unique<StopHandler>(m_stop)) {}

// The worker uses this object's members, so it has to be stopped and joined before they are
// destroyed.
SetupFileQVTrackerDownloader::~SetupFileQVTrackerDownloader() { Uninitialize(); }

int SetupFileQVTrackerDownloader::Initialize() {
    // A second call while a session exists changes nothing, not even the details or the progress.
    if (m_session) return kSetupOk;
    m_torrentPath.clear();
    m_detailText.clear();
    m_detailAddress.clear();
    m_detailCause.clear();
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        m_downloaded = m_total = 0;
    }
    // A listen port of 0 in the source means a random one. It is used only when peers are allowed;
    // otherwise the session starts with 0 and without a peer network.
    m_listenPort = m_source.listenPort != 0 ? m_source.listenPort : RandomListenPort(Random::System());

    P2PSessionConfig config;
    if (m_source.allowPeers) config.peerNetworkFactory = [] { return TcpPeerNetwork::Create(); };
    m_session = std::make_unique<P2PSession>(std::move(config));
    if (m_session->Start(m_source.allowPeers ? m_listenPort : 0) != 0) {
        Uninitialize();
        return kSetupNoMemory;
    }
    const int result = OpenTransfer(m_stopHandler.get());
    // A failure is undone completely, so m_session is null again and the next Initialize starts
    // afresh.
    if (result != kSetupOk) Uninitialize();
    return result;
}

int SetupFileQVTrackerDownloader::Uninitialize() {
    // The order matters: the worker must have ended before the transfer and the session it uses go
    // away, and DropTorrent, called by Stop, still needs the session to remove the torrent.
    Stop();
    CloseTransfer();
    if (m_session) {
        m_session->Stop();
        m_session.reset();
    }
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::SetUrlList(const std::string& urls, std::string& installerName) {
    // The list serves only to give the installer's name, for example Setup.exe for a URL ending in
    // /x/Setup.exe. What gets downloaded depends on m_source, so nothing is stored.
    installerName = SetupInstallerName(SplitSetupUrlList(urls));
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::SetFolder(const std::string& folder) {
    // The worker reads m_folder without a lock, so it may change only while no job runs.
    if (m_running) return kSetupBusy;
    m_folder = folder;
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::Start(Job job) {
    // The Query job has nothing to do and succeeds at once; it still goes through the worker, so
    // callers poll it like the others.
    const int started = StartWorker([this, job]() -> int {
        if (job == Job::Prepare) return RunPrepare();
        if (job == Job::Download) return RunDownload();
        return kSetupOk;
    });
    // Set only once a worker has really started; until then GetResult answers kSetupNoWorker.
    if (started == kSetupOk) m_haveWorker = true;
    return started;
}

int SetupFileQVTrackerDownloader::StartQuery() {
    if (!m_http) return kSetupNotReady;
    return Start(Job::Query);
}

int SetupFileQVTrackerDownloader::StartCheckLocal() {
    if (!m_http || !m_session || m_folder.empty()) return kSetupNotReady;
    return Start(Job::Prepare);
}

int SetupFileQVTrackerDownloader::StartDownload(bool resume) {
    if (!m_http || !m_session || m_folder.empty()) return kSetupBadArgument;
    {
        std::lock_guard<std::mutex> hold(m_torrentLock);
        if (!m_torrent) return kSetupNotReady;  // no successful preparation (or stopped since)
    }
    if (m_running) return kSetupBusy;
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        // Both counters are 0 before the first download, hence the test for a total. When this
        // returns, no worker was started and GetResult still gives the result of the job before.
        if (resume && m_total != 0 && m_downloaded == m_total) return kSetupOk;
    }
    // Written only while no worker runs, as the job reads it without a lock.
    m_resume = resume;
    return Start(Job::Download);
}

int SetupFileQVTrackerDownloader::GetResult() {
    if (!m_haveWorker) return kSetupNoWorker;
    if (m_running) return kSetupBusy;
    return m_result;
}

// Joins before dropping, because RunDownload works with a plain pointer to the torrent outside the
// lock; removing the torrent earlier would leave that pointer dangling. Does no harm when nothing
// runs.
int SetupFileQVTrackerDownloader::Stop() {
    RequestStop();
    if (m_worker.joinable()) m_worker.join();
    DropTorrent();
    return kSetupOk;
}

// Runs on the caller's thread in Stop, after the join, and on the worker when a preparation begins
// or a download completes. The folder is released last, once the torrent has been stopped and
// removed.
void SetupFileQVTrackerDownloader::DropTorrent() {
    std::lock_guard<std::mutex> hold(m_torrentLock);
    if (m_torrent && m_session) {
        m_torrent->Stop();
        m_session->RemoveTorrent(m_torrent);
        m_torrent = nullptr;
    }
    ReleaseFolder();  // nothing writes into the folder any more
}

int SetupFileQVTrackerDownloader::DeleteBelow(const std::string& relative) {
    // ENOTDIR means that part of the path is not a directory, so no such file can exist and it
    // counts as deleted.
    if (RemoveFileIn(m_held, relative) || errno == ENOTDIR) return 0;
    return errno;
}

void SetupFileQVTrackerDownloader::GetFileNames(std::vector<std::string>& names) { names = m_fileNames; }

// The torrent's own files come first and the torrent file last. RunDownload relies on that
// position to spare the torrent file when it deletes the others.
void SetupFileQVTrackerDownloader::BuildFileNames() {
    m_fileNames.clear();
    TorrentFileInfoList list;
    {
        std::lock_guard<std::mutex> hold(m_torrentLock);
        if (m_torrent) m_torrent->GetFileList(&list);
    }
    for (int32_t i = 0; i < list.Count(); ++i) m_fileNames.push_back(list.At(i)->m_path);
    m_fileNames.push_back("FullClient_" + m_source.gameId + ".torrent");
}

int SetupFileQVTrackerDownloader::FetchPackedTorrent(const std::string& url) {
    const std::string torrentName = "FullClient_" + m_source.gameId + ".torrent";
    const std::string packedName = torrentName + ".zip";
    int transfer = kHttpOk;
    int status = 0;
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        if (m_stop) return kSetupStopped;
        transfer = m_http->Get(url.c_str());
        status = m_http->ResponseCode();
        if (transfer == kHttpOk && status == 200) break;
    }
    // A failed transfer is reported ahead of the status, which means something only when an answer
    // arrived in full. Only the status goes into m_detailCode, for example 404.
    if (transfer != kHttpOk || status != 200) {
        m_detailAddress = SetupAddressText(m_http->PrimaryIp());
        m_detailText = url.substr(0, kMaxDetailText);
        if (transfer != kHttpOk) {
            m_detailCause = url + ": the transfer failed (libcurl result " + std::to_string(m_http->LastResult()) + ")";
            return MapTransferResult(transfer);
        }
        m_detailCode = status;
        m_detailCause = url + ": the server answered HTTP status " + std::to_string(status);
        return kSetupHttpFailed;
    }
    // Both files are made under temporary names in the held folder and renamed into place:
    // a link planted at either name is replaced, never written through.
    FileError error = FileError::Ok;
    if (!AtomicWriteFileIn(m_held, packedName, m_http->Body(), &error)) {
        // Saved at once, since the delete on the next line can change errno.
        const int err = errno;
        DeleteBelow(packedName);
        SetFileFailure(err, packedName);
        return error == FileError::NoSpace ? kSetupDiskFull : kSetupCreateFailed;
    }
    // The packed file is read through the descriptor it was opened by below the held folder.
    const ReadOpen packedOpened = OpenPlainFileIn(m_held, packedName);
    const int packed = packedOpened.fd;
    if (packed < 0) {
        const int err = packedOpened.err;
        DeleteBelow(packedName);
        SetFileFailure(err, packedName);
        return kSetupOpenFailed;
    }
    // The torrent reader takes no file above kMaxTorrentFileSize: a header announcing more is a
    // damaged pack, refused before a byte of it is unpacked rather than after the disk filled.
    LzmaUnpackLimits limits;
    limits.maxSize = static_cast<std::uint64_t>(kMaxTorrentFileSize);
    std::uint32_t unpackError = 0;
    const int unpacked =
        DecompressLzmaFrom({packed}, m_held, torrentName, kLzmaDefaultBufferSize, &unpackError, {}, limits);
    ::close(packed);
    // A packed file that cannot be deleted does not fail the job; it only leaves its error number
    // in the details.
    if (const int err = DeleteBelow(packedName)) m_detailCode = err;
    const int result = MapUnpackResult(unpacked);
    if (unpacked != 0) {
        // An unpack that failed partway must not leave a torrent file that looks finished. A
        // damaged pack is then reported with its URL, other failures with the file and the system
        // error.
        DeleteBelow(torrentName);
        if (result == kSetupTorrentCorrupt) {
            m_detailText = url.substr(0, kMaxDetailText);
            m_detailCause = url + ": the packed torrent is damaged";
        } else if (unpackError != 0) {
            SetFileFailure(static_cast<int>(unpackError), torrentName);
        }
    }
    return result;
}

int SetupFileQVTrackerDownloader::RunPrepare() {
    const std::string& game = m_source.gameId;
    // The game id becomes part of file names and of the URL, so an id such as ../G2 is refused
    // before the folder is touched.
    if (!IsPlainName(game) || m_source.repositoryUrl.empty()) return kSetupBadArgument;
    DropTorrent();  // a second preparation replaces the first one's torrent
    // The folder's one writer from here until the torrent is dropped.
    const int locked = HoldFolder();
    if (locked != kSetupOk) return locked;
    m_torrentPath = m_folder + "/FullClient_" + game + ".torrent";
    const std::string url = m_source.repositoryUrl + "/" + game + "/Install/FullClient_" + game + ".torrent.zip";
    const int fetched = FetchPackedTorrent(url);
    if (fetched != kSetupOk) {
        // Without a torrent in m_torrent nothing later is sure to release the folder, so each
        // failure from here on does so itself.
        ReleaseFolder();
        return fetched;
    }

    // Read back from the held folder, as everything the torrent then writes goes below it.
    int added = 0;
    const std::string torrentName = "FullClient_" + game + ".torrent";
    const int torrentFd = OpenPlainFileIn(m_held, torrentName).fd;
    Torrent* torrent = torrentFd < 0 ? nullptr : m_session->AddTorrent(torrentFd, torrentName, &added);
    if (torrentFd < 0) {
        // Gives a failed open the engine's own number, so the branch below handles both kinds of
        // failure alike.
        added = engine_result::kOpenFailed;
    } else {
        ::close(torrentFd);
    }
    if (!torrent) {
        // Deleting goes through the held folder, so it comes before the release.
        DeleteBelow("FullClient_" + game + ".torrent");
        ReleaseFolder();
        m_detailCode = added;
        m_detailText = url.substr(0, kMaxDetailText);
        return MapEngineResult(added);
    }
    // Ends at Install because the torrent's top folder follows in each request: data/level1.pak of
    // game G1 is asked for at G1/Install/FullClient/data/level1.pak.
    const std::string webSeed = m_source.repositoryUrl + "/" + game + "/Install";
    int result = torrent->SetSaveFolder(m_held);
    // The first setting that fails skips the rest and its number is kept. A peer count of 0, for
    // instance, gives 1, which maps to kSetupBadArgument.
    if (result == 0) result = torrent->SetWebSeedUrl(webSeed.c_str());
    if (result == 0) result = torrent->SetTrackerUrl(m_source.trackerUrl.c_str());
    if (result == 0) result = torrent->SetMaxPeerCount(m_source.peerCount);
    if (result != 0) {
        m_session->RemoveTorrent(torrent);
        DeleteBelow("FullClient_" + game + ".torrent");
        ReleaseFolder();
        m_detailCode = result;
        return MapEngineResult(result);
    }
    {
        std::lock_guard<std::mutex> hold(m_torrentLock);
        // Stored only after every setting was accepted, so a torrent found in m_torrent is ready
        // to start.
        m_torrent = torrent;
    }
    BuildFileNames();
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::RunDownload() {
    std::unique_lock<std::mutex> torrentHold(m_torrentLock);
    // The lock covers just the copy. The pointer stays valid without it, because Stop joins this
    // worker before it drops the torrent.
    Torrent* torrent = m_torrent;
    torrentHold.unlock();
    if (!torrent) return kSetupNotReady;
    // Held since the preparation unless something released it in between.
    const int locked = HoldFolder();
    if (locked != kSetupOk) return locked;

    bool again = false;
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        // True after an earlier download got somewhere, such as 533339 of 533339 bytes, and no
        // resume was asked for. On the first download m_downloaded is 0, so files already in the
        // folder are kept and checked by the engine.
        again = !m_resume && m_downloaded > 0 && m_downloaded <= m_total;
        if (again) m_downloaded = 0;
    }
    if (again) {
        // An earlier download of this process: start over without its files (the torrent
        // file, listed last, stays). Only paths below the held install folder are touched.
        for (std::size_t i = 0; i + 1 < m_fileNames.size(); ++i) {
            // A file that cannot be deleted does not end the download; only its error number is
            // noted.
            if (const int err = DeleteBelow(m_fileNames[i]); err != 0 && err != EINVAL) m_detailCode = err;
        }
        BuildFileNames();
        m_resume = true;
    }

    // The whole is what is left before the torrent starts: once started, its engine checks
    // the files already there and fetches from the web seeds at once, and what it did before
    // a later look would be missing from the total as well as from what is done.
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        m_total = torrent->GetBytesLeft();
    }
    const int started = torrent->Start();
    if (started != 0) {
        if (const int err = DeleteBelow("FullClient_" + m_source.gameId + ".torrent")) m_detailCode = err;
        return MapEngineResult(started);
    }
    for (;;) {
        const std::uint64_t left = torrent->GetBytesLeft();
        {
            std::lock_guard<std::mutex> hold(m_progressLock);
            // The values are unsigned, so a remainder above the starting total must not be
            // subtracted. With a total of 533339 and 333333 left, 200006 are done.
            m_downloaded = m_total >= left ? m_total - left : 0;
        }
        if (left == 0) {
            // Done on the worker itself, so the folder is free by the time GetResult reports
            // success.
            DropTorrent();
            return kSetupOk;
        }
        // A torrent that stopped with an error (disk, web seed) ends the download with it,
        // said in words with the file it concerns.
        std::unique_ptr<TorrentErrorDetail> detail;
        if (const int error = torrent->GetError(&detail)) {
            m_detailCode = error;
            if (detail) {
                m_detailText = detail->m_text.substr(0, kMaxDetailText);
                // The system error is put into words only when it holds an errno value; otherwise
                // the engine's number is given.
                m_detailCause = HoldsErrno(error, *detail)
                                    ? FileCause(static_cast<int>(detail->m_systemError), detail->m_text)
                                    : detail->m_text + ": the download stopped with error " + std::to_string(error);
            }
            // The torrent and the folder stay held after an error, until Stop or the next
            // preparation drops them.
            return MapEngineResult(error);
        }
        // The torrent is not dropped here: Stop does that once this worker has returned.
        if (WaitForStop(kPollMs)) return kSetupStopped;
    }
}

}  // namespace qv
