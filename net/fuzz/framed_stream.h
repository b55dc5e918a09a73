// Shared by the fuzz targets of framed TCP streams: a parser made as a client makes its own,
// fed in the receives a connection brings, the size of each taken from the first byte of the
// input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/packet_parser.h"

namespace qvfuzz {

class FramedStream {
public:
    // A buffer pool and a parser of handler with the client's header size and longest packet.
    FramedStream(qv::PacketParserHandler& handler, std::int32_t headerSize, std::int32_t maxPacket)
        : m_pool(qv::PacketBufferPool::Create()),
          m_parser(qv::PacketParser::Create(&handler, headerSize, m_pool, maxPacket)) {}
    ~FramedStream() {
        if (m_ownsParser) qv::PacketParser::Destroy(m_parser);
        m_pool->Close();
    }
    FramedStream(const FramedStream&) = delete;
    FramedStream& operator=(const FramedStream&) = delete;

    // For an owner that destroys the parser itself (a peer's session); Feed still uses it.
    qv::PacketParser* HandOverParser() {
        m_ownsParser = false;
        return m_parser;
    }

    // Feeds data[1..] in receives of data[0] bytes (0: maxReceive, the client's receive
    // buffer) until the stream ends, the parser refuses it (the client closes then) or
    // goOn() says the client has given up on the connection.
    template <class GoOn>
    void Feed(std::int32_t maxReceive, const std::uint8_t* data, std::size_t size, GoOn goOn) {
        if (size < 1) return;
        const std::size_t receive = data[0] == 0 ? static_cast<std::size_t>(maxReceive) : data[0];
        for (std::size_t at = 1; at < size && goOn();) {
            const std::size_t n = size - at < receive ? size - at : receive;
            if (m_parser->Parse(reinterpret_cast<const char*>(data + at), static_cast<std::int32_t>(n)) != 0) return;
            at += n;
        }
    }

private:
    qv::PacketBufferPool* m_pool;
    qv::PacketParser* m_parser;
    bool m_ownsParser = true;
};

}  // namespace qvfuzz
