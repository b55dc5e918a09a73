// The one reader of every picture the programs show (skins, dialogs, buttons, icons, the licence
// band): PNG, JPEG, GIF, BMP and ICO from memory into an Image. Pictures arrive by self-update,
// so what decoding one costs is the file's to choose; the reader counts what its decoder really
// does while it runs and stops it as soon as the caller's allowance is passed:
//   - work: the bytes read, inflated and entropy-decoded, the blocks of every scan at the price
//     of its coding, the LZW codes (clear codes at theirs), every read the decoder makes (each
//     extension block of a GIF among them), the pixels written, each at its measured price
//     (docs/window.md), in units of about a nanosecond of one core of the reference machine. It
//     is the first line, the same on every run, so an honest picture is drawn alike everywhere;
//   - time: the decoding thread's own processor time, read in the same callbacks: the bound no
//     price list can miss, set well above what the work allows;
//   - held: the bytes of the picture's surface, checked before it is made; a decoder's own
//     working memory is held to kMaxDecoderMemory apart.
// Data nothing draws is stepped over unread or unkept: a PNG's text chunks, colour profiles and
// every other ancillary chunk but its transparency, a JPEG's application segments and comments,
// a GIF's extensions (bar its transparency) and every frame after its first. Reading stops at the
// last row of the first frame: image data after it is never inflated or decoded. A header may
// refuse a picture at once (a side past kMaxPictureSide, a surface past the allowance), never
// admit one: only the counts of the decode itself do.
//
// libpng, libjpeg-turbo and giflib decode, called here with their own limits (chunk sizes, memory)
// and stopped by us from their read callbacks, row loops and progress monitor. BMP and bitmap
// icon entries go to gdk-pixbuf's loaders, which allocate and fill every pixel their header
// announces whatever the data: there the header's pixels are what decoding costs, charged before
// the loader runs. Any thread; nothing is shared between reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/window/gfx.h"

namespace qv::gfx {

// No side past this is decoded: the surfaces a window shows are at most 4,096 a side.
constexpr int kMaxPictureSide = 8192;
// No more data than this is read as one picture.
constexpr std::size_t kMaxPictureBytes = 64u << 20;
// The surface of one picture: 8 Mi pixels (3,840 x 2,160 fits, 4,096 x 2,048 too).
constexpr std::uint64_t kMaxPictureHeld = std::uint64_t{32} << 20;
// The work of one picture: a 3,840 x 2,160 photo, progressive as the common encoders write it,
// is about a fifth of it; noise at quality 100 of about 3 Mi pixels reaches it (docs/window.md).
constexpr std::uint64_t kMaxPictureWork = 350'000'000;
// Builds that instrument our own code or do not optimize it (the sanitizers', debug) run its
// loops over pixels and codes many times slower than the product, where the prices were
// measured: there the time is ten times as long, so that the work stays the first line as it is
// in the product.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr std::uint64_t kPictureTimeScale = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::uint64_t kPictureTimeScale = 10;
#else
constexpr std::uint64_t kPictureTimeScale = 1;
#endif
#else
constexpr std::uint64_t kPictureTimeScale = 1;
#endif
// The processor time of one picture: about three times what its work stands for, so that the
// counted work stops every picture whose decoding the prices follow even on a core a third as
// fast as the bench's quiet one (a machine loaded three times over makes each core so).
constexpr std::uint64_t kMaxPictureTimeNs = 1'000'000'000 * kPictureTimeScale;
// A decoder's own memory beside the surface: a progressive JPEG keeps its coefficients, two
// bytes a sample (3,840 x 2,160 in 4:4:4 takes 48 MiB).
constexpr std::uint64_t kMaxDecoderMemory = std::uint64_t{64} << 20;
// The scans of a JPEG: the common encoders write at most 18 (a progressive CMYK picture); each
// costs its set-up at least, and a decoder reads every one through.
constexpr int kMaxJpegScans = 128;

// A clock of processor time in nanoseconds, read from the decoder's callbacks; the reader's own
// is the decoding thread's (CLOCK_THREAD_CPUTIME_ID). Tests give theirs to stop a picture by time
// without waiting for it.
using PictureClock = std::function<std::uint64_t()>;

// What a read may spend: the rest of the budgets its caller keeps, at most one picture's.
struct PictureAllowance {
    std::uint64_t work = kMaxPictureWork;
    std::uint64_t held = kMaxPictureHeld;
    std::uint64_t timeNs = kMaxPictureTimeNs;
    PictureClock clock{};  // empty: the decoding thread's processor time
};

enum class PictureVerdict {
    kDecoded,    // image holds the whole picture
    kDamaged,    // empty, too long, not a format read here, cut, damaged, or a side past kMaxPictureSide
    kTooCostly,  // its decoding passed the allowance's work, time or held bytes (or kMaxJpegScans) and was stopped there
};

// Which bound stopped a picture too costly.
enum class PictureBound {
    kNone,   // not stopped for its cost
    kWork,   // the allowance's work
    kTime,   // the allowance's processor time
    kHeld,   // the allowance's held bytes: its surface was refused before it was made
    kScans,  // a JPEG's scans past kMaxJpegScans
};

struct PictureRead {
    PictureVerdict verdict = PictureVerdict::kDamaged;
    PictureBound bound = PictureBound::kNone;  // when too costly
    std::shared_ptr<Image> image;  // when decoded
    std::uint64_t work = 0;        // what the decoder did, decoded or stopped
    std::uint64_t held = 0;        // the surface's bytes, when decoded
    std::uint64_t timeNs = 0;      // the processor time the decoding took, decoded or stopped
    std::string error;             // unless decoded: why, in words
};

// Decodes the picture in data (the format sniffed from its bytes, never from a name). For ICO,
// the entry of iconSize pixels when the file has one, else the largest.
PictureRead ReadPicture(const void* data, std::size_t size, const PictureAllowance& allowance = {},
                        int iconSize = 32);

}  // namespace qv::gfx
