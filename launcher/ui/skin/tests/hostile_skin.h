// Skin archives made hostile for the tests and the bench: a shipped archive whose picture
// entries are pointed at one picture appended to it, so that a skin of fifty pictures of
// millions of pixels each stays as small as the one picture.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// The archive pak (its bytes) with picture appended and the entries named in entries (every
// entry whose name ends in ".png" when entries is empty) pointing at it. names, when given,
// receives the names of the entries changed, in the archive's order.
std::string PackWithPicture(const std::string& pak, const std::string& picture,
                            const std::vector<std::string>& entries = {}, std::vector<std::string>* names = nullptr);

}  // namespace qvtest

#include <filesystem>
#include <utility>

namespace qvtest {

// A skin: the shipped archive with some of its pictures made others, and what the launcher's
// start-up (and qvskin-render, which loads the skins in its order) makes of it: drawn, or
// refused with the skin loader's code and error path.
struct PictureSkin {
    std::string what;
    std::vector<std::pair<std::string, std::vector<std::string>>> pictures;  // a picture, and the entries made it
    std::string code{};  // empty: drawn
    std::string path{};
};

// The shipped archive pak made the skin.
std::string PackPictureSkin(const std::string& pak, const PictureSkin& skin);

// Skins whose pictures lie about what they cost: text chunks, a long comment, many frames, noise
// at quality 100 (pictures made by ImageMagick are left in dir). Each is drawn, or refused by
// name, within a second.
std::vector<PictureSkin> LyingPictureSkins(const std::filesystem::path& dir);

// Skins whose pictures' decoding once cost far more than it was charged (image data after the
// last row, clear codes, arithmetic-coded scans, empty extension records) and one whose
// background spends most of the skin's work within it: each is drawn, or refused naming the
// picture that spent the most.
std::vector<PictureSkin> CostlyPictureSkins();

// Skins of today's screens, with pictures as the common encoders write them: each is drawn.
std::vector<PictureSkin> HonestPictureSkins(const std::filesystem::path& dir);

}  // namespace qvtest
