// qvdelta: applies a VCDIFF delta with the updater's own decoder.
//
//   qvdelta apply SOURCE DELTA OUT
//
// Exit status 0 when OUT holds the decoded file, 1 when decoding failed (OUT is then
// absent), 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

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
    const int code = qv::DecodeDeltaFileExplained(argv[2], argv[4], &detail, argv[3], &reason);
    if (code == qv::kDeltaOk) return 0;
    const bool more = !reason.empty() && reason != CodeText(code);
    std::fprintf(stderr, "qvdelta: %s (code %d, detail %d)%s%s\n", CodeText(code), code, detail,
                 more ? ": " : "", more ? reason.c_str() : "");
    return 1;
}
