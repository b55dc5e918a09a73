// qvdelta: applies a VCDIFF delta with the updater's own decoder.
//
//   qvdelta apply SOURCE DELTA OUT
//
// Exit status 0 when OUT holds the decoded file, 1 when decoding failed (OUT is then
// absent), 2 for a wrong command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "updater/delta_decoding.h"

namespace {

const char* CodeText(int code) {
    switch (code) {
    case qv::kDeltaMissingPath: return "a path is missing";
    case qv::kDeltaNoMemory: return "out of memory";
    case qv::kDeltaDiskFull: return "the disk is full";
    case qv::kDeltaCreateFailed: return "the output cannot be created";
    case qv::kDeltaOpenFailed: return "the delta or the source cannot be opened";
    case qv::kDeltaReadFailed: return "reading the delta or the source failed";
    case qv::kDeltaWriteFailed: return "writing the output failed";
    case qv::kDeltaSharingViolation: return "a file is in use";
    case qv::kDeltaInvalid: return "the delta is not valid VCDIFF, does not fit the source, or ends early";
    case qv::kDeltaSourceMissing: return "the source file does not exist";
    default: return "unknown failure";
    }
}

int Usage() {
    std::fprintf(stderr, "usage: qvdelta apply SOURCE DELTA OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "apply") != 0) return Usage();
    int detail = 0;
    std::string reason;
    // The files are the ones the caller named; a pipe at a name does not block the open.
    const int source = ::open(argv[2], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int sourceErr = errno;
    const int delta = ::open(argv[3], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int deltaErr = errno;
    const std::string out = argv[4];
    const std::size_t slash = out.rfind('/');
    const std::string leaf = slash == std::string::npos ? out : out.substr(slash + 1);
    const qv::Folder folder = qv::Folder::Open(qv::ParentFolder(out));
    int code = qv::kDeltaCreateFailed;
    if (!folder.Valid()) {
        reason = "cannot open the output's folder";
    } else {
        code = qv::DecodeDelta(qv::DeltaInput::Opened(source, sourceErr), qv::DeltaInput::Opened(delta, deltaErr),
                               folder, leaf, &detail, &reason);
    }
    if (source >= 0) ::close(source);
    if (delta >= 0) ::close(delta);
    if (code == qv::kDeltaOk) {
        // The decoder stages its result privately; the output is an ordinary file of the caller's.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmodat(folder.Fd(), leaf.c_str(), 0666 & ~mask, 0);
        return 0;
    }
    const bool more = !reason.empty() && reason != CodeText(code);
    std::fprintf(stderr, "qvdelta: %s (code %d, detail %d)%s%s\n", CodeText(code), code, detail,
                 more ? ": " : "", more ? reason.c_str() : "");
    return 1;
}
