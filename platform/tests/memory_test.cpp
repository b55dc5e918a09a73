#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>

namespace {

using namespace qv;

long ThreadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Fresh anonymous pages (not memory the allocator handed out before), 4 MiB, in 4 KiB pages
// even where the system would give huge pages unasked (a fault would then fill 2 MiB).
struct FreshPages {
    static constexpr std::size_t kBytes = std::size_t{4} << 20;
    FreshPages() : data(static_cast<char*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
        if (data != MAP_FAILED) {
            madvise(data, kBytes, MADV_NOHUGEPAGE);
        }
    }
    ~FreshPages() { munmap(data, kBytes); }
    // Minor faults this thread took while writing a byte to every page of
    // [offset, offset + bytes). Not instrumented, so a sanitizer's own bookkeeping does not
    // fault beside it.
    __attribute__((no_sanitize("address", "thread"))) long FaultsToFill(std::size_t offset,
                                                                         std::size_t bytes) {
        volatile char* p = data;
        long before = ThreadMinorFaults();
        for (std::size_t at = offset; at < offset + bytes; at += 4096) {
            p[at] = 0x5a;
        }
        return ThreadMinorFaults() - before;
    }
    char* data;
};

class PrefaultPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(fresh.data, MAP_FAILED);
        FreshPages probe;
        ASSERT_NE(probe.data, MAP_FAILED);
        if (!PrefaultPages(probe.data, 4096)) {
            ASSERT_EQ(errno, EINVAL);
            GTEST_SKIP() << "kernel without MADV_POPULATE_WRITE (before 5.14)";
        }
    }
    FreshPages fresh;
};

TEST_F(PrefaultPagesTest, FillingAPrefaultedBufferTakesNoFaultPerPage) {
    FreshPages control;
    ASSERT_NE(control.data, MAP_FAILED);
    // Without it, the fill faults page by page (the measure below means something).
    EXPECT_GE(control.FaultsToFill(0, FreshPages::kBytes), 512);

    ASSERT_TRUE(PrefaultPages(fresh.data, FreshPages::kBytes));
    EXPECT_LT(fresh.FaultsToFill(0, FreshPages::kBytes), 8);
}

TEST_F(PrefaultPagesTest, TouchesOnlyWholePagesInsideTheRange) {
    // From the middle of the first page to the middle of the ninth: pages 1-7 are whole.
    ASSERT_TRUE(PrefaultPages(fresh.data + 2048, 8 * 4096));
    EXPECT_EQ(fresh.FaultsToFill(4096, 7 * 4096), 0);
    EXPECT_EQ(fresh.FaultsToFill(0, 1), 1);             // the partial first page: untouched
    EXPECT_EQ(fresh.FaultsToFill(8 * 4096, 1), 1);      // the partial last page: untouched
    EXPECT_EQ(fresh.FaultsToFill(9 * 4096, 4096), 1);   // past the range: untouched
}

TEST_F(PrefaultPagesTest, RangesWithoutAWholePageAreLeftAlone) {
    EXPECT_TRUE(PrefaultPages(nullptr, 4096));
    EXPECT_TRUE(PrefaultPages(fresh.data, 0));
    EXPECT_TRUE(PrefaultPages(fresh.data + 100, 4000));
    EXPECT_EQ(fresh.FaultsToFill(0, 4096), 1);
}

}  // namespace
