// Torrent layout, selection, start and stop, references and the first error.
#include <sys/stat.h>

#include <array>
#include <numeric>

#include "p2p/tests/torrent_fixture.h"

namespace {

using qvtest::ContentFile;
using qvtest::FakeSession;
using qvtest::MakeMetainfo;
using qvtest::TorrentHandle;

// Checks how a torrent lays files out over pieces, counts the bytes still wanted, and moves
// between idle, running and held states. A test turns file sizes into contents with numbered
// seeds, makes metainfo records from them and creates torrents against a FakeSession, whose
// counters show what the torrent told its session. The session is declared before the torrent in
// each test, because destruction runs backwards and a torrent must be stopped and dropped while
// the session's disk manager still lives. Tests that start a torrent set its save path first.
std::vector<ContentFile> Files(const std::vector<std::pair<std::string, std::size_t>>& sizes) {
    std::vector<ContentFile> files;
    uint64_t seed = 1;
    for (const auto& [path, size] : sizes) {
        files.push_back({path, qvtest::randomBytes(size, seed++)});
    }
    return files;
}

// Hands the caller one object reference, which a TorrentHandle or an explicit DropReference must
// give back. A refusal is recorded as a non-fatal failure, so a caller that cannot go on with null
// has to check for it.
qv::Torrent* Make(FakeSession& session, const qv::TorrentMetainfo& info,
                  const std::string& fileName = "t.torrent") {
    qv::Torrent* torrent = nullptr;
    EXPECT_EQ(qv::Torrent::Create(&session, fileName, info, &torrent), 0);
    return torrent;
}

TEST(TorrentLayout, PieceTableFileSpansAndLastPiece) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::size_t>> files;
        int32_t pieceLength;
        int32_t pieceCount;
        int32_t lastPieceLength;
        std::vector<int32_t> spans;           // pieces spanned per file
        std::vector<int32_t> firstFileIndex;  // per piece: the file holding its first byte
    };
    // In "short last piece", 25 bytes make pieces of 16 and 9. File a holds bytes 0-19 and so
    // spans both, b holds 20-24 and lies in piece 1 alone, and piece 1 starts at byte 16, which
    // still belongs to a.
    const std::array<Case, 4> cases{{
        {"exact multiple", {{"a", 32}, {"b", 32}}, 16, 4, 16, {2, 2}, {0, 0, 1, 1}},
        {"short last piece", {{"a", 20}, {"b", 5}}, 16, 2, 9, {2, 1}, {0, 0}},
        {"file inside one piece", {{"a", 3}, {"b", 4}, {"c", 40}}, 16, 3, 15, {1, 1, 3}, {0, 2, 2}},
        {"single byte", {{"a", 1}}, 16, 1, 1, {1}, {0}},
    }};
    for (const Case& c : cases) {
        FakeSession session;
        TorrentHandle torrent(Make(session, MakeMetainfo("n", true, Files(c.files), c.pieceLength)));
        ASSERT_NE(torrent.get(), nullptr) << c.what;
        EXPECT_EQ(torrent->PieceCount(), c.pieceCount) << c.what;
        EXPECT_EQ(torrent->PieceLength(c.pieceCount - 1), c.lastPieceLength) << c.what;
        // An index outside the table, on either side, has length 0 instead of reading past the
        // pieces.
        EXPECT_EQ(torrent->PieceLength(c.pieceCount), 0) << c.what;
        EXPECT_EQ(torrent->PieceLength(-1), 0) << c.what;
        std::vector<int32_t> spans;
        std::vector<const qv::TorrentFile*> files;
        // The file list is walked in torrent order, so positions in files match the indices in
        // firstFileIndex and the check below can compare node addresses.
        for (const qv::TorrentFile* f = torrent->FirstFile(); f != nullptr; f = f->m_next) {
            spans.push_back(f->m_piecesSpanned);
            files.push_back(f);
        }
        EXPECT_EQ(spans, c.spans) << c.what;
        for (int32_t i = 0; i < c.pieceCount; ++i) {
            EXPECT_EQ(torrent->Piece(i)->m_firstFile, files[static_cast<std::size_t>(c.firstFileIndex[static_cast<std::size_t>(i)])])
                << c.what << " piece " << i;
        }
        // All files start out selected and no piece is present yet, so the whole length is still
        // to get.
        EXPECT_EQ(torrent->GetBytesLeft(), torrent->TotalLength()) << c.what;
    }
}

TEST(TorrentLayout, CreateRefusesBadLayoutsAndOverlongPaths) {
    FakeSession session;
    auto good = MakeMetainfo("n", true, Files({{"a", 40}}), 16);
    struct Case {
        const char* what;
        qv::TorrentMetainfo info;
        std::string fileName;
        int expected;
    };
    auto shortHashes = good;
    // 40 bytes in pieces of 16 need three 20-byte hashes. Keeping 40 hash bytes leaves two, while
    // pieceCount still says 3.
    shortHashes.pieceHashes.resize(40);
    auto noFiles = good;
    noFiles.files.clear();
    auto zeroPiece = good;
    zeroPiece.pieceLength = 0;
    auto gap = MakeMetainfo("n", true, Files({{"a", 10}, {"b", 10}}), 16);
    // File a ends at byte 10, so an offset of 12 leaves bytes 10 and 11 in no file.
    gap.files[1].offset = 12;
    // "n/" and 1020 units leave no room for a one-character save path and its "/".
    auto longPath = MakeMetainfo("n", true, Files({{std::string(1020, 'x'), 4}}), 16);
    // "n/" and 1019 units make 1021, and a one-character save path with its "/" brings that to
    // 1023, the longest full path accepted. One unit more is the refused case above.
    auto fitting = MakeMetainfo("n", true, Files({{std::string(1019, 'x'), 4}}), 16);
    // Two UTF-16 units per character outside the basic plane: 510 of them are 1020 units
    // (2040 bytes would pass any byte count).
    std::string wide;
    for (int i = 0; i < 510; ++i) wide += "\xF0\x9F\x98\x80";
    auto widePath = MakeMetainfo("n", true, Files({{wide, 4}}), 16);
    std::vector<Case> cases;
    cases.push_back({"hashes short", shortHashes, "t.torrent", 3});
    cases.push_back({"no files", noFiles, "t.torrent", 3});
    cases.push_back({"piece length 0", zeroPiece, "t.torrent", 3});
    cases.push_back({"gap between files", gap, "t.torrent", 3});
    cases.push_back({"path too long", longPath, "t.torrent", 4});
    cases.push_back({"path too long in UTF-16", widePath, "t.torrent", 4});
    cases.push_back({"path that fits", fitting, "t.torrent", 0});
    cases.push_back({"backslash in torrent-file name", good, "a\\b.torrent", 1});
    cases.push_back({"good", good, "t.torrent", 0});
    for (const Case& c : cases) {
        qv::Torrent* torrent = nullptr;
        EXPECT_EQ(qv::Torrent::Create(&session, c.fileName, c.info, &torrent), c.expected) << c.what;
        // The out pointer must agree with the code: null after a refusal, set after a success.
        EXPECT_EQ(torrent != nullptr, c.expected == 0) << c.what;
        // Takes the reference of a created torrent and gives it back before the next case. For a
        // refused one it holds null and does nothing.
        TorrentHandle handle(torrent);
    }
}

TEST(TorrentLayout, SavePathThatWouldPushAPathOverTheLimitIsRefused) {
    FakeSession session;
    TorrentHandle torrent(Make(session, MakeMetainfo("n", true, Files({{std::string(1000, 'x'), 4}}), 16)));
    // "<save>/n/<1000 x>" is save + 1003 units.
    EXPECT_EQ(torrent->SetSavePath(std::string(20, 's').c_str()), 0);
    // 21 + 1003 is 1024 units, one over the limit that the 20-unit path just meets.
    EXPECT_EQ(torrent->SetSavePath(std::string(21, 's').c_str()), 1);
    // A refused path leaves the earlier one in place.
    EXPECT_EQ(torrent->SavePath(), std::string(20, 's'));
    EXPECT_EQ(torrent->SetSavePath(nullptr), 1);
}

TEST(TorrentSelection, LookupSelectionAndFileList) {
    FakeSession session;
    TorrentHandle multi(Make(session, MakeMetainfo("game", true, Files({{"a/x", 10}, {"b", 20}, {"c", 30}}), 16)));
    // For a single-file torrent MakeMetainfo uses the torrent's name as the file's path, so the
    // empty path given here is never used.
    TorrentHandle single(Make(session, MakeMetainfo("one.bin", false, Files({{"", 10}}), 16)));

    struct Lookup {
        qv::Torrent* torrent;
        const char* path;
        int expected;
    };
    // A lookup needs the torrent's name, a "/" and the file's path, matched whole and by case. A
    // single file is found by its name alone, with nothing after it.
    const std::array<Lookup, 8> lookups{{
        {multi.get(), "game/a/x", 0},
        {multi.get(), "a/x", 7},
        {multi.get(), "game/A/x", 7},
        {multi.get(), "gamea/x", 7},
        {multi.get(), "game/", 7},
        {single.get(), "one.bin", 0},
        {single.get(), "one.bin/", 7},
        {single.get(), "one.bin/x", 7},
    }};
    for (const Lookup& l : lookups) {
        EXPECT_EQ(l.torrent->SelectFile(l.path), l.expected) << l.path;
        EXPECT_EQ(l.torrent->DeselectFile(l.path), l.expected) << l.path;
        // A row that matches ends with its file deselected. Selecting all again keeps rows
        // independent and gives the byte counts below their full 60.
        l.torrent->SelectAllFiles();
    }
    EXPECT_EQ(multi->SelectFile(nullptr), 1);

    EXPECT_EQ(multi->GetBytesLeft(), 60u);
    EXPECT_EQ(multi->DeselectFile("game/b"), 0);
    // Repeating a call succeeds but changes nothing: b's 20 bytes leave the count once, 60 to 40,
    // and come back once.
    EXPECT_EQ(multi->DeselectFile("game/b"), 0);
    EXPECT_EQ(multi->GetBytesLeft(), 40u);
    EXPECT_EQ(multi->SelectFile("game/b"), 0);
    EXPECT_EQ(multi->SelectFile("game/b"), 0);
    EXPECT_EQ(multi->GetBytesLeft(), 60u);
    multi->DeselectAllFiles();
    EXPECT_EQ(multi->GetBytesLeft(), 0u);
    // Only c is selected from here on, which gives the list below both an unselected file and a
    // wanted one.
    EXPECT_EQ(multi->SelectFile("game/c"), 0);

    qv::TorrentFileInfoList list;
    EXPECT_EQ(multi->GetFileList(nullptr), 1);
    ASSERT_EQ(multi->GetFileList(&list), 0);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.At(0)->m_path, "game/a/x");
    EXPECT_EQ(list.At(0)->m_done, 10u) << "an unselected file shows as done";
    EXPECT_EQ(list.At(2)->m_path, "game/c");
    EXPECT_EQ(list.At(2)->m_done, 0u);
    // c holds bytes 30-59 and so reaches into pieces 1 (16-31), 2 (32-47) and 3 (48-59).
    EXPECT_EQ(list.At(2)->m_piecesSpanned, 3);
    EXPECT_EQ(list.At(3), nullptr);
    // The list is reused on purpose: filling it again must replace the three old entries, not add
    // to them.
    ASSERT_EQ(single->GetFileList(&list), 0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.At(0)->m_path, "one.bin");
}

TEST(TorrentSelection, WantedAndUnselectedWalk) {
    FakeSession session;
    // a: bytes 0-9, b: 10-19, c: 20-49; pieces of 16: [0,16) a+b, [16,32) b+c, [32,48) c, [48,50) c
    TorrentHandle t(Make(session, MakeMetainfo("n", true, Files({{"a", 10}, {"b", 10}, {"c", 30}}), 16)));
    t->DeselectFile("n/b");
    struct Case {
        int32_t index;
        int32_t wanted;
        int32_t touchesUnselected;
    };
    // One selected file is enough to make a piece wanted. Piece 0 is wanted for a and piece 1 for
    // c's bytes 20-31, yet both also hold bytes of the unselected b.
    const std::array<Case, 4> cases{{{0, 1, 1}, {1, 1, 1}, {2, 1, 0}, {3, 1, 0}}};
    for (const Case& c : cases) {
        // Starting from -1, which is no valid answer, shows that the call really wrote its result.
        int32_t wanted = -1;
        int32_t touches = -1;
        EXPECT_EQ(t->IsPieceWanted(c.index, &wanted), 0);
        EXPECT_EQ(t->TouchesUnselectedFile(c.index, &touches), 0);
        EXPECT_EQ(wanted, c.wanted) << c.index;
        EXPECT_EQ(touches, c.touchesUnselected) << c.index;
    }
    t->DeselectFile("n/a");
    t->DeselectFile("n/c");
    int32_t wanted = -1;
    EXPECT_EQ(t->IsPieceWanted(0, &wanted), 0);
    EXPECT_EQ(wanted, 0);
    // 50 bytes make four pieces, 0 to 3, so 4 is the first index refused.
    EXPECT_EQ(t->IsPieceWanted(4, &wanted), 1);
    EXPECT_EQ(t->IsPieceWanted(0, nullptr), 1);
}

TEST(TorrentRunning, StartRefusesSavePathsThatAreNoFolder) {
    FakeSession session;
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "file", "x");
    TorrentHandle t(Make(session, MakeMetainfo("n", true, Files({{"a", 10}}), 16)));
    // The last two add a separator to a folder that exists. SetSavePath takes all four strings,
    // and it is Start that looks at the disk and refuses them.
    const std::array<std::string, 4> paths{(dir.path() / "missing").string(), (dir.path() / "file").string(),
                                           dir.path().string() + "/", dir.path().string() + "\\"};
    for (const auto& path : paths) {
        ASSERT_EQ(t->SetSavePath(path.c_str()), 0);
        EXPECT_EQ(t->Start(), 13) << path;
        EXPECT_FALSE(t->IsRunning()) << path;
    }
    // A refused start must not leave the session counting an active torrent.
    EXPECT_EQ(session.m_active.load(), 0);
}

TEST(TorrentRunning, StartStopAndTheLastReleaseRestoreState) {
    FakeSession session;
    qvtest::TempDir dir;
    auto files = Files({{"a", 40}, {"b", 30}});
    qvtest::WriteContent(dir.path(), "n", true, files);
    TorrentHandle t(Make(session, MakeMetainfo("n", true, files, 16)));
    ASSERT_EQ(t->SetSavePath(dir.path().c_str()), 0);
    // Piece 2 (bytes 32-47) crosses from a into b, so it is still needed although b is not. Only
    // a's 40 bytes count from here on.
    ASSERT_EQ(t->DeselectFile("n/b"), 0);

    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(session.m_active.load(), 1);
    // The verification's worker tells the session and drops its hold just after the
    // torrent says it is ready.
    EXPECT_TRUE(qvtest::waitFor([&] { return session.m_ready.load() == 1; }));
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    EXPECT_EQ(t->Start(), 5);

    // A hold (a queued piece, a peer) keeps it running after the stop.
    ASSERT_EQ(t->Acquire(), 0);
    EXPECT_EQ(t->Stop(), 0);
    EXPECT_EQ(t->Stop(), 0);
    EXPECT_EQ(session.m_active.load(), 0) << "the second stop does nothing";
    EXPECT_EQ(session.m_stoppedAnnounces.load(), 1);
    EXPECT_TRUE(t->IsRunning());
    // Start is refused as long as a hold remains, even after a stop, because the earlier run has
    // not ended.
    EXPECT_EQ(t->Start(), 5);
    // What was verified stays known until the last hold goes. The stop alone does not reset it.
    EXPECT_EQ(t->GetBytesLeft(), 0u);

    t->Release();
    EXPECT_TRUE(qvtest::waitFor([&] { return !t->IsRunning(); })) << "the verification's hold outlived it";
    EXPECT_FALSE(t->IsReady());
    EXPECT_EQ(session.m_ready.load(), 0);
    // An idle torrent gives out no holds, so late work cannot bring a finished run back to life.
    EXPECT_EQ(t->Acquire(), -1);
    EXPECT_EQ(t->GetBytesLeft(), 40u) << "the selected file counts as missing until verified again";

    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    EXPECT_EQ(t->GetBytesLeft(), 0u) << "a restart verifies again and counts each piece once";
}

TEST(TorrentRunning, FirstErrorWinsAndStartClearsIt) {
    FakeSession session;
    qvtest::TempDir dir;
    TorrentHandle t(Make(session, MakeMetainfo("n", true, Files({{"a", 10}}), 16)));
    qv::TorrentErrorDetail first;
    first.m_systemError = 404;
    first.SetText("n/a");
    t->SetError(17, &first);
    qv::TorrentErrorDetail second;
    second.m_systemError = 5;
    // The second error is dropped whole, code and detail, so the checks below must find 17 with
    // its own 404 and text.
    t->SetError(16, &second);
    std::unique_ptr<qv::TorrentErrorDetail> copy;
    EXPECT_EQ(t->GetError(&copy), 17);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->m_systemError, 404u);
    EXPECT_EQ(copy->m_text, "n/a");
    EXPECT_EQ(t->GetError(), 17);

    ASSERT_EQ(t->SetSavePath(dir.path().c_str()), 0);
    // The folder is empty, so verification finds no content, and that is not an error. The 0 also
    // shows that Start cleared the earlier 17.
    ASSERT_EQ(qvtest::StartAndVerify(t.get()), 0);
    std::unique_ptr<qv::TorrentErrorDetail> none;
    EXPECT_EQ(t->GetError(&none), 0);
    EXPECT_FALSE(none);
}

TEST(TorrentRunning, ObjectReferencesOutliveTheOwnersDrop) {
    FakeSession session;
    qvtest::TempDir dir;
    // A bare pointer, since the test gives up the reference itself and a TorrentHandle would drop
    // it a second time.
    qv::Torrent* t = Make(session, MakeMetainfo("n", true, Files({{"a", 10}}), 16));
    ASSERT_EQ(t->SetSavePath(dir.path().c_str()), 0);
    ASSERT_EQ(qvtest::StartAndVerify(t), 0);
    ASSERT_EQ(t->Acquire(), 0);
    t->DropReference();  // the owner's list lets go; the running state still holds it
    t->Stop();
    EXPECT_TRUE(t->IsRunning());
    // The torrent may be gone after this call, so nothing below may touch t.
    t->Release();  // the last activity hold frees it (ASan checks that nothing leaks)
}

TEST(TorrentRunning, DownloadOrderHoldsEveryPieceOnce) {
    FakeSession session;
    TorrentHandle t(Make(session, MakeMetainfo("n", true, Files({{"a", 16 * 37}}), 16)));
    std::vector<int32_t> seen;
    // Walk from the front of the order: find the piece with no predecessor.
    qv::TorrentPiece* first = nullptr;
    for (int32_t i = 0; i < t->PieceCount(); ++i) {
        // A second piece without a predecessor would mean the order is split into two chains, so
        // first must still be null when one is found.
        if (t->Piece(i)->m_previous == nullptr) {
            EXPECT_EQ(first, nullptr);
            first = t->Piece(i);
        }
    }
    ASSERT_NE(first, nullptr);
    for (qv::TorrentPiece* p = first; p != nullptr; p = p->m_next) {
        seen.push_back(p->m_index);
    }
    std::vector<int32_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> all(37);
    std::iota(all.begin(), all.end(), 0);
    // Comparing the sorted walk with 0 to 36 catches a piece that is missing as well as one that
    // is linked twice.
    EXPECT_EQ(sorted, all);
    EXPECT_NE(seen, all) << "the order is shuffled";

    qv::TorrentPiece* moved = first;
    t->MovePieceToOrderEnd(moved);
    EXPECT_EQ(moved->m_next, nullptr);
    // The former front now has the other 36 pieces before it, so it must have gained a
    // predecessor.
    EXPECT_NE(moved->m_previous, nullptr);
}

}  // namespace

namespace {

TEST(TorrentSelection, BytesLeftFollowTheHaveMap) {
    FakeSession session;
    // a: 0-19999, b: 20000-29999; pieces of 16384: 0 in a, 1 across a and b.
    TorrentHandle t(Make(session, MakeMetainfo("n", true, Files({{"a", 20000}, {"b", 10000}}), 16384)));
    // 30000 bytes make two pieces, so index 2 is one past the end.
    EXPECT_EQ(t->MarkPiecePresent(2), 1);
    EXPECT_EQ(t->MarkPieceMissing(-1), 1);

    ASSERT_EQ(t->MarkPiecePresent(1), 0);
    // Piece 1 holds the last 13616 bytes, 3616 of a and 10000 of b, which leaves 30000 - 13616 =
    // 16384.
    EXPECT_EQ(t->GetBytesLeft(), 16384u);
    ASSERT_EQ(t->MarkPiecePresent(1), 0);
    EXPECT_EQ(t->GetBytesLeft(), 16384u) << "a piece counts once";

    // A partly verified file leaves with only what it still missed.
    ASSERT_EQ(t->DeselectFile("n/a"), 0);
    // Of a's 20000 bytes 3616 were already counted as present, so deselecting it takes off 16384.
    // Taking off its full size would push the count below zero.
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    qv::TorrentFileInfoList list;
    ASSERT_EQ(t->GetFileList(&list), 0);
    EXPECT_EQ(list.At(1)->m_done, 10000u);

    // Missing again (an upload load failed its hash) and downloaded again: still once.
    ASSERT_EQ(t->SelectFile("n/a"), 0);
    EXPECT_EQ(t->GetBytesLeft(), 20000u) << "a file selected later counts as wholly missing";
    ASSERT_EQ(t->MarkPieceMissing(1), 0);
    // Only b's 10000 bytes are added back. a's 3616 bytes of piece 1 were already counted as
    // missing when a was selected again, so adding the whole piece would give 33616.
    EXPECT_EQ(t->GetBytesLeft(), 30000u);
    ASSERT_EQ(t->MarkPieceMissing(1), 0);
    EXPECT_EQ(t->GetBytesLeft(), 30000u);
    ASSERT_EQ(t->MarkPiecePresent(1), 0);
    ASSERT_EQ(t->MarkPiecePresent(0), 0);
    // Piece 1 now counts for both files and takes off 13616, then piece 0 takes off the remaining
    // 16384.
    EXPECT_EQ(t->GetBytesLeft(), 0u);
    EXPECT_EQ(t->PresentPieceCount(), 2);
}

}  // namespace
