// The verdict on checked pieces, told which tries passed: who is banned, who comes under
// suspicion and is cleared, and which failures count toward the stop. Pieces of two blocks,
// their sources named as the scheduler names them (a peer's address, "" the web seed).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "p2p/piece_verdict.h"

namespace {

constexpr int32_t kVerdictBlock = qv::PieceVerdict::kBlockSize;
constexpr int32_t kLength = 2 * kVerdictBlock;

const char kWeb[] = "";
const char kLiar[] = "10.0.0.66";
const char kSpoiler[] = "10.0.0.77";
const char kHonest[] = "10.0.0.88";
const char kSlipper[] = "10.0.0.99";

// One try of a piece: its two blocks, each from a source with good or bad bytes; what the
// check said, or a change of source that dropped the first block unchecked; what must follow.
struct Try {
    const char* what;
    int32_t piece;
    const char* first;
    bool firstRight;
    const char* second;  // null: only the first block was in when the try was dropped
    bool secondRight;
    bool passes;
    std::vector<std::string> bans;
    bool counted;                          // a failure that counts toward the stop
    std::vector<std::string> suspects;     // peers under suspicion after it
};

TEST(SchedulerVerdict, BlameFollowsEvidenceOnly) {
    const std::vector<Try> tries{
        {"a whole bad piece from one peer", 0, kLiar, false, kLiar, false, false, {kLiar}, false, {}},
        {"the web seed's bad block beside a peer's good one: nobody charged", 1, kWeb, false, kHonest, true, false,
         {}, true, {kHonest}},
        {"again: still nobody banned", 1, kWeb, false, kHonest, true, false, {}, true, {kHonest}},
        {"one source now: the web seed alone", 1, kWeb, false, kWeb, true, false, {}, true, {kHonest}},
        {"one source now: the honest peer passes and is cleared", 1, kHonest, true, kHonest, true, true, {}, false,
         {}},
        {"a peer's bad block beside an honest one: both under suspicion", 2, kSpoiler, false, kHonest, true, false,
         {}, true, {kSpoiler, kHonest}},
        {"the good piece finds the spoiler out", 2, kHonest, true, kHonest, true, true, {kSpoiler}, false,
         {kSpoiler}},
        {"a block dropped unchecked for a change of source", 3, kSlipper, false, nullptr, false, false, {}, false,
         {kSpoiler}},
        {"the good piece still finds it out", 3, kHonest, true, kHonest, true, true, {kSlipper}, false, {kSpoiler}},
        {"a piece of the suspect's own fails: it alone is named", 4, kSpoiler, false, kSpoiler, true, false,
         {kSpoiler}, false, {kSpoiler}},
    };
    const qv::Sha1Hash torrent = qv::Sha1Of("torrent");
    qv::PieceVerdict verdict;
    std::map<int32_t, qv::PieceEvidence> pieces;
    const std::string good(kLength, 'g');
    const std::string bad(kVerdictBlock, 'b');
    for (const Try& t : tries) {
        SCOPED_TRACE(t.what);
        qv::PieceEvidence& piece = pieces[t.piece];
        if (piece.blockSource.empty()) piece.blockSource.assign(2, int16_t{-1});
        std::string buffer = good;
        piece.blockSource[0] = piece.SourceIndex(t.first);
        if (!t.firstRight) buffer.replace(0, kVerdictBlock, bad);
        if (t.second != nullptr) {
            piece.blockSource[1] = piece.SourceIndex(t.second);
            if (!t.secondRight) buffer.replace(kVerdictBlock, kVerdictBlock, bad);
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
        std::vector<std::string> culprits;
        bool counted = false;
        if (t.second == nullptr) {
            verdict.Dropped(piece, kLength, bytes);
        } else if (t.passes) {
            verdict.Passed(torrent, piece, kLength, bytes, &culprits);
        } else {
            counted = verdict.Failed(torrent, piece, kLength, bytes, &culprits);
        }
        piece.ForgetBlocks();
        EXPECT_EQ(culprits, t.bans);
        EXPECT_EQ(counted, t.counted);
        std::vector<std::string> suspects;
        for (const char* peer : {kLiar, kSpoiler, kHonest, kSlipper}) {
            if (verdict.Suspect(torrent, peer)) suspects.push_back(peer);
        }
        std::sort(suspects.begin(), suspects.end());
        std::vector<std::string> expected = t.suspects;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(suspects, expected);
    }
    EXPECT_TRUE(pieces[1].webSeedBad) << "its differing block marks the web seed for the piece";
    EXPECT_FALSE(verdict.StandingOf(torrent, kHonest).shownBad) << "never shown to send a bad block";
    EXPECT_EQ(verdict.ShownBad(torrent), 3);
    EXPECT_EQ(verdict.ShownBad(qv::Sha1Of("another torrent")), 0);
}

}  // namespace
