/*
 * Builds every sample file from the options and a release number alone, so writing a release,
 * installing it and asking for it again in a test give the same bytes with no shared state. A
 * publish first writes the release folders, then runs the publisher program over them and keeps
 * its result. Installing release 1 needs a publish that succeeded, because it unpacks the manifest
 * from the repository. The server-values readers parse their file afresh on each call.
 */
#include "tests/support/sample_game.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace qvtest {
namespace {

// An add, xor-shifts and odd multiplications modulo 2^64 can all be undone, so different inputs
// give different results and neighbouring indexes still get unrelated seeds.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The index in the name keeps paths unique across the folders: 4 gives "data/f4.dat", 5 gives
// "data/sub/deep/f5.dat".
std::string FilePath(uint32_t i) {
    const std::string name = "f" + std::to_string(i);
    switch (i % 3) {
        case 0: return name + ".bin";
        case 1: return "data/" + name + ".dat";
        default: return "data/sub/deep/" + name + ".dat";
    }
}

// The content of a changed file in a release: the first release's bytes with a block
// overwritten and bytes appended per release, so deltas stay small.
std::string Changed(const std::string& base, uint64_t seed, uint32_t version) {
    std::string out = base;
    // Replays every release from 2 up, so release 3 holds release 2's edits plus its own and is 34
    // + 51 = 85 bytes longer than the base.
    for (uint32_t v = 2; v <= version; ++v) {
        const std::string block = randomBytes(32, Mix(seed + v));
        const std::size_t at = (v * 7919u) % out.size();
        // Both lengths are cut to what is left after at, so a block near the end overwrites
        // without lengthening the file. The modulo above needs a non-empty base; the caller's has
        // at least 200 bytes.
        out.replace(at, std::min(block.size(), out.size() - at), block.substr(0, out.size() - at));
        out += randomBytes(17 * v, Mix(seed + 1000 + v));
    }
    return out;
}

}  // namespace

std::map<std::string, SampleFile> SampleGameRelease(const SampleGameOptions& options, uint32_t version) {
    std::map<std::string, SampleFile> out;
    const uint32_t k = std::max<uint32_t>(options.releases, 1);
    for (uint32_t i = 0; i < options.files; ++i) {
        const uint32_t c = i % 4, g = i / 4;
        // With k = 3 the turns run 2, 3, 2, 3: file 2 appears in release 2 and file 6 in release
        // 3, while files 3 and 7 are gone from those releases on. k == 1 gets turn 1, which avoids
        // a modulo by zero.
        const uint32_t turn = k > 1 ? 2 + g % (k - 1) : 1;
        if ((c == 2 && version < turn) || (c == 3 && k > 1 && version >= turn)) continue;
        // The version takes no part in the seed; otherwise files meant to stay unchanged would
        // differ between releases.
        const uint64_t fileSeed = Mix(options.seed * 1000003u + i);
        const std::string base = randomBytes(200 + Mix(fileSeed) % 6000, fileSeed);
        SampleFile file;
        file.content = c == 1 ? Changed(base, fileSeed, version) : base;
        file.flag = i % 2;
        if (options.levelCount >= 2 && i > 0 && i % 5 == 0) {
            // With levelCount 4, files 5, 10, 15 and 20 get levels 2, 3, 4 and 2.
            file.level = 2 + static_cast<int32_t>((i / 5 - 1) % static_cast<uint32_t>(options.levelCount - 1));
        }
        out[FilePath(i)] = file;
    }
    SampleFile text;
    for (int line = 0; line < 20; ++line) {
        text.content += "Sample text of release " + std::to_string(version) + ", line " + std::to_string(line) + "\n";
    }
    text.flag = 1;
    // The literal is split before "c" and "d" because a hex escape swallows all hex digits that
    // follow it.
    out["data/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xE6\x96\x87\xE4\xBB\xB6.txt"] = text;
    if (options.largeFileSize > 0) {
        SampleFile large;
        large.content = randomBytes(options.largeFileSize, Mix(options.seed + 77));
        // Each release keeps the earlier bytes as a prefix: a size of 1000 becomes 1501 in release
        // 2 and 2002 in release 3.
        for (uint32_t v = 2; v <= version; ++v) {
            large.content += randomBytes(options.largeFileSize / 2 + 1, Mix(options.seed + 77 + v));
        }
        out["big/world.pak"] = large;
    }
    if (options.emptyFile) out["empty.cfg"] = SampleFile{};
    return out;
}

bool WriteSampleGame(const SampleGameOptions& options, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path releases = folder / "releases";
    std::error_code ec;
    // Clears folders and .attrs files of an earlier call, which may have had more releases or
    // other files.
    fs::remove_all(releases, ec);
    for (uint32_t v = 1; v <= std::max<uint32_t>(options.releases, 1); ++v) {
        const fs::path dir = releases / std::to_string(v);
        std::string attrs;
        for (const auto& [path, file] : SampleGameRelease(options, v)) {
            const fs::path target = dir / fs::u8path(path);
            fs::create_directories(target.parent_path(), ec);
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
            // ec is not read above: a folder that could not be made shows here, as a file that did
            // not open.
            if (!out.good()) return false;
            // Files with both values at 0 get no line, nor do empty ones, which the publisher
            // leaves out.
            if ((file.level != 0 || file.flag != 0) && !file.content.empty()) {
                attrs += std::to_string(file.level) + " " + std::to_string(file.flag) + " " + path + "\n";
            }
        }
        std::ofstream out(releases / (std::to_string(v) + ".attrs"), std::ios::binary | std::ios::trunc);
        out << "# level flag path\n" << attrs;
        if (!out.good()) return false;
    }
    return true;
}

PublishedSampleGame PublishSampleGame(const SampleGameOptions& options, const std::filesystem::path& folder) {
    PublishedSampleGame out;
    out.releases = folder / "releases";
    out.repositoryRoot = options.repositoryRoot.empty() ? folder / "repository" : options.repositoryRoot;
    out.gameRepository = out.repositoryRoot / options.gameId;
    out.serverValues = out.gameRepository / "server-values.ini";
    if (!WriteSampleGame(options, folder)) {
        out.run.err = "the sample game could not be written";
        return out;
    }
    std::vector<std::string> argv = {binPath("qvpublish").string(), "--game", options.gameId,
                                     "--releases", out.releases.string(), "--output",
                                     out.repositoryRoot.string(), "--piece-length", "32768"};
    if (!options.repositoryAddress.empty()) {
        argv.insert(argv.end(), {"--repository-address", options.repositoryAddress});
    }
    argv.insert(argv.end(), options.publishArgs.begin(), options.publishArgs.end());
    out.run = runCommand(argv);
    return out;
}

std::string InstallSampleRelease1(const SampleGameOptions& options, const PublishedSampleGame& published,
                                  const std::filesystem::path& folder) {
    for (const auto& [path, file] : SampleGameRelease(options, 1)) writeFile(folder / path, file.content);
    const std::string& game = options.gameId;
    const auto manifest = published.gameRepository / "1" / "Patch" / ("FileInfoMap_" + game + "_1.dat.zip");
    // The manifest is read as an LZMA stream despite its .zip name; -c sends the result to stdout
    // and leaves the published file in place.
    const auto unpacked = runCommand({"xz", "--format=lzma", "-dc", manifest.string()});
    if (unpacked.exitCode != 0) return "xz could not unpack " + manifest.string() + ": " + unpacked.err;
    writeFile(folder / ("FileInfoMap_" + game + ".dat"), unpacked.out);
    writeFile(folder / ("VersionInfo_" + game + ".ini"), "[VersionInfo]\r\nGlobalVersion=1\r\n");
    return {};
}

std::vector<ServerValueLine> ServerValues(const std::filesystem::path& serverValues) {
    std::vector<ServerValueLine> out;
    std::ifstream in(serverValues);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // "[Game]" gives "Game". Lines ahead of the first header carry an empty section.
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        // Splits at the first " = " only, so "a = b = c" has the value "b = c".
        const std::size_t eq = line.find(" = ");
        out.push_back({section, line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 3)});
    }
    return out;
}

// The first match wins when a name is repeated; an empty result can also mean an empty value or an
// unreadable file.
std::string ServerValue(const std::filesystem::path& serverValues, const std::string& section,
                        const std::string& name) {
    for (const ServerValueLine& line : ServerValues(serverValues)) {
        if (line.section == section && line.name == name) return line.value;
    }
    return {};
}

}  // namespace qvtest
