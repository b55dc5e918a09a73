// A fake game updater module for the updater wrapper's tests (and the stand-in for the
// outside module of update-method code 5, "QVUniUpdater2"). It exports the module
// interface of gamemodules/interface/game_updater_module.h and plays a script read at
// creation from "fake_module.ini" in the block's game folder:
//
//   [Module]
//   CreateFails=1            qvCreateUpdater returns null
//   StartResult=N            result of qvStartUpdater (default 0); the worker starts anyway
//   FullCheckResult=N        result of qvFullCheck (default 0)
//   Gate=NAME                the worker waits until the file NAME exists in the game folder
//                            (or a stop), before it sends the events
//   Events=E|E|...           sent in order by the worker:
//       status:TEXT          event 8 with TEXT as UTF-16
//       file:SIZE:RECEIVED   sets the record's file counters, then event 9 {1, 0, 0}
//       overall:TOTAL:DONE   sets the record's overall counters, then event 9 {2, 2, 1}
//       error:TEXT           event 19 with TEXT
//       fail:CODE            event 17 with the code
//       failnull             event 17 with no data
//       finish               event 7
//       raw:TYPE             an event of that type with no data
//   WaitForStop=1            after the events, the worker runs until it is stopped
//
// Every call is appended to "fake_module.log" in the game folder (one line each), with
// the block's fields at creation, so a test sees what the wrapper passed and in which
// order it called.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamemodules/interface/game_updater_module.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text_codec.h"

namespace {

struct Instance {
    GameUpdaterCallback callback = nullptr;
    void* context = nullptr;
    std::string folder;
    qv::IniFile script;
    QVV2DownloadInfo info{};
    std::thread worker;
    std::atomic<bool> stop{false};
};

std::mutex g_logLock;

void Log(const Instance& instance, const std::string& line) {
    std::lock_guard<std::mutex> guard(g_logLock);
    if (FILE* f = std::fopen((instance.folder + "/fake_module.log").c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

void SendText(Instance& instance, int type, const std::string& text) {
    std::u16string wide;
    qv::Utf8ToUtf16(text, wide);
    instance.callback(instance.context, type, wide.c_str());
}

void SendProgress(Instance& instance, int32_t kind, int32_t a, int32_t b) {
    const GameUpdaterProgress progress{kind, a, b};
    instance.callback(instance.context, kGameUpdaterProgress, &progress);
}

bool WaitOrStop(Instance& instance, const std::string& path) {
    while (!instance.stop.load()) {
        if (qv::PathExists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void Work(Instance* instance) {
    const std::string gate = instance->script.GetString("Module", "Gate");
    if (!gate.empty() && !WaitOrStop(*instance, instance->folder + "/" + gate)) {
        Log(*instance, "worker stopped at gate");
        return;
    }
    for (const std::string& event : Split(instance->script.GetString("Module", "Events"), '|')) {
        if (instance->stop.load()) {
            break;
        }
        const std::vector<std::string> f = Split(event, ':');
        const std::string& kind = f[0];
        const std::string rest = event.size() > kind.size() ? event.substr(kind.size() + 1) : "";
        if (kind == "status") {
            SendText(*instance, kGameUpdaterStatusLine, rest);
        } else if (kind == "error") {
            SendText(*instance, kGameUpdaterErrorText, rest);
        } else if (kind == "file" && f.size() == 3) {
            GameUpdaterStore(instance->info.m_head.m_fileSize, std::atoll(f[1].c_str()));
            GameUpdaterStore(instance->info.m_head.m_fileReceived, std::atoll(f[2].c_str()));
            SendProgress(*instance, kGameUpdaterProgressFile, 0, 0);
        } else if (kind == "overall" && f.size() == 3) {
            GameUpdaterStore(instance->info.m_head.m_total, std::atoi(f[1].c_str()));
            GameUpdaterStore(instance->info.m_head.m_done, std::atoi(f[2].c_str()));
            SendProgress(*instance, kGameUpdaterProgressOverall, 2, 1);
        } else if (kind == "fail" && f.size() == 2) {
            const int32_t code = std::atoi(f[1].c_str());
            instance->callback(instance->context, kGameUpdaterFailed, &code);
        } else if (kind == "failnull") {
            instance->callback(instance->context, kGameUpdaterFailed, nullptr);
        } else if (kind == "finish") {
            instance->callback(instance->context, kGameUpdaterFinished, nullptr);
        } else if (kind == "raw" && f.size() == 2) {
            instance->callback(instance->context, std::atoi(f[1].c_str()), nullptr);
        }
    }
    if (instance->script.GetInt("Module", "WaitForStop", 0) != 0) {
        while (!instance->stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    Log(*instance, "worker end");
}

int Start(void* handle, const char* what, const char* resultKey) {
    if (handle == nullptr) {
        return 2;
    }
    auto* instance = static_cast<Instance*>(handle);
    Log(*instance, what);
    const int result = instance->script.GetInt("Module", resultKey, 0);
    // The worker runs whatever the result says, as a module whose start reports a failure
    // may still be at work.
    if (!instance->worker.joinable()) {
        instance->stop.store(false);
        instance->worker = std::thread(Work, instance);
    }
    return result;
}

std::string Narrow(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string Wide(const char16_t* field, size_t units) {
    size_t n = 0;
    while (n < units && field[n] != 0) {
        ++n;
    }
    std::string out;
    qv::Utf16ToUtf8(std::u16string_view(field, n), out);
    return out;
}

}  // namespace

extern "C" {

QVGAMEMODULE_EXPORT void* qvCreateUpdater(const GameUpdaterCreateBlock* block) {
    if (block == nullptr) {
        return nullptr;
    }
    auto* instance = new Instance();
    instance->callback = block->m_callback;
    instance->context = block->m_context;
    instance->folder = Wide(block->m_gameDir, 260);
    instance->script.Load(instance->folder + "/fake_module.ini");
    Log(*instance, "create id=" + Wide(block->m_gameId, 128) + " dir=" + instance->folder +
                       " port=" + std::to_string(block->m_serverPort) + " host=" +
                       Narrow(block->m_serverHost, 100) + " host2=" + Narrow(block->m_serverHost2, 100) +
                       " header=" + std::to_string(block->m_header0) + "," + std::to_string(block->m_header1));
    if (instance->script.GetInt("Module", "CreateFails", 0) != 0) {
        delete instance;
        return nullptr;
    }
    return instance;
}

QVGAMEMODULE_EXPORT int qvStartUpdater(void* handle) { return Start(handle, "start", "StartResult"); }
QVGAMEMODULE_EXPORT int qvFullCheck(void* handle) { return Start(handle, "fullcheck", "FullCheckResult"); }

QVGAMEMODULE_EXPORT int qvStopUpdater(void* handle) {
    if (handle == nullptr) {
        return 2;
    }
    auto* instance = static_cast<Instance*>(handle);
    Log(*instance, "stop");
    instance->stop.store(true);
    return 0;
}

QVGAMEMODULE_EXPORT int qvRemoveUpdater(void* handle) {
    if (handle == nullptr) {
        return 2;
    }
    auto* instance = static_cast<Instance*>(handle);
    instance->stop.store(true);
    if (instance->worker.joinable()) {
        instance->worker.join();
    }
    Log(*instance, "remove");
    delete instance;
    return 0;
}

QVGAMEMODULE_EXPORT int qvPauseUpdater(void* handle) { return handle == nullptr ? 2 : 0; }
QVGAMEMODULE_EXPORT int qvResumeUpdater(void* handle) { return handle == nullptr ? 2 : 0; }

QVGAMEMODULE_EXPORT const GameUpdaterDownloadInfo* qvDownloadInfo(void* handle) {
    return handle == nullptr ? nullptr : &static_cast<Instance*>(handle)->info.m_head;
}

}  // extern "C"
