/*
 * Starts a peer entry's meters at its creation time and frees it with its last reference.
 */
#include "p2p/peer_entry.h"

namespace qv {

PeerEntry::PeerEntry(Torrent* torrent, uint32_t now) : m_torrent(torrent), m_lastChange(now) {
    m_sendMeter.Reset(now);
    m_receiveMeter.Reset(now);
}

void PeerEntry::Release() {
    // fetch_sub returns the count before the decrement, so 0 here means it has just reached -1.
    if (m_references.fetch_sub(1) == 0) {
        delete this;
    }
}

}  // namespace qv
