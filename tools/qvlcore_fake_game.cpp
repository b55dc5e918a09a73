// Stands in for a game started by the launcher: writes its argument vector, one argument a
// line, to the file named by $QV_FAKE_GAME_RECORD (else "game-args.txt" in the current
// folder, which the launcher makes the install folder) and ends.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* path = std::getenv("QV_FAKE_GAME_RECORD");
    std::FILE* out = std::fopen(path && *path ? path : "game-args.txt", "w");
    if (out == nullptr) return 1;
    for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    return std::fclose(out) == 0 ? 0 : 1;
}
