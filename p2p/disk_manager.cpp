#include "p2p/disk_manager.h"

#include <initializer_list>
#include <new>
#include <vector>

#include "p2p/engine_result.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "p2p/torrent_fail.h"
#include "p2p/torrent_session.h"

namespace qv {

namespace {

using namespace engine_result;

}  // namespace

int DiskManager::Start(TorrentSession* session) {
    if (session == nullptr) {
        return kBadArgument;
    }
    m_session = session;
    m_closing.store(false);
    // The ordered worker (checks), the writers and the readers for uploads.
    const struct {
        IoTaskPool& pool;
        std::int32_t concurrency;
        std::int32_t workers;
    } pools[] = {{m_main, 1, 1}, {m_store, 0, kStoreWorkers}, {m_load, 0, kLoadWorkers}};
    for (const auto& p : pools) {
        const int made = p.pool.Create(p.concurrency, p.workers, this);
        if (made != 0) {
            Shutdown();
            return made == 1 ? kPostFailed : kNoMemory;
        }
    }
    return kOk;
}

void DiskManager::Shutdown() {
    m_closing.store(true);
    m_load.Destroy();
    m_store.Destroy();
    m_main.Destroy();
}

int32_t DiskManager::PendingTasks() const {
    int32_t pending = 0;
    for (const IoTaskPool* pool : {&m_main, &m_store, &m_load}) {
        if (pool->queue != nullptr) pending += pool->queue->RunningCount();
    }
    return pending;
}

int DiskManager::Post(int32_t kind, Torrent* torrent, int32_t index, uint8_t* buffer,
                      bool checkStopped) {
    if (torrent == nullptr || buffer == nullptr || index < 0 || index >= torrent->PieceCount()) {
        return kBadArgument;
    }
    if (checkStopped && torrent->IsStopped()) {
        return kStopped;
    }
    IoTaskQueue* queue = (kind == kStore ? m_store : kind == kLoadForUpload ? m_load : m_main).queue;
    if (queue == nullptr || m_closing.load()) {
        return kPostFailed;
    }
    auto* task = new (std::nothrow) DiskTask{torrent, index, buffer};
    if (task == nullptr) {
        return kNoMemory;
    }
    if (torrent->Acquire() != 0) {
        delete task;
        return kStopped;
    }
    if (queue->Post(kind, task) != 0) {
        torrent->Release();
        delete task;
        return kPostFailed;
    }
    return kOk;
}

int DiskManager::PostLoad(Torrent* torrent, int32_t index, uint8_t* buffer) {
    return Post(kLoadForUpload, torrent, index, buffer, true);
}

int DiskManager::PostStore(Torrent* torrent, int32_t index, uint8_t* buffer) {
    return Post(kStore, torrent, index, buffer, false);
}

int DiskManager::PostVerify(Torrent* torrent, int32_t index, uint8_t* buffer) {
    return Post(kVerify, torrent, index, buffer, true);
}

void DiskManager::OnTask(IoTaskQueue* /*queue*/, int32_t kind, void* data) {
    auto* task = static_cast<DiskTask*>(data);
    if (task == nullptr) {
        return;
    }
    if (task->m_torrent == nullptr) {
        delete task;
        return;
    }
    switch (kind) {
    case kLoadForUpload:
        RunLoad(*task);
        break;
    case kStore:
        RunStore(*task);
        break;
    case kVerify:
        RunVerify(*task);
        break;
    default:
        FailTorrent(task->m_torrent, kBadArgument, nullptr);
        break;
    }
    task->m_torrent->Release();
    delete task;
}

void DiskManager::RunLoad(DiskTask& task) {
    Torrent* torrent = task.m_torrent;
    TorrentUploadQueue* uploads = m_session->GetUploadQueue();
    auto loadFailed = [&]() { return uploads != nullptr ? uploads->PieceLoadFailed(torrent, task.m_index) : 0; };
    TorrentErrorDetail detail;
    int rc = torrent->ReadPieceFile(task.m_index, task.m_buffer, &detail);
    if (rc != kOk && rc != kNotPresent) {
        int reported = loadFailed();
        if (reported != kOk) {
            FailTorrent(torrent, reported, nullptr);
            return;
        }
    }
    // Each reader keeps its list: a load makes no allocation of its own.
    thread_local std::vector<FileState> states;
    states.clear();
    if (rc != kOk) {
        detail.m_text.clear();
        rc = torrent->ReadPiece(task.m_index, task.m_buffer, &detail, &states);
        if (rc != kOk) {
            int reported = loadFailed();
            if (reported != kOk) {
                FailTorrent(torrent, reported, nullptr);
            }
            return;
        }
    }
    // A piece that passed its check in this session is served unhashed while every file it
    // spans is as it was then; a piece file, or a file changed since, is checked again.
    int32_t match = 0;
    if (torrent->Checked().Unchanged(task.m_index, states)) {
        match = 1;
    } else {
        rc = torrent->CheckPieceHash(task.m_index, task.m_buffer, &match);
        if (rc == kOk && match != 0 && !states.empty()) {
            torrent->Checked().Passed(task.m_index, states);
        }
    }
    int result = kOk;
    if (rc != kOk) {
        result = loadFailed();
    } else if (match != 0) {
        result = uploads != nullptr ? uploads->PieceLoaded(torrent, task.m_index) : kOk;
        if (result != kOk) {
            result = loadFailed();
        }
    } else {
        result = loadFailed();
        if (result == kOk) {
            result = torrent->MarkPieceMissing(task.m_index);
        }
    }
    if (result != kOk) {
        FailTorrent(torrent, result, nullptr);
    }
}

void DiskManager::RunStore(DiskTask& task) {
    Torrent* torrent = task.m_torrent;
    TorrentErrorDetail detail;
    int rc = torrent->WritePiece(task.m_index, task.m_buffer, &detail);
    if (rc == kOk) {
        // A file is flushed once, after its last piece is written, in a batch with others;
        // the piece that leaves no byte to download counts as present only after every
        // file's flush, so the bytes left reach 0 only when every file is on disk.
        rc = torrent->SyncCompletedFiles(task.m_index, &detail);
    }
    if (rc != kOk) {
        FailTorrent(torrent, rc, &detail);
        return;
    }
    rc = torrent->MarkStoredPiecePresent(task.m_index, &detail);
    if (rc != kOk) {
        // A failed flush names its file; a have-map failure has no detail.
        FailTorrent(torrent, rc, detail.m_text.empty() ? nullptr : &detail);
        return;
    }
    TorrentScheduler* scheduler = m_session->GetScheduler();
    rc = scheduler != nullptr ? scheduler->PieceWritten(torrent, task.m_index) : kOk;
    if (rc != kOk) {
        FailTorrent(torrent, rc, nullptr);
        return;
    }
    // The hold the queued piece took when it went to the scheduler.
    torrent->Release();
    if (TorrentPeerNetwork* network = m_session->GetPeerNetwork()) {
        network->BroadcastHave(torrent, task.m_index);
    }
}

void DiskManager::RunVerify(DiskTask& task) {
    Torrent* torrent = task.m_torrent;
    TorrentErrorDetail detail;
    int rc = torrent->VerifyPiece(task.m_index, task.m_buffer, &detail);
    if (rc != kOk) {
        delete[] task.m_buffer;
        torrent->VerifyPassDone();
        FailTorrent(torrent, rc, &detail);
    }
}

}  // namespace qv
