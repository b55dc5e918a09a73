// What a seeder remembers of a piece that passed its check: the states of its files,
// compared field by field; nothing remembered for a file changed within the settling time,
// for a piece file (no states) or after the piece was forgotten.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "p2p/checked_pieces.h"

namespace {

constexpr int64_t kSecond = 1000000000;

qv::FileState Settled() {
    qv::FileState state;
    state.m_device = 2049;
    state.m_inode = 1234;
    state.m_size = 10240;
    state.m_modified = {1000, 5};
    state.m_changed = {1000, 7};
    return state;
}

const timespec kLater{1000 + 10, 0};

TEST(DiskCheckedPieces, AnyChangedFieldMeansAnotherCheck) {
    const struct {
        const char* what;
        std::function<void(qv::FileState&)> change;
    } cases[] = {
        {"device", [](qv::FileState& s) { ++s.m_device; }},
        {"inode (file replaced)", [](qv::FileState& s) { ++s.m_inode; }},
        {"size", [](qv::FileState& s) { --s.m_size; }},
        {"modification time, nanoseconds", [](qv::FileState& s) { ++s.m_modified.tv_nsec; }},
        {"change time (times put back)", [](qv::FileState& s) { ++s.m_changed.tv_nsec; }},
        {"change time, seconds", [](qv::FileState& s) { ++s.m_changed.tv_sec; }},
    };
    for (const auto& c : cases) {
        qv::CheckedPieces checked;
        const std::vector<qv::FileState> states{Settled(), Settled()};
        checked.Passed(3, states, kLater);
        EXPECT_TRUE(checked.Unchanged(3, states)) << c.what;
        EXPECT_FALSE(checked.Unchanged(4, states)) << c.what << ": another piece";
        std::vector<qv::FileState> now = states;
        c.change(now[1]);
        EXPECT_FALSE(checked.Unchanged(3, now)) << c.what;
        EXPECT_FALSE(checked.Unchanged(3, {states[0]})) << c.what << ": fewer files";
    }
}

TEST(DiskCheckedPieces, NothingRememberedUnsettledEmptyOrForgotten) {
    qv::CheckedPieces checked;
    const std::vector<qv::FileState> states{Settled()};
    // Changed less than the settling time before the check: a write may still be copying.
    std::vector<qv::FileState> fresh = states;
    fresh[0].m_changed = {kLater.tv_sec, 0};
    fresh[0].m_changed.tv_sec -= qv::CheckedPieces::kSettledNs / kSecond;
    ++fresh[0].m_changed.tv_nsec;
    checked.Passed(1, fresh, kLater);
    EXPECT_FALSE(checked.Unchanged(1, fresh));
    fresh[0].m_changed.tv_nsec = 0;  // exactly the settling time
    checked.Passed(1, fresh, kLater);
    EXPECT_TRUE(checked.Unchanged(1, fresh));
    // A later pass with a fresh file replaces what was remembered.
    fresh[0].m_modified = kLater;
    checked.Passed(1, fresh, kLater);
    EXPECT_FALSE(checked.Unchanged(1, fresh));

    checked.Passed(2, {}, kLater);
    EXPECT_FALSE(checked.Unchanged(2, {})) << "a piece file has no states";
    checked.Passed(2, {qv::FileState{}}, kLater);
    EXPECT_FALSE(checked.Unchanged(2, {qv::FileState{}})) << "a failed fstat";

    checked.Passed(5, states, kLater);
    EXPECT_TRUE(checked.Unchanged(5, states));
    checked.Forget(5);
    EXPECT_FALSE(checked.Unchanged(5, states));
}

}  // namespace
