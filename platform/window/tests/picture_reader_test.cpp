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
        {"progressive JPEG of 200 scans", qvtest::ProgressiveJpeg(1024, 1024, 199)},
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
