#include "p2p/web_seeding.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/util/url_encode.h"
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

// CURLE_FILESIZE_EXCEEDED: the body passed the cap we set to the part's length.
constexpr int kCurlBodyTooLarge = 63;

// Asks, at every step of a transfer (each chunk, and about once a second while nothing
// arrives), whether the torrent was stopped or removed, and hands the progress to a run's
// watch: the bytes of the run in before this GET and those of its body so far. Installed on
// the transfer object for one fetch, so a stop ends the transfer within a progress step
// instead of at the transfer's own stall rule.
class WatchedTransfer final : public HttpDownloaderProcessHandler {
public:
    WatchedTransfer(const Torrent& torrent, HttpDownloader* downloader, WebSeedRunWatch* watch)
        : m_torrent(torrent), m_downloader(downloader), m_watch(watch) {
        m_downloader->SetProcessHandler(this);
    }
    ~WatchedTransfer() { m_downloader->SetProcessHandler(nullptr); }
    WatchedTransfer(const WatchedTransfer&) = delete;
    WatchedTransfer& operator=(const WatchedTransfer&) = delete;

    bool OnProcess(HttpDownloader* downloader) override {
        if (m_torrent.IsStopped()) {
            return false;
        }
        if (m_watch == nullptr || m_watch->Continue(m_before + downloader->Body().size())) {
            return true;
        }
        m_cut = true;
        return false;
    }
    void SetBefore(uint64_t before) { m_before = before; }
    bool Cut() const { return m_cut; }
    // The torrent stopped: no attempt may start, and what came is not stored.
    bool Stopped() const { return m_torrent.IsStopped(); }

private:
    const Torrent& m_torrent;
    HttpDownloader* m_downloader;
    WebSeedRunWatch* m_watch;
    uint64_t m_before = 0;
    bool m_cut = false;
};

// The scheduler's side of one fetch: reports at most every kWebSeedReportMs and goes on
// while the scheduler still holds the run for the web seed past what has arrived.
class SchedulerWatch final : public WebSeedRunWatch {
public:
    SchedulerWatch(DownloadScheduler* scheduler, Torrent* torrent, int32_t index, int32_t begin)
        : m_scheduler(scheduler), m_torrent(torrent), m_index(index), m_begin(begin) {}

    // Reports now; the length the web seed still holds of the run.
    int32_t Report(uint64_t arrived) {
        m_lastReport = std::chrono::steady_clock::now();
        m_held = m_scheduler->WebSeedRunHeld(m_torrent, m_index, m_begin,
                                             static_cast<int32_t>(std::min<uint64_t>(arrived, INT32_MAX)));
        return m_held;
    }

    bool Continue(uint64_t arrived) override {
        if (std::chrono::steady_clock::now() - m_lastReport >= std::chrono::milliseconds(kWebSeedReportMs)) {
            Report(arrived);
        }
        return arrived < static_cast<uint64_t>(m_held);
    }

private:
    DownloadScheduler* m_scheduler;
    Torrent* m_torrent;
    int32_t m_index;
    int32_t m_begin;
    int32_t m_held = 0;
    std::chrono::steady_clock::time_point m_lastReport{};
};

}  // namespace

int BuildWebSeedUrl(const char* torrentName, const char* webSeedUrl, const char* filePath,
                    std::string& out) {
    if (webSeedUrl == nullptr || filePath == nullptr) {
        return -1;
    }
    std::string text;
    if (torrentName != nullptr && *torrentName != '\0') {
        text = std::string(torrentName) + "/";
    }
    text += filePath;
    std::string url = webSeedUrl;
    std::string encoded;
    std::size_t begin = 0;
    for (;;) {
        std::size_t slash = text.find('/', begin);
        std::string_view component = std::string_view(text).substr(
            begin, slash == std::string::npos ? std::string::npos : slash - begin);
        if (UrlEncode(encoded, component.data(), static_cast<std::ptrdiff_t>(component.size())) != 0) {
            return -1;
        }
        url += "/";
        url += encoded;
        if (url.size() > kMaxWebSeedUrlBytes) {
            return -1;
        }
        if (slash == std::string::npos) {
            break;
        }
        begin = slash + 1;
    }
    out = std::move(url);
    return 0;
}

int FetchWebSeedRange(Torrent& torrent, uint8_t* buffer, HttpDownloader* downloader, int32_t index,
                      int32_t offset, int32_t length, TorrentErrorDetail* detail, WebSeedRunWatch* watch,
                      uint64_t* kept) {
    if (kept != nullptr) {
        *kept = 0;
    }
    if (buffer == nullptr || downloader == nullptr) {
        return kBadArgument;
    }
    if (int rc = torrent.CheckBlockRange(index, offset, length); rc != kOk) {
        return rc;
    }
    if (torrent.IsStopped()) {
        return kStopped;
    }
    uint64_t position = torrent.PieceStart(index) + static_cast<uint64_t>(offset);
    auto wanted = static_cast<uint64_t>(length);
    const TorrentFile* file = torrent.Piece(index)->m_firstFile;
    while (file != nullptr && file->End() <= position) {
        file = file->m_next;
    }
    uint64_t done = 0;
    WatchedTransfer transfer(torrent, downloader, watch);
    for (; file != nullptr && done < wanted; file = file->m_next) {
        uint64_t inFile = position + done - file->m_offset;
        uint64_t n = std::min(file->End() - (position + done), wanted - done);
        if (detail != nullptr) {
            detail->m_systemError = 0;
            detail->SetText(torrent.RelativeFilePath(*file).c_str());
        }
        std::string url;
        // A single file's torrent has no name: its file sits right under the seed's address.
        if (BuildWebSeedUrl(torrent.Name().c_str(), torrent.WebSeedUrl().c_str(), file->m_path.c_str(),
                            url) != 0) {
            return kWebSeedFailed;
        }
        // The bytes of this part already in the buffer: an answer cut short still brought
        // the start of what was asked, so the next attempt asks only for the rest and no
        // byte is fetched twice.
        uint64_t got = 0;
        int result = 0;
        for (int attempt = 0; attempt < kWebSeedAttempts && got < n; ++attempt) {
            if (transfer.Stopped()) {
                return kStopped;
            }
            uint64_t rest = n - got;
            // A server that ignores the range sends the whole file: stop reading it at once.
            downloader->SetMaxBodySize(rest);
            transfer.SetBefore(done + got);
            result = downloader->GetRange(url.c_str(), static_cast<int64_t>(inFile + got),
                                          static_cast<int64_t>(rest));
            int status = downloader->ResponseCode();
            // Only an answer to this very range: a 206, or a 200 that is the whole file
            // because the range is the whole file.
            bool ours = (status == 206 || (status == 200 && inFile + got == 0)) &&
                        downloader->ContentLength() == static_cast<int64_t>(rest);
            if (ours) {
                uint64_t arrived = std::min<uint64_t>(downloader->Body().size(), rest);
                std::memcpy(buffer + done + got, downloader->Body().data(), static_cast<std::size_t>(arrived));
                got += arrived;
            }
            if (transfer.Stopped()) {
                return kStopped;
            }
            if (transfer.Cut()) {
                break;
            }
        }
        if (transfer.Cut()) {
            if (kept != nullptr) {
                *kept = done + got;
            }
            if (detail != nullptr) {
                detail->m_text.clear();
            }
            return kOk;
        }
        if (got < n) {
            int status = downloader->ResponseCode();
            bool rightStatus = status == 200 || status == 206;
            if (detail != nullptr) {
                if (result != kHttpOk &&
                    !(rightStatus && downloader->LastResult() == kCurlBodyTooLarge)) {
                    detail->m_systemError = static_cast<uint32_t>(downloader->LastResult());
                } else if (!rightStatus) {
                    detail->m_systemError = static_cast<uint32_t>(status);
                }
                if (!downloader->PrimaryIp().empty()) {
                    detail->SetAddress(downloader->PrimaryIp().c_str());
                }
            }
            return kWebSeedFailed;
        }
        if (detail != nullptr) {
            detail->m_text.clear();
        }
        done += n;
    }
    if (kept != nullptr) {
        *kept = done;
    }
    return kOk;
}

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
    if (torrent == nullptr) {
        return kBadArgument;
    }
    if (int rc = torrent->CheckBlockRange(index, begin, length); rc != kOk) {
        return rc;
    }
    if (length > DownloadScheduler::kMaxRunBlocks * DownloadScheduler::kBlockSize) {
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
    // The first report marks the start of the fetch; a run taken back while it was queued
    // is not fetched.
    SchedulerWatch watch(scheduler, torrent, request.index, request.begin);
    if (watch.Report(0) == 0) {
        return;
    }
    Slot* slot = TakeIdle();
    if (slot == nullptr) {
        FailTorrent(torrent, kInconsistent, nullptr);
        return;
    }
    uint8_t* buffer = slot->buffer.get();
    uint64_t kept = 0;
    rc = FetchWebSeedRange(*torrent, buffer, &slot->http, request.index, request.begin, request.length, &detail,
                           &watch, &kept);
    std::string server = slot->http.PrimaryIp();
    if (rc != kOk) {
        ReturnIdle(slot);
        // A torrent stopped meanwhile (by its owner or another failure) has nothing to record.
        if (rc != kStopped) {
            FailTorrent(torrent, rc, &detail);
        }
        return;
    }
    // A run cut short keeps its whole blocks (the scheduler gave the rest to others).
    auto length = static_cast<int32_t>(std::min<uint64_t>(kept, static_cast<uint64_t>(request.length)));
    if (length < request.length) {
        length -= length % DownloadScheduler::kBlockSize;
    }
    if (length == 0) {
        ReturnIdle(slot);
        return;
    }
    bool complete = false;
    int32_t stored = 0;
    rc = scheduler->StoreBlock(torrent, request.index, request.begin, length, buffer, nullptr, &complete, &stored);
    // The data now lives in the piece buffer; the slot belongs to the next fetch.
    ReturnIdle(slot);
    // Only the blocks that had not come from a peer count as the web seed's.
    torrent->AddDownloadedBytes(static_cast<uint64_t>(stored), true);
    if (rc != kOk) {
        if (rc != kNotPresent) {
            FailTorrent(torrent, rc, nullptr);
        }
        return;
    }
    if (!complete) {
        return;
    }
    // The scheduler checks the piece and stops the torrent when it must; its detail names
    // this server.
    scheduler->CompletePiece(torrent, request.index, &server);
}

}  // namespace qv
