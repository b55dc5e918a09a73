// Deltas made by xdelta3 (no checksum, no secondary compression, no application header)
// from seeded data: the qvdelta tool and xdelta3 -d must both give the target's SHA-1,
// and the decoder must give the same bytes however the delta is cut into chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/tests/vcdiff_test_util.h"

namespace {

using namespace vcdifftest;

// Picks the generator behind Fresh, for the source as well as for new bytes in the target.
enum class Kind { kRandom, kText };
enum class Change {
    kIdentical,
    kEdits,          // regions overwritten with new bytes
    kInsertDelete,   // regions inserted and removed, shifting what follows
    kMoves,          // blocks cut and pasted elsewhere
    kAppend,
    kTruncate,
    kUnrelated,      // fresh data of the same kind
    kRepetitive,     // runs and short periodic patterns: RUNs and overlapping copies
    kEmpty,
};

// One row of the table: how to make the source, how to derive the target from it, and which
// options xdelta3 gets. The same seed drives the data and the chunk cuts, so a failing case can be
// repeated exactly.
struct Case {
    const char* name;
    Kind kind;
    std::size_t size;   // source size (target size without a source)
    Change change;
    unsigned percent;   // how much changes
    unsigned window;    // xdelta3 -W, 0 for its default
    unsigned sourceWindow;  // xdelta3 -B, 0 for its default
    int level;          // xdelta3 -0 .. -9, -1 for its default
    std::uint64_t seed;
    bool noSource = false;  // the delta stands alone (xdelta3 without -s)
};

constexpr unsigned KiB = 1024, MiB = 1024 * 1024;

// Seeds must stay unique, because the test names are built from them. A new row also needs the
// array size raised; the suite's range follows kCases.size() by itself.
const std::array<Case, 40> kCases = {{
    {"empty source and target", Kind::kRandom, 0, Change::kEmpty, 0, 0, 0, -1, 1},
    {"empty target", Kind::kRandom, 1000, Change::kEmpty, 0, 0, 0, -1, 2},
    {"one byte, identical", Kind::kRandom, 1, Change::kIdentical, 0, 0, 0, -1, 3},
    {"ten bytes, edited", Kind::kRandom, 10, Change::kEdits, 20, 0, 0, -1, 4},
    {"hundred bytes of text, edited", Kind::kText, 100, Change::kEdits, 10, 0, 0, -1, 5},
    {"no source, empty target", Kind::kRandom, 0, Change::kEmpty, 0, 0, 0, -1, 6, true},
    {"no source, one byte", Kind::kRandom, 1, Change::kUnrelated, 0, 0, 0, -1, 7, true},
    {"no source, random", Kind::kRandom, 1000, Change::kUnrelated, 0, 0, 0, -1, 8, true},
    {"no source, text", Kind::kText, 200 * KiB, Change::kUnrelated, 0, 0, 0, -1, 9, true},
    {"no source, repetitive", Kind::kText, 100 * KiB, Change::kRepetitive, 0, 0, 0, -1, 10, true},
    {"identical random", Kind::kRandom, 64 * KiB, Change::kIdentical, 0, 0, 0, -1, 11},
    {"identical text", Kind::kText, 1 * MiB, Change::kIdentical, 0, 0, 0, -1, 12},
    {"identical text, small windows", Kind::kText, 1 * MiB, Change::kIdentical, 0, 16 * KiB, 0, -1, 13},
    {"random, 1% edits", Kind::kRandom, 64 * KiB, Change::kEdits, 1, 0, 0, -1, 14},
    {"random, 5% edits", Kind::kRandom, 256 * KiB, Change::kEdits, 5, 0, 0, -1, 15},
    {"random, 5% edits, 64 KiB windows", Kind::kRandom, 1 * MiB, Change::kEdits, 5, 64 * KiB, 0, -1, 16},
    {"random, 5% edits, 16 KiB windows", Kind::kRandom, 1 * MiB, Change::kEdits, 5, 16 * KiB, 0, -1, 17},
    {"random, 2% edits, small source window", Kind::kRandom, 2 * MiB, Change::kEdits, 2, 0, 512 * KiB, -1, 18},
    {"random, 10% edits, small windows", Kind::kRandom, 2 * MiB, Change::kEdits, 10, 128 * KiB, 512 * KiB, -1, 19},
    {"text, 5% edits", Kind::kText, 256 * KiB, Change::kEdits, 5, 0, 0, -1, 20},
    {"text, 5% edits, 32 KiB windows", Kind::kText, 1 * MiB, Change::kEdits, 5, 32 * KiB, 0, -1, 21},
    {"text, inserts and deletes", Kind::kText, 1 * MiB, Change::kInsertDelete, 5, 0, 0, -1, 22},
    {"text, inserts and deletes, small source window", Kind::kText, 2 * MiB, Change::kInsertDelete, 3, 0,
     512 * KiB, -1, 23},
    {"random, moved blocks", Kind::kRandom, 512 * KiB, Change::kMoves, 20, 0, 0, -1, 24},
    {"text, moved blocks, 64 KiB windows", Kind::kText, 1 * MiB, Change::kMoves, 20, 64 * KiB, 0, -1, 25},
    {"random, moved blocks, small source window", Kind::kRandom, 2 * MiB, Change::kMoves, 10, 0, 512 * KiB, -1,
     26},
    {"random, appended", Kind::kRandom, 256 * KiB, Change::kAppend, 40, 0, 0, -1, 27},
    {"text, cut to half", Kind::kText, 256 * KiB, Change::kTruncate, 50, 0, 0, -1, 28},
    {"random, appended, 16 KiB windows", Kind::kRandom, 1 * MiB, Change::kAppend, 10, 16 * KiB, 0, -1, 29},
    {"random, unrelated target", Kind::kRandom, 64 * KiB, Change::kUnrelated, 0, 0, 0, -1, 30},
    {"text, unrelated target", Kind::kText, 1 * MiB, Change::kUnrelated, 0, 0, 0, -1, 31},
    {"text, repetitive target", Kind::kText, 256 * KiB, Change::kRepetitive, 0, 0, 0, -1, 32},
    {"random, runs written in", Kind::kRandom, 64 * KiB, Change::kRepetitive, 0, 16 * KiB, 0, -1, 33},
    {"text, 5% edits, level 0", Kind::kText, 1 * MiB, Change::kEdits, 5, 0, 0, 0, 34},
    {"random, 5% edits, level 9", Kind::kRandom, 256 * KiB, Change::kEdits, 5, 0, 0, 9, 35},
    {"text, inserts, level 1", Kind::kText, 1 * MiB, Change::kInsertDelete, 5, 0, 0, 1, 36},
    {"large random, 5% edits", Kind::kRandom, 4 * MiB, Change::kEdits, 5, 0, 0, -1, 37},
    {"large text, 5% edits, windowed", Kind::kText, 4 * MiB, Change::kEdits, 5, 256 * KiB, 1 * MiB, -1, 38},
    {"large random, moved blocks, windowed", Kind::kRandom, 3 * MiB, Change::kMoves, 10, 1 * MiB, 512 * KiB,
     -1, 39},
    {"large text, no source, windowed", Kind::kText, 3 * MiB, Change::kUnrelated, 0, 512 * KiB, 0, -1, 40, true},
}};

// Joins words drawn at random until the size is reached. The small vocabulary makes short matches
// frequent, unlike in random bytes. Equal size and seed give equal text.
std::string Text(std::size_t size, std::uint64_t seed) {
    static const char* const kWords[] = {
        "patch", "level", "texture", "model", "sound", "the", "of", "and", "version", "file",
        "update", "server", "player", "map", "weapon", "shader", "config", "value", "=", "0",
        "1", "true", "false", "[Section]", "name", "data", "index", "mesh", "bone", "frame"};
    std::mt19937_64 rng(seed);
    std::string out;
    // The last word and its separator can overshoot the size before the cut below. The longest
    // word has 9 characters, so 16 spare bytes are enough to avoid a reallocation.
    out.reserve(size + 16);
    while (out.size() < size) {
        out += kWords[rng() % std::size(kWords)];
        out += (rng() % 9 == 0) ? '\n' : ' ';
    }
    out.resize(size);
    return out;
}

std::string Fresh(Kind kind, std::size_t size, std::uint64_t seed) {
    return kind == Kind::kText ? Text(size, seed) : qvtest::randomBytes(size, seed);
}

// Strings together stretches of 1 to 3000 bytes, each either a run of one byte or a repeated unit
// of 1 to 7 random bytes. It draws from the caller's generator, so successive calls differ.
std::string Repetitive(std::size_t size, std::mt19937_64& rng) {
    std::string out;
    while (out.size() < size) {
        const std::size_t n = 1 + rng() % 3000;
        if (rng() % 2) {
            out.append(n, static_cast<char>(rng()));
        } else {
            const std::string unit = qvtest::randomBytes(1 + rng() % 7, rng());
            // The unit wraps around and may end partway: "abc" with n = 7 gives "abcabca".
            for (std::size_t i = 0; i < n; ++i) out += unit[i % unit.size()];
        }
    }
    out.resize(size);
    return out;
}

// Starts from a copy of the source and applies the case's change. The result depends on the case
// and the source alone, so a rerun builds the same target.
std::string MakeTarget(const Case& c, const std::string& source) {
    // The multiplier makes this seed differ from c.seed, which made the source, for the nonzero
    // seeds in the table.
    std::mt19937_64 rng(c.seed * 7919);
    const Kind kind = c.kind;
    std::string t = source;
    // The number of bytes to change, rounded down: 10 bytes at 20 percent give 2. It is 0 when
    // there is no source.
    const std::size_t budget = source.size() * c.percent / 100;
    // A length of 1 to 2000, capped at max. It is 1 even for max = 0, so callers must not take a
    // region from an empty string without a check.
    auto region = [&](std::size_t max) { return std::max<std::size_t>(1, std::min<std::size_t>(max, 1 + rng() % 2000)); };
    switch (c.change) {
    case Change::kIdentical: break;
    case Change::kEmpty: t.clear(); break;
    case Change::kUnrelated:
        t = Fresh(kind, c.size, c.seed + 1);
        break;
    case Change::kEdits:
        // At least one region is overwritten even when the budget rounds to 0, while an empty text
        // is left alone. Regions may overlap and the last may exceed the budget, so the percentage
        // is approximate.
        for (std::size_t done = 0; done < std::max<std::size_t>(budget, 1) && !t.empty();) {
            const std::size_t n = region(t.size());
            // The range keeps the whole region inside the text: with 10 bytes and n = 4, at lies
            // in 0 to 6.
            const std::size_t at = rng() % (t.size() - n + 1);
            t.replace(at, n, Fresh(kind, n, rng()));
            done += n;
        }
        break;
    case Change::kInsertDelete:
        for (std::size_t done = 0; done < budget;) {
            const std::size_t n = region(t.size());
            const std::size_t at = rng() % (t.size() - n + 1);
            // Inserted and deleted bytes both count towards the budget, so the text may end up
            // longer or shorter than the source.
            if (rng() % 2) t.insert(at, Fresh(kind, n, rng()));
            else t.erase(at, n);
            done += n;
        }
        break;
    case Change::kMoves:
        for (std::size_t done = 0; done < budget;) {
            // A block is 1000 to 30999 bytes but at most a quarter of the text. The text needs at
            // least 4 bytes here: a quarter of fewer is 0, and done would not advance.
            const std::size_t n = std::min<std::size_t>(t.size() / 4, 1000 + rng() % 30000);
            const std::size_t from = rng() % (t.size() - n + 1);
            const std::string block = t.substr(from, n);
            t.erase(from, n);
            // The position is drawn after the erase, against the shortened text, and may be its
            // very end. The total length is unchanged once the block is back.
            t.insert(rng() % (t.size() + 1), block);
            done += n;
        }
        break;
    case Change::kAppend: t += Fresh(kind, budget, rng()); break;
    // Needs a percentage of at most 100, or the subtraction would wrap. 256 KiB at 50 percent
    // leaves 128 KiB.
    case Change::kTruncate: t.resize(source.size() - budget); break;
    case Change::kRepetitive:
        if (c.noSource) {
            t = Repetitive(c.size, rng);
        } else {
            // With a source, 20 repetitive stretches of 100 to 4099 bytes are inserted, so the
            // target grows and the source's bytes stay around them.
            for (int i = 0; i < 20; ++i) {
                const std::size_t at = rng() % (t.size() + 1);
                t.insert(at, Repetitive(100 + rng() % 4000, rng));
            }
        }
        break;
    }
    return t;
}

std::string Sha1(const std::filesystem::path& p) { return qvtest::sha1sumOf(p); }

// The parameter is an index into kCases.
class vcdiff_xdelta : public ::testing::TestWithParam<std::size_t> {};

// Encodes with xdelta3, then decodes the same delta three ways: with xdelta3, with the qvdelta
// tool and with the decoder in this process. The reference decoding comes before ours, so a delta
// that xdelta3 itself cannot apply stops the test there.
TEST_P(vcdiff_xdelta, QvdeltaAndXdeltaGiveTheTarget) {
    const Case& c = kCases[GetParam()];
    ASSERT_TRUE(qvtest::haveProgram("xdelta3"));
    qvtest::TempDir dir;
    const std::string source = c.noSource ? std::string() : Fresh(c.kind, c.size, c.seed);
    const std::string target = MakeTarget(c, source);
    // Written even for cases without a source, as an empty file, because qvdelta is given a source
    // path each time.
    qvtest::writeFile(dir / "source", source);
    qvtest::writeFile(dir / "target", target);

    // -A first: it takes the next argument as an application header unless that is an option.
    std::vector<std::string> encode = {"xdelta3", "-e", "-f", "-A", "-n", "-S", "none"};
    if (c.window) encode.insert(encode.end(), {"-W", std::to_string(c.window)});
    // Without a chosen source window, one just large enough for the whole source: the same
    // matches as xdelta3's 64 MiB default, without the time it takes to set that up.
    std::size_t sourceWindow = c.sourceWindow;
    // bit_ceil rounds up to a power of two: 3 MiB becomes 4 MiB and 1 MiB stays. An empty source
    // gives 1, which the 512 KiB minimum then replaces.
    if (!sourceWindow) sourceWindow = std::max<std::size_t>(std::bit_ceil(source.size()), 512 * KiB);
    encode.insert(encode.end(), {"-B", std::to_string(sourceWindow)});
    // Level 0 is a real xdelta3 option, which is why the default is marked by -1 and not by 0.
    if (c.level >= 0) encode.push_back("-" + std::to_string(c.level));
    if (!c.noSource) encode.insert(encode.end(), {"-s", (dir / "source").string()});
    encode.insert(encode.end(), {(dir / "target").string(), (dir / "delta").string()});
    const auto enc = qvtest::runCommand(encode);
    ASSERT_EQ(enc.exitCode, 0) << c.name << ": " << enc.err;

    std::vector<std::string> reference = {"xdelta3", "-d", "-f"};
    if (!c.noSource) reference.insert(reference.end(), {"-s", (dir / "source").string()});
    reference.insert(reference.end(), {(dir / "delta").string(), (dir / "by-xdelta3").string()});
    const auto ref = qvtest::runCommand(reference);
    ASSERT_EQ(ref.exitCode, 0) << c.name << ": " << ref.err;

    const auto ours = qvtest::runCommand({qvtest::binPath("qvdelta").string(), "apply", (dir / "source").string(),
                                          (dir / "delta").string(), (dir / "by-qvdelta").string()});
    ASSERT_EQ(ours.exitCode, 0) << c.name << ": " << ours.err;

    const std::string expected = Sha1(dir / "target");
    EXPECT_EQ(Sha1(dir / "by-xdelta3"), expected) << c.name;
    EXPECT_EQ(Sha1(dir / "by-qvdelta"), expected) << c.name;

    // The streaming property on a real encoder's output.
    const std::string delta = qvtest::readFile(dir / "delta");
    std::vector<Feed> feeds = {Feed::kRandomChunks};
    // One decoder call per byte is slow, so this feed is kept to deltas of at most 64 KiB; larger
    // ones are cut at random only.
    if (delta.size() <= 64 * KiB) feeds.push_back(Feed::kByteByByte);
    for (Feed feed : feeds) {
        const Outcome r = Decode(source, delta, feed, c.seed);
        EXPECT_TRUE(r.ok) << c.name << ", " << FeedName(feed) << ": " << r.message;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(r.output == target) << c.name << ", " << FeedName(feed);
    }
}

// The end of the range is exclusive, so the indexes run from 0 to the last row.
INSTANTIATE_TEST_SUITE_P(Cases, vcdiff_xdelta, ::testing::Range<std::size_t>(0, kCases.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // Test names may not hold spaces or punctuation, so the row's text
                             // cannot serve. Seed 34 gives "case34", the level 0 text case.
                             return "case" + std::to_string(kCases[info.param].seed);
                         });

// Checks the two kinds of failure the tool tells apart by exit code: 2 for a wrong command line, 1
// for a delta it refuses.
TEST(vcdiff_tool, ExplainsFailuresAndLeavesNoOutput) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "source", "abc");
    // The explicit length is needed because the bytes include zeros; a plain C string would end
    // after the first three. The sixth byte is the window indicator, whose bit 0x02 the decoder
    // refuses.
    qvtest::writeFile(dir / "delta", std::string("\xD6\xC3\xC4\x00\x00\x02\x05", 7));
    const auto usage = qvtest::runCommand({qvtest::binPath("qvdelta").string(), "apply", "x"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("usage"), std::string::npos) << usage.err;

    const auto bad = qvtest::runCommand({qvtest::binPath("qvdelta").string(), "apply", (dir / "source").string(),
                                         (dir / "delta").string(), (dir / "out").string()});
    EXPECT_EQ(bad.exitCode, 1);
    // Both the code and the name are checked, so rewording the message must keep them.
    EXPECT_NE(bad.err.find("code 9"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("VCD_TARGET"), std::string::npos) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
