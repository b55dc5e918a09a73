/*
 * Builds one new file from an open source and an open delta, in a single call that keeps no state
 * afterwards. Control runs in a fixed order: check the delta, reach the target's folder, create
 * the temporary file, check the source, feed the delta to the decoder, close, rename. The decoder
 * gets the source through SourceFileReader and the result through OutputFile; both hold their own
 * error, which Decode reads to tell a disk fault from a bad delta. The caller's two descriptors
 * stay open, while the temporary file's belongs to Fd.
 */
#include "updater/delta_decoding.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/files.h"
#include "updater/delta_io.h"
#include "updater/vcdiff_decoder.h"

namespace qv {
namespace {

// Closes its descriptor when the decoding leaves.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd) {
        Close();
        m_fd = fd;
    }
    // errno of a failed close, 0 otherwise.
    int Close() {
        if (m_fd < 0) return 0;
        const int rc = ::close(m_fd);
        // Forgotten even when close fails, since Linux has released the number by then and a
        // second close could hit a descriptor opened elsewhere. It also makes a repeated Close,
        // such as the destructor's, do nothing and return 0.
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int m_fd = -1;
};

// The descriptor's file as a decoder input: a folder (or, when regularOnly, anything but a
// plain file) is refused as if the open had failed, so it never turns into a read failure
// later.
FileError CheckInput(const DeltaInput& input, bool regularOnly) {
    // An input with no descriptor but with error left at Ok becomes InvalidPath, because returning
    // Ok here would let the decoding go on with descriptor -1.
    if (input.fd < 0) return input.error == FileError::Ok ? FileError::InvalidPath : input.error;
    struct stat st {};
    if (::fstat(input.fd, &st) != 0) return FileErrorFromErrno(errno);
    if (S_ISDIR(st.st_mode)) return FileError::IsADirectory;
    if (regularOnly && !S_ISREG(st.st_mode)) return FileError::InvalidPath;
    return FileError::Ok;
}

// A new file beside target (a name in the open folder dir) that nobody else can have open;
// renamed onto target at the end.
int CreateTemp(int dir, const std::string& target, std::string* tempPath, FileError* error, mode_t mode) {
    // Just a name that is already taken leads to another try, with a fresh random suffix; any
    // other failure ends the loop at once. After 16 taken names errno is still EEXIST, and that is
    // what the caller gets.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t r = 0;
        // Without random bytes the process id plus the attempt number serves as the suffix, so the
        // retries still differ from each other: process 500 tries 500, then 501. O_EXCL below, not
        // the randomness, is what guarantees a new file.
        if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint32_t>(::getpid() + attempt);
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08" PRIx32 ".part", r);
        *tempPath = target + suffix;
        const int fd = ::openat(dir, tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    *error = FileErrorFromErrno(errno);
    return -1;
}

std::string Describe(const char* what, FileError error) {
    return std::string(what) + " (" + FileErrorName(error) + ")";
}

// The decoding itself: the result made in the target's folder, reached from targetFolder,
// with mode (less the umask).
int Decode(const DeltaInput& sourceIn, const DeltaInput& deltaIn, const Folder& targetFolder,
           std::string_view targetName, int* detail, std::string* reason, std::uint64_t maxTargetSize,
           const std::function<void(const std::uint8_t*, std::size_t)>& seen, mode_t mode) {
    int ignoredDetail = 0;
    int& out = detail ? *detail : ignoredDetail;
    out = 0;
    // The single exit for code, detail and reason. The detail was zeroed above and changes only
    // when error is not Ok, so a missing path, for instance, leaves it at 0.
    auto result = [&](int code, FileError error, std::string text) {
        if (error != FileError::Ok) out = static_cast<int>(error);
        if (reason) *reason = std::move(text);
        return code;
    };
    if (reason) reason->clear();

    if (targetName.empty()) return result(kDeltaMissingPath, FileError::Ok, "a path is missing");

    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kDeltaChunkSize]);
    if (!chunk) return result(kDeltaNoMemory, FileError::Ok, "no memory for the delta buffer");

    FileError error = CheckInput(deltaIn, false);
    if (error != FileError::Ok) {
        if (error == FileError::Busy)
            return result(kDeltaSharingViolation, FileError::Ok, "the delta is in use");
        return result(kDeltaOpenFailed, error, Describe("cannot open the delta", error));
    }
    const int delta = deltaIn.fd;

    // From here on a failure leaves nothing at the target path: neither the temporary file
    // nor a target left from an earlier attempt.
    std::string target(targetName);
    const Folder targetParent = OpenParentIn(targetFolder, targetName, &target);
    if (!targetParent.Valid()) {
        error = FileErrorFromErrno(errno);
        if (error == FileError::NoSpace) return result(kDeltaDiskFull, FileError::Ok, "the disk is full");
        return result(kDeltaCreateFailed, error, Describe("cannot reach the target's folder", error));
    }
    const int targetDir = targetParent.Fd();
    std::string tempPath;
    // Created in the same folder as the target, so the final rename stays within one file system
    // and replaces the name in one step.
    Fd temp(CreateTemp(targetDir, target, &tempPath, &error, mode));
    // Leaves by way of result after cleaning up. The descriptor is closed first, then both names
    // are removed; the unlink results are ignored because either name may not exist. Each failure
    // after this point has to go through here, or the temporary file would stay behind.
    auto failWithTarget = [&](int code, FileError e, std::string text) {
        temp.Close();
        if (!tempPath.empty()) ::unlinkat(targetDir, tempPath.c_str(), 0);
        ::unlinkat(targetDir, target.c_str(), 0);
        return result(code, e, std::move(text));
    };
    if (!temp.valid()) {
        // CreateTemp leaves the last name it tried in tempPath. When that name was taken, the file
        // belongs to someone else, so it is cleared before failWithTarget could unlink it.
        tempPath.clear();
        if (error == FileError::NoSpace)
            return failWithTarget(kDeltaDiskFull, FileError::Ok, "the disk is full");
        if (error == FileError::Busy)
            return failWithTarget(kDeltaSharingViolation, FileError::Ok, "the target is in use");
        return failWithTarget(kDeltaCreateFailed, error, Describe("cannot create the target", error));
    }

    // Checked after the target's side is set up, so that a missing or busy source also removes a
    // target left by an earlier attempt.
    error = CheckInput(sourceIn, true);
    if (error != FileError::Ok) {
        if (error == FileError::NotFound)
            return failWithTarget(kDeltaSourceMissing, FileError::Ok, "the source file does not exist");
        if (error == FileError::Busy)
            return failWithTarget(kDeltaSharingViolation, FileError::Ok, "the source is in use");
        return failWithTarget(kDeltaOpenFailed, error, Describe("cannot open the source", error));
    }
    struct stat st {};
    if (::fstat(sourceIn.fd, &st) != 0) {
        error = FileErrorFromErrno(errno);
        return failWithTarget(kDeltaReadFailed, error, Describe("cannot read the source size", error));
    }

    SourceFileReader reader(sourceIn.fd);
    OutputFile output(temp.get());
    output.SetLimit(maxTargetSize);
    if (seen) output.ObserveWith(seen);
    VcdiffDecoder decoder;
    decoder.StartDecoding(&reader, static_cast<std::uint64_t>(st.st_size), &output);

    auto outputFailure = [&]() {
        // Asked before Error(), because OutputFile records a passed limit as Io as well; in the
        // other order an oversized delta would be reported as a failed write.
        if (output.OverLimit())
            return failWithTarget(kDeltaInvalid, FileError::Ok,
                                  "the delta builds more than the expected " +
                                      std::to_string(maxTargetSize) + " bytes");
        const FileError e = output.Error();
        if (e == FileError::NoSpace) return failWithTarget(kDeltaDiskFull, e, "the disk is full");
        return failWithTarget(kDeltaWriteFailed, e, Describe("writing the target failed", e));
    };
    // Finds the real cause when the decoder gives up. The output and the reader are asked first,
    // since a failed write or source read also stops the decoder; only when both are at Ok is the
    // decoder's own verdict used, and the delta called invalid unless memory ran out.
    auto decoderFailure = [&]() {
        if (output.Error() != FileError::Ok) return outputFailure();
        const FileError e = reader.LastError();
        if (e == FileError::NoMemory)
            return failWithTarget(kDeltaNoMemory, e, "no memory for the source buffer");
        if (e != FileError::Ok)
            return failWithTarget(kDeltaReadFailed, e, Describe("reading the source failed", e));
        if (decoder.Error() == VcdiffError::kNoMemory)
            return failWithTarget(kDeltaNoMemory, FileError::NoMemory, decoder.ErrorMessage());
        return failWithTarget(kDeltaInvalid, FileError::Ok, decoder.ErrorMessage());
    };

    std::uint64_t deltaAt = 0;
    for (;;) {
        // Append returns nothing, so a failed write shows up only here. Checking before each read
        // keeps a full disk from costing the rest of the delta.
        if (output.Error() != FileError::Ok) return outputFailure();
        const ssize_t n = ::pread(delta, chunk.get(), kDeltaChunkSize, static_cast<off_t>(deltaAt));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = FileErrorFromErrno(errno);
            return failWithTarget(kDeltaReadFailed, error, Describe("reading the delta failed", error));
        }
        if (n == 0) break;
        // Advances by what was really read, so a short read loses nothing. A delta of 5000000
        // bytes normally comes as 4194304 and 805696 bytes, then a read of 0 ends the loop.
        deltaAt += static_cast<std::uint64_t>(n);
        if (!decoder.DecodeChunk(chunk.get(), static_cast<std::size_t>(n))) return decoderFailure();
    }
    // The end of the delta file says nothing about completeness; the decoder decides here whether
    // it stopped at a proper end. An empty delta reaches this call without any DecodeChunk before
    // it.
    if (!decoder.FinishDecoding()) return decoderFailure();
    // Catches a write that failed during the last chunk or while finishing, which the check at the
    // top of the loop no longer sees.
    if (output.Error() != FileError::Ok) return outputFailure();

    // No fsync here: the caller checks size and digest of the result before it moves it over
    // the installed file with write-through, and checks it again after a crash.
    if (const int err = temp.Close()) {
        error = FileErrorFromErrno(err);
        if (error == FileError::NoSpace) return failWithTarget(kDeltaDiskFull, error, "the disk is full");
        return failWithTarget(kDeltaWriteFailed, error, Describe("writing the target failed", error));
    }
    if (::renameat(targetDir, tempPath.c_str(), targetDir, target.c_str()) != 0) {
        error = FileErrorFromErrno(errno);
        if (error == FileError::Busy)
            return failWithTarget(kDeltaSharingViolation, FileError::Ok, "the target is in use");
        return failWithTarget(kDeltaCreateFailed, error, Describe("cannot put the target in place", error));
    }
    return result(kDeltaOk, FileError::Ok, {});
}

}  // namespace

int DecodeDelta(DeltaInput source, DeltaInput delta, const Folder& targetFolder, std::string_view target,
                int* detail, std::string* reason, std::uint64_t maxTargetSize,
                const std::function<void(const std::uint8_t*, std::size_t)>& seen) {
    return Decode(source, delta, targetFolder, target, detail, reason, maxTargetSize, seen, 0600);
}

}  // namespace qv
