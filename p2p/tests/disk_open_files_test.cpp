// The open-file cache of a torrent on its own: the bound on open descriptors, what leaves
// first, batched flushes (a marked file is never closed unflushed, a removed one reports
// ENOENT), a read-only file reopened for writing, and many threads over a small cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/open_file_cache.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::string Name(std::size_t key) { return "d/f" + std::to_string(key); }

TEST(DiskOpenFiles, BoundLeastRecentlyUsedAndMarkedFilesFlushedBeforeTheyClose) {
    qvtest::TempDir dir;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    constexpr std::size_t kLimit = 4;
    qv::OpenFileCache cache(kLimit);

    // Exactly the bound: every file stays open.
    for (std::size_t key = 0; key < kLimit; ++key) {
        auto open = cache.Open(base, key, Name(key), true, true);
        ASSERT_TRUE(open) << key;
        ASSERT_EQ(::pwrite(open.Fd(), "x", 1, 0), 1);
    }
    EXPECT_EQ(cache.OpenCount(), kLimit);
    EXPECT_TRUE(cache.MarkForSync(0));
    EXPECT_EQ(cache.MarkedCount(), 1u);
    // The file's name goes while it is open: its flush must say so.
    fs::remove(dir.path() / Name(0));
    // A hit at the bound closes nothing, and makes 1 recently used again.
    EXPECT_TRUE(cache.Open(base, 1, Name(1), false));
    EXPECT_EQ(cache.OpenCount(), kLimit);

    // One more: the least recently used file that awaits no flush (2) closes; 0 stays.
    ASSERT_TRUE(cache.Open(base, kLimit, Name(kLimit), true, true));
    EXPECT_EQ(cache.OpenCount(), kLimit);
    EXPECT_FALSE(cache.MarkForSync(2)) << "closed";
    EXPECT_TRUE(cache.MarkForSync(0)) << "still open, still marked";
    EXPECT_EQ(cache.MarkedCount(), 1u);

    // Every open file marked: the next open closes the oldest (0). Where the flush is one
    // syncfs, it closes before its flush and awaits it; elsewhere all are flushed first.
    for (std::size_t key : {1, 3, 4}) EXPECT_TRUE(cache.MarkForSync(key));
    EXPECT_EQ(cache.MarkedCount(), kLimit);
    const bool defers = cache.DefersFlushes();
    ASSERT_TRUE(cache.Open(base, 5, Name(5), true, true));
    EXPECT_EQ(cache.OpenCount(), kLimit);
    EXPECT_EQ(cache.MarkedCount(), defers ? kLimit : 0u);
    EXPECT_FALSE(cache.MarkForSync(0)) << "no longer open";
    std::size_t failed = 99;
    EXPECT_EQ(cache.SyncMarked(&failed), ENOENT);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(cache.SyncMarked(&failed), 0) << "a failure is reported once";

    // 1 was used after 3: 3 leaves first.
    ASSERT_TRUE(cache.Open(base, 6, Name(6), true, true));
    EXPECT_TRUE(cache.MarkForSync(1));
    EXPECT_FALSE(cache.MarkForSync(3));
    EXPECT_EQ(cache.SyncMarked(&failed), 0);

    // Without create a missing file stays missing; the room made for it stays free.
    auto missing = cache.Open(base, 7, Name(7), true);
    const int err = errno;
    EXPECT_FALSE(missing);
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / Name(7)));
    EXPECT_FALSE(cache.Open(base, 7, Name(7), false));
    EXPECT_EQ(cache.OpenCount(), kLimit - 1);

    cache.CloseAll();
    EXPECT_EQ(cache.OpenCount(), 0u);
}

// A batch large enough for one journal commit still checks every file: a
// removed one is named.
TEST(DiskOpenFiles, LargeBatchIsOneJournalCommitThatStillNamesARemovedFile) {
    qvtest::TempDir dir;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    constexpr std::size_t kFiles = 2 * qv::OpenFileCache::kCommitBatch;
    qv::OpenFileCache cache(kFiles);
    for (std::size_t key = 0; key < kFiles; ++key) {
        auto open = cache.Open(base, key, Name(key), true, true);
        ASSERT_TRUE(open) << key;
        ASSERT_EQ(::pwrite(open.Fd(), "data", 4, 0), 4);
        EXPECT_TRUE(cache.MarkForSync(key));
    }
    std::size_t failed = 0;
    EXPECT_EQ(cache.SyncMarked(&failed), 0);
    for (std::size_t key = 0; key < kFiles; ++key) EXPECT_TRUE(cache.MarkForSync(key));
    fs::remove(dir.path() / Name(5));
    EXPECT_EQ(cache.SyncMarked(&failed), ENOENT);
    EXPECT_EQ(failed, 5u);
    EXPECT_EQ(cache.MarkedCount(), 0u);
}

// Where the flush is one syncfs, complete files close before it: the descriptors stay
// within the bound while the batch grows to kDeferredBatch, the one flush then checks that
// each closed file is still the one at its path (a replaced one is named), and a forgotten
// file leaves the batch.
TEST(DiskOpenFiles, FilesClosedBeforeTheirFlushAreStillFlushedAndChecked) {
    qvtest::TempDir dir;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    constexpr std::size_t kLimit = 4;
    constexpr std::size_t kBatch = qv::OpenFileCache::kDeferredBatch;
    qv::OpenFileCache cache(kLimit);
    ASSERT_TRUE(cache.Open(base, 0, Name(0), true, true));
    if (!cache.DefersFlushes()) {
        GTEST_SKIP() << "the file system below " << dir.path() << " is journaled ext4: files stay open for their flush";
    }
    for (std::size_t key = 0; key < kBatch; ++key) {
        {
            auto open = cache.Open(base, key, Name(key), true, true);
            ASSERT_TRUE(open) << key;
            const std::string text = "file " + std::to_string(key);
            ASSERT_EQ(::pwrite(open.Fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
            EXPECT_TRUE(cache.MarkForSync(key));
        }
        EXPECT_LE(cache.OpenCount(), kLimit);
        EXPECT_EQ(cache.MarkedCount(), key + 1);
        EXPECT_EQ(cache.FlushDue(), key + 1 == kBatch) << key;
    }
    EXPECT_FALSE(cache.MarkForSync(2)) << "closed";
    // 2 replaced by another file of the same name, 3 forgotten (its path no longer names it).
    // The other file is made before 2 goes: made after, it may be given 2's inode and, within
    // one tick of the file system's clock, its birth time too, which nothing can tell apart.
    { std::ofstream(dir.path() / (Name(2) + ".new")) << "other"; }
    fs::rename(dir.path() / (Name(2) + ".new"), dir.path() / Name(2));
    cache.Forget(3);
    EXPECT_EQ(cache.MarkedCount(), kBatch - 1);
    std::size_t failed = 99;
    EXPECT_EQ(cache.SyncMarked(&failed), ENOENT);
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(cache.MarkedCount(), 0u);
    EXPECT_FALSE(cache.FlushDue());
    EXPECT_EQ(cache.SyncMarked(&failed), 0) << "a failure is reported once";
    for (std::size_t key : {std::size_t{0}, std::size_t{4}, kBatch - 1}) {
        std::ifstream in(dir.path() / Name(key));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "file " + std::to_string(key));
    }
    // Larger files keep the smaller batch: due at kHeldBatch files of kDeferredBytes.
    constexpr std::size_t kHeld = qv::OpenFileCache::kHeldBatch;
    const uint64_t each = qv::OpenFileCache::kDeferredBytes / kHeld;
    for (std::size_t key = 0; key < kHeld; ++key) {
        ASSERT_TRUE(cache.Open(base, key, Name(key), true, true)) << key;
        EXPECT_TRUE(cache.MarkForSync(key, each));
        EXPECT_EQ(cache.FlushDue(), key + 1 == kHeld) << key;
    }
    EXPECT_EQ(cache.SyncMarked(&failed), 0);
    cache.CloseAll();
    EXPECT_EQ(cache.OpenCount(), 0u);
}

TEST(DiskOpenFiles, ReadOnlyFileIsReopenedForWritingAndClosedWhenGivenBack) {
    qvtest::TempDir dir;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    fs::create_directories(dir.path() / "d");
    qvtest::writeFile(dir.path() / Name(0), "old!");
    qv::OpenFileCache cache(2);
    auto reader = cache.Open(base, 0, Name(0), false);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(cache.MarkForSync(0)) << "a read-only file is never marked";
    auto writer = cache.Open(base, 0, Name(0), true);
    ASSERT_TRUE(writer);
    EXPECT_NE(writer.Fd(), reader.Fd());
    EXPECT_EQ(cache.OpenCount(), 2u);
    ASSERT_EQ(::pwrite(writer.Fd(), "new!", 4, 0), 4);
    char got[4] = {};
    ASSERT_EQ(::pread(reader.Fd(), got, 4, 0), 4) << "the reader's file stays open while held";
    EXPECT_EQ(std::string(got, 4), "new!");
    reader.Reset();
    EXPECT_EQ(cache.OpenCount(), 1u);
    writer.Reset();
    // Readers now share the writable one.
    auto again = cache.Open(base, 0, Name(0), false);
    EXPECT_EQ(cache.OpenCount(), 1u);
    EXPECT_TRUE(cache.MarkForSync(0));
    std::size_t failed = 0;
    EXPECT_EQ(cache.SyncMarked(&failed), 0);
}

// What a seeder reads is a plain file only: a pipe (no writer at its other end), a socket or a
// folder put at a file's name is refused at once, never waited on, and named for what it is.
TEST(DiskOpenFiles, AReaderTakesOnlyAPlainFileAndNeverWaits) {
    qvtest::TempDir dir;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    fs::create_directories(dir.path() / "d");
    ASSERT_EQ(::mkfifo((dir.path() / Name(0)).c_str(), 0600), 0);
    ASSERT_TRUE(qvtest::MakeSocketFile(dir.path() / Name(1)));
    fs::create_directories(dir.path() / Name(2));
    qvtest::writeFile(dir.path() / Name(3), "plain");
    const int expected[] = {EINVAL, ENXIO, EISDIR, 0};  // a socket refuses the open itself
    qv::OpenFileCache cache(4);
    for (std::size_t key = 0; key < std::size(expected); ++key) {
        errno = 0;
        auto reader = cache.Open(base, key, Name(key), false);
        EXPECT_EQ(static_cast<bool>(reader), expected[key] == 0) << Name(key);
        if (!reader) {
            EXPECT_EQ(errno, expected[key]) << Name(key);
        }
    }
}

// More holders than slots: each waits for a file to be given back, none sees more than the
// bound open, and each reads its own file's bytes.
TEST(DiskOpenFiles, ManyThreadsStayWithinTheBound) {
    qvtest::TempDir dir;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    constexpr std::size_t kLimit = 3;
    constexpr std::size_t kFiles = 12;
    fs::create_directories(dir.path() / "d");
    for (std::size_t key = 0; key < kFiles; ++key) qvtest::writeFile(dir.path() / Name(key), Name(key));
    qv::OpenFileCache cache(kLimit);
    std::atomic<std::size_t> most{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 200; ++i) {
                const std::size_t key = (i * 7 + static_cast<std::size_t>(t) * 5) % kFiles;
                auto open = cache.Open(base, key, Name(key), i % 3 == 0, false);
                if (!open) {
                    ++wrong;
                    continue;
                }
                std::size_t now = cache.OpenCount();
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::string text(Name(key).size(), '\0');
                if (::pread(open.Fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
                    text != Name(key)) {
                    ++wrong;
                }
                if (i % 3 == 0) cache.MarkForSync(key);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(most.load(), kLimit);
    std::size_t failed = 0;
    EXPECT_EQ(cache.SyncMarked(&failed), 0);
    EXPECT_LE(cache.OpenCount(), kLimit);
}

// The one-call open below the held save path follows no link either: not one planted at a
// file's name in a folder already reached, nor a folder replaced by a link after it was
// reached; nothing outside the save path is made or written.
TEST(DiskOpenFiles, LinksPlantedAfterAFolderWasReachedAreRefused) {
    qvtest::TempDir dir;
    qvtest::TempDir outside;
    const qv::Folder held = qv::Folder::Open(dir.path().string());
    const int base = held.Fd();
    qv::OpenFileCache cache(4);
    ASSERT_TRUE(cache.Open(base, 0, Name(0), true, true));
    qvtest::writeFile(outside.path() / "target", "keep");
    fs::create_symlink(outside.path() / "target", dir.path() / Name(1));
    EXPECT_FALSE(cache.Open(base, 1, Name(1), true, true));
    EXPECT_FALSE(cache.Open(base, 1, Name(1), false));
    EXPECT_EQ(qvtest::readFile(outside.path() / "target"), "keep");

    fs::rename(dir.path() / "d", dir.path() / "old");
    fs::create_directory_symlink(outside.path(), dir.path() / "d");
    EXPECT_FALSE(cache.Open(base, 3, Name(3), true, true));
    EXPECT_FALSE(fs::exists(outside.path() / "f3"));
}

}  // namespace
