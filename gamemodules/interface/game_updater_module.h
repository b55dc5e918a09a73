// The interface of a game updater module: a shared library that updates one older game and
// is driven by the updater wrapper (QVUpdaterWrapper.so). Both modules of this system
// (VarnethIntUpdater.so for the first game, QVV2Updater.so for the second) export the same
// eight C functions, so the wrapper binds either of them the same way.
//
// Ownership: the caller owns GameUpdaterCreateBlock; it lives only for the call of
// qvCreateUpdater and the module copies what it keeps. The module owns the instance behind
// the handle and the progress record that qvDownloadInfo returns; the caller only reads
// the record, while the module's worker writes it (use GameUpdaterLoad for every read).
//
// Threads: each module runs at most one worker thread, which sends the events of the work
// through the callback. The caller's thread calls the other exports meanwhile. A module
// serves one updater per process.
//
// Texts: the block carries the game id and folder as UTF-16 (char16_t), the server names
// as 8-bit text (ASCII host names or dotted addresses). Status lines and error texts of
// the events are zero-terminated UTF-16.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#ifndef QVGAMEMODULE_EXPORT
#define QVGAMEMODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Receives the module's events. context is the block's m_context, unchanged; type is a
// GameUpdaterEvent; data depends on the type (see below). The modules ignore the result.
typedef int (*GameUpdaterCallback)(void* context, int type, const void* data);

enum GameUpdaterEvent : int {
    kGameUpdaterFinished = 7,         // the work ended successfully; data null
    kGameUpdaterStatusLine = 8,       // data: const char16_t*, at most 259 units + 0
    kGameUpdaterProgress = 9,         // data: const GameUpdaterProgress*
    kGameUpdaterReserved15 = 15,      // accepted by the wrapper, sent by neither module
    kGameUpdaterFailed = 17,          // data: const int32_t*, low 16 bits the error code
    kGameUpdaterReserved18 = 18,      // accepted by the wrapper, sent by neither module
    kGameUpdaterErrorText = 19,       // data: const char16_t*, an error text for the trace
};

// Data of event 9: which counters of the progress record changed. a and b are each
// module's own values; the receiver reads the counters through qvDownloadInfo.
struct GameUpdaterProgress {
    int32_t m_kind;  // 1: the current file's counters; 2: the overall counters
    int32_t m_a;
    int32_t m_b;
};
enum : int32_t { kGameUpdaterProgressFile = 1, kGameUpdaterProgressOverall = 2 };

// Error codes of event 17.
enum GameUpdaterError : int32_t {
    kGameUpdaterErrorInternal = 1,       // the module's own failure (no exception leaves a worker)
    kGameUpdaterErrorConnect = 2,        // the update server could not be connected
    kGameUpdaterErrorWriteFailed = 7,    // a file of the game could not be written (event 19 names it)
    kGameUpdaterErrorLinkRefused = 12,   // a symbolic link not the player's own stood in a write's way
    kGameUpdaterErrorGameMissing = 100,  // the game's files are not there
    kGameUpdaterErrorConnectionLost = 101,  // the connection broke during an exchange
};

// The creation block. The caller zeroes it, fills it and passes it to qvCreateUpdater.
// The field order and the reserved gaps are those of the modules' original record; the
// pointers are 64-bit here, so offsets from m_gameId on are 8 bytes later than there.
struct GameUpdaterCreateBlock {
    int32_t m_header0;              // 0
    int32_t m_header1;              // 1
    void* m_context;                // handed back as the callback's first argument
    GameUpdaterCallback m_callback;
    char16_t m_gameId[128];         // at most 63 units and the terminator
    char16_t m_gameDir[260];        // game folder, with or without a trailing separator
    uint16_t m_serverPort;
    uint8_t m_reserved1[16];
    char m_serverHost[100];         // host name or dotted IPv4 address, at most 99 bytes
    uint8_t m_reserved2[2];
    int32_t m_option;               // never written by the wrapper
    uint8_t m_reserved3[1560];
    char m_serverHost2[100];        // second address, only for an outside module of method 5
};

// The common head of the progress record that qvDownloadInfo returns.
struct GameUpdaterDownloadInfo {
    int32_t m_total;         // units of the current stage
    int32_t m_done;          // units done of m_total
    int64_t m_fileSize;      // bytes of the file now being received
    int64_t m_fileReceived;  // bytes of it received so far
};

// The first game's record: 568 bytes; m_packing becomes 1 when packing begins.
struct VarnethIntDownloadInfo {
    GameUpdaterDownloadInfo m_head;
    uint8_t m_reserved[536];
    int32_t m_packing;
    int32_t m_reserved2;
};

// The second game's record: 560 bytes; m_currentFile is the full path of the file last
// reported in a status line (empty when none).
struct QVV2DownloadInfo {
    GameUpdaterDownloadInfo m_head;
    uint8_t m_reserved[16];
    char16_t m_currentFile[260];
};

// The exports, by name, C calling convention. Handles are opaque.
QVGAMEMODULE_EXPORT void* qvCreateUpdater(const GameUpdaterCreateBlock* block);
QVGAMEMODULE_EXPORT int qvRemoveUpdater(void* handle);
QVGAMEMODULE_EXPORT int qvStartUpdater(void* handle);
QVGAMEMODULE_EXPORT int qvFullCheck(void* handle);
QVGAMEMODULE_EXPORT int qvStopUpdater(void* handle);
QVGAMEMODULE_EXPORT int qvPauseUpdater(void* handle);
QVGAMEMODULE_EXPORT int qvResumeUpdater(void* handle);
QVGAMEMODULE_EXPORT const GameUpdaterDownloadInfo* qvDownloadInfo(void* handle);

typedef void* (*qvCreateUpdaterFn)(const GameUpdaterCreateBlock*);
typedef int (*qvHandleFn)(void*);
typedef const GameUpdaterDownloadInfo* (*qvDownloadInfoFn)(void*);

}  // extern "C"

// The progress record is written by the module's worker and read by the caller without a
// lock; both sides go through these so the access is atomic.
template <typename T>
inline T GameUpdaterLoad(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <typename T>
inline void GameUpdaterStore(T& field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

static_assert(sizeof(void*) == 8, "the record layouts below are those of 64-bit builds");
static_assert(offsetof(GameUpdaterCreateBlock, m_context) == 0x008);
static_assert(offsetof(GameUpdaterCreateBlock, m_callback) == 0x010);
static_assert(offsetof(GameUpdaterCreateBlock, m_gameId) == 0x018);
static_assert(offsetof(GameUpdaterCreateBlock, m_gameDir) == 0x118);
static_assert(offsetof(GameUpdaterCreateBlock, m_serverPort) == 0x320);
static_assert(offsetof(GameUpdaterCreateBlock, m_serverHost) == 0x332);
static_assert(offsetof(GameUpdaterCreateBlock, m_option) == 0x398);
static_assert(offsetof(GameUpdaterCreateBlock, m_serverHost2) == 0x9B4);
static_assert(sizeof(GameUpdaterCreateBlock) == 2584);
static_assert(sizeof(GameUpdaterProgress) == 12);
static_assert(sizeof(GameUpdaterDownloadInfo) == 24);
static_assert(offsetof(GameUpdaterDownloadInfo, m_fileSize) == 8);
static_assert(offsetof(GameUpdaterDownloadInfo, m_fileReceived) == 16);
static_assert(sizeof(VarnethIntDownloadInfo) == 568);
static_assert(offsetof(VarnethIntDownloadInfo, m_packing) == 560);
static_assert(sizeof(QVV2DownloadInfo) == 560);
static_assert(offsetof(QVV2DownloadInfo, m_currentFile) == 40);
