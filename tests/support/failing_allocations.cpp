#include "tests/support/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_failFrom{0};  // 0: no allocation fails

}  // namespace

namespace qvtest {

FailAllocationsFrom::FailAllocationsFrom(std::size_t bytes) { g_failFrom.store(bytes); }
FailAllocationsFrom::~FailAllocationsFrom() { g_failFrom.store(0); }

}  // namespace qvtest

namespace {

void* Allocate(std::size_t size) noexcept {
    const std::size_t from = g_failFrom.load(std::memory_order_relaxed);
    if (from != 0 && size >= from) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every plain form is replaced, so whatever a sanitizer's runtime would supply is never
// paired with ours: new takes from malloc, delete gives back to free. (The aligned forms stay
// the runtime's pair.)
void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
