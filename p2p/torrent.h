// A Torrent is one set of files moved by the engine: the metainfo's layout (files, pieces,
// hashes), the owner's settings and file selection, the have map, the peer list, the
// transfer counters and the first error that stopped it.
//
// Life: Torrent::Create builds it from a metainfo record (the layout steps, then every file
// selected) with one object reference, which belongs to the owner's list. Start takes a
// second object reference and the running activity hold, and posts the start-up
// verification to the session's disk manager; Stop gives the running hold back. Activity
// holds (Acquire/Release: -1 idle, 0 one holder) are taken by the running state, the
// verification pass, every posted disk task, every piece queued for download, every listed
// peer entry and every engine step; the release that makes the torrent idle puts every
// selected file's bytes left back to its size, clears ready and drops the running object
// reference. The object reference that reaches -1 deletes the torrent.
//
// Locks (all plain mutexes, never held while calling into another component unless said):
//   torrent lock  - the have map; taken alone.
//   error lock    - the first error and its detail; taken alone.
//   peer-list lock- the peer list, its count and the entries' links (torrent_peers.cpp).
//   counters lock - uploaded, downloaded, bytes left, web-seed bytes, every file's bytes
//                   left, the meters; innermost.
//   piece lock    - one per piece: its use count and buffer; before the session's budget.
// Order: session list lock, peer-list lock, an entry's locks, counters lock.
//
// Texts are UTF-8. Paths inside the torrent use "/"; every path on disk is the save path
// joined with a checked relative path (SafeJoin), and no joined path is longer than
// kMaxPathUnits UTF-16 code units: Create refuses layouts whose own paths cannot fit, and
// SetSavePath refuses a save path that would push one of them over. Threads and numbers:
// docs/p2p-torrent.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/checked_pieces.h"
#include "p2p/metainfo.h"
#include "p2p/open_file_cache.h"
#include "p2p/piece_bitfield.h"
#include "p2p/rate_meter.h"
#include "p2p/torrent_error_detail.h"
#include "p2p/torrent_session.h"
#include "platform/files.h"

namespace qv {

class PeerEntry;

// Longest path on disk, in UTF-16 code units (a 1024-unit buffer with its zero).
constexpr std::size_t kMaxPathUnits = 1023;
// A loaded piece buffer stays this long after its last use.
constexpr uint32_t kIdleBufferMs = 10000;
// Back-off unit of connection attempts to a peer.
constexpr uint32_t kPeerRetryMs = 10000;

struct TorrentFile {
    std::string m_path;  // inside the torrent ("/"-separated); a single file's is the name
    uint64_t m_size = 0;
    uint64_t m_offset = 0;  // first byte's place in the torrent's byte stream
    int32_t m_piecesSpanned = 0;
    int32_t m_selected = 0;
    uint64_t m_bytesLeft = 0;  // under the counters lock
    TorrentFile* m_next = nullptr;

    uint64_t End() const { return m_offset + m_size; }
};

struct TorrentPiece {
    int32_t m_index = 0;
    TorrentFile* m_firstFile = nullptr;
    std::mutex m_lock;        // guards the use count and the buffer
    int32_t m_useCount = 0;   // holders of the buffer; the loaded buffer itself is one
    uint32_t m_lastActivity = 0;
    std::atomic<uint32_t> m_loaded{0};
    std::unique_ptr<uint8_t[]> m_buffer;
    // Links of the download order; engine thread only.
    TorrentPiece* m_previous = nullptr;
    TorrentPiece* m_next = nullptr;
};

struct TorrentFileInfo {
    std::string m_path;  // torrent name, "/" and the file's path; a single file's name
    int32_t m_reserved = 0;
    uint64_t m_size = 0;
    uint64_t m_done = 0;  // size - bytes left; an unselected file shows as done
    int32_t m_piecesSpanned = 0;
    int32_t m_reserved2 = 0;
    bool m_selected = false;  // the owner lists only the files it asked for
};

struct TorrentPeerInfo {
    std::string m_address;  // "a.b.c.d:port"
    int32_t m_reserved = 0;
    uint64_t m_received = 0;
    uint64_t m_sent = 0;
    int32_t m_receiveRate = 0;
    int32_t m_sendRate = 0;
};

// A growable list of entries it owns (the file list and the peer list handed to owners).
template <typename Entry>
class TorrentInfoList {
public:
    void Clear() { m_entries.clear(); }
    int32_t Count() const { return static_cast<int32_t>(m_entries.size()); }
    // Null outside 0 .. Count() - 1.
    const Entry* At(int32_t index) const {
        return index < 0 || index >= Count() ? nullptr : m_entries[static_cast<std::size_t>(index)].get();
    }
    // False without memory (the entry is dropped).
    bool Append(std::unique_ptr<Entry> entry);

private:
    std::vector<std::unique_ptr<Entry>> m_entries;
};
using TorrentFileInfoList = TorrentInfoList<TorrentFileInfo>;
using TorrentPeerInfoList = TorrentInfoList<TorrentPeerInfo>;

class Torrent {
public:
    // ---- creation and object references ----
    // Builds a torrent from a metainfo record read from the torrent file whose last path
    // component is torrentFileName (it names the piece-file folder "<name>.piece"). Runs the
    // layout steps in order and selects every file. Results: 0 (*out owns one object
    // reference); 1 null session or out, or a torrent-file name that cannot name a folder;
    // 2 no memory; 3 inconsistent layout; 4 a file's path inside the save path would be
    // longer than kMaxPathUnits.
    static int Create(TorrentSession* session, std::string_view torrentFileName,
                      TorrentMetainfo metainfo, Torrent** out);
    // Reads the torrent file at path, then Create with the part after its last "/".
    // Adds the reader's codes (14 open, 15 read, 4 malformed, 2 memory).
    static int Load(TorrentSession* session, const char* path, Torrent** out);
    // The same from a torrent file the caller opened (see ReadTorrentMetainfoFrom); fileName
    // is its name (no folder) for the piece-file folder.
    static int Load(TorrentSession* session, int fd, std::string_view fileName, Torrent** out);

    void AddReference() { m_objectReferences.fetch_add(1); }
    // Deletes the torrent when the count reaches -1.
    void DropReference();

    // ---- owner's settings (before Start) ----
    // 1 null, or a save path that would make a file or piece-file path longer than
    // kMaxPathUnits; 0. The path is opened at each Start and the run then works below that
    // descriptor, as below SetSaveFolder's.
    int SetSavePath(const char* path);
    // The save folder as the caller holds it open: every file and piece file is opened, made
    // and removed below that very folder (through a descriptor of its own the torrent keeps
    // while it lives), whatever was renamed or put in its place since it was opened, with no
    // link followed below it. folder.Path() names it in messages and counts for the length
    // as SetSavePath's path does. 1 when it is not open or too long, 2 when no descriptor of
    // its own can be had.
    int SetSaveFolder(const Folder& folder);
    // SetSaveFolder for a folder of a work area (platform/folder.h): what is at a file's or a
    // piece file's name that is not a plain file of the player's own (a pipe, a socket, a
    // folder, a link, another user's file) counts as missing when read, and is cleared and
    // the file made anew when written.
    int SetWorkFolder(const Folder& folder);
    int SetTrackerUrl(const char* url);  // 1 null; 0
    int SetWebSeedUrl(const char* url);  // 1 null; 0
    int SetMaxPeerCount(int32_t count);  // 1 when not above 0; 0

    // path: the torrent name, "/" and the file's path (a single file: the name alone).
    int SelectFile(const char* path);    // 1 null; 7 no such file; 0
    int DeselectFile(const char* path);  // 1 null; 7 no such file; 0
    int SelectAllFiles();
    int DeselectAllFiles();

    // ---- running ----
    // 0; 13 the save path is no existing folder; 5 already running; 2 no memory; the
    // disk manager's posting code.
    int Start();
    int Stop();  // always 0; the first stop after a start does the stopping
    int Acquire();  // 0, or -1 when idle (no hold taken)
    void Release();
    void VerifyPassDone();

    // ---- counters and state ----
    uint64_t GetUploadedBytes();
    uint64_t GetDownloadedBytes();
    uint64_t GetBytesLeft();
    uint64_t GetWebSeedBytes();
    int32_t GetUploadRate();
    int32_t GetDownloadRate();
    int32_t GetWebSeedRate();
    // Piece bytes moved, counted by the peer wire and web seeding (counters lock inside).
    void AddUploadedBytes(uint64_t bytes);
    void AddDownloadedBytes(uint64_t bytes, bool fromWebSeed);

    // The first error code; with detail non-null and a detail held, a copy for the caller.
    int GetError(std::unique_ptr<TorrentErrorDetail>* detail = nullptr);
    // Kept only when no error is recorded yet (the first one wins).
    void SetError(int code, const TorrentErrorDetail* detail = nullptr);

    int GetFileList(TorrentFileInfoList* list);  // 1 null; 2 no memory (emptied); 0

    int32_t PieceLength(int32_t index) const;  // 0 outside the pieces
    int IsPieceWanted(int32_t index, int32_t* wanted) const;       // 1 bad index or null
    int TouchesUnselectedFile(int32_t index, int32_t* touches) const;
    // Have-map test under the torrent lock: 0, 1 bad index or null, 20 map failure.
    int HasPiece(int32_t index, int32_t* present);
    int32_t PresentPieceCount();

    bool IsRunning() const { return m_running.load() != 0; }
    bool IsStopped() const { return m_stopCount.load() > 0; }
    bool IsReady() const { return m_ready.load() != 0; }

    // ---- piece storage (torrent_storage.cpp); disk workers ----
    int ReadPieceFile(int32_t index, uint8_t* buffer, TorrentErrorDetail* detail);
    int WritePieceFile(int32_t index, const uint8_t* buffer, TorrentErrorDetail* detail);
    int DeletePieceFile(int32_t index, TorrentErrorDetail* detail);
    // With states, each file's content state after its part was read (CheckedPieces).
    int ReadPiece(int32_t index, uint8_t* buffer, TorrentErrorDetail* detail,
                  std::vector<FileState>* states = nullptr);
    // The pieces that passed their check in this session, with their files' states.
    CheckedPieces& Checked() { return m_checkedPieces; }
    // Writes a piece into its files (no flush: see SyncCompletedFiles). Thread-safe for
    // different pieces.
    int WritePiece(int32_t index, const uint8_t* buffer, TorrentErrorDetail* detail);
    // After WritePiece: notes the piece written and marks every selected file it touches
    // whose pieces are now all written or present for a flush. The marked files are flushed
    // in batches (OpenFileCache::FlushDue), all of them when the open-file cache has no
    // other file to close and cannot close one before its flush, and all of them before the
    // store that leaves no byte to download marks its piece (MarkStoredPiecePresent). 0, or
    // the write failure code with the file in the detail (a failed flush of an earlier
    // batch included).
    int SyncCompletedFiles(int32_t index, TorrentErrorDetail* detail);
    // Marks a stored piece present; when that leaves no byte to download, every marked file
    // is flushed first, so the bytes left reach 0 only once every file is on disk. 0, the
    // flush's write failure code with the file in the detail, or MarkPiecePresent's codes.
    int MarkStoredPiecePresent(int32_t index, TorrentErrorDetail* detail);
    int CheckPieceHash(int32_t index, const uint8_t* buffer, int32_t* match) const;
    int VerifyPiece(int32_t index, uint8_t* buffer, TorrentErrorDetail* detail);
    int MarkPiecePresent(int32_t index);  // 1 bad index; 20 have-map failure
    int MarkPieceMissing(int32_t index);

    // ---- peers and per-tick work (torrent_peers.cpp) ----
    PeerEntry* CreatePeer(const char* address, uint16_t port);
    // Both under the peer-list lock held by the caller; no reference is added.
    PeerEntry* FindPeer(const char* address, uint16_t port);
    PeerEntry* FindPeerById(const uint8_t* peerId);
    void LinkPeer(PeerEntry* peer);
    void UnlinkPeer(PeerEntry* peer);
    int DisconnectPeers();
    int DropIdleBuffers();
    // Appends (age in ms, (this, index)) of every buffer nothing uses (engine thread).
    void ListIdleBuffers(uint32_t now, std::vector<std::pair<uint32_t, std::pair<Torrent*, int32_t>>>* out);
    // Frees the piece's buffer when nothing uses it; the bytes given back (0 otherwise).
    int64_t DropIdleBuffer(int32_t index);
    int MaintainPeers();
    // Whether a listed peer that eligible accepts has a connection attempt left (MaintainPeers
    // may still connect it). Engine thread; takes the peer-list lock, under which eligible
    // is called.
    bool HasPeerToTry(const std::function<bool(const PeerEntry*)>& eligible);
    // Sends the peer the interest and choke messages the tick would send it now: the tick
    // calls it for every connected peer, the network as soon as a connection is made and
    // whenever the peer's interest changes, so neither side waits a tick for the other.
    // Takes the entry's connection lock (a caller may hold the peer-list lock).
    void UpdatePeerState(PeerEntry* peer);
    int QueueWantedPieces(int32_t quota);
    // Weighted draw among the peers that can serve the piece; may pick none (*out null).
    // *candidates, when given, is how many peers could serve it. hasRoom, when given, leaves
    // out of the draw (not of the count) the peers it refuses: a peer with no room for
    // another request would hold the piece while an idle one could serve it. It is called
    // under the peer-list lock.
    int ChooseSourcePeer(int32_t index, PeerEntry** out, int32_t* candidates = nullptr,
                         const std::function<bool(PeerEntry*)>& hasRoom = {});
    void UpdateRateMeters();
    int GetPeerList(TorrentPeerInfoList* list);
    // The peers with a connection, each with one reference for the caller. Takes the
    // peer-list lock.
    void ListConnectedPeers(std::vector<PeerEntry*>* out);
    // Moves a piece to the end of the download order (a piece given up for lack of a
    // source); the cursor moves past it. Engine thread.
    void MovePieceToOrderEnd(TorrentPiece* piece);

    // ---- what the components read ----
    TorrentSession* Session() const { return m_session; }
    const Sha1Hash& InfoHash() const { return m_infoHash; }
    const std::string& EncodedInfoHash() const { return m_encodedInfoHash; }
    const std::string& TorrentFileName() const { return m_torrentFileName; }
    const std::string& SavePath() const { return m_savePath; }
    const std::string& Name() const { return m_name; }  // empty for a single file
    const std::string& TrackerUrl() const { return m_trackerUrl; }
    const std::string& WebSeedUrl() const { return m_webSeedUrl; }
    uint64_t TotalLength() const { return m_totalLength; }
    int32_t NominalPieceLength() const { return m_pieceLength; }
    int32_t PieceCount() const { return m_pieceCount; }
    int32_t PeersWanted() const { return m_peersWanted; }
    TorrentPiece* Piece(int32_t index) const;
    // A block [begin, begin + length) of a piece, as a peer or the scheduler names it: 0;
    // 1 a bad index or a range that is empty or leaves the piece; 3 a piece without length.
    int CheckBlockRange(int32_t index, int32_t begin, int32_t length) const;
    // The piece's first byte in the torrent's byte stream.
    uint64_t PieceStart(int32_t index) const {
        return static_cast<uint64_t>(index) * static_cast<uint64_t>(m_pieceLength);
    }
    // A file's path below the save path (the torrent's folder, then the file's path).
    std::string RelativeFilePath(const TorrentFile& file) const;
    const TorrentFile* FirstFile() const { return m_files.empty() ? nullptr : &m_files.front(); }
    std::mutex& PeerListLock() { return m_peerListLock; }
    std::mutex& CountersLock() { return m_countersLock; }
    // Under the peer-list lock.
    int32_t m_peerCount = 0;

    // Announce state, kept for the tracker; Start resets it. Under m_announceLock.
    std::mutex m_announceLock;
    int32_t m_pendingAnnounces = 0;
    uint32_t m_startedAnnounced = 0;
    uint32_t m_completedAnnounced = 0;
    uint32_t m_lastAnnounceTick = 0;
    int32_t m_failedAnnounces = 0;
    int32_t m_announceInterval = -1;  // seconds; -1 when the tracker gave none
    std::atomic<int32_t> m_lastAnnounceResult{0};

    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

private:
    explicit Torrent(TorrentSession* session);
    ~Torrent();

    // Layout steps of Create, in order.
    int EncodeInfoHash();
    int ComputeLayout();
    int CountFilePieces();
    int BuildPieceTable();
    int ShufflePieceOrder();
    int CreateHaveBitfield();
    int CheckPathLengths() const;

    uint32_t Now() const;
    TorrentFile* FindFileByPath(const char* path);
    // SelectFile and DeselectFile: the bytes left follow the file's selection.
    int SetFileSelected(const char* path, bool selected);
    bool ValidIndex(int32_t index) const { return index >= 0 && index < m_pieceCount; }
    // Where a piece operation starts: 0; 1 a null buffer or bad index; 3 a piece without
    // length; 6 stopped, when refuseStopped.
    int CheckPieceCall(const void* buffer, int32_t index, bool refuseStopped) const;
    // Paths on disk: false when the relative path is refused by the safe join.
    bool FilePath(const TorrentFile& file, std::string& out) const;
    // True once per completion of a selected file: every piece of it but `writing` is
    // written or present, and `writing` has just written its part. The caller flushes it.
    bool ClaimCompleteFile(const TorrentFile& file, int32_t writing);
    // Flushes every file marked for a flush; the write failure code with the file in the
    // detail.
    int SyncMarkedFiles(TorrentErrorDetail* detail);
    std::size_t FileKey(const TorrentFile& file) const {
        return static_cast<std::size_t>(&file - m_files.data());
    }
    std::string PieceFolderRelative() const { return m_torrentFileName + ".piece"; }
    std::string PieceFileRelative(int32_t index) const;
    // Adds (+1) or takes (-1) the piece's bytes in selected files to/from bytes left.
    void AdjustBytesLeft(int32_t index, int sign);
    // True when reading the piece back would only find it missing: the piece-file folder
    // and the piece's first file do not exist. Learnt once per verification pass.
    bool MissingAtVerification(int32_t index);

    TorrentSession* const m_session;
    std::string m_torrentFileName;
    Sha1Hash m_infoHash{};
    std::string m_encodedInfoHash;
    std::string m_savePath;
    // Every open, make and remove of the storage goes below this descriptor, no link followed
    // (not even a held one of the caller's folder): SetSaveFolder's own copy, or m_savePath
    // opened by each Start (and kept until the next). Changed only while the torrent is not
    // running.
    Folder m_saveFolder;
    bool m_saveFolderGiven = false;  // by SetSaveFolder: Start keeps it
    bool m_workArea = false;         // by SetWorkFolder
    std::string m_trackerUrl;  // the form the tracker uses
    std::string m_webSeedUrl;  // the form web seeding uses
    uint64_t m_totalLength = 0;
    int32_t m_pieceLength = 0;
    int32_t m_pieceCount = 0;
    std::string m_pieceHashes;
    std::vector<std::unique_ptr<TorrentPiece>> m_pieces;
    TorrentPiece* m_orderFirst = nullptr;
    TorrentPiece* m_orderLast = nullptr;
    std::vector<TorrentFile> m_files;  // never resized after Create: the links stay valid
    std::string m_name;
    bool m_multiFile = false;

    std::mutex m_torrentLock;
    PieceBitfield m_have;
    std::vector<uint8_t> m_written;  // under the torrent lock: pieces written this run
    // Under the torrent lock, by file: its last piece was written and it is marked for its
    // flush (or flushed); cleared when one of its pieces goes missing.
    std::vector<uint8_t> m_fileClaimed;

    std::atomic<uint32_t> m_running{0};
    std::atomic<int32_t> m_stopCount{1};
    std::atomic<uint32_t> m_ready{0};
    std::atomic<int32_t> m_objectReferences{0};
    std::atomic<int32_t> m_activityReferences{-1};
    std::atomic<int32_t> m_pendingVerifications{0};
    std::atomic<int32_t> m_nextPieceToVerify{-1};
    // What the verification pass found absent (-1 not looked at yet, 0 there or unknown,
    // 1 absent): the piece-file folder and each file by its place in m_files. Reset by
    // Start. While the folder is absent no piece file exists and the pass writes no file,
    // so what the pass learnt stays true until it ends.
    std::mutex m_verifyLookLock;
    int8_t m_verifyFolderAbsent = -1;
    int8_t m_verifyTopAbsent = -1;  // a multi-file torrent's own folder
    std::vector<int8_t> m_verifyFileAbsent;
    TorrentPiece* m_orderCursor = nullptr;  // engine thread

    // The torrent's files kept open across the pieces that touch them, keyed by the file's
    // place in m_files; closed when the torrent goes idle.
    OpenFileCache m_openFiles;
    CheckedPieces m_checkedPieces;
    // Taken by MarkStoredPiecePresent alone.
    std::mutex m_storeGateLock;

    std::mutex m_errorLock;
    // Piece files of pieces over unselected files share one folder, removed when it empties:
    // the writers take this lock so that no removal falls between a writer opening the
    // folder and creating its file in it.
    std::mutex m_pieceFileLock;
    // Under m_pieceFileLock: false once the piece-file folder was found gone, until a piece
    // file is written again; a download of every file then never looks for it per piece.
    bool m_pieceFolderMayExist = true;
    int m_firstError = 0;
    std::unique_ptr<TorrentErrorDetail> m_errorDetail;

    std::mutex m_peerListLock;
    PeerEntry* m_firstPeer = nullptr;
    PeerEntry* m_lastPeer = nullptr;

    int32_t m_peersWanted = 50;

    std::mutex m_countersLock;
    uint64_t m_uploaded = 0;
    uint64_t m_downloaded = 0;
    uint64_t m_bytesLeft = 0;
    uint64_t m_webSeedBytes = 0;
    RateMeter m_uploadMeter;
    RateMeter m_downloadMeter;
    RateMeter m_webSeedMeter;
};

template <typename Entry>
bool TorrentInfoList<Entry>::Append(std::unique_ptr<Entry> entry) {
    try {
        m_entries.push_back(std::move(entry));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace qv
