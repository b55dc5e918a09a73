// The full-client downloader: instead of setup files it fetches the whole game client with the
// launcher's own peer-to-peer engine. The preparation (StartCheckLocal) fetches the packed
// torrent "<repository>/<game>/Install/FullClient_<game>.torrent.zip" (the LZMA packed-file
// format despite its ending), unpacks it into the install folder and adds it to a session of
// its own, with "<repository>/<game>/Install" as web seed; the download (StartDownload) lets the
// engine fetch the files from peers (only with the user's consent), the binary tracker's peer
// lists and the web seed into the install folder.
//
// Threads: the caller's thread calls the operations; one worker at a time runs the
// preparation or the download; the session runs its own engine threads. Stop() sets the stop
// flag, wakes and joins the worker, and only then stops and removes the torrent, so the
// worker never reads a torrent that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/setup_downloader.h"

namespace qv {

class P2PSession;
class Torrent;

// What the full-client download needs from the launcher's start-up answers.
struct TorrentInstallSource {
    std::string gameId;         // option GameID (a plain name)
    std::string repositoryUrl;  // mRepositoryServerAddress of the update answer
    std::string trackerUrl;     // mTrackerAddress (empty: no tracker)
    std::int32_t peerCount = 0; // mP2PPeerCount of the release-version answer
    bool allowPeers = false;    // the user's consent to peer-to-peer transfer
    std::uint16_t listenPort = 0;  // 0: a random port from 27501 to 65535
};

// Full-download types 2 and 3: SetupFileDownloader; 4: SetupFileQVTrackerDownloader for the
// source; any other type: null.
std::unique_ptr<AbstractSetupFileDownloader> CreateSetupFileDownloader(int fullDownloadType,
                                                                       const TorrentInstallSource& source);

// Engine and unpacker results to downloader results.
int MapEngineResult(int engineResult);
int MapUnpackResult(int unpackResult);

class SetupFileQVTrackerDownloader final : public SetupDownloaderWorker {
public:
    explicit SetupFileQVTrackerDownloader(TorrentInstallSource source);
    ~SetupFileQVTrackerDownloader() override;

    int Initialize() override;
    int Uninitialize() override;
    // The file name of the first ".exe" / ".msi" piece (a plain name, else empty); no URL is kept.
    int SetUrlList(const std::string& urls, std::string& installerName) override;
    int AddUrl(const std::string&) override { return kSetupOk; }
    int SetFolder(const std::string& folder) override;
    int StartQuery() override;
    int StartCheckLocal() override;
    int StartDownload(bool resume) override;
    int GetResult() override;
    int Stop() override;
    const char* GetKindName() override { return "QVTRACKER"; }
    void GetFileNames(std::vector<std::string>& names) override;

    std::string TorrentPath() const { return m_torrentPath; }
    std::uint16_t ListenPort() const { return m_listenPort; }

private:
    class StopHandler;
    enum class Job { Query, Prepare, Download };

    int Start(Job job);
    int RunPrepare();
    int RunDownload();
    int FetchPackedTorrent(const std::string& url);
    void BuildFileNames();
    // Stops and removes the torrent, and gives up the install folder (see HoldFolder).
    void DropTorrent();
    // Removes the file relative below the held folder (a link itself, never its target);
    // errno of a failure other than "not there", else 0.
    int DeleteBelow(const std::string& relative);

    TorrentInstallSource m_source;
    std::unique_ptr<StopHandler> m_stopHandler;
    std::unique_ptr<P2PSession> m_session;
    std::mutex m_torrentLock;  // guards m_torrent between the caller and the worker
    Torrent* m_torrent = nullptr;
    // The install folder is held (HoldFolder) from a preparation until the torrent is dropped.

    bool m_haveWorker = false;  // a worker was started (its result stays readable after a join)
    bool m_resume = false;

    std::uint16_t m_listenPort = 0;
    std::string m_torrentPath;
    std::vector<std::string> m_fileNames;
};

}  // namespace qv
