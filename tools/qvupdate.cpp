// qvupdate: drives the updater library QVUpdater.so through its exported functions, bound
// at run time the way the launcher binds them ("QVUpdater.dll" is QVUpdater.so beside
// this program).
//
//   qvupdate check --game GAME --dir INSTALL_FOLDER --server HOST[:PORT] [--levels COUNT]
//   qvupdate patch  (the same options) [--http-limit BYTES_PER_SECOND]
//   qvupdate verify (the same options) [--full 0|1] [--check-only 0|1]
//
// check: reads the version state, asks the update server, and prints the local and the
// server versions and the library's verdict; on failure the result code, the step trace,
// the file name and the message. patch and verify run a check first, then their phase,
// printing a progress line (stage, percent, rate, time left) while it runs; a verify also
// follows a check that failed once the server had given the release (damage at the version
// file's name, which only a verify's repair writes anew). Exit status:
// 0 success, 1 the phase failed, 2 usage or the library could not be loaded, 3 a
// check-only verify found a difference.
//
// --method 2|4|5 drives the updater wrapper QVUpdaterWrapper.so instead, with that
// update-method code, for the older games (the same subcommands and output; the lines the
// wrapper has no function for are left out).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/library_loader.h"
#include "platform/process.h"
#include "tools/qvupdate_api.h"
#include "updater/qvupdater_api.h"

// download, seed and levels (qvupdate_more.cpp): the command's exit status, or -1 when
// argv[1] is none of them.
int RunMoreCommand(int argc, char** argv);
void PrintMoreUsage();

namespace {

struct Options {
    std::map<std::string, std::string> values;  // "--name" -> value

    const std::string* Get(const char* name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// How often a running phase is asked whether it has ended. A check and a patch run one
// after the other and each end waits for the next ask, so this adds to every run's time.
constexpr std::chrono::milliseconds kCompletionPoll{5};

int WaitForPhase(const UpdaterApi& api, void* handle, int& result) {
    while (true) {
        const int code = api.isCompleted(handle, &result);
        if (code != kQVUpdaterBusy) {
            return code;
        }
        std::this_thread::sleep_for(kCompletionPoll);
    }
}

const char* StageName(int stage) {
    switch (stage) {
    case 1: return "preparing";
    case 2: return "downloading";
    case 3: return "applying";
    case 4: return "checking";
    case 5: return "repairing (download)";
    case 6: return "repairing";
    default: return "starting";
    }
}

// Waits for the phase, printing one progress line a second: stage, weighted percent,
// download rate and the time left at that rate for the bytes still wanted.
int WaitWithProgress(const UpdaterApi& api, void* handle, int& result, bool patch) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (true) {
        const int code = api.isCompleted(handle, &result);
        const auto now = std::chrono::steady_clock::now();
        if (code != kQVUpdaterBusy || now - last >= std::chrono::seconds(1)) {
            last = now;
            uint64_t total = 0, done = 0;
            api.getUpdateSize(handle, &total, &done);
            QVUpdaterStatus status{};
            api.getStatus(handle, &status);
            int stage = 0;
            if (patch && api.getPatchStatus != nullptr) {
                api.getPatchStatus(handle, &stage);
            }
            const char* stageName = patch ? StageName(stage) : "verifying";
            const double percent = total == 0 ? 0.0 : 100.0 * static_cast<double>(done) /
                                                          static_cast<double>(total);
            const int64_t rate = int64_t{status.m_downloadRate} + status.m_httpDownloadRate;
            std::string left = "--:--";
            if (rate > 0 && total > done && done > 0) {
                // Bytes left estimated from the share of work left and the bytes so far.
                const double bytesLeft = static_cast<double>(status.m_downloaded) *
                                         static_cast<double>(total - done) /
                                         static_cast<double>(done);
                const int64_t seconds = static_cast<int64_t>(bytesLeft / static_cast<double>(rate));
                char text[32];
                std::snprintf(text, sizeof text, "%02lld:%02lld",
                              static_cast<long long>(seconds / 60),
                              static_cast<long long>(seconds % 60));
                left = text;
            }
            std::printf("progress: %s %5.1f%% %.1f KiB/s left %s\n", stageName, percent,
                        static_cast<double>(rate) / 1024.0, left.c_str());
            std::fflush(stdout);
        }
        if (code != kQVUpdaterBusy) {
            return code;
        }
        std::this_thread::sleep_for(kCompletionPoll);
    }
}

void PrintFailure(const UpdaterApi& api, void* handle, const char* what, int code) {
    std::printf("%s failed: result %d\n", what, code);
    PrintFailureLines(api, handle);
}

enum class Then { Nothing, Patch, Verify };

int RunPhases(const UpdaterApi& api, const Options& options, Then then) {
    const std::string* game = options.Get("--game");
    const std::string* dir = options.Get("--dir");
    const std::string* server = options.Get("--server");
    if (game == nullptr || dir == nullptr || server == nullptr) {
        std::fprintf(stderr, "check needs --game, --dir and --server\n");
        return 2;
    }
    uint32_t levels = 0;
    if (const std::string* text = options.Get("--levels")) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text->c_str(), &end, 10);
        if (text->empty() || *end != '\0' || n == 0 || n > 1000) {
            std::fprintf(stderr, "--levels takes a count from 1 to 1000\n");
            return 2;
        }
        levels = static_cast<uint32_t>(n);
    }
    QVUpdaterCreateInfo info{game->c_str(), dir->c_str(), server->c_str(), 0, 0,
                             levels != 0 ? 1 : 0, levels};
    void* handle = nullptr;
    const int created = api.create(&info, &handle);
    if (created != kQVUpdaterOk) {
        std::printf("create failed: result %d\n", created);
        return 1;
    }
    if (api.method != 0 && api.setMethod(handle, api.method) != kQVUpdaterOk) {
        std::fprintf(stderr, "the wrapper refused update-method code %d\n", api.method);
        api.destroy(handle);
        return 2;
    }
    if (const std::string* text = options.Get("--http-limit")) {
        char* end = nullptr;
        const long n = std::strtol(text->c_str(), &end, 10);
        if (text->empty() || *end != '\0' || n <= 0 || n > 0x7fffffffL ||
            api.setHttpLimit(handle, static_cast<int>(n)) != kQVUpdaterOk) {
            std::fprintf(stderr, "--http-limit takes bytes per second from 1 to 2147483647\n");
            api.destroy(handle);
            return 2;
        }
    }
    int status = 0;
    const int started = api.startCheck(handle);
    int result = started;
    if (started == kQVUpdaterOk) {
        const int waited = WaitForPhase(api, handle, result);
        if (waited != kQVUpdaterOk) {
            result = waited;
        }
    }
    int localVersion = 0, serverVersion = 0, localIndex = 0, serverIndex = 0;
    if (api.getGlobalVersion != nullptr) {
        api.getGlobalVersion(handle, &localVersion, &serverVersion);
        api.getDownloadIndex(handle, &localIndex, &serverIndex);
        std::printf("local version: %d (download index %d)\n", localVersion, localIndex);
    }
    if (result == kQVUpdaterOk) {
        if (api.getGlobalVersion != nullptr) {
            std::printf("server version: %d (download index %d)\n", serverVersion, serverIndex);
        }
        int needPatch = 0, needDownload = 0;
        const int verdict = api.checkUpdate(handle, &needPatch, &needDownload);
        std::printf("check update: result %d, needPatch %d, needDownload %d\n", verdict, needPatch,
                    needDownload);
    } else {
        PrintFailure(api, handle, "check", result);
        status = 1;
        if (then == Then::Verify && api.getGlobalVersion != nullptr && serverVersion > 0) {
            status = 0;  // what the server said is known: the verify proves the files and repairs
        }
    }
    if (status == 0 && then != Then::Nothing) {
        int fullCheck = 0, checkOnly = 0;
        if (const std::string* text = options.Get("--full")) fullCheck = *text == "1";
        if (const std::string* text = options.Get("--check-only")) checkOnly = *text == "1";
        const char* what = then == Then::Patch ? "patch" : "verify";
        const int phaseStarted = then == Then::Patch ? api.startPatch(handle, 0)
                                                     : api.startVerify(handle, fullCheck, checkOnly);
        result = phaseStarted;
        if (phaseStarted == kQVUpdaterOk) {
            const int waited = WaitWithProgress(api, handle, result, then == Then::Patch);
            if (waited != kQVUpdaterOk) {
                result = waited;
            }
        }
        if (api.getGlobalVersion != nullptr) {
            api.getGlobalVersion(handle, &localVersion, &serverVersion);
        }
        if (result == kQVUpdaterOk) {
            if (api.method != 0) {
                std::printf("%s done\n", what);
            } else {
                std::printf("%s done: local version %d\n", what, localVersion);
            }
            PrintNoteLine(api, handle);
        } else if (result == kQVUpdaterVerifyDifference && then == Then::Verify) {
            std::printf("verify: the installation differs from the release\n");
            status = 3;
        } else {
            PrintFailure(api, handle, what, result);
            status = 1;
        }
    }
    api.destroy(handle);
    return status;
}

int RunCheck(const UpdaterApi& api, const Options& options) { return RunPhases(api, options, Then::Nothing); }
int RunPatch(const UpdaterApi& api, const Options& options) { return RunPhases(api, options, Then::Patch); }
int RunVerify(const UpdaterApi& api, const Options& options) { return RunPhases(api, options, Then::Verify); }

struct Subcommand {
    const char* name;
    const char* usage;
    int (*run)(const UpdaterApi& api, const Options& options);
};

const Subcommand kSubcommands[] = {
    {"check", "--game GAME --dir INSTALL_FOLDER --server HOST[:PORT] [--levels COUNT] [--method 2|4|5]",
     RunCheck},
    {"patch",
     "--game GAME --dir INSTALL_FOLDER --server HOST[:PORT] [--levels COUNT] [--http-limit B/s] "
     "[--method 2|4|5]",
     RunPatch},
    {"verify",
     "--game GAME --dir INSTALL_FOLDER --server HOST[:PORT] [--levels COUNT] [--full 0|1] "
     "[--check-only 0|1] [--method 2|4|5]",
     RunVerify},
};

void Usage() {
    std::fprintf(stderr, "usage:\n");
    for (const Subcommand& s : kSubcommands) {
        std::fprintf(stderr, "  qvupdate %s %s\n", s.name, s.usage);
    }
    PrintMoreUsage();
}

}  // namespace

int main(int argc, char** argv) {
    // Updates may accept peers: room for their connections (PeerNetworkLimits).
    qv::RaiseDescriptorLimit();
    if (argc < 2) {
        Usage();
        return 2;
    }
    const Subcommand* command = nullptr;
    for (const Subcommand& s : kSubcommands) {
        if (std::strcmp(argv[1], s.name) == 0) {
            command = &s;
        }
    }
    if (command == nullptr) {
        const int more = RunMoreCommand(argc, argv);
        if (more >= 0) {
            return more;
        }
        std::fprintf(stderr, "unknown command: %s\n", argv[1]);
        Usage();
        return 2;
    }
    Options options;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "expected --name VALUE at: %s\n", argv[i]);
            Usage();
            return 2;
        }
        options.values[argv[i]] = argv[i + 1];
        ++i;
    }

    UpdaterApi api;
    if (const std::string* text = options.Get("--method")) {
        if (*text != "2" && *text != "4" && *text != "5") {
            std::fprintf(stderr, "--method takes 2, 4 or 5\n");
            return 2;
        }
        api.method = std::atoi(text->c_str());
    }
    std::string error;
    auto library = qv::LoadedLibrary::Load(
        qv::ExecutableFolder(), api.method != 0 ? "QVUpdaterWrapper.dll" : "QVUpdater.dll", error);
    if (!library) {
        std::fprintf(stderr, "cannot load the updater library: %s\n", error.c_str());
        return 2;
    }
    if (!api.Bind(*library, error)) {
        std::fprintf(stderr, "cannot bind the updater library: %s\n", error.c_str());
        return 2;
    }
    return command->run(api, options);
}
