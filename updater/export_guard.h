// The guard of an exported function of the updater library and of the updater wrapper,
// which offers the same names: no exception crosses the library boundary, and what escapes
// becomes a result code the caller can act on.
#pragma once

#include <new>

#include "updater/qvupdater_api.h"

namespace qv {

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
