// The session of a torrent run outside the peer-to-peer session (a tool's verification, the
// peer wire's test engine): it owns the disk manager its torrents use, keeps no counts and
// posts no announces. A subclass starts the disk manager with itself and says which other
// components it has.
#pragma once

#include <cstdint>

#include "p2p/disk_manager.h"
#include "p2p/torrent_session.h"
#include "platform/clock.h"

namespace qv {

class StandaloneTorrentSession : public TorrentSession {
public:
    void AddActiveTorrents(int32_t) override {}
    void AddReadyTorrents(int32_t) override {}
    void ReleaseBufferBytes(int32_t) override {}
    void PostStoppedAnnounce(Torrent*) override {}
    DiskManager* GetDiskManager() override { return &m_disk; }
    Random& GetRandom() override { return Random::System(); }

protected:
    ~StandaloneTorrentSession() = default;

    DiskManager m_disk;
};

}  // namespace qv
