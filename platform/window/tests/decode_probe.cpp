// A test double: decodes one picture file as the window layer does and says what came of it
// and how far the decode grew the process's address space.
//
//   gfx_decode_probe CAP_BYTES FILE [WARM_UP...]
//
// The WARM_UP pictures are decoded first, so that the loaders' own libraries are in place, as
// in a program that drew before. Then the address space is held to what it is plus CAP_BYTES
// (not in sanitizer builds, whose run-times reserve terabytes of it), and FILE is decoded.
// Prints "decoded WxH" or "refused: WHY" on one line and "grew N" (KiB of peak address space
// the decode added) on the next; exit code 0, or 2 for a usage error or a probe that failed.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/window/gfx.h"

namespace {

// The /proc/self/status field ("VmSize", "VmPeak") in KiB; 0 when not there.
std::uint64_t StatusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gfx_decode_probe CAP_BYTES FILE [WARM_UP...]\n");
        return 2;
    }
    for (int i = 3; i < argc; ++i) {
        std::string error;
        if (!qv::gfx::Image::DecodeFile(argv[i], &error)) {
            std::fprintf(stderr, "gfx_decode_probe: %s: %s\n", argv[i], error.c_str());
            return 2;
        }
    }
    const std::uint64_t sizeKb = StatusKb("VmSize"), peakKb = StatusKb("VmPeak");
    if (sizeKb == 0 || peakKb == 0) return 2;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const std::uint64_t cap = sizeKb * 1024 + std::strtoull(argv[1], nullptr, 10);
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
#endif
    std::string error;
    const auto image = qv::gfx::Image::DecodeFile(argv[2], &error);
    const std::uint64_t after = StatusKb("VmPeak");
    if (image) {
        std::printf("decoded %dx%d\n", image->Width(), image->Height());
    } else {
        std::printf("refused: %s\n", error.c_str());
    }
    std::printf("grew %llu\n", static_cast<unsigned long long>(after > peakKb ? after - peakKb : 0));
    return 0;
}
