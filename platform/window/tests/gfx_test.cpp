// Drawing: images decoded from what ImageMagick writes, colour-keyed copies, source rectangles,
// text alignment, ellipsis and wrap, and the font aliases, all probed pixel by pixel on image
// surfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/window/gfx.h"
#include "platform/window/picture_reader.h"
#include "platform/window/tests/encoded_pictures.h"
#include "platform/window/tests/hostile_pictures.h"
#include "tests/support/test_support.h"

namespace qv::gfx {
namespace {

using qvtest::runCommand;
using qvtest::TempDir;

// Writes an image with ImageMagick's convert (arguments before the output name).
std::string Convert(const TempDir& dir, std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "convert");
    args.push_back((dir / name).string());
    auto r = runCommand(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qvtest::readFile(dir / name);
}

// Sets the little-endian 32-bit field at `at`.
void PutLe32(std::string& data, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// What a refused picture may add to a decoding process's peak. The sanitizers' run-time keeps
// freed memory aside, so there the growth says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGrowthTells = false;
#else
constexpr bool kGrowthTells = true;
#endif
constexpr std::uint64_t kMostGrowthKb = 8 * 1024;

std::shared_ptr<Image> DecodeString(const std::string& data, int iconSize = 32, std::string* error = nullptr) {
    return Image::Decode(data.data(), data.size(), error, iconSize);
}

TEST(GfxImage, DecodesEveryFormatImageMagickWrites) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int width, height;
        Point probe;
        Argb colour;
        int tolerance;  // JPEG is lossy
    };
    const Case cases[] = {
        {"a.png", {"-size", "7x5", "xc:#336699"}, 7, 5, {6, 4}, 0xFF336699, 0},
        {"a.bmp", {"-size", "9x3", "xc:#FF0000", "-type", "TrueColor"}, 9, 3, {0, 0}, 0xFFFF0000, 0},
        {"a.jpg", {"-size", "16x16", "xc:#00FF00", "-quality", "95"}, 16, 16, {8, 8}, 0xFF00FF00, 6},
        {"a.gif", {"-size", "4x4", "xc:#0000FF"}, 4, 4, {3, 3}, 0xFF0000FF, 0},
        {"half.png", {"-size", "2x2", "xc:rgba(255,0,0,0.5)"}, 2, 2, {1, 1}, 0x80FF0000, 2},
    };
    for (const auto& k : cases) {
        std::string error;
        auto image = DecodeString(Convert(dir, k.args, k.name), 32, &error);
        ASSERT_TRUE(image) << k.name << ": " << error;
        EXPECT_EQ(image->Width(), k.width) << k.name;
        EXPECT_EQ(image->Height(), k.height) << k.name;
        const Argb p = image->PixelAt(k.probe.x, k.probe.y);
        for (int shift : {24, 16, 8, 0})
            EXPECT_NEAR(static_cast<int>((p >> shift) & 0xFF), static_cast<int>((k.colour >> shift) & 0xFF), k.tolerance)
                << k.name << " channel " << shift << " of " << std::hex << p;
    }
}

TEST(GfxImage, IconGivesTheEntryOfTheAskedSize) {
    TempDir dir;
    Convert(dir, {"-size", "32x32", "xc:#FF0000"}, "big.png");
    Convert(dir, {"-size", "16x16", "xc:#0000FF"}, "small.png");
    const std::string ico = Convert(dir, {(dir / "big.png").string(), (dir / "small.png").string(), "-type", "TrueColorAlpha"}, "app.ico");
    struct Case {
        int ask, width;
        Argb colour;
    };
    for (const Case k : {Case{32, 32, 0xFFFF0000}, Case{16, 16, 0xFF0000FF}, Case{48, 32, 0xFFFF0000}}) {
        auto image = DecodeString(ico, k.ask);
        ASSERT_TRUE(image) << k.ask;
        EXPECT_EQ(image->Width(), k.width) << k.ask;
        EXPECT_EQ(image->PixelAt(1, 1), k.colour) << k.ask;
    }
}

TEST(GfxImage, IconEntryWhosePaletteLiesPastItsDataIsPassedOver) {
    TempDir dir;
    Convert(dir, {"-size", "32x32", "xc:#FF0000"}, "big.png");
    Convert(dir, {"-size", "16x16", "xc:#0000FF"}, "small.png");
    std::string ico =
        Convert(dir, {(dir / "big.png").string(), (dir / "small.png").string(), "-type", "TrueColorAlpha"}, "app.ico");
    ASSERT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
    // The 32-pixel entry's bitmap announces 0x9B000060 palette colours; the icon loader would
    // walk them (seconds) before it failed.
    const auto* raw = reinterpret_cast<const unsigned char*>(ico.data());
    std::size_t entry = 6;
    if (raw[entry] != 32) entry += 16;
    const std::size_t dib = raw[entry + 12] | raw[entry + 13] << 8 | raw[entry + 14] << 16;
    ASSERT_NE(ico.substr(dib + 1, 3), "PNG") << "the entry is a bitmap";
    PutLe32(ico, dib + 32, 0x9B000060u);
    auto image = DecodeString(ico, 32);
    ASSERT_TRUE(image) << "the other entry stands in";
    EXPECT_EQ(image->Width(), 16);
    EXPECT_EQ(image->PixelAt(1, 1), 0xFF0000FFu);
    // With the other entry gone too, the icon is refused.
    std::string alone = ico;
    PutLe32(alone, (entry == 6 ? 6 + 16 : 6) + 8, 0);  // the other entry's byte count
    std::string error;
    EXPECT_EQ(DecodeString(alone, 32, &error), nullptr);
    EXPECT_EQ(error, "icon directory is damaged");
}

TEST(GfxImage, AnimatedGifGivesItsFirstFrame) {
    TempDir dir;
    Convert(dir, {"-size", "8x8", "xc:#FF0000"}, "1.png");
    Convert(dir, {"-size", "8x8", "xc:#00FF00"}, "2.png");
    auto image = DecodeString(Convert(dir, {"-delay", "10", (dir / "1.png").string(), (dir / "2.png").string()}, "anim.gif"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->PixelAt(4, 4), 0xFFFF0000u);
}

TEST(GfxImage, BadDataIsRefusedWithAReason) {
    TempDir dir;
    const std::string png = Convert(dir, {"-size", "20x20", "xc:#123456"}, "ok.png");
    const std::string huge = Convert(dir, {"-size", "9000x1", "xc:#000000"}, "huge.png");
    std::string badIcon("\0\0\1\0\5\0", 6);  // five entries announced, none there
    const std::string bmp = Convert(dir, {"-size", "4x4", "xc:#123456", "-type", "TrueColor"}, "ok.bmp");
    auto bmpWith = [&bmp](std::size_t at, std::uint32_t value) {
        std::string data = bmp;
        PutLe32(data, at, value);
        return data;
    };
    const std::string gif = Convert(dir, {"-size", "4x4", "xc:#0000FF"}, "ok.gif");
    const std::string tga = Convert(dir, {"-size", "4x4", "xc:#0000FF"}, "ok.tga");
    auto gifScreen = [&gif](unsigned width, unsigned height) {
        std::string data = gif;
        data[6] = static_cast<char>(width & 0xFF);
        data[7] = static_cast<char>(width >> 8);
        data[8] = static_cast<char>(height & 0xFF);
        data[9] = static_cast<char>(height >> 8);
        return data;
    };
    // The first frame's image descriptor made to say width x height: the blocks walked from
    // the screen descriptor past the global colour table and any extensions.
    auto gifFrame = [&gif](unsigned width, unsigned height) {
        std::string data = gif;
        const auto byte = [&data](std::size_t at) { return static_cast<unsigned char>(data[at]); };
        std::size_t at = 13 + ((byte(10) & 0x80) ? 3u << ((byte(10) & 7) + 1) : 0);
        while (at < data.size() && byte(at) == 0x21) {
            for (at += 2; at < data.size() && byte(at) != 0; at += 1 + byte(at)) {
            }
            ++at;
        }
        EXPECT_EQ(at < data.size() ? byte(at) : 0, 0x2C) << "the first frame's descriptor";
        if (at + 9 > data.size()) return std::string();
        data[at + 5] = static_cast<char>(width & 0xFF);
        data[at + 6] = static_cast<char>(width >> 8);
        data[at + 7] = static_cast<char>(height & 0xFF);
        data[at + 8] = static_cast<char>(height >> 8);
        return data;
    };
    struct Case {
        const char* what;
        std::string data;
        const char* reason;  // null: the decoder's own words
    };
    const Case cases[] = {
        {"empty", "", nullptr},
        {"random bytes", qvtest::randomBytes(500, 7), "image format not recognised"},
        // Formats no picture comes in here go to no loader (the TGA loader allocates gigabytes
        // from an 18-byte header before it announces the size).
        {"a TGA picture", tga, "image format not recognised"},
        {"cut PNG", png.substr(0, png.size() / 2), "image data is truncated"},
        {"icon directory past the end", badIcon, nullptr},
        {"too many pixels a side", huge, "image too large"},
        // The BMP loader would allocate what these fields say (gigabytes) before it fails.
        {"BMP info header past the end", bmpWith(14, 0xE7E7E7E7u), "image data is truncated"},
        {"BMP pixel data past the end", bmpWith(10, 0xF0000000u), "image data is truncated"},
        {"BMP cut inside its headers", bmp.substr(0, 16), "image data is truncated"},
        {"BMP palette past the end", bmpWith(46, 0xFFFF00FFu), "image data is truncated"},
        // The BMP loader would fill rows of this width (seconds of work) before it fails.
        {"BMP too many pixels wide", bmpWith(18, 0x08000006u), "image too large"},
        {"BMP too many rows stored top-down", bmpWith(22, static_cast<std::uint32_t>(-8193)), "image too large"},
        // The GIF loader would make a canvas of the screen's size (gigabytes) before it fails.
        {"GIF screen too many pixels a side", gifScreen(35072, 20048), "image too large"},
        {"GIF screen too many pixels high", gifScreen(16, 8193), "image too large"},
        // The GIF loader decodes a frame of the descriptor's size whatever the screen (seconds).
        {"GIF frame too many pixels a side", gifFrame(18004, 14381), "image too large"},
        {"GIF frame too many pixels wide", gifFrame(kMaxPictureSide + 1, 1), "image too large"},
    };
    for (const auto& k : cases) {
        std::string error;
        EXPECT_EQ(DecodeString(k.data, 32, &error), nullptr) << k.what;
        EXPECT_FALSE(error.empty()) << k.what;
        if (k.reason) {
            EXPECT_EQ(error, k.reason) << k.what;
        }
    }
    ASSERT_TRUE(DecodeString(bmp)) << "the BMP the hostile ones were made from decodes";
    ASSERT_TRUE(DecodeString(gifScreen(4, 8192))) << "a GIF screen of the largest side decodes";
    const auto topDown = DecodeString(bmpWith(22, static_cast<std::uint32_t>(-4)));
    ASSERT_TRUE(topDown) << "a BMP stored top-down decodes";
    EXPECT_EQ(topDown->Height(), 4);
}

// Sets the big-endian 16-bit field at `at`.
void PutBe16(std::string& data, std::size_t at, std::uint32_t value) {
    data[at] = static_cast<char>((value >> 8) & 0xFF);
    data[at + 1] = static_cast<char>(value & 0xFF);
}

// A PNG whose IHDR (the first chunk, its CRC made good) announces width x height.
std::string PngAnnouncing(std::string png, std::uint32_t width, std::uint32_t height) {
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>((width >> (24 - 8 * i)) & 0xFF);
        png[20 + i] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t at = 12; at < 12 + 4 + 13; ++at) {
        crc ^= static_cast<unsigned char>(png[at]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    return png;
}

// The offset of a JPEG's baseline frame header (its FF C0 marker).
std::size_t FrameHeaderOf(const std::string& jpeg) {
    const std::size_t at = jpeg.find("\xFF\xC0", 2);
    EXPECT_NE(at, std::string::npos) << "no baseline frame header";
    return at;
}

// A JPEG whose frame header announces width x height.
std::string JpegAnnouncing(std::string jpeg, std::uint32_t width, std::uint32_t height) {
    const std::size_t frame = FrameHeaderOf(jpeg);
    if (frame == std::string::npos) return {};
    PutBe16(jpeg, frame + 5, height);
    PutBe16(jpeg, frame + 7, width);
    return jpeg;
}

// What came of decoding data in a process of its own whose address space is held to 2 GiB past
// what it holds before (see decode_probe.cpp): "decoded WxH" or "refused: why", and in *grewKb
// how far the decode grew its peak address space.
std::string DecodeInAProbe(const TempDir& dir, const std::string& data, std::uint64_t* grewKb) {
    qvtest::writeFile(dir / "picture", data);
    const auto r = runCommand({qvtest::testBinPath("gfx_decode_probe").string(), std::to_string(std::uint64_t{2} << 30),
                               (dir / "picture").string(), (dir / "warm.png").string(), (dir / "warm.jpg").string()});
    const std::size_t line = r.out.find('\n');
    if (r.exitCode != 0 || line == std::string::npos || r.out.compare(line + 1, 5, "grew ") != 0)
        return "the probe failed: " + r.out + r.err;
    *grewKb = std::stoull(r.out.substr(line + 6));
    return r.out.substr(0, line);
}

// Pictures past a bound are stopped by the reader without the memory a loader would take for
// them; at each bound, and as real encoders write them, they decode. The bounds: a side past
// kMaxPictureSide, read from the header (16,384 a side is 1 GiB of pixels); a surface past
// kMaxPictureHeld (8 Mi pixels), checked before it is made (a GIF's is its screen), and a
// decoder's own memory past kMaxDecoderMemory (a progressive JPEG's coefficients); the work of
// decoding past kMaxPictureWork, counted as the decoder runs (a progressive JPEG's scans each
// cost their blocks, the dearest data its coded bytes). Pictures of a few kilobytes that took
// seconds and hundreds of MiB (a 27 KB GIF and a 64-byte run-length BMP of 8,192 a side, a JPEG
// of 10 scans of 8,192 a side) are refused; a JPEG of 110 scans of under 100 bytes each costs its
// few blocks and decodes, as does one of 128 scans (kMaxJpegScans) of 2,048 a side, and one of a
// scan more is stopped at it; progressive JPEGs
// of the sides photographs and screens have, as libjpeg, Python's imaging library and
// ImageMagick write them, decode, up to 4,096 x 2,048. A refused picture's decode grows the
// address space by less than 8 MiB; the sanitizers' run-times reserve address space as they go,
// so their builds check only what came of each. A frame header hidden inside another segment is
// not taken for the frame's.
TEST(GfxImage, PicturesPastTheirBoundsAreStoppedWithoutTheMemory) {
    TempDir dir;
    const std::string png = Convert(dir, {"-size", "4x4", "xc:#336699"}, "warm.png");
    const std::string jpeg = Convert(dir, {"-size", "16x16", "xc:#00FF00", "-quality", "90"}, "warm.jpg");
    // A segment of the application's before the frame header, holding the bytes of a frame
    // header of 65,535 a side.
    std::string hidden = jpeg;
    hidden.insert(2, std::string("\xFF\xE5\x00\x0B\xFF\xC0\x00\x0B\x08\xFF\xFF\xFF\xFF", 13));
    const std::string tooLarge = "refused: image too large";
    const std::string memory = "refused: image takes too much memory to decode";
    const std::string work = "refused: image takes too much work to decode";
    const auto encoded = [&dir](const char* encoder, int width, int height, bool progressive) {
        return qvtest::EncodedJpeg(dir.path(), encoder, width, height, progressive);
    };
    const struct {
        const char* what;
        std::string data;
        std::string outcome;
        bool progressive = false;  // made by a real encoder, which must have written a progressive frame
    } cases[] = {
        {"PNG of 16,384 a side", PngAnnouncing(png, 16384, 16384), tooLarge},
        {"PNG of 65,535 a side", PngAnnouncing(png, 65535, 65535), tooLarge},
        {"PNG of one row too many", PngAnnouncing(png, 1, kMaxPictureSide + 1), tooLarge},
        {"JPEG of 16,384 a side", JpegAnnouncing(jpeg, 16384, 16384), tooLarge},
        {"JPEG of 65,535 a side", JpegAnnouncing(jpeg, 65535, 65535), tooLarge},
        {"JPEG of one column too many", JpegAnnouncing(jpeg, kMaxPictureSide + 1, 16), tooLarge},
        {"PNG at the side, wide", Convert(dir, {"-size", "8192x1", "xc:#000000"}, "wide.png"), "decoded 8192x1"},
        {"PNG at the side, high", Convert(dir, {"-size", "1x8192", "xc:#000000"}, "high.png"), "decoded 1x8192"},
        {"JPEG at the side", Convert(dir, {"-size", "8192x8", "xc:#00FF00", "-quality", "90"}, "wide.jpg"),
         "decoded 8192x8"},
        {"JPEG with a frame header inside another segment", hidden, "decoded 16x16"},
        {"GIF of 8,192 a side in 27 KB", qvtest::SolidGif(8192, 8192), memory},
        {"GIF of 2,048 x 4,096: its screen at the bound", qvtest::SolidGif(2048, 4096), "decoded 2048x4096"},
        {"GIF of one row more", qvtest::SolidGif(2048, 4097), memory},
        {"PNG of 4,096 a side", qvtest::SolidPng(4096, 4096), memory},
        {"PNG at the bound", qvtest::SolidPng(4096, 2048), "decoded 4096x2048"},
        {"PNG of one row more", qvtest::SolidPng(4096, 2049), memory},
        {"run-length BMP of 8,192 a side in 64 bytes", qvtest::RunLengthBmp(8192, 8192), memory},
        {"run-length BMP at the bound", qvtest::RunLengthBmp(4096, 2048), "decoded 4096x2048"},
        {"progressive JPEG of 8,192 a side, 10 scans", qvtest::ProgressiveJpeg(8192, 8192, 9), memory},
        {"progressive JPEG of 64 x 48, 110 scans", qvtest::ProgressiveJpeg(64, 48, 109), "decoded 64x48"},
        {"progressive JPEG of 2,048 a side, 128 scans (the most)", qvtest::ProgressiveJpeg(2048, 2048, 127),
         "decoded 2048x2048"},
        {"progressive JPEG of 2,048 a side, 129 scans", qvtest::ProgressiveJpeg(2048, 2048, 128),
         "refused: image has too many scans to decode"},
        {"progressive JPEG of 2,048 a side, 1,000 scans", qvtest::ProgressiveJpeg(2048, 2048, 999),
         "refused: image has too many scans to decode"},
        {"progressive CMYK JPEG as libjpeg writes it",
         Convert(dir, {"-size", "640x480", "plasma:fractal", "-colorspace", "CMYK", "-interlace", "JPEG"}, "cmyk.jpg"),
         "decoded 640x480", true},
        {"CMYK noise at quality 100 of 2,048 a side, progressive",
         Convert(dir, {"-seed", "7", "-size", "2048x2048", "xc:", "+noise", "Random", "-colorspace", "CMYK", "-quality",
                       "100", "-interlace", "JPEG"},
                 "noise.jpg"),
         work, true},
        {"progressive CMYK of 4,096 x 2,048 in 4:4:4: its coefficients (64 MiB) past the decoder's memory",
         Convert(dir, {"-size", "4096x2048", "xc:red", "-colorspace", "CMYK", "-interlace", "JPEG", "-sampling-factor", "1x1"},
                 "cmyk-large.jpg"),
         memory, true},
        {"the same of 4,096 x 1,536 (48 MiB)",
         Convert(dir, {"-size", "4096x1536", "xc:red", "-colorspace", "CMYK", "-interlace", "JPEG", "-sampling-factor", "1x1"},
                 "cmyk-within.jpg"),
         "decoded 4096x1536", true},
        {"1,280 x 720 by cjpeg, progressive", encoded("cjpeg", 1280, 720, true), "decoded 1280x720", true},
        {"1,024 a side by cjpeg, progressive", encoded("cjpeg", 1024, 1024, true), "decoded 1024x1024", true},
        {"1,920 x 1,080 by cjpeg, progressive", encoded("cjpeg", 1920, 1080, true), "decoded 1920x1080", true},
        {"1,920 x 1,080 by Python's imaging library, progressive", encoded("pil", 1920, 1080, true),
         "decoded 1920x1080", true},
        {"1,920 x 1,080 by ImageMagick, progressive", encoded("magick", 1920, 1080, true),
         "decoded 1920x1080", true},
        {"2,048 x 1,536 by cjpeg, progressive", encoded("cjpeg", 2048, 1536, true), "decoded 2048x1536", true},
        {"4,096 x 2,048 by cjpeg, progressive", encoded("cjpeg", 4096, 2048, true), "decoded 4096x2048", true},
        {"4,096 x 2,048 by cjpeg", encoded("cjpeg", 4096, 2048, false), "decoded 4096x2048"},
    };
    for (const auto& c : cases) {
        if (c.progressive) {
            EXPECT_NE(c.data.find("\xFF\xC2"), std::string::npos) << c.what << ": no progressive frame header";
        }
        std::uint64_t grewKb = 0;
        EXPECT_EQ(DecodeInAProbe(dir, c.data, &grewKb), c.outcome) << c.what;
        // A picture refused before its decode takes nothing; one stopped in its decode, no more
        // than its decoder's memory and a surface may hold.
        const std::uint64_t most = c.outcome == work ? (kMaxDecoderMemory + kMaxPictureHeld) / 1024 + kMostGrowthKb
                                                     : kMostGrowthKb;
        if (kGrowthTells && c.outcome.rfind("refused", 0) == 0) {
            EXPECT_LT(grewKb, most) << c.what << ": KiB of address space taken by the decode";
        }
    }
}

// A PNG's compressed text chunks and colour profiles are never inflated, let alone kept: a PNG of
// one pixel carrying four of 6 MiB each (within what libpng inflates by default; 24 KB of file)
// decodes without growing the process by their 24 MiB (kept, 100 text chunks of 7.9 MB took
// 815 MB).
TEST(GfxImage, TextAndColourProfilesOfAPngAreNeverInflated) {
    TempDir dir;
    Convert(dir, {"-size", "4x4", "xc:#336699"}, "warm.png");
    Convert(dir, {"-size", "16x16", "xc:#00FF00", "-quality", "90"}, "warm.jpg");
    for (const char* type : {"zTXt", "iTXt", "iCCP"}) {
        std::uint64_t grewKb = 0;
        EXPECT_EQ(DecodeInAProbe(dir, qvtest::CompressedChunkPng(4, 6 << 20, type), &grewKb), "decoded 1x1") << type;
        if (kGrowthTells) {
            EXPECT_LT(grewKb, kMostGrowthKb) << type << ": KiB of address space taken by the decode";
        }
    }
}

TEST(GfxImage, ImageCutAnywhereInItsPixelsCountsAsMissing) {
    // The loaders hand over a half-filled image when the data stops; none may be accepted.
    TempDir dir;
    const std::vector<std::string> noise = {"-seed", "7", "-size", "120x90", "plasma:fractal"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = noise;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"plain.png", noise},
        {"interlaced.png", with({"-interlace", "PNG"})},
        {"a.jpg", with({"-quality", "90"})},
        {"progressive.jpg", with({"-quality", "90", "-interlace", "JPEG"})},
        {"a.bmp", with({"-type", "TrueColor"})},
    };
    for (const auto& k : cases) {
        const std::string whole = Convert(dir, k.args, k.name);
        ASSERT_TRUE(DecodeString(whole)) << k.name;
        for (int percent : {20, 50, 80, 97}) {
            std::string error;
            EXPECT_EQ(DecodeString(whole.substr(0, whole.size() * percent / 100), 32, &error), nullptr)
                << k.name << " cut at " << percent << "%";
            EXPECT_FALSE(error.empty()) << k.name;
        }
    }
}

TEST(GfxImage, KeyedCopyMakesTheKeyColourTransparentAndIsCached) {
    Bitmap b(4, 1);
    {
        Canvas c(b);
        c.FillRect({0, 0, 2, 1}, 0xFFFF00FF);
        c.FillRect({2, 0, 4, 1}, 0xFF102030);
    }
    auto image = b.ToImage();
    const Image& keyed = image->KeyedCopy(0xFFFF00FF);
    EXPECT_EQ(keyed.PixelAt(0, 0), 0u);
    EXPECT_EQ(keyed.PixelAt(1, 0), 0u);
    EXPECT_EQ(keyed.PixelAt(3, 0), 0xFF102030u);
    EXPECT_EQ(&image->KeyedCopy(0x00FF00FF), &keyed) << "one copy per key colour, whatever its alpha";
    EXPECT_EQ(image->PixelAt(0, 0), 0xFFFF00FFu) << "the original stays";

    // Drawn over a background, the keyed pixels show what is under them.
    Bitmap target(4, 1);
    Canvas c(target);
    c.Clear(0xFF00FF00);
    c.DrawImage(keyed, 0, 0);
    EXPECT_EQ(target.PixelAt(0, 0), 0xFF00FF00u);
    EXPECT_EQ(target.PixelAt(3, 0), 0xFF102030u);
}

// A strip of four 10-pixel frames in four colours, as the skinned buttons use.
std::shared_ptr<Image> FourFrameStrip() {
    Bitmap b(40, 6);
    Canvas c(b);
    const Argb colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};
    for (int i = 0; i < 4; ++i) c.FillRect(Rect::FromXYWH(i * 10, 0, 10, 6), colours[i]);
    return b.ToImage();
}

TEST(GfxCanvas, SourceRectangleDrawsOneFrameWithoutBleeding) {
    auto strip = FourFrameStrip();
    const Argb colours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};
    for (int frame = 0; frame < 4; ++frame) {
        Bitmap target(30, 20);
        Canvas c(target);
        c.Clear(0xFF000000);
        c.DrawImage(*strip, Rect::FromXYWH(5, 5, 10, 6), Rect::FromXYWH(frame * 10, 0, 10, 6));
        EXPECT_EQ(target.PixelAt(5, 5), colours[frame]) << frame;
        EXPECT_EQ(target.PixelAt(14, 10), colours[frame]) << frame;
        EXPECT_EQ(target.PixelAt(15, 5), 0xFF000000u) << "nothing drawn right of the frame";
        EXPECT_EQ(target.PixelAt(4, 5), 0xFF000000u) << "nothing drawn left of the frame";
    }
    // Scaled into a larger rectangle, the frame's own colour fills it to the edges.
    Bitmap target(40, 40);
    Canvas c(target);
    c.DrawImage(*strip, Rect::FromXYWH(0, 0, 30, 30), Rect::FromXYWH(20, 0, 10, 6));
    EXPECT_EQ(target.PixelAt(0, 0), 0xFF0000FFu);
    EXPECT_EQ(target.PixelAt(29, 29), 0xFF0000FFu);
    EXPECT_EQ(target.PixelAt(30, 30), 0u);
}

TEST(GfxCanvas, BitmapLargerThanASurfaceDrawsNothingAndSpoilsNothing) {
    Bitmap target(20, 20);
    Canvas canvas(target);
    Bitmap small(4, 4);
    { Canvas(small).Clear(0xFF00FF00); }
    for (const Size huge : {Size{40000, 4}, Size{4, 40000}}) {
        Bitmap big(huge.cx, huge.cy);
        { Canvas(big).Clear(0xFFFF0000); }
        canvas.CopyBitmap(big, 0, 0);
        canvas.DrawSurface(big.Surface(), 0, 0);
    }
    // What is drawn after the oversized bitmap still lands.
    canvas.CopyBitmap(small, 10, 10);
    canvas.FillRect({0, 0, 2, 2}, 0xFF0000FF);
    EXPECT_EQ(target.PixelAt(11, 11), 0xFF00FF00u);
    EXPECT_EQ(target.PixelAt(1, 1), 0xFF0000FFu);
    EXPECT_EQ(target.PixelAt(5, 5), 0u);
}

TEST(GfxCanvas, FillsLinesAndOutlines) {
    Bitmap target(20, 20);
    Canvas c(target);
    c.DrawRect({2, 2, 12, 12}, 0xFFFF0000, 2);
    c.DrawLine({0, 15}, {19, 15}, 0xFF0000FF);
    EXPECT_EQ(target.PixelAt(2, 2), 0xFFFF0000u);
    EXPECT_EQ(target.PixelAt(3, 7), 0xFFFF0000u);
    EXPECT_EQ(target.PixelAt(4, 7), 0u) << "the outline is 2 pixels wide";
    EXPECT_EQ(target.PixelAt(11, 11), 0xFFFF0000u);
    EXPECT_EQ(target.PixelAt(12, 12), 0u) << "right and bottom edges are outside";
    EXPECT_EQ(target.PixelAt(10, 15), 0xFF0000FFu);
    EXPECT_EQ(target.PixelAt(10, 14), 0u);
    EXPECT_EQ(target.PixelAt(10, 16), 0u);
}

// Columns and rows that hold ink (any non-transparent pixel).
Rect InkBox(const Bitmap& b) {
    Rect box{b.Width(), b.Height(), -1, -1};
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            if (b.PixelAt(x, y) >> 24) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    return box;
}

TEST(GfxText, AlignmentPlacesTheTextInItsBox) {
    const Font font("DejaVu Sans", 14);
    const Rect box = Rect::FromXYWH(10, 10, 200, 40);
    struct Case {
        HAlign h;
        VAlign v;
    };
    for (const Case k : {Case{HAlign::Near, VAlign::Top}, Case{HAlign::Center, VAlign::Center},
                         Case{HAlign::Far, VAlign::Bottom}}) {
        Bitmap b(220, 60);
        Canvas c(b);
        TextFormat f;
        f.align = k.h;
        f.valign = k.v;
        c.DrawText("Hello", font, 0xFF000000, box, f);
        const Rect ink = InkBox(b);
        ASSERT_FALSE(ink.IsEmpty());
        if (k.h == HAlign::Near) { EXPECT_LE(ink.left, box.left + 3); }
        if (k.h == HAlign::Far) { EXPECT_GE(ink.right, box.right - 3); }
        if (k.h == HAlign::Center) {
            EXPECT_NEAR((ink.left + ink.right) / 2.0, (box.left + box.right) / 2.0, 3.0);
        }
        if (k.v == VAlign::Top) { EXPECT_LE(ink.top, box.top + 5); }
        if (k.v == VAlign::Bottom) { EXPECT_GE(ink.bottom, box.bottom - 6); }
        if (k.v == VAlign::Center) { EXPECT_NEAR((ink.top + ink.bottom) / 2.0, (box.top + box.bottom) / 2.0, 4.0); }
        EXPECT_GE(ink.left, box.left);
        EXPECT_LE(ink.right, box.right);
    }
}

TEST(GfxText, EllipsisKeepsTheTextInsideAndWrapMakesLines) {
    const Font font("DejaVu Sans", 12);
    const std::string text = "A rather long line of text that does not fit";
    const Size whole = MeasureText(text, font);
    TextFormat ellipsis;
    ellipsis.trim = Trim::EllipsisChar;
    const Size cut = MeasureText(text, font, 100, ellipsis);
    EXPECT_GT(whole.cx, 100);
    EXPECT_LE(cut.cx, 100);
    EXPECT_EQ(cut.cy, whole.cy) << "one line";
    TextFormat wrap;
    wrap.wrap = true;
    const Size wrapped = MeasureText(text, font, 100, wrap);
    EXPECT_LE(wrapped.cx, 100);
    EXPECT_GE(wrapped.cy, 3 * whole.cy);

    // Clipped to its box, nothing is drawn outside it.
    Bitmap b(300, 40);
    Canvas c(b);
    c.DrawText(text, font, 0xFF000000, Rect::FromXYWH(0, 0, 60, 40));
    EXPECT_LE(InkBox(b).right, 60);
}

TEST(GfxText, InvalidUtf8DrawsNothingAndDoesNotCrash) {
    Bitmap b(50, 20);
    Canvas c(b);
    c.DrawText(std::string("\xff\xfe bad", 6), Font(), 0xFF000000, Rect::FromXYWH(0, 0, 50, 20));
    EXPECT_TRUE(InkBox(b).IsEmpty());
}

TEST(GfxFonts, AliasesMakeTheSkinFamiliesInstalled) {
    ASSERT_TRUE(LoadFontAliases(qvtest::binPath("qv-fonts.conf").string()));
    struct Case {
        const char* family;
        bool installed;
        const char* resolved;  // nullptr: not checked
    };
    const Case cases[] = {
        {"MS Shell Dlg", true, "DejaVu Sans"},
        {"ms shell dlg", true, nullptr},
        {"Arial", true, "Liberation Sans"},
        {"MS UI Gothic", true, "IPAGothic"},
        {"DejaVu Sans", true, "DejaVu Sans"},
        {"No Such Family 1234", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(IsFontInstalled(k.family), k.installed) << k.family;
        if (k.resolved) { EXPECT_EQ(ResolveFontFamily(k.family), k.resolved) << k.family; }
    }
}

TEST(GfxFonts, JapaneseTextDrawsWithTheAliasedFamily) {
    ASSERT_TRUE(LoadFontAliases(qvtest::binPath("qv-fonts.conf").string()));
    Bitmap b(200, 40);
    Canvas c(b);
    const Size s = c.DrawText("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", Font("MS UI Gothic", 20), 0xFF000000,
                              Rect::FromXYWH(0, 0, 200, 40));
    EXPECT_GE(s.cx, 50) << "three full-width characters";
    EXPECT_FALSE(InkBox(b).IsEmpty());
    EXPECT_NEAR(Font::FromPoints("x", 8).PixelSize(), 10.667, 0.01);
}

TEST(GfxRegion, OpaqueRegionMergesEqualRows) {
    Bitmap b(10, 10);
    {
        Canvas c(b);
        c.Clear(0xFFFF00FF);
        c.FillRect({2, 2, 5, 6}, 0xFF000000);
        c.FillRect({7, 2, 9, 4}, 0xFF000000);
    }
    const std::vector<Rect> expected = {{2, 2, 5, 4}, {7, 2, 9, 4}, {2, 4, 5, 6}};
    EXPECT_EQ(OpaqueRegion(b.Surface(), 0xFFFF00FF), expected);
}

}  // namespace
}  // namespace qv::gfx
