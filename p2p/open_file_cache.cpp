#include "p2p/open_file_cache.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"

namespace qv {

OpenFileCache::Handle& OpenFileCache::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Reset();
        m_cache = other.m_cache;
        m_entry = other.m_entry;
        other.m_cache = nullptr;
        other.m_entry = nullptr;
    }
    return *this;
}

int OpenFileCache::Handle::Fd() const { return m_entry != nullptr ? m_entry->fd : -1; }

void OpenFileCache::Handle::Reset() {
    if (m_entry != nullptr) {
        m_cache->Give(m_entry);
        m_entry = nullptr;
        m_cache = nullptr;
    }
}

int OpenFileCache::SyncFd(int fd, const dev_t* syncedDevice) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    // After a flush of this file's whole file system its data is on disk; the wait only
    // collects the file's own write-back error, which that flush may have reported to
    // another process instead. A file on another file system (a mount inside the save
    // path) is flushed on its own.
    if (syncedDevice != nullptr && st.st_dev == *syncedDevice
            ? ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                              SYNC_FILE_RANGE_WAIT_AFTER) != 0
            : ::fdatasync(fd) != 0) {
        return errno;
    }
    return st.st_nlink == 0 ? ENOENT : 0;
}

OpenFileCache::Handle OpenFileCache::Open(const std::string& base, std::size_t key,
                                          const std::string& relative, bool write, bool create) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            Entry* entry = found->second;
            if (entry->writable || !write) {
                ++entry->holders;
                m_recent.splice(m_recent.begin(), m_recent, entry->place);
                return Handle(this, entry);
            }
            Drop(lock, entry);
            continue;
        }
        if (m_open < m_limit) {
            // The slot is taken before the lock is let go, so the bound holds while the
            // path's components are opened outside it.
            ++m_open;
            lock.unlock();
            const int fd = !write   ? OpenBeneath(base, relative, O_RDONLY)
                           : create ? OpenBeneath(base, relative, O_RDWR | O_CREAT, 0644,
                                                  kBeneathMakeFolders | kBeneathMakeWritable)
                                    : OpenBeneath(base, relative, O_RDWR, 0, kBeneathMakeWritable);
            const int err = errno;
            lock.lock();
            if (fd < 0) {
                --m_open;
                m_given.notify_all();
                errno = err;
                return Handle();
            }
            if (m_entries.count(key) != 0) {
                // Opened meanwhile by another holder: one descriptor per file is enough.
                CloseOutside(lock, fd);
                continue;
            }
            auto* entry = new Entry;
            entry->key = key;
            entry->fd = fd;
            entry->writable = write;
            entry->holders = 1;
            entry->cached = true;
            m_recent.push_front(entry);
            entry->place = m_recent.begin();
            m_entries.emplace(key, entry);
            return Handle(this, entry);
        }
        // A marked file is not closed before its flush, and flushes go in a batch: a flush
        // between two writes costs a journal commit of its own.
        Entry* victim = nullptr;
        bool markedIdle = false;
        for (auto it = m_recent.rbegin(); it != m_recent.rend() && victim == nullptr; ++it) {
            if ((*it)->holders == 0) {
                if (!(*it)->marked) {
                    victim = *it;
                } else {
                    markedIdle = true;
                }
            }
        }
        if (victim != nullptr) {
            Drop(lock, victim);
        } else if (markedIdle) {
            FlushMarked(lock);
        } else {
            m_given.wait(lock);
        }
    }
}

// Closing a file can wait on the file system (ext4 gives back its preallocation under the
// inode's lock), so it never happens under ours; its slot is free only once it is closed.
void OpenFileCache::CloseOutside(std::unique_lock<std::mutex>& lock, int fd) {
    lock.unlock();
    ::close(fd);
    lock.lock();
    --m_open;
    m_given.notify_all();
}

void OpenFileCache::Drop(std::unique_lock<std::mutex>& lock, Entry* entry) {
    m_entries.erase(entry->key);
    m_recent.erase(entry->place);
    entry->cached = false;
    if (entry->marked) {
        entry->marked = false;
        --m_marked;
    }
    if (entry->holders == 0) {
        const int fd = entry->fd;
        delete entry;
        CloseOutside(lock, fd);
    }
}

void OpenFileCache::Give(Entry* entry) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (--entry->holders == 0 && !entry->cached) {
        const int fd = entry->fd;
        delete entry;
        CloseOutside(lock, fd);
        return;
    }
    m_given.notify_all();
}

void OpenFileCache::NoteSyncFailure(int err, std::size_t key) {
    if (m_syncError == 0) {
        m_syncError = err;
        m_syncErrorKey = key;
    }
}

void OpenFileCache::CloseAll() {
    std::unique_lock<std::mutex> lock(m_lock);
    // A complete file is flushed before it closes, as at any other time: the next start
    // finds it present and never writes it again.
    FlushMarked(lock);
    while (!m_recent.empty()) {
        Drop(lock, m_recent.front());
    }
    m_syncError = 0;
}

void OpenFileCache::Forget(std::size_t key) {
    std::unique_lock<std::mutex> lock(m_lock);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        Drop(lock, found->second);
    }
}

std::size_t OpenFileCache::OpenCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_open;
}

bool OpenFileCache::MarkForSync(std::size_t key) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_entries.find(key);
    if (found == m_entries.end() || !found->second->writable) {
        return false;
    }
    if (!found->second->marked) {
        found->second->marked = true;
        ++m_marked;
    }
    return true;
}

std::size_t OpenFileCache::MarkedCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_marked;
}

void OpenFileCache::FlushMarked(std::unique_lock<std::mutex>& lock) {
    std::vector<Entry*> batch;
    // Oldest first: their write-back has had the longest to finish.
    for (auto it = m_recent.rbegin(); it != m_recent.rend(); ++it) {
        if ((*it)->marked) {
            (*it)->marked = false;
            ++(*it)->holders;
            batch.push_back(*it);
        }
    }
    m_marked = 0;
    // Many small files: one flush of the file system (a journal commit and one cache flush
    // of the device) instead of one of each per file. Should it fail, each file is flushed
    // on its own, which names the file that failed.
    bool whole = false;
    struct stat st {};
    if (batch.size() >= kWholeFileSystemBatch) {
        lock.unlock();
        whole = ::fstat(batch.front()->fd, &st) == 0 && ::syncfs(batch.front()->fd) == 0;
        lock.lock();
    }
    // Each file is given back as soon as it is flushed, so an opener waiting for room
    // goes on while the rest of the batch is flushed.
    for (Entry* entry : batch) {
        lock.unlock();
        const int err = SyncFd(entry->fd, whole ? &st.st_dev : nullptr);
        lock.lock();
        if (err != 0) {
            NoteSyncFailure(err, entry->key);
        }
        if (--entry->holders == 0 && !entry->cached) {
            const int fd = entry->fd;
            delete entry;
            CloseOutside(lock, fd);
        } else {
            m_given.notify_all();
        }
    }
}

int OpenFileCache::SyncMarked(std::size_t* failedKey) {
    std::unique_lock<std::mutex> lock(m_lock);
    FlushMarked(lock);
    const int err = m_syncError;
    if (err != 0 && failedKey != nullptr) {
        *failedKey = m_syncErrorKey;
    }
    m_syncError = 0;
    return err;
}

}  // namespace qv
