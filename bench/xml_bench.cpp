// Reads one update-server XML text from a file as the launcher reads it, for bench/xml.sh:
//   qv_xml_bench game-info FILE    the text as each of the four game-info kinds
//   qv_xml_bench installer FILE    the text as the installer description
// Prints the reader's outcome and the time the reading took (the file read not counted).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/core/game_info.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qv_xml_bench game-info|installer FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string what = argv[1];
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    if (what == "game-info") {
        qv::GameInfoXml info;
        for (int kind = 0; kind < qv::kGameInfoKinds; ++kind) {
            info.SetText(kind, text);
            outcome += std::to_string(info.ErrorCode()) + " ";
        }
        outcome += info.ErrorText();
    } else if (what == "installer") {
        qv::FullDownloadInfo full;
        outcome = std::to_string(full.Load(text, "Demo")) + " " + full.ErrorText();
    } else {
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f s: %s\n", seconds, outcome.c_str());
    return 0;
}
