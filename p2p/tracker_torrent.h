// The engine's Torrent seen through the tracker's TrackerTorrent interface. A target made
// on the stack wraps a torrent for one call; Acquire hands out a target of its own that
// carries the torrent's activity hold until its Release, which also frees it.
#pragma once

#include "p2p/tracker.h"

namespace qv {

class Torrent;

class TorrentTrackerTarget final : public TrackerTorrent {
public:
    explicit TorrentTrackerTarget(Torrent* torrent) : m_torrent(torrent) {}

    TrackerTorrent* Acquire() override;
    void Release() override;
    bool IsStopped() override;
    const std::string& TrackerUrl() override;
    const std::uint8_t* InfoHash() override;
    std::int32_t PeersWanted() override;
    void ReadCounters(std::uint64_t* uploaded, std::uint64_t* downloaded,
                      std::uint64_t* left) override;
    TrackerAnnounceState AnnounceState() override;
    // A stopped torrent takes no new entries: its peers were just dropped, and an entry
    // added now would hold it running with nothing left to drop it.
    int AddPeer(const char* address, std::uint16_t port) override;

private:
    Torrent* m_torrent;
};

}  // namespace qv
