/*
 * Serves source bytes to the delta decoder and takes the decoded bytes from it, both on
 * descriptors owned by the caller. Source requests are split by length: long ones go straight to
 * PreadAll, shorter ones are put together from cached blocks that Block fills. Output goes through
 * Append, which checks the limit, informs the observer, writes, and starts write-back in steps.
 * Failures stay in each object's error member, which the caller has to query for the cause.
 */
#include "updater/delta_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace qv {

SourceFileReader::SourceFileReader(int fd) : m_fd(fd) {}

bool SourceFileReader::PreadAll(std::uint64_t position, std::uint32_t length, std::uint8_t* dest) {
    while (length > 0) {
        // Keeps the whole range within off_t, which is signed; a larger position would turn
        // negative in the cast. The subtraction cannot wrap, as length has 32 bits.
        if (position > static_cast<std::uint64_t>(INT64_MAX) - length) {
            m_lastError = FileError::InvalidPath;
            return false;
        }
        const ssize_t n = ::pread(m_fd, dest, length, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            m_lastError = FileErrorFromErrno(errno);
            return false;
        }
        if (n == 0) {  // the file ended before the range: it shrank under us
            m_lastError = FileError::Io;
            return false;
        }
        dest += n;
        position += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint32_t>(n);
    }
    return true;
}

const std::uint8_t* SourceFileReader::Read(std::uint64_t offset, std::uint32_t length) {
    if (length > m_bufferSize || !m_buffer) {
        // The old buffer goes before the new one is allocated, so the two never take up memory
        // together. Size 0 is set with it, so a failed allocation leaves a consistent empty state.
        m_buffer.reset();
        m_bufferSize = 0;
        m_buffer.reset(new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(length, 1)]);
        if (!m_buffer) {
            m_lastError = FileError::NoMemory;
            return nullptr;
        }
        // At least one byte, so a request of length 0 still returns a pointer and is not mistaken
        // for a failure.
        m_bufferSize = std::max<std::uint32_t>(length, 1);
    }
    if (offset > UINT64_MAX - m_baseOffset) {
        m_lastError = FileError::InvalidPath;
        return nullptr;
    }
    if (!PreadAll(m_baseOffset + offset, length, m_buffer.get())) return nullptr;
    return m_buffer.get();
}

const std::uint8_t* SourceFileReader::Block(std::uint64_t blockIndex, std::uint32_t* valid) {
    // Each block has exactly one possible slot: blocks 3 and 67 both use slot 3 and push each
    // other out. The tag tells which of them is present.
    const std::uint32_t slot = static_cast<std::uint32_t>(blockIndex % kBlockCount);
    if (!m_blocks[slot]) {
        m_blocks[slot].reset(new (std::nothrow) std::uint8_t[kBlockSize]);
        if (!m_blocks[slot]) {
            m_lastError = FileError::NoMemory;
            return nullptr;
        }
    }
    std::uint8_t* block = m_blocks[slot].get();
    if (m_blockTags[slot] != blockIndex + 1) {
        // Marked empty before the buffer is overwritten; if the read fails midway, the old tag
        // would otherwise vouch for a mix of two blocks.
        m_blockTags[slot] = 0;
        std::uint32_t got = 0;
        const std::uint64_t start = blockIndex * kBlockSize;
        while (got < kBlockSize) {
            const ssize_t n = ::pread(m_fd, block + got, kBlockSize - got,
                                      static_cast<off_t>(start + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                m_lastError = FileErrorFromErrno(errno);
                return nullptr;
            }
            if (n == 0) break;  // end of file: the block is short
            got += static_cast<std::uint32_t>(n);
        }
        m_blockTags[slot] = blockIndex + 1;
        m_blockValid[slot] = got;
    }
    *valid = m_blockValid[slot];
    return block;
}

bool SourceFileReader::ReadInto(std::uint64_t offset, std::uint32_t length, std::uint8_t* dest) {
    if (offset > UINT64_MAX - m_baseOffset ||
        m_baseOffset + offset > static_cast<std::uint64_t>(INT64_MAX) - length) {
        m_lastError = FileError::InvalidPath;
        return false;
    }
    std::uint64_t position = m_baseOffset + offset;
    // Below this size a range touches at most three blocks. For example, 100 bytes at position
    // 65500 take 36 from block 0 and 64 from block 1.
    if (length >= kDirectReadMin) return PreadAll(position, length, dest);
    while (length > 0) {
        std::uint32_t valid = 0;
        const std::uint8_t* block = Block(position / kBlockSize, &valid);
        if (!block) return false;
        const std::uint32_t within = static_cast<std::uint32_t>(position % kBlockSize);
        // The position lies at or past the end of the file. This check also keeps valid - within
        // below from wrapping.
        if (within >= valid) {
            m_lastError = FileError::Io;
            return false;
        }
        const std::uint32_t n = std::min(length, valid - within);
        std::memcpy(dest, block + within, n);
        dest += n;
        position += n;
        length -= n;
    }
    return true;
}

// Bytes already in the file count as written, so they use up part of the limit but are not handed
// to write-back again.
OutputFile::OutputFile(int fd) : m_fd(fd) {
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (end < 0) {
        m_error = FileErrorFromErrno(errno);
        return;
    }
    m_position = static_cast<std::uint64_t>(end);
    m_writtenBack = m_position;
}

void OutputFile::Append(const std::uint8_t* data, std::size_t count) {
    if (m_error != FileError::Ok) return;
    // count is compared first so that m_limit - count cannot wrap. With a limit of 100 and 90
    // bytes written, 10 more fit (90 > 90 is false) and 11 do not (90 > 89).
    if (count > m_limit || m_position > m_limit - count) {
        m_overLimit = true;
        m_error = FileError::Io;
        return;
    }
    // Called once per Append with the whole range, outside the loop, so partial writes or retries
    // never show the observer a byte twice.
    if (m_seen) m_seen(data, count);
    while (count > 0) {
        const ssize_t n = ::write(m_fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_error = FileErrorFromErrno(errno);
            return;
        }
        // Counted as a failure, since a write that makes no progress would repeat forever.
        if (n == 0) {
            m_error = FileError::Io;
            return;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
        m_position += static_cast<std::uint64_t>(n);
    }
    if (m_position - m_writtenBack >= kWriteBackBytes) {
        // A hint only: a failure here shows in the caller's sync.
        ::sync_file_range(m_fd, static_cast<off_t>(m_writtenBack),
                          static_cast<off_t>(m_position - m_writtenBack), SYNC_FILE_RANGE_WRITE);
        m_writtenBack = m_position;
    }
}

void OutputFile::Clear() {
    if (m_error != FileError::Ok) return;
    // Both steps are needed: truncating does not move the file position, and the next write would
    // leave a gap of zeros at the start.
    if (::lseek(m_fd, 0, SEEK_SET) < 0 || ::ftruncate(m_fd, 0) != 0) {
        m_error = FileErrorFromErrno(errno);
        return;
    }
    m_position = 0;
    m_writtenBack = 0;
}

}  // namespace qv
