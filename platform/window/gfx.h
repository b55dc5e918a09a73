// Drawing for the window layer: decoded images, off-screen bitmaps, fonts and a canvas that
// draws images, fills, lines and text. Everything draws through cairo; images are decoded from
// memory by the picture reader (picture_reader.h), text is laid out by pango and fonts are found
// through fontconfig.
// Nothing here needs a display, so the headless backend and the tests paint with it too.
//
// Colours are ARGB words (0xAARRGGBB). Where the launcher's records hold a COLORREF
// (0x00BBGGRR), ArgbFromColorref converts it. Images are kept premultiplied (cairo's own
// format); PixelAt undoes the premultiplication so probes compare plain colours.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/messages.h"

typedef struct _PangoFontDescription PangoFontDescription;

namespace qv::gfx {

using Argb = std::uint32_t;
using win::Point;
using win::Rect;
using win::Size;

constexpr Argb ArgbFromRgb(unsigned r, unsigned g, unsigned b, unsigned a = 0xFF) {
    return ((a & 0xFFu) << 24) | ((r & 0xFFu) << 16) | ((g & 0xFFu) << 8) | (b & 0xFFu);
}
// COLORREF 0x00BBGGRR -> opaque ARGB.
constexpr Argb ArgbFromColorref(std::uint32_t c) {
    return 0xFF000000u | ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}

// An image decoded into a cairo ARGB32 surface. Immutable once made, so one image may be drawn
// by several windows; the colour-keyed copy is made on first use and kept.
class Image {
public:
    // Decodes a picture within one picture's bounds (ReadPicture, picture_reader.h); null with
    // the reason in *error when it is not decoded.
    static std::shared_ptr<Image> Decode(const void* data, std::size_t size, std::string* error = nullptr,
                                         int iconSize = 32);
    static std::shared_ptr<Image> DecodeFile(const std::string& path, std::string* error = nullptr,
                                             int iconSize = 32);
    // Takes ownership of an ARGB32 image surface (one reference).
    static std::shared_ptr<Image> FromSurface(cairo_surface_t* surface);
    // A plain image of one colour, for tests and fallbacks.
    static std::shared_ptr<Image> Solid(int width, int height, Argb colour);

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    cairo_surface_t* Surface() const { return m_surface; }
    // Un-premultiplied ARGB of one pixel; 0 outside the image.
    Argb PixelAt(int x, int y) const;

    // A copy in which every opaque pixel whose RGB equals key's RGB is fully transparent.
    // Made once per key and cached; the reference stays valid as long as this image.
    const Image& KeyedCopy(Argb key) const;

    // Writes the image as PNG (tests and the demo look at it).
    bool SavePng(const std::string& path) const;

private:
    explicit Image(cairo_surface_t* surface);
    cairo_surface_t* m_surface;
    int m_width;
    int m_height;
    mutable std::mutex m_keyedMutex;
    mutable std::map<Argb, std::unique_ptr<Image>> m_keyed;
};

// An off-screen ARGB32 bitmap to paint into and copy from (the flicker-free paints).
class Bitmap {
public:
    Bitmap(int width, int height);  // transparent; sizes below 1 make a 1x1 bitmap
    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    cairo_surface_t* Surface() const { return m_surface; }
    Argb PixelAt(int x, int y) const;
    bool SavePng(const std::string& path) const;
    // A snapshot as an immutable image.
    std::shared_ptr<Image> ToImage() const;

private:
    cairo_surface_t* m_surface;
    int m_width;
    int m_height;
};

// A new transparent ARGB32 image surface (cairo's error surface when it cannot be made). A large
// one's pixels lie in memory the system may back with huge pages: each first touch of a 4 KiB page
// costs a fault, up to 35 us on a virtual machine that maps pages through its hypervisor (a
// 3,840 x 2,160 picture 0.3 s), one 2 MiB page a five-hundredth of that a byte.
cairo_surface_t* NewImageSurface(int width, int height);

// Un-premultiplied ARGB of a pixel of any ARGB32/RGB24 image surface; 0 outside.
Argb SurfacePixel(cairo_surface_t* surface, int x, int y);

// The rectangles (rows of runs, merged where rows repeat) of the pixels of surface that are
// NOT of the key colour (RGB compared, alpha ignored) and not fully transparent: the window
// shape a colour key leaves.
std::vector<Rect> OpaqueRegion(cairo_surface_t* surface, Argb key);

// Font style bits, as the skins number them.
enum FontStyle : unsigned {
    kRegular = 0,
    kBold = 1,
    kItalic = 2,
    kUnderline = 4,
    kStrikeout = 8,
};

// A font: a family with a size in pixels and style bits. Cheap to copy.
class Font {
public:
    Font();  // the desktop font: sans, 12 pixels
    // pixelSize: the em size in pixels.
    Font(std::string family, double pixelSize, unsigned style = kRegular);
    // Points at 96 dots per inch (8 points = 10.67 pixels), as dialogs size their fonts.
    static Font FromPoints(std::string family, double points, unsigned style = kRegular);
    // The desktop's default font, used where a skin names a family that is not installed.
    static Font Desktop();

    const std::string& Family() const { return m_family; }
    double PixelSize() const { return m_pixelSize; }
    unsigned Style() const { return m_style; }
    // The pango description (owned by the font).
    const PangoFontDescription* Description() const { return m_desc.get(); }

private:
    struct DescDeleter {
        void operator()(PangoFontDescription* d) const;
    };
    std::string m_family;
    double m_pixelSize;
    unsigned m_style;
    std::shared_ptr<PangoFontDescription> m_desc;
};

// Reads the alias file (fontconfig XML) into the process's font configuration, so "MS Shell
// Dlg" and the other families the skins name resolve to installed fonts. Call once before the
// first text is laid out (the programs do it at start). path empty: "qv-fonts.conf" beside the
// running program. False when the file cannot be read; fonts then fall back to fontconfig's
// own defaults.
bool LoadFontAliases(const std::string& path = {});
// True when fontconfig has a font of this family (compared without regard to case) or the
// family is one of the loaded aliases.
bool IsFontInstalled(std::string_view family);
// The family fontconfig picks for a name (after aliases), for notes and tests.
std::string ResolveFontFamily(std::string_view family);

enum class HAlign { Near, Center, Far };
enum class VAlign { Top, Center, Bottom };
enum class Trim {
    None,          // cut at the box edge
    Character,     // cut at a character
    Word,          // cut at a word
    EllipsisChar,  // "..." after the last character that fits
    EllipsisWord,  // "..." after the last word that fits
    EllipsisPath,  // "..." in the middle, both ends kept
};

struct TextFormat {
    HAlign align = HAlign::Near;
    VAlign valign = VAlign::Top;
    bool wrap = false;    // break lines at words to the box width
    Trim trim = Trim::None;
    bool clip = true;     // keep drawing inside the box
};

// Size of text laid out in font; maxWidth > 0 wraps (with format.wrap) or trims to it.
Size MeasureText(std::string_view utf8, const Font& font, int maxWidth = -1, const TextFormat& format = {});

// Draws onto a cairo context. All coordinates are pixels of the target; the canvas keeps no
// state of its own apart from a save/restore stack of clip and origin.
class Canvas {
public:
    explicit Canvas(cairo_t* cr);  // does not take the context
    explicit Canvas(Bitmap& bitmap);  // draws into the bitmap
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* Cairo() const { return m_cr; }

    void Save();
    void Restore();
    void ClipTo(const Rect& r);         // intersects the clip with r
    void ExcludeClip(const Rect& r);    // leaves r out of later drawing
    void Translate(int dx, int dy);

    void Clear(Argb colour);            // replaces every pixel in the clip (alpha included)
    void FillRect(const Rect& r, Argb colour);
    // Outline inside r, width pixels wide.
    void DrawRect(const Rect& r, Argb colour, int width = 1);
    // A line of width pixels between the pixel centres of the two end points.
    void DrawLine(Point from, Point to, Argb colour, int width = 1);

    // Image at its own size with its alpha.
    void DrawImage(const Image& image, int x, int y);
    // Whole image scaled into dst.
    void DrawImage(const Image& image, const Rect& dst);
    // The src part of the image scaled into dst (the four-frame strips draw one frame so).
    void DrawImage(const Image& image, const Rect& dst, const Rect& src);
    // Copies an off-screen bitmap at (x, y), replacing what is there (SRCCOPY).
    void CopyBitmap(const Bitmap& bitmap, int x, int y);
    // Draws a surface over what is there, with its alpha.
    void DrawSurface(cairo_surface_t* surface, int x, int y);

    // Text in box with the format; returns the size of the laid-out text.
    Size DrawText(std::string_view utf8, const Font& font, Argb colour, const Rect& box,
                  const TextFormat& format = {});

private:
    cairo_t* m_cr;
    bool m_own;
};

}  // namespace qv::gfx
