/*
 * Exercises a piece bitfield, a transfer-rate meter, an error record and SHA-1 hashing, one test
 * for each. Every test builds its own objects and drives them through one sequence of calls, so
 * later expectations rest on the state left by earlier lines. Rates are measured on a clock the
 * test moves by hand, which makes the expected averages exact.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "p2p/piece_bitfield.h"
#include "p2p/rate_meter.h"
#include "p2p/sha1.h"
#include "p2p/torrent_error_detail.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace {

TEST(FormatsPieceBitfield, MostSignificantBitFirstWithCounts) {
    qv::PieceBitfield bits;
    int32_t flag = 0;
    EXPECT_EQ(bits.Set(0), -1) << "before Init";
    EXPECT_EQ(bits.Init(0), -1);
    ASSERT_EQ(bits.Init(10), 0);
    // Ten bits round up to two bytes, which leaves six spare bits in the second.
    EXPECT_EQ(bits.ByteLength(), 2);

    ASSERT_EQ(bits.Set(0), 0);
    ASSERT_EQ(bits.Set(9), 0);
    ASSERT_EQ(bits.Set(9), 0);
    EXPECT_EQ(bits.Bytes()[0], 0x80);
    // Bit 9 is in byte 9 / 8 = 1 at offset 9 % 8 = 1 from the top, so 0x80 >> 1 = 0x40.
    EXPECT_EQ(bits.Bytes()[1], 0x40);
    EXPECT_EQ(bits.SetCount(), 2) << "setting a set bit counts once";
    ASSERT_EQ(bits.Test(9, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(bits.Clear(9), 0);
    ASSERT_EQ(bits.Clear(9), 0);
    EXPECT_EQ(bits.SetCount(), 1);
    ASSERT_EQ(bits.Test(9, &flag), 0);
    EXPECT_EQ(flag, 0);

    // Index 10 still falls inside the second byte, so the bound has to be the bit count given to
    // Init, not the byte length.
    for (int32_t bad : {-1, 10, INT32_MAX}) {
        EXPECT_EQ(bits.Set(bad), -1) << bad;
        EXPECT_EQ(bits.Clear(bad), -1) << bad;
        EXPECT_EQ(bits.Test(bad, &flag), -1) << bad;
    }
    EXPECT_EQ(bits.Test(0, nullptr), -1);

    // Assign recounts every bit, the spare ones of the last byte included.
    const uint8_t wire[2] = {0xF0, 0xFF};
    EXPECT_EQ(bits.Assign(11, wire), -1);
    EXPECT_EQ(bits.Assign(10, nullptr), -1);
    ASSERT_EQ(bits.Assign(10, wire), 0);
    // 0xF0 has four bits set and 0xFF eight, so the count can exceed the ten valid bits.
    EXPECT_EQ(bits.SetCount(), 12);
    ASSERT_EQ(bits.ClearAll(), 0);
    EXPECT_EQ(bits.SetCount(), 0);
    EXPECT_EQ(bits.Bytes()[1], 0);
}

TEST(FormatsRateMeter, AveragesOverTheLastFiveUpdates) {
    qv::ManualClock clock(10000);
    qv::RateMeter meter;
    meter.Reset(clock);
    EXPECT_EQ(meter.Rate(), 0);

    // This reading must not become a sample: the loop below restarts at 1000, less than 5000, and
    // still expects 1000 a second.
    meter.Update(5000, clock);
    EXPECT_EQ(meter.Rate(), 0) << "no time has passed: nothing changes";

    // 1000 bytes a second for five seconds, then 6000 a second.
    uint64_t counter = 0;
    for (int i = 1; i <= 5; ++i) {
        clock.Advance(1000);
        counter += 1000;
        meter.Update(counter, clock);
        EXPECT_EQ(meter.Rate(), 1000) << "right after a reset: the average since the reset";
    }
    clock.Advance(1000);
    counter += 6000;
    meter.Update(counter, clock);
    // Against the sample five updates back (1000 at 11000): 11000 - 1000 over 5 s.
    EXPECT_EQ(meter.Rate(), 2000);
    meter.Update(counter + 100000, clock);
    EXPECT_EQ(meter.Rate(), 2000) << "a second update in the same millisecond changes nothing";
}

TEST(FormatsTorrentErrorDetail, AddressTextAndCopy) {
    qv::TorrentErrorDetail detail;
    EXPECT_EQ(detail.SetAddress(nullptr), -1);
    EXPECT_EQ(detail.SetText(nullptr), -1);
    ASSERT_EQ(detail.SetAddress("10.0.0.1"), 0);
    EXPECT_EQ(detail.m_address, "0100000a");
    ASSERT_EQ(detail.SetAddress("192.168.1.20"), 0);
    EXPECT_EQ(detail.m_address, "1401a8c0");

    // Cut at 1023 UTF-16 units, never inside a character: "é" is one unit, U+1F600 two.
    std::string longText(1022, 'a');
    // 1022 units plus a pair make 1024, one too many, so the whole character goes and the "t"
    // after it does not fill the free unit.
    ASSERT_EQ(detail.SetText((longText + "\xF0\x9F\x98\x80" + "tail").c_str()), 0);
    EXPECT_EQ(detail.m_text, longText);
    // Here 1022 + 1 = 1023 just fits, although the text is 1024 bytes long in UTF-8.
    ASSERT_EQ(detail.SetText((longText + "\xC3\xA9" + "tail").c_str()), 0);
    EXPECT_EQ(detail.m_text, longText + "\xC3\xA9");

    detail.m_systemError = 28;
    auto copy = detail.Copy();
    EXPECT_EQ(copy->m_systemError, 28u);
    EXPECT_EQ(copy->m_text, detail.m_text);
    // Clearing the original shows that the copy keeps its own values.
    detail.Clear();
    EXPECT_EQ(detail.m_systemError, 0u);
    EXPECT_TRUE(detail.m_text.empty());
    EXPECT_TRUE(detail.m_address.empty());
    EXPECT_EQ(copy->m_address, "1401a8c0");
}

TEST(FormatsSha1, KnownDigestsStreamingAndFiles) {
    EXPECT_EQ(qv::Sha1Hex(qv::Sha1Of("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(qv::Sha1Hex(qv::Sha1Of("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(qv::Sha1Digest(0, "abc"), nullptr);
    EXPECT_EQ(qv::Sha1Digest(3, nullptr), nullptr);
    auto digest = qv::Sha1Digest(3, "abc");
    ASSERT_TRUE(digest);
    EXPECT_EQ(qv::HexOf(digest.get(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Streaming in uneven pieces equals one call; the file reader spans several chunks.
    const std::string data = qvtest::randomBytes(3 * (1 << 20) + 12345, 9);
    qv::Sha1Hasher hasher;
    // 7777 is no multiple of SHA-1's 64-byte block, so partial blocks must carry over between
    // updates; substr clips the last piece to 611 bytes.
    for (size_t at = 0; at < data.size(); at += 7777) {
        hasher.Update(std::string_view(data).substr(at, 7777));
    }
    qv::Sha1Hash streamed = hasher.Final();
    EXPECT_EQ(streamed, qv::Sha1Of(data));

    qvtest::TempDir dir;
    qvtest::writeFile(dir / "f", data);
    qv::Sha1Hash fromFile{};
    int error = -1;
    ASSERT_EQ(qv::Sha1OfFile((dir / "f").c_str(), fromFile, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(qv::Sha1Hex(fromFile), qvtest::sha1sumOf(dir / "f"));
    EXPECT_EQ(qv::Sha1OfFile((dir / "missing").c_str(), fromFile, &error), 14);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(qv::Sha1OfFile(dir.path().c_str(), fromFile, &error), 15) << "a folder cannot be read";
    EXPECT_EQ(qv::Sha1OfFile(nullptr, fromFile), 1);
}

}  // namespace
