/*
 * Remembers, per piece index, the file states under which a piece last passed its hash check.
 * DiskManager's load asks Unchanged first, hashes the piece when the answer is no, and reports a
 * pass through Passed. One mutex guards the map.
 */
#include "p2p/checked_pieces.h"

#include <algorithm>
#include <new>
#include <utility>

namespace qv {

namespace {

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileState FileState::Of(const struct stat& st) {
    FileState state;
    state.m_device = st.st_dev;
    state.m_inode = st.st_ino;
    state.m_size = st.st_size;
    state.m_modified = st.st_mtim;
    state.m_changed = st.st_ctim;
    return state;
}

bool FileState::operator==(const FileState& other) const {
    return m_device == other.m_device && m_inode == other.m_inode && m_size == other.m_size &&
           Same(m_modified, other.m_modified) && Same(m_changed, other.m_changed);
}

bool CheckedPieces::Unchanged(int32_t index, const std::vector<FileState>& states) {
    // An empty list proves nothing about any file, so it never counts as unchanged.
    if (states.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_pieces.find(index);
    // The lists must agree in number, order and every field.
    return found != m_pieces.end() && found->second == states;
}

void CheckedPieces::Passed(int32_t index, const std::vector<FileState>& states) {
    // Starts at zero, so if the clock could not be read no recent file would look settled.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Passed(index, states, now);
}

void CheckedPieces::Passed(int32_t index, const std::vector<FileState>& states, const timespec& now) {
    bool settled = !states.empty();
    for (const FileState& state : states) {
        const int64_t last = std::max(Nanoseconds(state.m_modified), Nanoseconds(state.m_changed));
        // With the default of one second, a file last touched at 10.2 s is kept from 11.2 s on. A
        // time ahead of the clock gives a negative age and is not settled.
        settled = settled && state.m_inode != 0 && Nanoseconds(now) - last >= m_settledNs;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (!settled) {
        m_pieces.erase(index);
        return;
    }
    try {
        m_pieces[index] = states;
    } catch (const std::bad_alloc&) {
        // The index may already have been inserted with an empty list when the copy fails, so the
        // entry is removed.
        m_pieces.erase(index);  // checked again next time
    }
}

void CheckedPieces::Forget(int32_t index) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pieces.erase(index);
}

}  // namespace qv
