#include "gamemodules/v2/patchw32.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gamemodules/interface/game_file_reading.h"
#include "platform/files.h"
#include "updater/delta_decoding.h"

namespace {

// The largest patch file read (as ReadWholeFile's default bound was).
constexpr std::uint64_t kMaxPatchBytes = 256u * 1024u * 1024u;

struct Entry {
    char op;
    std::string path;      // absolute, inside the folder (for messages)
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

// Says why an entry could not be applied, naming its file: the library has no other way to
// tell its caller, whose run log keeps what the process writes to its error stream.
void SayFailure(const std::string& text) { std::fprintf(stderr, "patchw32: %s\n", text.c_str()); }

// The delta's bytes, in a file of the process's own (not in the game folder): nobody can put
// anything at its name, so the decoder reads exactly what the entry carries.
int DeltaFile(const std::string& data) {
    const int fd = ::memfd_create("patchw32-delta", MFD_CLOEXEC);
    if (fd >= 0 && !qv::WriteAll(fd, data.data(), data.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every write reaches its file from the game folder held open once, so a link swapped in
// for one of its folders after the check fails the entry instead of being written through.
// A delta's source is read the same way, and only when it is a plain file: another user's
// link or a pipe at its name fails the entry as a damaged source, never read through.
bool Apply(const qv::Folder& game, const std::string& folder, const Entry& e) {
    const std::string& rel = e.relative;
    switch (e.op) {
    case 'P':
        return qv::OpenParentIn(game, rel, nullptr, /*make=*/true).Valid() && qv::AtomicWriteFileIn(game, rel, e.data);
    case 'D':
        return qv::RemoveFileIn(game, rel);
    case 'V': {
        const int source = qv::gamemodule::OpenGameFile(game, rel);
        if (source < 0) {
            std::string text = qv::gamemodule::DescribeReadRefusal(game, rel, errno).text;
            for (std::size_t at = text.find(game.Path()); at != std::string::npos && game.Path() != folder;
                 at = text.find(game.Path(), at + folder.size())) {
                text.replace(at, game.Path().size(), folder);  // the folder as the caller named it
            }
            SayFailure(text + " (the delta's source)");
            return false;
        }
        const int delta = DeltaFile(e.data);
        const int err = errno;
        const std::string target = rel + ".new.part";
        int detail = 0;
        std::string reason;
        const int r = qv::DecodeDelta(qv::DeltaInput{source, qv::FileError::Ok}, qv::DeltaInput::Opened(delta, err),
                                      game, target, &detail, &reason);
        ::close(source);
        if (delta >= 0) ::close(delta);
        if (r != qv::kDeltaOk) {
            qv::RemoveFileIn(game, target);
            SayFailure(e.path + ": " + reason);
            return false;
        }
        return qv::RenameIn(game, target, game, rel);
    }
    default: return false;
    }
}

// The folder the command line names, held. Where it lies below a folder the caller holds
// (its /proc/self/fd/N entry), it is reached from that one descriptor without following a
// link, and the player's own links below it are held; where a link of the player's is on
// the way, the held folder's own links take it there. Any other folder as it is named.
qv::Folder OpenFolder(const std::string& folder) {
    static constexpr std::string_view kHeld = "/proc/self/fd/";
    if (folder.compare(0, kHeld.size(), kHeld) == 0) {
        const std::size_t end = std::min(folder.find('/', kHeld.size()), folder.size());
        const std::string number = folder.substr(kHeld.size(), end - kHeld.size());
        const bool held = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
        if (!held || end == folder.size()) return qv::Folder::OpenHoldingOwnLinks(folder);
        const qv::Folder top = qv::Folder::Open(folder.substr(0, end));
        const qv::Folder below = top.Valid() ? qv::Folder::OpenBelow(top, folder.substr(end + 1)) : qv::Folder();
        if (below.Valid()) return qv::Folder::OpenHoldingOwnLinks(below.HeldPath());
        if (!top.Valid() || (errno != ELOOP && errno != ENOTDIR && errno != EXDEV)) return qv::Folder();
        const qv::Folder heldWithLinks = qv::Folder::OpenHoldingOwnLinks(folder.substr(0, end));
        return heldWithLinks.Valid() ? qv::Folder::OpenBelow(heldWithLinks, folder.substr(end + 1)) : qv::Folder();
    }
    return qv::Folder::OpenHoldingOwnLinks(folder);
}

}  // namespace

extern "C" int qvPatchApply(const char* commandLine, PatchProgressCallback callback, int) {
    std::string patch, folder;
#ifdef QV_PATCHW32_TEST_LOG
    // The test build only (test-bin/patchw32-testlog.so): tests see the exact command line
    // the module built. The shipped library reads no such switch.
    if (const char* log = std::getenv("QV_PATCHW32_LOG"); log != nullptr && commandLine != nullptr) {
        // path-text: the test build's log, named by its test; no game folder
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
    // The player's own links in the folder are followed, any other refused (see Folder).
    const qv::Folder game = OpenFolder(folder);
    if (!game.Valid()) {
        return 4;
    }
    // The patch file lies in the folder: read below it as every game file is.
    std::string image;
    const std::size_t slash = patch.rfind('/');
    const int fd = slash != std::string::npos && patch.compare(0, slash, folder) == 0 && slash == folder.size()
                       ? qv::gamemodule::OpenGameFile(game, patch.substr(slash + 1))
                       : -1;
    const bool read = fd >= 0 && qv::gamemodule::ReadOpenGameFile(fd, image, kMaxPatchBytes);
    if (fd >= 0) ::close(fd);
    if (!read) {
        return 2;
    }
    std::vector<Entry> entries;
    int code = 0;
    if (!ReadEntries(image, folder, entries, code)) {
        return code;
    }
    for (const Entry& e : entries) {
        if (!Apply(game, folder, e)) {
            return 4;
        }
    }
    if (callback != nullptr) callback(2, nullptr);
    return 0;
}
