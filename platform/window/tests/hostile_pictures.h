// Pictures that cost their decoder far more than their bytes, made by the tests (and the bench's
// skin maker) instead of being kept as files: a few kilobytes each announce and really hold tens
// of millions of pixels, or a scan script no encoder writes. Each is a well-formed file of its
// format that the loaders decode whole when nothing stops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvtest {

// A grey PNG of one value (8-bit greyscale, rows compressed by zlib at its best): 4,096 x 4,096
// in about 17 KB.
std::string SolidPng(int width, int height);

// A GIF of one colour whose LZW table, once full, is never cleared: each code after that stands
// for 4,091 pixels, so 8,192 x 8,192 takes 27 KB.
std::string SolidGif(int width, int height);

// A grey progressive JPEG: a DC scan of one bit a block, then acScans scans of the whole AC band
// (coefficients 1 to 63), each skipping its blocks by end-of-band runs of 32,767, under 100
// bytes a scan even at 8,192 a side. A decoder outputs the whole picture after every scan.
std::string ProgressiveJpeg(int width, int height, int acScans);

// A grey PNG of one pixel carrying chunks compressed text chunks (zTXt, or iTXt when
// international) of textBytes each once inflated: 100 of 7.9 MB take 771 KB.
std::string TextChunkPng(int chunks, std::size_t textBytes, bool international = false);
// The same with chunks of the given type ("zTXt", "iTXt", or "iCCP", a colour profile) of bytes
// each once inflated.
std::string CompressedChunkPng(int chunks, std::size_t bytes, const char* type);

// A GIF of one pixel whose frame follows a comment of commentBytes.
std::string CommentGif(std::size_t commentBytes);

// A GIF of frames frames of width x height of noise, each pixel a code of its own (the dearest
// LZW data a pixel): 1,024 a side takes 1.1 MB a frame.
std::string NoiseGif(int width, int height, int frames);

// An 8-bit run-length BMP (BI_RLE8) of two colours whose pixel data is one end-of-picture code:
// 64 bytes at any size.
std::string RunLengthBmp(int width, int height);

// A grey PNG of one pixel whose image data goes on after its one row with trailingBytes zero
// bytes, inflated from about a thousandth of their size (1 GiB in about 1 MB).
std::string TrailingDataPng(std::uint64_t trailingBytes);

// A GIF of one pixel whose image data is clears clear codes before its pixel: each makes no pixel
// and has the decoder reset its table. codeSize 2 (3-bit codes, as a two-colour GIF is written)
// or less, down to 0 (1-bit codes: eight clears a byte).
std::string ClearCodeGif(std::size_t clears, int codeSize = 2);

// A GIF of one pixel after extensions empty extension records (an introducer, a label and the
// empty block that ends its data: three bytes each).
std::string EmptyExtensionGif(std::size_t extensions);

// A grey arithmetic-coded progressive JPEG (as libjpeg writes it) whose blocks are all alike,
// each with its last coefficient alone set: its DC scan, then its AC scan (coefficients 1 to 63)
// acScans times over, each decoded again, every block through its whole band. 2,896 a side of
// 200 scans take a few kilobytes.
std::string ArithmeticJpeg(int width, int height, int acScans);

}  // namespace qvtest
