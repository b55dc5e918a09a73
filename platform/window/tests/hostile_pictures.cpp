#include "platform/window/tests/hostile_pictures.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace qvtest {
namespace {

void PutBe32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void PutBe16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void PutLe16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void PutLe32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A PNG chunk: length, type, data and the CRC of type and data.
void PngChunk(std::string& out, const char* type, const std::string& data) {
    PutBe32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    PutBe32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A GIF's data (an extension's, a frame's LZW codes) in sub-blocks of at most 255 bytes, each
// after its length, and the empty block that ends them.
void PutSubBlocks(std::string& out, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        out += static_cast<char>(n);
        out.append(data, at, n);
    }
    out += '\0';
}

// Bits written least significant first (GIF's LZW order).
class LsbBits {
public:
    void Put(unsigned code, int width) {
        m_acc |= static_cast<std::uint64_t>(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            m_bytes += static_cast<char>(m_acc & 0xFF);
            m_acc >>= 8;
            m_count -= 8;
        }
    }
    std::string Finish() {
        if (m_count > 0) m_bytes += static_cast<char>(m_acc & 0xFF);
        return m_bytes;
    }

private:
    std::uint64_t m_acc = 0;
    int m_count = 0;
    std::string m_bytes;
};

// Bits written most significant first (JPEG's entropy-coded order), a 0xFF byte followed by a
// stuffed 0x00, the last byte padded with ones.
class MsbBits {
public:
    void Put(unsigned bits, int width) {
        for (int i = width - 1; i >= 0; --i) {
            m_acc = static_cast<unsigned>((m_acc << 1) | ((bits >> i) & 1u));
            if (++m_count == 8) Flush();
        }
    }
    std::string Finish() {
        while (m_count != 0) Put(1, 1);
        return m_bytes;
    }

private:
    void Flush() {
        m_bytes += static_cast<char>(m_acc & 0xFF);
        if ((m_acc & 0xFF) == 0xFF) m_bytes += '\0';
        m_acc = 0;
        m_count = 0;
    }
    unsigned m_acc = 0;
    int m_count = 0;
    std::string m_bytes;
};

// A grey PNG of one pixel (8 bits, not interlaced) up to its header chunk.
std::string OnePixelPngHead() {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutBe32(header, 1);
    PutBe32(header, 1);
    header += std::string("\x08\x00\x00\x00\x00", 5);
    PngChunk(out, "IHDR", header);
    return out;
}

// The LZW data of a GIF of one pixel of colour 0 and code size 2: clear, colour 0, end.
const std::string kOnePixelCodes("\x02\x44\x01\x00", 4);

// A GIF of one pixel of colour 0 (two colours) up to its frame's image data, the LZW code size
// written.
std::string OnePixelGifHead(const std::string& beforeFrame, int codeSize) {
    std::string out = "GIF89a";
    PutLe16(out, 1);
    PutLe16(out, 1);
    out += std::string("\x80\x00\x00", 3);
    out += std::string("\x33\x66\x99\x00\x00\x00", 6);
    out += beforeFrame;
    out += '\x2C';
    PutLe32(out, 0);
    PutLe16(out, 1);
    PutLe16(out, 1);
    out += '\0';
    out += static_cast<char>(codeSize);
    return out;
}

// What one deflate call makes of in, flushed as asked.
std::string Deflated(z_stream& z, const unsigned char* in, std::size_t size, int flush) {
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(size);
    do {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        deflate(&z, flush);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    return out;
}

}  // namespace

std::string SolidPng(int width, int height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutBe32(header, static_cast<std::uint32_t>(width));
    PutBe32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, not interlaced
    PngChunk(out, "IHDR", header);
    // Every row: filter 0, then the same grey.
    std::vector<unsigned char> row(static_cast<std::size_t>(width) + 1, 0x80);
    row[0] = 0;
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    std::string idat;
    std::vector<unsigned char> buffer(1 << 16);
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = last ? nullptr : row.data();
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    PngChunk(out, "IDAT", idat);
    PngChunk(out, "IEND", "");
    return out;
}

std::string SolidGif(int width, int height) {
    std::string out = "GIF89a";
    PutLe16(out, static_cast<unsigned>(width));
    PutLe16(out, static_cast<unsigned>(height));
    out += std::string("\x80\x00\x00", 3);              // a global table of two colours
    out += std::string("\x33\x66\x99\x00\x00\x00", 6);  // the picture's colour, and black
    out += '\x2C';
    PutLe32(out, 0);  // the frame at 0,0
    PutLe16(out, static_cast<unsigned>(width));
    PutLe16(out, static_cast<unsigned>(height));
    out += '\0';
    // Codes of 2 data bits: 4 clears, 5 ends; a run of n pixels of colour 0 has code 4 + n from
    // n = 2 on, each added when the run one shorter is written (as any LZW encoder adds them).
    constexpr unsigned kClear = 4, kEnd = 5, kLastCode = 4095;
    out += '\x02';
    LsbBits bits;
    int codeWidth = 3;
    unsigned next = 6;
    std::uint64_t longest = 1;
    bits.Put(kClear, codeWidth);
    for (std::uint64_t left = std::uint64_t(width) * std::uint64_t(height); left > 0;) {
        const std::uint64_t run = std::min(longest, left);
        bits.Put(run == 1 ? 0u : static_cast<unsigned>(4 + run), codeWidth);
        left -= run;
        // The width grows once the codes assigned so far need another bit.
        if (next > (1u << codeWidth) - 1 && codeWidth < 12) ++codeWidth;
        if (left > 0 && next <= kLastCode) {
            ++next;
            longest = std::max(longest, run + 1);
        }
    }
    bits.Put(kEnd, codeWidth);
    PutSubBlocks(out, bits.Finish());
    out += '\x3B';
    return out;
}

std::string TextChunkPng(int chunks, std::size_t textBytes, bool international) {
    return CompressedChunkPng(chunks, textBytes, international ? "iTXt" : "zTXt");
}

std::string CompressedChunkPng(int chunks, std::size_t bytes, const char* type) {
    std::string out = OnePixelPngHead();
    // The text once compressed: every chunk carries the same stream.
    const std::string text(bytes, 'a');
    uLongf packedSize = compressBound(static_cast<uLong>(text.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(text.data()),
              static_cast<uLong>(text.size()), Z_BEST_COMPRESSION);
    packed.resize(packedSize);
    // zTXt and iCCP: keyword, NUL, method 0, the stream; iTXt: keyword, NUL, compressed, method,
    // an empty language and translated keyword, the stream.
    const bool international = std::string(type) == "iTXt";
    const std::string chunk = international ? std::string("Comment\0\x01\x00\0\0", 12) + packed
                                            : std::string("Comment\0\0", 9) + packed;
    for (int i = 0; i < chunks; ++i) PngChunk(out, type, chunk);
    uLongf rowSize = compressBound(2);
    std::string row(rowSize, '\0');
    const unsigned char pixel[2] = {0, 0x80};
    compress2(reinterpret_cast<Bytef*>(row.data()), &rowSize, pixel, 2, Z_BEST_COMPRESSION);
    row.resize(rowSize);
    PngChunk(out, "IDAT", row);
    PngChunk(out, "IEND", "");
    return out;
}

std::string CommentGif(std::size_t commentBytes) {
    std::string comment("\x21\xFE", 2);  // a comment extension
    PutSubBlocks(comment, std::string(commentBytes, 'c'));
    std::string out = OnePixelGifHead(comment, 2);
    out += kOnePixelCodes;
    out += '\x3B';
    return out;
}

std::string NoiseGif(int width, int height, int frames) {
    std::string out = "GIF89a";
    PutLe16(out, static_cast<unsigned>(width));
    PutLe16(out, static_cast<unsigned>(height));
    out += std::string("\xF7\x00\x00", 3);  // a global table of 256 colours
    for (int i = 0; i < 256; ++i) out += std::string{static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i * 7)};
    std::uint32_t random = 7;
    for (int frame = 0; frame < frames; ++frame) {
        out += std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);  // a tenth of a second each
        out += '\x2C';
        PutLe32(out, 0);
        PutLe16(out, static_cast<unsigned>(width));
        PutLe16(out, static_cast<unsigned>(height));
        out += '\0';
        // Every pixel its own 9-bit code, the table cleared before it needs a tenth bit: data
        // no LZW encoder could shorten.
        out += '\x08';
        LsbBits bits;
        constexpr unsigned kClear = 256, kEnd = 257;
        int sinceClear = 0;
        bits.Put(kClear, 9);
        for (std::uint64_t left = std::uint64_t(width) * std::uint64_t(height); left > 0; --left) {
            random = random * 1103515245u + 12345u;
            bits.Put((random >> 16) & 0xFF, 9);
            if (++sinceClear == 250) {
                bits.Put(kClear, 9);
                sinceClear = 0;
            }
        }
        bits.Put(kEnd, 9);
        PutSubBlocks(out, bits.Finish());
    }
    out += '\x3B';
    return out;
}

std::string ProgressiveJpeg(int width, int height, int acScans) {
    std::string out("\xFF\xD8", 2);
    out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');  // quantisation: all ones
    out += std::string("\xFF\xC2\x00\x0B\x08", 5);                           // progressive frame, 8 bits
    PutBe16(out, static_cast<unsigned>(height));
    PutBe16(out, static_cast<unsigned>(width));
    out += std::string("\x01\x01\x11\x00", 4);  // one component, 1x1, table 0
    // One code each, "0": the DC difference 0, and the AC end-of-band run of 2^14 + 14 bits.
    out += std::string("\xFF\xC4\x00\x26", 4);
    out += '\x00' + std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\0');
    out += '\x10' + std::string("\x01", 1) + std::string(15, '\0') + std::string(1, '\xE0');
    const std::uint64_t blocks = std::uint64_t((width + 7) / 8) * std::uint64_t((height + 7) / 8);
    out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);  // DC, first pass
    MsbBits dc;
    for (std::uint64_t b = 0; b < blocks; ++b) dc.Put(0, 1);
    out += dc.Finish();
    constexpr std::uint64_t kRun = 32767;
    for (int scan = 0; scan < acScans; ++scan) {
        out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00", 10);  // AC 1 to 63, first pass
        MsbBits ac;
        for (std::uint64_t done = 0; done < blocks; done += kRun) {
            ac.Put(0, 1);
            ac.Put(static_cast<unsigned>(kRun - (1u << 14)), 14);
        }
        out += ac.Finish();
    }
    out += std::string("\xFF\xD9", 2);
    return out;
}

std::string RunLengthBmp(int width, int height) {
    std::string out = "BM";
    PutLe32(out, 64);
    PutLe32(out, 0);
    PutLe32(out, 62);  // the pixel data after the two palette entries
    PutLe32(out, 40);
    PutLe32(out, static_cast<std::uint32_t>(width));
    PutLe32(out, static_cast<std::uint32_t>(height));
    PutLe16(out, 1);
    PutLe16(out, 8);
    PutLe32(out, 1);  // BI_RLE8
    PutLe32(out, 2);
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, 2);
    PutLe32(out, 0);
    out += std::string("\x99\x66\x33\x00\x00\x00\x00\x00", 8);
    out += std::string("\x00\x01", 2);  // end of the picture
    return out;
}

std::string TrailingDataPng(std::uint64_t trailingBytes) {
    std::string out = OnePixelPngHead();
    // The row (filter 0, grey 0), then pieces of zeros each compressed after a full flush, so
    // that one piece's bytes, written again, inflate to the same zeros.
    constexpr std::size_t kPiece = 1 << 20;
    const std::vector<unsigned char> zeros(kPiece, 0);
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    std::string idat = Deflated(z, zeros.data(), 2, Z_FULL_FLUSH);
    const std::string piece = Deflated(z, zeros.data(), kPiece, Z_FULL_FLUSH);
    for (std::uint64_t n = trailingBytes / kPiece; n > 0; --n) idat += piece;
    idat += Deflated(z, zeros.data(), static_cast<std::size_t>(trailingBytes % kPiece), Z_FULL_FLUSH);
    std::string end = Deflated(z, nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    // The stream's check is of every byte it holds: zeros only, so its sum stays 1 and the sum of
    // sums is their count.
    end.resize(end.size() - 4);
    idat += end;
    PutBe32(idat, static_cast<std::uint32_t>(((2 + trailingBytes) % 65521) << 16 | 1));
    PngChunk(out, "IDAT", idat);
    PngChunk(out, "IEND", "");
    return out;
}

std::string ClearCodeGif(std::size_t clears, int codeSize) {
    std::string out = OnePixelGifHead("", codeSize);
    const unsigned clear = 1u << codeSize, end = clear + 1;
    const int width = codeSize + 1;
    LsbBits bits;
    for (std::size_t i = 0; i < clears; ++i) bits.Put(clear, width);
    bits.Put(0, width);
    // The pixel's code takes the next code after a clear; past the width's last, codes widen.
    bits.Put(end, clear + 3 > (1u << width) ? width + 1 : width);
    PutSubBlocks(out, bits.Finish());
    out += '\x3B';
    return out;
}

std::string EmptyExtensionGif(std::size_t extensions) {
    std::string records;
    records.reserve(extensions * 3);
    for (std::size_t i = 0; i < extensions; ++i) records += std::string("\x21\xFE\x00", 3);
    std::string out = OnePixelGifHead(records, 2);
    out += kOnePixelCodes;
    out += '\x3B';
    return out;
}

std::string ArithmeticJpeg(int width, int height, int acScans) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    c.arith_code = TRUE;
    static const jpeg_scan_info kScans[2] = {{1, {0, 0, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 63, 0, 0}};
    c.scan_info = kScans;
    c.num_scans = 2;
    // Every block the same: only its last coefficient set, so that decoding a block of the AC
    // scan walks its whole band, while the adapted coder writes the picture in a few bytes.
    const JDIMENSION across = (c.image_width + 7) / 8, down = (c.image_height + 7) / 8;
    jvirt_barray_ptr blocks = (*c.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, FALSE,
                                                             across, down, 1);
    jvirt_barray_ptr arrays[1] = {blocks};
    jpeg_write_coefficients(&c, arrays);
    for (JDIMENSION row = 0; row < down; ++row) {
        JBLOCKARRAY line = (*c.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&c), blocks, row, 1, TRUE);
        for (JDIMENSION b = 0; b < across; ++b) {
            std::fill(line[0][b], line[0][b] + DCTSIZE2, JCOEF{0});
            line[0][b][DCTSIZE2 - 1] = 1;
        }
    }
    jpeg_finish_compress(&c);
    const std::string file(reinterpret_cast<const char*>(mem), size);
    std::free(mem);
    jpeg_destroy_compress(&c);
    // The segments up to the first scan's data; past its data (up to the next marker that is no
    // stuffed byte and no restart), what comes before the end marker is the AC scan.
    std::size_t at = 2;
    while (at + 4 <= file.size() && static_cast<unsigned char>(file[at + 1]) != 0xDA)
        at += 2 + (static_cast<unsigned char>(file[at + 2]) << 8 | static_cast<unsigned char>(file[at + 3]));
    at += 2 + (static_cast<unsigned char>(file[at + 2]) << 8 | static_cast<unsigned char>(file[at + 3]));
    for (; at + 1 < file.size(); ++at) {
        const unsigned next = static_cast<unsigned char>(file[at + 1]);
        if (static_cast<unsigned char>(file[at]) == 0xFF && next != 0 && (next < 0xD0 || next > 0xD7)) break;
    }
    const std::size_t end = file.size() - 2;  // the end-of-image marker
    std::string out = file.substr(0, at);
    for (int i = 0; i < acScans; ++i) out.append(file, at, end - at);
    out += std::string("\xFF\xD9", 2);
    return out;
}

}  // namespace qvtest
