#include "launcher/core/torrent_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/util/names.h"
#include "launcher/core/registry_services.h"
#include "p2p/lzma_file.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_network.h"
#include "p2p/torrent.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "updater/folder_lock.h"

namespace qv {

namespace {

constexpr int kFetchAttempts = 3;
constexpr unsigned kPollMs = 100;

// Deletes a file, making it writable first; errno of a failure other than "not there", else 0.
int DeleteFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

// Cancels a running fetch of the packed torrent once stop is requested.
class SetupFileQVTrackerDownloader::StopHandler final : public HttpDownloaderProcessHandler {
public:
    explicit StopHandler(std::atomic<bool>& stop) : m_stop(stop) {}
    bool OnProcess(HttpDownloader*) override { return !m_stop; }

private:
    std::atomic<bool>& m_stop;
};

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
    if (fullDownloadType == 4) return std::make_unique<SetupFileQVTrackerDownloader>(source);
    return CreateSetupFileDownloader(fullDownloadType);
}

SetupFileQVTrackerDownloader::SetupFileQVTrackerDownloader(TorrentInstallSource source)
    : m_source(std::move(source)), m_stopHandler(std::make_unique<StopHandler>(m_stop)) {}

SetupFileQVTrackerDownloader::~SetupFileQVTrackerDownloader() { Uninitialize(); }

int SetupFileQVTrackerDownloader::Initialize() {
    if (m_session) return kSetupOk;
    m_torrentPath.clear();
    m_detailText.clear();
    m_detailAddress.clear();
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        m_downloaded = m_total = 0;
    }
    m_listenPort = m_source.listenPort != 0 ? m_source.listenPort : RandomListenPort(Random::System());

    P2PSessionConfig config;
    if (m_source.allowPeers) config.peerNetworkFactory = [] { return TcpPeerNetwork::Create(); };
    m_session = std::make_unique<P2PSession>(std::move(config));
    if (m_session->Start(m_source.allowPeers ? m_listenPort : 0) != 0) {
        Uninitialize();
        return kSetupNoMemory;
    }
    const int result = OpenTransfer(m_stopHandler.get());
    if (result != kSetupOk) Uninitialize();
    return result;
}

int SetupFileQVTrackerDownloader::Uninitialize() {
    Stop();
    CloseTransfer();
    if (m_session) {
        m_session->Stop();
        m_session.reset();
    }
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::SetUrlList(const std::string& urls, std::string& installerName) {
    installerName = SetupInstallerName(SplitSetupUrlList(urls));
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::SetFolder(const std::string& folder) {
    if (m_running) return kSetupBusy;
    m_folder = folder;
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::Start(Job job) {
    const int started = StartWorker([this, job]() -> int {
        if (job == Job::Prepare) return RunPrepare();
        if (job == Job::Download) return RunDownload();
        return kSetupOk;
    });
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
        if (resume && m_total != 0 && m_downloaded == m_total) return kSetupOk;
    }
    m_resume = resume;
    return Start(Job::Download);
}

int SetupFileQVTrackerDownloader::GetResult() {
    if (!m_haveWorker) return kSetupNoWorker;
    if (m_running) return kSetupBusy;
    return m_result;
}

int SetupFileQVTrackerDownloader::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_stopLock);
        m_stop = true;
    }
    m_stopChanged.notify_all();
    if (m_worker.joinable()) m_worker.join();
    DropTorrent();
    return kSetupOk;
}

void SetupFileQVTrackerDownloader::DropTorrent() {
    std::lock_guard<std::mutex> hold(m_torrentLock);
    if (m_torrent && m_session) {
        m_torrent->Stop();
        m_session->RemoveTorrent(m_torrent);
        m_torrent = nullptr;
    }
    m_folderLock.Release();  // nothing writes into the folder any more
}

int SetupFileQVTrackerDownloader::LockFolder() {
    if (m_folderLock.Held()) return kSetupOk;
    const GameFolderLock taken = LockGameFolder(m_folder, m_folderLock, [this](int ms) {
        return WaitForStop(static_cast<unsigned>(ms));
    });
    // Every outcome but a plain go or a stop is said in the detail.
    const auto said = [&](int detailCode, int result) {
        m_detailCode = detailCode;
        m_detailText = (taken.path + ": " + taken.message).substr(0, kMaxDetailText);
        return result;
    };
    switch (taken.result) {
    case LockResult::Taken:
    case LockResult::NotWriter: return kSetupOk;  // one who cannot write fails at its first write
    case LockResult::Stopped: return kSetupStopped;
    case LockResult::Unsupported: return said(taken.error, kSetupOk);
    case LockResult::Busy: return said(0, kSetupSharingViolation);
    case LockResult::Failed:
    case LockResult::Changed: break;
    }
    return said(taken.error,
                FileErrorFromErrno(taken.error) == FileError::NoSpace ? kSetupDiskFull : kSetupCreateFailed);
}

bool SetupFileQVTrackerDownloader::WaitForStop(unsigned ms) {
    std::unique_lock<std::mutex> hold(m_stopLock);
    return m_stopChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void SetupFileQVTrackerDownloader::GetFileNames(std::vector<std::string>& names) { names = m_fileNames; }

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
    const std::string packedPath = m_torrentPath + ".zip";
    int transfer = kHttpOk;
    int status = 0;
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        if (m_stop) return kSetupStopped;
        transfer = m_http->Get(url.c_str());
        status = m_http->ResponseCode();
        if (transfer == kHttpOk && status == 200) break;
    }
    if (transfer != kHttpOk || status != 200) {
        m_detailAddress = SetupAddressText(m_http->PrimaryIp());
        m_detailText = url.substr(0, kMaxDetailText);
        if (transfer != kHttpOk) return MapTransferResult(transfer);
        m_detailCode = status;
        return kSetupHttpFailed;
    }
    FileError error = FileError::Ok;
    if (!AtomicWriteFile(packedPath, m_http->Body(), &error)) {
        m_detailCode = static_cast<int>(error);
        DeleteFile(packedPath);
        return error == FileError::NoSpace ? kSetupDiskFull : kSetupCreateFailed;
    }
    const int unpacked = DecompressLzmaFile(packedPath.c_str(), 1, m_torrentPath.c_str(), kLzmaDefaultBufferSize);
    if (const int err = DeleteFile(packedPath)) m_detailCode = err;
    if (unpacked != 0) DeleteFile(m_torrentPath);
    return MapUnpackResult(unpacked);
}

int SetupFileQVTrackerDownloader::RunPrepare() {
    const std::string& game = m_source.gameId;
    if (!IsPlainName(game) || m_source.repositoryUrl.empty()) return kSetupBadArgument;
    DropTorrent();  // a second preparation replaces the first one's torrent
    // The folder's one writer from here until the torrent is dropped.
    const int locked = LockFolder();
    if (locked != kSetupOk) return locked;
    m_torrentPath = m_folder + "/FullClient_" + game + ".torrent";
    const std::string url = m_source.repositoryUrl + "/" + game + "/Install/FullClient_" + game + ".torrent.zip";
    const int fetched = FetchPackedTorrent(url);
    if (fetched != kSetupOk) {
        m_folderLock.Release();
        return fetched;
    }

    int added = 0;
    Torrent* torrent = m_session->AddTorrent(m_torrentPath.c_str(), &added);
    if (!torrent) {
        DeleteFile(m_torrentPath);
        m_folderLock.Release();
        m_detailCode = added;
        m_detailText = url.substr(0, kMaxDetailText);
        return MapEngineResult(added);
    }
    const std::string webSeed = m_source.repositoryUrl + "/" + game + "/Install";
    int result = torrent->SetSavePath(m_folder.c_str());
    if (result == 0) result = torrent->SetWebSeedUrl(webSeed.c_str());
    if (result == 0) result = torrent->SetTrackerUrl(m_source.trackerUrl.c_str());
    if (result == 0) result = torrent->SetMaxPeerCount(m_source.peerCount);
    if (result != 0) {
        m_session->RemoveTorrent(torrent);
        DeleteFile(m_torrentPath);
        m_folderLock.Release();
        m_detailCode = result;
        return MapEngineResult(result);
    }
    {
        std::lock_guard<std::mutex> hold(m_torrentLock);
        m_torrent = torrent;
    }
    BuildFileNames();
    return kSetupOk;
}

int SetupFileQVTrackerDownloader::RunDownload() {
    std::unique_lock<std::mutex> torrentHold(m_torrentLock);
    Torrent* torrent = m_torrent;
    torrentHold.unlock();
    if (!torrent) return kSetupNotReady;
    // Held since the preparation unless something released it in between.
    const int locked = LockFolder();
    if (locked != kSetupOk) return locked;

    bool again = false;
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        again = !m_resume && m_downloaded > 0 && m_downloaded <= m_total;
        if (again) m_downloaded = 0;
    }
    if (again) {
        // An earlier download of this process: start over without its files (the torrent
        // file, listed last, stays). Only paths inside the install folder are touched.
        for (std::size_t i = 0; i + 1 < m_fileNames.size(); ++i) {
            std::string path;
            if (!SafeJoin(m_folder, m_fileNames[i], path)) continue;
            if (const int err = DeleteFile(path)) m_detailCode = err;
        }
        BuildFileNames();
        m_resume = true;
    }

    const int started = torrent->Start();
    if (started != 0) {
        if (const int err = DeleteFile(m_torrentPath)) m_detailCode = err;
        return MapEngineResult(started);
    }
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        m_total = torrent->GetBytesLeft();
    }
    for (;;) {
        const std::uint64_t left = torrent->GetBytesLeft();
        {
            std::lock_guard<std::mutex> hold(m_progressLock);
            m_downloaded = m_total >= left ? m_total - left : 0;
        }
        if (left == 0) {
            DropTorrent();
            return kSetupOk;
        }
        // A torrent that stopped with an error (disk, web seed) ends the download with it.
        if (const int error = torrent->GetError()) {
            m_detailCode = error;
            return MapEngineResult(error);
        }
        if (WaitForStop(kPollMs)) return kSetupStopped;
    }
}

}  // namespace qv
