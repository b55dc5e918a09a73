#include "p2p/open_file_cache.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace qv {

namespace {

// Is the file system of st_dev ext4 with a journal? Only then does one commit of the
// running transaction make every earlier change of every file durable.
bool JournaledExt4(int fd, dev_t device) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) {
        return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    char target[PATH_MAX];
    // path-text: /sys, the file system's device; no game folder
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    const char* name = std::strrchr(target, '/');
    name = name != nullptr ? name + 1 : target;
    // The journal's thread: its process id, or "<none>" on a file system without one.
    const std::string task = std::string("/sys/fs/ext4/") + name + "/journal_task";
    // path-text: /sys, the file system's journal thread; no game folder
    const int taskFd = ::open(task.c_str(), O_RDONLY | O_CLOEXEC);
    if (taskFd < 0) {
        return false;
    }
    char text[16] = {};
    const ssize_t got = ::read(taskFd, text, sizeof text - 1);
    ::close(taskFd);
    return got > 0 && text[0] >= '1' && text[0] <= '9';
}

constexpr unsigned kIdentity = STATX_INO | STATX_BTIME;

std::pair<int64_t, uint32_t> Born(const struct statx& st) {
    if ((st.stx_mask & STATX_BTIME) == 0) {
        return {0, 0};
    }
    return {st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

// Is st the file that was noted as inode, born then?
bool Same(const struct statx& st, uint64_t inode, int64_t bornSeconds, uint32_t bornNanoseconds) {
    return st.stx_ino == inode && Born(st) == std::make_pair(bornSeconds, bornNanoseconds);
}

}  // namespace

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

int OpenFileCache::SyncFd(int fd, const dev_t* waitDevice, bool* waited) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    // The wait writes what is left of the file's data and waits for it (and collects the
    // file's own write-back error); the caller's journal commit then makes it durable. A
    // file on another file system (a mount inside the save path) is flushed on its own.
    const bool wait = waitDevice != nullptr && st.st_dev == *waitDevice;
    if (waited != nullptr) {
        *waited = wait;
    }
    if (wait ? ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                               SYNC_FILE_RANGE_WAIT_AFTER) != 0
             : ::fdatasync(fd) != 0) {
        return errno;
    }
    return st.st_nlink == 0 ? ENOENT : 0;
}

int OpenFileCache::StillThere(int baseFd, const Deferred& file, dev_t device) {
    struct statx st {};
    if (::statx(baseFd, file.relative.c_str(), AT_SYMLINK_NOFOLLOW, kIdentity, &st) != 0 ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != device ||
        !Same(st, file.inode, file.bornSeconds, file.bornNanoseconds)) {
        return ENOENT;
    }
    return 0;
}

int OpenFileCache::SyncClosed(int baseFd, int base, const Deferred& file) {
    // Without waiting: what is at the name now may be a pipe, which the identity check below
    // then tells apart from the file written.
    int fd = baseFd >= 0 ? OpenBeneathAt(baseFd, file.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0) : -1;
    if (fd < 0 && (baseFd < 0 || errno == ENOSYS)) {
        fd = OpenBeneath(base, file.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0) {
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? ENOENT : errno;
    }
    struct statx st {};
    int err = 0;
    if (::statx(fd, "", AT_EMPTY_PATH, kIdentity, &st) != 0) {
        err = errno;
    } else {
        err = Same(st, file.inode, file.bornSeconds, file.bornNanoseconds) ? SyncFd(fd) : ENOENT;
    }
    ::close(fd);
    return err;
}

int OpenFileCache::BaseFd(int base) {
    if (m_baseFd >= 0 && base == m_base) {
        return m_baseFd;
    }
    if (m_baseFd >= 0) {
        if (m_open > 0 || !m_deferred.empty() || m_flushing > 0) {
            return -1;  // an open or a flush outside the lock may still use it
        }
        m_baseFd = -1;
    }
    m_folders.clear();
    m_created.clear();
    m_base = base;
    // The owner's descriptor, not a copy: it stays open while the cache is used with it.
    const int fd = base;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return -1;
    }
    m_baseFd = fd;
    m_baseDevice = st.st_dev;
    m_baseExt4 = JournaledExt4(fd, st.st_dev);
    return fd;
}

int OpenFileCache::OpenFile(int base, std::size_t key, const std::string& relative,
                            bool write, bool create) {
    std::unique_lock<std::mutex> lock(m_lock);
    const int baseFd = m_noOpenat2 ? -1 : BaseFd(base);
    const std::size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const bool folderKnown = folder.empty() || m_folders.count(folder) != 0;
    const bool created = m_created.count(key) != 0;
    lock.unlock();

    int fd = -1;
    bool made = false;
    // The road of a download: one call per file, none failing.
    if (baseFd >= 0 && (!write || created || (create && folderKnown))) {
        // A reader never waits on what is at the name (a pipe), and takes only a plain file.
        const int flags = (!write ? O_RDONLY : created ? O_RDWR : O_RDWR | O_CREAT | O_EXCL) | O_NONBLOCK | O_NOCTTY;
        // Files are made one at a time: making one holds its folder's lock in the kernel, and
        // writers that met there spun on it (a tenth of a leecher's CPU for 10,000 files in
        // one folder); here they sleep until it is their turn.
        std::unique_lock<std::mutex> making(m_createLock, std::defer_lock);
        if (flags & O_CREAT) {
            making.lock();
        }
        fd = OpenBeneathAt(baseFd, relative, flags, 0644);
        if (making.owns_lock()) {
            making.unlock();
        }
        made = fd >= 0 && write && !created;
        if (fd < 0 && errno == ENOSYS) {
            lock.lock();
            m_noOpenat2 = true;
            lock.unlock();
        }
    }
    // Otherwise, or when that failed (a folder to make, a file from an earlier run that
    // may be read-only, a link in the way), component by component; its error is the one
    // reported.
    // Whatever was opened is taken only as a plain file (of the player's own in a work area),
    // judged on its descriptor: a pipe opened for writing would take the bytes and then hold
    // the writer for good.
    const bool work = m_workArea.load();
    const auto keep = [work](int opened) { return work ? KeepIfOwnFile(opened) : KeepIfPlain(opened); };
    fd = keep(fd);
    if (fd < 0 && write && create && work) {
        // Damage at the name or on its way is cleared, and the file made anew.
        fd = OpenWorkFileAt(base, relative, O_RDWR | O_CREAT, 0644);
        made = false;
    } else if (fd < 0 && write && create) {
        fd = keep(OpenBeneath(base, relative, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, 0644,
                              kBeneathMakeFolders));
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = keep(OpenBeneath(base, relative, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644,
                                  kBeneathMakeFolders | kBeneathMakeWritable));
        }
    } else if (fd < 0) {
        fd = keep(write ? OpenBeneath(base, relative, O_RDWR | O_NONBLOCK | O_NOCTTY, 0, kBeneathMakeWritable)
                        : OpenBeneath(base, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    }
    if (fd >= 0) {
        const int err = errno;
        lock.lock();
        if (base == m_base) {
            m_folders.insert(folder);
            if (made) {
                m_created.insert(key);
            }
        }
        lock.unlock();
        errno = err;
    }
    return fd;
}

OpenFileCache::Handle OpenFileCache::Open(int base, std::size_t key,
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
            const int fd = OpenFile(base, key, relative, write, create);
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
            entry->relative = relative;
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
        // between two writes costs a journal commit of its own. Where the batch is one
        // syncfs, which reaches closed files too, the oldest one closes unflushed instead.
        Entry* victim = nullptr;
        Entry* marked = nullptr;
        for (auto it = m_recent.rbegin(); it != m_recent.rend() && victim == nullptr; ++it) {
            if ((*it)->holders == 0) {
                if (!(*it)->marked) {
                    victim = *it;
                } else if (marked == nullptr) {
                    marked = *it;
                }
            }
        }
        // While another flush runs, its batch comes back soon: flushing the few files
        // marked since would cost an fdatasync (a device flush) each.
        if (victim != nullptr) {
            Drop(lock, victim);
        } else if (marked != nullptr && Defer(marked)) {
            Drop(lock, marked);
        } else if (marked != nullptr && m_flushing == 0) {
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
        m_markedBytes -= entry->bytes;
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
    if (m_open == 0 && m_baseFd >= 0 && m_flushing == 0) {
        m_baseFd = -1;
        m_base = -1;
        m_folders.clear();
        m_created.clear();
    }
}

void OpenFileCache::Forget(std::size_t key) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_deferred.erase(std::remove_if(m_deferred.begin(), m_deferred.end(),
                                    [this, key](const Deferred& file) {
                                        if (file.key != key) {
                                            return false;
                                        }
                                        m_markedBytes -= file.bytes;
                                        return true;
                                    }),
                     m_deferred.end());
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        Drop(lock, found->second);
    }
}

std::size_t OpenFileCache::OpenCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_open;
}

bool OpenFileCache::MarkForSync(std::size_t key, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_entries.find(key);
    if (found == m_entries.end() || !found->second->writable) {
        return false;
    }
    if (!found->second->marked) {
        found->second->marked = true;
        found->second->bytes = bytes;
        ++m_marked;
        m_markedBytes += bytes;
    }
    return true;
}

std::size_t OpenFileCache::MarkedCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_marked + m_deferred.size();
}

bool OpenFileCache::FlushDue() {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::size_t files = m_marked + m_deferred.size();
    if (!DefersLocked()) {
        return files >= kHeldBatch;
    }
    return files >= kDeferredBatch || (files >= kHeldBatch && m_markedBytes >= kDeferredBytes);
}

bool OpenFileCache::DefersFlushes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return DefersLocked();
}

bool OpenFileCache::DefersLocked() const { return m_baseFd >= 0 && !m_baseExt4; }

bool OpenFileCache::Defer(Entry* entry) {
    struct statx st {};
    if (!DefersLocked() || ::statx(entry->fd, "", AT_EMPTY_PATH, kIdentity, &st) != 0 ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != m_baseDevice) {
        return false;  // a file below a mount inside the save path is flushed on its own
    }
    m_deferred.push_back(
        Deferred{entry->key, entry->relative, entry->bytes, st.stx_ino, Born(st).first, Born(st).second});
    entry->bytes = 0;  // counted with the deferred file now
    return true;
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
    m_markedBytes = 0;
    std::vector<Deferred> deferred;
    deferred.swap(m_deferred);
    if (batch.empty() && deferred.empty()) {
        return;
    }
    ++m_flushing;
    auto giveBack = [&](Entry* entry) {
        if (--entry->holders == 0 && !entry->cached) {
            const int fd = entry->fd;
            delete entry;
            CloseOutside(lock, fd);
        } else {
            m_given.notify_all();
        }
    };
    // Many small files on ext4: each file's own data written and waited for, then one
    // journal commit (and with it one cache flush of the device) for all of them, instead
    // of a commit and a flush per file; no other program's data is waited for. A file's
    // fdatasync commits only the transaction of its own last change, which can be older
    // than another file's block allocation in this batch; touching the times of the last
    // file waited for puts it in the running transaction, whose commit follows every
    // earlier one. Should the commit fail, each file is flushed on its own, which names the
    // file that failed. The batch is held until then.
    const bool commit = batch.size() >= kCommitBatch && m_baseExt4 && m_baseFd >= 0;
    dev_t device = m_baseDevice;
    // Elsewhere (ext4 without a journal here) nothing but a flush of the whole file system
    // writes many files' metadata at once; one fdatasync per file costs a device flush
    // each, ten times the download. Should it fail, each file is flushed on its own.
    // The files closed before their flush have only this one (Defer); the save path stays
    // open while a flush is under way.
    bool whole = false;
    const int wholeFd = m_baseFd >= 0 ? m_baseFd : batch.empty() ? -1 : batch.front()->fd;
    if (!commit && (batch.size() >= kCommitBatch || !deferred.empty()) && wholeFd >= 0) {
        lock.unlock();
        struct stat st {};
        whole = ::fstat(wholeFd, &st) == 0 && ::syncfs(wholeFd) == 0;
        device = st.st_dev;
        lock.lock();
    }
    if (!deferred.empty()) {
        const int base = m_base;
        lock.unlock();
        std::vector<std::pair<std::size_t, int>> failed;
        for (const Deferred& file : deferred) {
            const int err = whole ? StillThere(wholeFd, file, device) : SyncClosed(wholeFd, base, file);
            if (err != 0) {
                failed.emplace_back(file.key, err);
            }
        }
        lock.lock();
        for (const auto& [key, err] : failed) {
            NoteSyncFailure(err, key);
        }
    }
    std::vector<Entry*> waited;
    for (Entry* entry : batch) {
        lock.unlock();
        bool wait = false;
        const int err = SyncFd(entry->fd, commit || whole ? &device : nullptr, &wait);
        lock.lock();
        if (err != 0) {
            NoteSyncFailure(err, entry->key);
        }
        if (commit && wait && err == 0) {
            waited.push_back(entry);
        } else {
            // Each file is given back as soon as it is flushed, so an opener waiting for
            // room goes on while the rest of the batch is flushed.
            giveBack(entry);
        }
    }
    if (!waited.empty()) {
        lock.unlock();
        const int last = waited.back()->fd;
        const bool committed = ::futimens(last, nullptr) == 0 && ::fsync(last) == 0;
        std::vector<std::pair<std::size_t, int>> failed;
        if (!committed) {
            for (Entry* entry : waited) {
                const int err = SyncFd(entry->fd);
                if (err != 0) {
                    failed.emplace_back(entry->key, err);
                }
            }
        }
        lock.lock();
        for (const auto& [key, err] : failed) {
            NoteSyncFailure(err, key);
        }
        for (Entry* entry : waited) {
            giveBack(entry);
        }
    }
    --m_flushing;
    m_given.notify_all();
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
