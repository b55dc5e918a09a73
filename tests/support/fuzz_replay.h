// The fuzz targets' entries as the replay program sees them: each target's
// LLVMFuzzerTestOneInput, built under the name qv_fuzz_<target>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvtest {

struct FuzzEntry {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

extern const FuzzEntry kFuzzTargets[];
extern const size_t kFuzzTargetCount;

}  // namespace qvtest
