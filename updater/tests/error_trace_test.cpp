#include "updater/error_trace.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::ErrorTrace;

// A step run through RunStep closes when it succeeds and stays on the trace when it fails,
// with what its body pushed and wrote.
TEST(UpdaterErrorTrace, RunStepClosesOnlyOnSuccess) {
    ErrorTrace trace;
    trace.Push("PFP");
    EXPECT_EQ(trace.RunStep("CF", [&] {
        trace.Push("IN");
        return kQVUpdaterOk;
    }), kQVUpdaterOk);
    EXPECT_EQ(trace.Depth(), 1) << "the step and what it left open are closed";
    EXPECT_EQ(trace.RunStep("CF", [&] {
        trace.SetDetail("W%d", 5);
        return kQVUpdaterWriteFailed;
    }), kQVUpdaterWriteFailed);
    EXPECT_EQ(trace.Depth(), 2);
    EXPECT_EQ(trace.Text(), "\nPFP_CF_W5");
}

TEST(UpdaterErrorTrace, FailureTextIsPathOfOpenStepsThenDetail) {
    ErrorTrace trace;
    EXPECT_EQ(trace.Push("PFP"), 0);
    EXPECT_EQ(trace.Push("CF"), 1);
    EXPECT_EQ(trace.SetDetail("V%d_%d_%u_%u", 9, 0, 12u, 13u), 0);
    EXPECT_EQ(trace.Text(), "\nPFP_CF_V9_0_12_13");
    EXPECT_EQ(trace.Depth(), 2);
}

TEST(UpdaterErrorTrace, EmptyStackGivesNewlineAndDetail) {
    ErrorTrace trace;
    EXPECT_EQ(trace.SetDetail("A%d", 13), 0);
    EXPECT_EQ(trace.Text(), "\nA13");
}

TEST(UpdaterErrorTrace, PushPopAndPopToFollowTheStack) {
    ErrorTrace trace;
    EXPECT_EQ(trace.Push(nullptr), -1);
    EXPECT_EQ(trace.Depth(), 0);
    EXPECT_EQ(trace.Push("A"), 0);
    const int depth = trace.Push("B");
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(trace.Push("C"), 2) << "two codes open";
    trace.SetDetail("W%d", 5);

    trace.PopTo(depth + 5);  // at or above the depth: only the text goes
    EXPECT_EQ(trace.Depth(), 3);
    EXPECT_EQ(trace.Text(), "");

    trace.SetDetail("W%d", 5);
    trace.PopTo(-1);  // negative: nothing at all
    EXPECT_EQ(trace.Depth(), 3);
    EXPECT_EQ(trace.Text(), "\nA_B_C_W5");

    trace.PopTo(depth);  // the tolerated step and everything after it
    EXPECT_EQ(trace.Depth(), 1);
    EXPECT_EQ(trace.Text(), "");

    trace.SetDetail("x");
    trace.Pop();
    trace.Pop();  // empty stack: only the text
    EXPECT_EQ(trace.Depth(), 0);
    EXPECT_EQ(trace.Text(), "");
}

TEST(UpdaterErrorTrace, ClearKeepsValueAndEmptiesTexts) {
    ErrorTrace trace;
    trace.m_value = 42;
    trace.Push("RVI");
    trace.SetDetail("A%d", 1);
    trace.SetFileName("game/data.pak");
    trace.Clear();
    EXPECT_EQ(trace.m_value, 42);
    EXPECT_EQ(trace.Depth(), 0);
    EXPECT_EQ(trace.Text(), "");
    EXPECT_EQ(trace.FileName(), "");
    EXPECT_EQ(trace.SetFileName(nullptr), -1);
}

TEST(UpdaterErrorTrace, TextsAreCutToTheirRoomInUtf16Units) {
    struct Case {
        const char* what;
        std::string detail;
        int result;
        size_t expectedUnits;  // of the whole text, "\nAB_" included
    };
    const std::string euro = "\xE2\x82\xAC";        // one unit, three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";    // two units, four bytes
    std::string evenClefs;
    for (int i = 0; i < 200; ++i) evenClefs += clef;
    const std::array<Case, 5> cases{{
        {"fits exactly", std::string(251, 'x'), 0, 255},
        {"one over", std::string(252, 'x'), -1, 255},
        {"three-byte characters", [&] { std::string s; for (int i = 0; i < 300; ++i) s += euro; return s; }(), -1, 255},
        {"surrogate pair not split", evenClefs, -1, 254},
        {"short", "H/abc", 0, 9},
    }};
    for (const Case& c : cases) {
        ErrorTrace trace;
        trace.Push("AB");
        EXPECT_EQ(trace.SetDetail("%s", c.detail.c_str()), c.result) << c.what;
        const std::string text = trace.Text();
        EXPECT_EQ(qv::Utf16UnitsOf(text), c.expectedUnits) << c.what;
        EXPECT_EQ(text.rfind("\nAB_", 0), 0u) << c.what;
        std::string copy = text;
        EXPECT_FALSE(qv::CutToUtf16Units(copy, 255)) << c.what << ": valid UTF-8 kept whole";
    }
}

TEST(UpdaterErrorTrace, CodesThatDoNotFitLeaveTheDetailOut) {
    ErrorTrace trace;
    for (int i = 0; i < 60; ++i) trace.Push("ABCD");  // 300 units of codes
    EXPECT_EQ(trace.SetDetail("W%d", 1), -1);
    const std::string text = trace.Text();
    EXPECT_LT(qv::Utf16UnitsOf(text), ErrorTrace::kTextUnits);
    EXPECT_EQ(text.find('W'), std::string::npos);
}

TEST(UpdaterErrorTrace, LongFileNameIsCut) {
    ErrorTrace trace;
    EXPECT_EQ(trace.SetFileName(std::string(2000, 'p').c_str()), 0);
    EXPECT_EQ(trace.FileName().size(), ErrorTrace::kFileNameUnits - 1);
}

// A step run on a trace of its own (on another thread) reads, once adopted, as if it had
// run on the phase's trace: its open codes behind the phase's, its detail recomputed with
// the longer path (and cut to the room that path leaves).
TEST(UpdaterErrorTrace, AdoptedTraceReadsAsIfTheStepHadRunHere) {
    struct Case {
        const char* what;
        std::vector<const char*> inner;  // codes pushed on the inner trace
        int popped;                      // of which this many are popped again
        std::string detail;              // written on the inner trace when not empty
        std::string expected;            // outer text after the adoption
        int depth;                       // outer depth after the adoption
    };
    const std::string longDetail(300, 'x');
    const std::array<Case, 4> cases{{
        {"failure below two codes", {"UZ"}, 0, "F2_3", "\nPFP_RF_UZ_F2_3", 3},
        {"failure right at the step", {}, 0, "O5_3", "\nPFP_RF_O5_3", 2},
        {"success leaves no text", {"HF"}, 1, "", "", 2},
        {"long detail cut to the room",
         {"HF"}, 0, longDetail,
         "\nPFP_RF_HF_" + longDetail.substr(0, ErrorTrace::kTextUnits - 1 - std::string("\nPFP_RF_HF_").size()), 3},
    }};
    for (const Case& c : cases) {
        ErrorTrace outer;
        outer.Push("PFP");
        outer.Push("RF");
        ErrorTrace inner;
        for (const char* code : c.inner) inner.Push(code);
        for (int i = 0; i < c.popped; ++i) inner.Pop();
        if (!c.detail.empty()) inner.SetDetail("%s", c.detail.c_str());
        outer.Adopt(inner);
        EXPECT_EQ(outer.Text(), c.expected) << c.what;
        EXPECT_EQ(outer.Depth(), c.depth) << c.what;
    }
    // A text that was popped away is not brought back.
    ErrorTrace outer;
    ErrorTrace inner;
    inner.Push("HF");
    inner.SetDetail("H_%u/%s", 3u, "AB");
    inner.Pop();
    outer.Adopt(inner);
    EXPECT_EQ(outer.Text(), "");
}

}  // namespace
