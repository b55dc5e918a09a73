// The picture reader: what decoding really does is counted as it runs and stopped at the
// caller's allowance; data nothing draws is stepped over without being inflated or kept.
#include "platform/window/picture_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/window/tests/hostile_pictures.h"
#include "tests/support/test_support.h"

namespace qv::gfx {
namespace {

using qvtest::TempDir;

// Writes a picture with ImageMagick's convert (arguments before the output name).
std::string Magick(const TempDir& dir, std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "convert");
    args.push_back((dir / name).string());
    const auto r = qvtest::runCommand(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qvtest::readFile(dir / name);
}

PictureRead ReadWithin(const std::string& data, PictureAllowance allowance = {}) {
    return ReadPicture(data.data(), data.size(), allowance);
}

// Each format's decoder counts as it goes, and the same picture is decoded with exactly the
// work it counted, stopped one unit below it, and stopped soon after half of it (not at its end):
// the reader looks at the count between rows, blocks rows and reads, never only once a decode is
// done. A surface one byte past what may be held is refused before any of its decoding.
TEST(PictureReader, DecodingStopsWhereItPassesTheAllowance) {
    TempDir dir;
    const std::vector<std::string> plasma = {"-seed", "7", "-size", "640x480", "plasma:fractal"};
    const auto with = [&plasma](std::vector<std::string> more) {
        std::vector<std::string> args = plasma;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"PNG", Magick(dir, plasma, "a.png")},
        {"interlaced PNG", Magick(dir, with({"-interlace", "PNG"}), "i.png")},
        {"JPEG", Magick(dir, with({"-quality", "90"}), "a.jpg")},
        {"progressive JPEG", Magick(dir, with({"-quality", "90", "-interlace", "JPEG"}), "p.jpg")},
        {"progressive JPEG of 120 scans", qvtest::ProgressiveJpeg(1024, 1024, 119)},
        {"GIF", qvtest::NoiseGif(640, 480, 1)},
        {"interlaced GIF", Magick(dir, with({"-interlace", "GIF"}), "i.gif")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PictureRead whole = ReadWithin(c.data);
        ASSERT_EQ(whole.verdict, PictureVerdict::kDecoded) << whole.error;
        ASSERT_GT(whole.work, 100'000u);
        const PictureRead atBound = ReadWithin(c.data, {whole.work, whole.held});
        EXPECT_EQ(atBound.verdict, PictureVerdict::kDecoded) << atBound.error;
        EXPECT_EQ(atBound.work, whole.work);
        const PictureRead below = ReadWithin(c.data, {whole.work - 1, whole.held});
        EXPECT_EQ(below.verdict, PictureVerdict::kTooCostly);
        EXPECT_EQ(below.error, "image takes too much work to decode");
        EXPECT_EQ(below.bound, PictureBound::kWork);
        EXPECT_FALSE(below.image);
        const PictureRead half = ReadWithin(c.data, {whole.work / 2, whole.held});
        EXPECT_EQ(half.verdict, PictureVerdict::kTooCostly);
        EXPECT_GT(half.work, whole.work / 2);
        EXPECT_LT(half.work, whole.work / 2 + whole.work / 8) << "stopped long after passing the allowance";
        const PictureRead held = ReadWithin(c.data, {whole.work, whole.held - 1});
        EXPECT_EQ(held.verdict, PictureVerdict::kTooCostly);
        EXPECT_EQ(held.error, "image takes too much memory to decode");
        EXPECT_LT(held.work, whole.work / 2) << "refused before its decoding";
    }
}

// Pictures that lie about what they cost hold data nothing draws: compressed text chunks and a
// colour profile of megabytes a PNG of one pixel carries, a comment of 16 MiB before a GIF's
// frame, the nine frames after an animation's first. Each is decoded for the work of reading its
// bytes past (a few units a byte) and of its one drawn frame; the later frames are never read.
// (That the text and profiles are never inflated either, gfx_test's probe shows.)
TEST(PictureReader, DataNothingDrawsIsSteppedOver) {
    const std::string oneFrame = qvtest::NoiseGif(256, 256, 1);
    const std::uint64_t frameWork = ReadWithin(oneFrame).work;
    const struct {
        const char* what;
        std::string data;
        std::uint64_t mostWork;
    } cases[] = {
        {"a PNG of one pixel with three text chunks of 16 MiB", qvtest::TextChunkPng(3, 16 << 20), 0},
        {"the same international", qvtest::TextChunkPng(3, 16 << 20, true), 0},
        {"a PNG of one pixel with three colour profiles of 16 MiB", qvtest::CompressedChunkPng(3, 16 << 20, "iCCP"), 0},
        {"a GIF of one pixel after a comment of 16 MiB", qvtest::CommentGif(std::size_t{16} << 20), 0},
        {"a GIF of ten frames of noise", qvtest::NoiseGif(256, 256, 10), frameWork + frameWork / 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PictureRead r = ReadWithin(c.data);
        ASSERT_EQ(r.verdict, PictureVerdict::kDecoded) << r.error;
        const std::uint64_t most = c.mostWork ? c.mostWork : 4 * c.data.size() + 10'000;
        EXPECT_LE(r.work, most);
    }
}

// Pictures whose decoding once cost far more than it was charged, each within its bytes and
// sides: the work the decoders do there is counted at its price, so each is stopped by its
// counted work (or its scans) long before its decoding takes its time. Drawn before: giflib
// resets its table on every clear code (about 0.4 us each, a pixel's code costs 10 ns), and
// reads three times for each empty extension record; an arithmetic-coded scan decodes every
// block through its band whatever few bytes it has; a scan's blocks cost the same in the 200th
// scan as in the first. The picture of one pixel whose image data goes on for 64 MiB after its
// row is drawn, its data read no further than the row's piece: its work is its bytes read past.
TEST(PictureReader, WorkThePricesOnceMissedIsCountedAndStopped) {
    const struct {
        const char* what;
        std::string data;
        PictureVerdict verdict;
        PictureBound bound;
    } cases[] = {
        {"a GIF of one pixel after a million clear codes", qvtest::ClearCodeGif(1'000'000), PictureVerdict::kTooCostly,
         PictureBound::kWork},
        {"a GIF of one pixel after three million clear codes of one bit", qvtest::ClearCodeGif(3'000'000, 0),
         PictureVerdict::kTooCostly, PictureBound::kWork},
        {"a GIF of one pixel after four million empty extension records", qvtest::EmptyExtensionGif(4'000'000),
         PictureVerdict::kTooCostly, PictureBound::kWork},
        {"an arithmetic-coded JPEG of 1,024 a side, its AC scan 100 times", qvtest::ArithmeticJpeg(1024, 1024, 100),
         PictureVerdict::kTooCostly, PictureBound::kWork},
        {"a progressive JPEG of 64 x 48 of 200 scans", qvtest::ProgressiveJpeg(64, 48, 199), PictureVerdict::kTooCostly,
         PictureBound::kScans},
        {"a PNG of one pixel, 64 MiB of image data after its row", qvtest::TrailingDataPng(std::uint64_t{64} << 20),
         PictureVerdict::kDecoded, PictureBound::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PictureRead r = ReadWithin(c.data);
        EXPECT_EQ(r.verdict, c.verdict) << r.error;
        EXPECT_EQ(r.bound, c.bound) << r.error;
        if (c.verdict == PictureVerdict::kDecoded) {
            EXPECT_LE(r.work, 2 * c.data.size() + 10'000);
        } else {
            EXPECT_FALSE(r.image);
            EXPECT_LE(r.work, kMaxPictureWork + kMaxPictureWork / 16) << "stopped long after passing the allowance";
        }
    }
    // Within the bounds: an honest number of scans, and clear codes as an encoder writes them.
    EXPECT_EQ(ReadWithin(qvtest::ProgressiveJpeg(64, 48, kMaxJpegScans - 1)).verdict, PictureVerdict::kDecoded);
    EXPECT_EQ(ReadWithin(qvtest::ClearCodeGif(1'000)).verdict, PictureVerdict::kDecoded);
}

// The processor time is the bound no price can miss: with a clock that runs a millisecond each
// time the reader reads it, a picture well within its work is stopped by its time where its
// decoding passes the allowance's, and reports the time it took; with time enough it is drawn.
// A picture whose last reading of the clock passes the time left is refused too, so that what
// a skin's pictures took never passes what they may.
TEST(PictureReader, DecodingStopsWhereItPassesItsProcessorTime) {
    const std::string picture = qvtest::NoiseGif(640, 480, 1);
    std::uint64_t readings = 0;
    const PictureClock clock = [&readings] { return ++readings * 1'000'000; };
    PictureAllowance allowance;
    allowance.clock = clock;
    const PictureRead whole = ReadWithin(picture, allowance);
    ASSERT_EQ(whole.verdict, PictureVerdict::kDecoded) << whole.error;
    ASSERT_GT(whole.timeNs, 5'000'000u) << "the clock was read as the decoding went";
    EXPECT_LT(whole.work, kMaxPictureWork / 4);
    allowance.timeNs = whole.timeNs / 2;
    const PictureRead stopped = ReadWithin(picture, allowance);
    EXPECT_EQ(stopped.verdict, PictureVerdict::kTooCostly);
    EXPECT_EQ(stopped.bound, PictureBound::kTime);
    EXPECT_EQ(stopped.error, "image takes too much time to decode");
    EXPECT_FALSE(stopped.image);
    EXPECT_GT(stopped.timeNs, allowance.timeNs);
    EXPECT_LT(stopped.work, whole.work) << "stopped as it went, not at its end";
    allowance.timeNs = 0;
    const PictureRead none = ReadWithin(qvtest::SolidGif(1, 1), allowance);
    EXPECT_EQ(none.bound, PictureBound::kTime) << none.error;
    // The reader's own clock is the thread's processor time: a decoding reports what it took.
    const PictureRead real = ReadWithin(picture);
    ASSERT_EQ(real.verdict, PictureVerdict::kDecoded);
    EXPECT_GT(real.timeNs, 0u);
}

// Interlaced rows come in passes, each to its own rows: an interlaced PNG and GIF decode to the
// very pixels of the same picture stored plainly, and a GIF's transparent colour is transparent.
TEST(PictureReader, InterlacedPicturesDecodeToThePixelsOfTheirPlainForm) {
    TempDir dir;
    const std::vector<std::string> plasma = {"-seed", "7", "-size", "37x29", "plasma:fractal", "+dither", "-colors", "64"};
    const auto with = [&plasma](std::vector<std::string> more) {
        std::vector<std::string> args = plasma;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    for (const char* format : {"png", "gif"}) {
        SCOPED_TRACE(format);
        const std::string upper = format == std::string("png") ? "PNG" : "GIF";
        const PictureRead plain = ReadWithin(Magick(dir, plasma, std::string("plain.") + format));
        const PictureRead interlaced =
            ReadWithin(Magick(dir, with({"-interlace", upper}), std::string("interlaced.") + format));
        ASSERT_TRUE(plain.image && interlaced.image) << plain.error << interlaced.error;
        ASSERT_EQ(plain.image->Width(), 37);
        ASSERT_EQ(interlaced.image->Height(), 29);
        int differ = 0;
        for (int y = 0; y < 29; ++y)
            for (int x = 0; x < 37; ++x) differ += plain.image->PixelAt(x, y) != interlaced.image->PixelAt(x, y);
        EXPECT_EQ(differ, 0);
    }
    const PictureRead keyed = ReadWithin(
        Magick(dir, {"-size", "4x4", "xc:red", "-fill", "blue", "-draw", "point 1,1", "-transparent", "blue"}, "t.gif"));
    ASSERT_TRUE(keyed.image) << keyed.error;
    EXPECT_EQ(keyed.image->PixelAt(1, 1), 0u);
    EXPECT_EQ(keyed.image->PixelAt(2, 2), 0xFFFF0000u);
}

}  // namespace
}  // namespace qv::gfx
