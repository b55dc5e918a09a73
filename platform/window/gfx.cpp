/*
 * Paints images, shapes and text through cairo, with pango for layout and fontconfig for font
 * lookup. Pictures become Image or Bitmap objects that each own one cairo surface; a Canvas wraps
 * a cairo context, draws onto its target and puts the context's state back when it is destroyed.
 * Text for both measuring and drawing goes through MakeLayout, so the two agree on fonts, wrapping
 * and trimming. LoadFontAliases swaps the process's font configuration, so it has to run before
 * text is laid out or families are looked up. The alias set is shared state under one mutex, and
 * each Image guards its cache of keyed copies with its own.
 */
#include "platform/window/gfx.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/text_codec.h"
#include "platform/window/picture_reader.h"

namespace qv::gfx {

namespace {

// The colour goes in with its alpha not multiplied in, because cairo premultiplies a source colour
// by itself.
void SetSource(cairo_t* cr, Argb c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0);
}

// What a huge-page surface's memory is, kept with the surface and unmapped with it.
struct Mapping {
    void* at;
    // The length rounded up to whole huge pages, not the pixel size, since munmap must give back
    // the entire mapping.
    std::size_t bytes;
};
// Only the address of this object matters: cairo tells user data entries apart by the key's
// pointer.
const cairo_user_data_key_t kMappingKey{};

// Cairo calls this when the surface's last reference goes; NewImageSurface calls it directly when
// the surface never took charge of the mapping.
void Unmap(void* data) {
    auto* mapping = static_cast<Mapping*>(data);
    ::munmap(mapping->at, mapping->bytes);
    delete mapping;
}

}  // namespace

// Both ways of getting memory give zeroed pixels, which is transparent in ARGB32. A failure of the
// mapping falls back to cairo's own allocation, so the caller always gets a surface to check and
// destroy.
cairo_surface_t* NewImageSurface(int width, int height) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // The stride is negative when cairo cannot handle the width. Such a size counts as 0 bytes
    // here and goes to cairo_image_surface_create, which answers with its error surface.
    const std::size_t bytes = stride > 0 && height > 0 ? std::size_t(stride) * std::size_t(height) : 0;
    if (bytes < kHugePage) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Rounds up to whole 2 MiB pages: 3,840 x 2,160 needs 33,177,600 bytes, about 15.8 pages, so
    // 16 pages or 33,554,432 bytes are mapped.
    const std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    ::madvise(at, mapped, MADV_HUGEPAGE);  // a hint: without huge pages the memory works the same
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(static_cast<unsigned char*>(at), CAIRO_FORMAT_ARGB32, width, height, stride);
    auto* mapping = new Mapping{at, mapped};
    // The status is tested first, so user data is attached only to a good surface. If either step
    // fails, cairo will not call Unmap, so the mapping is released here, after the surface that
    // points into it.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(s, &kMappingKey, mapping, Unmap) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        Unmap(mapping);
        return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    return s;
}

// Null, a surface of another kind and a point outside all give 0, the same value as a fully
// transparent pixel.
Argb SurfacePixel(cairo_surface_t* surface, int x, int y) {
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return 0;
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    // Cairo may still hold pending drawing, so the flush has to come before the pixels are read
    // directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes, so the row is found on the byte pointer first and x then steps in
    // whole 32-bit pixels.
    std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x];
    // The top byte of an RGB24 pixel is undefined, so it is set to opaque here instead of being
    // read as alpha.
    if (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24) return p | 0xFF000000u;
    unsigned a = p >> 24;
    if (a == 0) return 0;
    if (a == 255) return p;
    // Divides by alpha with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128.
    // The cap at 255 keeps a channel stored larger than its alpha from spilling into the
    // neighbouring bits.
    auto un = [a](unsigned v) { return std::min(255u, (v * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}

// Works row by row and holds the current band back in previous until a row with different runs
// ends it. For example, pixels 1 and 2 opaque in rows 0 and 1 and none in row 2 give the single
// rectangle {1, 0, 3, 2}; right and bottom are exclusive.
std::vector<Rect> OpaqueRegion(cairo_surface_t* surface, Argb key) {
    std::vector<Rect> out;
    if (!surface) return out;
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    std::vector<Rect> previous;  // runs of the previous row band, extended downwards when equal
    for (int y = 0; y < h; ++y) {
        std::vector<Rect> runs;
        int x = 0;
        while (x < w) {
            // Partly transparent pixels count as part of the shape; only alpha 0 and the key
            // colour are left out. The comparison uses the un-premultiplied colour from
            // SurfacePixel.
            auto opaque = [&](int px) {
                Argb p = SurfacePixel(surface, px, y);
                return (p >> 24) != 0 && (p & 0xFFFFFF) != (key & 0xFFFFFF);
            };
            while (x < w && !opaque(x)) ++x;
            int start = x;
            while (x < w && opaque(x)) ++x;
            if (x > start) runs.push_back({start, y, x, y + 1});
        }
        // Only the left and right edges are compared, as top and bottom always differ between
        // rows. Two rows without runs count as equal too.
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
    // A band that reaches the last row has met no differing row, so it is still waiting in
    // previous.
    out.insert(out.end(), previous.begin(), previous.end());
    return out;
}

// ---- Image ----

Image::Image(cairo_surface_t* surface)
    : m_surface(surface),
      m_width(cairo_image_surface_get_width(surface)),
      m_height(cairo_image_surface_get_height(surface)) {}

Image::~Image() { cairo_surface_destroy(m_surface); }

// The reference is taken over in every case: a surface in error is destroyed here, so the caller
// must not release it after a null result.
std::shared_ptr<Image> Image::FromSurface(cairo_surface_t* surface) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (surface) cairo_surface_destroy(surface);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<Image>(new Image(surface));
}

// Sizes below 1 become 1, so a zero or negative size gives a one-pixel edge and not a cairo error.
std::shared_ptr<Image> Image::Solid(int width, int height, Argb colour) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width), std::max(1, height));
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    SetSource(cr, colour);
    cairo_paint(cr);
    cairo_destroy(cr);
    return FromSurface(s);
}

// The error text is written only on failure; on success *error keeps whatever it held.
std::shared_ptr<Image> Image::Decode(const void* data, std::size_t size, std::string* error, int iconSize) {
    PictureRead read = ReadPicture(data, size, PictureAllowance{}, iconSize);
    if (!read.image && error) *error = read.error;
    return read.image;
}

std::shared_ptr<Image> Image::DecodeFile(const std::string& path, std::string* error, int iconSize) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return nullptr;
    }
    std::string data;
    char buf[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount is
    // tested as well. A file of 100,000 bytes comes in as 65,536, then 34,464, then 0, which ends
    // the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file is given up at most one buffer past the
        // limit and is never held whole in memory.
        if (data.size() > kMaxPictureBytes) {
            if (error) *error = "image file too large";
            return nullptr;
        }
    }
    return Decode(data.data(), data.size(), error, iconSize);
}

Argb Image::PixelAt(int x, int y) const { return SurfacePixel(m_surface, x, y); }

const Image& Image::KeyedCopy(Argb key) const {
    // Held while the copy is made, so two threads asking for the same key cannot both build it.
    std::lock_guard<std::mutex> lock(m_keyedMutex);
    // The key's alpha is dropped, so 0x00FF00FF and 0xFFFF00FF share one copy. The map owns the
    // copy through a pointer, so adding further keys does not move an Image already handed out.
    auto& slot = m_keyed[key & 0xFFFFFF];
    if (!slot) {
        cairo_surface_t* s = NewImageSurface(m_width, m_height);
        cairo_surface_flush(m_surface);
        cairo_surface_flush(s);
        const unsigned char* src = cairo_image_surface_get_data(m_surface);
        unsigned char* dst = cairo_image_surface_get_data(s);
        const int ss = cairo_image_surface_get_stride(m_surface), ds = cairo_image_surface_get_stride(s);
        for (int y = 0; y < m_height; ++y) {
            const auto* sp = reinterpret_cast<const std::uint32_t*>(src + static_cast<std::ptrdiff_t>(y) * ss);
            auto* dp = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * ds);
            // At alpha 255 the premultiplied value equals the plain colour, so the stored word can
            // be compared with the key directly. Translucent pixels are copied unchanged, even if
            // their plain colour matches.
            for (int x = 0; x < m_width; ++x)
                dp[x] = ((sp[x] >> 24) == 0xFF && (sp[x] & 0xFFFFFF) == (key & 0xFFFFFF)) ? 0u : sp[x];
        }
        // Cairo must be told that the pixels were written behind its back, or it may go on using
        // something it cached.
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

// The pixels are copied, so painting into the bitmap afterwards does not change the image
// returned.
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

// Guards g_aliases and keeps two loads of the font configuration from overlapping.
std::mutex g_fontMutex;
std::set<std::string> g_aliases;  // folded family names the alias file defines

std::string Fold(std::string_view s) { return FoldCaseUtf8(s); }

// Falls back to the current directory when the link cannot be read. For /opt/app/bin/prog the
// result is /opt/app/bin; a program directly in the root gives an empty string, to which the
// caller's added slash still makes a valid path.
std::string ProgramFolder() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink does not terminate the text with a zero, so the length it returns is used.
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The <family> names directly inside each <alias> of the file.
void CollectAliases(const std::string& xml) {
    // A plain text search, not an XML parse. The caller must hold g_fontMutex, because names are
    // added to g_aliases.
    std::size_t pos = 0;
    // The closing bracket is left out of the search so that an alias tag with attributes is found
    // too.
    while ((pos = xml.find("<alias", pos)) != std::string::npos) {
        std::size_t f = xml.find("<family>", pos);
        std::size_t end = xml.find("</alias>", pos);
        // A family tag beyond the end of this alias belongs to a later one, so the search moves
        // just past this tag and tries again.
        if (f == std::string::npos || end == std::string::npos || f > end) {
            pos += 6;
            continue;
        }
        f += 8;
        std::size_t close = xml.find("</family>", f);
        if (close != std::string::npos && close < end) g_aliases.insert(Fold(xml.substr(f, close - f)));
        // Jumping to the closing tag passes over the further family names in the alias, which are
        // the substitutes. Only the first name, the one being defined, is recorded.
        pos = end;
    }
}

}  // namespace

// The file is read twice: its text is kept for CollectAliases, while fontconfig parses it again by
// path. The new configuration is built aside and made current only after the parse succeeds, so a
// failure leaves the one in use and the alias set as they were.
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
    // Pango's font map holds a configuration of its own, so it gets the same one; text layout and
    // the direct fontconfig queries below then follow the same aliases.
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    FcConfigDestroy(config);
    CollectAliases(ss.str());
    return true;
}

// Aliases are looked up first because FcFontList lists real fonts without applying substitution
// rules, so a family that exists only as an alias would not be found there.
bool IsFontInstalled(std::string_view family) {
    if (family.empty()) return false;
    std::string folded = Fold(family);
    {
        std::lock_guard<std::mutex> lock(g_fontMutex);
        if (g_aliases.count(folded)) return true;
    }
    // A string_view need not end in a zero, which fontconfig expects, hence the copy.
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

// Unlike IsFontInstalled, this applies the substitution rules and takes the closest match, so a
// family that is not installed usually still yields a name. The result is empty only when
// fontconfig returns no match or no family.
std::string ResolveFontFamily(std::string_view family) {
    std::string name(family);
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(""));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    // Both substitutions have to precede FcFontMatch: the first applies the alias rules, the
    // second fills in what the pattern leaves open.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string out;
    FcChar8* got = nullptr;
    // The string belongs to match, so it is copied before match is destroyed.
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &got) == FcResultMatch) out = reinterpret_cast<char*>(got);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return out;
}

// Copies of a Font share one description, and the last of them to go frees it through this.
void Font::DescDeleter::operator()(PangoFontDescription* d) const { pango_font_description_free(d); }

Font::Font() : Font("Sans", 12, kRegular) {}

// A size of zero or less becomes 12 pixels. Underline and strikeout have no place in a pango
// description; MakeLayout reads them from the style and adds them as attributes.
Font::Font(std::string family, double pixelSize, unsigned style)
    : m_family(std::move(family)), m_pixelSize(pixelSize > 0 ? pixelSize : 12), m_style(style) {
    PangoFontDescription* d = pango_font_description_new();
    // The parameter has been moved from by now, so the member is read. An empty family is laid out
    // as Sans, though Family() still returns the empty name.
    pango_font_description_set_family(d, m_family.empty() ? "Sans" : m_family.c_str());
    // An absolute size is in device units, so no screen resolution enters into it; 12 pixels
    // become 12 * 1024 = 12,288 pango units.
    pango_font_description_set_absolute_size(d, m_pixelSize * PANGO_SCALE);
    pango_font_description_set_weight(d, (style & kBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, (style & kItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    m_desc.reset(d, DescDeleter());
}

Font Font::FromPoints(std::string family, double points, unsigned style) {
    // 9 points become 9 * 96 / 72 = 12 pixels.
    return Font(std::move(family), points * 96.0 / 72.0, style);
}

Font Font::Desktop() { return Font("Sans", 12, kRegular); }

// ---- Text ----

namespace {

// The caller owns the returned layout and must release it with g_object_unref. A width of 0 or
// less means no box: the text keeps its natural width, and alignment, wrapping and trimming are
// ignored.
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
        // The layout holds its own reference to the list, so this one is dropped.
        pango_attr_list_unref(attrs);
    }
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_alignment(layout, f.align == HAlign::Center ? PANGO_ALIGN_CENTER
                                           : f.align == HAlign::Far  ? PANGO_ALIGN_RIGHT
                                                                     : PANGO_ALIGN_LEFT);
        if (f.wrap) {
            // Word wrapping may still break inside a word that is wider than the box by itself.
            pango_layout_set_wrap(layout, f.trim == Trim::Character ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
            // Pango heeds the height only together with an ellipsis; with other trims, surplus
            // lines are laid out and only the clip in DrawText hides them. MeasureText passes -1
            // and so gets the full height.
            if (height > 0) pango_layout_set_height(layout, height * PANGO_SCALE);
        }
        switch (f.trim) {
            // Both kinds are handled alike: pango decides where the text is cut before the dots.
            case Trim::EllipsisChar:
            case Trim::EllipsisWord: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END); break;
            case Trim::EllipsisPath: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE); break;
            default:
                if (!f.wrap) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
                break;
        }
        // Taking the width away keeps the text on one line that may run past the box. Pango then
        // cannot align it, which DrawText detects by the negative width and makes up for.
        if (!f.wrap && f.trim == Trim::None) pango_layout_set_width(layout, -1);
    }
    return layout;
}

}  // namespace

// The one-pixel surface exists only because pango needs a cairo context; nothing is drawn, so its
// size does not limit the result.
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

// Creates a context of its own, which the destructor therefore destroys as well.
Canvas::Canvas(Bitmap& bitmap) : m_cr(cairo_create(bitmap.Surface())), m_own(true) { cairo_save(m_cr); }

// Undoes the save made by the constructor, so a borrowed context gets its clip, origin and source
// back.
Canvas::~Canvas() {
    cairo_restore(m_cr);
    if (m_own) cairo_destroy(m_cr);
}

// Each Save needs its Restore before the canvas goes: a surplus Restore would pop the
// constructor's save and put the context into error when the destructor restores once more.
void Canvas::Save() { cairo_save(m_cr); }
void Canvas::Restore() { cairo_restore(m_cr); }

void Canvas::ClipTo(const Rect& r) {
    // Cairo would draw a negative size as a rectangle to the other side; clamped to 0 it gives an
    // empty clip, and nothing more is drawn.
    cairo_rectangle(m_cr, r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height()));
    cairo_clip(m_cr);
}

void Canvas::ExcludeClip(const Rect& r) {
    double x1, y1, x2, y2;
    cairo_clip_extents(m_cr, &x1, &y1, &x2, &y2);
    // With the even-odd rule a point inside both rectangles is covered twice and falls out, while
    // one inside only the clip's bounds stays. A part of r beyond the old clip would count as
    // inside, but cairo_clip intersects with that clip, so it stays shut out.
    cairo_set_fill_rule(m_cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(m_cr, x1, y1, x2 - x1, y2 - y1);
    cairo_rectangle(m_cr, r.left, r.top, r.Width(), r.Height());
    cairo_clip(m_cr);
    // Back to cairo's default, as the rule would otherwise apply to later fills on this context.
    cairo_set_fill_rule(m_cr, CAIRO_FILL_RULE_WINDING);
}

void Canvas::Translate(int dx, int dy) { cairo_translate(m_cr, dx, dy); }

void Canvas::Clear(Argb colour) {
    // The save keeps the SOURCE operator from outliving this call; later drawing has to blend
    // again.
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
    // Top and bottom run the full width and the sides only between them, so a translucent colour
    // is not blended twice in the corners. A 10 x 10 box at the origin with width 1 gives {0, 0,
    // 10, 1}, {0, 9, 10, 10}, {0, 1, 1, 9} and {9, 1, 10, 9}.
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
    // Whole coordinates lie on the edges between pixels, so an odd width is shifted by half a
    // pixel to avoid a blurred line. With the square caps, a line of width 1 from (2, 5) to (6, 5)
    // fills exactly pixels 2 to 6 of row 5.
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
    // Only the source is cut to the image; what remains of it is still stretched over the whole of
    // dst.
    Rect src = srcIn.Intersect({0, 0, image.Width(), image.Height()});
    if (dst.IsEmpty() || src.IsEmpty()) return;
    // The source part as a surface of its own, so scaling pads with its own edge pixels and never
    // samples the neighbouring frame of a strip.
    cairo_surface_t* part = cairo_surface_create_for_rectangle(image.Surface(), src.left, src.top, src.Width(), src.Height());
    cairo_save(m_cr);
    // The clip is set before the origin and scale change, so it is in the canvas's own
    // coordinates.
    cairo_rectangle(m_cr, dst.left, dst.top, dst.Width(), dst.Height());
    cairo_clip(m_cr);
    cairo_translate(m_cr, dst.left, dst.top);
    const double sx = static_cast<double>(dst.Width()) / src.Width();
    const double sy = static_cast<double>(dst.Height()) / src.Height();
    cairo_scale(m_cr, sx, sy);
    cairo_set_source_surface(m_cr, part, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(m_cr), CAIRO_EXTEND_PAD);
    // At the image's own size, pixels are copied exactly instead of being filtered.
    if (sx == 1.0 && sy == 1.0) cairo_pattern_set_filter(cairo_get_source(m_cr), CAIRO_FILTER_NEAREST);
    // Measured in source pixels, which the scale above turns into the size of dst: 10 source
    // pixels at a scale of 2 cover 20.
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
    // SOURCE also copies transparency, so clear pixels of the bitmap erase what was there.
    cairo_set_operator(m_cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(m_cr, bitmap.Surface(), x, y);
    cairo_rectangle(m_cr, x, y, bitmap.Width(), bitmap.Height());
    cairo_fill(m_cr);
    cairo_restore(m_cr);
}

void Canvas::DrawSurface(cairo_surface_t* surface, int x, int y) {
    if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return;
    cairo_set_source_surface(m_cr, surface, x, y);
    // No rectangle is needed: beyond its edges the surface counts as transparent and leaves the
    // target unchanged.
    cairo_paint(m_cr);
}

// The returned size is that of the whole layout, even where the clip cuts it off. The clip and
// colour set here end with the restore.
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
        // For a box from 10 to 110 and text 40 wide, centring starts at 10 + (100 - 40) / 2 = 70 -
        // 30 = 40 and Far at 110 - 40 = 70. Text wider than the box sticks out on both sides when
        // centred.
        if (f.align == HAlign::Center) x = box.left + (box.Width() - w) / 2;
        if (f.align == HAlign::Far) x = box.right - w;
    }
    int y = box.top;
    if (f.valign == VAlign::Center) y = box.top + (box.Height() - h) / 2;
    if (f.valign == VAlign::Bottom) y = box.bottom - h;
    SetSource(m_cr, colour);
    // Pango draws the layout with its top left corner at the current point, so the move has to
    // come first.
    cairo_move_to(m_cr, x, y);
    pango_cairo_show_layout(m_cr, layout);
    g_object_unref(layout);
    cairo_restore(m_cr);
    return {w, h};
}

}  // namespace qv::gfx
