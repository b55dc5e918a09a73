// Memory that is about to be filled whole.
#pragma once

#include <cstddef>

namespace qv {

// Makes the pages of [data, data + bytes) present and writable in one call, so the copy that
// fills a fresh buffer (a piece read from disk or taken off the wire) does not stop at a fault
// on every 4 KiB page it reaches; on a virtual machine each such fault costs more than copying
// its page. Only whole pages inside the range are touched. Returns false where the system
// cannot do it (a kernel before 5.14); the pages then come one fault at a time, as before.
bool PrefaultPages(void* data, std::size_t bytes);

}  // namespace qv
