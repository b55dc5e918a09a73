// Pictures that cost their decoder far more than their bytes, made by the tests (and the bench's
// skin maker) instead of being kept as files: a few kilobytes each announce and really hold tens
// of millions of pixels, or a scan script no encoder writes. Each is a well-formed file of its
// format that the loaders decode whole when nothing stops them.
#pragma once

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

}  // namespace qvtest
