// The publisher checked by the outside tools that read its formats: qvp2p unpack and xz for
// the packed files, xdelta3 and the updater's decoder (qvdelta) for the deltas, sha1sum for the contents, transmission-show and
// mktorrent for the torrents, the manifest reader for the manifests and the protocol's own
// descriptors for the names of the server values.
#include <sched.h>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/protocol/update_server_framing.h"
#include "p2p/lzma_file.h"
#include "p2p/sha1.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"
#include "updater/file_info.h"

namespace {

namespace fs = std::filesystem;
using qvtest::SampleGameOptions;
using qvtest::SampleFile;

// Small enough that the 48000-byte file of RichSample and its deltas are split into volumes, while
// the sample's other files still fit in one ".zip". LayoutHoldsExactlyTheTablesFiles rests on this
// split.
constexpr uint64_t kVolumeSize = 20000;

// Three releases give the steps 1 to 2, 1 to 3 and 2 to 3, so both single steps and a jump over a
// release are published. The empty file is there to be left out, and the levels feed the manifest
// and level checks.
SampleGameOptions RichSample() {
    SampleGameOptions options;
    options.releases = 3;
    options.files = 8;
    options.largeFileSize = 48000;
    options.emptyFile = true;
    options.levelCount = 3;
    options.publishArgs = {"--volume-size", std::to_string(kVolumeSize), "--level", "1"};
    return options;
}

std::string Upper(std::string text) {
    // toupper is undefined for negative values, so a char with its high bit set has to pass
    // through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The expected digest of a content held in memory. Tests put the sha1sum result through Upper as
// well, so a difference in hex letter case cannot fail a comparison.
std::string Sha1Upper(const std::string& bytes) { return Upper(qv::Sha1Hex(qv::Sha1Of(bytes))); }

// Turns a model path into the form a manifest stores and looks up: "big/world.pak" becomes
// "big\world.pak".
std::string Backslashed(std::string path) {
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
}

// Non-empty files of a release of the model.
std::map<std::string, SampleFile> Listed(const SampleGameOptions& options, uint32_t version) {
    // The publisher leaves empty files out of the repository, so the model has to drop them too
    // before it serves as the expected result.
    auto files = qvtest::SampleGameRelease(options, version);
    std::erase_if(files, [](const auto& item) { return item.second.content.empty(); });
    return files;
}

// Files changed (delta) and new (whole) from F to T, as the updater's comparison sorts them.
void StepLists(const SampleGameOptions& options, uint32_t f, uint32_t t, std::vector<std::string>& changed,
               std::vector<std::string>& added) {
    // Appends to both lists without clearing them, so callers pass fresh vectors. Since both sides
    // come from Listed, a file that was empty in F and has content in T counts as added. A file
    // that is gone in T lands in neither list.
    const auto from = Listed(options, f);
    for (const auto& [path, file] : Listed(options, t)) {
        auto old = from.find(path);
        if (old == from.end()) {
            added.push_back(path);
        } else if (old->second.content != file.content) {
            changed.push_back(path);
        }
    }
}

// A published sample with its packed files indexed: base name (the path less ".zip" or
// ".zNN", relative to the game's repository) -> volume count (0: one ".zip").
class Published {
public:
    // Publishes first, then builds the index from what is really on disk. After a failed run the
    // index stays empty, which is why each test asserts game().ok() before it uses anything else.
    explicit Published(SampleGameOptions options) : m_options(std::move(options)) {
        m_game = qvtest::PublishSampleGame(m_options, m_dir.path());
        if (!m_game.ok()) return;
        for (const auto& entry : fs::recursive_directory_iterator(m_game.gameRepository)) {
            if (!entry.is_regular_file()) continue;
            const std::string rel = fs::relative(entry.path(), m_game.gameRepository).generic_string();
            // This test has to come before the ".z" one: ".zip" also starts with ".z" four
            // characters from the end, and std::stoi would throw on "ip". The size check keeps the
            // subtraction from wrapping on short names.
            if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".zip") == 0) {
                // Adding 0 creates the entry with a count of 0, the mark of a single ".zip", and
                // leaves a count already there unchanged.
                m_packed[rel.substr(0, rel.size() - 4)] += 0;
            } else if (rel.size() > 4 && rel.compare(rel.size() - 4, 2, ".z") == 0) {
                m_packed[rel.substr(0, rel.size() - 4)] += 1;
                // Keeps the numbers as well as the count, since a count of 3 would look the same
                // for volumes 1, 2, 3 and for 1, 2, 4. The last two characters are the number:
                // ".z07" gives 7.
                m_volumeNumbers[rel.substr(0, rel.size() - 4)].insert(std::stoi(rel.substr(rel.size() - 2)));
            } else {
                // Whatever is not packed is collected here, so a stray file shows up in the layout
                // test instead of being passed over.
                m_others.insert(rel);
            }
        }
    }

    const qvtest::PublishedSampleGame& game() const { return m_game; }
    const SampleGameOptions& options() const { return m_options; }
    const std::map<std::string, int>& packed() const { return m_packed; }
    const std::set<std::string>& others() const { return m_others; }
    const std::map<std::string, std::set<int>>& volumeNumbers() const { return m_volumeNumbers; }
    fs::path temp(const std::string& name) const { return m_dir / name; }

    // The packed files of a base, as torrent paths below "Patch" of version T.
    std::vector<std::string> TorrentNames(const std::string& base, uint32_t t) const {
        // The base must belong to version T, as the prefix is cut by length and not compared. For
        // T = 3, "3/Patch/Zip/a.txt" loses the 8 characters of "3/Patch/" and yields
        // "Zip/a.txt.zip".
        const std::string prefix = std::to_string(t) + "/Patch/";
        const std::string inside = base.substr(prefix.size());
        // at() throws for a base that was never indexed, so a packed file missing from the
        // repository stops the test here.
        const int volumes = m_packed.at(base);
        if (volumes == 0) return {inside + ".zip"};
        std::vector<std::string> out;
        for (int i = 1; i <= volumes; ++i) {
            // Volume numbers have two digits: 9 gives ".z09" and 10 gives ".z10".
            out.push_back(inside + (i < 10 ? ".z0" : ".z") + std::to_string(i));
        }
        return out;
    }

    // Unpacks a base with the engine's unpacker (and, when asked, with xz, which must read the
    // same bytes); the content.
    std::string Unpack(const std::string& base, bool withXz = false) const {
        // The unpacker is given the ".zip" name even for a volume set, where no such file exists;
        // the volume count passed along tells it which case it has.
        const fs::path first = m_game.gameRepository / (base + ".zip");
        const int volumes = m_packed.at(base);
        const fs::path out = m_dir / "unpacked";
        const int rc = qv::DecompressLzmaFile(first.c_str(), volumes, out.c_str(), qv::kLzmaDefaultBufferSize);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only
        // in functions that return void.
        EXPECT_EQ(rc, 0) << base;
        const std::string content = qvtest::readFile(out);
        // The same output name serves each call, so it is removed to keep one call's bytes from
        // being taken for the next one's.
        fs::remove(out);
        std::string joined;
        if (volumes > 0) {
            for (int i = 1; i <= volumes; ++i) {
                // The volumes are plain slices of one packed stream: joined in number order they
                // form what xz can read from its standard input.
                joined += qvtest::readFile(m_game.gameRepository /
                                           (base + (i < 10 ? ".z0" : ".z") + std::to_string(i)));
            }
        } else {
            joined = qvtest::readFile(first);
        }
        if (!withXz) return content;
        // The format is named because the packed files are in the older .lzma format and not in
        // .xz.
        const auto xz = qvtest::runCommand({"xz", "-dc", "--format=lzma"}, joined);
        EXPECT_EQ(xz.exitCode, 0) << base << ": " << xz.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary contents into
        // the test log.
        EXPECT_TRUE(xz.out == content) << base << ": xz reads other bytes than qvp2p";
        return content;
    }

private:
    qvtest::TempDir m_dir;
    SampleGameOptions m_options;
    qvtest::PublishedSampleGame m_game;
    std::map<std::string, int> m_packed;
    std::map<std::string, std::set<int>> m_volumeNumbers;
    std::set<std::string> m_others;
};

std::string G(const Published& p) { return p.options().gameId; }

// Builds the expected set of names from the model alone and compares it with the index of the
// disk. As the sets must be equal, a missing file and an unexpected one both fail.
TEST(PublishRepository, LayoutHoldsExactlyTheTablesFiles) {
    Published p(RichSample());
    ASSERT_TRUE(p.game().ok()) << p.game().run.err;
    EXPECT_NE(p.game().run.err.find("empty.cfg is empty and left out"), std::string::npos) << p.game().run.err;

    const std::string g = G(p);
    std::set<std::string> expected;
    for (uint32_t t = 1; t <= 3; ++t) {
        const std::string v = std::to_string(t);
        expected.insert(v + "/Patch/FileInfoMap_" + g + "_" + v + ".dat");
        expected.insert(v + "/Patch/Full_" + g + "_" + v + ".torrent");
        // A whole file is packed once per version under "Zip", whether or not it changed since the
        // version before.
        for (const auto& [path, file] : Listed(p.options(), t)) expected.insert(v + "/Patch/Zip/" + path);
        for (uint32_t f = 1; f < t; ++f) {
            std::vector<std::string> changed, added;
            StepLists(p.options(), f, t, changed, added);
            const std::string from = std::to_string(f);
            // Only changed files get an entry below the folder of F, such as
            // "3/Patch/1/big/world.pak.dlt". Added files get none, as the patch torrent takes them
            // from the "Zip" folder of T.
            for (const auto& path : changed) expected.insert(v + "/Patch/" + from + "/" + path + ".dlt");
            // A patch torrent is expected for each pair of versions, which makes sense only if the
            // sample changes something in each step.
            ASSERT_FALSE(changed.empty() && added.empty());
            expected.insert(v + "/Patch/" + from + "/Patch_" + g + "_" + from + "_" + v + ".torrent");
        }
    }
    std::set<std::string> actual;
    for (const auto& [base, volumes] : p.packed()) actual.insert(base);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(p.others(), std::set<std::string>{"server-values.ini"});
    EXPECT_EQ(p.game().repositoryRoot.filename(), "repository");
    // Counts the direct entries of the repository root; the one allowed is the game's own folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.game().repositoryRoot), fs::directory_iterator()), 1)
        << "the staging folder was left behind";

    // Only the large file and its deltas exceed the volume size; volumes are numbered from 1
    // without a gap and none but the last is short.
    for (const auto& [base, volumes] : p.packed()) {
        // The search matches the whole file "Zip/big/world.pak" and its deltas "big/world.pak.dlt"
        // alike.
        const bool large = base.find("big/world.pak") != std::string::npos;
        EXPECT_EQ(volumes > 0, large) << base;
        if (volumes == 0) continue;
        std::set<int> want;
        for (int i = 1; i <= volumes; ++i) want.insert(i);
        // Compared as sets: with a count of 3, the numbers found must be exactly 1, 2 and 3.
        EXPECT_EQ(p.volumeNumbers().at(base), want) << base;
        for (int i = 1; i < volumes; ++i) {
            // The loop stops before the last volume, which may be shorter. The fixed ".z0" is
            // right for numbers up to 9, which is enough for the sample's large file.
            EXPECT_EQ(fs::file_size(p.game().gameRepository / (base + ".z0" + std::to_string(i))), kVolumeSize)
                << base << " volume " << i;
        }
    }

    // The command-line unpacker takes a volume set by the name of its missing ".zip".
    const fs::path out = p.temp("world.pak");
    const auto run = qvtest::runCommand({qvtest::binPath("qvp2p").string(), "unpack",
                                         (p.game().gameRepository / "3/Patch/Zip/big/world.pak.zip").string(),
                                         out.string(), "--volumes",
                                         std::to_string(p.packed().at("3/Patch/Zip/big/world.pak"))});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The unpacked file is hashed by sha1sum while the expected digest comes from the model's
    // content, so the two sides share no file.
    EXPECT_EQ(Upper(qvtest::sha1sumOf(out)), Sha1Upper(Listed(p.options(), 3).at("big/world.pak").content));
}

// Takes the path of an update: unpack the delta, apply it to the old release's file, and compare
// the result with the new release. Two decoders run on the same delta, so one that merely agrees
// with the publisher's own idea of the format is not enough.
TEST(PublishRepository, PackedFilesUnpackAndDeltasRebuildTheNewFiles) {
    Published p(RichSample());
    ASSERT_TRUE(p.game().ok()) << p.game().run.err;
    for (uint32_t t = 1; t <= 3; ++t) {
        const std::string v = std::to_string(t);
        const auto files = Listed(p.options(), t);
        for (const auto& [path, file] : files) {
            EXPECT_TRUE(p.Unpack(v + "/Patch/Zip/" + path, true) == file.content) << "whole file " << path << " of " << t;
        }
        for (uint32_t f = 1; f < t; ++f) {
            std::vector<std::string> changed, added;
            StepLists(p.options(), f, t, changed, added);
            for (const auto& path : changed) {
                const fs::path delta = p.temp("delta"), out = p.temp("patched");
                qvtest::writeFile(delta, p.Unpack(v + "/Patch/" + std::to_string(f) + "/" + path + ".dlt", true));
                // xdelta3 refuses to overwrite an existing output file unless forced, so what the
                // previous round left has to go.
                fs::remove(out);
                // The delta's source is the file in the release folder the publisher read, not one
                // unpacked from the repository.
                const fs::path old = p.game().releases / std::to_string(f) / fs::u8path(path);
                const auto run = qvtest::runCommand({"xdelta3", "-d", "-s", old.string(), delta.string(), out.string()});
                ASSERT_EQ(run.exitCode, 0) << path << " " << f << "->" << t << ": " << run.err;
                EXPECT_EQ(Upper(qvtest::sha1sumOf(out)), Sha1Upper(files.at(path).content)) << path << " " << f << "->" << t;
                // The updater's own decoder, which applies them on the players' machines.
                fs::remove(out);
                const auto ours = qvtest::runCommand({qvtest::binPath("qvdelta").string(), "apply", old.string(),
                                                      delta.string(), out.string()});
                ASSERT_EQ(ours.exitCode, 0) << path << " " << f << "->" << t << ": " << ours.err;
                EXPECT_EQ(Upper(qvtest::sha1sumOf(out)), Sha1Upper(files.at(path).content)) << path << " " << f << "->" << t;
            }
        }
    }
}

// What "qvp2p info" prints about a torrent, both cut into parts and whole; the whole text is kept
// for the name and announce checks.
struct TorrentInfo {
    std::string infoHash;
    std::vector<std::string> files;  // "size path"
    std::string text;
};

// Runs "qvp2p info" and cuts its lines apart. A failed run is reported but still returns a value,
// then with whatever output there was, so the callers' comparisons go on.
TorrentInfo Info(const fs::path& torrent) {
    const auto run = qvtest::runCommand({qvtest::binPath("qvp2p").string(), "info", torrent.string()});
    EXPECT_EQ(run.exitCode, 0) << torrent << ": " << run.err;
    TorrentInfo info;
    info.text = run.out;
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix, and 11 is the length of "info-hash: ".
        if (line.rfind("info-hash: ", 0) == 0) info.infoHash = line.substr(11);
        // File lines are the ones indented by two spaces: "  120 Patch/Zip/a.txt.zip" is kept as
        // "120 Patch/Zip/a.txt.zip", the form in which the torrent test builds its expected list.
        if (line.rfind("  ", 0) == 0) info.files.push_back(line.substr(2));
    }
    return info;
}

// For the full torrent and each patch torrent of a version, works out the files it must carry from
// the model. Then it holds the torrent against its own listing, transmission-show, the
// repository's files and a torrent made by mktorrent.
TEST(PublishRepository, TorrentsListTheirFilesInPathOrderAndMatchTheOutsideTools) {
    Published p(RichSample());
    ASSERT_TRUE(p.game().ok()) << p.game().run.err;
    const std::string g = G(p);
    const fs::path repo = p.game().gameRepository;
    for (uint32_t t = 1; t <= 3; ++t) {
        const std::string v = std::to_string(t);
        struct Case {
            std::string torrentBase;
            std::vector<std::string> bases;  // packed files it carries
        };
        std::vector<Case> cases;
        Case full{v + "/Patch/Full_" + g + "_" + v + ".torrent", {}};
        // The full torrent carries the packed whole files and nothing else, neither the manifest
        // nor deltas.
        for (const auto& [path, file] : Listed(p.options(), t)) full.bases.push_back(v + "/Patch/Zip/" + path);
        cases.push_back(full);
        for (uint32_t f = 1; f < t; ++f) {
            const std::string from = std::to_string(f);
            Case patch{v + "/Patch/" + from + "/Patch_" + g + "_" + from + "_" + v + ".torrent", {}};
            std::vector<std::string> changed, added;
            StepLists(p.options(), f, t, changed, added);
            for (const auto& path : changed) patch.bases.push_back(v + "/Patch/" + from + "/" + path + ".dlt");
            // Added files have no older content to make a delta from, so the patch torrent carries
            // them whole from the "Zip" folder of T.
            for (const auto& path : added) patch.bases.push_back(v + "/Patch/Zip/" + path);
            cases.push_back(patch);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.torrentBase);
            const fs::path torrent = p.temp("t.torrent");
            qvtest::writeFile(torrent, p.Unpack(c.torrentBase));

            std::vector<std::string> names;
            for (const auto& base : c.bases) {
                // One base may stand for several files: a base of 3 volumes adds three names to
                // the list.
                for (const auto& name : p.TorrentNames(base, t)) names.push_back(name);
            }
            // Sorted after the volumes are spread out, since the bases come as changed files first
            // and added ones after. The order matters: the listing is compared as a vector, and
            // the order of files is part of what the info-hash covers.
            std::sort(names.begin(), names.end());
            std::vector<std::string> want;
            for (const auto& name : names) {
                // The sizes are those of the packed files or volumes on disk, as the torrent
                // describes the packed files and not the contents inside them.
                want.push_back(std::to_string(fs::file_size(repo / v / "Patch" / fs::u8path(name))) + " Patch/" + name);
            }
            const TorrentInfo ours = Info(torrent);
            EXPECT_EQ(ours.files, want);
            EXPECT_NE(ours.text.find("name: Patch\n"), std::string::npos);
            // RichSample passes no "--announce", so the torrent must name no tracker. The announce
            // line given by that option is checked in
            // NamesAreAnswerFieldsAndValuesFollowTheOptions.
            EXPECT_EQ(ours.text.find("announce:"), std::string::npos);

            // transmission-show reads the same info-hash and file list.
            const auto show = qvtest::runCommand({"transmission-show", torrent.string()});
            ASSERT_EQ(show.exitCode, 0) << show.err;
            EXPECT_NE(show.out.find("Hash: " + ours.infoHash), std::string::npos) << show.out;
            // The closing " (" ends the name, so that ".../a" cannot be found inside ".../a.zip".
            for (const auto& name : names) EXPECT_NE(show.out.find("  Patch/" + name + " ("), std::string::npos) << name;

            // The web seed base R/G/T holds every file of the torrent at Patch/<path>: a
            // verification against it finds every piece.
            const auto verify = qvtest::runCommand({qvtest::binPath("qvp2p").string(), "verify", torrent.string(),
                                                    (repo / v).string()});
            EXPECT_EQ(verify.exitCode, 0) << verify.err;
            EXPECT_NE(verify.out.find("bytes left: 0\n"), std::string::npos) << verify.out;

            // mktorrent over a folder of exactly these files gives the same info dictionary.
            const fs::path stage = p.temp("stage");
            // Files left from the previous case would be taken into the next torrent and change
            // its hash.
            fs::remove_all(stage);
            for (const auto& name : names) {
                fs::create_directories((stage / fs::u8path(name)).parent_path());
                fs::copy_file(repo / v / "Patch" / fs::u8path(name), stage / fs::u8path(name));
            }
            const fs::path made = p.temp("made.torrent");
            // mktorrent does not write over an existing output file, so the one from the previous
            // case is removed.
            fs::remove(made);
            // The option -l takes a power of two: 2 to the 15th is 32768 bytes, the publisher's
            // piece length. The name is set to "Patch" because the folder is called "stage" here,
            // and both values are part of the hashed dictionary.
            const auto mk = qvtest::runCommand({"mktorrent", "-d", "-l", "15", "-n", "Patch", "-o", made.string(),
                                                stage.string()});
            ASSERT_EQ(mk.exitCode, 0) << mk.out << mk.err;
            // The info-hash is the SHA-1 of the info dictionary. Equal hashes therefore mean the
            // same name, piece length, file order, sizes and piece hashes in one comparison.
            EXPECT_EQ(Info(made).infoHash, ours.infoHash);
        }
    }
}

// Files are packed and deltas made on several processors at once, yet the repository is,
// byte for byte, the one that qvpublish held to a single processor makes: the same packed
// files and volumes, the same torrents, the same server values.
TEST(PublishRepository, OneProcessorMakesTheSameRepositoryAsMany) {
    const Published many(RichSample());
    ASSERT_TRUE(many.game().ok()) << many.game().run.err;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asks which processors this process may use. In a container or under a job limit processor 0
    // may not be among them, and taskset would then fail.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Looks for the lowest allowed processor; the search ends because a running process has at
    // least one.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set)) ++cpu;
    // Apart from the output folder, the options have to match those of the first run. A different
    // piece length, for example, would change the torrents and fail the comparison for a reason
    // other than the number of processors.
    std::vector<std::string> argv = {"taskset", "-c", std::to_string(cpu), qvtest::binPath("qvpublish").string(),
                                     "--game", G(many), "--releases", many.game().releases.string(),
                                     "--output", many.temp("single").string(), "--piece-length", "32768"};
    argv.insert(argv.end(), many.options().publishArgs.begin(), many.options().publishArgs.end());
    const auto run = qvtest::runCommand(argv);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Maps each file's path relative to the root to its bytes, so two trees in different places
    // can be compared as plain maps.
    const auto tree = [](const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = qvtest::readFile(entry.path());
        }
        return out;
    };
    // The publisher makes a folder named after the game id below its output folder; the comparison
    // starts there, as gameRepository does.
    const auto single = tree(many.temp("single") / G(many));
    // Two empty trees would be equal too, so this makes sure that there was something to compare.
    EXPECT_GT(single.size(), 20u);
    EXPECT_TRUE(single == tree(many.game().gameRepository)) << "the repositories differ";
}

// Reads each version's manifest back through the updater's reader and compares its records with
// the model, then checks that the server values give the digest of that same manifest.
TEST(PublishRepository, ManifestsReadBackWithTheFilesRecords) {
    Published p(RichSample());
    ASSERT_TRUE(p.game().ok()) << p.game().run.err;
    const std::string g = G(p);
    for (uint32_t t = 1; t <= 3; ++t) {
        SCOPED_TRACE("version " + std::to_string(t));
        const std::string v = std::to_string(t);
        const std::string bytes = p.Unpack(v + "/Patch/FileInfoMap_" + g + "_" + v + ".dat");
        // Stops before the next line, which looks at the first two bytes.
        ASSERT_GE(bytes.size(), 2u);
        // FF FE is the byte order mark of little-endian UTF-16. Each character of a path thus
        // takes two bytes, which is why the search below gives its length, 12 bytes for 6
        // characters: the text contains zero bytes.
        EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
        // Paths are stored with backslashes, as the update server writes them.
        EXPECT_NE(bytes.find(std::string("d\0a\0t\0a\0\\\0f\0", 12)), std::string::npos);

        const fs::path manifest = p.temp("FileInfoMap.dat");
        qvtest::writeFile(manifest, bytes);
        qv::FileInfoMap map;
        // The reader works on a file, so the unpacked bytes were written out first. Open has to
        // succeed before Read, and Read before the records can be counted or found.
        ASSERT_EQ(map.Open(manifest.c_str()), 0);
        ASSERT_EQ(map.Read(), 0);
        const auto files = Listed(p.options(), t);
        // Together with the lookups below this rules out extra records: the count is equal and
        // each expected path is found.
        EXPECT_EQ(map.Count(), files.size());
        for (const auto& [path, file] : files) {
            const qv::FileInfo* info = map.Find(Backslashed(path).c_str());
            // The lines after this use the pointer, so a missing record has to end the test here.
            ASSERT_NE(info, nullptr) << path;
            EXPECT_EQ(info->m_filePath, Backslashed(path));
            // Size and digest are those of the original content, not of the packed file.
            EXPECT_EQ(info->m_fileSize, file.content.size()) << path;
            EXPECT_EQ(info->m_sha1Text, Sha1Upper(file.content)) << path;
            EXPECT_EQ(info->m_level, file.level) << path;
            EXPECT_EQ(info->m_flag, file.flag) << path;
        }

        // The digest the server gives is that of the unpacked manifest.
        const std::string digest = Upper(qvtest::sha1sumOf(manifest));
        const std::string values = qvtest::readFile(p.game().serverValues);
        // The values file has a comment line with the digest for each version, while the fields
        // checked below hold that of the newest one.
        EXPECT_NE(values.find("# version " + v + ": manifest " + digest), std::string::npos) << values;
        if (t == 3) {
            EXPECT_EQ(qvtest::ServerValue(p.game().serverValues, "release", "mFileInfoHashValue"), digest);
            // With no "--release-version" the released and the forward version are both the
            // newest, so the two digests agree. NamesAreAnswerFieldsAndValuesFollowTheOptions
            // covers the case where they differ.
            EXPECT_EQ(qvtest::ServerValue(p.game().serverValues, "forward", "mForwardFileInfoHashValue"), digest);
            // Defaults: the newest release, step by step from any installed version.
            EXPECT_EQ(qvtest::ServerValue(p.game().serverValues, "release", "mGlobalVersion"), "3");
            EXPECT_EQ(qvtest::ServerValue(p.game().serverValues, "release", "mMultiVersionUpdateMode"), "1");
            EXPECT_EQ(qvtest::ServerValue(p.game().serverValues, "release", "mSequentialUpdateThreshold"), "2");
            // RichSample sets no repository address, so this placeholder stands in the value.
            EXPECT_EQ(qvtest::ServerValue(p.game().serverValues, "update", "mRepositoryServerAddress"), "@REPOSITORY@");
            // The highest level of the released version's files.
            int levels = 0;
            for (const auto& [path, file] : files) levels = std::max(levels, file.level);
            // Makes sure that the sample really has levels; otherwise the line below would look
            // for a total of 0.
            ASSERT_GT(levels, 0);
            EXPECT_NE(qvtest::ServerValue(p.game().serverValues, "levelupdate", "mGameLevelUpdate")
                          .find("use=\"on\" total=\"" + std::to_string(levels) + "\""),
                      std::string::npos);
        }
    }
}

TEST(PublishServerValues, NamesAreAnswerFieldsAndValuesFollowTheOptions) {
    SampleGameOptions options;
    // Releasing version 2 while 3 exists makes the release and forward fields differ, so a mix-up
    // between them shows. The "&" in the last language path is there to test the XML escaping.
    options.publishArgs = {"--release-version", "2", "--mode", "direct", "--threshold", "5",
                           "--download-index", "2", "--tracker-address", "127.0.0.1:2", "--language", "Eng=data/sub data/x&y",
                           "--announce", "http://127.0.0.1:3/announce"};
    options.repositoryAddress = "http://127.0.0.1:1/repo";
    Published p(options);
    ASSERT_TRUE(p.game().ok()) << p.game().run.err;
    const fs::path values = p.game().serverValues;

    for (const auto& [section, name, value] : qvtest::ServerValues(values)) {
        // The section name selects the kind of answer, and the field is then looked up by name in
        // that message's protobuf descriptor. A misspelt value name fails here even if its value
        // is right.
        const int kind = qv::UpdateServerKindFromName(section);
        ASSERT_GE(kind, 0) << section;
        const auto message = qv::NewUpdateServerAnswer(kind);
        ASSERT_NE(message, nullptr);
        EXPECT_NE(message->GetDescriptor()->FindFieldByName(name), nullptr) << section << "." << name;
    }

    // Works out the expected digest from the published manifest itself. The one temporary file is
    // written anew on each call.
    auto digestOf = [&](uint32_t t) {
        const std::string v = std::to_string(t);
        const fs::path manifest = p.temp("m.dat");
        qvtest::writeFile(manifest, p.Unpack(v + "/Patch/FileInfoMap_" + G(p) + "_" + v + ".dat"));
        return Upper(qvtest::sha1sumOf(manifest));
    };
    // The single "--threshold 5" must show up in the direct, sequential and forward thresholds,
    // and "--mode direct" is written as 2, where the default in the manifest test is 1. In the
    // language value "x&y" becomes "x&amp;y", as XML requires.
    const std::array<std::array<std::string, 3>, 15> want = {{
        {"update", "mRepositoryServerAddress", "http://127.0.0.1:1/repo"},
        {"update", "mTrackerAddress", "127.0.0.1:2"},
        {"release", "mGlobalVersion", "2"},
        {"release", "mDownloadFileIndex", "2"},
        {"release", "mMultiVersionUpdateMode", "2"},
        {"release", "mDirectUpdateThreshold", "5"},
        {"release", "mSequentialUpdateThreshold", "5"},
        {"release", "mFileInfoHashValue", digestOf(2)},
        {"forward", "mForwardVersion", "3"},
        {"forward", "mForwardMultiVersionUpdateMode", "2"},
        {"forward", "mForwardDirectUpdateThreshold", "5"},
        {"forward", "mForwardFileInfoHashValue", digestOf(3)},
        {"language", "mGameLanguagePak",
         "<?xml version=\"1.0\"?><game_language_pak><Eng>data/sub data/x&amp;y</Eng></game_language_pak>"},
        {"levelupdate", "mGameLevelUpdate", ""},  // no levels in this sample
        {"release", "mP2PEnableFlag", "0"},
    }};
    for (const auto& [section, name, value] : want) {
        EXPECT_EQ(qvtest::ServerValue(values, section, name), value) << section << "." << name;
    }

    const fs::path torrent = p.temp("full.torrent");
    qvtest::writeFile(torrent, p.Unpack("1/Patch/Full_" + G(p) + "_1.torrent"));
    // The announce address goes into the torrent, not into the server values, so it is looked for
    // there.
    EXPECT_NE(Info(torrent).text.find("announce: http://127.0.0.1:3/announce\n"), std::string::npos);
}

// Bad input: a clear message, a failure status and no repository (nor a staging folder) left.
TEST(PublishInput, BadInputFailsClearlyAndLeavesNothing) {
    struct Case {
        const char* name;
        // Paths are relative to the releases folder, so "1/a.txt" is a file of release 1 and
        // "1.attrs" lies beside that release's folder.
        std::vector<std::pair<std::string, std::string>> files;  // release path -> content
        std::vector<std::string> args;
        // In these cases 2 stands for an option that is wrong by itself, such as an unknown mode,
        // and 1 for input that does not fit together, such as a release number beyond the newest
        // folder.
        int exitCode;
        const char* message;
    };
    // Each case breaks one rule. For "too many volumes" the content is random because it hardly
    // shrinks: 30000 bytes at 100 per volume need about 300 volumes, far beyond the limit of 99
    // that two-digit names allow.
    const std::vector<Case> cases = {
        {"gap", {{"1/a.txt", "a"}, {"3/a.txt", "b"}}, {}, 1, "2 is missing"},
        {"version 0", {{"0/a.txt", "a"}, {"1/a.txt", "a"}}, {}, 1, "version 0"},
        {"case clash", {{"1/Dir/A.txt", "a"}, {"1/dir/a.txt", "b"}}, {}, 1, "differ only in letter case"},
        {"colon", {{"1/a:b.txt", "a"}}, {}, 1, "cannot be listed in a manifest"},
        {"state file name", {{"1/FileInfoMap_X.dat", "a"}}, {}, 1, "cannot be listed in a manifest"},
        {"attrs of a missing file", {{"1/a.txt", "a"}, {"1.attrs", "1 1 b.txt\n"}}, {}, 1, "b.txt is no"},
        {"attrs flag 12", {{"1/a.txt", "a"}, {"1.attrs", "0 12 a.txt\n"}}, {}, 1, "LEVEL FLAG PATH"},
        {"only empty files", {{"1/a.txt", ""}}, {}, 1, "has no non-empty file"},
        {"too many volumes", {{"1/a.txt", qvtest::randomBytes(30000, 5)}}, {"--volume-size", "100"}, 1,
         "at most 99"},
        {"early files of no next release", {{"1/a.txt", "a"}}, {"--download-index", "1"}, 1, "--download-index"},
        {"release beyond the newest", {{"1/a.txt", "a"}}, {"--release-version", "2"}, 1, "beyond the newest"},
        {"bad mode", {{"1/a.txt", "a"}}, {"--mode", "fast"}, 2, "bad value for --mode"},
        {"volumes shorter than the packed header", {{"1/a.txt", "a"}}, {"--volume-size", "12"}, 2,
         "bad value for --volume-size"},
        {"game id with a slash", {{"1/a.txt", "a"}}, {"--game", "../x"}, 2, "plain file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so nothing left by one can cause or hide the failure of
        // another.
        qvtest::TempDir dir;
        for (const auto& [path, content] : c.files) {
            fs::create_directories((dir / "releases" / fs::u8path(path)).parent_path());
            qvtest::writeFile(dir / "releases" / fs::u8path(path), content);
        }
        std::vector<std::string> argv = {qvtest::binPath("qvpublish").string(), "--game", "G", "--releases",
                                         (dir / "releases").string(), "--output", (dir / "repo").string()};
        // The case's own options come last, so "--game ../x" follows the "--game G" given above.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = qvtest::runCommand(argv);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The output folder itself may have been created, but it must then be empty; a staging
        // folder would count as something left.
        EXPECT_TRUE(!fs::exists(dir / "repo") || fs::is_empty(dir / "repo")) << "something was left in repo";
    }
}

TEST(PublishInput, SymbolicLinksAndAnExistingRepositoryAreRefused) {
    qvtest::TempDir dir;
    fs::create_directories(dir / "releases/1");
    qvtest::writeFile(dir / "releases/1/a.txt", "a");
    // The link leads out of the releases folder. Were it followed, the content of a file that is
    // not part of the release would be published.
    fs::create_symlink("/etc/hostname", dir / "releases/1/link");
    const std::vector<std::string> argv = {qvtest::binPath("qvpublish").string(), "--game", "G", "--releases",
                                           (dir / "releases").string(), "--output", (dir / "repo").string()};
    auto run = qvtest::runCommand(argv);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("symbolic links"), std::string::npos) << run.err;

    // With the link gone the release is valid, so the second refusal can come only from the
    // existing repository. Removing a link leaves its target alone.
    fs::remove(dir / "releases/1/link");
    fs::create_directories(dir / "repo/G");
    qvtest::writeFile(dir / "repo/G/keep", "old");
    run = qvtest::runCommand(argv);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("exists already"), std::string::npos) << run.err;
    // The refusal has to come before anything is written: the file that was there keeps its bytes.
    EXPECT_EQ(qvtest::readFile(dir / "repo/G/keep"), "old");
}

}  // namespace
