/*
 * Checks the torrent reader in two ways: against torrents made on the spot by three outside
 * programs, with transmission-show as the reference for hash and piece count, and against
 * hand-built or damaged bytes. The hand-built ones come from a helper that wraps a given info body
 * in a minimal torrent, so a case spells out just the part it is about. A result of 0 means
 * accepted; 2 and 4 are refusals of the content, 1 and 14 concern the path or the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "p2p/metainfo.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qvtest::runCommand;

// Reads the info-hash and piece count that transmission-show prints.
void TransmissionShow(const fs::path& torrent, std::string& hash, int& pieces) {
    // A failed ASSERT leaves this helper but not the calling test. The outputs then keep their
    // start values, an empty hash and 0 pieces, and the caller's comparisons fail too.
    qvtest::CommandResult r = runCommand({"transmission-show", torrent.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Hash: ([0-9a-f]{40})"))) << r.out;
    // The hash is copied out here because the next search overwrites m. The matches refer to
    // r.out, which has to stay alive and unchanged meanwhile.
    hash = m[1];
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Piece Count: ([0-9]+)"))) << r.out;
    pieces = std::stoi(m[1]);
}

// A small tree of content: two files in a folder and one below it.
fs::path MakeContent(const qvtest::TempDir& dir) {
    fs::path root = dir / "content";
    fs::create_directories(root / "sub");
    // The sizes 6, 100000 and 40000 add up to the total of 140006 that the test below expects;
    // change them together.
    qvtest::writeFile(root / "a.txt", "hello\n");
    qvtest::writeFile(root / "sub" / "b.bin", qvtest::randomBytes(100000, 7));
    qvtest::writeFile(root / "sub" / "c.bin", qvtest::randomBytes(40000, 8));
    return root;
}

// Takes the source, the output file and the web seed as arguments. The hashing step gets the
// parent directory because the stored file paths begin with the name of the source itself.
const char* kLibtorrentMaker = R"PY(
import sys, os, libtorrent as lt
src, out, seed = sys.argv[1], sys.argv[2], sys.argv[3]
fs = lt.file_storage()
lt.add_files(fs, src)
t = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
t.add_tracker("http://127.0.0.1:1/announce")
t.add_url_seed(seed)
lt.set_piece_hashes(t, os.path.dirname(src))
open(out, "wb").write(lt.bencode(t.generate()))
)PY";

TEST(FormatsMetainfo, InfoHashesMatchTransmissionForTorrentsOfThreeMakers) {
    qvtest::TempDir dir;
    fs::path content = MakeContent(dir);
    fs::path single = content / "sub" / "b.bin";
    const std::string seed = "http://127.0.0.1:1/seed/";

    // Pairs the torrent's path with the command that makes it. The path also carries the maker's
    // name and "multi" or "single", which the checks below search for to choose what to expect.
    std::vector<std::pair<std::string, std::vector<std::string>>> makers;
    for (const fs::path& source : {content, single}) {
        std::string tag = source == content ? "multi" : "single";
        fs::path m = dir / ("mktorrent-" + tag + ".torrent");
        fs::path t = dir / ("transmission-" + tag + ".torrent");
        fs::path l = dir / ("libtorrent-" + tag + ".torrent");
        // The piece sizes differ between makers: -l 15 means 2^15 = 32768 bytes, -s 32 means 32
        // KiB, and the script uses 16384. The 100000-byte file thus has 4 pieces with the first
        // two and 7 with the third.
        makers.push_back({m.string(), {"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/a",
                                       "-o", m.string(), source.string()}});
        makers.push_back({t.string(), {"transmission-create", "-s", "32", "-t",
                                       "http://127.0.0.1:1/a", "-o", t.string(), source.string()}});
        makers.push_back({l.string(), {"/usr/bin/python3", "-c", kLibtorrentMaker, source.string(),
                                       l.string(), seed}});
    }
    for (const auto& [torrent, argv] : makers) {
        qvtest::CommandResult made = runCommand(argv);
        ASSERT_EQ(made.exitCode, 0) << torrent << ": " << made.err;
        std::string hash;
        int pieces = 0;
        TransmissionShow(torrent, hash, pieces);

        qv::TorrentMetainfo info;
        ASSERT_EQ(qv::ReadTorrentMetainfo(torrent.c_str(), info), 0) << torrent;
        EXPECT_EQ(qv::Sha1Hex(info.infoHash), hash) << torrent;
        EXPECT_EQ(info.pieceCount, pieces) << torrent;
        // A SHA-1 hash has 20 bytes, so 4 pieces need 80.
        EXPECT_EQ(info.pieceHashes.size(), static_cast<size_t>(pieces) * 20) << torrent;
        EXPECT_FALSE(info.trackerAddress.empty()) << torrent;
        bool multi = torrent.find("multi") != std::string::npos;
        EXPECT_EQ(info.multiFile, multi) << torrent;
        if (multi) {
            EXPECT_EQ(info.name, "content") << torrent;
            EXPECT_EQ(info.totalLength, 140006u) << torrent;
            std::vector<std::string> paths;
            uint64_t offset = 0;
            for (const auto& f : info.files) {
                // Padding entries are no real content and stay out of the name list, but they take
                // up room in the piece data, so the running offset has to include them.
                if (f.path.rfind(".pad/", 0) == 0) {
                    offset += f.size;
                    continue;
                }
                paths.push_back(f.path);
                EXPECT_EQ(f.offset, offset) << torrent << " " << f.path;
                offset += f.size;
            }
            std::sort(paths.begin(), paths.end());  // libtorrent orders files its own way
            EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub/b.bin", "sub/c.bin"}))
                << torrent;
        } else {
            ASSERT_EQ(info.files.size(), 1u);
            EXPECT_EQ(info.files[0].path, "b.bin");
            EXPECT_EQ(info.files[0].size, 100000u);
        }
        // The script is the one maker that is given a web seed.
        if (torrent.find("libtorrent") != std::string::npos) {
            EXPECT_EQ(info.webSeedAddress, seed) << torrent;
        }
    }
}

TEST(FormatsMetainfo, HostileTorrentsAreRefused) {
    const fs::path data = fs::path(QV_FORMATS_DATA_DIR) / "torrents";
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
        std::string name = entry.path().filename().string();
        // The expected code depends on the file name alone, so any fixture added to the directory
        // is expected to give 4.
        int expected = name == "invalid-utf8-name.torrent" ? 2 : 4;
        qv::TorrentMetainfo info;
        EXPECT_EQ(qv::ReadTorrentMetainfo(entry.path().c_str(), info), expected) << name;
        ++seen;
    }
    // The loop would pass with an empty directory, so the count makes missing fixtures a failure.
    EXPECT_GE(seen, 29) << "fixtures missing from " << data;
}

// rootExtra goes before the info key and infoBody before the piece fields. Both have to be
// complete bencode pairs, as nothing here checks them. The pieces string holds one 20-byte hash.
std::string Torrent(const std::string& rootExtra, const std::string& infoBody) {
    return "d" + rootExtra + "4:infod" + infoBody + "12:piece lengthi16384e6:pieces20:" +
           std::string(20, 'x') + "ee";
}

TEST(FormatsMetainfo, FieldRulesOfTheReader) {
    const std::string single = "6:lengthi10e4:name5:a.bin";
    struct Case {
        const char* why;
        std::string bytes;
        int rc;
    };
    // The kind of a field matters differently from key to key: an encoding that is an integer or a
    // url-list that is a list is ignored, while files or path of the wrong kind refuse the
    // torrent. The value of encoding is compared with case, so utf-8 fails where UTF-8 passes.
    const std::array<Case, 12> cases{{
        {"plain single file", Torrent("", single), 0},
        {"encoding UTF-8", Torrent("8:encoding5:UTF-8", single), 0},
        {"encoding in lower case", Torrent("8:encoding5:utf-8", single), 4},
        {"encoding as an integer is ignored", Torrent("8:encodingi7e", single), 0},
        {"announce not UTF-8", Torrent("8:announce2:\xc3\x28", single), 4},
        {"url-list as a list is ignored", Torrent("8:url-listl3:abce", single), 0},
        {"no info", "d4:name1:xe", 4},
        {"empty name", Torrent("", "6:lengthi10e4:name0:"), 4},
        {"files not a list", Torrent("", "5:filesi1e4:name1:x"), 4},
        {"empty files", Torrent("", "5:filesle4:name1:x"), 4},
        {"path not a list", Torrent("", "5:filesld6:lengthi1e4:path1:aee4:name1:x"), 4},
        {"empty pieces", "d4:infod6:lengthi1e4:name1:x12:piece lengthi1e6:pieces0:ee", 4},
    }};
    for (const Case& c : cases) {
        qv::TorrentMetainfo info;
        EXPECT_EQ(qv::ParseTorrentMetainfo(c.bytes, info), c.rc) << c.why;
    }

    // Backslashes separate components; a url-list string is the web seed.
    qv::TorrentMetainfo info;
    std::string multi = Torrent("8:url-list13:http://x/seed",
                                "5:filesld6:lengthi3e4:pathl1:a3:b\\ceed6:lengthi4e4:pathl1:deee"
                                "4:name3:top");
    ASSERT_EQ(qv::ParseTorrentMetainfo(multi, info), 0);
    ASSERT_EQ(info.files.size(), 2u);
    // The component "b\c" is split at the backslash, so two list entries give three path parts.
    EXPECT_EQ(info.files[0].path, "a/b/c");
    EXPECT_EQ(info.files[1].path, "d");
    // The second file begins where the first, of 3 bytes, ends; 3 + 4 gives the total of 7, which
    // fits in one piece.
    EXPECT_EQ(info.files[1].offset, 3u);
    EXPECT_EQ(info.totalLength, 7u);
    EXPECT_EQ(info.pieceCount, 1);
    EXPECT_EQ(info.webSeedAddress, "http://x/seed");
    EXPECT_TRUE(info.multiFile);

    // The info-hash covers exactly the bytes of the info value.
    std::string text = Torrent("", single);
    ASSERT_EQ(qv::ParseTorrentMetainfo(text, info), 0);
    // With nothing before the info key, the root's d and "4:info" take bytes 0 to 6, so the info
    // value starts at 7. Taking 8 off the size drops those seven bytes and the root's closing e.
    std::string infoBytes = text.substr(7, text.size() - 8);
    EXPECT_EQ(info.infoHash, qv::Sha1Of(infoBytes));
}

TEST(FormatsMetainfo, FileAccessCodes) {
    qvtest::TempDir dir;
    qv::TorrentMetainfo info;
    EXPECT_EQ(qv::ReadTorrentMetainfo(nullptr, info), 1);
    EXPECT_EQ(qv::ReadTorrentMetainfo((dir / "missing.torrent").c_str(), info), 14);
    // A directory gives the same code as a missing file. The empty file below can be read, so it
    // fails on its content with 4.
    EXPECT_EQ(qv::ReadTorrentMetainfo(dir.path().c_str(), info), 14);
    qvtest::writeFile(dir / "empty.torrent", "");
    EXPECT_EQ(qv::ReadTorrentMetainfo((dir / "empty.torrent").c_str(), info), 4);
}

}  // namespace

namespace {

// Damaged copies of a real torrent (bytes flipped, cut, repeated) never crash the reader and
// only ever give its codes; run under the sanitizers this covers the parser's bounds.
TEST(FormatsMetainfo, DamagedTorrentsGiveOnlyReaderCodes) {
    const std::string good = Torrent(
        "8:announce27:http://127.0.0.1:1/announce8:url-list13:http://x/seed",
        "5:filesld6:lengthi3e4:pathl1:a3:b\\ceed6:lengthi40000e4:pathl1:deee4:name3:top");
    qv::TorrentMetainfo info;
    ASSERT_EQ(qv::ParseTorrentMetainfo(good, info), 0);
    std::string noise = qvtest::randomBytes(1 << 16, 11);
    size_t n = 0;
    // Hands out the noise one byte at a time and would start again at its end. The cast gives
    // values from 0 to 255 even where char is signed.
    auto next = [&] { return static_cast<uint8_t>(noise[n++ % noise.size()]); };
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bad = good;
        size_t at = (next() * 256u + next()) % bad.size();
        // The rounds take turns: overwrite a byte, cut the text off, repeat up to 15 bytes in
        // place, or put in a character that bencode itself uses, which is likelier to get past the
        // syntax and reach the field checks.
        switch (round % 4) {
            case 0: bad[at] = static_cast<char>(next()); break;
            case 1: bad.resize(at); break;
            case 2: bad.insert(at, bad.substr(at, next() % 16)); break;
            default: bad[at] = "0123456789:deil-"[next() % 16]; break;
        }
        int rc = qv::ParseTorrentMetainfo(bad, info);
        EXPECT_TRUE(rc == 0 || rc == 2 || rc == 4) << "round " << round << " rc " << rc;
        if (rc == 0) {
            ++accepted;
            // A damaged copy may still be a valid torrent, so acceptance is no failure in itself;
            // its paths then have to keep the reader's rules. Two dots in a row fail here even
            // inside a longer name.
            for (const auto& f : info.files) {
                EXPECT_FALSE(f.path.empty()) << "round " << round;
                EXPECT_EQ(f.path.find(".."), std::string::npos) << "round " << round;
            }
        }
    }
    // The cut copies alone guarantee refusals: the root dictionary ends at the very last byte, so
    // none of those 750 texts is complete.
    EXPECT_LT(accepted, 3000);
}

}  // namespace
