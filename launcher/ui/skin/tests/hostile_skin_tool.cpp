// A test double: writes the hostile pictures and skin archives that bench/skin_pictures.sh
// measures qvskin-render on, made by the generators the tests use.
//
//   qv_hostile_skin picture png|gif|bmp-rle W H OUT
//   qv_hostile_skin picture jpeg-progressive W H AC_SCANS OUT
//   qv_hostile_skin picture gif-noise W H FRAMES OUT
//   qv_hostile_skin picture png-text CHUNKS TEXT_BYTES OUT   (zTXt; png-itext for iTXt)
//   qv_hostile_skin picture gif-comment BYTES OUT
//   qv_hostile_skin picture png-trailing BYTES OUT        (a pixel, then BYTES of image data)
//   qv_hostile_skin picture gif-clears CLEARS CODE_SIZE OUT
//   qv_hostile_skin picture gif-extensions COUNT OUT      (empty extension records)
//   qv_hostile_skin picture jpeg-arithmetic W H AC_SCANS OUT
//   qv_hostile_skin pack BASE.pak PICTURE OUT.pak [ENTRY...]
//
// "pack" writes BASE.pak with PICTURE appended and the named entries (every ".png" entry when
// none is named) pointing at it, and prints how many it changed. Exit code 0, or 2 for a usage
// error or a file that cannot be read or written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/ui/skin/tests/hostile_skin.h"
#include "platform/window/tests/hostile_pictures.h"

namespace {

bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in);
}

bool WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out.flush());
}

int Side(const char* text) {
    const int v = std::atoi(text);
    return v >= 1 && v <= 65535 ? v : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 4 && a[0] == "picture") {
        const int w = Side(argv[3]), h = a.size() >= 5 ? Side(argv[4]) : 0;
        std::string picture;
        if (w > 0 && h > 0 && a.size() == 5 && a[1] == "png") picture = qvtest::SolidPng(w, h);
        if (w > 0 && h > 0 && a.size() == 5 && a[1] == "gif") picture = qvtest::SolidGif(w, h);
        if (w > 0 && h > 0 && a.size() == 5 && a[1] == "bmp-rle") picture = qvtest::RunLengthBmp(w, h);
        if (w > 0 && h > 0 && a.size() == 6 && a[1] == "jpeg-progressive")
            picture = qvtest::ProgressiveJpeg(w, h, std::atoi(argv[5]));
        if (w > 0 && h > 0 && a.size() == 6 && a[1] == "gif-noise") picture = qvtest::NoiseGif(w, h, std::atoi(argv[5]));
        if (a.size() == 5 && (a[1] == "png-text" || a[1] == "png-itext"))
            picture = qvtest::TextChunkPng(std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), a[1] == "png-itext");
        if (a.size() == 4 && a[1] == "gif-comment") picture = qvtest::CommentGif(std::strtoull(argv[3], nullptr, 10));
        if (a.size() == 4 && a[1] == "png-trailing") picture = qvtest::TrailingDataPng(std::strtoull(argv[3], nullptr, 10));
        if (a.size() == 5 && a[1] == "gif-clears")
            picture = qvtest::ClearCodeGif(std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]) & 7);
        if (a.size() == 4 && a[1] == "gif-extensions")
            picture = qvtest::EmptyExtensionGif(std::strtoull(argv[3], nullptr, 10));
        if (w > 0 && h > 0 && a.size() == 6 && a[1] == "jpeg-arithmetic")
            picture = qvtest::ArithmeticJpeg(w, h, std::atoi(argv[5]));
        if (!picture.empty()) return WriteAll(a.back(), picture) ? 0 : 2;
    } else if (a.size() >= 4 && a[0] == "pack") {
        std::string pak, picture;
        if (!ReadAll(a[1], pak) || !ReadAll(a[2], picture)) return 2;
        std::vector<std::string> names;
        const std::string out = qvtest::PackWithPicture(pak, picture, {a.begin() + 4, a.end()}, &names);
        std::printf("%zu entries\n", names.size());
        return WriteAll(a[3], out) ? 0 : 2;
    }
    std::fprintf(stderr,
                 "usage: qv_hostile_skin picture png|gif|bmp-rle W H OUT\n"
                 "       qv_hostile_skin picture jpeg-progressive W H AC_SCANS OUT\n"
                 "       qv_hostile_skin picture gif-noise W H FRAMES OUT\n"
                 "       qv_hostile_skin picture png-text|png-itext CHUNKS TEXT_BYTES OUT\n"
                 "       qv_hostile_skin picture gif-comment BYTES OUT\n"
                 "       qv_hostile_skin picture png-trailing BYTES OUT\n"
                 "       qv_hostile_skin picture gif-clears CLEARS CODE_SIZE OUT\n"
                 "       qv_hostile_skin picture gif-extensions COUNT OUT\n"
                 "       qv_hostile_skin picture jpeg-arithmetic W H AC_SCANS OUT\n"
                 "       qv_hostile_skin pack BASE.pak PICTURE OUT.pak [ENTRY...]\n");
    return 2;
}
