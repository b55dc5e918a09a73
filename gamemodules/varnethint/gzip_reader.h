// Reading the gzip files the first game's channel feed delivers (RFC 1952) on zlib's raw
// inflate: like zlib's gzip file reader, plus the header's flag byte and stored file name,
// which zlib's reader skips. Members that follow one another are read on; each member's
// CRC-32 and length are checked; input without the gzip magic bytes is passed through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

namespace qv {
class Folder;
}

namespace qv::varnethint {

class GzipFileReader {
public:
    static constexpr size_t kInputBuffer = 16384;
    static constexpr size_t kMaxStoredName = 1024;

    // The file name below folder, opened by the one reader's open (OpenPlainFileIn): null
    // when it cannot be opened for reading or is no plain file.
    static std::unique_ptr<GzipFileReader> Open(const qv::Folder& folder, std::string_view name);
    // The open plain file fd, read from its start through a descriptor of its own (fd stays
    // the caller's to close); null when it cannot be.
    static std::unique_ptr<GzipFileReader> OpenDescriptor(int fd);
    ~GzipFileReader();

    // Up to n decompressed bytes: the count, 0 at the end, negative on an error (a damaged
    // header, deflate stream or trailer).
    long Read(void* out, size_t n);
    // 0, or a negative zlib error code when the stream ended badly.
    int Close();

    // The first member's FLG byte (0 without a gzip header) and its FNAME (empty when absent;
    // at most the first 1024 bytes).
    uint8_t Flags() const { return m_flags; }
    bool HasStoredName() const { return (m_flags & 0x08) != 0; }
    const std::string& StoredName() const { return m_storedName; }

private:
    GzipFileReader() = default;
    int ByteIn();  // next input byte, -1 at the end of the file
    bool FillInput();
    bool ReadHeader(bool first);  // false on a damaged header; m_end set at a clean end
    bool ReadTrailer();

    FILE* m_file = nullptr;
    z_stream m_stream{};
    bool m_inflateReady = false;
    unsigned char m_in[kInputBuffer];
    bool m_passThrough = false;
    bool m_end = false;
    int m_error = Z_OK;
    uLong m_crc = 0;
    uLong m_length = 0;
    uint8_t m_flags = 0;
    std::string m_storedName;
};

// Decompresses a received file beside itself: "X.gz" becomes "X" (or the name stored in the
// gzip header, in the same folder) and the ".gz" file is deleted. 0 on success, 1 on any
// failure; the output is written to a temporary name through one fixed buffer and renamed
// (taking the mode of the file it replaces), so a failure leaves no half-written file and
// keeps the ".gz". An output over maxBytes is a failure: a small gzip bomb cannot fill the
// disk. A stored name must be one plain file name (no folder separator, not "." or "..",
// no NUL), so it cannot leave the folder. base is the held folder path lies below (none: 1):
// every read and write reaches the file's folder from it without following a link. A failure to write the output (a link in the way, a full disk,
// a file-size limit) leaves its errno in *writeError when given (else it stays 0). With
// received (an open descriptor of path, the one it was written through), the input is read
// from it and never reopened by its name. The output is made private (0600) and takes the
// mode of the file it replaces, or a new file's, only as it is put in place.
inline constexpr uint64_t kDefaultMaxFileBytes = 256u << 20;
int DecompressReceivedFile(const std::string& path, uint64_t maxBytes = kDefaultMaxFileBytes,
                           const qv::Folder* base = nullptr, int* writeError = nullptr, int received = -1);

}  // namespace qv::varnethint
