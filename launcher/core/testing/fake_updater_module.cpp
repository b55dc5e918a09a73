// A scripted updater module with two personalities, loaded by the updater binding like the
// real ones: built as "QVUpdater.so" it is the updater library (35 exports), built with
// QV_FAKE_WRAPPER as "QVUpdaterWrapper.so" it behaves as the updater wrapper does for the
// launcher: 23 exports, progress in hundredths of a percent, an empty status, a download
// that ends at once and a seed that waits until stopped, method codes 2, 4 and 5 only.
//
// A program that a test starts (the launcher in a window) loads the module itself, so it
// reads what it needs from the environment when it is loaded:
//   QV_FAKE_UPDATER_LOG      every call is appended to this file too, each line after the
//                            loading program's path (a restarted program shows its new path);
//   QV_FAKE_UPDATER_PATCHED  a patch is needed until this file exists; a finished patch
//                            creates it (the patched folder, as the next run finds it).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/core/testing/fake_updater_script.h"
#include "updater/qvupdater_api.h"

// C linkage keeps the names unmangled so they can be looked up as written, and default visibility
// exports them even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Starts all zero: phases are accepted, answer no busy poll and end with success until a test sets
// other values.
qv::FakeUpdaterScript g_script{};
int g_token;
// Only the address matters: it is a unique non-null value that the exports compare against, and
// g_token itself is never read.
void* const kHandle = &g_token;
int g_code = 0;

// The one worker all phases share. exists stays true after a phase ends, so its result can be
// polled again, while running drops to false. ticksLeft counts the busy polls still to come, and a
// negative value means busy until stopped.
struct Worker {
    bool exists = false;
    bool running = false;
    int phase = 0;
    int ticksLeft = 0;
    int ticksDone = 0;
    int result = 0;
} g_worker;

// An empty variable counts as unset, so callers test only for null.
const char* EnvFile(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

[[maybe_unused]] bool FileExists(const char* path) { return ::access(path, F_OK) == 0; }

// Opens and closes the file for each line, so a line is on file as soon as the call is logged and
// a restarted program appends to the same log.
void LogToFile(const char* line) {
    const char* file = EnvFile("QV_FAKE_UPDATER_LOG");
    if (!file) return;
    char exe[PATH_MAX] = "?";
    // readlink writes no terminator, so one byte is held back for it; if the call fails, the path
    // stays "?".
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s %s\n", exe, line);
        std::fclose(f);
    }
}

void LogLine(const char* line) {
    LogToFile(line);
    const int length = static_cast<int>(std::strlen(line));
    // Leaves room for the newline and the terminator. With 8180 bytes used, a line of 10
    // characters still fits (8191 is below 8192) and one of 11 is dropped here, though the log
    // file already has it.
    if (g_script.logLength + length + 1 >= static_cast<int>(sizeof g_script.log)) return;
    std::memcpy(g_script.log + g_script.logLength, line, static_cast<std::size_t>(length));
    g_script.logLength += length;
    g_script.log[g_script.logLength++] = '\n';
    g_script.log[g_script.logLength] = '\0';
}

// Both numbers are passed for every format; printf-style functions ignore surplus arguments, so
// "Stop" and "StartPatch %d" can share this helper.
void Log(const char* format, int a = 0, int b = 0) {
    char line[128];
    std::snprintf(line, sizeof line, format, a, b);
    LogLine(line);
}

// Common path of the Start exports. The refusals come before g_worker is replaced, so a refused
// start leaves the running phase or the last result as it was.
int StartPhase(int phase, void* handle) {
    if (handle != kHandle) return kQVUpdaterBadArgument;
    if (g_worker.running) return kQVUpdaterBusy;
    if (g_script.startResult[phase] != kQVUpdaterOk) return g_script.startResult[phase];
    int ticks = g_script.phaseTicks[phase];
#ifdef QV_FAKE_WRAPPER
    // These two override the script's phaseTicks: the download ends at the first poll, and the
    // seed stays busy until Stop.
    if (phase == qv::kFakeDownload) ticks = 0;
    if (phase == qv::kFakeSeed) ticks = -1;
#endif
    // The result is copied now, so changing phaseResult later affects only the next start.
    g_worker = Worker{true, true, phase, ticks, 0, g_script.phaseResult[phase]};
    return kQVUpdaterOk;
}

// Runs once per phase, from the poll that finds no ticks left. Only a successful phase changes the
// script's levels or patch need; a stopped or failed one leaves them alone.
void Finish() {
    g_worker.running = false;
    if (g_worker.result != kQVUpdaterOk) return;
    if (g_worker.phase == qv::kFakeLevelDownload) {
        // A download level of 0 means nothing is downloaded yet, so counting starts from the
        // installed level: with localLevel 2 the first download gives 3 and the next one 4.
        g_script.downloadLevel = (g_script.downloadLevel == 0 ? g_script.localLevel : g_script.downloadLevel) + 1;
    } else if (g_worker.phase == qv::kFakeLevelInstall) {
        // Installs everything downloaded in one step: local 2 with download 4 becomes local 4 with
        // download 0.
        g_script.localLevel = g_script.downloadLevel;
        g_script.downloadLevel = 0;
    } else if (g_worker.phase == qv::kFakePatch) {
        g_script.needPatch = 0;
        if (const char* mark = EnvFile("QV_FAKE_UPDATER_PATCHED")) {
            // Only the file's existence counts, so it is created empty.
            if (FILE* f = std::fopen(mark, "w")) std::fclose(f);
        }
    }
}

}  // namespace

FAKE_EXPORT qv::FakeUpdaterScript* QVFakeUpdaterScript() {
#ifdef QV_FAKE_WRAPPER
    g_script.wrapper = 1;
#endif
    return &g_script;
}

// Back to a fresh module (tests call it through the script's owner).
FAKE_EXPORT void QVFakeUpdaterReset() {
    g_script = qv::FakeUpdaterScript{};
    g_worker = Worker{};
    g_code = 0;
    // The fresh script has wrapper 0, so this call sets the personality mark again.
    QVFakeUpdaterScript();
}

FAKE_EXPORT int QVUpdaterCreate(const QVUpdaterCreateInfo* info, void** handle) {
    // Logged before the arguments are checked, so refused calls appear as well; -9 stands for a
    // null info.
    Log("Create %d %d", info ? info->m_levelEnabled : -9, info ? static_cast<int>(info->m_levelCount) : -9);
    if (!info || !handle) return kQVUpdaterBadArgument;
    if (g_script.createResult != kQVUpdaterOk) return g_script.createResult;
    *handle = kHandle;
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterDestroy(void* handle) {
    Log("Destroy");
    // Only the worker is dropped. The script and its log survive, so a test can still read them
    // after the binding has destroyed its handle.
    g_worker = Worker{};
    return handle == kHandle ? kQVUpdaterOk : kQVUpdaterBadArgument;
}
FAKE_EXPORT int QVUpdaterStartCheck(void* handle) {
    Log("StartCheck");
    return StartPhase(qv::kFakeCheck, handle);
}
FAKE_EXPORT int QVUpdaterStartPatch(void* handle, int mode) {
    Log("StartPatch %d", mode);
    return StartPhase(qv::kFakePatch, handle);
}
FAKE_EXPORT int QVUpdaterStartDownload(void* handle) {
    Log("StartDownload");
    return StartPhase(qv::kFakeDownload, handle);
}
FAKE_EXPORT int QVUpdaterStartVerify(void* handle, int full, int checkOnly) {
    Log("StartVerify %d %d", full, checkOnly);
    return StartPhase(qv::kFakeVerify, handle);
}
FAKE_EXPORT int QVUpdaterStartSeed(void* handle) {
    Log("StartSeed");
    return StartPhase(qv::kFakeSeed, handle);
}
// Stopping is not immediate: with ticksLeft at 1 the next poll still answers busy, and the one
// after it delivers kQVUpdaterStopped. This also ends a seed whose count was -1. A phase that has
// already finished answers kQVUpdaterNoWorker.
FAKE_EXPORT int QVUpdaterStop(void* handle) {
    Log("Stop");
    if (handle != kHandle) return kQVUpdaterBadArgument;
    if (!g_worker.exists || !g_worker.running) return kQVUpdaterNoWorker;
    if (g_script.stopResult != kQVUpdaterOk) return g_script.stopResult;
    g_worker.result = kQVUpdaterStopped;
    g_worker.ticksLeft = 1;
    return kQVUpdaterOk;
}
// Polling is what drives the worker; no time or thread is involved. With phaseTicks 2, two polls
// answer busy and the third finishes the phase and writes the result; later polls return that
// result again. Polls are not logged.
FAKE_EXPORT int QVUpdaterIsCompleted(void* handle, int* result) {
    if (handle != kHandle || !result) return kQVUpdaterBadArgument;
    if (!g_worker.exists) return kQVUpdaterNoWorker;
    if (g_worker.running) {
        if (g_worker.ticksLeft != 0) {
            // A count of -1 is never lowered, so it cannot reach 0 without a Stop.
            if (g_worker.ticksLeft > 0) --g_worker.ticksLeft;
            ++g_worker.ticksDone;
            return kQVUpdaterBusy;
        }
        Finish();
    }
    *result = g_worker.result;
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterCheckUpdate(void* handle, int* patch, int* download) {
    Log("CheckUpdate");
    if (handle != kHandle || !patch || !download) return kQVUpdaterBadArgument;
#ifdef QV_FAKE_WRAPPER
    *patch = g_code == 5 ? g_script.needPatch : 0;
    *download = 0;
#else
    // When the variable is set, the file alone decides and overwrites the scripted needPatch;
    // otherwise the script's value stands.
    if (const char* mark = EnvFile("QV_FAKE_UPDATER_PATCHED")) g_script.needPatch = FileExists(mark) ? 0 : 1;
    *patch = g_script.needPatch;
    *download = g_script.needDownload;
#endif
    return g_script.checkUpdateResult;
}
FAKE_EXPORT int QVUpdaterGetUpdateSize(void* handle, uint64_t* total, uint64_t* done) {
    if (handle != kHandle || !total || !done) return kQVUpdaterBadArgument;
    const uint64_t ticks = static_cast<uint64_t>(g_worker.ticksDone);
    // A negative ticksLeft adds nothing, so an endless phase reports a total equal to its done
    // count. For 4 ticks after one poll the library answers 1 of 4 and the wrapper 100 + 9900 * 1
    // / 4 = 2575 of 10000; with no ticks at all the wrapper answers 100 without dividing.
    const uint64_t all = static_cast<uint64_t>(g_worker.ticksDone + (g_worker.ticksLeft > 0 ? g_worker.ticksLeft : 0));
#ifdef QV_FAKE_WRAPPER
    *total = 10000;
    *done = all == 0 ? 100 : 100 + 9900 * ticks / all;
#else
    *total = all;
    *done = ticks;
#endif
    return kQVUpdaterOk;
}
// The list calls succeed without touching the caller's structure.
FAKE_EXPORT int QVUpdaterGetFileList(void*, QVUpdaterFileList*) { return kQVUpdaterOk; }
FAKE_EXPORT int QVUpdaterClearFileList(void*, QVUpdaterFileList*) { return kQVUpdaterOk; }
FAKE_EXPORT int QVUpdaterGetPeerList(void*, QVUpdaterPeerList*) { return kQVUpdaterOk; }
FAKE_EXPORT int QVUpdaterClearPeerList(void*, QVUpdaterPeerList*) { return kQVUpdaterOk; }
FAKE_EXPORT int QVUpdaterSetUploadBandwidthLimit(void*, int limit) {
    Log("SetUploadBandwidthLimit %d", limit);
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterSetDownloadBandwidthLimit(void*, int limit) {
    Log("SetDownloadBandwidthLimit %d", limit);
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterSetHttpDownloadBandwidthLimit(void*, int limit) {
    Log("SetHttpDownloadBandwidthLimit %d", limit);
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterSetUpdateMethodCode(void* handle, int code) {
    Log("SetUpdateMethodCode %d", code);
#ifdef QV_FAKE_WRAPPER
    // A refused code leaves the earlier g_code in force, which the wrapper's CheckUpdate reads: it
    // reports a patch only under code 5.
    if (handle != kHandle || (code != 2 && code != 4 && code != 5)) return kQVUpdaterBadArgument;
#else
    if (handle != kHandle) return kQVUpdaterBadArgument;
#endif
    g_code = code;
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterGetStatus(void*, QVUpdaterStatus* status) {
    if (!status) return kQVUpdaterBadArgument;
    *status = QVUpdaterStatus{};
#ifndef QV_FAKE_WRAPPER
    status->m_downloaded = g_script.statusDownloaded;
#endif
    return kQVUpdaterOk;
}
// The three error texts are literals inside the module: the caller must not free them, and they
// last only while it stays loaded.
FAKE_EXPORT const char* QVUpdaterGetErrorLog(void*) { return "fake error log"; }
FAKE_EXPORT const char* QVUpdaterGetErrorFileName(void*) { return "fake/file.bin"; }
FAKE_EXPORT const char* QVUpdaterGetErrorMessage(void*) { return "fake error message"; }

#ifndef QV_FAKE_WRAPPER
// From here to the end the exports exist only in the library build. A null text is logged as
// "(null)", and a line is cut at 255 characters.
void LogText(const char* name, const char* a, const char* b = "") {
    char line[256];
    std::snprintf(line, sizeof line, "%s %s %s", name, a ? a : "(null)", b ? b : "(null)");
    LogLine(line);
}
FAKE_EXPORT int QVUpdaterSelectLangCode(void*, const char* language) {
    LogText("SelectLangCode", language);
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterDeselectLangCode(void*, const char* language) {
    LogText("DeselectLangCode", language);
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterSetL10NPathTable(void*, const char* language, const char* paths) {
    LogText("SetL10NPathTable", language, paths);
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterGetLocalLevel(void*, int* level) {
    *level = g_script.localLevel;
    // The level is written whatever the scripted result says, so a test can pair a value with an
    // error code.
    return g_script.levelQueryResult;
}
FAKE_EXPORT int QVUpdaterGetDownloadLevel(void*, int* level) {
    *level = g_script.downloadLevel;
    return g_script.levelQueryResult;
}
FAKE_EXPORT int QVUpdaterGetForceLevel(void*, int* level) {
    *level = 0;
    return g_script.levelQueryResult;
}
// Level phases use the same worker as the others, so they answer busy while a patch or
// verification runs.
FAKE_EXPORT int QVUpdaterDownloadNextLevel(void* handle) {
    Log("DownloadNextLevel");
    return StartPhase(qv::kFakeLevelDownload, handle);
}
FAKE_EXPORT int QVUpdaterInstallNextLevel(void* handle) {
    Log("InstallNextLevel");
    return StartPhase(qv::kFakeLevelInstall, handle);
}
FAKE_EXPORT int QVUpdaterGetPatchStatus(void*, int* stage) {
    *stage = 1;
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterGetGlobalVersion(void*, int* local, int* server) {
    *local = 1;
    *server = 3;
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterGetDownloadIndex(void*, int* local, int* server) {
    *local = 0;
    *server = 0;
    return kQVUpdaterOk;
}
FAKE_EXPORT int QVUpdaterGetUpdateFileCount(void*, int* total, int* done) {
    *total = 10;
    *done = g_worker.ticksDone;
    return kQVUpdaterOk;
}
#endif
