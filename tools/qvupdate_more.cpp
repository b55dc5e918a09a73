// qvupdate's download, seed and levels commands (the others are in qvupdate.cpp):
//
//   qvupdate download --game GAME --dir INSTALL_FOLDER --server HOST[:PORT]
//   qvupdate seed     (the same options) [--port PORT] [--seconds N]
//   qvupdate levels   (the same options) --levels COUNT [--action download|install|all]
//
// Each runs a check first. download fetches the files of the next version that the server
// already allows and prints the download index. seed offers the work area's patch files to
// other players (listening on PORT when given) and continues the pre-download, printing a
// status line a second, until SIGINT/SIGTERM or N seconds. levels fetches the next content
// level (download), installs every fetched level (install), or fetches the remaining
// levels one by one and installs them (all, the default). Exit status: 0 success, 1 the
// phase failed, 2 usage or the library could not be loaded.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/library_loader.h"
#include "tools/qvupdate_api.h"
#include "updater/qvupdater_api.h"

namespace {

std::atomic<int> g_signalled{0};

void OnSignal(int) { g_signalled.store(1); }

// Reads a decimal option; false when it is given but not a number in [low, high].
bool Number(const std::map<std::string, std::string>& options, const char* name, long low,
            long high, long& value) {
    auto it = options.find(name);
    if (it == options.end()) {
        return true;
    }
    char* end = nullptr;
    const long n = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || n < low || n > high) {
        std::fprintf(stderr, "%s takes a number from %ld to %ld\n", name, low, high);
        return false;
    }
    value = n;
    return true;
}

class Run {
public:
    Run(const UpdaterApi& api, void* handle) : m_api(api), m_handle(handle) {}

    // Starts a phase and waits for its end; once a second, a progress line. A signal asks
    // the phase to stop. The phase's result, or the start's refusal.
    int Phase(const char* what, int (*start)(void*), long seconds = 0) {
        const int started = start(m_handle);
        if (started != kQVUpdaterOk) {
            std::printf("%s refused: result %d\n", what, started);
            PrintFailureLines(m_api, m_handle);
            return started;
        }
        const auto begin = std::chrono::steady_clock::now();
        auto last = begin - std::chrono::seconds(1);
        bool stopAsked = false;
        int result = -1;
        while (m_api.isCompleted(m_handle, &result) == kQVUpdaterBusy) {
            const auto now = std::chrono::steady_clock::now();
            if (!stopAsked && (g_signalled.load() != 0 ||
                               (seconds > 0 && now - begin >= std::chrono::seconds(seconds)))) {
                m_api.stop(m_handle);
                stopAsked = true;
            }
            if (now - last >= std::chrono::seconds(1)) {
                last = now;
                uint64_t total = 0, done = 0;
                m_api.getUpdateSize(m_handle, &total, &done);
                QVUpdaterStatus status{};
                m_api.getStatus(m_handle, &status);
                std::printf("progress: %s %5.1f%% down %llu (web %llu) up %llu bytes\n", what,
                            total == 0 ? 0.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total),
                            static_cast<unsigned long long>(status.m_downloaded),
                            static_cast<unsigned long long>(status.m_httpDownloaded),
                            static_cast<unsigned long long>(status.m_uploaded));
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const bool ended = result == kQVUpdaterOk || (stopAsked && result == kQVUpdaterStopped);
        if (!ended) {
            std::printf("%s failed: result %d\n", what, result);
            PrintFailureLines(m_api, m_handle);
        } else {
            PrintNoteLine(m_api, m_handle);
        }
        return ended ? kQVUpdaterOk : result;
    }

    int Levels(int* local, int* downloaded) const {
        *local = *downloaded = -1;
        return m_api.getLocalLevel(m_handle, local) | m_api.getDownloadLevel(m_handle, downloaded);
    }

private:
    const UpdaterApi& m_api;
    void* m_handle;
};

int RunMore(const UpdaterApi& api, const std::string& command, const std::map<std::string, std::string>& options) {
    auto get = [&](const char* name) -> const std::string* {
        auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    };
    const std::string* game = get("--game");
    const std::string* dir = get("--dir");
    const std::string* server = get("--server");
    if (game == nullptr || dir == nullptr || server == nullptr) {
        std::fprintf(stderr, "%s needs --game, --dir and --server\n", command.c_str());
        return 2;
    }
    long levels = 0, port = 0, seconds = 0;
    if (!Number(options, "--levels", 1, 1000, levels) || !Number(options, "--port", 1, 65535, port) ||
        !Number(options, "--seconds", 1, 86400, seconds)) {
        return 2;
    }
    std::string action = "all";
    if (const std::string* text = get("--action")) action = *text;
    if (command == "levels" && (levels == 0 || (action != "download" && action != "install" && action != "all"))) {
        std::fprintf(stderr, "levels needs --levels COUNT and --action download|install|all\n");
        return 2;
    }
    QVUpdaterCreateInfo info{game->c_str(), dir->c_str(), server->c_str(), static_cast<int32_t>(port),
                             port != 0 ? 1 : 0, levels != 0 ? 1 : 0, static_cast<uint32_t>(levels)};
    void* handle = nullptr;
    const int created = api.create(&info, &handle);
    if (created != kQVUpdaterOk) {
        std::printf("create failed: result %d\n", created);
        return 1;
    }
    Run run(api, handle);
    int status = run.Phase("check", api.startCheck) == kQVUpdaterOk ? 0 : 1;
    int localVersion = 0, serverVersion = 0, localIndex = 0, serverIndex = 0;
    api.getGlobalVersion(handle, &localVersion, &serverVersion);
    api.getDownloadIndex(handle, &localIndex, &serverIndex);
    if (status == 0) {
        std::printf("local version: %d (download index %d), server version: %d (download index %d)\n",
                    localVersion, localIndex, serverVersion, serverIndex);
    }
    if (status == 0 && command == "download") {
        status = run.Phase("download", api.startDownload) == kQVUpdaterOk ? 0 : 1;
        api.getDownloadIndex(handle, &localIndex, &serverIndex);
        if (status == 0) std::printf("download done: download index %d\n", localIndex);
    } else if (status == 0 && command == "seed") {
        signal(SIGINT, OnSignal);
        signal(SIGTERM, OnSignal);
        std::printf("seeding%s\n", port != 0 ? (" on port " + std::to_string(port)).c_str() : "");
        std::fflush(stdout);
        status = run.Phase("seed", api.startSeed, seconds) == kQVUpdaterOk ? 0 : 1;
        if (status == 0) std::printf("seed stopped\n");
    } else if (status == 0 && command == "levels") {
        int local = 0, downloaded = 0;
        run.Levels(&local, &downloaded);
        std::printf("levels: installed %d, downloaded %d of %ld\n", local, downloaded, levels);
        if (action != "install") {
            do {
                if (run.Phase("level download", api.downloadNextLevel) != kQVUpdaterOk) {
                    status = 1;
                    break;
                }
                run.Levels(&local, &downloaded);
                std::printf("level %d downloaded\n", downloaded);
            } while (action == "all" && downloaded < levels);
        }
        if (status == 0 && action != "download") {
            if (run.Phase("level install", api.installNextLevel) != kQVUpdaterOk) {
                status = 1;
            } else {
                run.Levels(&local, &downloaded);
                std::printf("levels installed up to %d\n", local);
            }
        }
    }
    api.destroy(handle);
    return status;
}

}  // namespace

void PrintMoreUsage() {
    std::fprintf(stderr,
                 "  qvupdate download --game GAME --dir INSTALL_FOLDER --server HOST[:PORT]\n"
                 "  qvupdate seed --game GAME --dir INSTALL_FOLDER --server HOST[:PORT] [--port PORT] "
                 "[--seconds N]\n"
                 "  qvupdate levels --game GAME --dir INSTALL_FOLDER --server HOST[:PORT] --levels COUNT "
                 "[--action download|install|all]\n");
}

int RunMoreCommand(int argc, char** argv) {
    if (argc < 2) {
        return -1;
    }
    const std::string command = argv[1];
    if (command != "download" && command != "seed" && command != "levels") {
        return -1;
    }
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "expected --name VALUE at: %s\n", argv[i]);
            PrintMoreUsage();
            return 2;
        }
        options[argv[i]] = argv[i + 1];
    }
    std::string error;
    auto library = qv::LoadedLibrary::Load(qv::ExecutableFolder(), "QVUpdater.dll", error);
    UpdaterApi api;
    if (!library || !api.Bind(*library, error)) {
        std::fprintf(stderr, "cannot load the updater library: %s\n", error.c_str());
        return 2;
    }
    return RunMore(api, command, options);
}
