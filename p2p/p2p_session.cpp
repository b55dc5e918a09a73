#include "p2p/p2p_session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "common/util/url_encode.h"
#include "net/socket_engine.h"
#include "p2p/disk_manager.h"
#include "p2p/download_scheduler.h"
#include "p2p/engine_result.h"
#include "p2p/torrent.h"
#include "p2p/upload_queue.h"
#include "p2p/web_seeding.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace qv {

namespace {

using namespace engine_result;

constexpr int kNotListed = kNotPresent;

// Mapper results the session passes over: no gateway, no address, refused (5), and a port
// held by another client or description (6).
constexpr int kUpnpNoMapping = 5;
constexpr int kUpnpHeldElsewhere = 6;

// A component made for the session (null: out of memory) goes into its slot, so that Stop
// tears down whatever was made, and is started there: kNoMemory, or what start returns.
template <class T, class Start>
int Install(std::atomic<T*>& slot, T* made, Start start) {
    if (made == nullptr) {
        return kNoMemory;
    }
    slot.store(made);
    return start(*made);
}

template <class T>
int Install(std::atomic<T*>& slot, T* made) {
    return Install(slot, made, [](T&) { return kOk; });
}

int MapPortMappingError(int result) {
    switch (result) {
    case kNoMemory:
    case kInconsistent:
        return result;
    case 4:
        return kAdapterList;
    default:
        return kBadArgument;
    }
}

}  // namespace

P2PSession::P2PSession(P2PSessionConfig config)
    : m_config(std::move(config)),
      m_clock(m_config.clock != nullptr ? m_config.clock : &Clock::System()),
      m_random(m_config.random != nullptr ? m_config.random : &m_ownRandom) {}

P2PSession::~P2PSession() {
    Stop();
    // A stopped session keeps its list so that it can start again; the list's references
    // go with the session.
    std::vector<Torrent*> torrents;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        torrents.swap(m_torrents);
    }
    for (Torrent* torrent : torrents) {
        torrent->DropReference();
    }
}

TorrentScheduler* P2PSession::GetScheduler() { return m_scheduler.load(); }
TorrentUploadQueue* P2PSession::GetUploadQueue() { return m_uploads.load(); }
PeerDownloads* P2PSession::Downloads() { return m_scheduler.load(); }
PeerUploads* P2PSession::Uploads() { return m_uploads.load(); }

int64_t P2PSession::BufferCap(int32_t upload, int32_t download, int32_t http) {
    return (static_cast<int64_t>(upload) + download + http) * kBufferBudgetSeconds;
}

int32_t P2PSession::QueueQuota(int32_t downloadBudget, int32_t httpBudget, int32_t readyTorrents) {
    if (readyTorrents <= 0) {
        return 0;
    }
    int64_t sum = static_cast<int64_t>(downloadBudget) + httpBudget;
    int64_t share = (sum + readyTorrents - 1) / readyTorrents;
    return static_cast<int32_t>(std::min<int64_t>(share * kQueueQuotaTicks, std::numeric_limits<int32_t>::max()));
}

int P2PSession::SetBufferBudget(int64_t bytes) {
    if (bytes < 0) {
        return kBadArgument;
    }
    m_bufferBudget.store(bytes);
    return kOk;
}

int P2PSession::AllocatePieceBuffer(Torrent* torrent, TorrentPiece* record) {
    int32_t reserve = torrent->NominalPieceLength();
    if (ReserveBufferBytes(reserve, true) != kOk) {
        return kBudgetExhausted;
    }
    {
        std::lock_guard<std::mutex> lock(m_budgetLock);
        if (!m_spareBuffers.empty() && m_spareLength == reserve) {
            record->m_buffer = std::move(m_spareBuffers.back());
            m_spareBuffers.pop_back();
        }
    }
    if (!record->m_buffer) {
        record->m_buffer.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(reserve)]);
        if (record->m_buffer) {
            // A new buffer is about to be filled whole, by a read or off the wire: its pages
            // at once, not one fault per page (a seeder spent a fifth of its time there).
            PrefaultPages(record->m_buffer.get(), static_cast<std::size_t>(reserve));
        }
    }
    if (!record->m_buffer) {
        ReleaseBufferBytes(reserve);
        return kNoMemory;
    }
    record->m_loaded.store(0);
    record->m_useCount = 1;
    return kOk;
}

int P2PSession::ReserveBufferBytes(int32_t bytes, bool enforce) {
    std::lock_guard<std::mutex> lock(m_budgetLock);
    if (enforce && BufferCap(m_uploadLimit.load(), m_downloadLimit.load(), m_httpLimit.load()) <
                       m_reservedBytes + bytes) {
        return kBudgetExhausted;
    }
    if (enforce && m_reservedBytes > 0 && m_reservedBytes + bytes > m_bufferBudget.load()) {
        return kBudgetExhausted;
    }
    m_reservedBytes += bytes;
    return kOk;
}

void P2PSession::ReleaseBufferBytes(int32_t bytes) {
    std::lock_guard<std::mutex> lock(m_budgetLock);
    m_reservedBytes -= bytes;
}

void P2PSession::ReturnPieceBuffer(std::unique_ptr<uint8_t[]> buffer, int32_t bytes) {
    std::unique_ptr<uint8_t[]> drop;
    {
        std::lock_guard<std::mutex> lock(m_budgetLock);
        m_reservedBytes -= bytes;
        if (buffer && bytes > 0) {
            if (m_spareLength != bytes) {
                m_spareBuffers.clear();  // another torrent's piece length: start over
                m_spareLength = bytes;
            }
            int64_t spare = static_cast<int64_t>(m_spareBuffers.size() + 1) * bytes;
            if (m_reservedBytes + spare <= m_bufferBudget.load()) {
                try {
                    m_spareBuffers.push_back(std::move(buffer));
                } catch (const std::bad_alloc&) {
                }
            }
        }
        drop = std::move(buffer);  // freed outside the lock when not kept
    }
}

int64_t P2PSession::ReservedBufferBytes() {
    std::lock_guard<std::mutex> lock(m_budgetLock);
    return m_reservedBytes;
}

bool P2PSession::BufferBudgetTight() {
    std::lock_guard<std::mutex> lock(m_budgetLock);
    return m_reservedBytes > m_bufferBudget.load() / 4 * 3;
}

int P2PSession::SetUploadBandwidthLimit(int32_t bytesPerSecond) {
    if (bytesPerSecond < 0) {
        return kBadArgument;
    }
    m_uploadLimit.store(bytesPerSecond);
    return kOk;
}

int P2PSession::SetDownloadBandwidthLimit(int32_t bytesPerSecond) {
    if (bytesPerSecond < 0) {
        return kBadArgument;
    }
    m_downloadLimit.store(bytesPerSecond);
    return kOk;
}

int P2PSession::SetHttpDownloadBandwidthLimit(int32_t bytesPerSecond) {
    if (bytesPerSecond < 0) {
        return kBadArgument;
    }
    m_httpLimit.store(bytesPerSecond);
    return kOk;
}

void P2PSession::MakePeerId() {
    char prefix[9];
    std::snprintf(prefix, sizeof prefix, "-QV%04u-", 101u);
    std::memcpy(m_peerId.data(), prefix, 8);
    for (std::size_t i = 8; i < m_peerId.size(); ++i) {
        m_peerId[i] = static_cast<uint8_t>(m_random->NextU32() % 255);
    }
}

int P2PSession::Start(uint16_t listenPort) {
    if (m_started) {
        return kAlreadyRunning;
    }
    int rc = StartComponents(listenPort);
    if (rc != kOk) {
        Stop();
    }
    return rc;
}

int P2PSession::StartComponents(uint16_t listenPort) {
    m_started = true;
    // Read by the tracker's and the network's workers from their start on.
    m_listenPort = listenPort;
    if (NetworkStartup() != 0) {
        return kInconsistent;
    }
    MakePeerId();
    if (UrlEncode(m_encodedPeerId, m_peerId.data(), static_cast<std::ptrdiff_t>(m_peerId.size())) != 0 ||
        m_encodedPeerId.empty()) {
        return kInconsistent;
    }
    const std::array<std::function<int()>, 5> components{{
        [this] { return Install(m_scheduler, new (std::nothrow) DownloadScheduler(*this)); },
        [this] { return Install(m_uploads, new (std::nothrow) UploadQueue(*this)); },
        [this] {
            return Install(m_disk, new (std::nothrow) DiskManager, [this](DiskManager& c) { return c.Start(this); });
        },
        [this] {
            return Install(m_webSeeding, new (std::nothrow) WebSeeding,
                           [this](WebSeeding& c) { return c.Initialize(this); });
        },
        [this] {
            return Install(m_tracker, new (std::nothrow) Tracker, [this](Tracker& c) { return c.Initialize(this); });
        },
    }};
    int rc = kOk;
    for (const auto& install : components) {
        rc = install();
        if (rc != kOk) {
            return rc;
        }
    }
    if (listenPort != 0 && m_config.mapListenPort) {
        rc = MapPort();
        if (rc != kOk) {
            return rc;
        }
    }
    if (m_config.peerNetworkFactory) {
        PeerNetwork* network = m_config.peerNetworkFactory();
        if (network == nullptr) {
            return kNoMemory;
        }
        rc = network->Start(this, listenPort);
        if (rc != kOk) {
            network->Stop();
            network->Release();
            return rc;
        }
        m_network.store(network);
    }
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_stopRequested = false;
    }
    m_meterCounter = 0;
    if (m_config.engineThread) {
        try {
            m_engineThread = std::thread([this] { EngineLoop(); });
        } catch (const std::system_error&) {
            return kPostFailed;
        }
    }
    return kOk;
}

int P2PSession::MapPort() {
    UpnpMapperConfig config;
    config.description = m_config.upnpDescription;
    config.gatewayUrl = m_config.upnpGatewayUrl;
    config.localAddress = m_config.upnpLocalAddress;
    UpnpPortMapper* mapper = nullptr;
    int rc = UpnpPortMapper::Create(config, &mapper);
    if (rc == kUpnpNoMapping) {
        return kOk;
    }
    if (rc != kOk) {
        return MapPortMappingError(rc);
    }
    rc = mapper->AddMapping(m_listenPort, m_listenPort);
    UpnpPortMapper::Destroy(mapper);
    if (rc == kOk) {
        m_portMapped = true;
        return kOk;
    }
    if (rc == kUpnpNoMapping || rc == kUpnpHeldElsewhere) {
        return kOk;
    }
    return MapPortMappingError(rc);
}

void P2PSession::UnmapPort() {
    if (!m_portMapped) {
        return;
    }
    UpnpMapperConfig config;
    config.description = m_config.upnpDescription;
    config.gatewayUrl = m_config.upnpGatewayUrl;
    config.localAddress = m_config.upnpLocalAddress;
    UpnpPortMapper* mapper = nullptr;
    if (UpnpPortMapper::Create(config, &mapper) == kOk) {
        mapper->RemoveMapping(m_listenPort);
        UpnpPortMapper::Destroy(mapper);
    }
    m_portMapped = false;
}

void P2PSession::StopTorrents() {
    std::vector<Torrent*> torrents;
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        for (Torrent* torrent : m_torrents) {
            torrent->AddReference();
            torrents.push_back(torrent);
        }
    }
    for (Torrent* torrent : torrents) {
        torrent->Stop();
        torrent->DropReference();
    }
}

int P2PSession::Stop() {
    if (!m_started) {
        return kOk;
    }
    // No tick may run against a component being torn down.
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_stopRequested = true;
    }
    m_stopWake.notify_all();
    if (m_engineThread.joinable()) {
        m_engineThread.join();
    }
    // Every torrent stops while every component still exists: its stopped announce goes to
    // the tracker, its peers are closed through the network, its queued work ends.
    StopTorrents();
    // Then the workers, each gone before anything it calls is freed: web seeding's fetches
    // call the scheduler and the disk manager; the disk worker calls the scheduler, the
    // upload queue and the network; the network's workers call the scheduler, the upload
    // queue and (through them) the disk manager, which refuses posts once shut down.
    WebSeeding* seeding = m_webSeeding.load();
    if (seeding != nullptr) {
        seeding->Destroy();
    }
    DiskManager* disk = m_disk.load();
    if (disk != nullptr) {
        disk->Shutdown();
    }
    if (PeerNetwork* network = m_network.exchange(nullptr)) {
        network->Stop();
        network->Release();
    }
    UnmapPort();
    if (Tracker* tracker = m_tracker.exchange(nullptr)) {
        tracker->Destroy();
        delete tracker;
    }
    m_webSeeding.store(nullptr);
    delete seeding;
    if (DownloadScheduler* scheduler = m_scheduler.load()) {
        scheduler->Clear();
    }
    m_disk.store(nullptr);
    delete disk;
    delete m_uploads.exchange(nullptr);
    delete m_scheduler.exchange(nullptr);
    m_encodedPeerId.clear();
    m_peerId.fill(0);
    m_listenPort = 0;
    NetworkCleanup();
    m_started = false;
    return kOk;
}

Torrent* P2PSession::AddTorrent(const char* path, int* result) {
    int ignored = 0;
    int& rc = result != nullptr ? *result : ignored;
    rc = kBadArgument;
    if (path == nullptr) {
        return nullptr;
    }
    Torrent* torrent = nullptr;
    rc = Torrent::Load(this, path, &torrent);
    return rc == kOk ? ListTorrent(torrent, rc) : nullptr;
}

Torrent* P2PSession::AddTorrent(int fd, std::string_view fileName, int* result) {
    int ignored = 0;
    int& rc = result != nullptr ? *result : ignored;
    Torrent* torrent = nullptr;
    rc = Torrent::Load(this, fd, fileName, &torrent);
    return rc == kOk ? ListTorrent(torrent, rc) : nullptr;
}

Torrent* P2PSession::ListTorrent(Torrent* torrent, int& rc) {
    std::lock_guard<std::mutex> lock(m_listLock);
    for (Torrent* listed : m_torrents) {
        if (listed->InfoHash() == torrent->InfoHash()) {
            torrent->DropReference();
            rc = kDuplicate;
            return nullptr;
        }
    }
    try {
        m_torrents.push_back(torrent);
    } catch (const std::bad_alloc&) {
        torrent->DropReference();
        rc = kNoMemory;
        return nullptr;
    }
    WakeEngine();
    rc = kOk;
    return torrent;
}

int P2PSession::RemoveTorrent(Torrent* torrent) {
    if (torrent == nullptr) {
        return kBadArgument;
    }
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        auto it = std::find(m_torrents.begin(), m_torrents.end(), torrent);
        if (it == m_torrents.end()) {
            return kNotListed;
        }
        m_torrents.erase(it);
    }
    torrent->Stop();
    torrent->DropReference();
    return kOk;
}

Torrent* P2PSession::AcquireTorrent(const Sha1Hash& infoHash) {
    std::lock_guard<std::mutex> lock(m_listLock);
    for (Torrent* torrent : m_torrents) {
        if (torrent->InfoHash() == infoHash) {
            // Not before its start-up check has visited every piece: the bitfield sent at
            // the handshake would lack the pieces checked later, and nothing announces those.
            if (torrent->IsStopped() || !torrent->IsReady() || torrent->Acquire() != 0) {
                return nullptr;
            }
            return torrent;
        }
    }
    return nullptr;
}

void P2PSession::PostStoppedAnnounce(Torrent* torrent) {
    if (Tracker* tracker = m_tracker.load()) {
        tracker->PostStopAnnounce(torrent);
    }
}

void P2PSession::RunTick() {
    int32_t uploadBudget = m_uploadLimit.load() / 8;
    int32_t downloadBudget = m_downloadLimit.load() / 8;
    int32_t httpBudget = m_httpLimit.load() / 8;
    const int32_t ready = m_readyTorrents.load();
    int32_t quota = QueueQuota(downloadBudget, httpBudget, ready);
    m_tickGaveQuota = ready > 0;
    Tracker* tracker = m_tracker.load();
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        // Past three quarters of the buffer budget every idle buffer goes (least recently
        // used first), so new pieces in flight and new loads find room.
        int64_t budget = m_bufferBudget.load();
        int64_t excess = ReservedBufferBytes() - budget / 4 * 3;
        if (excess > 0) {
            std::vector<std::pair<uint32_t, std::pair<Torrent*, int32_t>>> idle;
            uint32_t now = static_cast<uint32_t>(m_clock->NowMs());
            for (Torrent* torrent : m_torrents) {
                torrent->ListIdleBuffers(now, &idle);
            }
            // Oldest first: the largest age.
            std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            for (const auto& [age, piece] : idle) {
                if (excess <= 0) {
                    break;
                }
                excess -= piece.first->DropIdleBuffer(piece.second);
            }
        }
        for (Torrent* torrent : m_torrents) {
            if (torrent->DropIdleBuffers() != kOk) {
                continue;
            }
            if (!torrent->IsRunning() || torrent->IsStopped()) {
                continue;
            }
            if (torrent->Acquire() != 0) {
                continue;
            }
            int rc = kOk;
            if (torrent->IsReady()) {
                rc = tracker != nullptr ? tracker->Update(torrent) : kOk;
                if (rc == kOk) {
                    rc = torrent->MaintainPeers();
                }
                if (rc == kOk) {
                    rc = torrent->QueueWantedPieces(quota);
                }
            }
            if (rc != kOk) {
                torrent->SetError(rc);
                torrent->Stop();
            } else if (++m_meterCounter >= kMeterEverySteps) {
                torrent->UpdateRateMeters();
                m_meterCounter = 0;
            }
            torrent->Release();
        }
    }
    if (DownloadScheduler* scheduler = m_scheduler.load(); scheduler != nullptr && (downloadBudget > 0 || httpBudget > 0)) {
        scheduler->Run(downloadBudget, httpBudget);
    }
    if (UploadQueue* uploads = m_uploads.load(); uploads != nullptr && uploadBudget > 0) {
        uploads->Run(uploadBudget);
    }
    if (PeerNetwork* network = m_network.load()) {
        network->KeepAccepting();
        network->ExpireTimeouts(kKeepAliveMs, kIncomingTimeoutMs);
    }
}

void P2PSession::WakeEngine() {
    {
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_wakeRequested = true;
    }
    m_stopWake.notify_all();
}

void P2PSession::AddReadyTorrents(int32_t delta) {
    if (m_readyTorrents.fetch_add(delta) == 0 && delta > 0) {
        // Its first requests go out now rather than up to a tick later: a started download
        // otherwise waits on the grid for as long as a small one takes.
        {
            std::lock_guard<std::mutex> lock(m_stopLock);
            m_readyWake = true;
        }
        m_stopWake.notify_all();
    }
}

bool P2PSession::AtRest() {
    {
        std::lock_guard<std::mutex> lock(m_listLock);
        if (!m_torrents.empty()) {
            return false;
        }
    }
    PeerNetwork* network = m_network.load();
    return network == nullptr || network->AtRest();
}

void P2PSession::EngineLoop() {
    // A periodic grid: a tick that overran is followed at once by one more, never by a burst.
    uint64_t due = m_clock->NowMs() + kTickMs;
    std::unique_lock<std::mutex> lock(m_stopLock);
    while (!m_stopRequested) {
        // A wake that comes after this point is kept for the wait below, so nothing that
        // arrives while the tick runs is slept through.
        m_wakeRequested = false;
        m_readyWake = false;
        lock.unlock();
        RunTick();
        const bool rest = AtRest();
        lock.lock();
        if (rest) {
            // No torrent and no connection: a process that keeps the session after its
            // transfers (the launcher while the game runs) uses no processor until a torrent
            // is added, a peer connects or the session stops.
            m_clock->WaitFor(lock, m_stopWake, UINT64_MAX, [this] { return m_stopRequested || m_wakeRequested; });
            // The waking tick runs at once; the grid starts again from it.
            due = m_clock->NowMs() + kTickMs;
            continue;
        }
        uint64_t now = m_clock->NowMs();
        if (now < due) {
            // A tick that gave no ready torrent any quota spent no download budget, so the
            // first torrent to become ready may have its tick early without going over the
            // limits; the grid starts again from that tick.
            const bool early = !m_tickGaveQuota;
            m_clock->WaitFor(lock, m_stopWake, due - now,
                             [this, early] { return m_stopRequested || (early && m_readyWake); });
            now = m_clock->NowMs();
            if (early && m_readyWake && !m_stopRequested) {
                due = now + kTickMs;
                continue;
            }
        }
        due += ((now >= due ? now - due : 0) / kTickMs + 1) * kTickMs;
    }
}

}  // namespace qv
