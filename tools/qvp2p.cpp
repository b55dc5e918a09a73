// qvp2p: drives the peer-to-peer engine's pieces from the command line, for demos, tests
// and benchmarks. One entry per subcommand in kCommands; each returns the process's exit
// status (0 success, 1 the operation failed, 2 usage).
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "p2p/disk_manager.h"
#include "p2p/engine_result.h"
#include "p2p/lzma_file.h"
#include "p2p/metainfo.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_network.h"
#include "p2p/tracker_torrent.h"
#include "p2p/sha1.h"
#include "p2p/standalone_session.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

using Args = std::vector<std::string>;

// Runs one engine operation per call: main finds the first argument in kCommands and hands the
// remaining ones to that entry's function. The file commands call a single engine function and
// print its result. Verify starts a torrent on a session that has only a disk manager, while seed
// and get share StartPeerSession and StartPeerTorrent on a full session and then poll the torrent
// until it ends or g_interrupted is set. The polling commands read their results first, then stop
// or remove the torrent, and let go of the session last. Results go to stdout and errors to
// stderr.
struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    int (*run)(const Args& args);  // args after the subcommand's name
};

// Returns the usage status itself, so a command can refuse its arguments with a single return
// statement.
int Usage(const Command& command) {
    std::fprintf(stderr, "usage: qvp2p %s %s\n", command.name, command.usage);
    return 2;
}

// The engine's result codes (p2p/engine_result.h) in words, so no failure is a bare number.
const char* EngineCodeWords(int rc) {
    using namespace qv::engine_result;
    switch (rc) {
    case kBadArgument: return "bad argument";
    case kNoMemory: return "out of memory";
    case kInconsistent: return "inconsistent torrent state (an internal fault)";
    case kMalformed: return "malformed torrent";
    case kAlreadyRunning: return "already running";
    case kStopped: return "the torrent was stopped";
    case kNotPresent: return "not present";
    case kDuplicate: return "duplicate";
    case kPostFailed: return "a task or thread could not be started";
    case kAdapterList: return "a connection could not be started";
    case kDiskFull: return "disk full";
    case kSharingViolation: return "a file is in use by another program";
    case kCreateFailed: return "a folder or file could not be created";
    case kOpenFailed: return "a file could not be opened";
    case kReadFailed: return "a file could not be read";
    case kWriteFailed: return "a file could not be written";
    case kWebSeedFailed: return "the web-seed transfer failed";
    case kHashFailedTooOften: return "a piece failed its check too often and no clean source is left";
    case kSendFailed: return "a message could not be sent";
    case kBitfieldFailed: return "a piece map operation failed";
    case kBudgetExhausted: return "the piece-buffer budget is exhausted";
    case kTooManyRequests: return "too many requests queued";
    // A code without an entry still gets words, so callers can print the result without testing
    // for null.
    default: return "unknown engine code";
    }
}

// "qvp2p: <what> failed: code <rc> (<its words>)" on stderr, with the engine's detail where
// it gave one: the system error, its words, and the detail's text.
void PrintFailure(const char* what, int rc, const qv::TorrentErrorDetail* detail) {
    std::fprintf(stderr, "qvp2p: %s failed: code %d (%s)", what, rc, EngineCodeWords(rc));
    // The detail is optional: with null the line ends after the code's words. A failure that came
    // before the torrent was running has none.
    if (detail) {
        std::fprintf(stderr, ", error %u", detail->m_systemError);
        const std::string words = qv::SystemErrorWords(rc, *detail);
        if (!words.empty()) std::fprintf(stderr, " (%s)", words.c_str());
        std::fprintf(stderr, ", %s", detail->m_text.c_str());
    }
    std::fprintf(stderr, "\n");
}

// Parses a decimal count with an optional K, M or G suffix (powers of 1024).
bool ParseSize(const std::string& text, uint64_t& out) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character has to be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // strtoull sets errno when the number does not fit but never clears it, so an old value would
    // look like an overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) {
        return false;
    }
    std::string_view rest(end);
    // 64 marks a suffix that is not known, such as "k" or "KB". For "4M" the rest is "M", the
    // shift is 20 and the result is 4194304.
    unsigned shift = rest.empty() ? 0 : rest == "K" ? 10 : rest == "M" ? 20 : rest == "G" ? 30 : 64;
    // Tested before shifting, since bits pushed out at the top would be lost without a sign, and a
    // shift by 64 is undefined. With G the largest number accepted is 17179869183, which is
    // UINT64_MAX >> 30.
    if (shift == 64 || (shift > 0 && value > (UINT64_MAX >> shift))) {
        return false;
    }
    out = static_cast<uint64_t>(value) << shift;
    return true;
}

// Splits args into positional ones and "--name value" options from the allowed list.
bool SplitOptions(const Args& args, const std::vector<std::string>& allowed, Args& positional,
                  std::vector<std::pair<std::string, std::string>>& options) {
    // "IN OUT --level 9" gives the positional list IN, OUT and the option pair --level, 9. Options
    // keep their order and may repeat, which is how several --peer options work; for the others
    // the last one wins. On false both lists may be partly filled, and the callers go straight to
    // the usage text.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            bool known = false;
            for (const auto& name : allowed) {
                known = known || args[i] == name;
            }
            // An option needs a value behind it, and the next argument is taken as that value
            // whatever it looks like. A file whose name begins with "--" has to be given with a
            // path, as in "./--name".
            if (!known || i + 1 >= args.size()) {
                return false;
            }
            options.emplace_back(args[i], args[i + 1]);
            ++i;
        } else {
            positional.push_back(args[i]);
        }
    }
    return true;
}

// Declared ahead because the table and the functions need each other: kCommands holds their
// addresses, and they look up their own usage line in it through CommandNamed.
int RunInfo(const Args& args);
int RunPack(const Args& args);
int RunUnpack(const Args& args);
int RunSha1(const Args& args);
int RunVerify(const Args& args);
int RunGet(const Args& args);
int RunSeed(const Args& args);

// The order here is the order in the help. The usage texts are not tied to the parsing, so a new
// option has to be added here, in the SplitOptions list of its command and where its value is
// read.
const Command kCommands[] = {
    {"info", "FILE.torrent", "print a torrent's name, files, piece count and info-hash", RunInfo},
    {"pack", "IN OUT [--level 0-9] [--volume-size N[K|M|G]]",
     "pack a file; with a volume size, cut OUT into volumes <OUT less 4 chars>.zNN", RunPack},
    {"unpack", "IN OUT [--volumes N]", "unpack a packed file or volume set", RunUnpack},
    {"sha1", "FILE", "print a file's SHA-1 as sha1sum does", RunSha1},
    {"verify", "FILE.torrent DIR",
     "check DIR's copy of a torrent's files; print the pieces present and the bytes left",
     RunVerify},
    {"get", "FILE.torrent DIR [--webseed URL] [--http-limit N[K|M|G]] [--peer HOST:PORT]... [--tracker HOST:PORT] [--port N] [--download-limit N[K|M|G]]",
     "download a torrent into DIR from a web seed, peers or both (at least one source), showing progress (percent, rate, bytes left)",
     RunGet},
    {"seed", "FILE.torrent DIR --port N [--tracker HOST:PORT] [--upload-limit N[K|M|G]]",
     "seed DIR's verified copy of a torrent to peers on the port until interrupted", RunSeed},
};

// For the fixed names used in this file, not for user input, which main looks up itself. A name
// that is not in the table is a programming mistake, hence the abort.
const Command& CommandNamed(const char* name) {
    for (const Command& c : kCommands) {
        if (std::strcmp(c.name, name) == 0) {
            return c;
        }
    }
    std::abort();
}

int RunInfo(const Args& args) {
    if (args.size() != 1) {
        return Usage(CommandNamed("info"));
    }
    qv::TorrentMetainfo info;
    int rc = qv::ReadTorrentMetainfo(args[0].c_str(), info);
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: %s: cannot read torrent (code %d: %s)\n", args[0].c_str(), rc,
                     EngineCodeWords(rc));
        return 1;
    }
    std::printf("name: %s\n", info.name.c_str());
    std::printf("info-hash: %s\n", qv::Sha1Hex(info.infoHash).c_str());
    std::printf("piece length: %d\n", info.pieceLength);
    std::printf("piece count: %d\n", info.pieceCount);
    std::printf("total length: %llu\n", static_cast<unsigned long long>(info.totalLength));
    if (!info.trackerAddress.empty()) {
        std::printf("announce: %s\n", info.trackerAddress.c_str());
    }
    if (!info.webSeedAddress.empty()) {
        std::printf("web seed: %s\n", info.webSeedAddress.c_str());
    }
    std::printf("files: %zu\n", info.files.size());
    for (const auto& file : info.files) {
        // In a torrent of several files the paths are relative to a folder with the torrent's
        // name: name "game" and path "data/a.bin" print as "game/data/a.bin". A single file prints
        // its path alone.
        std::string path = info.multiFile ? info.name + "/" + file.path : file.path;
        std::printf("  %llu %s\n", static_cast<unsigned long long>(file.size), path.c_str());
    }
    return 0;
}

// Copies count bytes from in to a new file. False on any failure.
bool CopyRange(int in, const std::string& name, uint64_t count, std::vector<char>& buffer) {
    // A file that already has this name is emptied and written over.
    int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        return false;
    }
    bool ok = true;
    while (ok && count > 0) {
        // Reads at the descriptor's current position and never more than what is left of count.
        // That leaves in at the first byte of the next volume, so SplitIntoVolumes can call this
        // again and again without seeking.
        ssize_t got = ::read(in, buffer.data(), static_cast<std::size_t>(
                                                     std::min<uint64_t>(count, buffer.size())));
        // A signal cut the read short before any data came; it is tried again with count
        // unchanged.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means the input ended before count bytes were copied, and that is a failure,
        // as is a write that takes fewer bytes than were read.
        ok = got > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
        count -= ok ? static_cast<uint64_t>(got) : 0;
    }
    // close comes first in the expression so that the descriptor is released after a failed copy
    // too. Its own result counts, because a write error may only be reported there.
    return ::close(out) == 0 && ok;
}

// Cuts a packed file into volumes of at most volumeSize bytes and removes it. Returns the
// volume count, or 0 on failure (volumes written so far are removed).
uint32_t SplitIntoVolumes(const std::string& packed, uint64_t size, uint64_t volumeSize) {
    // Rounds up: 2500 bytes in volumes of 1000 give 3499 / 1000 = 3. volumeSize must not be 0;
    // RunPack refuses that and only calls this for a file larger than one volume.
    uint64_t count = (size + volumeSize - 1) / volumeSize;
    if (count > 99) {
        return 0;  // two digits number at most 99 volumes
    }
    int in = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    std::vector<std::string> made;
    bool ok = true;
    for (uint64_t i = 1; ok && i <= count; ++i) {
        // The name is noted before the copy, so that a volume that fails halfway is removed with
        // the others.
        made.push_back(qv::LzmaVolumeName(packed, static_cast<uint32_t>(i)));
        // Each volume is full except perhaps the last, which takes the rest: with 2500 bytes and a
        // volume size of 1000, the third gets min(1000, 2500 - 2000) = 500.
        ok = CopyRange(in, made.back(), std::min(volumeSize, size - (i - 1) * volumeSize), buffer);
    }
    ::close(in);
    // Only the volumes are removed here. The packed file is still there after a failure, and
    // RunPack deletes it.
    if (!ok) {
        for (const auto& name : made) {
            ::unlink(name.c_str());
        }
        return 0;
    }
    ::unlink(packed.c_str());
    return static_cast<uint32_t>(count);
}

int RunPack(const Args& args) {
    Args positional;
    std::vector<std::pair<std::string, std::string>> options;
    if (!SplitOptions(args, {"--level", "--volume-size"}, positional, options) ||
        positional.size() != 2) {
        return Usage(CommandNamed("pack"));
    }
    int32_t level = 5;
    uint64_t volumeSize = 0;
    for (const auto& [name, value] : options) {
        uint64_t number = 0;
        // Both options go through the same parser, so a level may carry a suffix as well; "1K"
        // becomes 1024 and is then stopped by the limit of 9.
        if (!ParseSize(value, number)) {
            return Usage(CommandNamed("pack"));
        }
        if (name == "--level") {
            if (number > 9) {
                return Usage(CommandNamed("pack"));
            }
            level = static_cast<int32_t>(number);
        } else {
            // 0 stands for "no volumes asked for" below and would be a division by zero in
            // SplitIntoVolumes, so it is not accepted as a size.
            if (number == 0) {
                return Usage(CommandNamed("pack"));
            }
            volumeSize = number;
        }
    }
    uint32_t error = 0;
    // The whole file is packed into OUT first and cut afterwards. While it is being cut, the disk
    // has to hold both OUT and its volumes.
    int rc = qv::CompressLzmaFile(positional[0].c_str(), positional[1].c_str(), level, &error);
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: pack failed: code %d, error %u\n", rc, error);
        return 1;
    }
    if (volumeSize > 0) {
        struct stat st {};
        // Only a file larger than the volume size is cut. One of exactly that size stays whole
        // under the name OUT and is reported as one volume.
        if (::stat(positional[1].c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > volumeSize) {
            uint32_t volumes = SplitIntoVolumes(positional[1], static_cast<uint64_t>(st.st_size), volumeSize);
            // A count of 0 means the cut failed. OUT is removed as well, so that a failed pack
            // does not leave a whole file where volumes were asked for.
            if (volumes == 0) {
                ::unlink(positional[1].c_str());
                std::fprintf(stderr, "qvp2p: cutting %s into volumes failed\n", positional[1].c_str());
                return 1;
            }
            std::printf("volumes: %u\n", volumes);
        } else {
            std::printf("volumes: 1\n");
        }
    }
    return 0;
}

int RunUnpack(const Args& args) {
    Args positional;
    std::vector<std::pair<std::string, std::string>> options;
    if (!SplitOptions(args, {"--volumes"}, positional, options) || positional.size() != 2) {
        return Usage(CommandNamed("unpack"));
    }
    int32_t volumes = 1;
    for (const auto& option : options) {
        uint64_t number = 0;
        // The same limit of 99 as when packing, since volume names have two digits. It also stops
        // suffixed numbers, because "1K" is already 1024.
        if (!ParseSize(option.second, number) || number < 1 || number > 99) {
            return Usage(CommandNamed("unpack"));
        }
        volumes = static_cast<int32_t>(number);
    }
    uint32_t error = 0;
    int rc = qv::DecompressLzmaFile(positional[0].c_str(), volumes, positional[1].c_str(),
                                    qv::kLzmaDefaultBufferSize, &error);
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: unpack failed: code %d, error %u\n", rc, error);
        return 1;
    }
    return 0;
}

int RunSha1(const Args& args) {
    if (args.size() != 1) {
        return Usage(CommandNamed("sha1"));
    }
    qv::Sha1Hash hash{};
    int error = 0;
    int rc = qv::Sha1OfFile(args[0].c_str(), hash, &error);
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: %s: %s\n", args[0].c_str(), std::strerror(error));
        return 1;
    }
    // Two spaces between hash and name make this a line that sha1sum -c can read.
    std::printf("%s  %s\n", qv::Sha1Hex(hash).c_str(), args[0].c_str());
    return 0;
}

// A session with only a disk manager: enough to run a torrent's start-up verification.
class VerifySession final : public qv::StandaloneTorrentSession {
public:
    int Start() { return m_disk.Start(this); }
    // Runs on each return from RunVerify, so the disk worker is also shut down after an early
    // failure. A torrent that was loaded has had its reference dropped by then.
    ~VerifySession() { m_disk.Shutdown(); }

    // Null here and in the next two: the session has no peers to talk to, so it can only be used
    // for work on the disk.
    qv::TorrentPeerNetwork* GetPeerNetwork() override { return nullptr; }
    qv::TorrentScheduler* GetScheduler() override { return nullptr; }
    qv::TorrentUploadQueue* GetUploadQueue() override { return nullptr; }
    qv::Clock& GetClock() override { return qv::Clock::System(); }
};

// Missing pieces as "a,b-c,..." ranges.
std::string MissingRanges(qv::Torrent* torrent) {
    std::string out;
    int32_t count = torrent->PieceCount();
    // Has no step of its own: the body moves i by one past a present piece, or to the piece after
    // a whole missing range.
    for (int32_t i = 0; i < count;) {
        int32_t present = 0;
        torrent->HasPiece(i, &present);
        if (present != 0) {
            ++i;
            continue;
        }
        int32_t end = i;
        // Moves end forward while the next piece exists and is missing. With 8 pieces of which 2,
        // 3, 4 and 7 are missing, the first range grows from 2 to 4, piece 7 stands alone and the
        // result is "2-4,7".
        for (int32_t flag = 0; end + 1 < count && torrent->HasPiece(end + 1, &flag) == 0 && flag == 0;) {
            ++end;
        }
        out += (out.empty() ? "" : ",") + std::to_string(i);
        if (end > i) {
            out += "-" + std::to_string(end);
        }
        i = end + 1;
    }
    return out.empty() ? "none" : out;
}

int RunVerify(const Args& args) {
    if (args.size() != 2) {
        return Usage(CommandNamed("verify"));
    }
    VerifySession session;
    if (session.Start() != 0) {
        std::fprintf(stderr, "qvp2p: the disk worker could not be started\n");
        return 1;
    }
    qv::Torrent* torrent = nullptr;
    int rc = qv::Torrent::Load(&session, args[0].c_str(), &torrent);
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: %s: cannot read torrent (code %d: %s)\n", args[0].c_str(), rc,
                     EngineCodeWords(rc));
        return 1;
    }
    std::string folder = args[1];
    // Drops trailing slashes but keeps a lone "/", which names the root folder: "data//" becomes
    // "data".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    rc = torrent->SetSavePath(folder.c_str());
    if (rc == 0) {
        rc = torrent->Start();
    }
    if (rc == 0) {
        // Start only sets the check going, and it runs on the disk worker. The error has to be
        // tested too, because a torrent that failed might never become ready and the loop would
        // not end.
        while (!torrent->IsReady() && torrent->GetError() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    if (rc == 0) {
        // Asked only when the steps above succeeded, so the code of a failed SetSavePath or Start
        // is kept; detail then stays null, which PrintFailure accepts.
        rc = torrent->GetError(&detail);
    }
    if (rc == 0) {
        std::printf("pieces present: %d of %d\n", torrent->PresentPieceCount(), torrent->PieceCount());
        std::printf("missing: %s\n", MissingRanges(torrent).c_str());
        std::printf("bytes left: %llu\n", static_cast<unsigned long long>(torrent->GetBytesLeft()));
    } else {
        PrintFailure("verify", rc, detail.get());
    }
    // The counts are read before the stop: the last release makes every file count as
    // missing again for the next start.
    torrent->Stop();
    // Stop does not wait for the end itself. The reference may only be dropped once nothing is
    // running on the torrent any more, and this has to happen before session is destroyed.
    while (torrent->IsRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    torrent->DropReference();
    // Missing pieces are a result, not a failure: an incomplete copy also returns 0, and a script
    // has to look at the printed counts.
    return rc == 0 ? 0 : 1;
}

std::string HumanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Divides until the number is below 1024 or the last unit is reached: 1023 stays "1023 B",
    // 1536 becomes "1.5 KiB", and anything above stays in TiB. Plain bytes are printed without a
    // decimal.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// Percent done, the rate over the last second and the bytes still missing; on a terminal
// the line is redrawn in place, otherwise printed once a second.
void PrintProgress(qv::Torrent* torrent, double rate, bool last) {
    uint64_t total = torrent->TotalLength();
    uint64_t left = torrent->GetBytesLeft();
    // An empty torrent counts as complete, which also avoids dividing by 0. The min keeps the
    // unsigned subtraction from wrapping if left were larger than total. With 200 bytes in total
    // and 50 left this gives 75.0.
    double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(total - std::min(left, total)) / static_cast<double>(total);
    bool tty = ::isatty(STDOUT_FILENO) != 0;
    // The return to the line's start and the fixed widths let each line cover the one before. On a
    // terminal only the last call adds a newline, so that what is printed next does not land on
    // the progress line.
    std::printf("%s%5.1f%%  %10s/s  %10s left%s", tty ? "\r" : "", percent, HumanBytes(rate).c_str(),
                HumanBytes(static_cast<double>(left)).c_str(), tty && !last ? "" : "\n");
    // Needed because a line without a newline would otherwise stay in the output buffer.
    std::fflush(stdout);
}

// Set by SIGINT and SIGTERM: the transfer loops end, and the session stops cleanly
// (torrent removed, workers joined) before the program exits.
std::atomic<int> g_interrupted{0};

// Only stores the flag; the waiting loops read it on their next pass and do the cleaning up
// outside the handler.
void OnInterrupt(int) { g_interrupted.store(1); }

void InstallInterruptHandlers() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

// ---- peer wire: seed and get from a peer ----

// "HOST:PORT" with a dotted IPv4 host and a port above 0.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // Refuses a port with no digits, with anything behind the digits, or out of range. A number
    // too large for strtoul comes back as its maximum and fails the same range test, so errno is
    // not needed.
    if (end == text.c_str() + colon + 1 || *end != '\0' || value == 0 || value > 65535) return false;
    host = text.substr(0, colon);
    in_addr parsed{};
    // Accepts numeric addresses only; a host name is refused, and nothing is looked up. host has
    // already been written when this fails, while port is set only on success.
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Options shared by seed and the peer form of get.
struct PeerOptions {
    std::vector<std::string> peers;
    std::string seed;
    // -1 in the limits means the option was not given, so that the session keeps its own setting
    // and an explicit 0 can still be passed on.
    int64_t httpLimit = -1;
    std::string tracker;
    // 0 means no port was given: seed refuses it, while get runs without listening.
    uint16_t port = 0;
    int64_t uploadLimit = -1;
    int64_t downloadLimit = -1;
};

bool ParsePeerOptions(const std::vector<std::pair<std::string, std::string>>& options, PeerOptions& out) {
    for (const auto& [name, value] : options) {
        std::string host;
        uint16_t port = 0;
        if (name == "--webseed") {
            out.seed = value;
        } else if (name == "--peer" || name == "--tracker") {
            if (!ParseHostPort(value, host, port)) {
                std::fprintf(stderr, "qvp2p: %s takes IPV4:PORT\n", name.c_str());
                return false;
            }
            if (name == "--peer") {
                // Kept as text once it has passed the check; RunGet parses it a second time into
                // host and port.
                out.peers.push_back(value);
            } else {
                out.tracker = value;
            }
        } else if (name == "--port") {
            char* end = nullptr;
            unsigned long n = std::strtoul(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || n == 0 || n > 65535) {
                std::fprintf(stderr, "qvp2p: --port takes 1 to 65535\n");
                return false;
            }
            out.port = static_cast<uint16_t>(n);
        } else {
            // Takes the limit options, and everything that is not --upload-limit or --http-limit
            // ends up in downloadLimit. An option added to a SplitOptions list therefore needs its
            // own branch above.
            uint64_t number = 0;
            // The session's setters take a 32-bit signed number, so larger values are refused
            // here. "2G" is 2147483648, one more than fits; "1G" is accepted.
            if (!ParseSize(value, number) || number > INT32_MAX) {
                std::fprintf(stderr, "qvp2p: %s takes bytes per second up to %d\n", name.c_str(), INT32_MAX);
                return false;
            }
            (name == "--upload-limit"  ? out.uploadLimit
             : name == "--http-limit" ? out.httpLimit
                                      : out.downloadLimit) = static_cast<int64_t>(number);
        }
    }
    return true;
}

qv::P2PSessionConfig PeerSessionConfig() {
    qv::P2PSessionConfig config;
    // The casts to TcpPeerNetwork in StartPeerSession and RunGet rely on this being the only kind
    // of network these sessions create. Another kind here means changing those casts.
    config.peerNetworkFactory = [] { return qv::TcpPeerNetwork::Create(); };
    return config;
}

// Starts the engine, listening on the port when it is not 0. The network goes on without
// listening when the port cannot be had; a tool asked for that port reports it instead of
// announcing a port where nobody answers.
bool StartPeerSession(qv::P2PSession& session, uint16_t port) {
    const int rc = session.Start(port);
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: the engine could not start (code %d: %s)\n", rc, EngineCodeWords(rc));
        // The session is stopped on both failure paths, so a caller that gets false only has to
        // return.
        session.Stop();
        return false;
    }
    auto* network = static_cast<qv::TcpPeerNetwork*>(session.Network());
    // With port 0 a missing network is fine, as for a get that uses only a web seed.
    if (port != 0 && (network == nullptr || !network->IsListening())) {
        std::fprintf(stderr, "qvp2p: cannot listen on port %u\n", port);
        session.Stop();
        return false;
    }
    return true;
}

// Loads, places and starts the torrent and waits for its verification. Null on failure
// (reported); the torrent is removed from the session then.
// wire: the torrent takes part in the peer wire (a tracker, and ready before peers come);
// without it only the web seed serves it, and its check shows in the progress instead.
qv::Torrent* StartPeerTorrent(qv::P2PSession& session, const std::string& file, const std::string& folder,
                              const PeerOptions& options, bool wire = true) {
    int rc = 0;
    qv::Torrent* torrent = session.AddTorrent(file.c_str(), &rc);
    if (torrent == nullptr) {
        std::fprintf(stderr, "qvp2p: %s: cannot read torrent (code %d: %s)\n", file.c_str(), rc,
                     EngineCodeWords(rc));
        return nullptr;
    }
    // Only a torrent with a tracker takes part in the peer wire. Without --tracker it gets
    // an address that refuses at once, so its announces fail on this machine and nowhere else.
    rc = torrent->SetSavePath(folder.c_str());
    // From here each step runs only if all before it gave 0, so rc ends up holding the first
    // failure. The tracker and web seed addresses are set before Start.
    if (rc == 0 && wire) rc = torrent->SetTrackerUrl(options.tracker.empty() ? "127.0.0.1:0" : options.tracker.c_str());
    if (rc == 0 && !options.seed.empty()) rc = torrent->SetWebSeedUrl(options.seed.c_str());
    if (rc == 0) rc = torrent->Start();
    if (rc == 0 && wire) {
        // An interrupt leaves this loop with no error, and the torrent is returned as if started.
        // The caller's own loop then sees the flag at once and takes the normal way out, with its
        // cleaning up.
        while (!torrent->IsReady() && torrent->GetError() == 0 && !g_interrupted.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        rc = torrent->GetError();
    }
    if (rc != 0) {
        std::fprintf(stderr, "qvp2p: cannot start the torrent in %s (code %d: %s)\n", folder.c_str(), rc,
                     EngineCodeWords(rc));
        // Takes back only the torrent; stopping the session is left to the caller, which started
        // it.
        session.RemoveTorrent(torrent);
        return nullptr;
    }
    return torrent;
}

int RunSeed(const Args& args) {
    Args positional;
    std::vector<std::pair<std::string, std::string>> options;
    PeerOptions peer;
    if (!SplitOptions(args, {"--port", "--tracker", "--upload-limit"}, positional, options) ||
        positional.size() != 2 || !ParsePeerOptions(options, peer) || peer.port == 0) {
        return Usage(CommandNamed("seed"));
    }
    InstallInterruptHandlers();
    qv::P2PSession session(PeerSessionConfig());
    // Set before the session starts, so that the limit is there when the first peer connects.
    if (peer.uploadLimit >= 0) session.SetUploadBandwidthLimit(static_cast<int32_t>(peer.uploadLimit));
    if (!StartPeerSession(session, peer.port)) {
        return 1;
    }
    qv::Torrent* torrent = StartPeerTorrent(session, positional[0], positional[1], peer);
    if (torrent == nullptr) {
        session.Stop();
        return 1;
    }
    int rc = 0;
    // A partial copy is no error: a note is printed and the pieces that passed the check are still
    // offered.
    if (torrent->GetBytesLeft() != 0) {
        std::fprintf(stderr, "qvp2p: %s is not complete; seeding what is there\n", positional[1].c_str());
    }
    std::printf("seeding on port %u\n", peer.port);
    std::fflush(stdout);
    uint64_t lastSent = 0;
    while (!g_interrupted.load() && torrent->GetError() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        uint64_t sent = torrent->GetUploadedBytes();
        // Prints only when the count has moved, so a seeder without peers stays silent. The loop
        // looks once a second, and an interrupt may take that long to be noticed.
        if (sent != lastSent) {
            std::printf("uploaded %s\n", HumanBytes(static_cast<double>(sent)).c_str());
            std::fflush(stdout);
            lastSent = sent;
        }
    }
    // Read before the torrent is removed, as the pointer must not be used after that. An interrupt
    // is the normal end of seeding and gives status 0, unlike in RunGet.
    rc = torrent->GetError();
    session.RemoveTorrent(torrent);
    session.Stop();
    return rc == 0 ? 0 : 1;
}

// A web seed, peers, or both together (as the updater's torrents have them).
int RunGet(const Args& args) {
    InstallInterruptHandlers();
    Args positional;
    std::vector<std::pair<std::string, std::string>> options;
    PeerOptions peer;
    // At least one --peer or --webseed is required; a tracker or a port alone does not count as a
    // source here.
    if (!SplitOptions(args, {"--webseed", "--http-limit", "--peer", "--tracker", "--port", "--download-limit"},
                      positional, options) ||
        positional.size() != 2 || !ParsePeerOptions(options, peer) || (peer.peers.empty() && peer.seed.empty())) {
        return Usage(CommandNamed("get"));
    }
    std::vector<std::pair<std::string, uint16_t>> peers;
    for (const std::string& text : peer.peers) {
        std::string host;
        uint16_t port = 0;
        // Cannot fail here, as ParsePeerOptions has already accepted the same text.
        ParseHostPort(text, host, port);
        peers.emplace_back(host, port);
    }
    std::string folder = positional[1];
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    std::error_code ec;
    // A folder that already exists is no error, so a later get can go on in the same place. This
    // form does not throw.
    std::filesystem::create_directories(folder, ec);
    // Without peers the engine runs without a peer network at all.
    const bool wire = !peer.peers.empty() || !peer.tracker.empty() || peer.port != 0;
    // A get from a web seed alone uses the default config, which has no network factory. The same
    // flag tells StartPeerTorrent not to set a tracker and not to wait for the check, so the loop
    // below starts while files may still be being checked.
    qv::P2PSession session(wire ? PeerSessionConfig() : qv::P2PSessionConfig());
    if (peer.downloadLimit >= 0) session.SetDownloadBandwidthLimit(static_cast<int32_t>(peer.downloadLimit));
    if (peer.httpLimit >= 0) session.SetHttpDownloadBandwidthLimit(static_cast<int32_t>(peer.httpLimit));
    if (!StartPeerSession(session, peer.port)) {
        return 1;
    }
    qv::Torrent* torrent = StartPeerTorrent(session, positional[0], folder, peer, wire);
    if (torrent == nullptr) {
        session.Stop();
        return 1;
    }
    int rc = 0;
    auto started = std::chrono::steady_clock::now();
    auto lastPrint = started;
    uint64_t lastBytes = 0;
    double rate = 0;
    // The named peers as a tracker would name them; asked again whenever one was dropped.
    qv::TorrentTrackerTarget target(torrent);
    bool done = false;
    while (true) {
        for (const auto& [host, port] : peers) target.AddPeer(host.c_str(), port);
        // Looked at every 20 ms so the end of a fast download is seen at once; the
        // progress line still changes once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Bytes left count only once the start-up check is over; before that, 0 would not prove
        // the files complete. A folder that already holds everything ends here without a download.
        done = torrent->IsReady() && torrent->GetBytesLeft() == 0;
        rc = torrent->GetError();
        auto now = std::chrono::steady_clock::now();
        double since = std::chrono::duration<double>(now - lastPrint).count();
        // Read once per pass, so that the print and the break below agree. A signal arriving
        // between them is handled on the next pass, and the last progress line still gets its
        // newline.
        const bool interrupted = g_interrupted.load() != 0;
        if (since >= 1.0 || done || rc != 0 || interrupted) {
            uint64_t bytes = torrent->GetDownloadedBytes();
            // The rate covers the time since the last print, not the whole run: 3 MiB more after
            // 1.5 s shows 2 MiB/s. If no time has passed, the old rate is kept rather than
            // dividing by 0.
            rate = since > 0 ? static_cast<double>(bytes - lastBytes) / since : rate;
            lastBytes = bytes;
            lastPrint = now;
            PrintProgress(torrent, rate, done || rc != 0 || interrupted);
        }
        if (done || rc != 0 || interrupted) break;
    }
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    // Asked again, this time for the detail. An error that came up after the last pass counts as
    // well, even when done is already true.
    rc = torrent->GetError(&detail);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t fromSeed = torrent->GetWebSeedBytes();
    // What did not come from the web seed came from peers: 1000 bytes downloaded with 400 from the
    // seed leaves 600. The min keeps the unsigned result at 0 if the seed's count is the larger
    // one.
    const uint64_t fromPeers = torrent->GetDownloadedBytes() - std::min(fromSeed, torrent->GetDownloadedBytes());
    if (rc == 0 && done) {
        // Shows the torrent's full size, but the average is worked out from the bytes received in
        // this run, so a resumed download does not look faster than it was. The floor of 0.001 s
        // avoids a division by 0.
        std::printf("done: %s in %.2f s (%s/s)\n", HumanBytes(static_cast<double>(torrent->TotalLength())).c_str(),
                    seconds,
                    HumanBytes(static_cast<double>(fromSeed + fromPeers) / std::max(seconds, 0.001)).c_str());
        // Exact byte counts, so a script can tell where the bytes came from.
        std::printf("received: %llu bytes from the web seed, %llu bytes from peers\n",
                    static_cast<unsigned long long>(fromSeed), static_cast<unsigned long long>(fromPeers));
        // Null when the session was made without a peer network, and then there is nobody to list.
        // The torrent is needed for its info-hash, so this comes before it is removed.
        if (auto* network = static_cast<qv::TcpPeerNetwork*>(session.Network())) {
            for (const std::string& address : network->BannedAddresses(torrent->InfoHash())) {
                std::printf("banned for bad data: %s\n", address.c_str());
            }
        }
    } else if (rc != 0) {
        PrintFailure("download", rc, detail.get());
    } else {
        // Reached with neither an error nor a finished download, which leaves the interrupt as the
        // reason the loop ended. The exit status is 1, so a script does not take the folder for
        // complete.
        std::fprintf(stderr, "qvp2p: interrupted; the download stops here and resumes on the next get\n");
    }
    // The torrent goes first, while the session that owns it is still running. Neither may be used
    // after these two lines.
    session.RemoveTorrent(torrent);
    session.Stop();
    return rc == 0 && done ? 0 : 1;
}

// The stream decides the status: help that was asked for goes to stdout and returns 0, help shown
// because of a wrong call goes to stderr and returns 2.
int PrintHelp(FILE* to) {
    std::fprintf(to, "usage: qvp2p COMMAND ARGS...\n");
    for (const Command& c : kCommands) {
        std::fprintf(to, "  %-7s %s\n          %s\n", c.name, c.usage, c.summary);
    }
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Peers knock faster than a real round trip: room for their connections (PeerNetworkLimits).
    qv::RaiseDescriptorLimit();
    if (argc < 2) {
        return PrintHelp(stderr);
    }
    std::string_view name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") {
        return PrintHelp(stdout);
    }
    for (const Command& c : kCommands) {
        if (name == c.name) {
            // argc is at least 2 here, so argv + 2 is at most the end of the list, and a command
            // without arguments gets an empty one.
            return c.run(Args(argv + 2, argv + argc));
        }
    }
    std::fprintf(stderr, "qvp2p: unknown command '%s'\n", argv[1]);
    return PrintHelp(stderr);
}
