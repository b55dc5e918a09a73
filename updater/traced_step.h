// Helpers of the phases that record their steps on the error trace (patch, verify,
// download and level phases).
#pragma once

#include "updater/error_trace.h"

namespace qv {

// Runs one traced step: pushes its code, pops it on success. A failed step stays on the
// trace: that is the failure path the launcher shows.
template <typename Fn>
int Step(ErrorTrace& trace, const char* code, Fn&& fn) {
    const int depth = trace.Push(code);
    const int r = fn();
    if (r == 0) {
        trace.PopTo(depth);
    }
    return r;
}

// Versions go into trace details as unsigned numbers ("%u").
inline unsigned U(int v) { return static_cast<unsigned>(v); }

}  // namespace qv
