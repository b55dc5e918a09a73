// Fetches runs of blocks from torrents' HTTP web seeds. The download scheduler posts a run
// (one piece, at most 128 blocks); one of four worker threads takes an idle transfer
// object, fetches the run file by file with ranged GETs (FetchWebSeedRange, three
// attempts per file part, the body capped at the part's length) and stores the data
// through the scheduler like a piece message from a peer; the scheduler checks the piece
// it completes. A fetch that still fails stops its torrent with the first error and a
// detail naming the file and the status.
//
// While a run arrives its fetch tells the scheduler how much of it is in (at start, then
// at most every kWebSeedReportMs); the scheduler judges the run's rate by it and may cut
// the run, taking back what has not arrived for the peers. The fetch then stops its
// transfer (through the transfer object's process handler) and stores the whole blocks it
// has. A run the scheduler took back while it was queued is not fetched.
//
// A stop or a removal of the torrent ends a running transfer at its next progress step
// (the transfer's process handler asks the torrent) and starts no further attempt; the
// fetch then stores nothing, so Destroy and the session's stop never wait on a slow server.
//
// Ownership: the session makes and destroys it. A posted fetch holds an activity hold of
// its torrent until it ends. Destroy waits for every posted fetch.
//
// Threads: Post on the engine thread (from the scheduler, under its lock); OnTask on the
// four workers, each with a transfer object of its own taken from the idle stack under
// the pool lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_downloader.h"
#include "net/socket_engine.h"

namespace qv {

class P2PSession;
class Torrent;
class TorrentErrorDetail;

// Longest web-seed URL in bytes.
constexpr std::size_t kMaxWebSeedUrlBytes = 1023;
// Ranged GETs per web-seed part before the fetch fails.
constexpr int kWebSeedAttempts = 3;
// How often at most a running fetch reports its progress to the scheduler.
constexpr int kWebSeedReportMs = 100;

// Follows one fetch of a run as its bytes arrive (called on the fetching thread).
class WebSeedRunWatch {
public:
    // arrived: the bytes of the run in from its start, in order. false ends the fetch there:
    // the run was cut.
    virtual bool Continue(uint64_t arrived) = 0;

protected:
    ~WebSeedRunWatch() = default;
};

// One file's URL: the address, then "/" and each component (of the name, when given, and
// of the file path) percent-encoded on its own. -1 for null arguments, a failed encoding or
// a URL longer than kMaxWebSeedUrlBytes.
int BuildWebSeedUrl(const char* torrentName, const char* webSeedUrl, const char* filePath,
                    std::string& out);
// Fetches [offset, offset + length) of a piece from the torrent's web seed into buffer at
// 0, one ranged GET per file the range crosses (an answer cut short is continued where it
// stopped). The detail names the failing file, the status or transfer result and the
// server. A watch may end the fetch early: it then returns 0 with *kept below length (the
// bytes in the buffer from its start); *kept is length when all came. A stop of the
// torrent cuts the running GET at its next progress step and starts no other: 6.
// 1 bad argument; 3; 6 stopped; 17 failed.
int FetchWebSeedRange(Torrent& torrent, uint8_t* buffer, HttpDownloader* downloader, int32_t index,
                      int32_t offset, int32_t length, TorrentErrorDetail* detail,
                      WebSeedRunWatch* watch = nullptr, uint64_t* kept = nullptr);

class WebSeeding final : public IoTaskQueueHandler {
public:
    static constexpr int32_t kWorkers = 4;
    static constexpr int32_t kFetchTask = 1;

    WebSeeding() = default;
    ~WebSeeding() { Destroy(); }
    WebSeeding(const WebSeeding&) = delete;
    WebSeeding& operator=(const WebSeeding&) = delete;

    // 0 ready; 1 null session; 2 no memory or no queue; 3 a transfer object could not be
    // initialised; 9 no worker pool. A failure frees what was made.
    int Initialize(P2PSession* session);
    // Waits for the posted fetches, then frees the queue, the pool and the transfer objects.
    int Destroy();

    // Queues one fetch of a run the scheduler holds for the web seed (one it no longer
    // holds when the fetch starts, or whose blocks have all arrived, is skipped).
    // 0; 1 bad index or range; 3 piece without length; 6 stopped; 2 no memory; 9 the post failed.
    int Post(Torrent* torrent, int32_t index, int32_t begin, int32_t length);

    void OnTask(IoTaskQueue* queue, int32_t kind, void* data) override;

    // Fetches posted and not yet finished.
    int32_t PendingCount() const { return m_workers.queue != nullptr ? m_workers.queue->RunningCount() : 0; }

private:
    struct Request {
        Torrent* torrent = nullptr;  // activity hold
        int32_t index = 0;
        int32_t begin = 0;
        int32_t length = 0;
    };

    // A transfer object with the buffer its fetches land in (one run at most), made once
    // so that no fetch allocates or faults in fresh pages.
    struct Slot {
        HttpDownloader http;
        std::unique_ptr<uint8_t[]> buffer;
    };

    void Fetch(Request& request);
    Slot* TakeIdle();
    void ReturnIdle(Slot* slot);

    P2PSession* m_session = nullptr;
    std::mutex m_poolLock;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot*> m_idle;
    IoTaskPool m_workers;
};

}  // namespace qv
