/*
 * Packs and unpacks LZMA files in temporary directories, through the library calls and the qvp2p
 * program, with xz as an independent decoder. Failure tests generally put an old target in place,
 * then check the return code, the target and leftover target.part files. A failure found before
 * the target is begun keeps the old file; a later one leaves no target. Codes expected here
 * include 1 for bad arguments, 2 for the memory limit, 4 for a target that cannot be made, 5 for a
 * source that cannot be opened, 6 for a volume that shrank and 9 for unusable data.
 */
#include <gtest/gtest.h>

#include <lzma.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/lzma_file.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qvtest::readFile;
using qvtest::runCommand;
using qvtest::writeFile;

// Content that packs well but not trivially: repeated text with random words.
std::string MixedContent(size_t size, uint64_t seed) {
    // The extra byte keeps the pool non-empty for sizes below 4, where size / 4 is 0 and the
    // modulo below would divide by zero.
    std::string random = qvtest::randomBytes(size / 4 + 1, seed);
    std::string out;
    out.reserve(size);
    for (size_t i = 0; out.size() < size; ++i) {
        out += "line " + std::to_string(i) + " ";
        // The modulo keeps the start inside the pool, so substr cannot throw; near the pool's end
        // it returns fewer than three bytes.
        out += random.substr(i % random.size(), 3);
        out += "\n";
    }
    // The loop appends whole lines and may run past size, so the last one is cut to make the
    // length exact.
    out.resize(size);
    return out;
}

// Leaves the unpacked content beside the result as name.src, which a later test packs again. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value. The start
// value 99 shows that success really writes 0 to error.
std::string Pack(const qvtest::TempDir& dir, const std::string& content, const std::string& name) {
    writeFile(dir / (name + ".src"), content);
    uint32_t error = 99;
    int rc = qv::CompressLzmaFile((dir / (name + ".src")).c_str(), (dir / name).c_str(), 6, &error);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error, 0u);
    return readFile(dir / name);
}

// Files in dir whose names start with prefix (temporary names included).
std::vector<std::string> FilesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        // Searching backwards from position 0 can match at position 0 alone, which makes this a
        // test for a prefix.
        if (n.rfind(prefix, 0) == 0) {
            names.push_back(n);
        }
    }
    return names;
}

TEST(FormatsLzma, PackedFilesDecodeWithXzByteForByte) {
    if (!qvtest::haveProgram("xz")) {
        GTEST_SKIP() << "xz missing";
    }
    qvtest::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
    };
    // The packer's buffers follow the file's size up to 1 MiB: packed data larger than a
    // small file's buffer, and a file of several buffers, come out whole.
    const std::array<Case, 5> cases{{
        {"one-byte", "x"},
        {"text", MixedContent(300000, 1)},
        {"random", qvtest::randomBytes(300000, 2)},
        {"random-small", qvtest::randomBytes(4095, 3)},
        {"random-chunks", qvtest::randomBytes((5u << 19) + 7, 4)},
    }};
    for (const Case& c : cases) {
        writeFile(dir / c.name, c.content);
        std::string packed = (dir / (std::string(c.name) + ".lzma")).string();
        qvtest::CommandResult p = runCommand({qvtest::binPath("qvp2p").string(), "pack",
                                              (dir / c.name).string(), packed});
        ASSERT_EQ(p.exitCode, 0) << c.name << p.err;
        // The 13 header bytes are one property byte, four for the dictionary size and eight for
        // the uncompressed size, which therefore starts at 5.
        std::string header = readFile(packed).substr(0, 13);
        uint64_t size = 0;
        for (int i = 0; i < 8; ++i) {
            // The cast to uint8_t prevents sign extension of bytes from 0x80 up, which would set
            // all higher bits of the sum. For 300000 the bytes e0 93 04 give 0xe0 + 0x9300 +
            // 0x40000.
            size |= uint64_t{static_cast<uint8_t>(header[5 + static_cast<size_t>(i)])} << (8 * i);
        }
        EXPECT_EQ(size, c.content.size()) << c.name << ": the header carries the exact size";
        // Decoding with xz first keeps a mistake shared by the packer and the unpacker from
        // cancelling itself out in the round trip below.
        qvtest::CommandResult x = runCommand({"xz", "-dc", "--format=lzma", packed});
        ASSERT_EQ(x.exitCode, 0) << c.name << x.err;
        EXPECT_TRUE(x.out == c.content) << c.name;

        qvtest::CommandResult u = runCommand({qvtest::binPath("qvp2p").string(), "unpack", packed,
                                              (dir / (std::string(c.name) + ".out")).string()});
        ASSERT_EQ(u.exitCode, 0) << c.name << u.err;
        EXPECT_TRUE(readFile(dir / (std::string(c.name) + ".out")) == c.content) << c.name;
    }
}

TEST(FormatsLzma, StreamsThroughTinyBuffersAndReportsProgress) {
    qvtest::TempDir dir;
    const std::string content = MixedContent(200000, 3);
    Pack(dir, content, "p.lzma");
    // With a buffer of one byte the decoder has to suspend and resume at nearly any point of the
    // stream, the header included. The target "out" is overwritten on each pass.
    for (uint32_t buffer : {1u, 7u, 4096u, qv::kLzmaDefaultBufferSize}) {
        uint64_t last = 0;
        bool ordered = true;
        uint64_t total = 0;
        uint32_t error = 99;
        int rc = qv::DecompressLzmaFile((dir / "p.lzma").c_str(), 1, (dir / "out").c_str(), buffer,
                                        &error, [&](uint64_t done, uint64_t all) {
                                            // Reports have to grow strictly and stay within the
                                            // total. As last starts at 0, a first report of 0
                                            // bytes would fail as well.
                                            ordered = ordered && done > last && done <= all;
                                            last = done;
                                            total = all;
                                        });
        ASSERT_EQ(rc, 0) << "buffer " << buffer;
        EXPECT_EQ(error, 0u);
        EXPECT_TRUE(readFile(dir / "out") == content) << "buffer " << buffer;
        EXPECT_TRUE(ordered) << "buffer " << buffer;
        EXPECT_EQ(last, content.size());
        EXPECT_EQ(total, content.size());
    }
    // The single-file form gives the same.
    ASSERT_EQ(qv::DecompressLzmaFile((dir / "p.lzma").c_str(), (dir / "single").c_str()), 0);
    EXPECT_TRUE(readFile(dir / "single") == content);    // So does a scratch unpack, which does not wait for the disk before its rename.
    qv::LzmaUnpackLimits scratch;
    scratch.durable = false;
    ASSERT_EQ(qv::DecompressLzmaFile((dir / "p.lzma").c_str(), 1, (dir / "scratch").c_str(),
                                     qv::kLzmaDefaultBufferSize, nullptr, {}, scratch),
              0);
    EXPECT_TRUE(readFile(dir / "scratch") == content);
    // Looks at the whole directory, so a temporary file left by any of the unpacks above is found,
    // whatever its target was called.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << entry.path() << " left beside the target";
    }
}

TEST(FormatsLzma, VolumeSetsUnpackInOrder) {
    qvtest::TempDir dir;
    const std::string content = qvtest::randomBytes(300000, 4);
    std::string packed = Pack(dir, content, "set.zip");
    // Split into three volumes at odd places, the first one inside the header's neighbourhood.
    const size_t cut1 = 20, cut2 = packed.size() / 2 + 3;
    // The first volume holds the 13 header bytes and just 7 bytes of the stream, so the decoder
    // has to carry its state over a volume boundary almost at once.
    writeFile(dir / "set.z01", packed.substr(0, cut1));
    writeFile(dir / "set.z02", packed.substr(cut1, cut2 - cut1));
    writeFile(dir / "set.z03", packed.substr(cut2));
    // With the joined file gone, the name set.zip serves merely as the pattern from which the
    // volume names are made, and success proves that the volumes were read.
    fs::remove(dir / "set.zip");
    ASSERT_EQ(qv::DecompressLzmaFile((dir / "set.zip").c_str(), 3, (dir / "out").c_str(), 4096), 0);
    EXPECT_TRUE(readFile(dir / "out") == content);

    // The single-file form never looks for volumes.
    EXPECT_EQ(qv::DecompressLzmaFile((dir / "set.zip").c_str(), (dir / "single").c_str()), 5);

    // qvp2p cuts and joins volumes the same way.
    writeFile(dir / "in", content);
    // Random bytes do not shrink, so a little over 300000 packed bytes, cut every 102400, give two
    // full volumes and a shorter third.
    qvtest::CommandResult p = runCommand({qvtest::binPath("qvp2p").string(), "pack",
                                          (dir / "in").string(), (dir / "tool.zip").string(),
                                          "--volume-size", "100K"});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "volumes: 3\n");
    EXPECT_TRUE(fs::exists(dir / "tool.z03"));
    // When volumes are written, nothing is created under the base name itself.
    EXPECT_FALSE(fs::exists(dir / "tool.zip"));
    qvtest::CommandResult u = runCommand({qvtest::binPath("qvp2p").string(), "unpack",
                                          (dir / "tool.zip").string(), (dir / "tool.out").string(),
                                          "--volumes", "3"});
    ASSERT_EQ(u.exitCode, 0) << u.err;
    EXPECT_TRUE(readFile(dir / "tool.out") == content);
}

// Result and out error of one unpack into dir/"target", which holds "old" before.
struct Outcome {
    int rc;
    uint32_t error;
    bool targetExists;
};

// The packed file with another uncompressed size in its header (8 bytes, little-endian,
// after the 5 bytes of properties).
std::string WithDeclaredSize(const std::string& packed, uint64_t size) {
    std::string p = packed;
    for (int i = 0; i < 8; ++i) {
        // The cast keeps the low byte of the shifted size. 100001 is 0x186a1, so the bytes become
        // a1 86 01 and five zeros.
        p[5 + static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
    }
    return p;
}

// Rewrites the old target on each call, so cases do not affect one another. targetExists tells
// merely that a file is there; callers that expect the old one also compare its content. The odd
// start value of error shows up if the call leaves it unset.
Outcome UnpackOver(const qvtest::TempDir& dir, const std::string& source, int32_t volumes) {
    writeFile(dir / "target", "old");
    uint32_t error = 12345;
    int rc = qv::DecompressLzmaFile(source.c_str(), volumes, (dir / "target").c_str(),
                                    qv::kLzmaDefaultBufferSize, &error);
    EXPECT_TRUE(FilesStartingWith(dir.path(), "target.part").empty()) << source;
    return {rc, error, fs::exists(dir / "target")};
}

TEST(FormatsLzma, DamagedInputGivesItsCodeAndNoTarget) {
    qvtest::TempDir dir;
    const std::string content = MixedContent(100000, 5);
    const std::string packed = Pack(dir, content, "good.lzma");

    auto withSize = [&](uint64_t size) { return WithDeclaredSize(packed, size); };
    std::string flipped = packed;
    // XOR with a non-zero value always changes the byte, whatever it was.
    flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x55);
    // Bytes 1 to 4 hold the dictionary size, so four 0xff bytes ask for 4294967295 bytes. The
    // declared size of 2^40 is larger still, so the content would be big enough to use such a
    // dictionary.
    std::string hugeDictionary = withSize(uint64_t{1} << 40);
    hugeDictionary[1] = hugeDictionary[2] = hugeDictionary[3] = hugeDictionary[4] = '\xff';

    struct Case {
        const char* fault;
        std::string bytes;
        int rc;
        bool targetRemains;  // the old target is kept when the failure came before it was begun
    };
    // Twelve bytes are no complete header and fail before the target is begun. Thirteen are a
    // valid header with no stream, so that failure comes later and costs the old target. The
    // property byte 0xe1 is 225, one above the largest valid value, (4 * 5 + 4) * 9 + 8 = 224.
    const std::array<Case, 10> cases{{
        {"empty file", "", 9, true},
        {"header shorter than 13 bytes", packed.substr(0, 12), 9, true},
        {"header only", packed.substr(0, 13), 9, false},
        {"size zero", withSize(0), 9, true},
        {"size declares more than the stream holds", withSize(content.size() + 1), 9, false},
        {"size declares less than the stream holds", withSize(content.size() - 1), 9, false},
        {"stream followed by extra bytes", packed + "extra", 9, false},
        {"stream cut short", packed.substr(0, packed.size() - 10), 9, false},
        {"corrupt byte in the stream", flipped, 9, false},
        {"bad property byte", std::string(1, '\xe1') + packed.substr(1), 9, true},
    }};
    for (const Case& c : cases) {
        writeFile(dir / "bad.lzma", c.bytes);
        Outcome o = UnpackOver(dir, (dir / "bad.lzma").string(), 1);
        EXPECT_EQ(o.rc, c.rc) << c.fault;
        EXPECT_EQ(o.targetExists, c.targetRemains) << c.fault;
        if (o.targetExists) {
            EXPECT_EQ(readFile(dir / "target"), "old") << c.fault;
        }
    }

    // A dictionary beyond the memory limit is refused before anything is allocated.
    writeFile(dir / "bad.lzma", hugeDictionary);
    // The return code names the kind of failure, while error carries the detail: a liblzma code
    // here, an errno value for the missing volume below.
    Outcome huge = UnpackOver(dir, (dir / "bad.lzma").string(), 1);
    EXPECT_EQ(huge.rc, 2);
    EXPECT_EQ(huge.error, static_cast<uint32_t>(LZMA_MEMLIMIT_ERROR));
    EXPECT_TRUE(huge.targetExists);

    // A missing volume is found before the target is touched; a short middle volume is not.
    writeFile(dir / "v.z01", packed.substr(0, 40));
    writeFile(dir / "v.z03", packed.substr(80));
    Outcome missing = UnpackOver(dir, (dir / "v.zip").string(), 3);
    EXPECT_EQ(missing.rc, 5);
    EXPECT_EQ(missing.error, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(readFile(dir / "target"), "old");
    // This volume has 30 bytes where 40 belong, so bytes 70 to 79 of the packed file are lost. All
    // three files open normally and the gap shows up as corrupt data during decoding, after the
    // target was begun.
    writeFile(dir / "v.z02", packed.substr(40, 30));
    Outcome shortVolume = UnpackOver(dir, (dir / "v.zip").string(), 3);
    EXPECT_EQ(shortVolume.rc, 9);
    EXPECT_FALSE(shortVolume.targetExists);

    // A volume that ends before the size it had when the set was opened stops the unpack
    // (the first progress report, well before the last volume is read, cuts it short).
    writeFile(dir / "v.z02", packed.substr(40, 40));
    // This call does not go through UnpackOver, so the old target has to be put in place by hand.
    writeFile(dir / "target", "old");
    bool cut = false;
    int rc = qv::DecompressLzmaFile((dir / "v.zip").c_str(), 3, (dir / "target").c_str(), 64,
                                    nullptr, [&](uint64_t, uint64_t) {
                                        if (!cut) {
                                            // The flag limits the truncation to the first report.
                                            // The third volume starts at packed byte 80 and is cut
                                            // to 100 bytes while the unpack is still reading with
                                            // a 64-byte buffer.
                                            fs::resize_file(dir / "v.z03", 100);
                                            cut = true;
                                        }
                                    });
    // Without this check the test would prove nothing if no progress had been reported and the
    // volume had stayed whole.
    EXPECT_TRUE(cut);
    // The size noted at opening tells this case from the short middle volume above: that one was
    // short from the start and gave 9.
    EXPECT_EQ(rc, 6);
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_TRUE(FilesStartingWith(dir.path(), "target.part").empty());

    Outcome noSource = UnpackOver(dir, (dir / "nothing.lzma").string(), 1);
    EXPECT_EQ(noSource.rc, 5);
    EXPECT_TRUE(noSource.targetExists);
}

// A declared size is bounded before it is used: sizes no file can have (which once sent
// the dictionary sizing round for ever) and sizes above the caller's limit are corrupt
// before the target is begun.
TEST(FormatsLzma, DeclaredSizesAreBoundedBeforeUse) {
    qvtest::TempDir dir;
    const std::string content = MixedContent(100000, 8);
    const std::string packed = Pack(dir, content, "good.lzma");
    auto withSize = [&](uint64_t size) { return WithDeclaredSize(packed, size); };
    struct Case {
        const char* what;
        uint64_t declared;
        uint64_t limit;
        int rc;
    };
    // A limit of UINT64_MAX in the first three cases rules out the caller's limit as the cause of
    // the refusal. The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with
    // 99999.
    const std::array<Case, 6> cases{{
        {"just above 2^63", (uint64_t{1} << 63) + 1, UINT64_MAX, 9},
        {"2^63", uint64_t{1} << 63, UINT64_MAX, 9},
        {"one below the unknown-size marker", UINT64_MAX - 1, UINT64_MAX, 9},
        {"above the caller's limit", content.size(), content.size() - 1, 9},
        {"far above the caller's limit", uint64_t{256} << 20, 4000, 9},
        {"exactly the caller's limit", content.size(), content.size(), 0},
    }};
    for (const Case& c : cases) {
        writeFile(dir / "in.lzma", withSize(c.declared));
        writeFile(dir / "target", "old");
        qv::LzmaUnpackLimits limits;
        limits.maxSize = c.limit;
        // Stays 0 unless progress is reported, which shows for the refused sizes that decoding did
        // not get as far as any output.
        uint64_t written = 0;
        int rc = qv::DecompressLzmaFile((dir / "in.lzma").c_str(), 1, (dir / "target").c_str(),
                                        4096, nullptr,
                                        [&](uint64_t done, uint64_t) { written = done; }, limits);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(written, 0u) << c.what << ": nothing is unpacked";
            EXPECT_EQ(readFile(dir / "target"), "old") << c.what;
        } else {
            EXPECT_TRUE(readFile(dir / "target") == content) << c.what;
        }
        EXPECT_TRUE(FilesStartingWith(dir.path(), "target.part").empty()) << c.what;
    }
}

// A few kilobytes that expand to many buffers give way to a stop request within one
// buffer, and leave no target.
TEST(FormatsLzma, StopRequestEndsALongUnpack) {
    qvtest::TempDir dir;
    Pack(dir, std::string(std::size_t{64} << 20, '\0'), "zeros.lzma");
    // Guards the premise of the test: 64 MiB of zeros have to pack into less than 64 KiB, so that
    // a tiny input leads to a long unpack.
    ASSERT_LT(fs::file_size(dir / "zeros.lzma"), 64u << 10);
    for (int after : {0, 1, 3}) {
        writeFile(dir / "target", "old");
        int asked = 0;
        uint64_t written = 0;
        qv::LzmaUnpackLimits limits;
        // The post-increment lets the first "after" questions pass and answers yes from then on.
        // With after = 1 the first call compares 0 and returns false, the second compares 1 and
        // returns true.
        limits.stopRequested = [&] { return asked++ >= after; };
        int rc = qv::DecompressLzmaFile((dir / "zeros.lzma").c_str(), 1,
                                        (dir / "target").c_str(), 65536, nullptr,
                                        [&](uint64_t done, uint64_t) { written = done; }, limits);
        EXPECT_EQ(rc, qv::kLzmaStopped) << after;
        // At most one buffer may be written for each question answered with no: none for 0, 65536
        // bytes for 1 and 196608 for 3.
        EXPECT_LE(written, uint64_t{65536} * static_cast<uint64_t>(after)) << after;
        // The old target is gone even for after = 0, so a stop counts as a failure after the
        // target was begun, unlike a refusal at the header.
        EXPECT_FALSE(fs::exists(dir / "target")) << after;
        EXPECT_TRUE(FilesStartingWith(dir.path(), "target.part").empty()) << after;
    }
}

TEST(FormatsLzma, XzLzmaFilesWithUnknownSizeAreRefused) {
    if (!qvtest::haveProgram("xz")) {
        GTEST_SKIP() << "xz missing";
    }
    qvtest::TempDir dir;
    const std::string content = MixedContent(50000, 6);
    writeFile(dir / "plain", content);
    qvtest::CommandResult x = runCommand({"xz", "-zc", "--format=lzma", (dir / "plain").string()});
    ASSERT_EQ(x.exitCode, 0);
    // xz writes "unknown size" (all ones) and ends the stream with an end marker.
    ASSERT_EQ(x.out.substr(5, 8), std::string(8, '\xff'));
    writeFile(dir / "xz.lzma", x.out);
    // Refused at the header, before the target is begun.
    EXPECT_EQ(UnpackOver(dir, (dir / "xz.lzma").string(), 1).rc, 9);
    EXPECT_EQ(readFile(dir / "target"), "old");

    // With the size filled in, the end marker is still bytes after the declared size.
    std::string sized = x.out;
    // Replaces the eight 0xff bytes with the true size, so the header now passes and the refusal
    // has to come from the stream's end.
    for (int i = 0; i < 8; ++i) {
        sized[5 + static_cast<size_t>(i)] = static_cast<char>(uint64_t{content.size()} >> (8 * i));
    }
    writeFile(dir / "xz-sized.lzma", sized);
    EXPECT_EQ(UnpackOver(dir, (dir / "xz-sized.lzma").string(), 1).rc, 9);
    // UnpackOver had put the old target back, so its absence shows that this failure came after
    // the header check, unlike the one above.
    EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(FormatsLzma, ArgumentsTargetsAndPacking) {
    qvtest::TempDir dir;
    const std::string content = MixedContent(30000, 7);
    Pack(dir, content, "p.lzma");
    const std::string p = (dir / "p.lzma").string();
    const std::string t = (dir / "t").string();

    // A null source, a null target and a buffer of zero bytes are all argument errors with code 1,
    // while volume counts below 1 are accepted and mean a single file.
    EXPECT_EQ(qv::DecompressLzmaFile(nullptr, 1, t.c_str(), 16), 1);
    EXPECT_EQ(qv::DecompressLzmaFile(p.c_str(), 1, nullptr, 16), 1);
    EXPECT_EQ(qv::DecompressLzmaFile(p.c_str(), 1, t.c_str(), 0), 1);
    EXPECT_EQ(qv::DecompressLzmaFile(p.c_str(), 0, t.c_str(), 16), 0) << "0 volumes counts as 1";
    EXPECT_EQ(qv::DecompressLzmaFile(p.c_str(), -3, t.c_str(), 16), 0);

    // A read-only target is replaced.
    writeFile(dir / "ro", "old");
    // Write permission on the old file does not matter when a new file is renamed over it; the
    // directory's permissions decide.
    fs::permissions(dir / "ro", fs::perms::owner_read);
    ASSERT_EQ(qv::DecompressLzmaFile(p.c_str(), (dir / "ro").c_str()), 0);
    EXPECT_TRUE(readFile(dir / "ro") == content);

    // A target that cannot be made.
    uint32_t error = 0;
    EXPECT_EQ(qv::DecompressLzmaFile(p.c_str(), 1, (dir / "no" / "such" / "t").c_str(), 16, &error), 4);
    // A missing source gives ENOENT as well, so the return code, 4 here against 5 there, is what
    // tells the two sides apart.
    EXPECT_EQ(error, static_cast<uint32_t>(ENOENT));

    // Packing: an empty source gives 9 and no target; levels outside 0..9 give 1.
    writeFile(dir / "empty", "");
    EXPECT_EQ(qv::CompressLzmaFile((dir / "empty").c_str(), (dir / "e.lzma").c_str(), 5), 9);
    EXPECT_FALSE(fs::exists(dir / "e.lzma"));
    EXPECT_EQ(qv::CompressLzmaFile(p.c_str(), (dir / "x.lzma").c_str(), 10), 1);
    EXPECT_EQ(qv::CompressLzmaFile(p.c_str(), (dir / "x.lzma").c_str(), -1), 1);
    EXPECT_EQ(qv::CompressLzmaFile(nullptr, (dir / "x.lzma").c_str(), 5), 1);
    EXPECT_EQ(qv::CompressLzmaFile((dir / "missing").c_str(), (dir / "x.lzma").c_str(), 5), 5);
    // One check covers the four refused calls above, which all name x.lzma as their target.
    EXPECT_FALSE(fs::exists(dir / "x.lzma"));
    // The two ends of the permitted range, packed from the source file that Pack left behind.
    for (int level : {0, 9}) {
        ASSERT_EQ(qv::CompressLzmaFile((dir / "p.lzma.src").c_str(), (dir / "l.lzma").c_str(), level), 0);
        ASSERT_EQ(qv::DecompressLzmaFile((dir / "l.lzma").c_str(), (dir / "l").c_str()), 0);
        EXPECT_TRUE(readFile(dir / "l") == content) << "level " << level;
    }

    // The extension is replaced and the directory kept. Numbers below 10 get a leading zero, which
    // matches the names set.z01 to set.z03 used above.
    EXPECT_EQ(qv::LzmaVolumeName("dir/patch.zip", 7), "dir/patch.z07");
    EXPECT_EQ(qv::LzmaVolumeName("dir/patch.zip", 12), "dir/patch.z12");
}

}  // namespace

namespace {

// Damaged copies of a packed file (bytes flipped or cut) give 0 or 9, and never leave a
// partial target or a temporary file behind.
TEST(FormatsLzma, DamagedCopiesNeverLeaveAPartialTarget) {
    qvtest::TempDir dir;
    const std::string content = MixedContent(20000, 12);
    const std::string packed = Pack(dir, content, "p.lzma");
    std::string noise = qvtest::randomBytes(4096, 13);
    // A round takes three noise bytes, two for the position and one for the change, so 150 rounds
    // use 450 of the 4096.
    for (int round = 0; round < 150; ++round) {
        std::string bad = packed;
        // The position runs from 13 to the last byte, so the header stays intact and the damage
        // falls on the stream. A cut at 13 leaves the header alone.
        size_t at = 13 + (static_cast<uint8_t>(noise[static_cast<size_t>(round) * 3]) * 256u +
                          static_cast<uint8_t>(noise[static_cast<size_t>(round) * 3 + 1])) %
                             (packed.size() - 13);
        if (round % 3 == 0) {
            bad.resize(at);
        } else {
            bad[at] = static_cast<char>(bad[at] ^ (1 + noise[static_cast<size_t>(round) * 3 + 2] % 255));
        }
        writeFile(dir / "bad.lzma", bad);
        // Removes what an accepted copy left in an earlier round, so that the target's existence
        // below speaks for this round alone.
        fs::remove(dir / "t");
        int rc = qv::DecompressLzmaFile((dir / "bad.lzma").c_str(), 1, (dir / "t").c_str(), 4096);
        ASSERT_TRUE(rc == 0 || rc == 9) << "round " << round << " rc " << rc;
        EXPECT_EQ(fs::exists(dir / "t"), rc == 0) << "round " << round;
        if (rc == 0) {
            // The .lzma format has no checksum, so damaged data can decode without an error into
            // other bytes. The length is therefore compared and the content is not.
            EXPECT_EQ(fs::file_size(dir / "t"), content.size()) << "round " << round;
        }
        EXPECT_TRUE(FilesStartingWith(dir.path(), "t.part").empty()) << "round " << round;
    }
}

}  // namespace
