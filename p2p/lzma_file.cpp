#include "p2p/lzma_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <lzma.h>

#include "platform/files.h"

namespace qv {

namespace {

enum : int {
    kDone = 0,
    kBadArgument = 1,
    kNoMemory = 2,
    kDiskFull = 3,
    kCreateFailed = 4,
    kOpenFailed = 5,
    kReadFailed = 6,
    kWriteFailed = 7,
    kSharingViolation = 8,
    kCorrupt = 9,
    kStopped = kLzmaStopped,
};

// The largest size a file can have here (off_t is signed); a header declaring more is
// corrupt whatever its caller allows.
constexpr uint64_t kLargestFileSize = uint64_t{INT64_MAX};

// Single-volume packing reads the source in chunks of this size.
constexpr std::size_t kPackChunk = 1 << 20;

class ErrorOut {
public:
    explicit ErrorOut(uint32_t* out) : m_out(out) { Set(0); }
    void Set(uint32_t value) const {
        if (m_out != nullptr) {
            *m_out = value;
        }
    }
    int Fail(int code, uint32_t value) const {
        Set(value);
        return code;
    }
    int Errno(int code) const { return Fail(code, static_cast<uint32_t>(errno)); }

private:
    uint32_t* m_out;
};

bool IsBusy(int error) { return error == EBUSY || error == ETXTBSY; }
bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    int Get() const { return m_fd; }
    int Close() {
        int rc = 0;
        if (m_fd >= 0) {
            rc = ::close(m_fd);
            m_fd = -1;
        }
        return rc;
    }

private:
    int m_fd = -1;
};

// Reads up to count bytes; fewer only at the end of the file. -1 on error (errno set).
ssize_t ReadFull(int fd, uint8_t* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(fd, buffer + done, count - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t put = ::write(fd, bytes, count);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

// The target under construction: a fresh file beside the target that becomes the target
// only through Commit.
class PendingTarget {
public:
    // folder, when given, is the held folder target is relative to: the target's folder is
    // reached from it once, without following a link, and the file is made and renamed there.
    // mode: the permission bits the file is made with (less the umask).
    explicit PendingTarget(std::string target, const Folder* folder = nullptr, unsigned mode = 0666)
        : m_target(std::move(target)), m_folder(folder), m_mode(mode) {}
    // A failure once the target was begun leaves no target at all: neither the partial
    // file nor an older file that the caller would otherwise take for the result.
    ~PendingTarget() {
        if (!m_tempName.empty()) {
            m_fd.Close();
            ::unlinkat(m_dir, m_tempName.c_str(), 0);
            ::unlinkat(m_dir, m_leaf.c_str(), 0);
        }
    }

    // 0, or the code for a target that cannot be made.
    int Create(const ErrorOut& error) {
        m_leaf = m_target;
        if (m_folder != nullptr) {
            m_parent = OpenParentIn(*m_folder, m_target, &m_leaf);
            if (!m_parent.Valid()) {
                const int code = IsDiskFull(errno) ? kDiskFull : IsBusy(errno) ? kSharingViolation
                                                                               : kCreateFailed;
                return error.Errno(code);
            }
            m_dir = m_parent.Fd();
        }
        for (int attempt = 0; attempt < 16; ++attempt) {
            uint64_t nonce = 0;
            if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
                nonce = static_cast<uint64_t>(::getpid()) * 1000003u + static_cast<uint64_t>(attempt);
            }
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".part-%016llx",
                          static_cast<unsigned long long>(nonce));
            std::string name = m_leaf + suffix;
            int fd = ::openat(m_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(m_mode));
            if (fd >= 0) {
                m_tempName = std::move(name);
                m_fd = Fd(fd);
                return kDone;
            }
            if (errno != EEXIST) {
                int code = IsDiskFull(errno) ? kDiskFull : IsBusy(errno) ? kSharingViolation
                                                                         : kCreateFailed;
                return error.Errno(code);
            }
        }
        return error.Fail(kCreateFailed, EEXIST);
    }

    int Write(const uint8_t* bytes, std::size_t count, const ErrorOut& error) {
        if (!WriteFull(m_fd.Get(), bytes, count)) {
            return error.Errno(IsDiskFull(errno) ? kDiskFull : kWriteFailed);
        }
        return kDone;
    }

    int Commit(const ErrorOut& error, bool durable = true) {
        // On disk before it takes the target's name, so a crash leaves the old target or
        // the whole new one, never a name with missing data.
        if (durable && ::fdatasync(m_fd.Get()) != 0) {
            return error.Errno(IsDiskFull(errno) ? kDiskFull : kWriteFailed);
        }
        if (m_fd.Close() != 0) {
            return error.Errno(IsDiskFull(errno) ? kDiskFull : kWriteFailed);
        }
        // rename replaces a read-only target as well: only the folder's permission counts.
        if (::renameat(m_dir, m_tempName.c_str(), m_dir, m_leaf.c_str()) != 0) {
            return error.Errno(IsBusy(errno) ? kSharingViolation : kCreateFailed);
        }
        m_tempName.clear();
        return kDone;
    }

private:
    std::string m_target;
    const Folder* m_folder = nullptr;
    unsigned m_mode = 0666;
    Folder m_parent;
    int m_dir = AT_FDCWD;
    std::string m_leaf;  // the target's name in m_dir
    std::string m_tempName;
    Fd m_fd;
};

struct Volume {
    Fd fd;
    uint64_t size = 0;
    uint64_t consumed = 0;
};

struct LzmaStream {
    lzma_stream strm = LZMA_STREAM_INIT;
    ~LzmaStream() { lzma_end(&strm); }
};

struct FreeOptions {
    void operator()(void* p) const { std::free(p); }
};

int CoderFailure(const ErrorOut& error, lzma_ret ret) {
    return error.Fail(ret == LZMA_MEM_ERROR ? kNoMemory : kCorrupt, static_cast<uint32_t>(ret));
}

// Smallest power of two (at least LZMA_DICT_SIZE_MIN) that holds size bytes, capped at
// UINT32_MAX; the doubling stops there, so no size can make it run on.
uint32_t DictionaryFor(uint64_t size) {
    uint64_t dict = LZMA_DICT_SIZE_MIN;
    while (dict < size && dict < UINT32_MAX) {
        dict <<= 1;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(dict, UINT32_MAX));
}

// Takes the open file fd (owned from here) as a volume: only a plain file is read.
int AdoptSource(int fd, Volume& volume, const ErrorOut& error) {
    volume.fd = Fd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return error.Errno(kReadFailed);
    }
    if (!S_ISREG(st.st_mode)) {
        return error.Fail(kReadFailed, EISDIR);
    }
    volume.size = static_cast<uint64_t>(st.st_size);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return kDone;
}

int OpenSource(const std::string& name, Volume& volume, const ErrorOut& error) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return error.Errno(IsBusy(errno) ? kSharingViolation : kOpenFailed);
    }
    return AdoptSource(fd, volume, error);
}

// The unpacking itself, from volumes already open; the result as PendingTarget makes it.
int Unpack(std::vector<Volume>& volumes, const std::string& target, const Folder* targetFolder,
           uint32_t bufferSize, const ErrorOut& error, const LzmaProgress& progress,
           const LzmaUnpackLimits& limits);

}  // namespace

std::string LzmaVolumeName(const std::string& volumeSetName, uint32_t number) {
    std::string base = volumeSetName.size() > 4 ? volumeSetName.substr(0, volumeSetName.size() - 4)
                                                : volumeSetName;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".z%02u", number);
    return base + suffix;
}

int DecompressLzmaFile(const char* source, int32_t volumeCount, const char* target,
                       uint32_t bufferSize, uint32_t* outError, const LzmaProgress& progress,
                       const LzmaUnpackLimits& limits) {
    ErrorOut error(outError);
    if (source == nullptr || target == nullptr || bufferSize == 0) {
        return kBadArgument;
    }
    if (volumeCount <= 0) {
        volumeCount = 1;
    }

    std::vector<std::string> names;
    if (volumeCount == 1) {
        names.emplace_back(source);
    } else {
        for (int32_t i = 1; i <= volumeCount; ++i) {
            names.push_back(LzmaVolumeName(source, static_cast<uint32_t>(i)));
            if (names.back().size() >= kLzmaMaxPath) {
                return error.Fail(kBadArgument, ENAMETOOLONG);
            }
        }
    }
    std::vector<Volume> volumes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (int rc = OpenSource(names[i], volumes[i], error); rc != kDone) {
            return rc;
        }
    }
    return Unpack(volumes, target, nullptr, bufferSize, error, progress, limits);
}

int DecompressLzmaFrom(const std::vector<int>& volumeFds, const Folder& targetFolder, std::string_view target,
                       uint32_t bufferSize, uint32_t* outError, const LzmaProgress& progress,
                       const LzmaUnpackLimits& limits) {
    ErrorOut error(outError);
    if (volumeFds.empty() || target.empty() || bufferSize == 0) {
        return kBadArgument;
    }
    std::vector<Volume> volumes(volumeFds.size());
    for (std::size_t i = 0; i < volumeFds.size(); ++i) {
        const int fd = volumeFds[i] < 0 ? -1 : ::fcntl(volumeFds[i], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return error.Fail(kOpenFailed, volumeFds[i] < 0 ? EBADF : static_cast<uint32_t>(errno));
        }
        if (int rc = AdoptSource(fd, volumes[i], error); rc != kDone) {
            return rc;
        }
    }
    return Unpack(volumes, std::string(target), &targetFolder, bufferSize, error, progress, limits);
}

namespace {

int Unpack(std::vector<Volume>& volumes, const std::string& target, const Folder* targetFolder,
           uint32_t bufferSize, const ErrorOut& error, const LzmaProgress& progress,
           const LzmaUnpackLimits& limits) {
    uint8_t header[kLzmaHeaderSize];
    ssize_t got = ReadFull(volumes[0].fd.Get(), header, sizeof header);
    if (got < 0) {
        return error.Errno(kReadFailed);
    }
    if (got != static_cast<ssize_t>(sizeof header)) {
        return kCorrupt;
    }
    volumes[0].consumed = sizeof header;

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_ret ret = lzma_properties_decode(&filters[0], nullptr, header, 5); ret != LZMA_OK) {
        return CoderFailure(error, ret);
    }
    std::unique_ptr<void, FreeOptions> options(filters[0].options);
    auto* lzmaOptions = static_cast<lzma_options_lzma*>(filters[0].options);

    uint64_t unpackedSize = 0;
    for (int i = 0; i < 8; ++i) {
        unpackedSize |= uint64_t{header[5 + i]} << (8 * i);
    }
    if (unpackedSize == 0 || unpackedSize == UINT64_MAX) {
        // UINT64_MAX is the "unknown size, end marker follows" of other tools' .lzma files;
        // this format always carries the exact size.
        return kCorrupt;
    }
    // Bounded before any use: a size no file can have, or more than the caller expects,
    // would otherwise drive the dictionary sizing and the output without end.
    if (unpackedSize > kLargestFileSize || unpackedSize > limits.maxSize) {
        return kCorrupt;
    }
    // A stream never reaches back further than its own length, so a dictionary larger than
    // the content is never used; sizing it to the content keeps small files cheap.
    lzmaOptions->dict_size = std::min(lzmaOptions->dict_size, DictionaryFor(unpackedSize));
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    lzmaOptions->ext_flags = 0;  // an end marker is corrupt data
    lzma_set_ext_size(*lzmaOptions, unpackedSize);
    if (lzma_raw_decoder_memusage(filters) > kLzmaMemoryLimit) {
        return error.Fail(kNoMemory, LZMA_MEMLIMIT_ERROR);
    }
    LzmaStream decoder;
    if (lzma_ret ret = lzma_raw_decoder(&decoder.strm, filters); ret != LZMA_OK) {
        return CoderFailure(error, ret);
    }
    options.reset();

    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[bufferSize]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bufferSize]);
    if (!in || !out) {
        return error.Fail(kNoMemory, ENOMEM);
    }

    PendingTarget pending(target, targetFolder, limits.mode);
    if (int rc = pending.Create(error); rc != kDone) {
        return rc;
    }

    const auto stopped = [&limits] { return limits.stopRequested && limits.stopRequested(); };
    uint64_t written = 0;
    bool finished = false;
    lzma_stream& strm = decoder.strm;
    auto decode = [&](lzma_action action) -> int {
        strm.next_out = out.get();
        strm.avail_out = bufferSize;
        lzma_ret ret = lzma_code(&strm, action);
        std::size_t produced = bufferSize - strm.avail_out;
        if (produced > 0) {
            if (limits.seen) {
                limits.seen(out.get(), produced);
            }
            if (int rc = pending.Write(out.get(), produced, error); rc != kDone) {
                return rc;
            }
            written += produced;
            if (progress) {
                progress(written, unpackedSize);
            }
        }
        if (ret == LZMA_STREAM_END) {
            finished = true;
        } else if (ret != LZMA_OK) {
            return CoderFailure(error, ret);
        }
        return kDone;
    };

    std::size_t current = 0;
    for (;;) {
        if (stopped()) {
            return kStopped;
        }
        while (current < volumes.size() && volumes[current].consumed >= volumes[current].size) {
            ++current;
        }
        if (current == volumes.size()) {
            break;
        }
        Volume& volume = volumes[current];
        std::size_t want = static_cast<std::size_t>(
            std::min<uint64_t>(bufferSize, volume.size - volume.consumed));
        ssize_t n = ReadFull(volume.fd.Get(), in.get(), want);
        if (n < 0) {
            return error.Errno(kReadFailed);
        }
        if (n == 0) {
            // The volume ended before the size it had when opened.
            return error.Fail(kReadFailed, EIO);
        }
        volume.consumed += static_cast<uint64_t>(n);
        strm.next_in = in.get();
        strm.avail_in = static_cast<std::size_t>(n);
        while (strm.avail_in > 0) {
            if (finished) {
                return kCorrupt;  // bytes after the declared size
            }
            if (int rc = decode(LZMA_RUN); rc != kDone) {
                return rc;
            }
            // A few input bytes can expand to many output buffers.
            if (stopped()) {
                return kStopped;
            }
        }
    }
    if (!finished) {
        // Lets the decoder end a stream whose last input byte it has already taken.
        if (int rc = decode(LZMA_FINISH); rc != kDone) {
            return rc;
        }
    }
    if (!finished || written != unpackedSize) {
        return kCorrupt;
    }
    for (Volume& volume : volumes) {
        volume.fd.Close();
    }
    return pending.Commit(error, limits.durable);
}

}  // namespace

int DecompressLzmaFile(const char* source, const char* target) {
    return DecompressLzmaFile(source, 1, target, kLzmaDefaultBufferSize, nullptr, {});
}

int CompressLzmaFile(const char* source, const char* target, int32_t level, uint32_t* outError) {
    ErrorOut error(outError);
    if (source == nullptr || target == nullptr || level < 0 || level > 9) {
        return kBadArgument;
    }
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, static_cast<uint32_t>(level))) {
        return kBadArgument;
    }

    Volume input;
    if (int rc = OpenSource(source, input, error); rc != kDone) {
        return rc;
    }
    if (input.size == 0) {
        return kCorrupt;
    }
    // The decoder needs as much memory as the dictionary says, so never ask for more than
    // the content can use.
    options.dict_size = std::min(options.dict_size, DictionaryFor(input.size));
    options.ext_flags = 0;  // no end marker: the header carries the exact size

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t header[kLzmaHeaderSize];
    if (lzma_ret ret = lzma_properties_encode(&filters[0], header); ret != LZMA_OK) {
        return error.Fail(kCorrupt, static_cast<uint32_t>(ret));
    }
    for (int i = 0; i < 8; ++i) {
        header[5 + i] = static_cast<uint8_t>(input.size >> (8 * i));
    }
    LzmaStream encoder;
    if (lzma_ret ret = lzma_raw_encoder(&encoder.strm, filters); ret != LZMA_OK) {
        return error.Fail(ret == LZMA_MEM_ERROR       ? kNoMemory
                          : ret == LZMA_OPTIONS_ERROR ? kBadArgument
                                                      : kCorrupt,
                          static_cast<uint32_t>(ret));
    }

    // A small file needs no more than its own size of buffer on either side.
    const auto chunk = static_cast<std::size_t>(std::clamp<uint64_t>(input.size, 4096, kPackChunk));
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[chunk]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[chunk]);
    if (!in || !out) {
        return error.Fail(kNoMemory, ENOMEM);
    }
    PendingTarget pending(target);
    if (int rc = pending.Create(error); rc != kDone) {
        return rc;
    }
    if (int rc = pending.Write(header, sizeof header, error); rc != kDone) {
        return rc;
    }

    lzma_stream& strm = encoder.strm;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            std::size_t want =
                static_cast<std::size_t>(std::min<uint64_t>(chunk, input.size - input.consumed));
            ssize_t n = want == 0 ? 0 : ReadFull(input.fd.Get(), in.get(), want);
            if (n < 0) {
                return error.Errno(kReadFailed);
            }
            if (static_cast<std::size_t>(n) != want) {
                return error.Fail(kReadFailed, EIO);  // the source shrank while packing
            }
            input.consumed += static_cast<uint64_t>(n);
            strm.next_in = in.get();
            strm.avail_in = static_cast<std::size_t>(n);
            if (input.consumed == input.size) {
                action = LZMA_FINISH;
            }
        }
        strm.next_out = out.get();
        strm.avail_out = chunk;
        lzma_ret ret = lzma_code(&strm, action);
        std::size_t produced = chunk - strm.avail_out;
        if (produced > 0) {
            if (int rc = pending.Write(out.get(), produced, error); rc != kDone) {
                return rc;
            }
        }
        if (ret == LZMA_STREAM_END) {
            break;
        }
        if (ret != LZMA_OK) {
            return error.Fail(ret == LZMA_MEM_ERROR ? kNoMemory : kCorrupt,
                              static_cast<uint32_t>(ret));
        }
    }
    input.fd.Close();
    return pending.Commit(error);
}

}  // namespace qv
