// The root of the peer-to-peer engine. A session owns the peer id, the engine's components
// (peer network, tracker, web seeding, disk manager, upload queue, download scheduler),
// the list of torrents, the three bandwidth limits, the piece-buffer budget and the engine
// thread, which wakes every 125 ms and drives every torrent: announces, peer maintenance,
// queueing of wanted pieces, the scheduler's pass, the upload pass, the accept refill and
// the connection time-outs. All other work runs on the components' own worker threads.
//
// Calling order: construct, Start, any number of AddTorrent / torrent operations /
// RemoveTorrent, Stop, destruction. Start is called once per Stop. Stop stops every listed
// torrent, then tears the components down in an order that lets no worker reach a freed
// one; the torrents stay listed (the owner removes them) and can start again after the
// next Start.
//
// Locks: list lock (the torrent list), then a torrent's locks, then the budget lock; the
// engine thread holds the list lock for its whole walk over the torrents. Threads, numbers
// and why: docs/p2p-session.md.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/peer_network_iface.h"
#include "p2p/torrent_session.h"
#include "p2p/tracker.h"
#include "p2p/upnp_port_mapper.h"
#include "platform/clock.h"

namespace qv {

class DownloadScheduler;
class Random;
class UploadQueue;
class WebSeeding;
struct TorrentPiece;

struct P2PSessionConfig {
    // The description put on the UPnP mapping of the listen port (it differs per
    // deliverable: kUpdaterMappingDescription, kLauncherMappingDescription).
    std::string upnpDescription = kUpdaterMappingDescription;
    // The listen port is mapped through UPnP only when this is set and the port is not 0.
    bool mapListenPort = false;
    // The gateway's description URL; empty: discover gateways on the local network.
    std::string upnpGatewayUrl;
    // This machine's address for the mapping (GetLocalIPv4 when empty).
    std::function<int(std::string*, bool*)> upnpLocalAddress;
    // Makes the peer network; none: the session runs with web seeds only.
    PeerNetworkFactory peerNetworkFactory;
    // Time and random seams (the system ones when null); borrowed.
    Clock* clock = nullptr;
    Random* random = nullptr;
    // False: Start starts no engine thread and the owner calls RunTick (tests).
    bool engineThread = true;
};

class P2PSession final : public TorrentSession, public TrackerSession, public PeerNetworkHost {
public:
    static constexpr uint32_t kTickMs = 125;
    static constexpr int32_t kDefaultLimit = 0x800000;  // 8 MiB/s
    // Piece buffers may take this many seconds' worth of the three limits together.
    static constexpr int64_t kBufferBudgetSeconds = 80;
    static constexpr int32_t kQueueQuotaTicks = 64;
    // Piece buffers (pieces in flight and pieces loaded for upload) together.
    static constexpr int64_t kDefaultBufferBudget = int64_t{64} << 20;
    static constexpr int32_t kMeterEverySteps = 8;
    static constexpr uint32_t kKeepAliveMs = 100000;
    static constexpr uint32_t kIncomingTimeoutMs = 200000;

    explicit P2PSession(P2PSessionConfig config = {});
    ~P2PSession();
    P2PSession(const P2PSession&) = delete;
    P2PSession& operator=(const P2PSession&) = delete;

    // 0, or the code of the first failing step (the session is then stopped again):
    // 2 no memory; 3 peer id; 5 already started; 9 thread or worker pool; 1 or 10 an
    // unmappable UPnP result; the components' own codes.
    int Start(uint16_t listenPort);
    int Stop();  // always 0

    // The new torrent (not started; its object reference belongs to the list), or null
    // with the code in *result: 1 null path; 2 memory; 3 layout; 4 malformed; 8 a torrent
    // with the same info-hash is listed; 14/15 open or read.
    // The path entry (the kernel resolves path, links and all) is for a tool's own files and
    // the tests; a game folder's torrent is added by its descriptor (below).
    Torrent* AddTorrent(const char* path, int* result = nullptr);
    // The same from a torrent file the caller opened (read from its start, kept open by the
    // caller), named fileName (no folder): a game folder's torrent is opened below the held
    // folder and handed here, so no path is resolved for the reader.
    Torrent* AddTorrent(int fd, std::string_view fileName, int* result = nullptr);
    // 0; 1 null; 7 not listed. Stops the torrent and drops the list's reference.
    int RemoveTorrent(Torrent* torrent);

    // 1 for a negative value (the old one stays); 0. Takes effect at the next tick.
    int SetUploadBandwidthLimit(int32_t bytesPerSecond);
    int SetDownloadBandwidthLimit(int32_t bytesPerSecond);
    int SetHttpDownloadBandwidthLimit(int32_t bytesPerSecond);
    int32_t UploadLimit() const { return m_uploadLimit.load(); }
    int32_t DownloadLimit() const { return m_downloadLimit.load(); }
    int32_t HttpDownloadLimit() const { return m_httpLimit.load(); }

    // The memory all piece buffers together may take (64 MiB by default). 1 for a value
    // below 0 (the old one stays); 0. Idle buffers are dropped once three quarters of it
    // are taken.
    int SetBufferBudget(int64_t bytes);
    int64_t BufferBudget() const { return m_bufferBudget.load(); }

    // 0, or 21 when enforce is set and reserved + bytes would pass 80 s of the three
    // limits together (computed in 64 bits), or pass the buffer budget while some buffer
    // is reserved (a first buffer is never refused for the budget, so a piece longer than
    // the budget still moves). Release gives bytes back.
    int ReserveBufferBytes(int32_t bytes, bool enforce);
    void ReleaseBufferBytes(int32_t bytes) override;
    // Kept as a spare while the spares and the reserved bytes together stay within the
    // budget: the next piece reuses it instead of asking the allocator for fresh pages.
    void ReturnPieceBuffer(std::unique_ptr<uint8_t[]> buffer, int32_t bytes) override;
    // Gives a piece without a buffer one of a nominal piece length, reserved within the
    // budget (enforced): kOk (nothing loaded yet, use count 1), kBudgetExhausted or
    // kNoMemory (nothing kept). The caller holds the piece's lock.
    int AllocatePieceBuffer(Torrent* torrent, TorrentPiece* record);
    int64_t ReservedBufferBytes();
    // True past three quarters of the buffer budget: idle buffers should go.
    bool BufferBudgetTight();
    // 80 x (sum of the limits): the cap ReserveBufferBytes enforces.
    static int64_t BufferCap(int32_t upload, int32_t download, int32_t http);
    // 64 x ceil((download budget + HTTP budget) / ready torrents), held to int32.
    static int32_t QueueQuota(int32_t downloadBudget, int32_t httpBudget, int32_t readyTorrents);

    // One engine tick (what the engine thread runs every 125 ms).
    void RunTick();

    int32_t ActiveTorrents() const { return m_activeTorrents.load(); }
    int32_t ReadyTorrents() const { return m_readyTorrents.load(); }
    const std::string& EncodedPeerId() const { return m_encodedPeerId; }
    bool PortMapped() const { return m_portMapped; }
    bool IsStarted() const { return m_started; }

    // Components; null while the session is not started.
    DownloadScheduler* Scheduler() { return m_scheduler.load(); }
    UploadQueue* Uploader() { return m_uploads.load(); }
    WebSeeding* GetWebSeeding() { return m_webSeeding.load(); }
    PeerNetwork* Network() { return m_network.load(); }
    Tracker* GetTracker() { return m_tracker.load(); }

    // TorrentSession
    void AddActiveTorrents(int32_t delta) override { m_activeTorrents.fetch_add(delta); }
    void AddReadyTorrents(int32_t delta) override;
    void PostStoppedAnnounce(Torrent* torrent) override;
    DiskManager* GetDiskManager() override { return m_disk.load(); }
    TorrentPeerNetwork* GetPeerNetwork() override { return m_network.load(); }
    TorrentScheduler* GetScheduler() override;
    TorrentUploadQueue* GetUploadQueue() override;
    Clock& GetClock() override { return *m_clock; }
    Random& GetRandom() override { return *m_random; }

    // TrackerSession and PeerNetworkHost
    const uint8_t* PeerId() override { return m_started ? m_peerId.data() : nullptr; }
    uint16_t ListenPort() override { return m_listenPort; }
    Torrent* AcquireTorrent(const Sha1Hash& infoHash) override;
    PeerDownloads* Downloads() override;
    PeerUploads* Uploads() override;
    void WakeEngine() override;

private:
    // Lists a loaded torrent (its reference then belongs to the list); null with rc set when
    // one of the same info-hash is listed or memory runs out.
    Torrent* ListTorrent(Torrent* torrent, int& rc);
    int StartComponents(uint16_t listenPort);
    void MakePeerId();
    int MapPort();
    void UnmapPort();
    void EngineLoop();
    bool AtRest();
    void StopTorrents();

    P2PSessionConfig m_config;
    Clock* m_clock;
    BufferedSystemRandom m_ownRandom;  // when the config gives none
    Random* m_random;

    std::array<uint8_t, 20> m_peerId{};
    std::string m_encodedPeerId;
    uint16_t m_listenPort = 0;
    bool m_started = false;
    bool m_portMapped = false;

    // Set before a component's workers may see it, cleared before it is freed.
    std::atomic<PeerNetwork*> m_network{nullptr};
    std::atomic<Tracker*> m_tracker{nullptr};
    std::atomic<WebSeeding*> m_webSeeding{nullptr};
    std::atomic<DiskManager*> m_disk{nullptr};
    std::atomic<UploadQueue*> m_uploads{nullptr};
    std::atomic<DownloadScheduler*> m_scheduler{nullptr};

    std::mutex m_stopLock;  // with m_stopWake: the engine thread's stop signal
    std::condition_variable m_stopWake;
    bool m_stopRequested = false;
    bool m_wakeRequested = false;  // under m_stopLock: a resting engine ticks again
    bool m_readyWake = false;      // under m_stopLock: the first torrent became ready
    bool m_tickGaveQuota = false;  // engine thread: the last tick queued for ready torrents
    std::thread m_engineThread;
    int32_t m_meterCounter = 0;  // engine thread

    std::mutex m_listLock;
    std::vector<Torrent*> m_torrents;  // in order of addition; one object reference each

    std::atomic<int32_t> m_activeTorrents{0};
    std::atomic<int32_t> m_readyTorrents{0};
    std::atomic<int32_t> m_uploadLimit{kDefaultLimit};
    std::atomic<int32_t> m_downloadLimit{kDefaultLimit};
    std::atomic<int32_t> m_httpLimit{kDefaultLimit};

    std::atomic<int64_t> m_bufferBudget{kDefaultBufferBudget};
    std::mutex m_budgetLock;
    int64_t m_reservedBytes = 0;
    // Freed piece buffers of m_spareLength bytes, reused by AllocatePieceBuffer (under the
    // budget lock). Without them a busy seeder's process kept growing: buffers freed on one
    // thread and made on another left the allocator's per-thread heaps holding many
    // megabytes of free pieces.
    std::vector<std::unique_ptr<uint8_t[]>> m_spareBuffers;
    int32_t m_spareLength = 0;
};

}  // namespace qv
