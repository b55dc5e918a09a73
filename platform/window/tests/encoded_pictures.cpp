/*
 * Makes a JPEG of the asked size by running an external encoder on a gradient, then reads the file
 * back. The gradient is made once per size in dir and reused by later calls, whichever encoder
 * they name. A failed encoder run is a non-fatal test failure, so the caller carries on with an
 * empty string.
 */
#include "platform/window/tests/encoded_pictures.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

std::string EncodedJpeg(const std::filesystem::path& dir, const std::string& encoder, int width, int height,
                        bool progressive) {
    const std::string sides = std::to_string(width) + "x" + std::to_string(height);
    const std::string source = (dir / ("source-" + sides + ".ppm")).string();
    if (!std::filesystem::exists(source)) {
        const auto made = runCommand({"convert", "-size", sides, "gradient:#336699-#CC9933", source});
        EXPECT_EQ(made.exitCode, 0) << made.err;
    }
    const std::string out =
        (dir / (encoder + "-" + sides + (progressive ? "-progressive.jpg" : ".jpg"))).string();
    std::vector<std::string> argv;
    if (encoder == "cjpeg") {
        argv = {"cjpeg", "-quality", "85", "-outfile", out, source};
        // The switch goes in right after the program name, because cjpeg takes its switches before
        // the source file.
        if (progressive) argv.insert(argv.begin() + 1, "-progressive");
    } else if (encoder == "pil") {
        // With -c, sys.argv[0] is "-c" itself, so source, out and the flag arrive as 1, 2 and 3.
        argv = {"/usr/bin/python3", "-c",
                "import sys\nfrom PIL import Image\n"
                "Image.open(sys.argv[1]).save(sys.argv[2], quality=85, progressive=sys.argv[3] == '1')",
                source, out, progressive ? "1" : "0"};
    } else if (encoder == "magick") {
        argv = {"convert", source, "-quality", "85", "-interlace", progressive ? "JPEG" : "None", out};
    } else {
        ADD_FAILURE() << "no encoder " << encoder;
        return {};
    }
    const auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << encoder << ": " << r.err;
    return r.exitCode == 0 ? readFile(out) : std::string();
}

}  // namespace qvtest
