// Packet framing: every way of cutting a stream gives the same packets; malformed and
// oversized lengths stop the parser; buffers and their pool follow the reference rules.
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/packet_parser.h"

namespace {

using qv::PacketBuffer;
using qv::PacketBufferPool;
using qv::PacketParser;

// Little-endian length prefix of 2 or 4 bytes that counts the whole packet.
class Collector : public qv::PacketParserHandler {
public:
    explicit Collector(std::int32_t headerSize) : m_headerSize(headerSize) {}

    // Folds the header from its last byte down to its first, so the bytes e9 03 give 0x03 and then
    // 0x03e9, which is 1001.
    std::int32_t GetPacketLength(PacketParser*, const char* header) override
    {
        std::uint32_t value = 0;
        for (std::int32_t i = m_headerSize - 1; i >= 0; --i) {
            // Without the cast a byte of 0x80 or more could be sign-extended and set all the bits
            // above it.
            value = value << 8 | static_cast<unsigned char>(header[i]);
        }
        // Four ff bytes come out as -1, which is how the negative-length case below reaches the
        // parser.
        return static_cast<std::int32_t>(value);
    }
    // Keeps a copy of the packet, header included, so that it can be compared with what Frame
    // built. The copy has to come before Release, which may free the buffer.
    void OnPacket(PacketParser*, PacketBuffer* packet) override
    {
        packets.emplace_back(packet->Data(), static_cast<std::size_t>(packet->Length()));
        // The buffer must be exactly as large as the packet, with no spare room.
        EXPECT_EQ(packet->Length(), packet->Capacity());
        packet->Release();
    }

    std::vector<std::string> packets;

private:
    std::int32_t m_headerSize;
};

// The prefix counts itself: Frame(2, "ab") is 04 00 followed by the two letters. With a 2-byte
// header the body must stay within 65533 bytes, because higher bits of the total are not written.
std::string Frame(std::int32_t headerSize, const std::string& body)
{
    std::uint32_t total = static_cast<std::uint32_t>(headerSize + body.size());
    std::string out;
    for (std::int32_t i = 0; i < headerSize; ++i) {
        out.push_back(static_cast<char>(total >> (8 * i)));
    }
    return out + body;
}

// The bytes to feed in, and the packets that must come out of them in this order.
struct Stream {
    std::string bytes;
    std::vector<std::string> packets;
};

// The same seed gives the same stream on every run, so a failing cut can be repeated. The largest
// possible packet is 299 body bytes plus a 4-byte header, 303 in all.
Stream MakeStream(std::int32_t headerSize, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Stream stream;
    for (int i = 0; i < 40; ++i) {
        // Empty bodies and bodies around a header's size are the interesting ones.
        std::size_t size = i % 5 == 0 ? 0 : random() % (i % 3 == 0 ? 6 : 300);
        std::string body(size, '\0');
        for (char& c : body) {
            c = static_cast<char>(random());
        }
        std::string frame = Frame(headerSize, body);
        stream.bytes += frame;
        stream.packets.push_back(frame);
    }
    return stream;
}

// Owns one parser with its handler and pool. The parser is declared last because its construction
// uses the other two, and members are initialised in the order they are declared.
class Fixture {
public:
    explicit Fixture(std::int32_t headerSize, std::int32_t max = 1 << 20)
        : handler(headerSize),
          pool(PacketBufferPool::Create()),
          parser(PacketParser::Create(&handler, headerSize, pool, max))
    {
    }
    ~Fixture()
    {
        // The parser goes before the pool it draws its buffers from; the handler outlives both,
        // being destroyed after this body has run.
        PacketParser::Destroy(parser);
        pool->Close();
    }
    Collector handler;
    PacketBufferPool* pool;
    PacketParser* parser;
};

TEST(netcoreParser, EverySplitGivesTheSamePackets)
{
    for (std::int32_t headerSize : {2, 4}) {
        const Stream stream = MakeStream(headerSize, 7u + static_cast<std::uint32_t>(headerSize));
        const std::int32_t total = static_cast<std::int32_t>(stream.bytes.size());
        {
            Fixture f(headerSize);
            ASSERT_EQ(f.parser->Parse(stream.bytes.data(), total), 0);
            EXPECT_EQ(f.handler.packets, stream.packets) << "whole, header " << headerSize;
            // The stream ends on a packet boundary, so nothing may be left waiting.
            EXPECT_EQ(f.parser->Gathered(), 0);
        }
        {
            Fixture f(headerSize);
            // The parser is handed the address of a loop variable that the next turn overwrites,
            // so this passes only if it copies the bytes it has gathered.
            for (char c : stream.bytes) {
                ASSERT_EQ(f.parser->Parse(&c, 1), 0);
            }
            EXPECT_EQ(f.handler.packets, stream.packets) << "bytewise, header " << headerSize;
        }
        // The cut runs from 1 to total - 1, which keeps both pieces non-empty; a length of 0 is an
        // error to Parse.
        for (std::int32_t cut = 1; cut < total; ++cut) {
            Fixture f(headerSize);
            ASSERT_EQ(f.parser->Parse(stream.bytes.data(), cut), 0);
            ASSERT_EQ(f.parser->Parse(stream.bytes.data() + cut, total - cut), 0);
            ASSERT_EQ(f.handler.packets, stream.packets)
                << "cut at " << cut << ", header " << headerSize;
        }
        // The generator lives outside the loop, so the rounds continue one sequence and cut the
        // stream in different places.
        std::mt19937 random(99);
        for (int round = 0; round < 50; ++round) {
            Fixture f(headerSize);
            std::int32_t at = 0;
            while (at < total) {
                // A piece has 1 to 700 bytes, enough to span several packets, and the last one is
                // trimmed to what remains.
                std::int32_t piece = std::min<std::int32_t>(
                    total - at, 1 + static_cast<std::int32_t>(random() % 700));
                ASSERT_EQ(f.parser->Parse(stream.bytes.data() + at, piece), 0);
                at += piece;
            }
            ASSERT_EQ(f.handler.packets, stream.packets) << "round " << round;
        }
    }
}

TEST(netcoreParser, TwoPacketsAndOneByteKeepTheByteForLater)
{
    Fixture f(2);
    const std::string third = Frame(2, "xyz");
    // Seven bytes: a packet of 4, a packet of 2 that is only a header, and the first half of the
    // third packet's header.
    const std::string data = Frame(2, "ab") + Frame(2, "") + third.substr(0, 1);
    ASSERT_EQ(f.parser->Parse(data.data(), static_cast<std::int32_t>(data.size())), 0);
    EXPECT_EQ(f.handler.packets, (std::vector<std::string>{Frame(2, "ab"), Frame(2, "")}));
    EXPECT_EQ(f.parser->Gathered(), 1);
    ASSERT_EQ(f.parser->Parse(third.data() + 1, static_cast<std::int32_t>(third.size() - 1)),
              0);
    EXPECT_EQ(f.handler.packets.back(), third);

    // Reset drops a partly received packet (and its buffer).
    ASSERT_EQ(f.parser->Parse(third.data(), 3), 0);
    // The 3 bytes before this were the header and "x". Without the reset, the full packet sent
    // next would be read as the rest of that body.
    f.parser->Reset();
    EXPECT_EQ(f.parser->Gathered(), 0);
    ASSERT_EQ(f.parser->Parse(third.data(), static_cast<std::int32_t>(third.size())), 0);
    // The two short packets, then the third one twice: once finished from its pieces and once
    // whole after the reset.
    EXPECT_EQ(f.handler.packets.size(), 4u);
}

TEST(netcoreParser, BadLengthsStopTheParser)
{
    // One bad length with the parser settings that make it bad. Data shorter than the header marks
    // the case that needs a second call.
    struct Case {
        const char* name;
        std::int32_t headerSize;
        std::int32_t max;
        std::string data;
    };
    // The explicit sizes here and in the table matter most for data with zero bytes, where a
    // string made from a bare literal would end at the first zero.
    const std::string allOnes4("\xff\xff\xff\xff", 4);
    // This reads as 0x7fffffff, the largest 32-bit signed value, so adding even 1 to it in that
    // type would overflow.
    const std::string max4("\xff\xff\xff\x7f", 4);
    const std::array<Case, 6> cases{{
        {"length 1 under a 2-byte header", 2, 1000, std::string("\x01\x00", 2)},
        {"length 0", 2, 1000, std::string("\x00\x00", 2)},
        {"over the maximum", 2, 1000, std::string("\xe9\x03", 2)},
        {"negative 32-bit length", 4, 1 << 20, allOnes4},
        {"largest 32-bit length", 4, 1 << 20, max4},
        {"header gathered in pieces, over the maximum", 2, 16, std::string("\x11", 1)},
    }};
    for (const Case& c : cases) {
        Fixture f(c.headerSize, c.max);
        int result = f.parser->Parse(c.data.data(), static_cast<std::int32_t>(c.data.size()));
        // A single byte is not yet a header, so the first call must succeed. The second byte
        // completes 11 00, which is 17 against a maximum of 16.
        if (c.data.size() < static_cast<std::size_t>(c.headerSize)) {
            ASSERT_EQ(result, 0) << c.name;
            result = f.parser->Parse("\x00", 1);
        }
        EXPECT_EQ(result, -1) << c.name;
        EXPECT_TRUE(f.handler.packets.empty()) << c.name;
    }
    Fixture f(2);
    EXPECT_EQ(f.parser->Parse(nullptr, 3), -1);
    EXPECT_EQ(f.parser->Parse("ab", 0), -1);
    // The maximum itself is allowed.
    Fixture exact(2, 5);
    // Two header bytes and three letters make 5, equal to the limit given to this parser.
    const std::string five = Frame(2, "abc");
    EXPECT_EQ(exact.parser->Parse(five.data(), 5), 0);
    EXPECT_EQ(exact.handler.packets.size(), 1u);
}

TEST(netcoreParser, CreateRefusesMissingPartsAndBadSizes)
{
    // Each call below spoils one thing: no handler, no pool, an empty header, and a maximum of 3
    // that could not hold even the 4-byte header.
    Collector handler(2);
    PacketBufferPool* pool = PacketBufferPool::Create();
    EXPECT_EQ(PacketParser::Create(nullptr, 2, pool, 100), nullptr);
    EXPECT_EQ(PacketParser::Create(&handler, 2, nullptr, 100), nullptr);
    EXPECT_EQ(PacketParser::Create(&handler, 0, pool, 100), nullptr);
    EXPECT_EQ(PacketParser::Create(&handler, 4, pool, 3), nullptr);
    // Refused calls leave the pool with the caller, so the test closes it itself.
    pool->Close();
}

TEST(netcoreParser, PoolLivesUntilItsLastBufferComesBack)
{
    PacketBufferPool* pool = PacketBufferPool::Create();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->Allocate(0), nullptr);
    EXPECT_EQ(pool->Allocate(-5), nullptr);
    PacketBuffer* buffer = pool->Allocate(16);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Capacity(), 16);
    EXPECT_EQ(buffer->Length(), 0);
    // One more than the capacity is ignored and the old length stays; the capacity itself is
    // accepted below.
    buffer->SetLength(17);
    EXPECT_EQ(buffer->Length(), 0);
    buffer->SetLength(16);
    EXPECT_EQ(buffer->Length(), 16);

    // A buffer of another pool is not this pool's to free.
    PacketBufferPool* other = PacketBufferPool::Create();
    other->Free(buffer);
    other->Free(nullptr);
    other->Close();

    // The buffer starts with one reference, so this makes two and the two Release calls below
    // balance them.
    buffer->AddRef();
    pool->Close();
    // A second Close changes nothing. The pool can still be called because its buffer is still
    // out.
    pool->Close();
    EXPECT_TRUE(pool->IsClosed());
    EXPECT_EQ(pool->Allocate(8), nullptr);
    buffer->Release();
    std::memset(buffer->Data(), 0x5a, 16);  // still held once: must be valid
    buffer->Release();                      // frees the buffer, then the pool (ASan checks)
}

}  // namespace
