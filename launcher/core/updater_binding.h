// Run-time binding of an updater library. The launcher is never linked against an updater:
// the check state loads one of two libraries chosen by the update server's update-method
// code and binds its exported functions by name into one process-wide table. Everything
// else in the launcher calls the updater through the bound:: functions below, which pass the
// process's one updater handle and fall back to UpdaterNotBound() (error 3/6, result -1)
// when an entry point is not bound, so an unbound updater never crashes the launcher.
//
//   code 6        "QVUpdater.dll"        -> QVUpdater.so beside the program, all 35 functions
//   code 2, 4, 5  "QVUpdaterWrapper.dll" -> QVUpdaterWrapper.so, the first 23 functions
//   other codes   the library already loaded stays in use
//
// A library is opened once (absolute path, RTLD_NOW | RTLD_LOCAL) and reused by every later
// bind of the same code; UnloadUpdaterLibrary closes it. The table, the handle and the code
// belong to the user-interface thread; there is no lock.
#pragma once

#include <cstdint>
#include <string>

#include "updater/qvupdater_api.h"

namespace qv {

// The update server's choice of updater (mUpdateMethodCode of the game-launch answer).
enum UpdateMethod : int {
    kUpdateMethodKeep = 3,        // keep the loaded library
    kUpdateMethodUpdater = 6,     // the updater library
    kUpdateMethodSecondGame = 2,  // the wrapper with the second game's module
    kUpdateMethodFirstGame = 4,   // the wrapper with the first game's module
    kUpdateMethodOutside = 5,     // the wrapper with an outside module
};

// The process-wide update-method code, written by the user interface from the launch answer.
int& UpdateMethodCode();
// The process's one updater handle (null until the check state created the updater).
void*& UpdaterHandle();

// One entry point per exported function, in this field order. All null at program start.
struct UpdaterFunctionTable {
    void* module = nullptr;  // the loaded library, null when none
    decltype(&QVUpdaterCreate) create = nullptr;
    decltype(&QVUpdaterDestroy) destroy = nullptr;
    decltype(&QVUpdaterStartCheck) startCheck = nullptr;
    decltype(&QVUpdaterStartPatch) startPatch = nullptr;
    decltype(&QVUpdaterStartDownload) startDownload = nullptr;
    decltype(&QVUpdaterStartVerify) startVerify = nullptr;
    decltype(&QVUpdaterStartSeed) startSeed = nullptr;
    decltype(&QVUpdaterStop) stop = nullptr;
    decltype(&QVUpdaterIsCompleted) isCompleted = nullptr;
    decltype(&QVUpdaterCheckUpdate) checkUpdate = nullptr;
    decltype(&QVUpdaterGetUpdateSize) getUpdateSize = nullptr;
    decltype(&QVUpdaterGetFileList) getFileList = nullptr;
    decltype(&QVUpdaterClearFileList) clearFileList = nullptr;
    decltype(&QVUpdaterGetPeerList) getPeerList = nullptr;
    decltype(&QVUpdaterClearPeerList) clearPeerList = nullptr;
    decltype(&QVUpdaterSetUploadBandwidthLimit) setUploadBandwidthLimit = nullptr;
    decltype(&QVUpdaterSetDownloadBandwidthLimit) setDownloadBandwidthLimit = nullptr;
    decltype(&QVUpdaterSetHttpDownloadBandwidthLimit) setHttpDownloadBandwidthLimit = nullptr;
    decltype(&QVUpdaterSetUpdateMethodCode) setUpdateMethodCode = nullptr;
    decltype(&QVUpdaterGetStatus) getStatus = nullptr;
    decltype(&QVUpdaterGetErrorLog) getErrorLog = nullptr;
    decltype(&QVUpdaterGetErrorFileName) getErrorFileName = nullptr;
    decltype(&QVUpdaterGetErrorMessage) getErrorMessage = nullptr;
    decltype(&QVUpdaterSelectLangCode) selectLangCode = nullptr;
    decltype(&QVUpdaterDeselectLangCode) deselectLangCode = nullptr;
    decltype(&QVUpdaterSetL10NPathTable) setL10NPathTable = nullptr;
    decltype(&QVUpdaterGetLocalLevel) getLocalLevel = nullptr;
    decltype(&QVUpdaterGetDownloadLevel) getDownloadLevel = nullptr;
    decltype(&QVUpdaterGetForceLevel) getForceLevel = nullptr;
    decltype(&QVUpdaterDownloadNextLevel) downloadNextLevel = nullptr;
    decltype(&QVUpdaterInstallNextLevel) installNextLevel = nullptr;
    decltype(&QVUpdaterGetPatchStatus) getPatchStatus = nullptr;
    decltype(&QVUpdaterGetGlobalVersion) getGlobalVersion = nullptr;
    decltype(&QVUpdaterGetDownloadIndex) getDownloadIndex = nullptr;
    decltype(&QVUpdaterGetUpdateFileCount) getUpdateFileCount = nullptr;

    // Number of entry points that are set (0 to 35).
    int BoundCount() const;
};

constexpr int kUpdaterEntryPoints = 35;
constexpr int kUpdaterCommonEntryPoints = 23;

UpdaterFunctionTable& UpdaterFunctions();

// Loads and binds for the code. True when every required entry point is bound. On failure
// error is "<code>_<errno>" when no library is loaded (the file is missing: 2; it cannot be
// loaded: its errno, else 8) or "<code>_<tag>" for the first missing function (the tag of
// the binding order, e.g. "4_ST", "6_GUFC"); entry points bound before it keep their new
// values, those after it their old ones.
bool BindUpdaterLibrary(std::string& error, int code);
// Module handle and all entry points to null (the library stays loaded).
void ResetUpdaterBindings();
// Closes the loaded libraries and resets the table; nothing when none is loaded.
void UnloadUpdaterLibrary();
// Records error 3/6 (detail CR LF, not shown) and returns -1: the result of every call
// through an unbound entry point.
int UpdaterNotBound();

// The folder the libraries are loaded from: the program's folder unless set (tests).
void SetUpdaterLibraryFolder(const std::string& folder);
std::string UpdaterLibraryFolder();

// Calls through the table with UpdaterHandle() as the first argument. An unbound entry
// point gives UpdaterNotBound() (-1); one returning text gives null then.
namespace bound {
// Creates the updater; on success UpdaterHandle() holds the new handle.
int Create(const QVUpdaterCreateInfo& info);
// Destroys the updater; UpdaterHandle() is null afterwards whenever the call was made.
int Destroy();
int StartCheck();
int StartPatch(int patchMode);
int StartDownload();
int StartVerify(int fullCheck, int checkOnly);
int StartSeed();
int Stop();
int IsCompleted(int* result);
int CheckUpdate(int* needPatch, int* needDownload);
int GetUpdateSize(std::uint64_t* total, std::uint64_t* done);
int GetFileList(QVUpdaterFileList* list);
int ClearFileList(QVUpdaterFileList* list);
int GetPeerList(QVUpdaterPeerList* list);
int ClearPeerList(QVUpdaterPeerList* list);
int SetUploadBandwidthLimit(int bytesPerSecond);
int SetDownloadBandwidthLimit(int bytesPerSecond);
int SetHttpDownloadBandwidthLimit(int bytesPerSecond);
int SetUpdateMethodCode(int code);
int GetStatus(QVUpdaterStatus* status);
const char* GetErrorLog();
const char* GetErrorFileName();
const char* GetErrorMessage();
int SelectLangCode(const char* language);
int DeselectLangCode(const char* language);
int SetL10NPathTable(const char* language, const char* paths);
int GetLocalLevel(int* level);
int GetDownloadLevel(int* level);
int GetForceLevel(int* level);
int DownloadNextLevel();
int InstallNextLevel();
int GetPatchStatus(int* stage);
int GetGlobalVersion(int* local, int* server);
int GetDownloadIndex(int* local, int* server);
int GetUpdateFileCount(int* total, int* done);
}  // namespace bound

}  // namespace qv
