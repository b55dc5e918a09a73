// The open files of one torrent, kept across the pieces that touch them: a torrent of many
// small files otherwise opened each file (every component of its path, without following
// links) once per piece it shares with others, and again for its flush.
//
// At most the limit's descriptors are open at once; opening one more closes the least
// recently used file nobody holds. A holder keeps one file at a time (a piece walks its
// files one after another), except a flush, which holds the files it flushes; a cache full
// of held files makes a new holder wait for one to be given back. A file opened for
// reading serves readers only; a writer reopens it for writing, and the read-only one is
// closed once its last holder gives it back.
//
// Flushes are batched: a file whose last piece is written is marked for a flush and left
// open; the owner flushes every marked file (SyncMarked). One fdatasync per small file
// costs a device cache flush each (2-5 ms here), more than the whole download; a syncfs
// also waits for every other program's pending data. So a batch of many files on ext4
// with a journal waits for each file's own data (sync_file_range) and then commits the
// journal once (see FlushMarked); a few files have an fdatasync each. There a marked file
// is never closed unflushed: an opener that finds only marked files to close flushes them
// all first (a flush between two writes costs a journal commit of its own), or, while
// another flush is under way, waits for that one's batch to come back. On a file system
// without such a commit a batch is one syncfs, which reaches closed files as well: an
// opener closes the oldest marked file and notes it for that flush (Defer), so the batch
// is no longer bounded by the descriptors (kDeferredBatch); the flush then checks that
// each closed file is still the one at its path. A failed flush is kept and reported by
// the next SyncMarked.
//
// The torrent's save folder is held open by the torrent (the cache opens below that
// descriptor, which outlives its use here): a file is then one openat2 below it (OpenBeneathAt: no link followed, nothing
// outside it reached) instead of one open per component of its path (OpenBeneath, which
// remains for what the one call cannot do). A
// file this cache created (O_EXCL, mode 0644) is reopened without a look at its mode; a
// folder once reached is not made again.
//
// Thread-safe: the disk manager's writers, readers and the verification share one cache.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

class OpenFileCache {
public:
    static constexpr std::size_t kLimit = 64;

    struct Entry;

    // One held file: the descriptor stays open until the handle is given back.
    class Handle {
    public:
        Handle() = default;
        Handle(Handle&& other) noexcept : m_cache(other.m_cache), m_entry(other.m_entry) {
            other.m_cache = nullptr;
            other.m_entry = nullptr;
        }
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { Reset(); }

        int Fd() const;
        explicit operator bool() const { return m_entry != nullptr; }
        void Reset();

    private:
        friend class OpenFileCache;
        Handle(OpenFileCache* cache, Entry* entry) : m_cache(cache), m_entry(entry) {}
        OpenFileCache* m_cache = nullptr;
        Entry* m_entry = nullptr;
    };

    explicit OpenFileCache(std::size_t limit = kLimit) : m_limit(limit < 1 ? 1 : limit) {}
    ~OpenFileCache() { CloseAll(); }
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The file `relative` below the folder open as `base` (the torrent's descriptor, open
    // while the cache is used with it), known by key (the same key always names the same
    // relative path). For writing it is opened read-write, a read-only file made writable,
    // and with create it is made when missing, its folders too; otherwise it must exist.
    // An empty handle on failure, errno kept.
    Handle Open(int base, std::size_t key, const std::string& relative, bool write,
                bool create = false);
    // Flushes the marked files, then closes every file nobody holds; held ones close when
    // given back. A failed flush here is not reported: the next start checks every piece.
    void CloseAll();
    // For a work area's folder (platform/folder.h): only a plain file of the player's own is
    // kept, and a file to be made meets no damage at its name: it is cleared and made anew.
    // Elsewhere any plain file is kept. No open waits, and the kind is checked on the
    // descriptor either way.
    void SetWorkArea(bool on) { m_workArea.store(on); }
    // Forgets the key's file (closed once nobody holds it): the path no longer names it.
    void Forget(std::size_t key);
    std::size_t OpenCount();

    // Marks the key's open file, of size bytes, for a flush: false when it is not open for
    // writing (the caller then flushes it itself).
    bool MarkForSync(std::size_t key, uint64_t bytes = 0);
    // Files awaiting their flush: marked, or closed before it.
    std::size_t MarkedCount();
    // Is a batch due: kHeldBatch files held open for their flush; where they close before
    // it, kDeferredBatch files, or kHeldBatch of kDeferredBytes together?
    bool FlushDue();
    // Do flushes go by one syncfs of the save path's file system (not journaled ext4), so
    // that a marked file may close before its flush? Known once a file was opened.
    bool DefersFlushes();
    // Flushes every marked file. 0, or the error of the first flush that failed since the
    // last report (here or in an opener's flush) with its key in *failedKey.
    int SyncMarked(std::size_t* failedKey);
    // fdatasync (or, for a file on waitDevice, only a wait for its own data, which the
    // caller's journal commit or file-system flush makes durable), and a check that the file still has a
    // name: one removed or replaced while open no longer holds what is at its path
    // (ENOENT). 0 or the error.
    static int SyncFd(int fd, const dev_t* waitDevice = nullptr, bool* waited = nullptr);
    // A batch of at least this many files is flushed with one journal commit (journaled
    // ext4) or one syncfs (elsewhere).
    static constexpr std::size_t kCommitBatch = 8;
    // Complete files flushed together by a store: enough that each flush finds its
    // write-back done, few enough that little waits for the flush before the torrent's last
    // piece. Files held open for their flush are bounded by the descriptors; where the
    // flush is one syncfs, each costs a device flush and a wait for every other program's
    // pending data, and files close before it, so its batch is larger.
    static constexpr std::size_t kHeldBatch = 32;
    static constexpr std::size_t kDeferredBatch = 256;
    // Larger files keep the smaller batch: their flushes then go on during the download, not
    // all at its end (a 1 GiB torrent of 200 files took a tenth longer that way).
    static constexpr uint64_t kDeferredBytes = 32ull << 20;

    struct Entry {
        std::size_t key = 0;
        std::string relative;
        int fd = -1;
        bool writable = false;
        int holders = 0;
        bool marked = false;  // its last piece is written; flushed before it is closed
        uint64_t bytes = 0;   // its size, while marked
        bool cached = false;  // in the map and the LRU list; otherwise closed on last give-back
        std::list<Entry*>::iterator place;
    };

private:
    void Give(Entry* entry);
    // Under the lock: out of the map and list, closed when unheld (the lock is let go for
    // the close).
    void Drop(std::unique_lock<std::mutex>& lock, Entry* entry);
    void CloseOutside(std::unique_lock<std::mutex>& lock, int fd);
    void NoteSyncFailure(int err, std::size_t key);  // under the lock
    // A marked file closed before its flush, which a syncfs of its file system makes.
    struct Deferred {
        std::size_t key;
        std::string relative;
        uint64_t bytes;
        // Which file it was: an inode number comes back for the next file made, so with
        // its birth time where the file system keeps one.
        uint64_t inode;
        int64_t bornSeconds;
        uint32_t bornNanoseconds;
    };
    // Flushes every marked file, back to back, with the lock let go meanwhile.
    void FlushMarked(std::unique_lock<std::mutex>& lock);
    // Under the lock: do flushes go by syncfs of the save path's file system, so that a
    // marked file may close before its flush?
    bool DefersLocked() const;
    // Under the lock: notes the idle marked entry's flush as deferred (the caller closes
    // it), or false when it must be flushed while open.
    bool Defer(Entry* entry);
    // After that syncfs: 0 when the deferred file is still at its path, ENOENT otherwise.
    static int StillThere(int baseFd, const Deferred& file, dev_t device);
    // When it failed: the deferred file reopened and flushed on its own. 0 or the error.
    static int SyncClosed(int baseFd, int base, const Deferred& file);
    // Outside the lock: the descriptor, or -1 with errno.
    int OpenFile(int base, std::size_t key, const std::string& relative, bool write,
                 bool create);
    // Under the lock: base, once its file system is known (on first use), or -1.
    int BaseFd(int base);

    const std::size_t m_limit;
    std::atomic<bool> m_workArea{false};
    std::mutex m_lock;
    std::mutex m_createLock;  // held while a file is made (never with m_lock)
    std::condition_variable m_given;
    std::unordered_map<std::size_t, Entry*> m_entries;
    std::list<Entry*> m_recent;  // most recently used first
    std::size_t m_open = 0;      // descriptors open, cached or not
    std::size_t m_marked = 0;
    uint64_t m_markedBytes = 0;  // of the marked and the deferred files
    int m_flushing = 0;  // flushes under way, each holding its batch
    std::vector<Deferred> m_deferred;  // closed before their flush
    int m_syncError = 0;
    std::size_t m_syncErrorKey = 0;
    // The held save folder (the torrent's descriptor, as given and as used: -1 when unusable)
    // and what is known below it (under the lock).
    int m_base = -1;
    int m_baseFd = -1;
    dev_t m_baseDevice = 0;
    bool m_baseExt4 = false;
    bool m_noOpenat2 = false;              // the kernel or a filter refused it
    std::unordered_set<std::string> m_folders;  // reached below the save path
    std::unordered_set<std::size_t> m_created;  // files this cache created
};

}  // namespace qv
