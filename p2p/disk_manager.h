// All disk work of a session's torrents runs here. Verifications run on one worker thread
// in posting order; stores run on a small pool of writers of their own (kStoreWorkers),
// each writing a different piece, so a slow flush of one file never holds up the pieces
// behind it; loads for upload run on a pool of readers (kLoadWorkers), each reading and
// checking a different piece, so a seeder serving a fast peer keeps several pieces
// loading at once and a load never waits behind a flush. A load skips the hash check of a
// piece that passed it in this session while its files are unchanged (CheckedPieces). A file is flushed once, after the
// store that writes its last piece, in a batch with other complete files; the store that
// leaves no byte to download flushes whatever is still unflushed before it marks its piece.
//
// A posted task holds an activity hold of its torrent until it ends, so a stopped torrent
// is never freed under a running task. A task does not own its buffer: the poster keeps it,
// except that a verification task hands its buffer on to the next piece's verification and
// the last one (or a failing one) frees it.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/socket_engine.h"

namespace qv {

class Torrent;
class TorrentSession;

struct DiskTask {
    Torrent* m_torrent = nullptr;
    int32_t m_index = 0;
    uint8_t* m_buffer = nullptr;  // a piece-length buffer
};

class DiskManager final : public IoTaskQueueHandler {
public:
    enum TaskKind : int32_t {
        kLoadForUpload = 1,
        kStore = 2,
        kVerify = 3,
    };

    static constexpr int32_t kStoreWorkers = 4;
    static constexpr int32_t kLoadWorkers = 4;

    DiskManager() = default;
    ~DiskManager() { Shutdown(); }
    DiskManager(const DiskManager&) = delete;
    DiskManager& operator=(const DiskManager&) = delete;

    // 0; 1 null session; 9 no worker pool; 2 no task queue.
    int Start(TorrentSession* session);
    // Refuses further posts (9), so a verification chain ends at its next piece; waits
    // until no task runs, then ends the queues and their threads. Safe to repeat.
    void Shutdown();

    // 0; 1 bad argument; 6 torrent stopped (or idle); 2 no memory; 9 post failed.
    int PostLoad(Torrent* torrent, int32_t index, uint8_t* buffer);
    int PostStore(Torrent* torrent, int32_t index, uint8_t* buffer);  // no stopped check
    int PostVerify(Torrent* torrent, int32_t index, uint8_t* buffer);
    // Tasks posted and not finished, in all three queues: 0 once every load, store and
    // check posted so far has ended and reported. An owner that drives the engine one step
    // at a time (a fuzz target) waits for it before the next step.
    int32_t PendingTasks() const;

    void OnTask(IoTaskQueue* queue, int32_t kind, void* data) override;

private:
    int Post(int32_t kind, Torrent* torrent, int32_t index, uint8_t* buffer, bool checkStopped);
    void RunLoad(DiskTask& task);
    void RunStore(DiskTask& task);
    void RunVerify(DiskTask& task);

    TorrentSession* m_session = nullptr;
    std::atomic<bool> m_closing{false};
    IoTaskPool m_main;
    IoTaskPool m_store;
    IoTaskPool m_load;
};

}  // namespace qv
