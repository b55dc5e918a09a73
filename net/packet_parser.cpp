/*
 * Cuts a TCP byte stream into whole packets and manages the counted buffers that carry them. Bytes
 * enter through Parse, which first completes whatever the previous call left unfinished, then
 * takes packets straight from the caller's data and keeps any tail for the next call. The handler
 * supplies each length, the pool supplies a buffer of that capacity, and the filled buffer goes to
 * the handler along with its reference. Each buffer in turn holds a reference on its pool, so a
 * closed pool stays alive until the last buffer returns.
 */
#include "net/packet_parser.h"

#include <cstring>
#include <new>

namespace qv {

// ---------------------------------------------------------------- buffers and pool

void PacketBuffer::Release()
{
    // Free deletes this object, so no member may be touched after the call.
    if (m_refs.Release()) {
        m_pool->Free(this);
    }
}

void PacketBuffer::SetLength(std::int32_t length)
{
    if (length >= 0 && length <= m_capacity) {
        m_length = length;
    }
}

PacketBufferPool* PacketBufferPool::Create()
{
    return new (std::nothrow) PacketBufferPool();
}

PacketBuffer* PacketBufferPool::Allocate(std::int32_t size)
{
    if (size <= 0 || IsClosed()) {
        return nullptr;
    }
    PacketBuffer* buffer = new (std::nothrow) PacketBuffer();
    if (!buffer) {
        return nullptr;
    }
    buffer->m_data = new (std::nothrow) char[static_cast<std::size_t>(size)];
    if (!buffer->m_data) {
        // Deleted directly rather than through Release, because m_pool is still null here and the
        // pool's count has not been raised.
        delete buffer;
        return nullptr;
    }
    buffer->m_pool = this;
    buffer->m_capacity = size;
    // Taken only once both allocations have succeeded, so the failure returns above have no pool
    // reference to give back.
    m_refs.AddRef();
    return buffer;
}

void PacketBufferPool::Free(PacketBuffer* buffer)
{
    if (!buffer || buffer->m_pool != this) {
        return;
    }
    delete[] buffer->m_data;
    delete buffer;
    // Must come last: when the pool is closed and this was its final buffer, the call deletes the
    // pool.
    ReleasePool();
}

void PacketBufferPool::Close()
{
    std::int32_t expected = 0;
    // The exchange succeeds for one caller only, so repeated or concurrent calls drop the
    // creator's reference once.
    if (m_closed.compare_exchange_strong(expected, 1)) {
        ReleasePool();
    }
}

void PacketBufferPool::ReleasePool()
{
    if (m_refs.Release()) {
        delete this;
    }
}

// ---------------------------------------------------------------- parser

PacketParser* PacketParser::Create(PacketParserHandler* handler, std::int32_t headerSize,
                                   PacketBufferPool* pool, std::int32_t maxPacketLength)
{
    if (!handler || !pool || headerSize < 1 || maxPacketLength < headerSize) {
        return nullptr;
    }
    PacketParser* parser = new (std::nothrow) PacketParser();
    if (!parser) {
        return nullptr;
    }
    parser->m_header = new (std::nothrow) char[static_cast<std::size_t>(headerSize)];
    if (!parser->m_header) {
        delete parser;
        return nullptr;
    }
    parser->m_headerSize = headerSize;
    parser->m_maxPacketLength = maxPacketLength;
    parser->m_handler = handler;
    // Handler and pool are kept as plain pointers with no reference taken, so both must stay alive
    // while the parser is in use.
    parser->m_pool = pool;
    return parser;
}

PacketParser::~PacketParser()
{
    Reset();
    delete[] m_header;
}

void PacketParser::Destroy(PacketParser* parser)
{
    delete parser;
}

void PacketParser::Reset()
{
    if (m_packet) {
        m_packet->Release();
        m_packet = nullptr;
    }
    m_gathered = 0;
}

std::int64_t PacketParser::CheckedLength(const char* header)
{
    std::int64_t length = m_handler->GetPacketLength(this, header);
    if (length < m_headerSize || length > m_maxPacketLength) {
        return -1;
    }
    return length;
}

void PacketParser::Deliver()
{
    // State is cleared before the callback, so a Reset made from OnPacket finds nothing to release
    // and cannot drop the reference just handed over.
    PacketBuffer* packet = m_packet;
    m_packet = nullptr;
    m_gathered = 0;
    m_handler->OnPacket(this, packet);
}

// Example with a 4-byte header and a 10-byte packet arriving as 3 bytes, then 9. The first call
// stores 3 in m_header. The second adds 1 to finish the header, copies 6 more to complete the
// packet, and stores the remaining 2 as the start of the next header.
int PacketParser::Parse(const char* data, std::int32_t length)
{
    if (!data || length <= 0) {
        return -1;
    }
    const std::int64_t total = length;
    std::int64_t consumed = 0;

    // Without m_packet the gathered bytes sit in m_header; with it they sit in the packet buffer,
    // header included.
    if (m_gathered > 0) {
        if (m_gathered < m_headerSize && !m_packet) {
            // The header arrives in pieces.
            std::int64_t missing = m_headerSize - m_gathered;
            if (total < missing) {
                std::memcpy(m_header + m_gathered, data, static_cast<std::size_t>(total));
                m_gathered += length;
                return 0;
            }
            std::memcpy(m_header + m_gathered, data, static_cast<std::size_t>(missing));
            consumed = missing;
            m_gathered = m_headerSize;
            std::int64_t packetLength = CheckedLength(m_header);
            if (packetLength < 0) {
                return -1;
            }
            m_packet = m_pool->Allocate(static_cast<std::int32_t>(packetLength));
            if (!m_packet) {
                return -1;
            }
            std::memcpy(m_packet->Data(), m_header, static_cast<std::size_t>(m_headerSize));
            m_packet->SetLength(m_headerSize);
        }
        // The body arrives; the buffer's capacity is the packet length.
        std::int64_t packetLength = m_packet->Capacity();
        std::int64_t missing = packetLength - m_gathered;
        std::int64_t rest = total - consumed;
        // A packet that is all header has nothing missing, so it passes this test even with no
        // input left and is delivered at once.
        if (rest < missing) {
            std::memcpy(m_packet->Data() + m_gathered, data + consumed,
                        static_cast<std::size_t>(rest));
            m_gathered += static_cast<std::int32_t>(rest);
            return 0;
        }
        std::memcpy(m_packet->Data() + m_gathered, data + consumed,
                    static_cast<std::size_t>(missing));
        consumed += missing;
        m_packet->SetLength(static_cast<std::int32_t>(packetLength));
        Deliver();
    }

    while (consumed < total) {
        std::int64_t rest = total - consumed;
        if (rest < m_headerSize) {
            std::memcpy(m_header, data + consumed, static_cast<std::size_t>(rest));
            m_gathered = static_cast<std::int32_t>(rest);
            return 0;
        }
        std::int64_t packetLength = CheckedLength(data + consumed);
        if (packetLength < 0) {
            return -1;
        }
        m_packet = m_pool->Allocate(static_cast<std::int32_t>(packetLength));
        if (!m_packet) {
            return -1;
        }
        // The header is already complete here, so the partial packet goes into its own buffer and
        // the next call skips the header step.
        if (rest < packetLength) {
            std::memcpy(m_packet->Data(), data + consumed, static_cast<std::size_t>(rest));
            m_gathered = static_cast<std::int32_t>(rest);
            return 0;
        }
        std::memcpy(m_packet->Data(), data + consumed, static_cast<std::size_t>(packetLength));
        m_packet->SetLength(static_cast<std::int32_t>(packetLength));
        consumed += packetLength;
        Deliver();
    }
    return 0;
}

}  // namespace qv
