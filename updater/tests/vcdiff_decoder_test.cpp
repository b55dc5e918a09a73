// The streaming decoder on hand-built deltas: every instruction and address mode, the 'S'
// extension, every refusal, and the same output whether the delta arrives whole, one byte
// at a time or in random pieces.
#include "updater/vcdiff_decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/delta_io.h"
#include "updater/tests/vcdiff_test_util.h"

namespace {

using namespace vcdifftest;
using qv::VcdiffError;

const std::string kSource = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr std::array<Feed, 3> kFeeds = {Feed::kWhole, Feed::kByteByByte, Feed::kRandomChunks};

struct GoodCase {
    const char* name;
    Delta (*make)();
    const char* expected;
};

Window SourceWindow(std::uint64_t length, std::uint64_t position, std::vector<Inst> insts) {
    Window w;
    w.source = true;
    w.segmentLength = length;
    w.segmentPosition = position;
    w.insts = std::move(insts);
    return w;
}

Window PlainWindow(std::vector<Inst> insts) {
    Window w;
    w.insts = std::move(insts);
    return w;
}

Delta WithChecksums(Delta d, const std::vector<std::string>& windowTargets) {
    for (std::size_t i = 0; i < d.windows.size(); ++i) d.windows[i].checksum = Adler32(windowTargets[i]);
    return d;
}

const std::array<GoodCase, 16> kGoodCases = {{
    {"add only, no source", [] { return Delta{0, 0, {}, false, {PlainWindow({Add("hello world")})}}; },
     "hello world"},
    {"run only", [] { return Delta{0, 0, {}, false, {PlainWindow({RunOf(20, 'x')})}}; },
     "xxxxxxxxxxxxxxxxxxxx"},
    {"whole source copied", [] { return Delta{0, 0, {}, false, {SourceWindow(36, 0, {Copy(36, 0)})}}; },
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
    {"segment in the middle of the source",
     [] { return Delta{0, 0, {}, false, {SourceWindow(10, 5, {Copy(10, 0)})}}; }, "FGHIJKLMNO"},
    {"here mode",  // here = 36 + 2; field 38 is address 0
     [] { return Delta{0, 0, {}, false, {SourceWindow(36, 0, {Add("xy"), Copy(4, 38, 1)})}}; },
     "xyABCD"},
    {"overlapping copy repeats a pattern",
     [] { return Delta{0, 0, {}, false, {PlainWindow({Add("ab"), Copy(10, 0)})}}; }, "abababababab"},
    {"overlapping copy of one byte",
     [] { return Delta{0, 0, {}, false, {PlainWindow({Add("q"), Copy(7, 0)})}}; }, "qqqqqqqq"},
    {"copy runs from the source segment into the window",  // "89", then "xy", then itself
     [] { return Delta{0, 0, {}, false, {SourceWindow(4, 32, {Add("xy"), Copy(6, 2)})}}; },
     "xy89xy89"},
    {"near and same cache modes",
     [] {
         return Delta{0, 0, {}, false,
                      {SourceWindow(36, 0, {Copy(3, 10), Copy(3, 2, 2), Copy(2, 10, 6), Copy(2, 1, 3)})}};
     },
     "KLMMNOKLNO"},
    {"windows with their own segments",
     [] {
         return Delta{0, 0, {}, false,
                      {SourceWindow(5, 0, {Copy(5, 0)}), SourceWindow(5, 30, {Copy(5, 0)}),
                       PlainWindow({Add("!")})}};
     },
     "ABCDE45678!"},
    {"application header skipped",
     [] { return Delta{0, 0x04, "some/app/header", false, {PlainWindow({Add("x")})}}; }, "x"},
    {"empty window and empty delta body",
     [] { return Delta{0, 0, {}, false, {PlainWindow({}), PlainWindow({Add("z")}), PlainWindow({})}}; },
     "z"},
    {"header only", [] { return Delta{}; }, ""},
    {"'S' interleaved with checksums",
     [] {
         return WithChecksums(
             Delta{'S', 0, {}, true,
                   {SourceWindow(4, 32, {Add("xy"), Copy(6, 2)}),
                    SourceWindow(36, 0, {Copy(3, 10), Copy(3, 2, 2), Copy(2, 10, 6), RunOf(3, '-')})}},
             {"xy89xy89", "KLMMNOKL---"});
     },
     "xy89xy89KLMMNOKL---"},
    {"'S' with separate sections and a checksum",
     [] {
         return WithChecksums(Delta{'S', 0, {}, false, {SourceWindow(36, 0, {Add("xy"), Copy(4, 38, 1)})}},
                              {"xyABCD"});
     },
     "xyABCD"},
    {"'S' interleaved without checksum",
     [] { return Delta{'S', 0, {}, true, {PlainWindow({Add("ab"), Copy(4, 0), RunOf(2, 'c')}), PlainWindow({Add("d")})}}; },
     "abababccd"},
}};

TEST(vcdiff_decode, HandBuiltDeltasDecodeTheSameWhateverTheChunking) {
    for (const GoodCase& c : kGoodCases) {
        const std::string delta = Encode(c.make());
        for (Feed feed : kFeeds) {
            const Outcome r = Decode(kSource, delta, feed, 7);
            EXPECT_TRUE(r.ok) << c.name << ", " << FeedName(feed) << ": " << r.message;
            EXPECT_EQ(r.output, c.expected) << c.name << ", " << FeedName(feed);
        }
    }
}

// The 'S' checksum as its encoder computes it (zlib adler32 from 0) for a known window;
// the standard Adler-32 of the same bytes (130482684) must be refused.
TEST(vcdiff_decode, InterleavedChecksumStartsFromZero) {
    auto delta = [](std::uint32_t checksum) {
        Window w = SourceWindow(36, 0, {Add("xy"), Copy(4, 38, 1)});
        w.checksum = checksum;
        return Encode({'S', 0, {}, true, {w}});
    };
    EXPECT_EQ(Adler32("xyABCD"), 130089467u);
    const Outcome good = Decode(kSource, delta(130089467u), Feed::kWhole);
    EXPECT_TRUE(good.ok) << good.message;
    EXPECT_EQ(good.output, "xyABCD");
    const Outcome standard = Decode(kSource, delta(130482684u), Feed::kWhole);
    EXPECT_EQ(standard.error, VcdiffError::kChecksum) << standard.message;
    // An empty window sums to 0.
    Window empty = PlainWindow({});
    empty.checksum = 0;
    EXPECT_TRUE(Decode(kSource, Encode({'S', 0, {}, true, {empty}}), Feed::kWhole).ok);
}

// Opcode 166 is ADD 2 + COPY 4 (self mode) and 247 is COPY 4 (self mode) + ADD 1 in the
// default table; their sizes are implicit, so only the placement of data and addresses
// differs between the layouts.
TEST(vcdiff_decode, CompoundOpcodesInBothLayouts) {
    const std::string expected = "abababababz";
    const std::string standard = std::string("\xD6\xC3\xC4\x00\x00", 5) +
                                 std::string("\x00\x0C\x0B\x00\x03\x02\x02", 7) + "abz" +
                                 "\xA6\xF7" + std::string("\x00\x02", 2);
    const std::string interleaved = std::string("\xD6\xC3\xC4S\x00", 5) +
                                    std::string("\x00\x0C\x0B\x00\x00\x07\x00", 7) + "\xA6" + "ab" +
                                    std::string("\x00\xF7\x02", 3) + "z";
    const std::string withChecksum = std::string("\xD6\xC3\xC4S\x00", 5) + "\x04" +
                               Varint(12 + Varint(Adler32(expected)).size()) +
                               std::string("\x0B\x00\x00\x07\x00", 5) + Varint(Adler32(expected)) + "\xA6" +
                               "ab" + std::string("\x00\xF7\x02", 3) + "z";
    for (const std::string* delta : {&standard, &interleaved, &withChecksum}) {
        for (Feed feed : kFeeds) {
            const Outcome r = Decode(kSource, *delta, feed);
            EXPECT_TRUE(r.ok) << FeedName(feed) << ": " << r.message;
            EXPECT_EQ(r.output, expected) << FeedName(feed);
        }
    }
    // The same interleaved bytes under version 0 are not a valid delta.
    std::string version0 = interleaved;
    version0[3] = 0;
    EXPECT_FALSE(Decode(kSource, version0, Feed::kWhole).ok);
}

// Corrupted deltas never crash or read out of bounds (run under the sanitizers); whatever
// they decode to, the decoder either refuses or produces exactly its declared size.
TEST(vcdiff_decode, MutatedDeltasAreHandledSafely) {
    std::mt19937_64 rng(99);
    qv::VcdiffLimits limits;  // small, so that a mutated window size costs nothing
    limits.maxWindowSize = 4096;
    limits.maxDeltaEncoding = 8192;
    int refused = 0;
    for (const GoodCase& c : kGoodCases) {
        const std::string original = Encode(c.make());
        for (int i = 0; i < 400; ++i) {
            std::string delta = original;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !delta.empty(); ++e) {
                const std::size_t at = rng() % delta.size();
                switch (rng() % 4) {
                case 0: delta[at] = static_cast<char>(rng()); break;
                case 1: delta[at] = static_cast<char>(delta[at] ^ (1 << (rng() % 8))); break;
                case 2: delta.insert(at, 1, static_cast<char>(rng())); break;
                default: delta.erase(at, 1); break;
                }
            }
            const Outcome r = Decode(kSource, delta, i % 2 ? Feed::kWhole : Feed::kRandomChunks, i, limits);
            if (!r.ok) {
                ++refused;
                EXPECT_NE(r.error, VcdiffError::kNone) << c.name << " mutation " << i;
            }
        }
    }
    EXPECT_GT(refused, 0);
}

struct BadCase {
    const char* name;
    std::string (*make)();
    VcdiffError expected;
};

std::string Enc(Delta d) { return Encode(d); }

Window Tweaked(Window w, void (*tweak)(Window&)) {
    tweak(w);
    return w;
}

const std::array<BadCase, 30> kBadCases = {{
    {"bad magic", [] { return std::string("\xD6\xC3\xC5\x00\x00", 5); }, VcdiffError::kBadMagic},
    {"unknown version", [] { return std::string("\xD6\xC3\xC4\x01\x00", 5); }, VcdiffError::kBadVersion},
    {"secondary compression",
     [] { return std::string("\xD6\xC3\xC4\x00\x01\x01", 6); }, VcdiffError::kSecondaryCompression},
    {"custom code table",
     [] { return std::string("\xD6\xC3\xC4\x00\x02\x04\x03", 7); }, VcdiffError::kCustomCodeTable},
    {"unknown header bits", [] { return std::string("\xD6\xC3\xC4\x00\x08", 5); },
     VcdiffError::kBadHeaderIndicator},
    {"window copies from the target",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("a")}), [](Window& w) { w.extraIndicator = 0x02; })}}); },
     VcdiffError::kTargetWindow},
    {"checksum bit outside version 'S'",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("a")}), [](Window& w) { w.checksum = 1; })}}); },
     VcdiffError::kBadWindowIndicator},
    {"unknown window bits",
     [] { return Enc({'S', 0, {}, false, {Tweaked(PlainWindow({Add("a")}), [](Window& w) { w.extraIndicator = 0x08; })}}); },
     VcdiffError::kBadWindowIndicator},
    {"compressed sections",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("a")}), [](Window& w) { w.deltaIndicator = 0x01; })}}); },
     VcdiffError::kBadDeltaIndicator},
    {"segment longer than the source",
     [] { return Enc({0, 0, {}, false, {SourceWindow(37, 0, {Copy(1, 0)})}}); }, VcdiffError::kSourceSegment},
    {"segment ends beyond the source",
     [] { return Enc({0, 0, {}, false, {SourceWindow(10, 30, {Copy(1, 0)})}}); }, VcdiffError::kSourceSegment},
    {"window above 64 MiB",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({}), [](Window& w) { w.targetLength = (64u << 20) + 1; })}}); },
     VcdiffError::kWindowTooLarge},
    {"delta length one too long",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("a")}), [](Window& w) { w.deltaLengthAdjust = 1; })}}); },
     VcdiffError::kBadDeltaLength},
    {"delta length one too short",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("a")}), [](Window& w) { w.deltaLengthAdjust = -1; })}}); },
     VcdiffError::kBadDeltaLength},
    {"ADD past the window",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("abcd")}), [](Window& w) { w.targetLength = 3; })}}); },
     VcdiffError::kBadInstruction},
    {"RUN past the window",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({RunOf(9, 'r')}), [](Window& w) { w.targetLength = 8; })}}); },
     VcdiffError::kBadInstruction},
    {"COPY past the window",
     [] {
         return Enc({0, 0, {}, false,
                     {Tweaked(SourceWindow(36, 0, {Copy(5, 0)}), [](Window& w) { w.targetLength = 4; })}});
     },
     VcdiffError::kBadInstruction},
    {"COPY address at here",
     [] { return Enc({0, 0, {}, false, {SourceWindow(36, 0, {Copy(1, 36)})}}); }, VcdiffError::kBadAddress},
    {"COPY before anything is addressable",
     [] { return Enc({0, 0, {}, false, {PlainWindow({Copy(1, 0, 6)})}}); }, VcdiffError::kBadAddress},
    {"here mode with offset zero",
     [] { return Enc({0, 0, {}, false, {SourceWindow(36, 0, {Copy(1, 0, 1)})}}); }, VcdiffError::kBadAddress},
    {"here mode before the start",
     [] { return Enc({0, 0, {}, false, {SourceWindow(36, 0, {Copy(1, 37, 1)})}}); }, VcdiffError::kBadAddress},
    {"near mode beyond here",
     [] { return Enc({0, 0, {}, false, {SourceWindow(36, 0, {Copy(1, 36, 2)})}}); }, VcdiffError::kBadAddress},
    {"data section too short",
     [] { return Enc({0, 0, {}, false, {PlainWindow({Inst{Inst::kAdd, 5, "abc"}})}}); },
     VcdiffError::kSectionOverrun},
    {"address missing",
     [] {
         Inst copy = Copy(3, 0);
         copy.omitPayload = true;
         return Enc({0, 0, {}, false, {SourceWindow(36, 0, {copy})}});
     },
     VcdiffError::kSectionOverrun},
    {"instructions end before the window is full",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("abc")}), [](Window& w) { w.targetLength = 10; })}}); },
     VcdiffError::kWindowIncomplete},
    {"data left over",
     [] { return Enc({0, 0, {}, false, {Tweaked(PlainWindow({Add("abc")}), [](Window& w) { w.trailingData = "zz"; })}}); },
     VcdiffError::kSectionLeftover},
    {"address left over",
     [] {
         return Enc({0, 0, {}, false,
                     {Tweaked(SourceWindow(36, 0, {Copy(3, 0)}), [](Window& w) { w.trailingAddr = std::string(1, '\0'); })}});
     },
     VcdiffError::kSectionLeftover},
    {"'S' checksum mismatch",
     [] {
         return Enc({'S', 0, {}, true,
                     {Tweaked(SourceWindow(36, 0, {Copy(4, 0)}), [](Window& w) { w.checksum = Adler32("ABCE"); })}});
     },
     VcdiffError::kChecksum},
    {"integer with too many bytes",
     [] { return std::string("\xD6\xC3\xC4\x00\x00\x00", 6) + std::string(10, '\x80') + '\x01'; },
     VcdiffError::kBadVarint},
    {"trailing byte after the last window",
     [] { return Enc({0, 0, {}, false, {PlainWindow({Add("a")})}}) + std::string(1, '\0'); },
     VcdiffError::kTruncated},
}};

TEST(vcdiff_decode, RefusesWithTheRightErrorWhateverTheChunking) {
    for (const BadCase& c : kBadCases) {
        const std::string delta = c.make();
        for (Feed feed : kFeeds) {
            const Outcome r = Decode(kSource, delta, feed, 3);
            EXPECT_FALSE(r.ok) << c.name << ", " << FeedName(feed);
            EXPECT_EQ(r.error, c.expected) << c.name << ", " << FeedName(feed) << ": " << r.message;
        }
    }
}

TEST(vcdiff_decode, EveryTruncationInsideAWindowIsRefused) {
    const std::array<Delta, 2> deltas = {
        Delta{0, 0x04, "hdr", false,
              {SourceWindow(4, 32, {Add("xy"), Copy(6, 2)}), PlainWindow({RunOf(300, 'r'), Add("tail")})}},
        WithChecksums(Delta{'S', 0, {}, true,
                            {SourceWindow(36, 0, {Copy(3, 10), Copy(3, 2, 2)}), PlainWindow({Add("end")})}},
                      {"KLMMNO", "end"}),
    };
    for (const Delta& d : deltas) {
        const std::string delta = Encode(d);
        const Outcome whole = Decode(kSource, delta, Feed::kWhole);
        ASSERT_TRUE(whole.ok) << whole.message;
        // The format has no end marker: a cut between windows is a shorter valid delta,
        // which the caller's digest check catches. Every other cut must be refused.
        std::vector<std::size_t> boundaries;
        for (std::size_t k = 0; k <= d.windows.size(); ++k) {
            Delta prefix = d;
            prefix.windows.resize(k);
            boundaries.push_back(Encode(prefix).size());
        }
        for (std::size_t cut = 0; cut < delta.size(); ++cut) {
            const Outcome r = Decode(kSource, delta.substr(0, cut), Feed::kWhole);
            if (std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end()) {
                EXPECT_TRUE(r.ok) << "cut at window boundary " << cut << ": " << r.message;
                EXPECT_EQ(r.output, whole.output.substr(0, r.output.size()));
                continue;
            }
            EXPECT_FALSE(r.ok) << "cut at " << cut << " of " << delta.size();
            EXPECT_EQ(r.error, VcdiffError::kTruncated) << "cut at " << cut << ": " << r.message;
        }
    }
}

TEST(vcdiff_decode, TargetFileLimitCountsEveryWindow) {
    qv::VcdiffLimits limits;
    limits.maxTargetFileSize = 100;
    const std::string fits = Encode({0, 0, {}, false, {PlainWindow({RunOf(60, 'a')}), PlainWindow({RunOf(40, 'b')})}});
    const std::string over = Encode({0, 0, {}, false, {PlainWindow({RunOf(60, 'a')}), PlainWindow({RunOf(41, 'b')})}});
    EXPECT_TRUE(Decode(kSource, fits, Feed::kWhole, 1, limits).ok);
    const Outcome r = Decode(kSource, over, Feed::kWhole, 1, limits);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, VcdiffError::kTargetTooLarge) << r.message;
    EXPECT_NE(r.message.find("window 1"), std::string::npos) << r.message;
}

TEST(vcdiff_decode, LongCopiesAndRepeatsMatchAByteByByteCopy) {
    // A source large enough for direct reads and the block cache, copied in long and short
    // pieces, plus overlapping copies with several pattern lengths.
    const std::string source = qvtest::randomBytes(600000, 11);
    Window w1 = SourceWindow(source.size(), 0, {Copy(300000, 1000), Copy(17, 599000), Copy(70000, 65530), Copy(5, 3)});
    Window w2 = PlainWindow({Add("abc"), Copy(1000, 0), Add("0123456789"), Copy(5000, 1003), Add("z"), Copy(99, 6013)});
    const std::string delta = Encode({0, 0, {}, false, {w1, w2}});

    std::string expected = source.substr(1000, 300000) + source.substr(599000, 17) +
                           source.substr(65530, 70000) + source.substr(3, 5);
    std::string t2 = "abc";
    for (int i = 0; i < 1000; ++i) t2 += t2[i];
    t2 += "0123456789";
    for (int i = 0; i < 5000; ++i) t2 += t2[1003 + i];
    t2 += "z";
    for (int i = 0; i < 99; ++i) t2 += t2[6013 + i];
    expected += t2;

    for (Feed feed : {Feed::kWhole, Feed::kRandomChunks}) {
        const Outcome r = Decode(source, delta, feed, 5);
        ASSERT_TRUE(r.ok) << FeedName(feed) << ": " << r.message;
        EXPECT_TRUE(r.output == expected) << FeedName(feed);
    }
}

class vcdiff_reader : public ::testing::Test {
protected:
    void SetUp() override {
        m_data = qvtest::randomBytes(300000, 21);
        qvtest::writeFile(m_dir / "f", m_data);
        m_fd = ::open((m_dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override { ::close(m_fd); }
    qvtest::TempDir m_dir;
    std::string m_data;
    int m_fd = -1;
};

TEST_F(vcdiff_reader, ReadsRangesRelativeToTheSegment) {
    qv::SourceFileReader reader(m_fd);
    reader.SetBaseOffset(1000);
    const std::uint8_t* p = reader.Read(50, 200000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 200000), m_data.substr(1050, 200000));
    p = reader.Read(7, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), m_data.substr(1007, 3));

    // Short ranges through the block cache, across block borders and up to the last byte.
    std::vector<std::uint8_t> buf(300000);
    for (std::uint64_t offset : {0ull, 65530ull, 131070ull, 298990ull}) {
        ASSERT_TRUE(reader.ReadInto(offset, 10, buf.data())) << offset;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), m_data.substr(1000 + offset, 10)) << offset;
    }
    ASSERT_TRUE(reader.ReadInto(100, 250000, buf.data()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 250000), m_data.substr(1100, 250000));
    EXPECT_EQ(reader.LastError(), qv::FileError::Ok);
}

TEST_F(vcdiff_reader, RangePastTheEndFails) {
    qv::SourceFileReader reader(m_fd);
    reader.SetBaseOffset(299990);
    EXPECT_EQ(reader.Read(0, 11), nullptr);
    EXPECT_EQ(reader.LastError(), qv::FileError::Io);
    qv::SourceFileReader cached(m_fd);
    std::uint8_t buf[16];
    EXPECT_FALSE(cached.ReadInto(299995, 6, buf));
    EXPECT_EQ(cached.LastError(), qv::FileError::Io);
}

TEST(vcdiff_output, AppendsAfterExistingContentAndClears) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "t", "old");
    const int fd = ::open((dir / "t").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        qv::OutputFile out(fd);
        EXPECT_EQ(out.Size(), 3u);
        out.Append(reinterpret_cast<const std::uint8_t*>("new"), 3);
        out.AppendByte('!');
        EXPECT_EQ(out.Size(), 7u);
        EXPECT_EQ(qvtest::readFile(dir / "t"), "oldnew!");
        out.Clear();
        out.Append(reinterpret_cast<const std::uint8_t*>("x"), 1);
        EXPECT_EQ(out.Size(), 1u);
        EXPECT_EQ(out.Error(), qv::FileError::Ok);
    }
    ::close(fd);
    EXPECT_EQ(qvtest::readFile(dir / "t"), "x");
}

TEST(vcdiff_output, FirstFailureSticksAndStopsWriting) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "t", "abc");
    const int fd = ::open((dir / "t").c_str(), O_RDONLY | O_CLOEXEC);  // writes fail
    ASSERT_GE(fd, 0);
    qv::OutputFile out(fd);
    out.Append(reinterpret_cast<const std::uint8_t*>("x"), 1);
    const qv::FileError first = out.Error();
    EXPECT_NE(first, qv::FileError::Ok);
    out.Clear();
    EXPECT_EQ(out.Error(), first);
    EXPECT_EQ(out.Size(), 3u);
    ::close(fd);
    EXPECT_EQ(qvtest::readFile(dir / "t"), "abc");
}

}  // namespace
