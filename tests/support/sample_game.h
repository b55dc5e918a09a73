// A deterministic sample game for updater tests: N files across K releases, written as the
// release folders that tools/qvpublish takes, and published into a repository with it.
//
// Every file of the sample belongs to one class, by its index i (c = i % 4, g = i / 4):
//   c == 0  unchanged: the same bytes in every release
//   c == 1  changed: a few bytes overwritten and some appended in every release
//   c == 2  new: first present in release 2 + g % (K - 1)
//   c == 3  deleted: last present in release 1 + g % (K - 1)
// (with K == 1 every file is in the one release). Folders by i % 3: the top folder, "data/",
// "data/sub/deep/". Besides these: a non-ASCII "data/Ünïcödé 文件.txt" changed in every
// release, and on request a large "big/world.pak" that grows by half its size per release
// (so its whole file and its deltas both exceed a small volume size) and an empty
// "empty.cfg" (which the publisher leaves out).
//
// Levels and flags go into the publisher's "<K>.attrs" files: odd i get flag 1; with
// levelCount >= 2 every fifth file (i = 5, 10, ...) gets a level from 2 to levelCount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qvtest {

struct SampleGameOptions {
    std::string gameId = "SampleGame";
    uint32_t releases = 3;        // K, at least 1
    uint32_t files = 8;           // N files of the four classes
    uint64_t seed = 1;            // another seed gives other bytes, the same layout
    uint64_t largeFileSize = 0;   // > 0: "big/world.pak" of this size in release 1
    bool emptyFile = false;       // an empty "empty.cfg" in every release
    int32_t levelCount = 0;       // >= 2: some files get levels 2..levelCount
    // Where the repository goes (e.g. an NginxFixture's root()); empty: <folder>/repository.
    std::filesystem::path repositoryRoot;
    // The repository address the server values give (qvpublish's placeholder when empty).
    std::string repositoryAddress;
    // Options added to qvpublish's command line after the sample's own
    // (--piece-length 32768); a later option wins.
    std::vector<std::string> publishArgs;
};

struct SampleFile {
    std::string content;
    int32_t level = 0;
    uint32_t flag = 0;
};

// The files of one release (1..K), by '/'-separated path (UTF-8).
std::map<std::string, SampleFile> SampleGameRelease(const SampleGameOptions& options, uint32_t version);

struct PublishedSampleGame {
    CommandResult run;                    // qvpublish's exit code and output
    std::filesystem::path releases;       // folder/releases: 1, 2, ... and their .attrs
    std::filesystem::path repositoryRoot; // serve this folder at the repository address
    std::filesystem::path gameRepository; // repositoryRoot / gameId
    std::filesystem::path serverValues;   // gameRepository / "server-values.ini"
    bool ok() const { return run.exitCode == 0; }
};

// Writes the release folders into folder/releases (replacing what is there). False when a
// file cannot be written.
bool WriteSampleGame(const SampleGameOptions& options, const std::filesystem::path& folder);

// WriteSampleGame, then qvpublish into the repository root.
PublishedSampleGame PublishSampleGame(const SampleGameOptions& options, const std::filesystem::path& folder);

// Lays down release 1 of a published sample game in folder as its installer leaves it: the
// release's files, its manifest unpacked to "FileInfoMap_<game>.dat" and
// "VersionInfo_<game>.ini" at global version 1. Empty, or what went wrong.
std::string InstallSampleRelease1(const SampleGameOptions& options, const PublishedSampleGame& published,
                                  const std::filesystem::path& folder);

// One "name = value" line of a server-values file and the section it stands in; a line
// without " = " is all name.
struct ServerValueLine {
    std::string section;
    std::string name;
    std::string value;
};

// Every "name = value" of a server-values file, in file order.
std::vector<ServerValueLine> ServerValues(const std::filesystem::path& serverValues);

// The value of "name = value" in the section [section] of a server-values file, or empty.
std::string ServerValue(const std::filesystem::path& serverValues, const std::string& section,
                        const std::string& name);

}  // namespace qvtest
