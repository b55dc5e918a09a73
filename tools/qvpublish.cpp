// qvpublish: builds the HTTP repository of a game from folders of its releases, for tests
// and demos of the updater. It is a fixture, not part of the product: it writes what the
// update server's repository holds (packed manifests, packed whole files, packed deltas and
// packed torrents) and the answer values a fake update server must give for it.
//
// The repository is built in a hidden folder beside its final place and renamed into place
// only when every file is written, so a failed run never leaves a repository that looks whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/lzma_file.h"
#include "p2p/metainfo.h"
#include "p2p/sha1.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/file_info.h"
#include "updater/ordered_jobs.h"

namespace {

namespace fs = std::filesystem;

// This text repeats the defaults of Options and the limits ParseOptions checks, such as 262144 for
// the piece length and 13 for the smallest volume, so a change to one of them has to be made here
// too.
const char kHelp[] =
    "usage: qvpublish --game GAME_ID --releases DIR --output ROOT [options]\n"
    "\n"
    "Publishes every release folder DIR/1, DIR/2, ... DIR/N (decimal names, contiguous from 1)\n"
    "into the repository ROOT/GAME_ID (which must not exist yet):\n"
    "  T/Patch/FileInfoMap_G_T.dat.zip     packed manifest of version T\n"
    "  T/Patch/Zip/P.zip                   packed whole file P of version T\n"
    "  T/Patch/F/P.dlt.zip                 packed delta of P from version F to T (1 <= F < T)\n"
    "  T/Patch/F/Patch_G_F_T.torrent.zip   packed patch torrent from F to T\n"
    "  T/Patch/Full_G_T.torrent.zip        packed full torrent of version T\n"
    "  server-values.ini                   answers for qv-fake-update-server --config\n"
    "A packed file larger than the volume size is stored as volumes P.z01, P.z02, ... instead\n"
    "of P.zip. Empty files are left out with a warning (a manifest cannot list them).\n"
    "Torrents are named \"Patch\" and list their files in byte order of their paths (as\n"
    "mktorrent does): a patch torrent's deltas F/... come before the whole files Zip/... of\n"
    "the files new in T. The server's download index counts files in this order.\n"
    "\n"
    "options:\n"
    "  --piece-length N       torrent piece length in bytes (default 262144)\n"
    "  --volume-size N        cut packed files above N bytes into volumes (default 0: never;\n"
    "                         else at least 13, the packed header)\n"
    "  --level 0-9            packing preset (default 5)\n"
    "  --announce URL         tracker address written into the torrents (default none)\n"
    "  --release-version V    the released version the server answers (default N)\n"
    "  --mode sequential|direct   multi-version update mode (default sequential)\n"
    "  --threshold N          version-step threshold of that mode (default N - 1)\n"
    "  --download-index N     files of version V + 1 that may be fetched early (default 0)\n"
    "  --repository-address URL   repository base the server gives (default @REPOSITORY@)\n"
    "  --tracker-address URL  tracker address the server gives (default empty)\n"
    "  --language CODE=PATHS  language files below PATHS (blank-separated folders, '/' or\n"
    "                         '\\'); repeatable; gives the server's language-pack text\n"
    "\n"
    "Level and check flag per file: an optional text file DIR/T.attrs beside the release\n"
    "folder T, one line per file \"LEVEL FLAG PATH\" (PATH relative to the release folder,\n"
    "'/'-separated, the rest of the line; '#' starts a comment line). Files not listed get\n"
    "level 0 and flag 0. Any level above 0 makes the server's level-update text say\n"
    "use=\"on\" with total = the highest level of the released version.\n";

// The command line as ParseOptions read it. Publish later fills in the two values whose default
// depends on how many releases there are, so ServerValues must not see this struct before that.
struct Options {
    std::string gameId;
    std::string releases;
    std::string output;
    uint64_t pieceLength = 262144;
    uint64_t volumeSize = 0;
    int level = 5;
    std::string announce;
    // -1 stands for "not given"; Publish replaces it with the newest version. ParseOptions accepts
    // only values from 1 to 0x7fffffff, so the marker cannot collide with a real choice.
    int64_t releaseVersion = -1;
    // 1 is sequential and 2 is direct; the number goes unchanged into the server values.
    int mode = 1;
    // -1 stands for "not given" here as well, because 0 is a value the user may choose.
    int64_t threshold = -1;
    int64_t downloadIndex = 0;
    std::string repositoryAddress = "@REPOSITORY@";
    std::string trackerAddress;
    // Code and path text in command-line order. A code given twice stays in the list twice and
    // gives two elements in the language text.
    std::vector<std::pair<std::string, std::string>> languages;
};

// One file of a release.
struct ReleaseFile {
    std::string relative;  // '/'-separated, as in the release folder (UTF-8)
    std::string source;    // absolute path in the release folder
    qv::FileInfo info;     // the manifest record ('\'-separated path)
};

// One release folder in memory. ReadRelease fills everything except manifestDigest, which stays
// empty until PublishVersion has written the manifest of this version.
struct Release {
    uint32_t version = 0;
    std::string folder;
    std::map<std::u16string, ReleaseFile> files;  // by manifest key, as the updater compares
    std::string manifestDigest;                   // SHA-1 of the unpacked manifest, upper case
    // Highest level that ApplyAttributes set, or 0 without an attributes file. ServerValues leaves
    // out the level-update text when it is 0 for the released version.
    int maxLevel = 0;
};

// A file of a torrent: its path below the torrent name and where its bytes are.
struct TorrentEntry {
    // '/'-separated and relative to the version's Patch folder, for example "Zip/data/a.zip".
    // MakeTorrent cuts it into the path list of the torrent.
    std::string path;
    std::string source;
    uint64_t size = 0;
};

// Thrown by Fail for errors the tool words itself. It does not derive from std::exception, so main
// needs a handler of its own for it.
class Failure {
public:
    explicit Failure(std::string text) : m_text(std::move(text)) {}
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// Being noreturn, it lets callers go on after a failed check without an else branch. Cleanup
// happens during unwinding: the catch in Publish removes the stage folder and main prints the
// text.
[[noreturn]] void Fail(const std::string& text) { throw Failure(text); }

void Warn(const std::string& text) { std::fprintf(stderr, "qvpublish: warning: %s\n", text.c_str()); }

// Strict decimal parser: the digit test refuses the signs, blanks and empty text that strtoull
// would accept. It leaves out untouched when it returns false.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    // 20 digits is the length of the largest 64-bit value, 18446744073709551615. A 20-digit number
    // above that passes this test and is caught by the errno check below.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // strtoull sets errno on overflow but never clears it, so an old error would make a good
    // number look bad.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max) return false;
    out = v;
    return true;
}

// Raises only a to f, which is enough for the hex digests it is used on.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string Backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

void MakeDirs(const std::string& path) {
    qv::FileError error = qv::FileError::Ok;
    if (!qv::MakeDirectories(path, &error)) {
        Fail("cannot create " + path + ": " + qv::FileErrorName(error));
    }
}

// Digests are kept in upper case throughout: in the manifest records, in the comparison that
// decides on deltas and in the server values. Mixing in a lower-case digest would make equal files
// look different there.
std::string Sha1OfFileUpper(const std::string& path) {
    qv::Sha1Hash hash{};
    int error = 0;
    if (qv::Sha1OfFile(path.c_str(), hash, &error) != 0) {
        Fail("cannot hash " + path + ": " + std::strerror(error));
    }
    return Upper(qv::Sha1Hex(hash));
}

uint64_t SizeOf(const std::string& path) {
    uint64_t size = 0;
    qv::FileError error = qv::FileError::Ok;
    if (!qv::GetFileSize(path, size, &error)) {
        Fail("cannot size " + path + ": " + qv::FileErrorName(error));
    }
    return size;
}

// ---- release folders ----------------------------------------------------------------

// Reads DIR/T.attrs: "LEVEL FLAG PATH" lines into the release's records.
void ApplyAttributes(const std::string& attrsPath, Release& release) {
    // The attributes file is optional; without it every record keeps its level and flag, and
    // maxLevel stays 0.
    if (!qv::PathExists(attrsPath)) return;
    std::string text;
    qv::FileError error = qv::FileError::Ok;
    // The last argument limits the file to 16 MiB.
    if (!qv::ReadWholeFile(attrsPath, text, &error, 16u << 20)) {
        Fail("cannot read " + attrsPath + ": " + qv::FileErrorName(error));
    }
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a line break is still read: its end becomes the text size, and pos
        // then moves past it and ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string where = attrsPath + ":" + std::to_string(lineNumber);
        // The four positions are found in a chain, and npos is passed on once a field is missing.
        // For "3 1 data/a b.txt" they are first = 0, sp1 = 1, f = 2, sp2 = 3 and p = 4, so the
        // path is "data/a b.txt" with its blank kept.
        const std::size_t sp1 = line.find_first_of(" \t", first);
        const std::size_t f = sp1 == std::string::npos ? sp1 : line.find_first_not_of(" \t", sp1);
        const std::size_t sp2 = f == std::string::npos ? f : line.find_first_of(" \t", f);
        const std::size_t p = sp2 == std::string::npos ? sp2 : line.find_first_not_of(" \t", sp2);
        uint64_t level = 0, flag = 0;
        // p is tested first because the substr calls are only valid when all fields were found;
        // with "3 1" alone p is npos and the line is refused. The level bound also makes the cast
        // to int32_t below lossless.
        if (p == std::string::npos || !ParseUnsigned(line.substr(first, sp1 - first), 214748364, level) ||
            !ParseUnsigned(line.substr(f, sp2 - f), 9, flag)) {
            Fail(where + ": expected \"LEVEL FLAG PATH\" (level 0-214748364, flag 0-9)");
        }
        const std::string path = line.substr(p);
        std::u16string key;
        // The path goes through the same key function as the files in ReadRelease, so both sides
        // meet under the manifest's own rule for equal names.
        if (!qv::MakeFileInfoKey(Backslashed(path), key)) Fail(where + ": bad path " + path);
        auto it = release.files.find(key);
        // An empty file was left out of the map, so listing one here stops the run just as a
        // misspelled path does.
        if (it == release.files.end()) {
            Fail(where + ": " + path + " is no (non-empty) file of release " +
                 std::to_string(release.version));
        }
        it->second.info.m_level = static_cast<int32_t>(level);
        it->second.info.m_flag = static_cast<uint32_t>(flag);
        release.maxLevel = std::max(release.maxLevel, static_cast<int>(level));
    }
}

// Builds the record of one version: it walks the folder, hashes each non-empty file, files it
// under its manifest key and then applies the attributes. Any entry that cannot be published as it
// stands ends the run, except an empty file, which gives a warning.
Release ReadRelease(const std::string& releases, uint32_t version) {
    Release release;
    release.version = version;
    release.folder = (fs::absolute(releases) / std::to_string(version)).lexically_normal().string();
    std::error_code ec;
    fs::recursive_directory_iterator it(release.folder, fs::directory_options::none, ec);
    if (ec) Fail("cannot read " + release.folder + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) Fail("cannot read below " + release.folder + ": " + ec.message());
        const fs::directory_entry& entry = *it;
        const std::string relative = fs::relative(entry.path(), release.folder).generic_string();
        // This test has to come before is_directory, which follows links: a link to a folder would
        // count as a folder there and be skipped without a word, since the iterator does not
        // descend into it.
        if (entry.is_symlink(ec)) Fail(release.folder + "/" + relative + ": symbolic links are not published");
        // Folders get no record of their own; the iterator goes on into them, and their names live
        // on in the paths of their files. An empty folder therefore leaves no trace in the
        // repository.
        if (entry.is_directory(ec)) continue;
        if (!entry.is_regular_file(ec)) Fail(release.folder + "/" + relative + ": not a regular file");
        // Backslashed would turn a file named "a\b" into the manifest path that the file b in
        // folder a has.
        if (relative.find('\\') != std::string::npos) {
            Fail(release.folder + "/" + relative + ": a '\\' in a name cannot be published (it separates folders)");
        }
        ReleaseFile file;
        file.relative = relative;
        file.source = entry.path().string();
        const uint64_t size = SizeOf(file.source);
        if (size == 0) {
            Warn("release " + std::to_string(version) + ": " + relative +
                 " is empty and left out (a manifest cannot list empty files)");
            continue;
        }
        if (!file.info.SetFilePath(Backslashed(relative))) {
            Fail("release " + std::to_string(version) + ": " + relative +
                 " cannot be listed in a manifest (not UTF-8, over 260 characters, a ':' or a "
                 "name the updater keeps for itself)");
        }
        file.info.m_fileSize = size;
        // The size and this digest are what PublishVersion later compares between two versions to
        // decide whether a file changed.
        file.info.SetSha1Text(Sha1OfFileUpper(file.source));
        std::u16string key;
        qv::MakeFileInfoKey(file.info.m_filePath, key);
        // emplace keeps the entry that was there first, so on a clash "at" points to the earlier
        // file and the message can name both.
        auto [at, fresh] = release.files.emplace(key, file);
        if (!fresh) {
            Fail("release " + std::to_string(version) + ": " + relative + " and " + at->second.relative +
                 " differ only in letter case, which the updater takes as one file");
        }
    }
    // Runs after the walk because it looks the listed paths up in release.files. The attributes
    // file lies beside the release folder, so it is not published itself.
    ApplyAttributes(releases + "/" + std::to_string(version) + ".attrs", release);
    if (release.files.empty()) Fail("release " + std::to_string(version) + " has no non-empty file");
    return release;
}

// Collects the version folders, checks that they run from 1 without a gap and reads them in that
// order. The rest of the program relies on the result: the release of version v is at index v - 1.
std::vector<Release> ReadReleases(const std::string& releases) {
    std::vector<uint32_t> versions;
    std::error_code ec;
    fs::directory_iterator it(releases, ec);
    if (ec) Fail("cannot read " + releases + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) Fail("cannot read " + releases + ": " + ec.message());
        const std::string name = it->path().filename().string();
        uint64_t v = 0;
        // Plain files and other folder names are passed over, so "3.attrs" or "notes" may lie
        // here. A folder "007" does parse, as 7, and is refused below instead of being ignored.
        if (!it->is_directory(ec) || !ParseUnsigned(name, 0x7fffffff, v)) continue;
        if (v == 0) Fail(releases + "/0: version 0 means nothing installed and cannot be published");
        if (name != std::to_string(v)) Fail(releases + "/" + name + ": write the version without leading zeros");
        versions.push_back(static_cast<uint32_t>(v));
    }
    std::sort(versions.begin(), versions.end());
    if (versions.empty()) Fail(releases + " holds no release folder (1, 2, ...)");
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // For folders 1, 2 and 4 the loop stops at i = 2, where 4 differs from 3, and reports 3 as
        // missing. Equal numbers cannot occur, as names with leading zeros were refused.
        if (versions[i] != i + 1) {
            Fail(releases + ": release folders must run 1, 2, ... without a gap; " +
                 std::to_string(i + 1) + " is missing");
        }
    }
    std::vector<Release> out;
    for (uint32_t v : versions) out.push_back(ReadRelease(releases, v));
    return out;
}

// ---- packing -------------------------------------------------------------------------

// Cuts a packed file into volumes of at most volumeSize bytes and removes it.
std::vector<std::string> SplitIntoVolumes(const std::string& packed, uint64_t size, uint64_t volumeSize) {
    // Rounds up: 250 bytes with volumes of 100 give (250 + 99) / 100 = 3. Pack calls this only
    // when the size is above a non-zero volume size, so the count is at least 2 and the division
    // is defined.
    const uint64_t count = (size + volumeSize - 1) / volumeSize;
    // Checked before anything is opened, so no volume is written for a file that needs too many.
    if (count > 99) {
        Fail(packed + " would need " + std::to_string(count) + " volumes (at most 99): raise --volume-size");
    }
    const int in = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) Fail("cannot open " + packed + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    std::vector<std::string> names;
    for (uint64_t i = 1; i <= count; ++i) {
        names.push_back(qv::LzmaVolumeName(packed, static_cast<uint32_t>(i)));
        const int out = ::open(names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // All volumes are full except possibly the last: with 250 bytes and volumes of 100, volume
        // 3 gets min(100, 250 - 200) = 50. The input is read straight through, so its file
        // position carries over from one volume to the next.
        uint64_t left = std::min(volumeSize, size - (i - 1) * volumeSize);
        bool ok = out >= 0;
        while (ok && left > 0) {
            const ssize_t got = ::read(in, buffer.data(), static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size())));
            if (got < 0 && errno == EINTR) continue;
            // A read of 0 bytes means the packed file ended before its measured size, and a short
            // write means the volume is incomplete; both count as failure. A short read is fine,
            // because left falls by what really arrived.
            ok = got > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
            if (ok) left -= static_cast<uint64_t>(got);
        }
        // A write error may show up only at close, so its result counts too.
        if (out >= 0 && ::close(out) != 0) ok = false;
        if (!ok) {
            ::close(in);
            Fail("cannot write " + names.back());
        }
    }
    ::close(in);
    ::unlink(packed.c_str());
    return names;
}

// Packs source into target ("....zip"); with a volume size, a larger result becomes volumes.
// Returns the paths of what was written, in volume order.
std::vector<std::string> Pack(const std::string& source, const std::string& target, const Options& options,
                              bool volumesAllowed) {
    // The target may lie several folders deep, such as Zip/data/maps/a.zip, and those folders do
    // not exist yet. Jobs on the pool may ask for the same folder at the same time.
    MakeDirs(qv::ParentFolder(target));
    uint32_t error = 0;
    const int rc = qv::CompressLzmaFile(source.c_str(), target.c_str(), options.level, &error);
    if (rc != 0) {
        Fail("packing " + source + " failed: code " + std::to_string(rc) + ", error " + std::to_string(error));
    }
    const uint64_t size = SizeOf(target);
    // A file of exactly the volume size stays whole. Manifests and torrents come with
    // volumesAllowed false and so stay one ".zip" at any size.
    if (volumesAllowed && options.volumeSize > 0 && size > options.volumeSize) {
        return SplitIntoVolumes(target, size, options.volumeSize);
    }
    return {target};
}

// The encoder's source window only needs to hold the old file; its default of 64 MiB costs
// a large allocation per run, which dominates the time for the small files of tests.
void RunXdelta(const std::string& oldFile, const std::string& newFile, const std::string& delta) {
    ::unlink(delta.c_str());
    // Doubles until the old file fits or 64 MiB is reached. An old file of 3 MiB goes 512 KiB, 1
    // MiB, 2 MiB, 4 MiB and stops there.
    uint64_t window = 512 * 1024;  // the least xdelta3 takes
    while (window < SizeOf(oldFile) && window < (64u << 20)) window *= 2;
    // -n leaves out the checksums, -S none turns off secondary compression (Pack compresses the
    // delta afterwards) and -A without text leaves out the header that would otherwise carry file
    // names. Without -f xdelta3 refuses to overwrite its output, hence the unlink at the start.
    const std::vector<std::string> argv = {"xdelta3", "-e", "-n", "-S", "none", "-A", "-B", std::to_string(window),
                                           "-s", oldFile, newFile, delta};
    pid_t pid = 0;
    std::string error;
    if (!qv::SpawnProcess(argv, "", pid, &error)) Fail("cannot run xdelta3: " + error);
    int exitCode = -1;
    // exitCode starts at -1, so a wait that fails without setting it is not reported as exit 0.
    if (!qv::WaitProcess(pid, exitCode) || exitCode != 0) {
        Fail("xdelta3 failed (exit " + std::to_string(exitCode) + ") on " + oldFile + " -> " + newFile);
    }
}

// ---- torrents ------------------------------------------------------------------------

void BencodeString(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

// 262144 becomes "i262144e".
void BencodeInteger(std::string& out, uint64_t value) {
    out += 'i';
    out += std::to_string(value);
    out += 'e';
}

// A multi-file v1 torrent named "Patch" over the entries, in the order given.
std::string MakeTorrent(const std::vector<TorrentEntry>& entries, const Options& options) {
    // The 20-byte SHA-1 digests of the pieces one after the other, in binary form.
    std::string pieces;
    std::vector<char> buffer(1 << 20);
    qv::Sha1Hasher hasher;
    // Lives outside the file loop because pieces run across file borders. With pieces of 100 bytes
    // and files of 150 and 80, the hashes cover bytes 0-99 of the first file, its last 50 plus the
    // first 50 of the second, and the remaining 30.
    uint64_t inPiece = 0;
    for (const TorrentEntry& entry : entries) {
        const int fd = ::open(entry.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Fail("cannot open " + entry.source + ": " + std::strerror(errno));
        // Exactly the size recorded in the entry is hashed, the same number that goes into
        // "length" below. A file that has become shorter since then ends in the read failure.
        uint64_t left = entry.size;
        while (left > 0) {
            // The third limit stops a read at the piece border, so inPiece can hit the piece
            // length exactly but never pass it.
            const std::size_t want = static_cast<std::size_t>(
                std::min<uint64_t>({left, buffer.size(), options.pieceLength - inPiece}));
            const ssize_t got = ::read(fd, buffer.data(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(fd);
                Fail("cannot read " + entry.source);
            }
            hasher.Update(buffer.data(), static_cast<std::size_t>(got));
            left -= static_cast<uint64_t>(got);
            inPiece += static_cast<uint64_t>(got);
            // The same hasher is used for the next piece, so this relies on Final leaving it ready
            // for new data.
            if (inPiece == options.pieceLength) {
                const qv::Sha1Hash h = hasher.Final();
                pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
                inPiece = 0;
            }
        }
        ::close(fd);
    }
    // Hashes the shorter last piece. When the total is an exact multiple of the piece length
    // nothing is left over, and an extra hash here would make the torrent invalid.
    if (inPiece > 0) {
        const qv::Sha1Hash h = hasher.Final();
        pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
    }

    std::string out = "d";
    // Bencoded dictionaries need their keys in byte order, so the order of these calls is fixed:
    // announce before info, length before path, and files, name, piece length, pieces. "piece
    // length" precedes "pieces" because a blank sorts before 's'. A new key has to go in at its
    // sorted place.
    if (!options.announce.empty()) {
        BencodeString(out, "announce");
        BencodeString(out, options.announce);
    }
    BencodeString(out, "info");
    out += "d";
    BencodeString(out, "files");
    out += "l";
    for (const TorrentEntry& entry : entries) {
        out += "d";
        BencodeString(out, "length");
        BencodeInteger(out, entry.size);
        BencodeString(out, "path");
        out += "l";
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = entry.path.find('/', start);
            // For the last part slash is npos, and substr clips the huge count to what is left.
            // "Zip/data/a.zip" gives the list 3:Zip, 4:data, 5:a.zip.
            BencodeString(out, std::string_view(entry.path).substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // Closes the path list and then the dictionary of this file.
        out += "ee";
    }
    out += "e";
    BencodeString(out, "name");
    BencodeString(out, "Patch");
    BencodeString(out, "piece length");
    BencodeInteger(out, options.pieceLength);
    BencodeString(out, "pieces");
    BencodeString(out, pieces);
    // Closes the info dictionary and the outer one.
    out += "ee";
    return out;
}

// ---- the repository ------------------------------------------------------------------

// What one version's folder holds, for the summary and the server values.
struct PublishedVersion {
    uint32_t version = 0;
    std::string manifestDigest;
    std::size_t manifestFiles = 0;
    // Counts torrent entries, and every volume is one, so this can exceed manifestFiles: a file
    // cut into three volumes adds 3.
    std::size_t fullTorrentFiles = 0;
    std::map<uint32_t, std::size_t> patchTorrentFiles;  // from-version -> file count
};

// Writes the version folders below the stage folder. Run takes the releases in order;
// PublishVersion packs the files of one version on a pool, collects the written paths as torrent
// entries and hands them to WriteTorrent.
class Publisher {
public:
    // Options and releases are held by reference and must outlive the publisher. The releases are
    // also changed, as each one gets its manifest digest.
    Publisher(const Options& options, std::vector<Release>& releases, std::string stage)
        : m_options(options), m_releases(releases), m_stage(std::move(stage)), m_work(m_stage + "/.work") {}

    std::vector<PublishedVersion> Run() {
        MakeDirs(m_work);
        std::vector<PublishedVersion> out;
        for (Release& release : m_releases) out.push_back(PublishVersion(release));
        // The work folder lies inside the stage folder, which becomes the repository, so it has to
        // go before Publish renames the stage. After a failure it disappears together with the
        // stage.
        qv::RemoveTree(m_work);
        return out;
    }

private:
    std::string VersionFolder(uint32_t t) const { return m_stage + "/" + std::to_string(t) + "/Patch"; }

    // Torrent entries of packed files written below the version's Patch folder.
    void AddEntries(const std::vector<std::string>& written, uint32_t t, std::vector<TorrentEntry>& entries) {
        // The slash at the end belongs to the part that is cut off, so the stage path of version 3
        // followed by "/3/Patch/Zip/a.zip" gives the entry "Zip/a.zip". The written paths must
        // therefore begin with this version's folder.
        const std::string base = VersionFolder(t) + "/";
        for (const std::string& path : written) {
            entries.push_back({path.substr(base.size()), path, SizeOf(path)});
        }
    }

    void WriteTorrent(std::vector<TorrentEntry> entries, const std::string& packedTarget, const std::string& name) {
        // std::string compares bytes as unsigned values, which gives the byte order the download
        // index counts in. The entries arrive in manifest key order, which need not be the same.
        std::sort(entries.begin(), entries.end(),
                  [](const TorrentEntry& a, const TorrentEntry& b) { return a.path < b.path; });
        const std::string torrent = MakeTorrent(entries, m_options);
        const std::string unpacked = m_work + "/" + name;
        qv::FileError error = qv::FileError::Ok;
        if (!qv::AtomicWriteFile(unpacked, torrent, &error)) {
            Fail("cannot write " + unpacked + ": " + qv::FileErrorName(error));
        }
        qv::TorrentMetainfo check;
        // Reads the torrent back from disk before it is packed, so one that cannot be parsed stops
        // the run and never reaches the repository.
        if (qv::ReadTorrentMetainfo(unpacked.c_str(), check) != 0) {
            Fail("the torrent " + name + " does not read back (a path the engine refuses?)");
        }
        Pack(unpacked, packedTarget, m_options, false);
        ::unlink(unpacked.c_str());
    }

    // Works in a fixed order: first the manifest, then the whole files with the full torrent, then
    // one patch torrent per earlier version. The patch torrents reuse the entries of the whole
    // files, so that step cannot move ahead.
    PublishedVersion PublishVersion(Release& release) {
        const uint32_t t = release.version;
        const std::string g = m_options.gameId;
        const std::string patch = VersionFolder(t);
        PublishedVersion published;
        published.version = t;
        MakeDirs(patch);

        // The manifest, written by the updater's own writer so that the bytes equal what
        // the updater's rewrite of the same entries gives (the verify phase compares digests).
        const std::string manifest = m_work + "/FileInfoMap_" + g + "_" + std::to_string(t) + ".dat";
        {
            qv::FileInfoMap map;
            if (map.Open(manifest.c_str()) != 0) Fail("cannot create " + manifest);
            // The records go in by key order, as the map holds them, and carry the levels and
            // flags that ApplyAttributes set.
            for (const auto& [key, file] : release.files) {
                if (map.Insert(file.info) != 0) Fail("the manifest refuses " + file.relative);
            }
            if (map.Rewrite() != 0) Fail("cannot write " + manifest);
            map.Close();
        }
        // Taken after the block above has closed the map, and from the unpacked file. It is stored
        // in the release as well, because ServerValues reads the digest of the released and the
        // newest version there.
        release.manifestDigest = Sha1OfFileUpper(manifest);
        published.manifestDigest = release.manifestDigest;
        published.manifestFiles = release.files.size();
        Pack(manifest, patch + "/FileInfoMap_" + g + "_" + std::to_string(t) + ".dat.zip", m_options, false);
        ::unlink(manifest.c_str());

        // Whole files: the full torrent's content, and that of the patch torrents for files
        // new in this version.
        std::map<std::u16string, std::vector<TorrentEntry>> whole;
        std::vector<TorrentEntry> full;
        // Gives the jobs access by index, which a map lacks. The pointers stay valid because map
        // nodes do not move and release.files is not changed here.
        std::vector<const std::pair<const std::u16string, ReleaseFile>*> files;
        for (const auto& item : release.files) files.push_back(&item);
        InOrder(
            files.size(),
            [&](std::size_t i) {
                // Runs on the pool and only reads shared data. The changes to whole and full are
                // left to the second function, so they need no lock.
                const ReleaseFile& file = files[i]->second;
                return Pack(file.source, patch + "/Zip/" + file.relative + ".zip", m_options, true);
            },
            [&](std::size_t i, const std::vector<std::string>& written) {
                // Kept under the file's key even if it went into volumes, so that a patch torrent
                // can take over all of its entries at once.
                std::vector<TorrentEntry>& mine = whole[files[i]->first];
                AddEntries(written, t, mine);
                full.insert(full.end(), mine.begin(), mine.end());
            });
        // Counts entries, so volumes are included. WriteTorrent sorts a copy of its own and leaves
        // full as it is.
        published.fullTorrentFiles = full.size();
        WriteTorrent(full, patch + "/Full_" + g + "_" + std::to_string(t) + ".torrent.zip",
                     "Full_" + g + "_" + std::to_string(t) + ".torrent");

        // Patch torrents from every earlier version: deltas of the changed files and the
        // whole files of the new ones, as the updater's comparison of the two manifests sorts them.
        for (uint32_t f = 1; f < t; ++f) {
            // Version f is at index f - 1 because ReadReleases refuses gaps.
            const Release& from = m_releases[f - 1];
            // The loop below goes over the files of the new version alone, so a file that was
            // deleted since version f adds nothing here.
            std::vector<TorrentEntry> entries;
            InOrder(
                files.size(),
                [&](std::size_t i) -> std::vector<std::string> {
                    const auto& [key, file] = *files[i];
                    auto old = from.files.find(key);
                    // A new file needs no delta and returns an empty list, as does an unchanged
                    // file in the check after next. The second function tells the two apart by
                    // looking the key up again.
                    if (old == from.files.end()) return {};
                    const qv::FileInfo& a = old->second.info;
                    // Only content counts: a file whose level or flag alone differs between the
                    // versions gets no delta.
                    if (a.m_fileSize == file.info.m_fileSize && a.m_sha1Text == file.info.m_sha1Text) return {};
                    // The index in the name keeps jobs that run at the same time from writing the
                    // same file. The next value of f can use the names again, since InOrder has
                    // finished by then.
                    const std::string delta = m_work + "/delta-" + std::to_string(i);
                    RunXdelta(old->second.source, file.source, delta);
                    const std::string target = patch + "/" + std::to_string(f) + "/" + file.relative + ".dlt.zip";
                    std::vector<std::string> written = Pack(delta, target, m_options, true);
                    ::unlink(delta.c_str());
                    return written;
                },
                [&](std::size_t i, const std::vector<std::string>& written) {
                    // With files a (unchanged), b (changed) and c (new), a adds nothing because
                    // its list is empty, b adds its packed delta, and c adds the entries of its
                    // whole file, which was packed once for the full torrent and is shared by
                    // these torrents.
                    if (from.files.count(files[i]->first) == 0) {
                        const auto& mine = whole[files[i]->first];
                        entries.insert(entries.end(), mine.begin(), mine.end());
                    } else {
                        AddEntries(written, t, entries);
                    }
                });
            const std::string name = "Patch_" + g + "_" + std::to_string(f) + "_" + std::to_string(t) + ".torrent";
            if (entries.empty()) {
                // A torrent without files cannot exist; the updater asks for none then.
                Warn("version " + std::to_string(f) + " to " + std::to_string(t) +
                     " changes or adds no file: no patch torrent");
                continue;
            }
            // Set only when a torrent is written, so a version pair without one has no entry and
            // is missing from the summary instead of showing 0.
            published.patchTorrentFiles[f] = entries.size();
            WriteTorrent(entries, patch + "/" + std::to_string(f) + "/" + name + ".zip", name);
        }
        return published;
    }

    // Runs make(i) for i < count on a pool (packing and delta encoding are independent per
    // file) and take(i, what make(i) wrote) here in index order, so the repository and its
    // torrents come out exactly as one file after the other would make them. The first
    // failure, in index order, is the one reported.
    static void InOrder(std::size_t count, const std::function<std::vector<std::string>(std::size_t)>& make,
                        const std::function<void(std::size_t, const std::vector<std::string>&)>& take) {
        // Both vectors get their full size before any job starts, so each job writes its own slot
        // and nothing is reallocated under a running one.
        std::vector<std::vector<std::string>> made(count);
        std::vector<std::exception_ptr> failed(count);
        const std::size_t workers = qv::PoolWorkerCount();
        qv::RunOrderedJobs(
            count, workers, 2 * workers,
            [&](std::size_t i) {
                try {
                    made[i] = make(i);
                } catch (...) {
                    // Fail throws, and the exception is kept here so that it can travel from the
                    // pool to the consuming side. Thrown directly, it would surface in whatever
                    // order the jobs happen to finish.
                    failed[i] = std::current_exception();
                }
            },
            [&](std::size_t i) {
                // If jobs 5 and 2 both fail, job 2 is consumed first and its exception is the one
                // that leaves. take never sees the result of a failed job.
                if (failed[i]) std::rethrow_exception(failed[i]);
                take(i, made[i]);
                made[i].clear();
                return 0;
            });
    }

    const Options& m_options;
    std::vector<Release>& m_releases;
    // Must stay declared before m_work: members are initialised in declaration order, and m_work
    // is built from this one.
    std::string m_stage;
    std::string m_work;
};

// ---- server values -------------------------------------------------------------------

std::string XmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Builds the whole text in memory. It needs the options after Publish has settled them:
// releaseVersion has to lie between 1 and the newest version, because it is used as an index
// below.
std::string ServerValues(const Options& options, const std::vector<Release>& releases,
                         const std::vector<PublishedVersion>& published) {
    const uint32_t newest = releases.back().version;
    const uint32_t released = static_cast<uint32_t>(options.releaseVersion);
    // One threshold serves both modes and both sections, so four keys carry the same number.
    const std::string threshold = std::to_string(options.threshold);
    std::string out;
    out += "# Answers of the update server for the repository of " + options.gameId + ", made by qvpublish.\n";
    out += "# Serve them with: qv-fake-update-server --config <this file>\n";
    out += "# mRepositoryServerAddress is the address under which the folder holding " + options.gameId +
           "/ is served.\n";
    for (const PublishedVersion& v : published) {
        out += "# version " + std::to_string(v.version) + ": manifest " + v.manifestDigest + ", " +
               std::to_string(v.manifestFiles) + " files, full torrent " + std::to_string(v.fullTorrentFiles) +
               " files";
        for (const auto& [f, count] : v.patchTorrentFiles) {
            out += ", from " + std::to_string(f) + " " + std::to_string(count) + " files";
        }
        out += "\n";
    }
    out += "\n[update]\n";
    out += "mRepositoryServerAddress = " + options.repositoryAddress + "\n";
    out += "mTrackerAddress = " + options.trackerAddress + "\n";
    out += "\n[release]\n";
    out += "mP2PEnableFlag = 0\nmP2PPeerCount = 0\n";
    out += "mGlobalVersion = " + std::to_string(released) + "\n";
    out += "mDownloadFileIndex = " + std::to_string(options.downloadIndex) + "\n";
    out += "mMultiVersionUpdateMode = " + std::to_string(options.mode) + "\n";
    out += "mSequentialUpdateThreshold = " + threshold + "\n";
    out += "mDirectUpdateThreshold = " + threshold + "\n";
    // With three releases and --release-version 2, this section names version 2 with the digest at
    // index 1, while the forward section names version 3 with the digest of the last release.
    out += "mFileInfoHashValue = " + releases[released - 1].manifestDigest + "\n";
    out += "\n[forward]\n";
    out += "mP2PEnableFlag = 0\nmP2PPeerCount = 0\n";
    out += "mForwardVersion = " + std::to_string(newest) + "\n";
    out += "mForwardMultiVersionUpdateMode = " + std::to_string(options.mode) + "\n";
    out += "mForwardSequentialUpdateThreshold = " + threshold + "\n";
    out += "mForwardDirectUpdateThreshold = " + threshold + "\n";
    out += "mForwardFileInfoHashValue = " + releases.back().manifestDigest + "\n";
    // Taken from the released version, not the newest, so levels set only in a later release do
    // not turn the level update on.
    const int levels = releases[released - 1].maxLevel;
    if (levels > 0) {
        out += "\n[levelupdate]\n";
        out += "mGameLevelUpdate = <?xml version=\"1.0\"?><game_level_update use=\"on\" total=\"" +
               std::to_string(levels) + "\"><total>" + std::to_string(levels) +
               "</total></game_level_update>\n";
    }
    if (!options.languages.empty()) {
        out += "\n[language]\n";
        // The XML is the value of one key and has to stay on one line; ParseOptions refuses
        // language values that contain a line break.
        out += "mGameLanguagePak = <?xml version=\"1.0\"?><game_language_pak>";
        for (const auto& [code, paths] : options.languages) {
            out += "<" + code + ">" + XmlEscape(paths) + "</" + code + ">";
        }
        out += "</game_language_pak>\n";
    }
    return out;
}

// ---- command line --------------------------------------------------------------------

bool IsLanguageCode(std::string_view code) {
    if (code.empty() || code.size() > 32) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A line value of the server-values file: no line break may end it early.
bool IsOneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// Returns -1 when the program should go on, 0 after printing the help and 2 for a usage error;
// main passes values from 0 up on as the exit code. When an option is repeated the last value
// wins, except for --language, which collects.
int ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // Every option apart from the help takes a value, so this check serves them all. It also
        // comes before the name is known to be valid: an unknown option at the very end is
        // reported as lacking a value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qvpublish: %s needs a value (see --help)\n", name.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        uint64_t number = 0;
        bool ok = true;
        if (name == "--game") {
            options.gameId = value;
        } else if (name == "--releases") {
            options.releases = value;
        } else if (name == "--output") {
            options.output = value;
        } else if (name == "--piece-length") {
            // The upper limit comes from the torrent engine. Zero is refused because MakeTorrent
            // could then never read a byte. A refused value may still be stored on the next line,
            // but the check of ok ends the run before it is used.
            ok = ParseUnsigned(value, qv::kMaxPieceLength, number) && number > 0;
            options.pieceLength = number;
        } else if (name == "--volume-size") {
            // A first volume shorter than the packed header cannot be read back.
            ok = ParseUnsigned(value, UINT64_MAX, number) && (number == 0 || number >= qv::kLzmaHeaderSize);
            options.volumeSize = number;
        } else if (name == "--level") {
            ok = ParseUnsigned(value, 9, number);
            options.level = static_cast<int>(number);
        } else if (name == "--announce") {
            ok = IsOneLine(value);
            options.announce = value;
        } else if (name == "--release-version") {
            ok = ParseUnsigned(value, 0x7fffffff, number) && number > 0;
            options.releaseVersion = static_cast<int64_t>(number);
        } else if (name == "--mode") {
            ok = value == "sequential" || value == "direct";
            options.mode = value == "direct" ? 2 : 1;
        } else if (name == "--threshold") {
            ok = ParseUnsigned(value, 0x7fffffff, number);
            options.threshold = static_cast<int64_t>(number);
        } else if (name == "--download-index") {
            ok = ParseUnsigned(value, 0x7fffffff, number);
            options.downloadIndex = static_cast<int64_t>(number);
        } else if (name == "--repository-address") {
            ok = IsOneLine(value) && !value.empty();
            options.repositoryAddress = value;
        } else if (name == "--tracker-address") {
            ok = IsOneLine(value);
            options.trackerAddress = value;
        } else if (name == "--language") {
            const std::size_t eq = value.find('=');
            // The order matters: without a '=' the first test fails and eq is not used as a
            // length. The first '=' splits the value, so the paths may contain more of them, and
            // they may also be empty.
            ok = eq != std::string::npos && IsLanguageCode(value.substr(0, eq)) && IsOneLine(value);
            if (ok) options.languages.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            std::fprintf(stderr, "qvpublish: unknown option %s (see --help)\n", name.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "qvpublish: bad value for %s: %s (see --help)\n", name.c_str(), value.c_str());
            return 2;
        }
    }
    if (options.gameId.empty() || options.releases.empty() || options.output.empty()) {
        std::fprintf(stderr, "qvpublish: --game, --releases and --output are required (see --help)\n");
        return 2;
    }
    // The game id names a folder of the repository and parts of file names.
    if (!qv::IsSafePathComponent(options.gameId) || !IsOneLine(options.gameId) ||
        options.gameId.find_first_of(":*?\"<>|") != std::string::npos) {
        std::fprintf(stderr, "qvpublish: the game id must be a plain file name\n");
        return 2;
    }
    return -1;
}

// Runs the steps in order: read all releases, settle the options that depend on them, build the
// repository in a stage folder and rename it into place. Problems in the releases or options
// therefore surface before anything is written.
int Publish(Options& options) {
    std::vector<Release> releases = ReadReleases(options.releases);
    const uint32_t newest = releases.back().version;
    if (options.releaseVersion < 0) options.releaseVersion = newest;
    if (options.releaseVersion > newest) {
        Fail("--release-version " + std::to_string(options.releaseVersion) + " is beyond the newest release " +
             std::to_string(newest));
    }
    // newest - 1 is the largest possible number of version steps; with a single release it is 0.
    if (options.threshold < 0) options.threshold = newest - 1;
    // The early files belong to the version after the released one, so a released version that is
    // already the newest has none to offer.
    if (options.downloadIndex > 0 && options.releaseVersion == newest) {
        Fail("--download-index needs a release after the released version to fetch early");
    }

    const std::string root = fs::absolute(options.output).lexically_normal().string();
    const std::string final = root + "/" + options.gameId;
    // Checked ahead of the long packing work. The rename below still fails if a folder with
    // content has appeared at that place in the meantime.
    if (qv::PathExists(final)) Fail(final + " exists already; remove it or publish elsewhere");
    MakeDirs(root);
    // The stage lies in the same folder as the final place, so the rename normally stays within
    // one file system, where it is a single step. The process id keeps two runs for the same game
    // from sharing a stage.
    const std::string stage = root + "/." + options.gameId + ".partial-" + std::to_string(::getpid());
    // Process ids are reused, so a killed run may have left a folder of the same name whose files
    // would otherwise end up in this repository.
    qv::RemoveTree(stage);
    MakeDirs(stage);
    try {
        Publisher publisher(options, releases, stage);
        const std::vector<PublishedVersion> published = publisher.Run();
        const std::string values = ServerValues(options, releases, published);
        qv::FileError error = qv::FileError::Ok;
        // Written inside the stage, so the server values appear together with the repository they
        // describe.
        if (!qv::AtomicWriteFile(stage + "/server-values.ini", values, &error)) {
            Fail("cannot write server-values.ini: " + std::string(qv::FileErrorName(error)));
        }
        if (::rename(stage.c_str(), final.c_str()) != 0) {
            Fail("cannot rename " + stage + " to " + final + ": " + std::strerror(errno));
        }
        // Printed after the rename, so the summary on standard output describes a repository that
        // is really in place.
        for (const PublishedVersion& v : published) {
            std::printf("version %u: %zu files, manifest %s, full torrent %zu files", v.version,
                        v.manifestFiles, v.manifestDigest.c_str(), v.fullTorrentFiles);
            for (const auto& [f, count] : v.patchTorrentFiles) std::printf(", from %u %zu files", f, count);
            std::printf("\n");
        }
        std::printf("server values: %s/server-values.ini\n", final.c_str());
    } catch (...) {
        // Catches everything, since filesystem and memory errors come as standard exceptions
        // beside Failure. The original exception is thrown on for main to report.
        qv::RemoveTree(stage);
        throw;
    }
    return 0;
}

}  // namespace

// Exit code 0 means published or help shown, 1 a failed run and 2 a wrong command line.
int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, options);
    if (parsed >= 0) return parsed;
    try {
        return Publish(options);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "qvpublish: %s\n", failure.text().c_str());
        // The stage folder has already been removed by the catch in Publish when control arrives
        // here.
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvpublish: %s\n", e.what());
        return 1;
    }
}
