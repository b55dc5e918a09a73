/*
 * Rounds a buffer inward to whole pages and asks the kernel to make them present and writable in
 * one madvise call.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qv {

bool PrefaultPages(void* data, std::size_t bytes) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    // With 4096-byte pages, start 5000 and 10000 bytes give begin 8192 and end 12288, so one page
    // is populated.
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (data == nullptr || end <= begin) {
        return true;  // no whole page to make
    }
    return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

}  // namespace qv
