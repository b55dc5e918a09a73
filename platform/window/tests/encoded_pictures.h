// Pictures as real encoders write them, made by the tests at run time: the common photographs'
// and screens' sides, progressive as the tools people export with make them.
#pragma once

#include <filesystem>
#include <string>

namespace qvtest {

// A JPEG of width x height of a smooth picture (made by ImageMagick's convert) as encoder writes
// it at quality 85: "cjpeg" (libjpeg's own tool), "pil" (Python's imaging library) or "magick"
// (ImageMagick), progressive in each one's own script (libjpeg's: 10 scans) or in one scan. Its
// files are left in dir. Empty when the encoder failed (the test's expectation says why).
std::string EncodedJpeg(const std::filesystem::path& dir, const std::string& encoder, int width, int height,
                        bool progressive);

}  // namespace qvtest
