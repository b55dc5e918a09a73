#include "platform/window/gfx.h"

#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/text_codec.h"

namespace qv::gfx {

namespace {

std::uint32_t ReadLe16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t ReadLe32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A device-independent bitmap (a BMP after its file header, an icon's entry) whose palette (the
// colours-used count of 4-byte entries after the info header) does not fit its bytes: the BMP
// and icon loaders allocate and walk the palette the header announces.
bool DibPalettePastItsEnd(const unsigned char* dib, std::size_t bytes) {
    if (bytes < 36) return false;  // no count there
    const std::uint64_t info = ReadLe32(dib);
    if (info < 36) return false;
    return info + std::uint64_t{ReadLe32(dib + 32)} * 4 > bytes;
}

// An ICO file of several entries, reduced to the one entry of the wanted size (or the largest),
// so gdk-pixbuf decodes exactly that one. An entry whose data or bitmap palette lies past the
// data is passed over. Empty when the directory does not hold together.
std::string PickIconEntry(const unsigned char* data, std::size_t size, int want) {
    if (size < 6 || ReadLe16(data) != 0 || ReadLe16(data + 2) != 1) return {};
    std::size_t count = ReadLe16(data + 4);
    if (count == 0 || 6 + count * 16 > size) return {};
    std::size_t best = count;
    int bestSide = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = data + 6 + i * 16;
        int side = e[0] == 0 ? 256 : e[0];
        std::uint32_t bytes = ReadLe32(e + 8), offset = ReadLe32(e + 12);
        if (offset > size || bytes > size - offset || bytes == 0) continue;
        const unsigned char* image = data + offset;
        const bool png = bytes >= 8 && std::memcmp(image, kPngSignature, 8) == 0;
        if (!png && DibPalettePastItsEnd(image, bytes)) continue;
        if (side == want) {
            best = i;
            break;
        }
        if (side > bestSide) {
            bestSide = side;
            best = i;
        }
    }
    if (best == count) return {};
    const unsigned char* e = data + 6 + best * 16;
    std::uint32_t bytes = ReadLe32(e + 8), offset = ReadLe32(e + 12);
    std::string out(reinterpret_cast<const char*>(data), 6);
    out[4] = 1;
    out[5] = 0;
    std::string entry(reinterpret_cast<const char*>(e), 16);
    const std::uint32_t newOffset = 22;
    for (int k = 0; k < 4; ++k) entry[12 + k] = static_cast<char>((newOffset >> (8 * k)) & 0xFF);
    out += entry;
    out.append(reinterpret_cast<const char*>(data + offset), bytes);
    return out;
}

cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    const int dstStride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        const guchar* sp = src + static_cast<std::ptrdiff_t>(y) * srcStride;
        auto* dp = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstStride);
        for (int x = 0; x < w; ++x, sp += channels) {
            unsigned a = alpha ? sp[3] : 255;
            unsigned r = sp[0] * a / 255, g = sp[1] * a / 255, b = sp[2] * a / 255;
            dp[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// What the loader reported while it decoded: the announced size, and which rows it filled.
struct SizeGuard {
    bool tooLarge = false;
    std::vector<bool> rowsDone;
    // A loader hands over its image when the data ends, filled or not; every row must have
    // been decoded for the image to count as whole.
    bool Whole() const { return std::find(rowsDone.begin(), rowsDone.end(), false) == rowsDone.end(); }
};

void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer user) {
    auto* guard = static_cast<SizeGuard*>(user);
    if (width > Image::kMaxSide || height > Image::kMaxSide || width <= 0 || height <= 0) {
        guard->tooLarge = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
        return;
    }
    guard->rowsDone.assign(static_cast<std::size_t>(height), false);
}

uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Formats whose loaders fill the rows a cut file lacks (grey, or an earlier interlace pass)
// and still report every row: their files must reach their end marker. A PNG's chunks must
// lie whole in the data up to IEND; a JPEG must have its end-of-image marker after its first
// scan (a marker byte inside scan data is always stuffed, so the pair cannot occur there).
bool EndsBeforeItsEndMarker(const unsigned char* bytes, std::size_t size) {
    if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
        std::size_t at = 8;
        while (size - at >= 12) {
            const uint64_t length = BigEndian32(bytes + at);
            if (length > size - at - 12) return true;
            if (std::memcmp(bytes + at + 4, "IEND", 4) == 0) return false;
            at += 12 + static_cast<std::size_t>(length);
        }
        return true;
    }
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
        const unsigned char* end = bytes + size;
        static const unsigned char kScan[2] = {0xFF, 0xDA};
        static const unsigned char kEnd[2] = {0xFF, 0xD9};
        const unsigned char* scan = std::search(bytes, end, kScan, kScan + 2);
        return scan == end || std::search(scan, end, kEnd, kEnd + 2) == end;
    }
    return false;
}

// A BMP's loader sizes its first buffers from the info header's size, the palette's count and
// the pixel data's offset before it reports the image's size: all must lie within the data, so
// a header of a few bytes cannot make it allocate gigabytes.
bool BmpHeadersPastItsEnd(const unsigned char* bytes, std::size_t size) {
    if (size < 2 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    if (size < 18) return true;
    const std::uint64_t infoEnd = 14 + std::uint64_t{ReadLe32(bytes + 14)};
    const std::uint64_t pixels = ReadLe32(bytes + 10);
    return infoEnd > size || pixels > size || DibPalettePastItsEnd(bytes + 14, size - 14);
}

// What a picture's header says, read here before any loader sees the data. Every loader
// allocates from the sides: the GIF and BMP loaders before they announce them, the PNG and JPEG
// loaders after announcing them whatever smaller size they are then asked for (the PNG loader
// the whole picture, the JPEG loader an eighth a side at the least). So a side past kMaxSide is
// refused from these bytes alone, in one pass. The same pass counts what decoding holds and
// writes: the picture's pixels, and the passes the loader makes over them (Image::DecodeCost).
enum class HeaderSides {
    Fit,         // both sides within kMaxSide
    TooLarge,    // a side past it
    Unreadable,  // no size where the format keeps it (cut, or not this format)
};

struct HeaderFacts {
    HeaderSides sides = HeaderSides::Unreadable;
    std::uint64_t pixels = 0;  // held, and written by one pass: the picture's (a GIF's screen and first frame)
    unsigned scans = 1;        // a JPEG's scans as its decoder finds them, stopped past kMaxScans
};

HeaderSides JudgeSides(std::int64_t width, std::int64_t height) {
    const auto tooLarge = [](std::int64_t side) { return side > Image::kMaxSide || side < -Image::kMaxSide; };
    return tooLarge(width) || tooLarge(height) ? HeaderSides::TooLarge : HeaderSides::Fit;
}

// Sides judged, and the pixels they hold.
HeaderFacts Judged(std::int64_t width, std::int64_t height) {
    HeaderFacts facts;
    facts.sides = JudgeSides(width, height);
    if (facts.sides == HeaderSides::Fit)
        facts.pixels = static_cast<std::uint64_t>(width < 0 ? -width : width) *
                       static_cast<std::uint64_t>(height < 0 ? -height : height);
    return facts;
}

// A PNG's first chunk is its 13-byte IHDR; neither side may be 0.
HeaderFacts PngHeader(const unsigned char* bytes, std::size_t size) {
    if (size < 24 || BigEndian32(bytes + 8) != 13 || std::memcmp(bytes + 12, "IHDR", 4) != 0) return {};
    const std::uint32_t width = BigEndian32(bytes + 16), height = BigEndian32(bytes + 20);
    if (width == 0 || height == 0) return {};
    return Judged(width, height);
}

// A JPEG's sides are in its frame header (SOFn) and its passes in its scans (SOS), both found as
// its decoder finds them: marker by marker from the start of the image to its end (EOI), bytes
// between segments skipped, each segment's length taken from the data and kept within it, a
// scan's own bytes skipped to the next marker (its 0xFF bytes are stuffed with 0x00; restart
// markers have no segment). A scan or an end before any frame header leaves no size (the
// decoder refuses such a file too), as does a height of 0 (the decoder cannot read a later one).
// After the frame header the walk ends where the decoder must stop: at the end of the image, a
// second start of one, a segment that does not fit, or the data's end. The loader outputs the
// whole picture after every scan of a picture of several, so each scan is a pass.
HeaderFacts JpegHeader(const unsigned char* bytes, std::size_t size) {
    HeaderFacts facts;
    bool framed = false;
    unsigned scans = 0;
    std::size_t at = 2;  // past the start-of-image marker
    while (scans <= Image::kMaxScans) {
        while (at < size && bytes[at] != 0xFF) ++at;
        while (at < size && bytes[at] == 0xFF) ++at;  // fill bytes
        if (at >= size) break;
        const unsigned code = bytes[at++];
        if (code == 0x00) continue;                                     // a stuffed data byte
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;   // markers without a segment
        if (!framed && (code == 0xD8 || code == 0xD9 || code == 0xDA)) return {};
        if (code == 0xD8 || code == 0xD9) break;
        const std::size_t length = size - at < 2 ? 0 : (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        if (length < 2 || length > size - at) {
            if (!framed) return {};
            break;
        }
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame && framed) break;  // the decoder refuses a second frame header
        if (frame) {
            if (length < 7) return {};
            const std::uint32_t height = (std::uint32_t{bytes[at + 3]} << 8) | bytes[at + 4];
            const std::uint32_t width = (std::uint32_t{bytes[at + 5]} << 8) | bytes[at + 6];
            if (width == 0 || height == 0) return {};
            facts = Judged(width, height);
            if (facts.sides == HeaderSides::TooLarge) return facts;
            framed = true;
        }
        if (code == 0xDA) ++scans;
        at += length;
    }
    if (!framed) return {};
    facts.scans = std::max(scans, 1u);
    return facts;
}

// A GIF's logical screen is the canvas its loader makes, and every frame (image descriptor) a
// picture it decodes whole, whatever the screen: each is judged, the blocks walked from the
// screen descriptor as the loader walks them (bytes that start no block skipped, colour tables
// and sub-block chains stepped over by their sizes). The walk ends at the trailer or where the
// data does: frames the data does not hold are never decoded. The loader decodes the first frame
// beside the screen and copies it there (later frames are kept as they came), so both count.
HeaderFacts GifHeader(const unsigned char* bytes, std::size_t size) {
    if (size < 13) return {};
    HeaderFacts facts = Judged(ReadLe16(bytes + 6), ReadLe16(bytes + 8));
    if (facts.sides == HeaderSides::TooLarge) return facts;
    const auto colourTable = [](unsigned flags) -> std::size_t { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; };
    const auto skipSubBlocks = [bytes, size](std::size_t at) {
        while (at < size && bytes[at] != 0) at += 1 + std::size_t{bytes[at]};
        return at + 1;
    };
    bool first = true;
    std::size_t at = 13 + colourTable(bytes[10]);
    while (at < size) {
        const unsigned char block = bytes[at++];
        if (block == 0x3B) break;  // the trailer
        if (block == 0x21) {       // an extension: its label, then its sub-blocks
            at = skipSubBlocks(at + 1);
        } else if (block == 0x2C) {
            if (size - at < 9) break;
            const HeaderFacts frame = Judged(ReadLe16(bytes + at + 4), ReadLe16(bytes + at + 6));
            if (frame.sides == HeaderSides::TooLarge) return frame;
            if (first) facts.pixels += frame.pixels;
            first = false;
            at += 9 + colourTable(bytes[at + 8]);
            at = skipSubBlocks(at + 1);  // past the LZW code size, the frame's data
        }
    }
    return facts;
}

// What the header of the picture of the loader type (LoaderType's) in bytes says; for "ico",
// bytes is the one-entry icon PickIconEntry made, whose entry's data begins at byte 22: a PNG,
// or a bitmap whose height counts its mask's rows too. A BMP's height is negative for rows
// stored top-down.
HeaderFacts ReadHeader(const char* type, const unsigned char* bytes, std::size_t size) {
    if (std::strcmp(type, "png") == 0) return PngHeader(bytes, size);
    if (std::strcmp(type, "jpeg") == 0) return JpegHeader(bytes, size);
    if (std::strcmp(type, "gif") == 0) return GifHeader(bytes, size);
    if (std::strcmp(type, "bmp") == 0) {
        if (size < 26) return {};
        if (ReadLe32(bytes + 14) == 12) return Judged(ReadLe16(bytes + 18), ReadLe16(bytes + 20));
        return Judged(static_cast<std::int32_t>(ReadLe32(bytes + 18)), static_cast<std::int32_t>(ReadLe32(bytes + 22)));
    }
    if (std::strcmp(type, "ico") == 0) {
        constexpr std::size_t kEntryData = 22;
        if (size < kEntryData + 12) return {};
        const unsigned char* entry = bytes + kEntryData;
        const std::size_t entrySize = size - kEntryData;
        if (entrySize >= 8 && std::memcmp(entry, kPngSignature, 8) == 0) return PngHeader(entry, entrySize);
        if (ReadLe32(entry) == 12) return Judged(ReadLe16(entry + 4), ReadLe16(entry + 6) / 2);
        return Judged(static_cast<std::int32_t>(ReadLe32(entry + 4)),
                      static_cast<std::int32_t>(ReadLe32(entry + 8)) / 2);
    }
    return {};
}

// The loader of the formats pictures come in here, chosen from the data's first bytes; null for
// anything else. Only these loaders see data from outside: the other formats gdk-pixbuf knows
// (TGA, TIFF, XPM, SVG...) never held a picture here, and some of their loaders allocate what a
// header says before they announce the image's size (gigabytes from a TGA header of 18 bytes).
const char* LoaderType(const unsigned char* bytes, std::size_t size) {
    if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) return "png";
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return "jpeg";
    if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) return "gif";
    if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return "bmp";
    if (size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) return "ico";
    return nullptr;
}

void OnAreaUpdated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer user) {
    auto& rows = static_cast<SizeGuard*>(user)->rowsDone;
    const gint end = std::min<gint>(y + height, static_cast<gint>(rows.size()));
    for (gint row = std::max<gint>(y, 0); row < end; ++row) rows[static_cast<std::size_t>(row)] = true;
}

void SetSource(cairo_t* cr, Argb c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0);
}

}  // namespace

Argb SurfacePixel(cairo_surface_t* surface, int x, int y) {
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return 0;
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x];
    if (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24) return p | 0xFF000000u;
    unsigned a = p >> 24;
    if (a == 0) return 0;
    if (a == 255) return p;
    auto un = [a](unsigned v) { return std::min(255u, (v * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}

std::vector<Rect> OpaqueRegion(cairo_surface_t* surface, Argb key) {
    std::vector<Rect> out;
    if (!surface) return out;
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    std::vector<Rect> previous;  // runs of the previous row band, extended downwards when equal
    for (int y = 0; y < h; ++y) {
        std::vector<Rect> runs;
        int x = 0;
        while (x < w) {
            auto opaque = [&](int px) {
                Argb p = SurfacePixel(surface, px, y);
                return (p >> 24) != 0 && (p & 0xFFFFFF) != (key & 0xFFFFFF);
            };
            while (x < w && !opaque(x)) ++x;
            int start = x;
            while (x < w && opaque(x)) ++x;
            if (x > start) runs.push_back({start, y, x, y + 1});
        }
        bool same = runs.size() == previous.size();
        for (std::size_t i = 0; same && i < runs.size(); ++i)
            same = runs[i].left == previous[i].left && runs[i].right == previous[i].right;
        if (same) {
            for (auto& r : previous) r.bottom = y + 1;
        } else {
            out.insert(out.end(), previous.begin(), previous.end());
            previous = std::move(runs);
        }
    }
    out.insert(out.end(), previous.begin(), previous.end());
    return out;
}

// ---- Image ----

Image::Image(cairo_surface_t* surface)
    : m_surface(surface),
      m_width(cairo_image_surface_get_width(surface)),
      m_height(cairo_image_surface_get_height(surface)) {}

Image::~Image() { cairo_surface_destroy(m_surface); }

std::shared_ptr<Image> Image::FromSurface(cairo_surface_t* surface) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (surface) cairo_surface_destroy(surface);
        return nullptr;
    }
    return std::shared_ptr<Image>(new Image(surface));
}

std::shared_ptr<Image> Image::Solid(int width, int height, Argb colour) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width), std::max(1, height));
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    SetSource(cr, colour);
    cairo_paint(cr);
    cairo_destroy(cr);
    return FromSurface(s);
}

namespace {

// The checks made before any loader sees the data, in the order Decode makes them; type gets the
// loader's type and, for an icon, icon the one-entry icon the loader is handed.
Image::DecodeCost JudgeBeforeLoading(const void* data, std::size_t size, int iconSize, const char*& type,
                                     std::string& icon) {
    Image::DecodeCost cost;
    const auto refuse = [&cost](const char* why, Image::DecodeVerdict verdict = Image::DecodeVerdict::Refused) {
        cost.verdict = verdict;
        cost.error = why;
        return cost;
    };
    if (!data || size == 0) return refuse("empty image data");
    if (size > Image::kMaxBytes) return refuse("image data too large");
    const auto* bytes = static_cast<const unsigned char*>(data);
    type = LoaderType(bytes, size);
    if (type == nullptr) return refuse("image format not recognised");
    if (std::strcmp(type, "ico") == 0) {
        icon = PickIconEntry(bytes, size, iconSize);
        if (icon.empty()) return refuse("icon directory is damaged");
        bytes = reinterpret_cast<const unsigned char*>(icon.data());
        size = icon.size();
    }
    if (EndsBeforeItsEndMarker(bytes, size) || BmpHeadersPastItsEnd(bytes, size))
        return refuse("image data is truncated");
    const HeaderFacts header = ReadHeader(type, bytes, size);
    switch (header.sides) {
        case HeaderSides::Fit: break;
        case HeaderSides::TooLarge: return refuse("image too large");
        case HeaderSides::Unreadable: return refuse("image header is damaged");
    }
    if (header.scans > Image::kMaxScans) return refuse("image has too many scans", Image::DecodeVerdict::TooMuchWork);
    if (header.pixels > Image::kMaxDecodedPixels)
        return refuse("image has too many pixels to decode", Image::DecodeVerdict::TooMuchWork);
    if (header.pixels * header.scans > Image::kMaxDecodeWork)
        return refuse("image takes too much work to decode", Image::DecodeVerdict::TooMuchWork);
    cost.pixels = header.pixels;
    cost.work = header.pixels * header.scans;
    cost.verdict = Image::DecodeVerdict::Fits;
    return cost;
}

}  // namespace

Image::DecodeCost Image::Cost(const void* data, std::size_t size, int iconSize) {
    const char* type = nullptr;
    std::string icon;
    return JudgeBeforeLoading(data, size, iconSize, type, icon);
}

std::shared_ptr<Image> Image::Decode(const void* data, std::size_t size, std::string* error, int iconSize) {
    auto fail = [error](const std::string& why) -> std::shared_ptr<Image> {
        if (error) *error = why;
        return nullptr;
    };
    const char* type = nullptr;
    std::string icon;
    const DecodeCost cost = JudgeBeforeLoading(data, size, iconSize, type, icon);
    if (cost.verdict != DecodeVerdict::Fits) return fail(cost.error);
    const auto* bytes = icon.empty() ? static_cast<const unsigned char*>(data)
                                     : reinterpret_cast<const unsigned char*>(icon.data());
    if (!icon.empty()) size = icon.size();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (loader == nullptr) return fail(std::string("no ") + type + " loader installed");
    SizeGuard guard;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &guard);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnAreaUpdated), &guard);
    GError* gerr = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes, size, &gerr);
    ok = gdk_pixbuf_loader_close(loader, ok ? &gerr : nullptr) && ok;
    std::string why = gerr ? gerr->message : "image format not recognised";
    if (gerr) g_error_free(gerr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::shared_ptr<Image> image;
    // GIF's own loader refuses a cut file, and a first frame may cover only part of its canvas.
    const bool rowsTell = std::strcmp(type, "gif") != 0;
    if (guard.tooLarge) {
        why = "image too large";
    } else if (pixbuf && rowsTell && !guard.Whole()) {
        why = "image data is truncated";
    } else if (pixbuf) {
        image = FromSurface(SurfaceFromPixbuf(pixbuf));
        if (!image) why = "out of memory for the image";
    }
    g_object_unref(loader);
    if (!image) return fail(why);
    return image;
}

std::shared_ptr<Image> Image::DecodeFile(const std::string& path, std::string* error, int iconSize) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return nullptr;
    }
    std::string data;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        if (data.size() > kMaxBytes) {
            if (error) *error = "image file too large";
            return nullptr;
        }
    }
    return Decode(data.data(), data.size(), error, iconSize);
}

Argb Image::PixelAt(int x, int y) const { return SurfacePixel(m_surface, x, y); }

const Image& Image::KeyedCopy(Argb key) const {
    std::lock_guard<std::mutex> lock(m_keyedMutex);
    auto& slot = m_keyed[key & 0xFFFFFF];
    if (!slot) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_width, m_height);
        cairo_surface_flush(m_surface);
        cairo_surface_flush(s);
        const unsigned char* src = cairo_image_surface_get_data(m_surface);
        unsigned char* dst = cairo_image_surface_get_data(s);
        const int ss = cairo_image_surface_get_stride(m_surface), ds = cairo_image_surface_get_stride(s);
        for (int y = 0; y < m_height; ++y) {
            const auto* sp = reinterpret_cast<const std::uint32_t*>(src + static_cast<std::ptrdiff_t>(y) * ss);
            auto* dp = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * ds);
            for (int x = 0; x < m_width; ++x)
                dp[x] = ((sp[x] >> 24) == 0xFF && (sp[x] & 0xFFFFFF) == (key & 0xFFFFFF)) ? 0u : sp[x];
        }
        cairo_surface_mark_dirty(s);
        slot.reset(new Image(s));
    }
    return *slot;
}

bool Image::SavePng(const std::string& path) const {
    return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// ---- Bitmap ----

Bitmap::Bitmap(int width, int height)
    : m_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width), std::max(1, height))),
      m_width(std::max(1, width)),
      m_height(std::max(1, height)) {}

Bitmap::~Bitmap() { cairo_surface_destroy(m_surface); }

Argb Bitmap::PixelAt(int x, int y) const { return SurfacePixel(m_surface, x, y); }

bool Bitmap::SavePng(const std::string& path) const {
    return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

std::shared_ptr<Image> Bitmap::ToImage() const {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, m_width, m_height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_surface(cr, m_surface, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    return Image::FromSurface(s);
}

// ---- Fonts ----

namespace {

std::mutex g_fontMutex;
std::set<std::string> g_aliases;  // folded family names the alias file defines

std::string Fold(std::string_view s) { return FoldCaseUtf8(s); }

std::string ProgramFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The <family> names directly inside each <alias> of the file.
void CollectAliases(const std::string& xml) {
    std::size_t pos = 0;
    while ((pos = xml.find("<alias", pos)) != std::string::npos) {
        std::size_t f = xml.find("<family>", pos);
        std::size_t end = xml.find("</alias>", pos);
        if (f == std::string::npos || end == std::string::npos || f > end) {
            pos += 6;
            continue;
        }
        f += 8;
        std::size_t close = xml.find("</family>", f);
        if (close != std::string::npos && close < end) g_aliases.insert(Fold(xml.substr(f, close - f)));
        pos = end;
    }
}

}  // namespace

bool LoadFontAliases(const std::string& pathIn) {
    std::string path = pathIn.empty() ? ProgramFolder() + "/qv-fonts.conf" : pathIn;
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::lock_guard<std::mutex> lock(g_fontMutex);
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return false;
    if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(path.c_str()), FcTrue)) {
        FcConfigDestroy(config);
        return false;
    }
    FcConfigSetCurrent(config);  // the current configuration keeps its own reference
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    FcConfigDestroy(config);
    CollectAliases(ss.str());
    return true;
}

bool IsFontInstalled(std::string_view family) {
    if (family.empty()) return false;
    std::string folded = Fold(family);
    {
        std::lock_guard<std::mutex> lock(g_fontMutex);
        if (g_aliases.count(folded)) return true;
    }
    std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, os);
    bool found = set && set->nfont > 0;
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pattern);
    return found;
}

std::string ResolveFontFamily(std::string_view family) {
    std::string name(family);
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(""));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string out;
    FcChar8* got = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &got) == FcResultMatch) out = reinterpret_cast<char*>(got);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return out;
}

void Font::DescDeleter::operator()(PangoFontDescription* d) const { pango_font_description_free(d); }

Font::Font() : Font("Sans", 12, kRegular) {}

Font::Font(std::string family, double pixelSize, unsigned style)
    : m_family(std::move(family)), m_pixelSize(pixelSize > 0 ? pixelSize : 12), m_style(style) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, m_family.empty() ? "Sans" : m_family.c_str());
    pango_font_description_set_absolute_size(d, m_pixelSize * PANGO_SCALE);
    pango_font_description_set_weight(d, (style & kBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, (style & kItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    m_desc.reset(d, DescDeleter());
}

Font Font::FromPoints(std::string family, double points, unsigned style) {
    return Font(std::move(family), points * 96.0 / 72.0, style);
}

Font Font::Desktop() { return Font("Sans", 12, kRegular); }

// ---- Text ----

namespace {

PangoLayout* MakeLayout(cairo_t* cr, std::string_view text, const Font& font, int width, int height,
                        const TextFormat& f) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // Invalid UTF-8 from outside never reaches pango (it would warn and draw nothing).
    std::string valid = IsValidUtf8(text) ? std::string(text) : std::string();
    pango_layout_set_text(layout, valid.data(), static_cast<int>(valid.size()));
    pango_layout_set_font_description(layout, font.Description());
    if (font.Style() & (kUnderline | kStrikeout)) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (font.Style() & kUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.Style() & kStrikeout) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_alignment(layout, f.align == HAlign::Center ? PANGO_ALIGN_CENTER
                                           : f.align == HAlign::Far  ? PANGO_ALIGN_RIGHT
                                                                     : PANGO_ALIGN_LEFT);
        if (f.wrap) {
            pango_layout_set_wrap(layout, f.trim == Trim::Character ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
            if (height > 0) pango_layout_set_height(layout, height * PANGO_SCALE);
        }
        switch (f.trim) {
            case Trim::EllipsisChar:
            case Trim::EllipsisWord: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END); break;
            case Trim::EllipsisPath: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE); break;
            default:
                if (!f.wrap) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
                break;
        }
        if (!f.wrap && f.trim == Trim::None) pango_layout_set_width(layout, -1);
    }
    return layout;
}

}  // namespace

Size MeasureText(std::string_view utf8, const Font& font, int maxWidth, const TextFormat& format) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    PangoLayout* layout = MakeLayout(cr, utf8, font, maxWidth, -1, format);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return {w, h};
}

// ---- Canvas ----

Canvas::Canvas(cairo_t* cr) : m_cr(cr), m_own(false) { cairo_save(m_cr); }

Canvas::Canvas(Bitmap& bitmap) : m_cr(cairo_create(bitmap.Surface())), m_own(true) { cairo_save(m_cr); }

Canvas::~Canvas() {
    cairo_restore(m_cr);
    if (m_own) cairo_destroy(m_cr);
}

void Canvas::Save() { cairo_save(m_cr); }
void Canvas::Restore() { cairo_restore(m_cr); }

void Canvas::ClipTo(const Rect& r) {
    cairo_rectangle(m_cr, r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height()));
    cairo_clip(m_cr);
}

void Canvas::ExcludeClip(const Rect& r) {
    double x1, y1, x2, y2;
    cairo_clip_extents(m_cr, &x1, &y1, &x2, &y2);
    cairo_set_fill_rule(m_cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(m_cr, x1, y1, x2 - x1, y2 - y1);
    cairo_rectangle(m_cr, r.left, r.top, r.Width(), r.Height());
    cairo_clip(m_cr);
    cairo_set_fill_rule(m_cr, CAIRO_FILL_RULE_WINDING);
}

void Canvas::Translate(int dx, int dy) { cairo_translate(m_cr, dx, dy); }

void Canvas::Clear(Argb colour) {
    cairo_save(m_cr);
    cairo_set_operator(m_cr, CAIRO_OPERATOR_SOURCE);
    SetSource(m_cr, colour);
    cairo_paint(m_cr);
    cairo_restore(m_cr);
}

void Canvas::FillRect(const Rect& r, Argb colour) {
    if (r.IsEmpty()) return;
    SetSource(m_cr, colour);
    cairo_rectangle(m_cr, r.left, r.top, r.Width(), r.Height());
    cairo_fill(m_cr);
}

void Canvas::DrawRect(const Rect& r, Argb colour, int width) {
    if (r.IsEmpty() || width <= 0) return;
    FillRect({r.left, r.top, r.right, std::min(r.bottom, r.top + width)}, colour);
    FillRect({r.left, std::max(r.top, r.bottom - width), r.right, r.bottom}, colour);
    FillRect({r.left, r.top + width, std::min(r.right, r.left + width), r.bottom - width}, colour);
    FillRect({std::max(r.left, r.right - width), r.top + width, r.right, r.bottom - width}, colour);
}

void Canvas::DrawLine(Point from, Point to, Argb colour, int width) {
    if (width <= 0) return;
    SetSource(m_cr, colour);
    cairo_set_line_width(m_cr, width);
    cairo_set_line_cap(m_cr, CAIRO_LINE_CAP_SQUARE);
    const double off = (width % 2) ? 0.5 : 0.0;
    cairo_move_to(m_cr, from.x + off, from.y + off);
    cairo_line_to(m_cr, to.x + off, to.y + off);
    cairo_stroke(m_cr);
}

void Canvas::DrawImage(const Image& image, int x, int y) {
    cairo_set_source_surface(m_cr, image.Surface(), x, y);
    cairo_rectangle(m_cr, x, y, image.Width(), image.Height());
    cairo_fill(m_cr);
}

void Canvas::DrawImage(const Image& image, const Rect& dst) {
    DrawImage(image, dst, Rect{0, 0, image.Width(), image.Height()});
}

void Canvas::DrawImage(const Image& image, const Rect& dst, const Rect& srcIn) {
    Rect src = srcIn.Intersect({0, 0, image.Width(), image.Height()});
    if (dst.IsEmpty() || src.IsEmpty()) return;
    // The source part as a surface of its own, so scaling pads with its own edge pixels and never
    // samples the neighbouring frame of a strip.
    cairo_surface_t* part = cairo_surface_create_for_rectangle(image.Surface(), src.left, src.top, src.Width(), src.Height());
    cairo_save(m_cr);
    cairo_rectangle(m_cr, dst.left, dst.top, dst.Width(), dst.Height());
    cairo_clip(m_cr);
    cairo_translate(m_cr, dst.left, dst.top);
    const double sx = static_cast<double>(dst.Width()) / src.Width();
    const double sy = static_cast<double>(dst.Height()) / src.Height();
    cairo_scale(m_cr, sx, sy);
    cairo_set_source_surface(m_cr, part, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(m_cr), CAIRO_EXTEND_PAD);
    if (sx == 1.0 && sy == 1.0) cairo_pattern_set_filter(cairo_get_source(m_cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(m_cr, 0, 0, src.Width(), src.Height());
    cairo_fill(m_cr);
    cairo_restore(m_cr);
    cairo_surface_destroy(part);
}

void Canvas::CopyBitmap(const Bitmap& bitmap, int x, int y) {
    // A bitmap larger than a surface may be is cairo's error object; taking it as a source
    // would put this canvas into error too, and everything drawn after it would be lost.
    if (cairo_surface_status(bitmap.Surface()) != CAIRO_STATUS_SUCCESS) return;
    cairo_save(m_cr);
    cairo_set_operator(m_cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(m_cr, bitmap.Surface(), x, y);
    cairo_rectangle(m_cr, x, y, bitmap.Width(), bitmap.Height());
    cairo_fill(m_cr);
    cairo_restore(m_cr);
}

void Canvas::DrawSurface(cairo_surface_t* surface, int x, int y) {
    if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return;
    cairo_set_source_surface(m_cr, surface, x, y);
    cairo_paint(m_cr);
}

Size Canvas::DrawText(std::string_view utf8, const Font& font, Argb colour, const Rect& box, const TextFormat& f) {
    cairo_save(m_cr);
    if (f.clip) {
        cairo_rectangle(m_cr, box.left, box.top, std::max(0, box.Width()), std::max(0, box.Height()));
        cairo_clip(m_cr);
    }
    PangoLayout* layout = MakeLayout(m_cr, utf8, font, box.Width(), box.Height(), f);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    int x = box.left;
    if (pango_layout_get_width(layout) < 0) {  // no box width given to pango: align by hand
        if (f.align == HAlign::Center) x = box.left + (box.Width() - w) / 2;
        if (f.align == HAlign::Far) x = box.right - w;
    }
    int y = box.top;
    if (f.valign == VAlign::Center) y = box.top + (box.Height() - h) / 2;
    if (f.valign == VAlign::Bottom) y = box.bottom - h;
    SetSource(m_cr, colour);
    cairo_move_to(m_cr, x, y);
    pango_cairo_show_layout(m_cr, layout);
    g_object_unref(layout);
    cairo_restore(m_cr);
    return {w, h};
}

}  // namespace qv::gfx
