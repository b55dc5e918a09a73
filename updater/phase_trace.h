// What the transfer phases write into their trace, shared by the files that make up a
// PhaseRun (phases.cpp, work_area.cpp, file_changes.cpp, file_making.cpp,
// phase_torrents.cpp, patch_phase.cpp, release_repair.cpp, verify_phase.cpp) and by the
// download and level phases: the traced step, the texts the details and paths are built
// from, and the system error a detail prints. Internal to the updater library.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "updater/error_trace.h"

namespace qv {

// Runs one traced step (ErrorTrace::RunStep): pushes its code, pops it on success; a
// failed step stays on the trace, the failure path the launcher shows.
template <typename Fn>
int Step(ErrorTrace& trace, const char* code, Fn&& fn) {
    return trace.RunStep(code, std::forward<Fn>(fn));
}

// Versions are printed with %u.
inline unsigned U(int v) { return static_cast<unsigned>(v); }

// The room of a text built by PhaseText: far beyond any path the system opens (4,096
// bytes) and any detail the trace keeps, so only a fault makes a longer one. That one is
// cut, at a character boundary, to end with kPhaseTextCut within the room: the cut shows
// where the text is read, and a cut path names no file the system would open.
inline constexpr size_t kPhaseTextCap = 65536;
inline constexpr const char* kPhaseTextCut = "[...]";

// printf-style text of a detail or a path: measured first, then built whole up to
// kPhaseTextCap bytes; empty only for an empty text or a format the library refuses.
std::string PhaseText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The errno of a failed file operation as a detail prints it (MapErrnoCode), kept on the
// trace as the failure's cause (the message names it).
int Cause(ErrorTrace& trace, int err);

}  // namespace qv
