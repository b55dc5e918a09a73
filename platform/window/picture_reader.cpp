#include "platform/window/picture_reader.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <time.h>
#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace qv::gfx {

namespace {

// The price of each thing a decoder does, in work units (about a nanosecond each on one core of
// the reference machine, measured with bench/skin_pictures.sh and gfx_decode_probe; the figures
// are in docs/window.md). A price errs high: a picture that costs less than counted is only
// refused a little early.
constexpr std::uint64_t kWorkPerByteRead = 1;         // a byte read or stepped over (GIF, BMP, icons)
constexpr std::uint64_t kPngWorkPerByteRead = 4;      // a byte of a PNG: its chunk's CRC, and inflated
constexpr std::uint64_t kPngWorkPerInflated = 3;      // a byte of rows inflated and unfiltered
constexpr std::uint64_t kWorkPerPixelWritten = 4;     // a pixel converted into the surface
constexpr std::uint64_t kJpegWorkPerCodedByte = 10;   // an entropy-coded byte of a sequential JPEG
constexpr std::uint64_t kJpegWorkPerProgressiveByte = 18;  // and of a progressive one's scans
constexpr std::uint64_t kJpegWorkPerBlock = 8;        // a block of a scan, coded or skipped by a run
constexpr std::uint64_t kJpegWorkPerRefinedCoef = 1;  // a coefficient of the band of a refining scan, in each block
constexpr std::uint64_t kJpegWorkPerScan = 20'000;    // a scan's set-up
constexpr std::uint64_t kJpegWorkPerSample = 3;       // a sample's inverse transform, upsampling and colour
constexpr std::uint64_t kJpegWorkPerCoefficientByte = 2;  // the whole picture's coefficients, made and zeroed
constexpr std::uint64_t kGifWorkPerPixel = 8;         // a pixel out of the LZW decoder
constexpr std::uint64_t kGifWorkPerCode = 8;          // an LZW code read and put in the table
constexpr std::uint64_t kGifWorkPerClearCode = 400;   // a clear code: giflib resets all 4,096 entries
constexpr std::uint64_t kGifWorkPerRead = 30;         // a read giflib makes (a record, a sub-block, its length)
constexpr std::uint64_t kJpegWorkPerArithmeticByte = 100; // an arithmetic-coded byte, sequential or progressive
constexpr std::uint64_t kJpegWorkPerArithmeticCoef = 5;   // a coefficient of the band of an arithmetic scan, in each block
constexpr std::uint64_t kLoaderWorkPerPixel = 5;      // a pixel of gdk-pixbuf's BMP and icon loaders

std::uint32_t ReadLe16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t ReadLe32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool SideFits(std::int64_t side) { return side >= -kMaxPictureSide && side <= kMaxPictureSide; }

// The processor time of the calling thread, in nanoseconds.
std::uint64_t ThreadProcessorNs() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

// The clock is read when this many callbacks or this much counted work went by since it was last
// read: a reading is a system call (1.6 us on the bench's virtual machine, where a GIF's read
// of a byte takes 30 ns), and between two the decoder can have done at most a few milliseconds
// the prices did not see.
constexpr unsigned kCallsPerClockRead = 256;
constexpr std::uint64_t kWorkPerClockRead = 200'000;

// What one read has spent, against what it may: every decoder adds to it from its callbacks as
// it goes and looks at Over() wherever it can stop. The counted work is checked at every Add; the
// processor time every so often (above), and once more at the end.
struct Meter {
    enum class Stop { kNone, kWork, kTime, kScans };

    explicit Meter(const PictureAllowance& given) : allowance(given) {
        allowance.work = std::min(given.work, kMaxPictureWork);
        allowance.held = std::min(given.held, kMaxPictureHeld);
        allowance.timeNs = std::min(given.timeNs, kMaxPictureTimeNs);
        start = Now();
    }

    void Add(std::uint64_t units) {
        work += units;
        if (work > allowance.work && stop == Stop::kNone) stop = Stop::kWork;
        if (++calls >= kCallsPerClockRead || work - workAtClock >= kWorkPerClockRead) ReadClock();
    }
    void ReadClock() {
        calls = 0;
        workAtClock = work;
        const std::uint64_t now = Now();
        timeNs = now > start ? now - start : 0;
        if (timeNs > allowance.timeNs && stop == Stop::kNone) stop = Stop::kTime;
    }
    void StopForScans() {
        if (stop == Stop::kNone) stop = Stop::kScans;
    }
    bool Over() const { return stop != Stop::kNone; }
    std::uint64_t Now() const { return allowance.clock ? allowance.clock() : ThreadProcessorNs(); }

    PictureAllowance allowance;
    std::uint64_t work = 0;
    std::uint64_t timeNs = 0;
    Stop stop = Stop::kNone;

private:
    std::uint64_t start = 0;
    std::uint64_t workAtClock = 0;
    unsigned calls = 0;
};

PictureRead Damaged(Meter& meter, std::string why) {
    meter.ReadClock();
    PictureRead r;
    r.verdict = PictureVerdict::kDamaged;
    r.work = meter.work;
    r.timeNs = meter.timeNs;
    r.error = std::move(why);
    return r;
}

// A read stopped for what it cost: its words say which bound it passed (the work when none did:
// a caller's own count of it, as for the loaders' pixels).
PictureRead TooCostly(Meter& meter) {
    const Meter::Stop stop = meter.stop;
    meter.ReadClock();
    PictureRead r;
    r.verdict = PictureVerdict::kTooCostly;
    r.work = meter.work;
    r.timeNs = meter.timeNs;
    switch (stop) {
        case Meter::Stop::kTime:
            r.bound = PictureBound::kTime;
            r.error = "image takes too much time to decode";
            break;
        case Meter::Stop::kScans:
            r.bound = PictureBound::kScans;
            r.error = "image has too many scans to decode";
            break;
        default:
            r.bound = PictureBound::kWork;
            r.error = "image takes too much work to decode";
            break;
    }
    return r;
}

PictureRead TooMuchHeld(Meter& meter) {
    PictureRead r = TooCostly(meter);
    r.bound = PictureBound::kHeld;
    r.error = "image takes too much memory to decode";
    return r;
}

// The surface a picture is decoded into, made once its sides are known and its bytes fit.
struct Surface {
    cairo_surface_t* s = nullptr;
    ~Surface() {
        if (s) cairo_surface_destroy(s);
    }
    // Whether a surface of these sides fits what may be held.
    static bool Fits(int width, int height, const Meter& meter) {
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
        return stride > 0 && std::uint64_t(stride) * std::uint64_t(height) <= meter.allowance.held;
    }
    // false, with no surface made, when the bytes pass what may be held (tooMuch) or cairo fails.
    bool Make(int width, int height, const Meter& meter, bool& tooMuch) {
        tooMuch = !Fits(width, height, meter);
        if (tooMuch) return false;
        s = NewImageSurface(width, height);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return false;
        cairo_surface_flush(s);
        return true;
    }
    std::uint32_t* Row(int y) const {
        return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) +
                                                static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s));
    }
    std::uint64_t Bytes() const {
        return std::uint64_t(cairo_image_surface_get_stride(s)) * std::uint64_t(cairo_image_surface_get_height(s));
    }
    // The picture decoded, unless the time it took, read once more, passed the allowance.
    PictureRead Done(Meter& meter) {
        meter.ReadClock();
        if (meter.Over()) return TooCostly(meter);
        cairo_surface_mark_dirty(s);
        PictureRead r;
        r.held = Bytes();
        r.image = Image::FromSurface(s);
        s = nullptr;
        r.work = meter.work;
        r.timeNs = meter.timeNs;
        if (!r.image) return Damaged(meter, "out of memory for the image");
        r.verdict = PictureVerdict::kDecoded;
        return r;
    }
};

// Straight BGRA bytes (as the libraries write them on a little-endian machine) made cairo's
// premultiplied words, in place.
void Premultiply(std::uint32_t* row, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = row[x];
        const unsigned a = p >> 24;
        if (a == 255) continue;
        const unsigned r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
        row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
}

// ---- PNG (libpng) ----

// Ancillary chunks nothing here draws: read past (their bytes counted), never inflated or kept.
// tRNS stays: it is the picture's transparency. Unknown chunks (an animation's frames among them)
// are stepped over by the same rule.
const png_byte kPngSteppedOver[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0"
                                   "sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr int kPngSteppedOverCount = 17;

struct PngRead {
    const unsigned char* data;
    std::size_t size;
    std::size_t at = 8;  // past the signature, which is checked before
    Meter* meter;
    bool cut = false;
    png_uint_32 height = 0;   // once the rows are being read: the picture's
    bool interlaced = false;
    bool rowsDone = false;    // the last row was written, and libpng asked for more
    char message[128] = {};
};

// Whether libpng has made every row: past the last row of the last pass it asks for more only
// to inflate what the stream holds after them.
bool PngRowsDone(png_structp png, const PngRead& r) {
    if (r.height == 0) return false;
    return r.interlaced ? png_get_current_pass_number(png) >= 7 : png_get_current_row_number(png) >= r.height;
}

void PngReadData(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (PngRowsDone(png, *r)) {
        r->rowsDone = true;
        png_error(png, "done");
    }
    if (length > r->size - r->at) {
        r->cut = true;
        png_error(png, "cut");
    }
    std::memcpy(out, r->data + r->at, length);
    r->at += length;
    r->meter->Add(length * kPngWorkPerByteRead);
    if (r->meter->Over()) png_error(png, "work");
}

void PngError(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Whether the chunks from the first run on to the end of the data are whole, end in IEND, and
// the image data's (and IEND's) check values hold: what libpng's last steps checked, without
// inflating what the image data holds past its rows or reading any other chunk's data.
bool PngChunksHold(const unsigned char* data, std::size_t size, Meter& meter) {
    for (std::size_t at = 8; size - at >= 12;) {
        const std::uint32_t length = (std::uint32_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
        if (length > 0x7FFFFFFFu || length > size - at - 12) return false;
        const unsigned char* type = data + at + 4;
        const bool iend = std::memcmp(type, "IEND", 4) == 0;
        if (iend || std::memcmp(type, "IDAT", 4) == 0) {
            meter.Add(length * kWorkPerByteRead);
            const unsigned char* check = type + 4 + length;
            const std::uint32_t crc = (std::uint32_t{check[0]} << 24) | (check[1] << 16) | (check[2] << 8) | check[3];
            if (crc32(0, type, static_cast<uInt>(length + 4)) != crc) return false;
        }
        if (iend) return true;
        at += 12 + std::size_t{length};
    }
    return false;
}

// The decode proper, apart so that nothing with a destructor lives across libpng's long jump.
// Returns 0 every row decoded, 1 failed (see PngRead), 2 a side too large, 3 the surface past
// what may be held. Reading stops at the last row: what the image data holds after it is never
// inflated, nor any chunk after it read.
int PngDecode(png_structp png, png_infop info, PngRead& r, Surface& surface) {
    if (setjmp(png_jmpbuf(png))) return r.rowsDone && !r.meter->Over() ? 0 : 1;
    png_set_sig_bytes(png, 8);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPngSteppedOver, kPngSteppedOverCount);
    // Every chunk libpng still reads whole (the palette, transparency) is a few hundred bytes.
    png_set_chunk_malloc_max(png, 64 * 1024);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) return 2;
    const int colour = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) return 1;
    bool tooMuch = false;
    if (!surface.Make(static_cast<int>(width), static_cast<int>(height), *r.meter, tooMuch)) return tooMuch ? 3 : 1;
    // The rows as stored: each pass inflates and unfilters its share of them. Each is charged
    // before it is read, the last one too (libpng's reading of it ends in our stop).
    const std::uint64_t storedRow = (std::uint64_t{width} * png_get_bit_depth(png, info) *
                                         png_get_channels(png, info) + 7) / 8 + 1;
    r.height = height;
    r.interlaced = passes > 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            r.meter->Add(storedRow * kPngWorkPerInflated / static_cast<std::uint64_t>(passes) +
                         std::uint64_t{width} * kWorkPerPixelWritten / static_cast<std::uint64_t>(passes));
            if (r.meter->Over()) png_error(png, "work");
            png_read_row(png, reinterpret_cast<png_bytep>(surface.Row(static_cast<int>(y))), nullptr);
        }
    }
    return 0;
}

PictureRead ReadPng(const unsigned char* data, std::size_t size, Meter& meter) {
    PngRead r{data, size, 8, &meter};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, PngError, PngWarning);
    if (!png) return Damaged(meter, "out of memory for the image");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Damaged(meter, "out of memory for the image");
    }
    png_set_read_fn(png, &r, PngReadData);
    // The image data is read in pieces of this size: what libpng inflates of a piece after the
    // last row, before it asks for more and is stopped, is at most about a thousand times it.
    png_set_compression_buffer_size(png, 1024);
    Surface surface;
    const int outcome = PngDecode(png, info, r, surface);
    png_destroy_read_struct(&png, &info, nullptr);
    if (meter.Over()) return TooCostly(meter);
    switch (outcome) {
        case 0: break;
        case 2: return Damaged(meter, "image too large");
        case 3: return TooMuchHeld(meter);
        default:
            if (r.cut) return Damaged(meter, "image data is truncated");
            return Damaged(meter, std::string("image data is damaged: ") + r.message);
    }
    if (!PngChunksHold(data, size, meter)) {
        if (meter.Over()) return TooCostly(meter);
        return Damaged(meter, "image data is truncated");
    }
    if (meter.Over()) return TooCostly(meter);
    const int width = cairo_image_surface_get_width(surface.s), height = cairo_image_surface_get_height(surface.s);
    for (int y = 0; y < height; ++y) Premultiply(surface.Row(y), width);
    return surface.Done(meter);
}

// ---- JPEG (libjpeg-turbo) ----

struct JpegRead {
    jpeg_error_mgr err;
    jpeg_progress_mgr progress;
    jpeg_source_mgr source;
    std::jmp_buf jump;
    Meter* meter;
    const unsigned char* data;
    std::size_t size;
    std::size_t handed = 0;        // of the data, handed to the decoder so far
    std::size_t bytesCounted = 0;  // of the data, consumed by the decoder so far
    int scan = 0;                  // the scan whose rows are counted, and how many of them
    JDIMENSION rows = 0;
    std::uint64_t blocksPerRow = 0;
    std::uint64_t workPerBlock = 0;
    JDIMENSION outputRows = 0;
    std::uint64_t outputWorkPerPixel = kWorkPerPixelWritten;
    bool cut = false;
    char message[JMSG_LENGTH_MAX] = {};
};

JpegRead& JpegOf(j_common_ptr cinfo) { return *reinterpret_cast<JpegRead*>(cinfo->client_data); }

void JpegErrorExit(j_common_ptr cinfo) {
    JpegRead& r = JpegOf(cinfo);
    (*cinfo->err->format_message)(cinfo, r.message);
    std::longjmp(r.jump, 1);
}

void JpegEmitMessage(j_common_ptr cinfo, int level) {
    // A premature end is the one warning that leaves a picture drawn in part: refused as cut.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) JpegOf(cinfo).cut = true;
}

// The bytes the decoder consumed since the last count, counted.
void JpegCountConsumed(j_decompress_ptr cinfo, JpegRead& r) {
    const std::size_t consumed = r.handed - cinfo->src->bytes_in_buffer;
    if (consumed > r.bytesCounted) {
        r.meter->Add((consumed - r.bytesCounted) * (cinfo->arith_code          ? kJpegWorkPerArithmeticByte
                                                    : cinfo->progressive_mode ? kJpegWorkPerProgressiveByte
                                                                              : kJpegWorkPerCodedByte));
        r.bytesCounted = consumed;
    }
}

// The data is handed to the decoder in pieces, so that its reading of markers (which calls no
// progress monitor) comes back here between them to be counted and stopped.
constexpr std::size_t kJpegPiece = 16 * 1024;
const JOCTET kJpegFakeEnd[2] = {0xFF, JPEG_EOI};

void JpegSourceStart(j_decompress_ptr) {}
void JpegSourceEnd(j_decompress_ptr) {}

boolean JpegFillInput(j_decompress_ptr cinfo) {
    JpegRead& r = JpegOf(reinterpret_cast<j_common_ptr>(cinfo));
    JpegCountConsumed(cinfo, r);
    if (r.meter->Over()) std::longjmp(r.jump, 2);
    if (r.handed >= r.size) {
        // As libjpeg's own sources do: a warning, and an end marker for it to stop at.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        cinfo->src->next_input_byte = kJpegFakeEnd;
        cinfo->src->bytes_in_buffer = 2;
        return TRUE;
    }
    const std::size_t piece = std::min(kJpegPiece, r.size - r.handed);
    cinfo->src->next_input_byte = r.data + r.handed;
    cinfo->src->bytes_in_buffer = piece;
    r.handed += piece;
    return TRUE;
}

void JpegSkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    const JpegRead& r = JpegOf(reinterpret_cast<j_common_ptr>(cinfo));
    auto left = static_cast<std::size_t>(count);
    while (left > cinfo->src->bytes_in_buffer) {
        const bool last = r.handed >= r.size;
        left -= cinfo->src->bytes_in_buffer;
        cinfo->src->bytes_in_buffer = 0;
        JpegFillInput(cinfo);
        if (last) return;  // past the data: the end marker stays for the decoder to meet
    }
    cinfo->src->next_input_byte += left;
    cinfo->src->bytes_in_buffer -= left;
}

// Called before each step of the decode: a row of blocks of a scan, the markers up to the next
// scan, or a call for output rows. Counts what the steps since the last call did.
void JpegProgress(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    JpegRead& r = JpegOf(common);
    Meter& meter = *r.meter;
    JpegCountConsumed(cinfo, r);
    if (cinfo->input_scan_number != r.scan) {
        r.scan = cinfo->input_scan_number;
        if (r.scan > kMaxJpegScans) meter.StopForScans();
        r.rows = 0;
        r.blocksPerRow = 0;
        for (int i = 0; i < cinfo->comps_in_scan; ++i) {
            const jpeg_component_info* c = cinfo->cur_comp_info[i];
            r.blocksPerRow += std::uint64_t{c->width_in_blocks} * static_cast<std::uint64_t>(c->v_samp_factor);
        }
        // A refining scan goes through every coefficient of its band in every block, even in the
        // blocks an end-of-band run skips in a few bits.
        r.workPerBlock = kJpegWorkPerBlock;
        if (cinfo->progressive_mode && cinfo->Ah != 0 && cinfo->Se >= cinfo->Ss)
            r.workPerBlock += std::uint64_t(cinfo->Se - cinfo->Ss + 1) * kJpegWorkPerRefinedCoef;
        // Arithmetic coding has no runs: every block of a scan is decoded decision by decision, up
        // to every coefficient of its band when the data makes it so (past the data's end the
        // decoder reads zeros, a few bytes can stand for millions of blocks): about 35 times a
        // block of a Huffman-coded scan over the whole band.
        if (cinfo->arith_code) {
            const int band = cinfo->progressive_mode ? std::max(cinfo->Se - cinfo->Ss + 1, 1) : DCTSIZE2;
            r.workPerBlock = kJpegWorkPerBlock + std::uint64_t(band) * kJpegWorkPerArithmeticCoef;
        }
        meter.Add(kJpegWorkPerScan);
    }
    if (cinfo->input_iMCU_row > r.rows) {
        meter.Add(std::uint64_t{cinfo->input_iMCU_row - r.rows} * r.blocksPerRow * r.workPerBlock);
        r.rows = cinfo->input_iMCU_row;
    }
    if (cinfo->output_scanline > r.outputRows) {
        meter.Add(std::uint64_t{cinfo->output_scanline - r.outputRows} * cinfo->output_width * r.outputWorkPerPixel);
        r.outputRows = cinfo->output_scanline;
    }
    if (meter.Over()) std::longjmp(r.jump, 2);
}

// Returns 0 decoded, 1 failed (see JpegRead), 2 stopped for its work, 3 the surface past what may
// be held, 4 a side too large.
int JpegDecode(jpeg_decompress_struct& cinfo, JpegRead& r, Surface& surface, std::vector<JSAMPLE>& cmyk) {
    const int jumped = setjmp(r.jump);
    if (jumped) return jumped;
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = &r;
    cinfo.progress = &r.progress;
    cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecoderMemory);
    r.source.init_source = JpegSourceStart;
    r.source.fill_input_buffer = JpegFillInput;
    r.source.skip_input_data = JpegSkipInput;
    r.source.resync_to_restart = jpeg_resync_to_restart;
    r.source.term_source = JpegSourceEnd;
    r.source.next_input_byte = nullptr;
    r.source.bytes_in_buffer = 0;
    cinfo.src = &r.source;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return 1;
    if (cinfo.image_width > kMaxPictureSide || cinfo.image_height > kMaxPictureSide) return 4;
    const bool fourComponents = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = fourComponents ? JCS_CMYK : JCS_EXT_BGRA;
    cinfo.dct_method = JDCT_ISLOW;
    if (!surface.Fits(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), *r.meter)) return 3;
    // Each pixel's output transforms the samples of every component at its sampling.
    int most = 1, samples = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& c = cinfo.comp_info[i];
        most = std::max(most, c.h_samp_factor * c.v_samp_factor);
        samples += c.h_samp_factor * c.v_samp_factor;
    }
    r.outputWorkPerPixel += kJpegWorkPerSample * static_cast<std::uint64_t>(samples) / static_cast<std::uint64_t>(most);
    // A picture of several scans is read whole into its coefficients first (two bytes each, 64 a
    // block, fresh memory) and output once; its surface is made only then, so a picture stopped
    // before holds none.
    if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
        std::uint64_t blocks = 0;
        for (int i = 0; i < cinfo.num_components; ++i)
            blocks += std::uint64_t{cinfo.comp_info[i].width_in_blocks} * cinfo.comp_info[i].height_in_blocks;
        r.meter->Add(blocks * DCTSIZE2 * sizeof(JCOEF) * kJpegWorkPerCoefficientByte);
        if (r.meter->Over()) return 2;
    }
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height) return 1;
    bool tooMuch = false;
    if (!surface.Make(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), *r.meter, tooMuch))
        return tooMuch ? 3 : 1;
    if (fourComponents) cmyk.resize(std::size_t{cinfo.output_width} * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint32_t* row = surface.Row(static_cast<int>(cinfo.output_scanline));
        JSAMPROW target = fourComponents ? cmyk.data() : reinterpret_cast<JSAMPROW>(row);
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) return 1;
        if (fourComponents) {
            // Inverted, as Adobe's encoders (and every CMYK JPEG met in practice) store it.
            for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
                const JSAMPLE* p = &cmyk[std::size_t{x} * 4];
                const unsigned k = p[3];
                row[x] = 0xFF000000u | ((p[0] * k / 255) << 16) | ((p[1] * k / 255) << 8) | (p[2] * k / 255);
            }
        }
    }
    JpegProgress(reinterpret_cast<j_common_ptr>(&cinfo));  // the last rows
    jpeg_finish_decompress(&cinfo);
    return 0;
}

PictureRead ReadJpeg(const unsigned char* data, std::size_t size, Meter& meter) {
    jpeg_decompress_struct cinfo{};
    JpegRead r{};
    r.meter = &meter;
    r.data = data;
    r.size = size;
    cinfo.err = jpeg_std_error(&r.err);
    r.err.error_exit = JpegErrorExit;
    r.err.emit_message = JpegEmitMessage;
    r.progress.progress_monitor = JpegProgress;
    Surface surface;
    std::vector<JSAMPLE> cmyk;
    const int outcome = JpegDecode(cinfo, r, surface, cmyk);
    jpeg_destroy_decompress(&cinfo);
    if (meter.Over() || outcome == 2) return TooCostly(meter);
    switch (outcome) {
        case 0: break;
        case 3: return TooMuchHeld(meter);
        case 4: return Damaged(meter, "image too large");
        default:
            // Past kMaxDecoderMemory the memory manager asks for a backing store, which it has not.
            if (r.err.msg_code == JERR_NO_BACKING_STORE || r.err.msg_code == JERR_OUT_OF_MEMORY)
                return TooMuchHeld(meter);
            if (r.err.msg_code == JERR_IMAGE_TOO_BIG) return Damaged(meter, "image too large");
            return Damaged(meter, std::string("image data is damaged: ") + r.message);
    }
    if (r.cut) return Damaged(meter, "image data is truncated");
    return surface.Done(meter);
}

// ---- GIF (giflib) ----

// The LZW codes of the first frame's image data, read from its bytes as they are handed to
// giflib, with giflib's own rule for the width of each code: counted before giflib decodes them,
// each at its price, a clear code (which makes no pixel but has giflib reset its whole table) at
// its own. The bytes giflib reads after its last pixel (stepped over unread) count as codes too:
// a price errs high.
class LzwCounter {
public:
    // The frame's image data starts: its LZW code size was the last byte read.
    void Start(int codeSize) {
        m_active = codeSize >= 0 && codeSize < 12;
        m_codeSize = codeSize;
        m_clear = 1u << codeSize;
        Reset();
        m_bits = 0;
        m_have = 0;
        m_blockLeft = 0;
    }
    // A read giflib made: its sub-block's length byte, or (some of) the sub-block's bytes.
    // Returns the work the codes completed in them cost.
    std::uint64_t Read(const unsigned char* p, std::size_t n) {
        if (!m_active || n == 0) return 0;
        if (m_blockLeft == 0) {
            // giflib reads the length of each sub-block alone; an empty one ends the data.
            m_blockLeft = p[0];
            if (m_blockLeft == 0) m_active = false;
            return 0;
        }
        std::uint64_t codes = 0, clears = 0;
        const std::size_t take = std::min<std::size_t>(n, m_blockLeft);
        m_blockLeft -= static_cast<unsigned>(take);
        for (std::size_t i = 0; i < take && m_active; ++i) {
            m_bits |= std::uint32_t{p[i]} << m_have;
            m_have += 8;
            while (m_have >= m_width) {
                const unsigned code = m_bits & ((1u << m_width) - 1);
                m_bits >>= m_width;
                m_have -= m_width;
                ++codes;
                if (m_running < 4097 && ++m_running > m_maxCode && m_width < 12) {
                    m_maxCode <<= 1;
                    ++m_width;
                }
                if (code == m_clear) {
                    ++clears;
                    Reset();
                } else if (code == m_clear + 1) {
                    m_active = false;  // the end code: giflib reads no more codes
                    break;
                }
            }
        }
        return codes * kGifWorkPerCode + clears * kGifWorkPerClearCode;
    }

private:
    void Reset() {
        m_running = m_clear + 2;
        m_width = m_codeSize + 1;
        m_maxCode = 1u << m_width;
    }
    bool m_active = false;
    int m_codeSize = 0;
    unsigned m_clear = 0;
    unsigned m_running = 0;
    int m_width = 1;
    unsigned m_maxCode = 0;
    std::uint32_t m_bits = 0;
    int m_have = 0;
    unsigned m_blockLeft = 0;
};

struct GifRead {
    const unsigned char* data;
    std::size_t size;
    std::size_t at = 0;
    Meter* meter;
    bool cut = false;
    LzwCounter codes{};
};

// Every read giflib makes is charged its call besides its bytes: a GIF may hold millions of
// empty extension records or one-byte sub-blocks, each a few reads of a byte.
int GifReadData(GifFileType* gif, GifByteType* out, int length) {
    auto* r = static_cast<GifRead*>(gif->UserData);
    if (length < 0 || r->meter->Over()) return 0;
    if (static_cast<std::size_t>(length) > r->size - r->at) {
        r->cut = true;
        length = static_cast<int>(r->size - r->at);
    }
    std::memcpy(out, r->data + r->at, static_cast<std::size_t>(length));
    r->at += static_cast<std::size_t>(length);
    r->meter->Add(static_cast<std::uint64_t>(length) * kWorkPerByteRead + kGifWorkPerRead +
                  r->codes.Read(out, static_cast<std::size_t>(length)));
    return r->meter->Over() ? 0 : length;
}

struct GifCloser {
    GifFileType* gif;
    ~GifCloser() {
        int error = 0;
        if (gif) DGifCloseFile(gif, &error);
    }
};

// The first frame onto a transparent canvas of the screen's size; everything after it unread.
PictureRead ReadGif(const unsigned char* data, std::size_t size, Meter& meter) {
    GifRead r{data, size, 0, &meter};
    int error = 0;
    GifCloser closer{DGifOpen(&r, GifReadData, &error)};
    GifFileType* gif = closer.gif;
    const auto failed = [&]() {
        if (meter.Over()) return TooCostly(meter);
        if (r.cut) return Damaged(meter, "image data is truncated");
        return Damaged(meter, "image data is damaged");
    };
    if (!gif) return failed();
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return Damaged(meter, "image header is damaged");
    if (gif->SWidth > kMaxPictureSide || gif->SHeight > kMaxPictureSide) return Damaged(meter, "image too large");
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return failed();
        if (type == TERMINATE_RECORD_TYPE) return Damaged(meter, "image has no frame");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return failed();
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                transparent = (block[1] & 1) ? block[4] : -1;
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return failed();
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return failed();
        // giflib read the frame's LZW code size last.
        if (r.at > 0) r.codes.Start(data[r.at - 1]);
        break;
    }
    const GifImageDesc& frame = gif->Image;
    if (frame.Width > kMaxPictureSide || frame.Height > kMaxPictureSide) return Damaged(meter, "image too large");
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    Surface surface;
    bool tooMuch = false;
    if (!surface.Make(gif->SWidth, gif->SHeight, meter, tooMuch)) {
        return tooMuch ? TooMuchHeld(meter) : Damaged(meter, "out of memory for the image");
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(frame.Width, 1)));
    // Interlaced rows come in four passes: every eighth from 0, every eighth from 4, every fourth
    // from 2, every second from 1.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
            if (frame.Width > 0 && DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return failed();
            meter.Add(std::uint64_t(frame.Width) * kGifWorkPerPixel);
            if (meter.Over()) return TooCostly(meter);
            const int row = frame.Top + y;
            if (row < 0 || row >= gif->SHeight) continue;
            std::uint32_t* out = surface.Row(row);
            for (int x = 0; x < frame.Width; ++x) {
                const int column = frame.Left + x;
                if (column >= gif->SWidth) break;
                const int index = line[static_cast<std::size_t>(x)];
                if (index == transparent) continue;
                if (colours && index < colours->ColorCount) {
                    const GifColorType& c = colours->Colors[index];
                    out[column] = 0xFF000000u | (std::uint32_t{c.Red} << 16) | (std::uint32_t{c.Green} << 8) | c.Blue;
                } else {
                    out[column] = 0xFF000000u;
                }
            }
        }
    }
    return surface.Done(meter);
}

// ---- BMP and bitmap icon entries (gdk-pixbuf) ----

// A device-independent bitmap (a BMP after its file header, an icon's entry) whose palette (the
// colours-used count of 4-byte entries after the info header) does not fit its bytes: the BMP
// and icon loaders allocate and walk the palette the header announces.
bool DibPalettePastItsEnd(const unsigned char* dib, std::size_t bytes) {
    if (bytes < 36) return false;  // no count there
    const std::uint64_t info = ReadLe32(dib);
    if (info < 36) return false;
    return info + std::uint64_t{ReadLe32(dib + 32)} * 4 > bytes;
}

// An ICO file of several entries, reduced to the one entry of the wanted size (or the largest).
// An entry whose data or bitmap palette lies past the data is passed over. Empty when the
// directory does not hold together; entryAt is where the entry's data begins in what is returned.
constexpr std::size_t kIconEntryData = 22;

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
    for (int k = 0; k < 4; ++k) entry[12 + k] = static_cast<char>((kIconEntryData >> (8 * k)) & 0xFF);
    out += entry;
    out.append(reinterpret_cast<const char*>(data + offset), bytes);
    return out;
}

// A BMP's loader sizes its first buffers from the info header's size, the palette's count and
// the pixel data's offset before it reports the image's size: all must lie within the data, so
// a header of a few bytes cannot make it allocate gigabytes.
bool BmpHeadersPastItsEnd(const unsigned char* bytes, std::size_t size) {
    if (size < 18) return true;
    const std::uint64_t infoEnd = 14 + std::uint64_t{ReadLe32(bytes + 14)};
    const std::uint64_t pixels = ReadLe32(bytes + 10);
    return infoEnd > size || pixels > size || DibPalettePastItsEnd(bytes + 14, size - 14);
}

// The sides a bitmap's info header announces (a core header's 16-bit ones, else 32-bit, a
// negative height for rows stored top-down); false when the header is not there.
bool DibSides(const unsigned char* dib, std::size_t size, std::int64_t& width, std::int64_t& height) {
    if (size < 12) return false;
    if (ReadLe32(dib) == 12) {
        width = ReadLe16(dib + 4);
        height = ReadLe16(dib + 6);
        return true;
    }
    width = static_cast<std::int32_t>(ReadLe32(dib + 4));
    height = static_cast<std::int32_t>(ReadLe32(dib + 8));
    return true;
}

cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int srcStride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* s = NewImageSurface(w, h);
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

// What the loader reported while it decoded: its announced size, and which rows it filled.
struct SizeGuard {
    bool tooLarge = false;
    std::vector<bool> rowsDone;
    // A loader hands over its image when the data ends, filled or not; every row must have
    // been decoded for the image to count as whole.
    bool Whole() const { return std::find(rowsDone.begin(), rowsDone.end(), false) == rowsDone.end(); }
};

void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer user) {
    auto* guard = static_cast<SizeGuard*>(user);
    if (width > kMaxPictureSide || height > kMaxPictureSide || width <= 0 || height <= 0) {
        guard->tooLarge = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
        return;
    }
    guard->rowsDone.assign(static_cast<std::size_t>(height), false);
}

void OnAreaUpdated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer user) {
    auto& rows = static_cast<SizeGuard*>(user)->rowsDone;
    const gint end = std::min<gint>(y + height, static_cast<gint>(rows.size()));
    for (gint row = std::max<gint>(y, 0); row < end; ++row) rows[static_cast<std::size_t>(row)] = true;
}

// type "bmp", or "ico" for a one-entry icon whose entry is a bitmap (its height counts its mask's
// rows too). The loader allocates and fills every pixel of the sides the header announces, so
// those pixels (held twice: the loader's and the surface) are charged before it runs.
PictureRead ReadWithLoader(const char* type, const unsigned char* bytes, std::size_t size, Meter& meter) {
    const bool icon = std::strcmp(type, "ico") == 0;
    std::int64_t width = 0, height = 0;
    if (icon ? !DibSides(bytes + kIconEntryData, size - kIconEntryData, width, height)
             : (BmpHeadersPastItsEnd(bytes, size) || !DibSides(bytes + 14, size - 14, width, height)))
        return Damaged(meter, icon ? "image header is damaged" : "image data is truncated");
    if (icon) height /= 2;
    if (!SideFits(width) || !SideFits(height)) return Damaged(meter, "image too large");
    const std::uint64_t pixels = std::uint64_t(width < 0 ? -width : width) * std::uint64_t(height < 0 ? -height : height);
    if (pixels * 4 > meter.allowance.held) return TooMuchHeld(meter);
    meter.Add(pixels * kLoaderWorkPerPixel + size * kWorkPerByteRead);
    if (meter.Over()) return TooCostly(meter);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
    if (loader == nullptr) return Damaged(meter, std::string("no ") + type + " loader installed");
    SizeGuard guard;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &guard);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnAreaUpdated), &guard);
    GError* gerr = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes, size, &gerr);
    ok = gdk_pixbuf_loader_close(loader, ok ? &gerr : nullptr) && ok;
    std::string why = gerr ? gerr->message : "image format not recognised";
    if (gerr) g_error_free(gerr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    PictureRead read;
    if (guard.tooLarge) {
        why = "image too large";
    } else if (pixbuf && !guard.Whole()) {
        why = "image data is truncated";
    } else if (pixbuf) {
        read.image = Image::FromSurface(SurfaceFromPixbuf(pixbuf));
        if (!read.image) why = "out of memory for the image";
    }
    g_object_unref(loader);
    if (!read.image) return Damaged(meter, why);
    meter.ReadClock();
    if (meter.Over()) return TooCostly(meter);
    read.verdict = PictureVerdict::kDecoded;
    read.work = meter.work;
    read.timeNs = meter.timeNs;
    read.held = std::uint64_t(cairo_image_surface_get_stride(read.image->Surface())) *
                std::uint64_t(read.image->Height());
    return read;
}

}  // namespace

PictureRead ReadPicture(const void* data, std::size_t size, const PictureAllowance& allowance, int iconSize) {
    Meter meter(allowance);
    if (!data || size == 0) return Damaged(meter, "empty image data");
    if (size > kMaxPictureBytes) return Damaged(meter, "image data too large");
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Only these formats ever held a picture here; gdk-pixbuf's other loaders (TGA, TIFF, XPM,
    // SVG...) never see the data (some allocate what a header says before announcing a size).
    if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) return ReadPng(bytes, size, meter);
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return ReadJpeg(bytes, size, meter);
    if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0))
        return ReadGif(bytes, size, meter);
    if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return ReadWithLoader("bmp", bytes, size, meter);
    if (size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) {
        const std::string icon = PickIconEntry(bytes, size, iconSize);
        if (icon.empty()) return Damaged(meter, "icon directory is damaged");
        const auto* entry = reinterpret_cast<const unsigned char*>(icon.data()) + kIconEntryData;
        const std::size_t entrySize = icon.size() - kIconEntryData;
        if (entrySize >= 8 && std::memcmp(entry, kPngSignature, 8) == 0) return ReadPng(entry, entrySize, meter);
        return ReadWithLoader("ico", reinterpret_cast<const unsigned char*>(icon.data()), icon.size(), meter);
    }
    return Damaged(meter, "image format not recognised");
}

}  // namespace qv::gfx
