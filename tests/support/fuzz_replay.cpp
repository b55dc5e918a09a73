// Replays fuzz corpora without libFuzzer: `qv_fuzz_replay TARGET PATH...` hands every file
// named, and every file under every folder named (in name order), to the target once, as
// libFuzzer does with a corpus. Built with the sanitizers, an input that once found a fault
// ends the run with the sanitizer's report; a clean run prints how many inputs it replayed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fuzz_replay.h"

#if defined(__SANITIZE_ADDRESS__)
// The largest single allocation a fuzzing run allows (libFuzzer's malloc limit follows
// tools/fuzz.sh's -rss_limit_mb=2048): an input that once made a reader ask for gigabytes fails
// the replay too, instead of passing because the memory it got was never touched.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }
#endif

namespace {

std::vector<std::filesystem::path> inputsUnder(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qv_fuzz_replay TARGET FILE|FOLDER...\ntargets:");
        for (size_t i = 0; i < qvtest::kFuzzTargetCount; ++i) std::fprintf(stderr, " %s", qvtest::kFuzzTargets[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    const qvtest::FuzzEntry* target = nullptr;
    for (size_t i = 0; i < qvtest::kFuzzTargetCount; ++i) {
        if (std::strcmp(qvtest::kFuzzTargets[i].name, argv[1]) == 0) target = &qvtest::kFuzzTargets[i];
    }
    if (!target) {
        std::fprintf(stderr, "qv_fuzz_replay: no target %s\n", argv[1]);
        return 2;
    }
    size_t count = 0;
    for (int a = 2; a < argc; ++a) {
        for (const auto& file : inputsUnder(argv[a])) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "qv_fuzz_replay: cannot read %s\n", file.c_str());
                return 1;
            }
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // An exact-size copy, so that AddressSanitizer sees a read one past the end.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
            std::memcpy(copy.get(), bytes.data(), bytes.size());
            std::fprintf(stderr, "%s: %s\n", target->name, file.c_str());
            target->run(copy.get(), bytes.size());
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "qv_fuzz_replay: %s: no inputs\n", target->name);
        return 1;
    }
    std::printf("%s: %zu inputs replayed\n", target->name, count);
    return 0;
}
