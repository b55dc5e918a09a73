// Test helper: writes its working folder and every argument after the first, each ended by a
// NUL byte, into the file named by its first argument, then exits with code 7.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 3;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 4;
    std::fwrite(cwd, 1, std::strlen(cwd) + 1, out);
    for (int i = 2; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    std::fclose(out);
    return 7;
}
