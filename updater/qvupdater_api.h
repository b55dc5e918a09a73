// The exported interface of the updater library QVUpdater.so, as the launcher binds it by
// name: 35 C functions on an opaque handle, their result codes, and the records that cross
// the library boundary. Texts are UTF-8, zero-terminated.
//
// Ownership: the caller owns QVUpdaterCreateInfo (read once, not kept), QVUpdaterStatus
// and the two list records; the library owns every list entry, entry text and entry
// array it fills, and frees them only through the matching clear function of the same
// library. The three error texts belong to the handle and stay valid until the next start
// function or QVUpdaterDestroy of that handle.
//
// Threads: all functions are meant for one caller thread; the long work runs on one
// worker thread per handle, which the start functions start and the caller polls.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef QVUPDATER_EXPORT
#define QVUPDATER_EXPORT __attribute__((visibility("default")))
#endif

// Result codes of the exports and of the phases (the value QVUpdaterIsCompleted reports).
enum QVUpdaterResultCode : int {
    kQVUpdaterOk = 0,
    kQVUpdaterBadArgument = 1,        // null handle, null or invalid argument
    kQVUpdaterNoMemory = 2,
    kQVUpdaterNoComponent = 3,        // a component is missing or could not start
    kQVUpdaterNoWorker = 4,           // no worker thread, or it has already ended
    kQVUpdaterBusy = 5,               // a worker of this handle still runs
    kQVUpdaterStopped = 6,            // the phase ended because the caller asked it to
    kQVUpdaterThreadFailure = 7,      // thread start or wait failed; levels not enabled
    kQVUpdaterNetwork = 8,            // peer-to-peer network failure
    kQVUpdaterConnectFailed = 9,      // the update server could not be reached
    kQVUpdaterRequestFailed = 10,     // an update-server request failed in the client
    kQVUpdaterAnswerRefused = 11,     // an answer or a manifest that does not hold up
    kQVUpdaterServerBusy = 12,        // the update server answered with result 2
    kQVUpdaterDiskFull = 13,
    kQVUpdaterCreateFailed = 14,      // a folder or target file could not be created
    kQVUpdaterOpenFailed = 15,
    kQVUpdaterReadFailed = 16,
    kQVUpdaterWriteFailed = 17,       // attribute, write, delete or move failed
    kQVUpdaterFetchFailed = 18,
    kQVUpdaterPackCorrupt = 19,
    kQVUpdaterDeltaFailed = 20,
    kQVUpdaterFileMissing = 21,
    kQVUpdaterSizeMismatch = 22,
    kQVUpdaterDigestMismatch = 23,
    kQVUpdaterSharingViolation = 24,
    kQVUpdaterTorrentRefused = 25,
    kQVUpdaterVerifyDifference = 99,  // a check-only verify found a difference
};

extern "C" {

struct QVUpdaterCreateInfo {
    const char* m_gameId;        // names the state files and every repository path; required
    const char* m_installDir;    // install folder of the game; required
    const char* m_updateServer;  // "host" or "host:port"; required
    int32_t m_p2pPort;           // low 16 bits: peer-to-peer listen port
    int32_t m_allowIncoming;     // the user's consent to peer-to-peer transfer
    int32_t m_levelEnabled;      // non-zero: the game is installed in content levels
    uint32_t m_levelCount;       // must be non-zero when m_levelEnabled is set
};

struct QVUpdaterStatus {
    uint64_t m_downloaded;       // bytes received for the phase's torrents (peers and web seeds)
    uint64_t m_uploaded;         // bytes sent to peers
    int32_t m_downloadRate;      // bytes per second
    int32_t m_uploadRate;        // bytes per second
    uint64_t m_httpDownloaded;   // the part of m_downloaded that came from web seeds
    int32_t m_httpDownloadRate;  // bytes per second
    int32_t m_reserved;          // always 0
};

struct QVUpdaterFileInfo {
    char* m_path;                // "$Patch$/<version>/<torrent name>/<path in torrent>"
    int32_t m_reserved;
    uint64_t m_size;             // file size
    uint64_t m_done;             // bytes already present
    int32_t m_extra;             // number of pieces the file spans
};

struct QVUpdaterFileList {
    int32_t m_count;
    QVUpdaterFileInfo** m_items;  // m_count entry pointers; null when m_count is 0
};

struct QVUpdaterPeerInfo {
    char* m_address;             // "a.b.c.d:port"
    int32_t m_reserved;
    uint64_t m_downloaded;       // bytes received from this peer
    uint64_t m_uploaded;         // bytes sent to this peer
    int32_t m_rateA;             // receive rate from this peer, bytes per second
    int32_t m_rateB;             // send rate to this peer, bytes per second
};

struct QVUpdaterPeerList {
    int32_t m_count;
    QVUpdaterPeerInfo** m_items;  // m_count entry pointers; null when m_count is 0
};

QVUPDATER_EXPORT int QVUpdaterCreate(const QVUpdaterCreateInfo* info, void** handle);
QVUPDATER_EXPORT int QVUpdaterDestroy(void* handle);
QVUPDATER_EXPORT int QVUpdaterStartCheck(void* handle);
QVUPDATER_EXPORT int QVUpdaterStartPatch(void* handle, int patchMode);
QVUPDATER_EXPORT int QVUpdaterStartVerify(void* handle, int fullCheck, int checkOnly);
QVUPDATER_EXPORT int QVUpdaterStartDownload(void* handle);
QVUPDATER_EXPORT int QVUpdaterStartSeed(void* handle);
QVUPDATER_EXPORT int QVUpdaterStop(void* handle);
QVUPDATER_EXPORT int QVUpdaterIsCompleted(void* handle, int* result);
QVUPDATER_EXPORT int QVUpdaterCheckUpdate(void* handle, int* needPatch, int* needDownload);
QVUPDATER_EXPORT int QVUpdaterGetUpdateSize(void* handle, uint64_t* total, uint64_t* done);
QVUPDATER_EXPORT int QVUpdaterGetStatus(void* handle, QVUpdaterStatus* status);
QVUPDATER_EXPORT int QVUpdaterGetFileList(void* handle, QVUpdaterFileList* list);
QVUPDATER_EXPORT int QVUpdaterClearFileList(void* handle, QVUpdaterFileList* list);
QVUPDATER_EXPORT int QVUpdaterGetPeerList(void* handle, QVUpdaterPeerList* list);
QVUPDATER_EXPORT int QVUpdaterClearPeerList(void* handle, QVUpdaterPeerList* list);
QVUPDATER_EXPORT int QVUpdaterSetUploadBandwidthLimit(void* handle, int bytesPerSecond);
QVUPDATER_EXPORT int QVUpdaterSetDownloadBandwidthLimit(void* handle, int bytesPerSecond);
QVUPDATER_EXPORT int QVUpdaterSetHttpDownloadBandwidthLimit(void* handle, int bytesPerSecond);
QVUPDATER_EXPORT const char* QVUpdaterGetErrorLog(void* handle);
QVUPDATER_EXPORT const char* QVUpdaterGetErrorFileName(void* handle);
QVUPDATER_EXPORT const char* QVUpdaterGetErrorMessage(void* handle);
QVUPDATER_EXPORT int QVUpdaterSelectLangCode(void* handle, const char* language);
QVUPDATER_EXPORT int QVUpdaterDeselectLangCode(void* handle, const char* language);
QVUPDATER_EXPORT int QVUpdaterSetL10NPathTable(void* handle, const char* language,
                                               const char* paths);
QVUPDATER_EXPORT int QVUpdaterGetLocalLevel(void* handle, int* level);
QVUPDATER_EXPORT int QVUpdaterGetDownloadLevel(void* handle, int* level);
QVUPDATER_EXPORT int QVUpdaterDownloadNextLevel(void* handle);
QVUPDATER_EXPORT int QVUpdaterInstallNextLevel(void* handle);
QVUPDATER_EXPORT int QVUpdaterGetForceLevel(void* handle, int* level);
QVUPDATER_EXPORT int QVUpdaterGetPatchStatus(void* handle, int* stage);
QVUPDATER_EXPORT int QVUpdaterGetGlobalVersion(void* handle, int* local, int* server);
QVUPDATER_EXPORT int QVUpdaterGetDownloadIndex(void* handle, int* local, int* server);
QVUPDATER_EXPORT int QVUpdaterGetUpdateFileCount(void* handle, int* total, int* done);
QVUPDATER_EXPORT int QVUpdaterSetUpdateMethodCode(void* handle, int code);

}  // extern "C"

// The layout on 64-bit Linux is part of the interface: the launcher and the updater
// wrapper are built against this header and may be built apart from the library.
static_assert(sizeof(void*) == 8, "the record layouts below are those of 64-bit builds");
static_assert(sizeof(QVUpdaterCreateInfo) == 40);
static_assert(offsetof(QVUpdaterCreateInfo, m_gameId) == 0);
static_assert(offsetof(QVUpdaterCreateInfo, m_installDir) == 8);
static_assert(offsetof(QVUpdaterCreateInfo, m_updateServer) == 16);
static_assert(offsetof(QVUpdaterCreateInfo, m_p2pPort) == 24);
static_assert(offsetof(QVUpdaterCreateInfo, m_allowIncoming) == 28);
static_assert(offsetof(QVUpdaterCreateInfo, m_levelEnabled) == 32);
static_assert(offsetof(QVUpdaterCreateInfo, m_levelCount) == 36);

static_assert(sizeof(QVUpdaterStatus) == 40);
static_assert(offsetof(QVUpdaterStatus, m_downloaded) == 0);
static_assert(offsetof(QVUpdaterStatus, m_uploaded) == 8);
static_assert(offsetof(QVUpdaterStatus, m_downloadRate) == 16);
static_assert(offsetof(QVUpdaterStatus, m_uploadRate) == 20);
static_assert(offsetof(QVUpdaterStatus, m_httpDownloaded) == 24);
static_assert(offsetof(QVUpdaterStatus, m_httpDownloadRate) == 32);
static_assert(offsetof(QVUpdaterStatus, m_reserved) == 36);

static_assert(sizeof(QVUpdaterFileInfo) == 40);
static_assert(offsetof(QVUpdaterFileInfo, m_path) == 0);
static_assert(offsetof(QVUpdaterFileInfo, m_reserved) == 8);
static_assert(offsetof(QVUpdaterFileInfo, m_size) == 16);
static_assert(offsetof(QVUpdaterFileInfo, m_done) == 24);
static_assert(offsetof(QVUpdaterFileInfo, m_extra) == 32);
static_assert(sizeof(QVUpdaterFileList) == 16);
static_assert(offsetof(QVUpdaterFileList, m_count) == 0);
static_assert(offsetof(QVUpdaterFileList, m_items) == 8);

static_assert(sizeof(QVUpdaterPeerInfo) == 40);
static_assert(offsetof(QVUpdaterPeerInfo, m_address) == 0);
static_assert(offsetof(QVUpdaterPeerInfo, m_reserved) == 8);
static_assert(offsetof(QVUpdaterPeerInfo, m_downloaded) == 16);
static_assert(offsetof(QVUpdaterPeerInfo, m_uploaded) == 24);
static_assert(offsetof(QVUpdaterPeerInfo, m_rateA) == 32);
static_assert(offsetof(QVUpdaterPeerInfo, m_rateB) == 36);
static_assert(sizeof(QVUpdaterPeerList) == 16);
static_assert(offsetof(QVUpdaterPeerList, m_count) == 0);
static_assert(offsetof(QVUpdaterPeerList, m_items) == 8);
