// The binary tracker client against a fake tracker on loopback: the request's bytes, the
// tracker URL rules, which replies are accepted, and how an exchange ends.
#include <array>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/qv_tracker.h"
#include "platform/clock.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/test_support.h"

namespace {

using qv::QVTracker;
using qvtest::FakePeer;
using qvtest::FakeTracker;

// Pure checks of BuildAnnounce and ParseTrackerUrl come first and touch no socket; the rest run a
// real QVTracker through a blocking Announce against a FakeTracker. The byte patterns made here
// serve as hash and peer id, and ExpectedRequest rebuilds the request independently so the client
// is not compared with itself. Each fixture test gets its own client and tracker, and what the
// client keeps of the last reply is read back through its Reply methods. The timeout test instead
// drives the client with a manual clock from a second thread.
std::array<std::uint8_t, 20> Pattern(std::uint8_t start)
{
    std::array<std::uint8_t, 20> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

// The request written out field by field, as a tracker reads it.
std::string ExpectedRequest(std::uint8_t event, const std::uint8_t* hash, const std::uint8_t* id,
                            std::uint16_t port, std::uint64_t up, std::uint64_t down,
                            std::uint64_t left, std::uint8_t wanted)
{
    std::string s;
    // The first two bytes are the length of the whole message, low byte first: 2 + 1 + 1 + 20 + 20
    // + 2 + 24 + 1 = 71 = 0x47. The bytes are appended one at a time because a string literal
    // would end at the zero.
    s += '\x47';
    s += '\x00';
    s += '\x01';
    s += static_cast<char>(event);
    s.append(reinterpret_cast<const char*>(hash), 20);
    // A missing peer id still takes its 20 bytes, as zeros, so the fields after it keep their
    // offsets.
    if (id) {
        s.append(reinterpret_cast<const char*>(id), 20);
    } else {
        s.append(20, '\0');
    }
    s += static_cast<char>(port & 0xFF);
    s += static_cast<char>(port >> 8);
    // Low byte first whatever the host's byte order: 0x0102030405060708 goes out as 08 07 06 05 04
    // 03 02 01.
    for (std::uint64_t v : {up, down, left}) {
        for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    s += static_cast<char>(wanted);
    return s;
}

TEST(trackerProtocol, RequestBytesMatchTheLayout)
{
    struct Case {
        std::int32_t event;
        bool withPeerId;
        std::uint16_t port;
        std::uint64_t up, down, left;
        std::int32_t wanted;
        std::uint8_t wantedByte;
    };
    // The wanted count travels in one byte, so 300 becomes 300 - 256 = 44 while 255 still fits.
    // The counters 1 << 40 and all ones show that the upper 32 bits are sent too.
    const std::array<Case, 4> cases{{
        {0, true, 6881, 0, 0, 0, 50, 50},
        {1, false, 1, 1, 2, 3, 1, 1},
        {2, true, 65535, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull, 1ull << 40, 300, 44},
        {3, true, 29271, 12345, 67890, 0, 255, 255},
    }};
    auto hash = Pattern(0x10);
    auto id = Pattern(0xA0);
    for (const Case& c : cases) {
        char out[QVTracker::kAnnounceLength];
        // With a nonzero fill, a byte that BuildAnnounce leaves unwritten shows up as 0x5A instead
        // of passing for a zero field.
        std::memset(out, 0x5A, sizeof(out));
        QVTracker::BuildAnnounce(out, c.event, hash.data(), c.withPeerId ? id.data() : nullptr,
                                 c.port, c.up, c.down, c.left, c.wanted);
        // The explicit size keeps the zero bytes in the string and also ties kAnnounceLength to
        // the 71 bytes expected.
        EXPECT_EQ(std::string(out, sizeof(out)),
                  ExpectedRequest(static_cast<std::uint8_t>(c.event), hash.data(),
                                  c.withPeerId ? id.data() : nullptr, c.port, c.up, c.down,
                                  c.left, c.wantedByte))
            << "event " << c.event << " wanted " << c.wanted;
    }
}

TEST(trackerProtocol, TrackerUrlGivesHostAndPort)
{
    struct Case {
        const char* url;
        int result;
        const char* host;
        std::uint16_t port;
    };
    // The scheme matches in any case, and a URL without a colon after the host gets port 29271.
    // Digits are read up to the first other character, so 80x gives 80. A port that comes out as
    // 0, including 65536 after the wrap and an empty one, is result 4.
    const std::array<Case, 10> cases{{
        {"http://127.0.0.1:8080/announce", 0, "127.0.0.1", 8080},
        {"HTTP://tracker.example:29272", 0, "tracker.example", 29272},
        {"127.0.0.1", 0, "127.0.0.1", 29271},
        {"127.0.0.1/announce", 0, "127.0.0.1", 29271},
        {"http://h/a:9/x", 0, "h/a", 9},  // the colon ends the host even inside a path
        {"h:65537", 0, "h", 1},         // modulo 65536
        {"h:80x", 0, "h", 80},
        {"h:0", 4, "h", 0},
        {"h:65536", 4, "h", 0},
        {"h:", 4, "h", 0},
    }};
    for (const Case& c : cases) {
        std::string host;
        std::uint16_t port = 1;
        int result = QVTracker::ParseTrackerUrl(c.url, &host, &port);
        EXPECT_EQ(result, c.result) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        // The host is filled in even when the port is refused, so it is checked for every row, but
        // the port only on success.
        if (c.result == 0) {
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
}

class trackerClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_client.Initialize(), 0);
        ASSERT_TRUE(m_fake.Start());
    }

    // Port and counters are all different, so two swapped fields would change the request's bytes.
    int Announce(const std::string& url, std::int32_t event = 1, std::int32_t wanted = 50)
    {
        return m_client.Announce(event, url.c_str(), m_hash.data(), m_id.data(), 6881, 100, 200,
                                 300, wanted);
    }

    std::array<std::uint8_t, 20> m_hash = Pattern(1);
    std::array<std::uint8_t, 20> m_id = Pattern(0x80);
    QVTracker m_client;
    FakeTracker m_fake;
};

TEST_F(trackerClient, SendsTheRequestAndReadsThePeers)
{
    m_fake.SetPeers({{"10.0.0.1", 6881}, {"192.168.1.20", 51413}}, 900);
    ASSERT_EQ(Announce("http://" + m_fake.Url() + "/announce", 2, 300), 0);

    auto announces = m_fake.Announces();
    ASSERT_EQ(announces.size(), 1u);
    // The 300 peers asked for arrive as the byte 44, here through the whole client and not just
    // BuildAnnounce.
    EXPECT_EQ(announces[0].raw,
              ExpectedRequest(2, m_hash.data(), m_id.data(), 6881, 100, 200, 300, 44));

    EXPECT_EQ(m_client.ReplyInterval(), 900);
    ASSERT_EQ(m_client.ReplyPeerCount(), 2);
    qv::QVTrackerPeer peer;
    ASSERT_TRUE(m_client.ReplyPeer(0, &peer));
    EXPECT_EQ(peer.address, 0x0A000001u);
    EXPECT_EQ(peer.port, 6881);
    ASSERT_TRUE(m_client.ReplyPeer(1, &peer));
    EXPECT_EQ(peer.address, 0xC0A80114u);
    EXPECT_EQ(peer.port, 51413);
    EXPECT_FALSE(m_client.ReplyPeer(2, &peer));
}

TEST_F(trackerClient, RepliesAreAcceptedOnlyWhenWhole)
{
    std::string good = FakeTracker::BuildReply(60, {{"1.2.3.4", 1000}});
    std::string wrongType = good;
    wrongType[2] = 1;
    std::string lyingCount = good;
    lyingCount[3] = 5;  // five records announced, one there
    std::string shortHeader = good.substr(0, 10);
    // The length word is set to the 10 bytes really sent, so the reply is refused for its size and
    // not for being cut off.
    shortHeader[0] = 10;
    std::string truncated = good.substr(0, 16);  // length word says 22, then the close
    std::string negativeLength = good;
    negativeLength[0] = 0;
    // Bytes 00 80 read low byte first are 0x8000, which is -32768 as a signed 16-bit value.
    negativeLength[1] = '\x80';
    // A count byte of 200 is 200 - 256 = -56 when signed. Such a reply is accepted without any
    // records, and the count is handed on as it is.
    std::string bigCount = FakeTracker::BuildReply(60, {}, 200);

    struct Case {
        const char* name;
        std::string bytes;
        int result;
        std::int32_t count;
    };
    const std::array<Case, 8> cases{{
        {"one peer", good, 0, 1},
        {"no peers", FakeTracker::BuildReply(60, {}), 0, 0},
        {"count byte 200 reads as -56", bigCount, 0, -56},
        {"type 1", wrongType, 8, 0},
        {"count larger than the records", lyingCount, 8, 0},
        {"shorter than the header", shortHeader, 8, 0},
        {"cut before its end", truncated, 8, 0},
        {"negative length word", negativeLength, 8, 0},
    }};
    // One client goes through all the rows, so the refused replies also show that the accepted
    // ones before them were cleared.
    for (const Case& c : cases) {
        m_fake.SetRawReply(c.bytes);
        EXPECT_EQ(Announce(m_fake.Url()), c.result) << c.name;
        EXPECT_EQ(m_client.HasReply(), c.result == 0) << c.name;
        EXPECT_EQ(m_client.ReplyPeerCount(), c.count) << c.name;
        qv::QVTrackerPeer peer;
        // Asks for the first index past the end: 1 for one peer, and 0 where the count is zero or
        // negative.
        EXPECT_FALSE(m_client.ReplyPeer(std::max(c.count, 0), &peer)) << c.name;
    }
}

TEST_F(trackerClient, EndsWithoutReplyWhenClosedOrRefused)
{
    m_fake.SetPeers({{"1.2.3.4", 1000}}, 60);
    ASSERT_EQ(Announce(m_fake.Url()), 0);
    ASSERT_TRUE(m_client.HasReply());

    // A failed exchange leaves no stale reply from the one before.
    m_fake.SetMode(FakeTracker::Mode::CloseWithoutReply);
    EXPECT_EQ(Announce(m_fake.Url()), 8);
    EXPECT_FALSE(m_client.HasReply());
    EXPECT_EQ(m_client.ReplyPeerCount(), 0);

    std::uint16_t closedPort = qvtest::freeLoopbackPort();
    EXPECT_EQ(Announce("127.0.0.1:" + std::to_string(closedPort)), 8);
    // Port 0 already fails in the URL, hence 4 and not the 8 of a failed exchange.
    EXPECT_EQ(Announce("127.0.0.1:0"), 4);
    // The good exchange and the one closed without a reply; the last two calls never reached this
    // tracker.
    EXPECT_EQ(m_fake.AnnounceCount(), 2u);
}

TEST_F(trackerClient, BadArgumentsAreRefused)
{
    auto hash = m_hash.data();
    // Each call spoils one argument: URL, hash, port, wanted count, then an event just above and
    // just below 0 to 3. The null peer id is allowed and is not what gets them refused.
    EXPECT_EQ(m_client.Announce(0, nullptr, hash, nullptr, 1, 0, 0, 0, 1), 1);
    EXPECT_EQ(m_client.Announce(0, "127.0.0.1", nullptr, nullptr, 1, 0, 0, 0, 1), 1);
    EXPECT_EQ(m_client.Announce(0, "127.0.0.1", hash, nullptr, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(m_client.Announce(0, "127.0.0.1", hash, nullptr, 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(m_client.Announce(4, "127.0.0.1", hash, nullptr, 1, 0, 0, 0, 1), 1);
    EXPECT_EQ(m_client.Announce(-1, "127.0.0.1", hash, nullptr, 1, 0, 0, 0, 1), 1);
    EXPECT_EQ(m_fake.AnnounceCount(), 0u);
}

TEST(trackerClientTimeout, SilentTrackerTimesOutAfterTenSeconds)
{
    qv::ManualClock clock;
    QVTracker client(clock);
    ASSERT_EQ(client.Initialize(), 0);
    FakeTracker fake;
    ASSERT_TRUE(fake.Start());
    fake.SetMode(FakeTracker::Mode::Silent);
    auto hash = Pattern(1);
    std::string url = fake.Url();
    // Announce blocks until it ends, so it needs its own thread. The future's destructor waits for
    // that thread, so the result must stay declared after everything the lambda captures.
    auto result = std::async(std::launch::async, [&] {
        return client.Announce(1, url.c_str(), hash.data(), nullptr, 6881, 0, 0, 0, 50);
    });
    ASSERT_TRUE(fake.WaitForAnnounces(1));
    // The request having arrived does not mean the client is waiting yet. Time moved before it
    // waits on the clock might not count towards its timeout, and the get below could then hang.
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() > 0; }));
    clock.Advance(9999);
    // 50 ms of real time give a client that gives up too early, at 9999 ms, the chance to show it.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(1);
    EXPECT_EQ(result.get(), 7);
    EXPECT_FALSE(client.HasReply());
    client.Destroy();
}

}  // namespace
