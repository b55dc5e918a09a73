// Test scaffolding for torrents: a session stand-in with a real disk manager, a manual
// clock and a seeded random source, fakes of the peer network, scheduler and upload queue
// that record what they were asked, and metainfo records built from file contents.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/disk_manager.h"
#include "p2p/metainfo.h"
#include "p2p/peer_entry.h"
#include "p2p/sha1.h"
#include "p2p/torrent.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace qvtest {

struct ContentFile {
    std::string path;  // inside the torrent
    std::string data;
};

// A metainfo record as the reader would make it, hashes computed from the contents.
inline qv::TorrentMetainfo MakeMetainfo(const std::string& name, bool multiFile,
                                        const std::vector<ContentFile>& files,
                                        int32_t pieceLength) {
    qv::TorrentMetainfo info;
    info.name = name;
    info.multiFile = multiFile;
    info.pieceLength = pieceLength;
    std::string all;
    for (const auto& file : files) {
        info.files.push_back({multiFile ? file.path : name, file.data.size(), all.size()});
        all += file.data;
    }
    info.totalLength = all.size();
    for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(pieceLength)) {
        auto hash = qv::Sha1Of(std::string_view(all).substr(at, static_cast<std::size_t>(pieceLength)));
        info.pieceHashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    info.pieceCount = static_cast<int32_t>(info.pieceHashes.size() / 20);
    info.infoHash = qv::Sha1Of(all);
    return info;
}

// Writes the files of a multi-file torrent under dir/name (single file: dir/name).
inline void WriteContent(const std::filesystem::path& dir, const std::string& name, bool multiFile,
                         const std::vector<ContentFile>& files) {
    for (const auto& file : files) {
        auto path = multiFile ? dir / name / file.path : dir / name;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, file.data);
    }
}

class FakeSession final : public qv::TorrentSession,
                          public qv::TorrentPeerNetwork,
                          public qv::TorrentScheduler,
                          public qv::TorrentUploadQueue {
public:
    FakeSession() : m_clock(1000000), m_random(7) { EXPECT_EQ(m_disk.Start(this), 0); }
    ~FakeSession() { m_disk.Shutdown(); }

    // TorrentSession
    void AddActiveTorrents(int32_t delta) override { m_active += delta; }
    void AddReadyTorrents(int32_t delta) override { m_ready += delta; }
    void ReleaseBufferBytes(int32_t bytes) override { m_released += bytes; }
    void PostStoppedAnnounce(qv::Torrent*) override { ++m_stoppedAnnounces; }
    qv::DiskManager* GetDiskManager() override { return &m_disk; }
    qv::TorrentPeerNetwork* GetPeerNetwork() override { return this; }
    qv::TorrentScheduler* GetScheduler() override { return this; }
    qv::TorrentUploadQueue* GetUploadQueue() override { return this; }
    qv::Clock& GetClock() override { return m_clock; }
    qv::Random& GetRandom() override { return m_random; }

    // TorrentPeerNetwork
    int SendState(qv::PeerEntry* peer, uint8_t id) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.emplace_back(peer->m_port, id);
        // What a request arriving right behind this message would find.
        m_chokingAtSend.push_back(peer->m_amChoking.load());
        return m_sendResult;
    }
    // A started connection counts as one from then on, as with the peer wire.
    int Connect(qv::Torrent*, qv::PeerEntry* peer) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connects.push_back(peer->m_port);
        if (m_connectResult == 0) {
            peer->m_hasConnection.store(1);
        }
        return m_connectResult;
    }
    void CloseConnection(qv::PeerSession*) override { ++m_closes; }
    void BroadcastHave(qv::Torrent*, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_haves.push_back(index);
    }

    // TorrentScheduler: keeps the hold of every piece it accepts.
    int AddPiece(qv::Torrent*, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_added.push_back(index);
        auto it = m_addResults.find(index);
        return it == m_addResults.end() ? 0 : it->second;
    }
    int PieceWritten(qv::Torrent*, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_written.push_back(index);
        return 0;
    }

    // TorrentUploadQueue
    int PieceLoaded(qv::Torrent*, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_loaded.push_back(index);
        return 0;
    }
    int PieceLoadFailed(qv::Torrent*, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_loadFailed.push_back(index);
        return 0;
    }

    template <typename T>
    std::vector<T> Snapshot(const std::vector<T>& v) {
        std::lock_guard<std::mutex> lock(m_lock);
        return v;
    }

    qv::ManualClock m_clock;
    qv::SeededRandom m_random;
    qv::DiskManager m_disk;
    std::atomic<int32_t> m_active{0};
    std::atomic<int32_t> m_ready{0};
    std::atomic<int32_t> m_released{0};
    std::atomic<int32_t> m_stoppedAnnounces{0};
    std::atomic<int32_t> m_closes{0};
    std::mutex m_lock;
    int m_sendResult = 0;
    int m_connectResult = 0;
    std::map<int32_t, int> m_addResults;
    std::vector<std::pair<uint16_t, uint8_t>> m_sent;
    std::vector<uint32_t> m_chokingAtSend;
    std::vector<uint16_t> m_connects;
    std::vector<int32_t> m_haves;
    std::vector<int32_t> m_added;
    std::vector<int32_t> m_written;
    std::vector<int32_t> m_loaded;
    std::vector<int32_t> m_loadFailed;
};

// Owns one object reference of a torrent; stops it and waits until idle on destruction.
class TorrentHandle {
public:
    TorrentHandle() = default;
    explicit TorrentHandle(qv::Torrent* torrent) : m_torrent(torrent) {}
    ~TorrentHandle() { Reset(); }
    TorrentHandle(const TorrentHandle&) = delete;
    TorrentHandle& operator=(const TorrentHandle&) = delete;

    void Reset(qv::Torrent* torrent = nullptr) {
        if (m_torrent != nullptr) {
            m_torrent->Stop();
            EXPECT_TRUE(waitFor([&] { return !m_torrent->IsRunning(); }));
            m_torrent->DropReference();
        }
        m_torrent = torrent;
    }
    qv::Torrent* operator->() const { return m_torrent; }
    qv::Torrent* get() const { return m_torrent; }

private:
    qv::Torrent* m_torrent = nullptr;
};

// Starts a torrent and waits until its verification visited every piece or it failed.
inline int StartAndVerify(qv::Torrent* torrent) {
    int rc = torrent->Start();
    if (rc != 0) {
        return rc;
    }
    EXPECT_TRUE(waitFor([&] { return torrent->IsReady() || torrent->GetError() != 0; }));
    return torrent->GetError();
}

inline void StopAndWaitIdle(qv::Torrent* torrent) {
    torrent->Stop();
    EXPECT_TRUE(waitFor([&] { return !torrent->IsRunning(); }));
}

inline std::vector<int32_t> PresentPieces(qv::Torrent* torrent) {
    std::vector<int32_t> present;
    for (int32_t i = 0; i < torrent->PieceCount(); ++i) {
        int32_t flag = 0;
        EXPECT_EQ(torrent->HasPiece(i, &flag), 0);
        if (flag != 0) {
            present.push_back(i);
        }
    }
    return present;
}

}  // namespace qvtest
