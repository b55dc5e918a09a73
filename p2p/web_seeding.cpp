#include "p2p/web_seeding.h"

#include <cerrno>
#include <new>
#include <string>

#include "net/http_downloader.h"
#include "p2p/download_scheduler.h"
#include "p2p/engine_result.h"
#include "p2p/p2p_session.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "p2p/torrent_fail.h"

namespace qv {

namespace {

using namespace engine_result;

}  // namespace

int WebSeeding::Initialize(P2PSession* session) {
    if (session == nullptr) {
        return kBadArgument;
    }
    m_session = session;
    constexpr std::size_t kRunBytes =
        static_cast<std::size_t>(DownloadScheduler::kMaxRunBlocks) * DownloadScheduler::kBlockSize;
    for (int32_t i = 0; i < kWorkers; ++i) {
        std::unique_ptr<Slot> slot(new (std::nothrow) Slot);
        if (slot) {
            slot->buffer.reset(new (std::nothrow) uint8_t[kRunBytes]);
        }
        if (!slot || !slot->buffer) {
            Destroy();
            return kNoMemory;
        }
        if (slot->http.Initialize() != kHttpOk) {
            Destroy();
            return kInconsistent;
        }
        m_idle.push_back(slot.get());
        m_slots.push_back(std::move(slot));
    }
    const int made = m_workers.Create(0, kWorkers, this);
    if (made != 0) {
        Destroy();
        return made == 1 ? kPostFailed : kNoMemory;
    }
    return kOk;
}

int WebSeeding::Destroy() {
    m_workers.Destroy();
    std::lock_guard<std::mutex> lock(m_poolLock);
    m_idle.clear();
    m_slots.clear();
    return kOk;
}

int WebSeeding::Post(Torrent* torrent, int32_t index, int32_t begin, int32_t length) {
    if (torrent == nullptr || index < 0 || index >= torrent->PieceCount()) {
        return kBadArgument;
    }
    int32_t pieceLength = torrent->PieceLength(index);
    if (pieceLength == 0) {
        return kInconsistent;
    }
    if (begin < 0 || begin >= pieceLength || length < 1 || length > pieceLength - begin ||
        length > DownloadScheduler::kMaxRunBlocks * DownloadScheduler::kBlockSize) {
        return kBadArgument;
    }
    if (torrent->IsStopped()) {
        return kStopped;
    }
    if (m_workers.queue == nullptr) {
        return kPostFailed;
    }
    auto* request = new (std::nothrow) Request{torrent, index, begin, length};
    if (request == nullptr) {
        return kNoMemory;
    }
    if (torrent->Acquire() != 0) {
        delete request;
        return kStopped;
    }
    if (m_workers.queue->Post(kFetchTask, request) != 0) {
        torrent->Release();
        delete request;
        return kPostFailed;
    }
    return kOk;
}

WebSeeding::Slot* WebSeeding::TakeIdle() {
    std::lock_guard<std::mutex> lock(m_poolLock);
    if (m_idle.empty()) {
        return nullptr;
    }
    Slot* slot = m_idle.back();
    m_idle.pop_back();
    return slot;
}

void WebSeeding::ReturnIdle(Slot* slot) {
    std::lock_guard<std::mutex> lock(m_poolLock);
    m_idle.push_back(slot);
}

void WebSeeding::OnTask(IoTaskQueue* /*queue*/, int32_t kind, void* data) {
    auto* request = static_cast<Request*>(data);
    if (request == nullptr) {
        return;
    }
    if (request->torrent != nullptr) {
        if (kind == kFetchTask) {
            Fetch(*request);
        }
        request->torrent->Release();
    }
    delete request;
}

void WebSeeding::Fetch(Request& request) {
    Torrent* torrent = request.torrent;
    DownloadScheduler* scheduler = m_session->Scheduler();
    if (scheduler == nullptr) {
        return;
    }
    TorrentErrorDetail detail;
    detail.Clear();
    bool received = false;
    int rc = scheduler->IsRangeReceived(torrent, request.index, request.begin, request.length, &received);
    if (rc == kNotPresent || (rc == kOk && received)) {
        return;
    }
    if (rc != kOk) {
        FailTorrent(torrent, rc, nullptr);
        return;
    }
    Slot* slot = TakeIdle();
    if (slot == nullptr) {
        FailTorrent(torrent, kInconsistent, nullptr);
        return;
    }
    uint8_t* buffer = slot->buffer.get();
    rc = torrent->FetchWebSeedRange(buffer, &slot->http, request.index, request.begin, request.length, &detail);
    std::string server = slot->http.PrimaryIp();
    if (rc != kOk) {
        ReturnIdle(slot);
        // A torrent stopped meanwhile (by its owner or another failure) has nothing to record.
        if (rc != kStopped) {
            FailTorrent(torrent, rc, &detail);
        }
        return;
    }
    torrent->AddDownloadedBytes(static_cast<uint64_t>(request.length), true);
    bool complete = false;
    rc = scheduler->StoreBlock(torrent, request.index, request.begin, request.length, buffer, nullptr,
                               &complete);
    // The data now lives in the piece buffer; the slot belongs to the next fetch.
    ReturnIdle(slot);
    if (rc != kOk) {
        if (rc != kNotPresent) {
            FailTorrent(torrent, rc, nullptr);
        }
        return;
    }
    if (!complete) {
        return;
    }
    errno = 0;
    rc = scheduler->CompletePiece(torrent, request.index);
    if (rc != kOk) {
        int error = errno;
        const TorrentFile* file = torrent->Piece(request.index) != nullptr
                                      ? torrent->Piece(request.index)->m_firstFile
                                      : nullptr;
        std::string path = file != nullptr ? file->m_path : std::string();
        std::string text = path + ":PI" + std::to_string(request.index) + ":PL" +
                           std::to_string(static_cast<uint32_t>(torrent->PieceLength(request.index)));
        detail.Clear();
        detail.SetText(text.c_str());
        if (!server.empty()) {
            detail.SetAddress(server.c_str());
        }
        detail.m_systemError = static_cast<uint32_t>(error);
        FailTorrent(torrent, rc, &detail);
    }
}

}  // namespace qv
