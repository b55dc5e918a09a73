// Memory that runs out, on demand, for tests of what a program leaves behind then. A test
// program linked with this library allocates through its replacement of operator new (so
// do the libraries it loads); while a FailAllocationsFrom lives, every allocation of at
// least its size fails with std::bad_alloc. Make the objects the test itself needs before.
#pragma once

#include <cstddef>

namespace qvtest {

class FailAllocationsFrom {
public:
    explicit FailAllocationsFrom(std::size_t bytes);
    ~FailAllocationsFrom();
    FailAllocationsFrom(const FailAllocationsFrom&) = delete;
    FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
};

}  // namespace qvtest
