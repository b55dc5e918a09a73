// The two file ends of a delta decoding: the installed file read on demand as the source,
// and the new file the decoded windows are appended to. Neither owns its descriptor; the
// decoding that made them closes it.
//
// Both record the first failure and report it as a FileError (the one errno mapping);
// once an OutputFile failed it does nothing more, so a caller may check it once per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/files.h"

namespace qv {

// Reads byte ranges of the current window's source segment with positioned reads, so the
// source is never held in memory and the file position is never shared state.
class SourceFileReader {
public:
    explicit SourceFileReader(int fd);
    SourceFileReader(const SourceFileReader&) = delete;
    SourceFileReader& operator=(const SourceFileReader&) = delete;

    // Position of the current window's source segment in the file; set per window.
    void SetBaseOffset(std::uint64_t offset) { m_baseOffset = offset; }
    std::uint64_t BaseOffset() const { return m_baseOffset; }

    // Pointer to length bytes read from base offset + offset, valid until the next call;
    // nullptr with LastError() set when the buffer cannot grow (NoMemory) or the read fails
    // (a file shorter than asked for is Io). The buffer grows to the largest request.
    const std::uint8_t* Read(std::uint64_t offset, std::uint32_t length);

    // The decoder's way: copies the bytes straight into dest. Long ranges are one pread
    // into dest; short ones come from a small cache of aligned blocks, because encoders
    // emit runs of short copies close to each other around every change.
    bool ReadInto(std::uint64_t offset, std::uint32_t length, std::uint8_t* dest);

    FileError LastError() const { return m_lastError; }

    static constexpr std::uint32_t kBlockSize = 64 * 1024;
    static constexpr std::uint32_t kBlockCount = 64;  // 4 MiB of cache at most
    static constexpr std::uint32_t kDirectReadMin = 128 * 1024;

private:
    bool PreadAll(std::uint64_t position, std::uint32_t length, std::uint8_t* dest);
    const std::uint8_t* Block(std::uint64_t blockIndex, std::uint32_t* valid);

    int m_fd;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint32_t m_bufferSize = 0;
    std::uint64_t m_baseOffset = 0;
    FileError m_lastError = FileError::Ok;

    std::unique_ptr<std::uint8_t[]> m_blocks[kBlockCount];  // each allocated on first use
    std::uint64_t m_blockTags[kBlockCount] = {};     // block index + 1, 0 for empty
    std::uint32_t m_blockValid[kBlockCount] = {};    // bytes read into the block (short at EOF)
};

// Appends to a target file through its descriptor, counting the bytes written. Every
// kWriteBackBytes written are handed to the disk at once (without waiting), so the sync
// that makes the finished file durable finds little left to write.
class OutputFile {
public:
    // Positions at the end of the file; a failed seek records the error.
    explicit OutputFile(int fd);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // A write that would take the file past limit bytes writes nothing and fails with
    // OverLimit() set, so a delta can never build more than its caller expects.
    void SetLimit(std::uint64_t limit) { m_limit = limit; }
    bool OverLimit() const { return m_overLimit; }

    void Append(const std::uint8_t* data, std::size_t count);
    // Every byte appended from now on is also handed to seen, just before it is written, so
    // a caller can hash the result while it is in the cache instead of reading it back.
    // What seen got counts only while Error() stays Ok; Clear does not take it back.
    void ObserveWith(std::function<void(const std::uint8_t*, std::size_t)> seen) { m_seen = std::move(seen); }
    void AppendByte(std::uint8_t byte) { Append(&byte, 1); }
    // Back to an empty file.
    void Clear();
    // Room is the file system's business; kept so the interface stays whole.
    void Reserve(std::size_t) {}
    std::uint64_t Size() const { return m_position; }
    FileError Error() const { return m_error; }

    static constexpr std::uint64_t kWriteBackBytes = 4u << 20;

private:
    int m_fd;
    std::uint64_t m_position = 0;
    std::uint64_t m_writtenBack = 0;  // bytes before this have been handed to the disk
    std::uint64_t m_limit = UINT64_MAX;
    bool m_overLimit = false;
    FileError m_error = FileError::Ok;
    std::function<void(const std::uint8_t*, std::size_t)> m_seen;
};

}  // namespace qv
