// The exception firewall of the updater interface's exports (updater/qvupdater_api.h), shared
// by the updater library and the wrapper that stands in for it: no exception may cross a C
// boundary, so each export runs its work through GuardedExport.
#pragma once

#include <new>

#include "updater/qvupdater_api.h"

namespace qv {

// fn's result; kQVUpdaterNoMemory when it ran out of memory, kQVUpdaterBadArgument for any
// other exception.
template <typename Fn>
int GuardedExport(Fn&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return kQVUpdaterNoMemory;
    } catch (...) {
        return kQVUpdaterBadArgument;
    }
}

}  // namespace qv
