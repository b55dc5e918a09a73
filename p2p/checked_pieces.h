// What a seeder remembers of the pieces that passed their hash check in this session, so a
// piece loaded again for upload is not hashed again while none of its files changed: the
// check is what keeps a block spoiled on our disk from ever being sent, and hashing every
// load cost a quarter of a seeder's processor time.
//
// A file's content state is what fstat of its open descriptor says right after the read:
// device, inode, size, and modification and change times to the nanosecond. A write, a
// truncation, a replacement or a change of the times moves one of them. A state is kept
// only once the file has been left alone for kSettled: a write sets the times before it
// copies its bytes, so a read during a write that began in the same clock tick could
// otherwise see the old bytes under the new times; such a piece is checked again at its
// next load instead.
//
// Thread-safe: the disk manager's readers and the verification share it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv {

struct FileState {
    dev_t m_device = 0;
    ino_t m_inode = 0;
    off_t m_size = 0;
    timespec m_modified{};
    timespec m_changed{};

    static FileState Of(const struct stat& st);
    bool operator==(const FileState& other) const;
    bool operator!=(const FileState& other) const { return !(*this == other); }
};

class CheckedPieces {
public:
    static constexpr int64_t kSettledNs = 1000000000;

    explicit CheckedPieces(int64_t settledNs = kSettledNs) : m_settledNs(settledNs) {}

    // The piece's files are in the states they had when it last passed its check.
    bool Unchanged(int32_t index, const std::vector<FileState>& states);
    // After a passed check of what was read with these states (one per file of the piece,
    // in order; an empty list, as for a piece file, is not remembered), now on the wall clock.
    void Passed(int32_t index, const std::vector<FileState>& states);
    // The same at a given wall-clock time after the states were taken.
    void Passed(int32_t index, const std::vector<FileState>& states, const timespec& now);
    // The piece failed its check or counts as missing.
    void Forget(int32_t index);

private:
    const int64_t m_settledNs;
    std::mutex m_lock;
    std::unordered_map<int32_t, std::vector<FileState>> m_pieces;
};

}  // namespace qv
