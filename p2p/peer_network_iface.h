// The seam between the engine and the peer wire. The session, the download scheduler, the
// upload queue and the torrents reach the BitTorrent peer network only through PeerNetwork;
// the network reaches the engine only through PeerNetworkHost and the two sinks below. So
// the engine runs (web seeds only) and is tested without sockets, and the wire is tested
// without a session.
//
// Ownership: the session makes its network with the PeerNetworkFactory it was given (no
// factory: the session runs without peers), calls Start once, Stop once at teardown (also
// after a failed Start), then Release to drop its own reference. The network may outlive Release until its sockets are
// closed, but after Stop it calls nothing of the host any more.
//
// Locks: every Send* taking a PeerEntry is called with that entry's connection lock held
// by the caller (the connection pointer cannot vanish under it), and never with the
// session's list lock, so the network may take that lock itself on its own threads. Lock
// order seen from the engine: session list lock, torrent's peer-list lock, an entry's
// connection lock; the scheduler's and the upload queue's locks come before the peer-list
// lock. The callbacks of PeerNetworkHost, PeerDownloads and PeerUploads are made on the
// network's worker threads with no engine lock held by the network, except where noted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "p2p/sha1.h"
#include "p2p/torrent_session.h"

namespace qv {

class Clock;
class PeerEntry;
class Torrent;

// Where received piece data goes: the download scheduler.
class PeerDownloads {
public:
    // Stores one block of a piece message from the peer. 0 stored (complete set when the
    // piece now has every block); 7 not stored, as no request of this peer asked for it or
    // the piece is not being downloaded (drop the data, keep the connection; a peer that
    // keeps sending such blocks is banned through BanPeer); any other code closes the
    // connection.
    virtual int StoreBlock(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                           const uint8_t* data, PeerEntry* from, bool* complete) = 0;
    // The piece's data is in: checks it, blames a failure on its sources (PeerNetwork::BanPeer),
    // starts it again or hands it to the disk, and stops the torrent when the download
    // cannot go on (its error recorded with the "<file>:PI<index>:PL<length>" detail). 0, or
    // the code; the caller has nothing left to do with it.
    virtual int CompletePiece(Torrent* torrent, int32_t index) = 0;
    // The peer has just unchoked us or announced pieces (a have or a bitfield): its
    // requests may go out now instead of at the next pass. The default does nothing.
    virtual void PeerMayServe(PeerEntry* /*peer*/) {}
    // The peer has choked us or its connection ended: it answers none of the requests
    // still out to it. The default does nothing.
    virtual void PeerChoked(PeerEntry* /*peer*/) {}

protected:
    ~PeerDownloads() = default;
};

// Where peers' block requests go: the upload queue.
class PeerUploads {
public:
    // A request of an unchoked, interested peer. 0 queued; 8 duplicate and 23 (the peer
    // has as many queued as it may) drop the request; anything else closes the connection
    // (7 piece not here, 21 buffer budget exhausted, ...).
    virtual int Add(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) = 0;
    // The peer's requests still queued. The default: none (everything served at once).
    virtual int32_t Queued(PeerEntry* /*peer*/) { return 0; }
    // 0 removed; 7 not queued (already served: keep the connection); else close.
    virtual int Cancel(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) = 0;
    // The peer's connection ended: its queued requests go.
    virtual int DropPeer(PeerEntry* peer) = 0;
    // A piece message's data was written to the socket: charged to the allowance.
    virtual void AddSent(int32_t bytes) = 0;
    // The peer, whose connection took no more piece messages, has read half of what it
    // held: the requests that waited for it may go now rather than at the next pass.
    virtual void PeerReadMore(PeerEntry* /*peer*/) {}

protected:
    ~PeerUploads() = default;
};

// What the network needs of its session.
class PeerNetworkHost {
public:
    virtual const uint8_t* PeerId() = 0;  // 20 bytes, valid while the network runs
    virtual uint16_t ListenPort() = 0;
    virtual Clock& GetClock() = 0;
    // For an accepted handshake: under the session's list lock, the listed torrent with
    // this info-hash that is running and not stopped, with one activity hold taken for the
    // caller (Torrent::Release it). Null when there is none.
    virtual Torrent* AcquireTorrent(const Sha1Hash& infoHash) = 0;
    virtual PeerDownloads* Downloads() = 0;
    virtual PeerUploads* Uploads() = 0;
    // Something arrived that the engine's next tick must see (a new connection, an ended
    // one to finish): an engine at rest runs a tick at once. Any thread, any lock.
    virtual void WakeEngine() {}

protected:
    ~PeerNetworkHost() = default;
};

// The peer network as the engine drives it. The TorrentPeerNetwork half (SendState,
// Connect, CloseConnection, BroadcastHave) is what a torrent's per-tick work uses.
class PeerNetwork : public TorrentPeerNetwork {
public:
    // Results as the engine's codes: 0; 1 bad argument; 2 no memory or no connection slot;
    // 3 not ready (no connection, handshake not done); 9 worker pool failed; 10 an accept
    // or connect could not be started; 19 the send failed.

    // Listens on the port (0: no listening; failing to listen is no error), starts the
    // worker threads and posts the first accept.
    virtual int Start(PeerNetworkHost* host, uint16_t listenPort) = 0;
    // Closes both nodes and stops the workers; no host callback runs after it returns.
    virtual int Stop() = 0;
    // Drops the owner's reference; the network frees itself once its sockets are closed.
    virtual void Release() = 0;

    // Engine thread, once per tick: keep one accept pending, then expire the keep-alive
    // list (outgoing connections get a keep-alive) and the incoming list (closed).
    virtual int KeepAccepting() = 0;
    virtual void ExpireTimeouts(uint32_t keepAliveMs, uint32_t incomingMs) = 0;
    // True when the ticks have nothing to do here: an accept is pending (or there is no
    // listener), no connection waits for a keep-alive or a handshake, no ended connection
    // waits to be finished. From then on the network calls WakeEngine when that changes,
    // so an engine with no torrent may sleep. The default never rests.
    virtual bool AtRest() { return false; }

    // Under the entry's connection lock; the entry's connection (if any) is the target.
    virtual int SendRequest(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) = 0;
    virtual int SendCancel(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) = 0;
    // Copies length bytes of data into a piece message; 0 once handed to the socket, 21
    // while the peer's connection holds as many unsent bytes as it may (nothing sent: the
    // request waits for the peer to read).
    virtual int SendPiece(PeerEntry* peer, int32_t index, int32_t begin, int32_t length,
                          const uint8_t* data) = 0;
    // The peers at this address sent bad data for the torrent: their connections close and
    // the address is not taken again for it. Called with no engine lock held.
    virtual void BanPeer(Torrent* torrent, const std::string& address) = 0;

protected:
    ~PeerNetwork() = default;
};

// Makes a network object (not started), or null without memory.
using PeerNetworkFactory = std::function<PeerNetwork*()>;

}  // namespace qv
