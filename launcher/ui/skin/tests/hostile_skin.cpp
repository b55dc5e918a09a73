/*
 * Makes altered skin archives in memory and lists the skins that the render tests draw from them.
 * PackWithPicture rewrites directory records so that the chosen entries share one appended
 * picture, and PackPictureSkin repeats that for each picture of a PictureSkin. The three list
 * functions pair such pictures with the expected outcome: a case that gives no code must be drawn,
 * the others must fail with exactly that code and path.
 */
#include "launcher/ui/skin/tests/hostile_skin.h"

#include <algorithm>
#include <cstdint>

#include "launcher/core/pack_archive.h"
#include "platform/window/tests/encoded_pictures.h"
#include "platform/window/tests/hostile_pictures.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace qvtest {

std::string PackWithPicture(const std::string& pakIn, const std::string& picture,
                            const std::vector<std::string>& entries, std::vector<std::string>* names) {
    std::string pak = pakIn;
    // Reads four bytes, lowest first: 10 02 00 00 in hex gives 0x210, or 528. The cast to unsigned
    // char keeps a byte above 0x7F from being sign-extended over the others.
    const auto le32 = [&pak](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(pak[at + i]);
        return v;
    };
    const auto put32 = [&pak](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) pak[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // Taken before anything is appended, so it is the offset where the picture will start. With an
    // archive of 1,000 bytes and a picture of 50, each chosen entry gets offset 1,000 and size 50,
    // and the result has 1,050 bytes.
    const std::uint32_t end = static_cast<std::uint32_t>(pak.size());
    const std::uint32_t count = le32(4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = qv::kPackHeaderSize + std::size_t{i} * qv::kPackEntrySize;
        std::string name;  // the archives' names are ASCII
        // A name is stored in units of two bytes and ends at a unit of zero; only the low byte of
        // each unit is kept.
        for (std::size_t unit = entry; pak[unit] != 0 || pak[unit + 1] != 0; unit += 2) name += pak[unit];
        // The ending is compared case-sensitively and needs at least one character before it;
        // names given in entries must match in full.
        const bool wanted = entries.empty()
                                ? name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0
                                : std::find(entries.begin(), entries.end(), name) != entries.end();
        if (!wanted) continue;
        // The record holds the data's offset at byte 520 and its size at byte 524. The entry's
        // former data stays in the archive, no longer referred to by this record.
        put32(entry + 520, end);
        put32(entry + 524, static_cast<std::uint32_t>(picture.size()));
        if (names) names->push_back(name);
    }
    return pak + picture;
}

}  // namespace qvtest

namespace qvtest {

namespace {

// These prefixes must spell the folders as the archive does, since a name that matches no entry is
// passed over without an error.
std::string Eng(const char* name) { return std::string("Skin\\default\\Eng\\") + name; }
std::string Logo(const char* name) { return std::string("Skin\\CompanyLogo\\0\\") + name; }
std::string SelfUpdate(const char* name) { return std::string("Skin\\SelfUpdate\\Eng\\") + name; }

// Noise at quality 100 as ImageMagick writes it (CMYK when asked): the dearest coded bytes a pixel.
std::string NoiseJpeg(const std::filesystem::path& dir, int side, bool cmyk) {
    const std::string out = (dir / ("noise-" + std::to_string(side) + (cmyk ? "-cmyk.jpg" : ".jpg"))).string();
    // The fixed seed asks for the same noise on each run, and the file name keeps the CMYK picture
    // apart from the plain one of the same side in dir.
    std::vector<std::string> argv = {"convert", "-seed", "7", "-size", std::to_string(side) + "x" + std::to_string(side),
                                     "xc:", "+noise", "Random"};
    // Added after the noise because ImageMagick applies its operators in the order given.
    if (cmyk) argv.insert(argv.end(), {"-colorspace", "CMYK"});
    argv.insert(argv.end(), {"-quality", "100", out});
    const auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A failed convert is recorded as a test failure, yet the caller still gets an empty picture
    // and goes on.
    return r.exitCode == 0 ? readFile(out) : std::string();
}

}  // namespace

std::string PackPictureSkin(const std::string& pak, const PictureSkin& skin) {
    std::string out = pak;
    // Each pass works on the archive the last one returned, so every picture is stored once
    // however many entries use it, and an entry listed under two pictures ends up with the later
    // one.
    for (const auto& [picture, entries] : skin.pictures) out = PackWithPicture(out, picture, entries);
    return out;
}

// The two refused skins name the main background although a later picture is the one that passes
// the budget. A path with "MainDlg_" before "PIX_" means the refusal comes while the dialog's
// controls are made, not while the skin loads; ExpectDrawnOrRefused picks the stage it looks for
// by that.
std::vector<PictureSkin> LyingPictureSkins(const std::filesystem::path& dir) {
    const std::string text = TextChunkPng(100, 7'900'000);
    const std::string cmyk = NoiseJpeg(dir, 2048, true);
    return {
        {"the main background a PNG of one pixel with 100 text chunks of 7.9 MB", {{text, {Eng("main_normal.png")}}}},
        {"five of the main dialog's pictures so",
         {{text, {Eng("main_normal.png"), Eng("main_mini.png"), Logo("post.png"), Logo("company.png"),
                  Eng("btn_start.png")}}}},
        {"the main background with 400 international text chunks",
         {{TextChunkPng(400, 7'900'000, true), {Eng("main_normal.png")}}}},
        {"the main background a GIF of one pixel after a comment of 16 MiB",
         {{CommentGif(std::size_t{16} << 20), {Eng("main_normal.png")}}}},
        {"the detail view's background a GIF of 10 frames of noise, 1,024 a side",
         {{NoiseGif(1024, 1024, 10), {Eng("detail_back.png")}}}},
        {"two backgrounds one-frame GIFs of noise, 2,048 x 1,900",
         {{NoiseGif(2048, 1900, 1), {Eng("main_normal.png"), Eng("main_mini.png")}}}},
        {"two backgrounds CMYK noise at quality 100, 2,048 a side: the second past the skin's work",
         {{cmyk, {Eng("main_normal.png"), Eng("main_mini.png")}}},
         "GMD",
         "PIX_main_normal.png"},
        {"the main background a JPEG of noise at quality 100, 2,048 a side, and a button of it: the button past the "
         "skin's work",
         {{NoiseJpeg(dir, 2048, false), {Eng("main_normal.png"), Eng("btn_start.png")}}},
         "FRB",
         "MainDlg_PIX_main_normal.png"},
    };
}

// At four bytes a pixel, 2,896 a side takes 33,547,264 bytes, just under the 32 MiB (33,554,432)
// allowed a surface, so these JPEGs are refused for their decoding work and not their size. In the
// last case the background itself fits the budget and a later picture fails, which is why the code
// differs while the path still names the background.
std::vector<PictureSkin> CostlyPictureSkins() {
    const std::string costlyJpeg = ArithmeticJpeg(2896, 2896, 200);
    return {
        {"the main background a PNG of one pixel, 4 GiB of image data after its row",
         {{TrailingDataPng(std::uint64_t{4} << 30), {Eng("main_normal.png")}}}},
        {"the main background a GIF of one pixel after 10 million clear codes",
         {{ClearCodeGif(10'000'000), {Eng("main_normal.png")}}},
         "GMD",
         "PIX_main_normal.png"},
        {"the main background an arithmetic-coded JPEG of 2,896 a side, its AC scan 200 times",
         {{costlyJpeg, {Eng("main_normal.png")}}},
         "GMD",
         "PIX_main_normal.png"},
        {"four pictures GIFs of one pixel after 22 million empty extension records: the self-update skin's post first",
         {{EmptyExtensionGif(22'000'000), {Eng("main_normal.png"), Eng("main_mini.png"), Logo("post.png"), Logo("company.png")}}},
         "GSU",
         "PIX_post.png"},
        {"the main background the same JPEG of 230 scans", {{ArithmeticJpeg(2896, 2896, 230), {Eng("main_normal.png")}}},
         "GMD",
         "PIX_main_normal.png"},
        {"the main background spends most of the skin's work: a later picture passes what it left",
         {{ArithmeticJpeg(2048, 2048, 14), {Eng("main_normal.png")}}},
         "GCD",
         "PIX_main_normal.png"},
    };
}

// No case here has a code, so a refusal of any of them fails the test. The largest, 3,840 x 2,160,
// takes 33,177,600 bytes at four a pixel and so stays within the surface bound. The last case
// gives one picture to both skins, so each has to load it.
std::vector<PictureSkin> HonestPictureSkins(const std::filesystem::path& dir) {
    const auto encoded = [&dir](const char* encoder, int width, int height, bool progressive) {
        return EncodedJpeg(dir, encoder, width, height, progressive);
    };
    return {
        {"the main background 3,840 x 2,160 as cjpeg writes it", {{encoded("cjpeg", 3840, 2160, false), {Eng("main_normal.png")}}}},
        {"the main background 3,840 x 2,160 progressive as ImageMagick writes it",
         {{encoded("magick", 3840, 2160, true), {Eng("main_normal.png")}}}},
        {"three photos progressive as ImageMagick writes them",
         {{encoded("magick", 1920, 1080, true), {Eng("main_normal.png")}},
          {encoded("magick", 1000, 600, true), {Eng("main_mini.png")}},
          {encoded("magick", 960, 720, true), {Logo("post.png")}}}},
        {"four backgrounds progressive 1,280 x 720 as Python's imaging library writes them",
         {{encoded("pil", 1280, 720, true),
           {Eng("main_normal.png"), Eng("main_mini.png"), Eng("detail_back.png"), Eng("setting_back.png")}}}},
        {"the self-update and the game skin with backgrounds progressive 1,920 x 1,080 as cjpeg writes them",
         {{encoded("cjpeg", 1920, 1080, true), {SelfUpdate("selfupdate_back.png"), Eng("main_normal.png")}}}},
    };
}

}  // namespace qvtest
