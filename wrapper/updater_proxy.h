// UpdaterProxy: the object behind a handle of the updater wrapper. It offers the updater
// library's exported interface for the older games (update-method codes 2, 4 and 5) by
// driving a game updater module (gamemodules/interface/game_updater_module.h): a check run
// binds the module chosen by the method code (for code 5 after asking the update server
// over the older protocol), and patch and verify runs create, start and poll the module,
// turning its events into the progress counters, the file list and the error trace.
//
// Threads: the exported functions run on the caller's thread, one at a time. Each run has
// a worker thread of its own; the module calls OnGameUpdaterEvent on its own thread. The
// progress counters and the file list each have a lock, never held together; the stop and
// done flags are atomics. Destroy stops the worker and joins it before anything is freed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gamemodules/interface/game_updater_binding.h"
#include "gamemodules/interface/game_updater_module.h"
#include "platform/files.h"
#include "platform/library_loader.h"
#include "updater/folder_lock.h"
#include "updater/error_trace.h"
#include "updater/qvupdater_api.h"
#include "wrapper/game_info_query.h"

namespace qv::wrapper {

// Room of the texts the module's creation block carries.
inline constexpr size_t kBlockGameIdUnits = 63;
inline constexpr size_t kBlockGameDirUnits = 259;
inline constexpr size_t kBlockHostBytes = 99;

// The settings file beside the wrapper library: limits of the update-server exchange.
//   [UpdateServer] ConnectTimeoutMs, AnswerTimeoutMs, SendTimeoutMs, ReceiveTimeoutMs
inline constexpr const char* kWrapperSettingsFile = "QVUpdaterWrapper.ini";

// Module file per update-method code ("X.dll" is "X.so" beside the wrapper library).
const char* ModuleFileForMethod(int methodCode);
// The folder the modules and the settings file are taken from: the wrapper library's own.
std::string WrapperFolder();
// Test seam: modules and settings from another folder, and another module file for a
// code. An empty folder restores the library's folder; an empty name the table's.
void SetModuleFolderForTest(const std::string& folder);
void SetModuleFileForTest(int methodCode, const std::string& dllName);

// Finish-with-error codes of the module turned into the wrapper's result codes.
int MapGameUpdaterError(int moduleCode);

class UpdaterProxy {
public:
    enum class Run { Check, Patch, Verify, Download, Seed };

    // kQVUpdaterOk and the proxy; kQVUpdaterBadArgument for a missing text, a game id that
    // is not a plain name of 1 to 63 bytes, an install folder over 259 UTF-16 units or a
    // server host over 99 bytes; kQVUpdaterNoMemory.
    static int Create(const QVUpdaterCreateInfo* info, UpdaterProxy** out);
    // Stops a running worker, waits for it, empties the list and unloads the module.
    ~UpdaterProxy();

    int SetMethodCode(int code);
    int StartWorker(Run run, int fullCheck);
    int Stop();
    int IsCompleted(int* result);
    int CheckUpdate(int* needPatch, int* needDownload) const;
    int GetUpdateSize(uint64_t* total, uint64_t* done);
    int CopyFileList(QVUpdaterFileList* out);
    static int FreeFileList(QVUpdaterFileList* list);
    const char* ErrorLog();
    const char* ErrorFileName();
    // The failed run's cause in words ("in use by process ...", "the connection to the
    // update server broke ..."), from the poll that reported its end until the next start,
    // stop or poll; empty otherwise.
    const char* ErrorMessage();

    // The module's event callback; context is the proxy.
    static int OnGameUpdaterEvent(void* context, int type, const void* data);

    // Read by tests.
    int MethodCode() const { return m_methodCode; }
    uint16_t ServerPort() const { return m_serverPort; }
    const std::string& ServerHost() const { return m_serverHost; }
    const std::string& RepositoryAddress() const { return m_repositoryAddress; }
    int ServerGlobalVersion() const { return m_serverGlobalVersion; }
    bool ModuleBound() const { return m_module != nullptr; }
    const QueryLimits& Limits() const { return m_limits; }
    void SetLimitsForTest(const QueryLimits& limits) { m_limits = limits; }

private:
    UpdaterProxy() = default;
    void ClearMessage();
    // Takes the install folder's lock for a run that lets the module change it, by the one
    // rule of LockGameFolder: kQVUpdaterOk (also where the file system refuses locks: taken
    // says so), kQVUpdaterSharingViolation (another process holds it past the wait; the
    // message names it), kQVUpdaterStopped, or kQVUpdaterDiskFull / kQVUpdaterCreateFailed
    // with the cause when the lock file cannot be made, opened or replaced: the module
    // does not run. The folder the lock was taken through is held in m_game for the run.
    int LockInstallFolder(FolderLock& lock, GameFolderLock& taken);
    // A module's text with the held folder's path (m_heldPath) put back as the folder's own
    // path, so the player reads the name he gave.
    std::string ShownPath(std::string text) const;
    // Puts what the lock rule decided on the trace (LCK and its detail, the lock file) and
    // into the message.
    void SayLock(const GameFolderLock& taken);

    void WorkerMain(Run run);
    int RunCheck();
    int RunModule(bool verify);
    int RunSeed();
    void ReadVersionInfo();
    int QueryGameInfo();
    int QueryVersionInfo();
    int BindGameUpdater();
    int CreateGameUpdater();
    void UnbindGameUpdater();
    void ResetFileList();
    // Sleeps up to 100 ms or until an event or a stop wakes it.
    void Nap();
    void Wake();
    bool Stopping() const { return m_stopFlag.load() != 0; }

    int OnStatusLine(const char16_t* text);
    int OnProgress(const GameUpdaterProgress* progress);
    int OnErrorText(const char16_t* text);
    void OnFinished(int code);

    std::string m_gameId;
    std::string m_installDir;
    // The install folder a patch or verify took its lock through, for the run. The module is
    // given its held path (Folder::HeldPath, a path through this very descriptor) instead of
    // m_installDir, so whatever is put at the folder's name during the run, the module reads
    // and writes the folder locked. m_heldPath is set before the module is made and cleared
    // after it is removed (its events read it).
    Folder m_game;
    std::string m_heldPath;
    std::string m_serverHost;
    uint16_t m_serverPort = kWrapperDefaultPort;
    int m_methodCode = 0;
    std::string m_repositoryAddress;  // empty until the server named it (method 5)
    std::string m_updateServerAddress2;
    bool m_addressesKnown = false;
    std::atomic<int> m_stopFlag{0};
    std::thread m_worker;
    std::atomic<bool> m_workerRunning{false};
    bool m_workerStarted = false;
    std::atomic<int> m_result{0};
    int m_currentVersion = 0;
    int m_separateStatus = 0;
    int m_forwarding = 0;
    int m_serverGlobalVersion = 0;
    int m_serverStepNo = 0;
    int m_fullCheck = 0;
    std::atomic<int> m_doneFlag{0};
    std::atomic<int> m_gameUpdaterError{0};
    ErrorTrace m_errorTrace;
    std::mutex m_progressLock;
    uint64_t m_progressTotal = 0;
    uint64_t m_progressDone = 0;
    std::mutex m_fileListLock;
    std::vector<QVUpdaterFileInfo> m_fileList;  // m_path owned (malloc)
    std::unique_ptr<LoadedLibrary> m_module;
    GameUpdaterBinding m_binding;
    std::atomic<void*> m_instance{nullptr};
    QueryLimits m_limits;
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCond;
    std::mutex m_messageLock;
    // What QVUpdaterGetErrorMessage gives: cleared by every start, stop and poll; the poll
    // that reports a run's end sets it to what the run had to say (m_runMessage, written by
    // the worker): a failure's cause, or that it ran without the lock.
    std::string m_message;
    std::string m_runMessage;
    std::array<char, 1024> m_errorLogOut{};
    std::array<char, 256> m_messageOut{};
    std::array<char, 4096> m_errorFileOut{};
};

}  // namespace qv::wrapper
