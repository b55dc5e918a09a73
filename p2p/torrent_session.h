// What a Torrent asks of the rest of the engine, as small interfaces, so that the torrent,
// its storage and its peer list work (and are tested) without sockets, a tracker or a
// scheduler. The peer-to-peer session implements TorrentSession and hands out the other
// three; tests implement them with fakes.
//
// Threads: every call may come from the engine thread, the disk manager's worker or a
// network worker, as the comment of each says; implementations do their own locking. None
// of them may call back into the torrent's peer-list lock while the caller holds it, except
// where noted.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

class Clock;
class DiskManager;
class PeerEntry;
class PeerSession;  // one peer connection; defined by the peer wire
class Random;
class Torrent;

// The peer wire, as the torrent's peer list uses it.
class TorrentPeerNetwork {
public:
    // Sends a message without payload (0 choke, 1 unchoke, 2 interested, 3 not interested)
    // on the entry's connection. Called under the entry's connection lock and the torrent's
    // peer-list lock. 0 when queued.
    virtual int SendState(PeerEntry* peer, uint8_t messageId) = 0;
    // Starts an asynchronous connection to the entry's address and port; 0 when started.
    // Called under the peer-list lock.
    virtual int Connect(Torrent* torrent, PeerEntry* peer) = 0;
    // Closes the connection's socket when it is open, as a close of the connection does.
    // Called under the entry's connection lock and the peer-list lock.
    virtual void CloseConnection(PeerSession* connection) = 0;
    // Tells every connected peer of the torrent that the piece is now here. Disk worker.
    virtual void BroadcastHave(Torrent* torrent, int32_t index) = 0;

protected:
    ~TorrentPeerNetwork() = default;
};

// The download scheduler, as a torrent and the disk manager use it.
class TorrentScheduler {
public:
    // Queues a wanted piece: 0 added, 8 already in progress, or the scheduler's failure
    // code. Engine thread. The piece's activity hold passes to the scheduler on 0.
    virtual int AddPiece(Torrent* torrent, int32_t index) = 0;
    // The stored piece is on disk: the scheduler ends its download. Disk worker. 0 or a code.
    virtual int PieceWritten(Torrent* torrent, int32_t index) = 0;

protected:
    ~TorrentScheduler() = default;
};

// The upload queue, told how a load for upload ended. Disk worker; 0 or a failure code.
class TorrentUploadQueue {
public:
    // The buffer holds the verified piece: stamp it, set loaded, give up the load's use.
    virtual int PieceLoaded(Torrent* torrent, int32_t index) = 0;
    virtual int PieceLoadFailed(Torrent* torrent, int32_t index) = 0;

protected:
    ~TorrentUploadQueue() = default;
};

// The owner of the torrents.
class TorrentSession {
public:
    // Counts of started and of verified torrents; changed with +1 / -1 from any thread.
    virtual void AddActiveTorrents(int32_t delta) = 0;
    virtual void AddReadyTorrents(int32_t delta) = 0;
    // Gives piece-buffer bytes back to the session's budget (under the piece's lock).
    virtual void ReleaseBufferBytes(int32_t bytes) = 0;
    // Gives a piece's buffer and its bytes back (under the piece's lock). The session may
    // keep the buffer for the next piece; the default frees it.
    virtual void ReturnPieceBuffer(std::unique_ptr<uint8_t[]> buffer, int32_t bytes) {
        buffer.reset();
        ReleaseBufferBytes(bytes);
    }
    // Posts the "stopped" announce of a torrent that was just stopped; errors are the
    // tracker's business.
    virtual void PostStoppedAnnounce(Torrent* torrent) = 0;

    // Components; the disk manager must exist while torrents run, the others may be null
    // (a torrent then has no peers to talk to and queues nothing).
    virtual DiskManager* GetDiskManager() = 0;
    virtual TorrentPeerNetwork* GetPeerNetwork() = 0;
    virtual TorrentScheduler* GetScheduler() = 0;
    virtual TorrentUploadQueue* GetUploadQueue() = 0;

    // The engine's tick source and random source (tests pass manual and seeded ones).
    virtual Clock& GetClock() = 0;
    virtual Random& GetRandom() = 0;

protected:
    ~TorrentSession() = default;
};

}  // namespace qv
