#include "gamemodules/v2/patchw32.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "updater/delta_decoding.h"

namespace {

struct Entry {
    char op;
    std::string path;      // absolute, inside the folder (read by path)
    std::string relative;  // the same below the held game folder (every write)
    std::string data;
};

// "\"A\" \"B\" -q -notzcheck -nop" -> A, B.
bool ParseCommandLine(const std::string& line, std::string& patch, std::string& folder) {
    auto quoted = [&](size_t& at, std::string& out) {
        if (at >= line.size() || line[at] != '"') return false;
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos || end == at + 1) return false;
        out = line.substr(at + 1, end - at - 1);
        at = end + 1;
        return true;
    };
    size_t at = 0;
    if (!quoted(at, patch) || at >= line.size() || line[at] != ' ') return false;
    ++at;
    if (!quoted(at, folder)) return false;
    return line.substr(at) == " -q -notzcheck -nop" && patch[0] == '/' && folder[0] == '/';
}

bool ReadEntries(const std::string& image, const std::string& folder, std::vector<Entry>& entries, int& code) {
    code = 2;
    if (image.size() < 8 || image.compare(0, 8, "QVPATCH1") != 0) return false;
    size_t at = 8;
    while (at < image.size()) {
        if (image.size() - at < 3) return false;
        Entry e;
        e.op = image[at];
        const size_t pathLength = static_cast<uint8_t>(image[at + 1]) | (static_cast<uint8_t>(image[at + 2]) << 8);
        at += 3;
        if (image.size() - at < pathLength + 4) return false;
        const std::string relative = image.substr(at, pathLength);
        at += pathLength;
        const uint32_t dataLength = static_cast<uint8_t>(image[at]) | (static_cast<uint8_t>(image[at + 1]) << 8) |
                                    (static_cast<uint8_t>(image[at + 2]) << 16) |
                                    (static_cast<uint32_t>(static_cast<uint8_t>(image[at + 3])) << 24);
        at += 4;
        if (image.size() - at < dataLength) return false;
        e.data = image.substr(at, dataLength);
        at += dataLength;
        if (e.op != 'P' && e.op != 'D' && e.op != 'V') return false;
        if (!qv::SafeJoin(folder, relative, e.path)) {
            code = 3;
            return false;
        }
        e.relative = relative;
        entries.push_back(std::move(e));
    }
    return true;
}

// Every write reaches its file from the game folder held open once, so a link swapped in
// for one of its folders after the check fails the entry instead of being written through.
bool Apply(const qv::Folder& game, const Entry& e) {
    const std::string& rel = e.relative;
    switch (e.op) {
    case 'P':
        return qv::OpenParentIn(game, rel, nullptr, /*make=*/true).Valid() && qv::AtomicWriteFileIn(game, rel, e.data);
    case 'D':
        return qv::RemoveFileIn(game, rel);
    case 'V': {
        const std::string delta = rel + ".vcdiff.part";
        const std::string target = rel + ".new.part";
        if (!qv::AtomicWriteFileIn(game, delta, e.data)) return false;
        const std::string deltaPath = e.path + ".vcdiff.part";
        const int r = qv::DecodeDeltaFile(e.path.c_str(), target.c_str(), nullptr, deltaPath.c_str(), UINT64_MAX, {},
                                          &game);
        qv::RemoveFileIn(game, delta);
        if (r != qv::kDeltaOk) {
            qv::RemoveFileIn(game, target);
            return false;
        }
        return qv::RenameIn(game, target, game, rel);
    }
    default: return false;
    }
}

}  // namespace

extern "C" int qvPatchApply(const char* commandLine, PatchProgressCallback callback, int) {
    std::string patch, folder;
#ifdef QV_PATCHW32_TEST_LOG
    // The test build only (test-bin/patchw32-testlog.so): tests see the exact command line
    // the module built. The shipped library reads no such switch.
    if (const char* log = std::getenv("QV_PATCHW32_LOG"); log != nullptr && commandLine != nullptr) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", commandLine);
            std::fclose(f);
        }
    }
#endif
    if (commandLine == nullptr || !ParseCommandLine(commandLine, patch, folder)) {
        return 1;
    }
    if (callback != nullptr) callback(1, nullptr);
    std::string image;
    if (!qv::ReadWholeFile(patch, image)) {
        return 2;
    }
    std::vector<Entry> entries;
    int code = 0;
    if (!ReadEntries(image, folder, entries, code)) {
        return code;
    }
    // The player's own links in the folder are followed, any other refused (see Folder).
    const qv::Folder game = qv::Folder::OpenHoldingOwnLinks(folder);
    if (!game.Valid()) {
        return 4;
    }
    for (const Entry& e : entries) {
        if (!Apply(game, e)) {
            return 4;
        }
    }
    if (callback != nullptr) callback(2, nullptr);
    return 0;
}
