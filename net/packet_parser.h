// Framing of length-prefixed packets on a TCP byte stream, and the reference-counted
// buffers that carry packets in both directions.
//
// A PacketParser cuts one connection's stream into whole packets; the owner's handler
// says how long a packet is from its header, so one parser serves every framing of the
// system (2-byte and 4-byte headers). Each packet is copied once, into its own
// PacketBuffer from a PacketBufferPool, and handed over with one reference.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/ref_count.h"

namespace qv {

class PacketBuffer;
class PacketBufferPool;
class PacketParser;

// No virtual destructor: the parser never owns its handler.
class PacketParserHandler {
public:
    // Total length of the packet that starts with these header-size bytes, header
    // included. Values below the header size or above the parser's maximum end parsing.
    virtual std::int32_t GetPacketLength(PacketParser* parser, const char* header) = 0;
    // One complete packet; the handler receives the buffer's reference and releases it.
    virtual void OnPacket(PacketParser* parser, PacketBuffer* packet) = 0;

protected:
    ~PacketParserHandler() = default;
};

// Buffers start with one reference and are freed when it drops to 0 (BufferCount).
// A buffer may outlive its producer, e.g. while a send is in flight; release it on any
// thread.
class PacketBuffer {
public:
    void AddRef() { m_refs.AddRef(); }
    void Release();

    char* Data() { return m_data; }
    const char* Data() const { return m_data; }
    std::int32_t Capacity() const { return m_capacity; }
    // Bytes in use; for a received packet its total length.
    std::int32_t Length() const { return m_length; }
    // 0 <= length <= Capacity(); anything else is ignored.
    void SetLength(std::int32_t length);
    PacketBufferPool* Pool() const { return m_pool; }

private:
    friend class PacketBufferPool;
    PacketBuffer() = default;
    ~PacketBuffer() = default;

    PacketBufferPool* m_pool = nullptr;
    char* m_data = nullptr;
    std::int32_t m_capacity = 0;
    std::int32_t m_length = 0;
    BufferCount m_refs;
};

// Lives until it is closed and its last buffer has come back (HolderCount: 0 is the
// creator's reference, each buffer out holds one more).
class PacketBufferPool {
public:
    static PacketBufferPool* Create();
    // A buffer of exactly size bytes, length 0, one reference. Null when size is not
    // above 0, the pool is closed, or memory runs out.
    PacketBuffer* Allocate(std::int32_t size);
    // Called when a buffer's count reaches 0. Null or foreign buffers are ignored.
    void Free(PacketBuffer* buffer);
    // The first call stops allocation and drops the creator's reference.
    void Close();

    bool IsClosed() const { return m_closed.load() != 0; }

private:
    PacketBufferPool() = default;
    ~PacketBufferPool() = default;
    void ReleasePool();

    HolderCount m_refs;
    std::atomic<std::int32_t> m_closed{0};
};

// Not locked: the owner feeds one connection's bytes from one thread at a time.
class PacketParser {
public:
    // headerSize >= 1; maxPacketLength >= headerSize is the longest packet (header
    // included) this owner accepts, so an announced length can never make the parser
    // allocate more than the protocol allows. Null for a null handler or pool, bad
    // sizes, or no memory.
    static PacketParser* Create(PacketParserHandler* handler, std::int32_t headerSize,
                                PacketBufferPool* pool, std::int32_t maxPacketLength);
    // Releases the packet being filled and frees the parser.
    static void Destroy(PacketParser* parser);

    // 0, or -1 for null data, a length not above 0, an announced length below the header
    // size or above the maximum, or no buffer from the pool. After -1 the state is
    // undefined until Reset; owners close the connection.
    int Parse(const char* data, std::int32_t length);
    // Drops a partly received header or packet; used whenever a connection (re)starts.
    void Reset();

    std::int32_t HeaderSize() const { return m_headerSize; }
    std::int32_t MaxPacketLength() const { return m_maxPacketLength; }
    // Bytes of the current header or packet gathered so far; 0 between packets.
    std::int32_t Gathered() const { return m_gathered; }
    void* UserPointer() const { return m_user; }
    void SetUserPointer(void* user) { m_user = user; }

private:
    PacketParser() = default;
    ~PacketParser();
    // The announced length when it is within [header size, maximum], else -1.
    std::int64_t CheckedLength(const char* header);
    void Deliver();

    std::int32_t m_headerSize = 0;
    std::int32_t m_maxPacketLength = 0;
    PacketParserHandler* m_handler = nullptr;
    PacketBufferPool* m_pool = nullptr;
    std::int32_t m_gathered = 0;
    char* m_header = nullptr;
    PacketBuffer* m_packet = nullptr;
    void* m_user = nullptr;
};

}  // namespace qv
