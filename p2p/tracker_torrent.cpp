/*
 * Forwards the tracker's view of a torrent to the engine's Torrent and adds the hold and peer-list
 * handling that view needs. The Tracker overloads at the end wrap a Torrent in a stack target for
 * one call. If that call posts an announce, Acquire makes a separate heap target that travels with
 * the task until Release.
 */
#include "p2p/tracker_torrent.h"

#include <new>

#include "p2p/peer_entry.h"
#include "p2p/torrent.h"

namespace qv {

TrackerTorrent* TorrentTrackerTarget::Acquire()
{
    if (m_torrent->Acquire() != 0) return nullptr;
    // The caller's target may be on the stack and gone before the task runs, so the task gets its
    // own. If memory runs out, the hold just taken is given back.
    auto* held = new (std::nothrow) TorrentTrackerTarget(m_torrent);
    if (!held) m_torrent->Release();
    return held;
}

// Only for targets that came from Acquire, since it deletes the object. The torrent pointer is
// copied first because the member is gone after the delete.
void TorrentTrackerTarget::Release()
{
    Torrent* torrent = m_torrent;
    delete this;
    torrent->Release();
}

bool TorrentTrackerTarget::IsStopped()
{
    return m_torrent->IsStopped();
}

const std::string& TorrentTrackerTarget::TrackerUrl()
{
    return m_torrent->TrackerUrl();
}

const std::uint8_t* TorrentTrackerTarget::InfoHash()
{
    return m_torrent->InfoHash().data();
}

std::int32_t TorrentTrackerTarget::PeersWanted()
{
    return m_torrent->PeersWanted();
}

void TorrentTrackerTarget::ReadCounters(std::uint64_t* uploaded, std::uint64_t* downloaded,
                                        std::uint64_t* left)
{
    *uploaded = m_torrent->GetUploadedBytes();
    *downloaded = m_torrent->GetDownloadedBytes();
    *left = m_torrent->GetBytesLeft();
}

TrackerAnnounceState TorrentTrackerTarget::AnnounceState()
{
    Torrent* t = m_torrent;
    // The order must match the fields of TrackerAnnounceState. Several neighbours share a type, so
    // a swapped pair would still compile.
    return {t->m_announceLock,     t->m_pendingAnnounces, t->m_startedAnnounced,
            t->m_completedAnnounced, t->m_lastAnnounceTick, t->m_failedAnnounces,
            t->m_announceInterval,   t->m_lastAnnounceResult};
}

int TorrentTrackerTarget::AddPeer(const char* address, std::uint16_t port)
{
    bool made = false;
    bool held = false;
    {
        // The duplicate check and the linking share one lock, so two adds of the same address and
        // port cannot both find it missing.
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        if (m_torrent->IsStopped() || m_torrent->FindPeer(address, port)) return 0;
        // The entry's own activity hold; the announce's hold keeps this one from being
        // the torrent's last.
        if (m_torrent->Acquire() != 0) return 0;
        held = true;
        PeerEntry* peer = m_torrent->CreatePeer(address, port);
        if (peer) {
            peer->m_attemptsLeft = 1;
            m_torrent->LinkPeer(peer);
            ++m_torrent->m_peerCount;
            made = true;
        }
    }
    if (made) return 0;
    // Reached only when no entry was made: a linked entry keeps the hold, an unmade one returns it
    // here.
    if (held) m_torrent->Release();
    return 2;
}

// The Torrent forms of the tracker's per-torrent calls.

void Tracker::ResetAnnounceState(Torrent* torrent)
{
    // Null must be caught before wrapping, as the address of the target is never null and would
    // pass the inner check.
    if (!torrent) return;
    TorrentTrackerTarget target(torrent);
    ResetAnnounceState(static_cast<TrackerTorrent*>(&target));
}

int Tracker::Update(Torrent* torrent)
{
    if (!torrent) return 1;
    TorrentTrackerTarget target(torrent);
    return Update(static_cast<TrackerTorrent*>(&target));
}

int Tracker::PostStopAnnounce(Torrent* torrent)
{
    if (!torrent) return 1;
    TorrentTrackerTarget target(torrent);
    return PostStopAnnounce(static_cast<TrackerTorrent*>(&target));
}

}  // namespace qv
