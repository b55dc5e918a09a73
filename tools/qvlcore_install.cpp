// qvlcore setup-download and torrent-install: the installer downloaders driven from the
// command line, with a progress line per change, through the same calls the
// installer-download state makes (query, local check, download with resume).
//
//   qvlcore setup-download URLS DIR       URLS: ';'-separated setup-file URLs
//   qvlcore torrent-install GAME REPO DIR [--tracker URL] [--peers N] [--p2p]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/setup_downloader.h"
#include "launcher/core/torrent_installer.h"
#include "platform/files.h"

namespace qv {

namespace {

// Polls the running job, printing the progress whenever it moved; the job's result.
int Wait(AbstractSetupFileDownloader& downloader, const char* what) {
    std::uint64_t lastDone = ~0ull, lastTotal = ~0ull;
    for (;;) {
        const int result = downloader.GetResult();
        std::uint64_t done = 0, total = 0;
        downloader.GetProgress(&done, &total);
        if (done != lastDone || total != lastTotal) {
            const unsigned percent = total == 0 ? 0 : static_cast<unsigned>(done * 100 / total);
            std::printf("%s: %llu / %llu bytes (%u%%)\n", what, static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total), percent);
            std::fflush(stdout);
            lastDone = done;
            lastTotal = total;
        }
        if (result != kSetupBusy) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The failure's numbers as the launcher's error record carries them, then its cause in words.
int Fail(SetupDownloaderWorker& downloader, const char* what, int result) {
    std::fprintf(stderr, "qvlcore: %s failed: %d (%s, detail %d, %s, %s)\n", what, result, downloader.GetKindName(),
                 downloader.GetDetailCode(), downloader.GetDetailAddress().c_str(),
                 downloader.GetDetailText().c_str());
    const std::string cause = downloader.GetDetailCause();
    if (!cause.empty()) std::fprintf(stderr, "qvlcore: %s\n", cause.c_str());
    downloader.Uninitialize();
    return 1;
}

int Drive(SetupDownloaderWorker& downloader, const std::string& urls, const std::string& folder) {
    int result = downloader.Initialize();
    if (result != kSetupOk) return Fail(downloader, "initialise", result);
    std::string installer;
    downloader.SetUrlList(urls, installer);
    if (!MakeDirectories(folder)) {
        std::fprintf(stderr, "qvlcore: cannot create %s\n", folder.c_str());
        return 1;
    }
    downloader.SetFolder(folder);
    if (!installer.empty()) std::printf("installer: %s\n", installer.c_str());
    const struct {
        const char* name;
        int (AbstractSetupFileDownloader::*start)();
    } steps[] = {{"query", &AbstractSetupFileDownloader::StartQuery},
                 {"check", &AbstractSetupFileDownloader::StartCheckLocal}};
    for (const auto& step : steps) {
        result = (downloader.*step.start)();
        if (result == kSetupOk) result = Wait(downloader, step.name);
        if (result != kSetupOk) return Fail(downloader, step.name, result);
    }
    std::vector<std::string> names;
    downloader.GetFileNames(names);
    for (const std::string& name : names) std::printf("file: %s\n", name.c_str());
    // Files already there are kept and completed (the user's answer "keep" of the launcher).
    result = downloader.StartDownload(true);
    if (result == kSetupOk) result = Wait(downloader, "download");
    if (result != kSetupOk) return Fail(downloader, "download", result);
    // What a finished run still has to say (it went on without the folder's lock).
    const std::string note = downloader.GetDetailCause();
    downloader.Uninitialize();
    std::printf("done\n");
    if (!note.empty()) std::printf("note: %s\n", note.c_str());
    return 0;
}

}  // namespace

int SetupDownloadCommand(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    SetupFileDownloader downloader;
    return Drive(downloader, args[0], args[1]);
}

int TorrentInstallCommand(const std::vector<std::string>& args) {
    if (args.size() < 3) return 2;
    TorrentInstallSource source;
    source.gameId = args[0];
    source.repositoryUrl = args[1];
    source.peerCount = 50;
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--p2p") source.allowPeers = true;
        else if (args[i] == "--tracker" && i + 1 < args.size()) source.trackerUrl = args[++i];
        else if (args[i] == "--peers" && i + 1 < args.size()) source.peerCount = std::atoi(args[++i].c_str());
        else return 2;
    }
    SetupFileQVTrackerDownloader downloader(source);
    return Drive(downloader, "", args[2]);
}

}  // namespace qv
