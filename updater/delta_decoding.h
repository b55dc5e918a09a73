// Applies one VCDIFF delta to an installed file: the installed file is the source, read
// on demand; the delta is read in 4 MiB chunks; the result goes to a temporary file beside
// the target and is renamed onto the target only when the whole delta decoded. A failed
// decoding leaves no file at the target path. The delta file is left for the caller.
//
// Runs on the caller's thread; nothing outlives the call but the target and the detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace qv {

// Result codes of the decoder's entries (mapped onward by MapDeltaCode).
enum DeltaCode : int {
    kDeltaOk = 0,                // the target holds the decoded file
    kDeltaMissingPath = 1,       // a path is null or empty
    kDeltaNoMemory = 2,          // chunk, window or source buffer could not be allocated
    kDeltaDiskFull = 3,          // no space while creating or writing the target
    kDeltaCreateFailed = 4,      // the target cannot be created or put in place
    kDeltaOpenFailed = 5,        // the delta or the source cannot be opened
    kDeltaReadFailed = 6,        // source size, delta read or source read failed
    kDeltaWriteFailed = 7,       // a write of the target failed (not a full disk)
    kDeltaSharingViolation = 8,  // delta, target or source busy
    kDeltaInvalid = 9,           // not valid VCDIFF, does not fit the source, or ends early
    kDeltaSourceMissing = 10,    // the source file does not exist
};

inline constexpr std::size_t kDeltaChunkSize = 4194304;

// A file handed to the decoder already open, or why it could not be opened. The decoder
// reads it from its start (pread: the descriptor's position is not used) and never closes
// it; anything but a plain file is refused as an open failure, so a pipe or a device put at
// a file's name never holds a run.
struct DeltaInput {
    int fd = -1;
    FileError error = FileError::NotFound;  // why fd is -1

    static DeltaInput Opened(int fd, int err) {
        return fd >= 0 ? DeltaInput{fd, FileError::Ok} : DeltaInput{-1, FileErrorFromErrno(err)};
    }
};

// The descriptor entry: source and delta open, the result made beside target below
// targetFolder (reached from it once without following a link, see Folder) and renamed onto
// target only when the whole delta decoded. No path is resolved for a reader here: the
// caller opened both inputs the way it trusts. The result is made 0600: it is a staged file,
// private until its caller places it with the mode it is installed with.
//
// detail (optional) receives the FileError of the failed system call where the code comes
// from one, else 0; reason (optional) a sentence for people saying what went wrong and where
// (empty on success). A delta that builds more than maxTargetSize bytes is invalid: the
// decoding stops at the first window that would pass it. seen, when given, gets the target's
// bytes in order as they are written.
int DecodeDelta(DeltaInput source, DeltaInput delta, const Folder& targetFolder, std::string_view target,
                int* detail, std::string* reason = nullptr, std::uint64_t maxTargetSize = UINT64_MAX,
                const std::function<void(const std::uint8_t*, std::size_t)>& seen = {});

}  // namespace qv
