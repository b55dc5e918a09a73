// What the transfer phases write into their trace, shared by the files that make up a
// PhaseRun (phases.cpp, work_area.cpp, file_changes.cpp, file_making.cpp,
// phase_torrents.cpp, patch_phase.cpp, release_repair.cpp, verify_phase.cpp): the traced
// step, the texts the details and paths are built from, and the system error a detail
// prints. Internal to the updater library.
#pragma once

#include <string>

#include "updater/error_trace.h"

namespace qv {

// Runs one traced step: pushes its code, pops it on success.
template <typename Fn>
int Step(ErrorTrace& trace, const char* code, Fn&& fn) {
    const int depth = trace.Push(code);
    const int r = fn();
    if (r == 0) {
        trace.PopTo(depth);
    }
    return r;
}

// Versions are printed with %u.
inline unsigned U(int v) { return static_cast<unsigned>(v); }

// printf-style text of a detail or a path; empty past 4,096 bytes.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The file-system errors as the details print them (the numbers of the players' system:
// 2 file not found, 3 path not found, 32 sharing violation, 112 disk full).
int SystemError(int err);

// The same, with errno kept on the trace as the failure's cause (the message names it).
int Cause(ErrorTrace& trace, int err);

}  // namespace qv
