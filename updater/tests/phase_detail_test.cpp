// What the transfer phases build their details and paths from: texts whole up to the
// room and past it cut so that the cut shows, never dropped; the numbers a failed file
// operation's errno prints as.
#include <cerrno>

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "updater/code_maps.h"
#include "updater/phase_trace.h"

namespace {

TEST(PhaseDetail, WholeUpToTheRoomAndVisiblyCutPastIt) {
    const size_t cap = qv::kPhaseTextCap;
    const std::string mark = qv::kPhaseTextCut;
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    };
    const std::string twoByte = "\xc3\xa9";  // one character, two bytes
    // A text one byte too long whose cut would fall inside the two-byte character.
    const std::string split = std::string(cap - mark.size() - 1, 'p') + twoByte + std::string(8, 'q');
    const std::array<Case, 6> cases{{
        {"short", "abc", "abc"},
        {"past the old 4,096 bytes", std::string(5000, 'x'), std::string(5000, 'x')},
        {"one byte short of the room", std::string(cap - 1, 'y'), std::string(cap - 1, 'y')},
        {"exactly the room", std::string(cap, 'z'), std::string(cap, 'z')},
        {"one byte past the room", std::string(cap + 1, 'w'), std::string(cap - mark.size(), 'w') + mark},
        {"cut at a character", split, std::string(cap - mark.size() - 1, 'p') + mark},
    }};
    for (const Case& c : cases) {
        const std::string text = qv::PhaseText("%s", c.body.c_str());
        EXPECT_LE(text.size(), cap) << c.what;
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

TEST(PhaseDetail, FormatsNumbersAndEmptyText) {
    EXPECT_EQ(qv::PhaseText("%s/%u/%08x", "$Patch$", 12u, 0x7f000001u), "$Patch$/12/7f000001");
    EXPECT_EQ(qv::PhaseText("%s", ""), "");
}

TEST(PhaseDetail, ErrnoPrintsAsThePlayersSystemNumber) {
    struct Case {
        int err;
        int printed;
    };
    const std::array<Case, 13> cases{{
        {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EROFS, 5},
        {EBUSY, 32}, {ETXTBSY, 32}, {ENOSPC, 112}, {EDQUOT, 112},
        // Any other errno prints as it is.
        {EIO, EIO}, {EFBIG, EFBIG}, {EAGAIN, EAGAIN}, {0, 0},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::MapErrnoCode(c.err), c.printed) << "errno " << c.err;
    }
}

}  // namespace
