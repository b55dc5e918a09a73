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

int OpenFileCache::SyncFd(int fd) {
    if (::fdatasync(fd) != 0) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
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
            Drop(entry);
        }
        if (m_open < m_limit) {
            break;
        }
        Entry* victim = nullptr;
        for (auto it = m_recent.rbegin(); it != m_recent.rend() && victim == nullptr; ++it) {
            if ((*it)->holders == 0) {
                victim = *it;
            }
        }
        if (victim == nullptr) {
            m_given.wait(lock);
            continue;
        }
        // Out of the cache at once; its slot stays counted until it is closed, and a marked
        // one is flushed first, outside the lock.
        m_entries.erase(victim->key);
        m_recent.erase(victim->place);
        const bool marked = victim->marked;
        if (marked) {
            --m_marked;
        }
        lock.unlock();
        const int err = marked ? SyncFd(victim->fd) : 0;
        ::close(victim->fd);
        lock.lock();
        if (err != 0) {
            NoteSyncFailure(err, victim->key);
        }
        delete victim;
        --m_open;
        m_given.notify_all();
    }
    // The slot is taken before the lock is let go, so the bound holds while the path's
    // components are opened outside it.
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
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        // Opened meanwhile by another holder: one descriptor per file is enough.
        Entry* entry = found->second;
        if (entry->writable || !write) {
            ::close(fd);
            --m_open;
            m_given.notify_all();
            ++entry->holders;
            m_recent.splice(m_recent.begin(), m_recent, entry->place);
            return Handle(this, entry);
        }
        Drop(entry);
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

void OpenFileCache::Drop(Entry* entry) {
    m_entries.erase(entry->key);
    m_recent.erase(entry->place);
    entry->cached = false;
    if (entry->marked) {
        entry->marked = false;
        --m_marked;
    }
    if (entry->holders == 0) {
        ::close(entry->fd);
        --m_open;
        delete entry;
        m_given.notify_all();
    }
}

void OpenFileCache::Give(Entry* entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (--entry->holders == 0 && !entry->cached) {
        ::close(entry->fd);
        --m_open;
        delete entry;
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
    std::lock_guard<std::mutex> lock(m_lock);
    while (!m_recent.empty()) {
        Drop(m_recent.front());
    }
    m_syncError = 0;
}

void OpenFileCache::Forget(std::size_t key) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        Drop(found->second);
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

int OpenFileCache::SyncMarked(std::size_t* failedKey) {
    std::vector<Entry*> batch;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Entry* entry : m_recent) {
            if (entry->marked) {
                entry->marked = false;
                ++entry->holders;
                batch.push_back(entry);
            }
        }
        m_marked = 0;
    }
    // Oldest first: their write-back has had the longest to finish.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        const int err = SyncFd((*it)->fd);
        const std::size_t key = (*it)->key;
        if (err != 0) {
            std::lock_guard<std::mutex> lock(m_lock);
            NoteSyncFailure(err, key);
        }
        Give(*it);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    const int err = m_syncError;
    if (err != 0 && failedKey != nullptr) {
        *failedKey = m_syncErrorKey;
    }
    m_syncError = 0;
    return err;
}

}  // namespace qv
