// Piece storage on disk: the start-up verification against real files (holes punched by
// fallocate, missing and short files), piece files for pieces that reach into unselected
// files, stores and loads through the disk manager, and paths that must stay inside the
// save path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "p2p/tests/torrent_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ContentFile;
using qvtest::FakeSession;
using qvtest::MakeMetainfo;
using qvtest::TorrentHandle;

constexpr int32_t kStoredPiece = 16384;

std::string Joined(const std::vector<ContentFile>& files) {
    std::string all;
    for (const auto& f : files) all += f.data;
    return all;
}

// Descriptors this process holds (the listing's own left out).
int OpenDescriptors() {
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count - 1;
}

// Writes the byte of piece 1 that spoiled differs in, in place, then sets the file's
// times when given. 0 or errno.
int PutByte(const fs::path& file, const std::string& spoiled, const timespec* times) {
    constexpr off_t kAt = kStoredPiece + 5;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::pwrite(fd, spoiled.data() + kAt, 1, kAt) == 1 ? 0 : EIO;
    if (err == 0 && times != nullptr && ::futimens(fd, times) != 0) err = errno;
    ::close(fd);
    return err;
}

std::vector<int32_t> Range(int32_t from, int32_t to) {
    std::vector<int32_t> out;
    for (int32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

class DiskStorage : public ::testing::Test {
protected:
    // Three files whose borders fall inside pieces: a 0-69999, b 70000-79999, c 80000-149999.
    void SetUp() override {
        m_files = {{"a.bin", qvtest::randomBytes(70000, 1)},
                   {"sub/b.bin", qvtest::randomBytes(10000, 2)},
                   {"sub/deeper/c.bin", qvtest::randomBytes(70000, 3)}};
        m_all = Joined(m_files);
        m_save = m_dir.path() / "save";
        fs::create_directories(m_save);
    }

    qv::Torrent* MakeTorrent(const qv::TorrentMetainfo& info) {
        qv::Torrent* torrent = nullptr;
        EXPECT_EQ(qv::Torrent::Create(&m_session, "content.torrent", info, &torrent), 0);
        if (torrent != nullptr) {
            EXPECT_EQ(torrent->SetSavePath(m_save.c_str()), 0);
        }
        return torrent;
    }
    qv::Torrent* MakeTorrent() { return MakeTorrent(MakeMetainfo("content", true, m_files, kStoredPiece)); }

    std::vector<uint8_t> PieceBytes(qv::Torrent* t, int32_t index) const {
        auto begin = m_all.begin() + static_cast<std::ptrdiff_t>(index) * kStoredPiece;
        return std::vector<uint8_t>(begin, begin + t->PieceLength(index));
    }

    // Stores every piece through the disk manager, as the scheduler does after a hash match.
    void StoreAll(qv::Torrent* t) {
        std::vector<std::vector<uint8_t>> buffers;
        for (int32_t i = 0; i < t->PieceCount(); ++i) buffers.push_back(PieceBytes(t, i));
        for (int32_t i = 0; i < t->PieceCount(); ++i) {
            ASSERT_EQ(t->Acquire(), 0);  // the queued piece's hold, released by the store
            ASSERT_EQ(m_session.m_disk.PostStore(t, i, buffers[static_cast<std::size_t>(i)].data()), 0);
        }
        // The have is a store's last step, after the scheduler hears of the piece.
        ASSERT_TRUE(qvtest::waitFor([&] {
            const auto count = static_cast<std::size_t>(t->PieceCount());
            return (m_session.Snapshot(m_session.m_written).size() == count &&
                    m_session.Snapshot(m_session.m_haves).size() == count) ||
                   t->GetError() != 0;
        }));
        ASSERT_EQ(t->GetError(), 0);
    }

    fs::path PieceFile(int32_t index) const {
        return m_save / "content.torrent.piece" / std::to_string(index);
    }

    qvtest::TempDir m_dir;
    fs::path m_save;
    std::vector<ContentFile> m_files;
    std::string m_all;
    FakeSession m_session;
};

TEST_F(DiskStorage, CompleteFolderVerifiesToZeroBytesLeft) {
    qvtest::WriteContent(m_save, "content", true, m_files);
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    EXPECT_EQ(qvtest::PresentPieces(t.get()), Range(0, t->PieceCount()));
    // The session hears of it just after the torrent says it is ready.
    EXPECT_TRUE(qvtest::waitFor([&] { return m_session.m_ready.load() == 1; }));

    // A single-file torrent lies directly in the save path under its name.
    FakeSession session;
    std::vector<ContentFile> one{{"", qvtest::randomBytes(40000, 9)}};
    qvtest::WriteContent(m_save, "one.bin", false, one);
    qv::Torrent* raw = nullptr;
    ASSERT_EQ(qv::Torrent::Create(&session, "one.torrent", MakeMetainfo("one.bin", false, one, kStoredPiece), &raw), 0);
    TorrentHandle single(raw);
    ASSERT_EQ(single->SetSavePath(m_save.c_str()), 0);
    ASSERT_EQ(qvtest::StartAndVerify(single.get()), 0);
    EXPECT_EQ(single->GetBytesLeft(), 0u);
}

TEST_F(DiskStorage, PunchedHoleReportsExactlyThePiecesOverIt) {
    if (!qvtest::haveProgram("fallocate")) GTEST_SKIP() << "fallocate (util-linux) missing";
    struct Case {
        const char* what;
        const char* file;
        uint64_t offset;  // inside the file
        uint64_t length;
        std::vector<int32_t> missing;
    };
    // Pieces of 16384: a.bin holds pieces 0-4 (piece 4 also starts b.bin), c.bin begins in
    // piece 4 at 80000 and ends in piece 9.
    const std::array<Case, 4> cases{{
        {"inside one piece", "a.bin", 4096, 4096, {0}},
        {"across a piece border", "a.bin", 2 * 16384 - 4096, 8192, {1, 2}},
        {"a block of the third file", "sub/deeper/c.bin", 36864, 4096, {7}},
        {"the file's last block", "sub/deeper/c.bin", 65536, 4464, {8, 9}},
    }};
    for (const Case& c : cases) {
        fs::remove_all(m_save / "content");
        qvtest::WriteContent(m_save, "content", true, m_files);
        auto target = m_save / "content" / c.file;
        auto r = qvtest::runCommand({"fallocate", "--punch-hole", "--offset", std::to_string(c.offset),
                                     "--length", std::to_string(c.length), target.string()});
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        FakeSession session;
        qv::Torrent* raw = nullptr;
        ASSERT_EQ(qv::Torrent::Create(&session, "content.torrent",
                                      MakeMetainfo("content", true, m_files, kStoredPiece), &raw), 0);
        TorrentHandle t(raw);
        ASSERT_EQ(t->SetSavePath(m_save.c_str()), 0);
        ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0) << c.what;
        std::vector<int32_t> missing;
        uint64_t missingBytes = 0;
        for (int32_t i = 0; i < t->PieceCount(); ++i) {
            int32_t present = 0;
            t->HasPiece(i, &present);
            if (present == 0) {
                missing.push_back(i);
                missingBytes += static_cast<uint64_t>(t->PieceLength(i));
            }
        }
        EXPECT_EQ(missing, c.missing) << c.what;
        EXPECT_EQ(t->GetBytesLeft(), missingBytes) << c.what;
    }
}

TEST_F(DiskStorage, HoleOverZeroBytesIsPresentAsTheBytesMatch) {
    if (!qvtest::haveProgram("fallocate")) GTEST_SKIP() << "fallocate (util-linux) missing";
    // Piece 1 of a.bin is all zeros: its hole reads as the very bytes its hash expects, as
    // in a sparse copy of a complete file (cp --sparse, rsync -S).
    std::fill(m_files[0].data.begin() + kStoredPiece, m_files[0].data.begin() + 2 * kStoredPiece, '\0');
    m_all = Joined(m_files);
    qvtest::WriteContent(m_save, "content", true, m_files);
    auto r = qvtest::runCommand({"fallocate", "--punch-hole", "--offset", std::to_string(kStoredPiece),
                                 "--length", "4096", (m_save / "content" / "a.bin").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(qvtest::readFile(m_save / "content" / "a.bin"), m_files[0].data);
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(qvtest::PresentPieces(t.get()), Range(0, t->PieceCount()));
    EXPECT_EQ(t->GetBytesLeft(), 0u);
}

TEST_F(DiskStorage, PartlyWrittenFileMissesItsUnwrittenPieces) {
    // Pieces 1 and 3 are never stored: our sparse writes leave them as holes, which read
    // as zeros and fail their checks.
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    for (int32_t index : {0, 2, 4}) {
        auto piece = PieceBytes(t.get(), index);
        qv::TorrentErrorDetail detail;
        ASSERT_EQ(t->WritePiece(index, piece.data(), &detail), 0) << detail.m_text;
    }
    ASSERT_EQ(fs::file_size(m_save / "content" / "a.bin"), 70000u);
    qvtest::StopAndWaitIdle(t.get());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(qvtest::PresentPieces(t.get()), (std::vector<int32_t>{0, 2, 4}));
}

TEST_F(DiskStorage, MissingAndShortFilesMissTheirPieces) {
    qvtest::WriteContent(m_save, "content", true, m_files);
    fs::remove(m_save / "content" / "sub" / "b.bin");  // 70000-79999: pieces 4
    fs::resize_file(m_save / "content" / "sub" / "deeper" / "c.bin", 50000);  // ends at 130000: piece 7 on
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(qvtest::PresentPieces(t.get()), (std::vector<int32_t>{0, 1, 2, 3, 5, 6}));

    // Without the first file (0-69999) every piece that starts in it is missing, the one
    // that only ends in it (4: 65536-81919) too, and the files after it still count. The
    // pass learns the file is gone once; the next pass looks again and finds it back.
    qvtest::WriteContent(m_save, "content", true, m_files);
    fs::remove(m_save / "content" / "a.bin");
    qvtest::StopAndWaitIdle(t.get());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(qvtest::PresentPieces(t.get()), Range(5, t->PieceCount()));
    qvtest::WriteContent(m_save, "content", true, m_files);
    qvtest::StopAndWaitIdle(t.get());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(qvtest::PresentPieces(t.get()), Range(0, t->PieceCount()));
}

TEST_F(DiskStorage, PieceOverADeselectedFileWaitsInItsPieceFileUntilReselected) {
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(t->DeselectFile("content/sub/b.bin"), 0);
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(t->GetBytesLeft(), 140000u);
    StoreAll(t.get());
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    EXPECT_EQ(m_session.Snapshot(m_session.m_haves).size(), static_cast<std::size_t>(t->PieceCount()));

    // b.bin (70000-79999) lies in piece 4 only: its part is not written, the whole piece
    // waits in its piece file, and the selected files hold their parts.
    EXPECT_FALSE(fs::exists(m_save / "content" / "sub" / "b.bin"));
    EXPECT_EQ(qvtest::readFile(m_save / "content" / "a.bin"), m_files[0].data);
    EXPECT_EQ(qvtest::readFile(m_save / "content" / "sub" / "deeper" / "c.bin"), m_files[2].data);
    std::vector<fs::path> pieceFiles;
    for (const auto& entry : fs::directory_iterator(m_save / "content.torrent.piece")) pieceFiles.push_back(entry.path());
    ASSERT_EQ(pieceFiles, std::vector<fs::path>{PieceFile(4)});
    auto expected = PieceBytes(t.get(), 4);
    EXPECT_EQ(qvtest::readFile(PieceFile(4)), std::string(expected.begin(), expected.end()));

    // A restart while still deselected finds everything, the piece file included.
    qvtest::StopAndWaitIdle(t.get());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    EXPECT_TRUE(fs::exists(PieceFile(4)));

    qvtest::StopAndWaitIdle(t.get());
    ASSERT_EQ(t->SelectFile("content/sub/b.bin"), 0);
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    EXPECT_EQ(qvtest::readFile(m_save / "content" / "sub" / "b.bin"), m_files[1].data);
    EXPECT_FALSE(fs::exists(m_save / "content.torrent.piece")) << "the empty folder goes too";
}

TEST_F(DiskStorage, PieceFileThatFailsItsHashIsDeletedAtVerification) {
    qvtest::WriteContent(m_save, "content", true, m_files);
    fs::remove(m_save / "content" / "sub" / "b.bin");
    fs::create_directories(m_save / "content.torrent.piece");
    qvtest::writeFile(PieceFile(4), std::string(kStoredPiece, 'x'));
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(t->DeselectFile("content/sub/b.bin"), 0);
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_FALSE(fs::exists(PieceFile(4)));
    int32_t present = 1;
    ASSERT_EQ(t->HasPiece(4, &present), 0);
    EXPECT_EQ(present, 0);
    // Piece 4 (65536-81919) holds parts of a.bin and c.bin besides b.bin's.
    EXPECT_EQ(t->GetBytesLeft(), (70000u - 65536u) + (81920u - 80000u));
}

TEST_F(DiskStorage, ReadOnlyTargetIsMadeWritableBeforeTheStore) {
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    fs::create_directories(m_save / "content");
    qvtest::writeFile(m_save / "content" / "a.bin", "");
    ASSERT_EQ(::chmod((m_save / "content" / "a.bin").c_str(), 0444), 0);
    auto piece = PieceBytes(t.get(), 0);
    qv::TorrentErrorDetail detail;
    ASSERT_EQ(t->WritePiece(0, piece.data(), &detail), 0) << detail.m_text;
    struct stat st {};
    ASSERT_EQ(::stat((m_save / "content" / "a.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(qvtest::readFile(m_save / "content" / "a.bin"), m_all.substr(0, kStoredPiece));
}

TEST_F(DiskStorage, StoreFailureStopsTheTorrentWithItsDetail) {
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    // A file where the folder "content/sub" must go: the folder step takes the existing
    // entry, and the open below it fails.
    fs::create_directories(m_save / "content");
    qvtest::writeFile(m_save / "content" / "sub", "in the way");
    auto piece = PieceBytes(t.get(), 4);
    ASSERT_EQ(t->Acquire(), 0);
    ASSERT_EQ(m_session.m_disk.PostStore(t.get(), 4, piece.data()), 0);
    // The disk thread records the error, then stops the torrent.
    ASSERT_TRUE(qvtest::waitFor([&] { return t->GetError() != 0 && t->IsStopped(); }));
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    EXPECT_EQ(t->GetError(&detail), 13);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->m_text, "content/sub/b.bin");
    EXPECT_EQ(detail->m_systemError, static_cast<uint32_t>(ENOTDIR));
    EXPECT_TRUE(t->IsStopped());
    EXPECT_TRUE(m_session.Snapshot(m_session.m_written).empty());
    t->Release();  // the failed store leaves the queued piece's hold to the scheduler
}

TEST_F(DiskStorage, LoadsForUploadCheckTheHash) {
    qvtest::WriteContent(m_save, "content", true, m_files);
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    std::vector<uint8_t> good(kStoredPiece);
    std::vector<uint8_t> bad(kStoredPiece);
    EXPECT_EQ(m_session.m_disk.PostLoad(t.get(), 0, nullptr), 1);
    EXPECT_EQ(m_session.m_disk.PostLoad(t.get(), t->PieceCount(), good.data()), 1);
    ASSERT_EQ(m_session.m_disk.PostLoad(t.get(), 0, good.data()), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return m_session.Snapshot(m_session.m_loaded).size() == 1; }));

    // Someone changed a byte of piece 1 on disk since the verification.
    std::string a = m_files[0].data;
    a[kStoredPiece + 5] ^= 1;
    qvtest::writeFile(m_save / "content" / "a.bin", a);
    ASSERT_EQ(m_session.m_disk.PostLoad(t.get(), 1, bad.data()), 0);
    ASSERT_TRUE(qvtest::waitFor([&] {
        return m_session.Snapshot(m_session.m_loaded).size() + m_session.Snapshot(m_session.m_loadFailed).size() == 2;
    }));
    EXPECT_EQ(m_session.Snapshot(m_session.m_loaded), std::vector<int32_t>{0});
    EXPECT_EQ(m_session.Snapshot(m_session.m_loadFailed), std::vector<int32_t>{1});
    auto expected = PieceBytes(t.get(), 0);
    EXPECT_EQ(good, expected);
    ASSERT_TRUE(qvtest::waitFor([&] { return t->PresentPieceCount() == t->PieceCount() - 1; }));
    EXPECT_EQ(t->GetBytesLeft(), static_cast<uint64_t>(kStoredPiece)) << "the piece counts as missing again";
    EXPECT_EQ(t->GetError(), 0);

    qvtest::StopAndWaitIdle(t.get());
    EXPECT_EQ(m_session.m_disk.PostLoad(t.get(), 0, good.data()), 6);
}

// A piece that passed its check is served again without a hash while its files stay as
// they were; any change to a file after the check brings the check back, so the spoiled
// piece is never served. The files are left alone past the settling time first, so the
// verification remembers their states.
TEST_F(DiskStorage, FileChangedAfterItsCheckIsCheckedAgainBeforeItIsServed) {
    const struct {
        const char* what;
        std::function<void(const fs::path& file, const std::string& spoiled)> change;
    } cases[] = {
        {"byte changed in place",
         [](const fs::path& file, const std::string& spoiled) {
             ASSERT_EQ(PutByte(file, spoiled, nullptr), 0);
         }},
        {"rewritten whole, same size", [](const fs::path& file, const std::string& spoiled) {
             qvtest::writeFile(file, spoiled);
         }},
        {"byte changed, times put back", [](const fs::path& file, const std::string& spoiled) {
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(PutByte(file, spoiled, times), 0);
         }},
    };
    std::vector<fs::path> saves;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        saves.push_back(m_dir.path() / ("case" + std::to_string(i)));
        qvtest::WriteContent(saves.back(), "content", true, m_files);
    }
    auto settled = [&]() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        for (const fs::path& save : saves) {
            for (const auto& f : m_files) {
                struct stat st {};
                if (::stat((save / "content" / f.path).c_str(), &st) != 0) return false;
                const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
                if (ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) < qv::CheckedPieces::kSettledNs) return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(qvtest::waitFor(settled));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        FakeSession session;
        qv::Torrent* raw = nullptr;
        ASSERT_EQ(qv::Torrent::Create(&session, "content.torrent", MakeMetainfo("content", true, m_files, kStoredPiece), &raw), 0);
        TorrentHandle t(raw);
        ASSERT_EQ(t->SetSavePath(saves[i].c_str()), 0);
        ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
        std::vector<uint8_t> buffer(kStoredPiece);
        // Loaded twice unchanged: both times served with the right bytes.
        for (std::size_t loads = 1; loads <= 2; ++loads) {
            ASSERT_EQ(session.m_disk.PostLoad(t.get(), 1, buffer.data()), 0);
            ASSERT_TRUE(qvtest::waitFor([&] { return session.Snapshot(session.m_loaded).size() == loads; }));
            EXPECT_EQ(buffer, PieceBytes(t.get(), 1));
        }

        std::string spoiled = m_files[0].data;
        spoiled[kStoredPiece + 5] ^= 1;
        cases[i].change(saves[i] / "content" / m_files[0].path, spoiled);
        ASSERT_EQ(session.m_disk.PostLoad(t.get(), 1, buffer.data()), 0);
        ASSERT_TRUE(qvtest::waitFor([&] { return !session.Snapshot(session.m_loadFailed).empty(); }));
        EXPECT_EQ(session.Snapshot(session.m_loaded).size(), 2u) << "the spoiled piece is not served";
        EXPECT_EQ(session.Snapshot(session.m_loadFailed), std::vector<int32_t>{1});
        ASSERT_TRUE(qvtest::waitFor([&] { return t->PresentPieceCount() == t->PieceCount() - 1; }));
        EXPECT_EQ(t->GetError(), 0);
        qvtest::StopAndWaitIdle(t.get());
    }
}

TEST_F(DiskStorage, ShutdownEndsAVerificationChain) {
    // 5000 pieces of 16 bytes, none on disk: a long chain of verify tasks.
    FakeSession session;
    std::vector<ContentFile> files{{"", qvtest::randomBytes(80000, 4)}};
    qv::Torrent* raw = nullptr;
    ASSERT_EQ(qv::Torrent::Create(&session, "many.torrent", MakeMetainfo("many.bin", false, files, 16), &raw), 0);
    TorrentHandle t(raw);
    ASSERT_EQ(t->SetSavePath(m_save.c_str()), 0);
    ASSERT_EQ(t->Start(), 0);
    session.m_disk.Shutdown();
    EXPECT_TRUE(t->IsReady() || t->GetError() == 9) << t->GetError();
    EXPECT_FALSE(t->IsRunning() && !t->IsReady()) << "a cut chain stops the torrent";
    EXPECT_EQ(session.m_disk.PostVerify(t.get(), 0, reinterpret_cast<uint8_t*>(&raw)), t->IsStopped() ? 6 : 9);
}

// Symbolic links already in the save path (to a folder or a file elsewhere) are never
// followed: the store fails with the create code and nothing outside changes; a load
// through a link fails as well instead of handing out the outside file's bytes.
TEST_F(DiskStorage, SymbolicLinksInTheSavePathAreNeverFollowed) {
    struct Case {
        const char* what;
        const char* link;    // relative to the save path
        bool linkToFolder;   // else to a file
        int32_t piece;
        bool pieceFile;      // the store goes to a piece file (piece over an unselected file)
        int start;           // the verification's code: a file that cannot be opened is 14
    };
    const std::array<Case, 4> cases{{
        {"the torrent's folder is a link", "content", true, 0, false, 0},
        {"a file is a link", "content/a.bin", false, 0, false, 14},
        {"a folder inside is a link", "content/sub", true, 4, false, 0},
        {"the piece-file folder is a link", "content.torrent.piece", true, 4, true, 0},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_save);
        fs::create_directories(m_save / "content");
        const fs::path outside = m_dir.path() / "outside";
        fs::remove_all(outside);
        fs::create_directories(outside);
        qvtest::writeFile(outside / "victim", "outside bytes");
        const fs::path link = m_save / c.link;
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        fs::create_symlink(c.linkToFolder ? outside : outside / "victim", link);

        TorrentHandle t(MakeTorrent());
        if (c.pieceFile) {
            ASSERT_EQ(t->DeselectFile("content/sub/b.bin"), 0);
        }
        EXPECT_EQ(qvtest::StartAndVerify(t.get()), c.start);
        auto piece = PieceBytes(t.get(), c.piece);
        qv::TorrentErrorDetail detail;
        EXPECT_EQ(t->WritePiece(c.piece, piece.data(), &detail), 13);
        EXPECT_TRUE(detail.m_systemError == ELOOP || detail.m_systemError == ENOTDIR)
            << detail.m_systemError;
        if (!c.pieceFile) {
            EXPECT_NE(t->ReadPiece(c.piece, piece.data(), &detail), 0);
        }
        std::vector<fs::path> inOutside;
        for (const auto& e : fs::recursive_directory_iterator(outside)) inOutside.push_back(e.path());
        EXPECT_EQ(inOutside, std::vector<fs::path>{outside / "victim"});
        EXPECT_EQ(qvtest::readFile(outside / "victim"), "outside bytes");
        EXPECT_TRUE(fs::is_symlink(link)) << "the link itself stays";
    }
}

// The save folder moved aside after the start and a link to another folder put at its
// name: the run goes on writing and reading in the folder it started in, whether it was
// given a path (opened at the start) or a held folder, and nothing lands in the other one.
TEST_F(DiskStorage, ALinkPutAtTheSaveFolderAfterTheStartIsNeverWalked) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "a held folder" : "a path");
        const fs::path aside = m_dir.path() / "aside", other = m_dir.path() / "other";
        fs::remove_all(m_save);
        fs::remove_all(aside);
        fs::remove_all(other);
        fs::create_directories(m_save);
        fs::create_directories(other);
        TorrentHandle t(MakeTorrent());
        if (held) {
            const qv::Folder folder = qv::Folder::Open(m_save.string());
            ASSERT_EQ(t->SetSaveFolder(folder), 0);
        }
        ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
        auto first = PieceBytes(t.get(), 0);
        qv::TorrentErrorDetail detail;
        ASSERT_EQ(t->WritePiece(0, first.data(), &detail), 0) << detail.m_text;

        fs::rename(m_save, aside);
        fs::create_symlink(other, m_save);
        auto fifth = PieceBytes(t.get(), 4);
        EXPECT_EQ(t->WritePiece(4, fifth.data(), &detail), 0) << detail.m_text;
        std::vector<uint8_t> back(first.size());
        EXPECT_EQ(t->ReadPiece(0, back.data(), &detail), 0) << detail.m_text;
        EXPECT_EQ(back, first);

        std::vector<fs::path> inOther;
        for (const auto& e : fs::recursive_directory_iterator(other)) inOther.push_back(e.path());
        EXPECT_EQ(inOther, std::vector<fs::path>{});
        EXPECT_EQ(qvtest::readFile(aside / "content" / "sub" / "b.bin"), m_files[1].data);  // all in piece 4
        qvtest::StopAndWaitIdle(t.get());
        fs::remove(m_save);
    }
}

TEST_F(DiskStorage, PathsOutsideTheSavePathAreNeverTouched) {
    // Records that the reader would refuse, built by hand as if one had slipped through.
    struct Case {
        const char* what;
        qv::TorrentMetainfo info;
    };
    std::vector<ContentFile> escape{{"../escape", "12345"}};
    std::vector<ContentFile> absolute{{"/tmp/escape", "12345"}};
    std::vector<ContentFile> single{{"", "12345"}};
    std::array<Case, 3> cases{{
        {"dot-dot file path", MakeMetainfo("content", true, escape, kStoredPiece)},
        {"absolute-looking file path", MakeMetainfo("content", true, absolute, kStoredPiece)},
        {"dot-dot single name", MakeMetainfo("..", false, single, kStoredPiece)},
    }};
    for (const Case& c : cases) {
        FakeSession session;
        qv::Torrent* raw = nullptr;
        ASSERT_EQ(qv::Torrent::Create(&session, "evil.torrent", c.info, &raw), 0) << c.what;
        TorrentHandle t(raw);
        ASSERT_EQ(t->SetSavePath(m_save.c_str()), 0);
        EXPECT_EQ(qvtest::StartAndVerify(t.get()), 14) << c.what;
        std::vector<uint8_t> piece{'1', '2', '3', '4', '5'};
        qv::TorrentErrorDetail detail;
        EXPECT_EQ(t->WritePiece(0, piece.data(), &detail), 13) << c.what;
        // Stopped by its error (6), or, where the engine has not stopped it yet, refused at the
        // open (14): never read from outside.
        const int read = t->ReadPiece(0, piece.data(), &detail);
        EXPECT_TRUE(read == 6 || read == 14) << c.what << ": " << read;
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir.path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{m_save});
    EXPECT_FALSE(fs::exists(m_save.parent_path().parent_path() / "escape"));
}

// More files than the open-file cache holds, stored by the disk manager's writers at once:
// every file arrives whole, the process never holds more of them open than the cache's
// bound (plus the folders a writer passes through on its way to a file), the cache still
// holds about its bound's worth at the end, and the stop closes every one.
TEST_F(DiskStorage, ManyFilesStayWithinTheOpenFileBound) {
    m_files.clear();
    for (int i = 0; i < 300; ++i) {
        m_files.push_back({"many/f" + std::to_string(i),
                           qvtest::randomBytes(500 + static_cast<std::size_t>(i * 37 % 1500), 100 + static_cast<uint64_t>(i))});
    }
    m_all = Joined(m_files);
    const int before = OpenDescriptors();
    TorrentHandle t(MakeTorrent());
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    ASSERT_GT(t->PieceCount(), 16);
    std::atomic<bool> storing{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (storing.load()) {
            int now = OpenDescriptors();
            if (now > most.load()) most.store(now);
        }
    });
    StoreAll(t.get());
    storing.store(false);
    sampler.join();
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    for (const auto& f : m_files) {
        ASSERT_EQ(qvtest::readFile(m_save / "content" / f.path), f.data) << f.path;
    }
    const int slack = 2 * qv::DiskManager::kStoreWorkers;
    EXPECT_LE(most.load() - before, static_cast<int>(qv::OpenFileCache::kLimit) + 1 + slack);
    // The cache's files and the save path it holds to open them below. Two writers that
    // open one file at once may each have closed another to make room, and one of the two
    // descriptors goes: the cache can end a slot short for each writer but one.
    const int held = OpenDescriptors() - before;
    EXPECT_LE(held, static_cast<int>(qv::OpenFileCache::kLimit) + 1);
    EXPECT_GE(held, static_cast<int>(qv::OpenFileCache::kLimit) + 1 - (qv::DiskManager::kStoreWorkers - 1));
    qvtest::StopAndWaitIdle(t.get());
    EXPECT_EQ(OpenDescriptors(), before + 1) << "only the save folder stays held, for the next start";
}

// Whatever sits at a file's name (a pipe, a socket, a folder, a link to a file holding its very
// bytes; in a work area another user's file too) never holds the storage: the start's check of
// what is there ends, nothing is read through a link, and the file's piece counts as missing.
// In a work area (SetWorkFolder) the piece's write clears it and makes the file anew; in any
// other folder the write fails at once.
TEST_F(DiskStorage, WhateverSitsAtAFilesNameNeverHoldsTheStorage) {
    enum class Put { Pipe, Socket, Folder, Link, OthersFile };
    const std::pair<Put, const char*> puts[] = {{Put::Pipe, "a pipe"},     {Put::Socket, "a socket"},
                                                {Put::Folder, "a folder"}, {Put::Link, "a link"},
                                                {Put::OthersFile, "another user's file"}};
    const fs::path outside = m_dir.path() / "outside";
    for (const bool work : {false, true}) {
        for (const auto& [put, name] : puts) {
            if (put == Put::OthersFile && (!work || ::geteuid() != 0)) continue;  // needs root to give it
            SCOPED_TRACE(std::string(name) + (work ? " in a work area" : " in a save folder"));
            fs::remove_all(m_save);
            fs::remove_all(outside);
            fs::create_directories(outside);
            qvtest::WriteContent(m_save, "content", true, m_files);
            const fs::path at = m_save / "content" / "sub" / "b.bin";  // all in piece 4
            fs::remove(at);
            switch (put) {
            case Put::Pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
            case Put::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(at)); break;
            case Put::Folder: fs::create_directories(at / "inside"); break;
            case Put::Link:
                qvtest::writeFile(outside / "b.bin", m_files[1].data);
                fs::create_symlink(outside / "b.bin", at);
                break;
            case Put::OthersFile:
                qvtest::writeFile(at, m_files[1].data);
                ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                break;
            }
            TorrentHandle t(MakeTorrent());
            const qv::Folder folder = qv::Folder::Open(m_save.string());
            ASSERT_EQ(work ? t->SetWorkFolder(folder) : t->SetSaveFolder(folder), 0);
            const int verified = qvtest::StartAndVerify(t.get());  // it ends: nothing there holds it
            auto fifth = PieceBytes(t.get(), 4);
            qv::TorrentErrorDetail detail;
            if (work) {
                ASSERT_EQ(verified, 0);
                const auto present = qvtest::PresentPieces(t.get());
                EXPECT_EQ(std::count(present.begin(), present.end(), 4), 0);
                EXPECT_EQ(std::count(present.begin(), present.end(), 0), 1);
                EXPECT_EQ(t->WritePiece(4, fifth.data(), &detail), 0) << detail.m_text;
                struct stat st {};
                ASSERT_EQ(::lstat(at.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, ::geteuid());
                EXPECT_EQ(qvtest::readFile(at), m_files[1].data);
            } else if (verified == 0) {
                EXPECT_NE(t->WritePiece(4, fifth.data(), &detail), 0);
            }
            if (put == Put::Link) {
                EXPECT_EQ(qvtest::readFile(outside / "b.bin"), m_files[1].data);
            }
            qvtest::StopAndWaitIdle(t.get());
        }
    }
}

}  // namespace
