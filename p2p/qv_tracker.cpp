/*
 * Sends one announce to a tracker over TCP and keeps the reply for the Reply methods to decode.
 * Announce blocks its caller: it parks the request in m_prepared, starts a connection and sleeps
 * until OnNodeGone reports the end or the time runs out. Meanwhile OnConnected sends the parked
 * request, and OnPacket copies an acceptable reply into m_reply and disconnects. Announce looks at
 * m_reply after WaitNodeGone, once the connection has ended. Initialize must have succeeded first,
 * and calls on one object must not overlap, as they share m_prepared and m_reply.
 */
#include "p2p/qv_tracker.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "net/socket_engine.h"
#include "platform/clock.h"

namespace qv {

namespace {

// Low byte first, whatever the host's own order: 0x1234 goes out as 34 12.
void PutU16(char* out, std::uint16_t value)
{
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

void PutU64(char* out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Without the unsigned cast, a byte of 0x80 or more would sign-extend where char is signed and
// spoil the shifts and ors built on it.
std::uint8_t Byte(const char* data, std::int32_t offset)
{
    return static_cast<std::uint8_t>(data[offset]);
}

// The word is signed: 0C 00 reads 12, but FF FF reads -1, so an announced length above 32767 comes
// out negative and matches no packet.
std::int16_t LengthWord(const char* data)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(Byte(data, 0) | (Byte(data, 1) << 8)));
}

}  // namespace

QVTracker::QVTracker(Clock& clock) : m_clock(clock) {}

QVTracker::QVTracker() : m_clock(Clock::System()) {}

QVTracker::~QVTracker()
{
    Destroy();
}

int QVTracker::Initialize()
{
    if (m_workerPool) return 0;
    const int made = CreateParts(kMaxPacketLength, 0);
    if (made != kPartsMade) {
        Destroy();
        return made == kNoParser ? 2 : 3;
    }
    return 0;
}

int QVTracker::Destroy()
{
    // The order matters: workers stop before the buffers they may use are freed, and the prepared
    // buffer is released while the parts still exist.
    StopWorkers();
    ReleasePrepared();
    // Swapping with an empty vector gives the memory back, which clear() would not promise.
    std::vector<char>().swap(m_reply);
    DestroyParts();
    return 0;
}

// Writes bytes 0 to 70, so out needs room for 71. A null peerId goes out as 20 zero bytes, and
// just the low byte of peersWanted is sent.
void QVTracker::BuildAnnounce(char* out, std::int32_t event, const std::uint8_t* infoHash,
                              const std::uint8_t* peerId, std::uint16_t listenPort,
                              std::uint64_t uploaded, std::uint64_t downloaded,
                              std::uint64_t left, std::int32_t peersWanted)
{
    PutU16(out, static_cast<std::uint16_t>(kAnnounceLength));
    out[2] = static_cast<char>(kAnnounceType);
    out[3] = static_cast<char>(event);
    std::memcpy(out + 4, infoHash, 20);
    if (peerId) {
        std::memcpy(out + 24, peerId, 20);
    } else {
        std::memset(out + 24, 0, 20);
    }
    PutU16(out + 44, listenPort);
    PutU64(out + 46, uploaded);
    PutU64(out + 54, downloaded);
    PutU64(out + 62, left);
    out[70] = static_cast<char>(peersWanted & 0xFF);
}

// The text tracker:8080/announce gives host tracker and port 8080; tracker/announce has no colon,
// so the host ends at the slash and the port is 29271.
int QVTracker::ParseTrackerUrl(const char* url, std::string* host, std::uint16_t* port)
{
    std::string_view rest(url);
    if (rest.size() >= 7 && ::strncasecmp(url, "http://", 7) == 0) rest.remove_prefix(7);
    std::string_view hostText = rest;
    std::string_view portText = "29271";
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        hostText = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
        portText = portText.substr(0, portText.find('/'));
    } else {
        hostText = hostText.substr(0, hostText.find('/'));
    }
    // Leading decimal digits, taken modulo 65536 as they come so no text can overflow.
    std::uint32_t value = 0;
    // Stops at the first non-digit: 80x reads 80 and an empty port reads 0. 65616 wraps to 80 and
    // 65536 to 0, which is reported as kQVTrackerPortZero.
    for (char c : portText) {
        if (c < '0' || c > '9') break;
        value = (value * 10 + static_cast<std::uint32_t>(c - '0')) & 0xFFFF;
    }
    host->assign(hostText);
    *port = static_cast<std::uint16_t>(value);
    return value == 0 ? kQVTrackerPortZero : kQVTrackerOk;
}

bool QVTracker::IsAcceptableReply(const char* data, std::int32_t length)
{
    if (!data || length < kReplyHeaderLength || LengthWord(data) != length) return false;
    if (Byte(data, 2) != kReplyType) return false;
    // The count is a signed byte: 05 demands room for five records, while FF reads as -1 and needs
    // the header alone, since ReplyPeer then refuses every index.
    std::int32_t count = static_cast<std::int8_t>(Byte(data, 3));
    return count <= 0 || length >= kReplyHeaderLength + kPeerRecordLength * count;
}

std::int32_t QVTracker::ReplyInterval() const
{
    if (m_reply.size() < static_cast<std::size_t>(kReplyHeaderLength)) return 0;
    const char* d = m_reply.data();
    std::uint32_t value = static_cast<std::uint32_t>(Byte(d, 4)) |
                          (static_cast<std::uint32_t>(Byte(d, 5)) << 8) |
                          (static_cast<std::uint32_t>(Byte(d, 6)) << 16) |
                          (static_cast<std::uint32_t>(Byte(d, 7)) << 24);
    return static_cast<std::int32_t>(value);
}

std::int32_t QVTracker::ReplyPeerCount() const
{
    if (m_reply.size() < static_cast<std::size_t>(kReplyHeaderLength)) return 0;
    return static_cast<std::int8_t>(Byte(m_reply.data(), 3));
}

bool QVTracker::ReplyPeer(std::int32_t index, QVTrackerPeer* peer) const
{
    if (!peer || index < 0 || index >= ReplyPeerCount()) return false;
    std::size_t offset = static_cast<std::size_t>(kReplyHeaderLength) +
                         static_cast<std::size_t>(kPeerRecordLength) * static_cast<std::size_t>(index);
    // Accepted replies always hold their records; checked again so a reader can never
    // run past the copy.
    if (offset + kPeerRecordLength > m_reply.size()) return false;
    const char* r = m_reply.data() + offset;
    peer->address = (static_cast<std::uint32_t>(Byte(r, 0)) << 24) |
                    (static_cast<std::uint32_t>(Byte(r, 1)) << 16) |
                    (static_cast<std::uint32_t>(Byte(r, 2)) << 8) |
                    static_cast<std::uint32_t>(Byte(r, 3));
    // Records are big-endian, unlike the header and the announce: port bytes 1F 90 give 8080.
    peer->port = static_cast<std::uint16_t>((Byte(r, 4) << 8) | Byte(r, 5));
    return true;
}

void QVTracker::ReleasePrepared()
{
    PacketBuffer* prepared;
    {
        // Taking the pointer and clearing it under the lock lets either this call or OnConnected
        // have the buffer, not both, so its reference is given up once.
        std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
        prepared = m_prepared;
        m_prepared = nullptr;
    }
    if (prepared) prepared->Release();
}

int QVTracker::Announce(std::int32_t event, const char* url, const std::uint8_t* infoHash,
                        const std::uint8_t* peerId, std::uint16_t listenPort,
                        std::uint64_t uploaded, std::uint64_t downloaded, std::uint64_t left,
                        std::int32_t peersWanted)
{
    if (!url || !infoHash || listenPort == 0 || peersWanted <= 0 || event < 0 || event > 3) {
        return kQVTrackerBadArgument;
    }
    // From here an earlier reply is gone even if this announce fails; a bad argument, refused
    // above, leaves it readable.
    ReleasePrepared();
    std::vector<char>().swap(m_reply);
    if (!m_workerPool) return kQVTrackerNoMemory;

    PacketBuffer* request = m_bufferPool->Allocate(kAnnounceLength);
    if (!request) return kQVTrackerNoMemory;
    BuildAnnounce(request->Data(), event, infoHash, peerId, listenPort, uploaded, downloaded,
                  left, peersWanted);
    request->SetLength(kAnnounceLength);
    {
        std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
        // Parked before connecting, because OnConnected may run as soon as a connect starts. Each
        // exit below calls ReleasePrepared, which does nothing once OnConnected has taken the
        // request.
        m_prepared = request;
    }

    std::string host;
    std::uint16_t port = 0;
    int result;
    try {
        result = ParseTrackerUrl(url, &host, &port);
    } catch (const std::bad_alloc&) {
        result = kQVTrackerNoMemory;
    }
    if (result != kQVTrackerOk) {
        ReleasePrepared();
        return result;
    }
    AddressList addresses;
    if (addresses.Resolve(host.c_str()) != 0) {
        ReleasePrepared();
        return kQVTrackerUnresolved;
    }

    // The first connection that starts decides the outcome, also when it is refused:
    // only failures to start move on to the next address.
    char address[64];
    bool started = false;
    while (!started && addresses.NextAddress(address) == 0) {
        started = StartConnection(address, port);
    }
    if (!started) {
        ReleasePrepared();
        return kQVTrackerNoConnection;
    }

    bool gone;
    {
        std::unique_lock<std::mutex> lock(m_waitLock);
        gone = m_clock.WaitFor(lock, m_waitCond,
                               static_cast<std::uint64_t>(m_timeoutSeconds) * 1000,
                               [this] { return m_nodeGone; });
    }
    bool timedOut = false;
    if (!gone) {
        std::lock_guard<std::recursive_mutex> lock(m_nodeLock);
        // The connection may have ended between the wait and this lock. With no node left it is
        // not a timeout, and a reply that came at the last moment is kept.
        if (m_node) {
            timedOut = true;
            m_node->Close();
        }
    }
    // Waits without a limit, even after the close above: returning sooner could let OnPacket write
    // m_reply while the caller reads it.
    WaitNodeGone();
    ReleasePrepared();
    if (timedOut) {
        std::vector<char>().swap(m_reply);
        return kQVTrackerTimeout;
    }
    return m_reply.empty() ? kQVTrackerNoReply : kQVTrackerOk;
}

bool QVTracker::StartConnection(const char* address, std::uint16_t port)
{
    {
        std::lock_guard<std::mutex> lock(m_waitLock);
        // Reset before the node is made: done later, it could erase the signal of a connection
        // that ended quickly, and the wait would not end.
        m_nodeGone = false;
    }
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_nodeLock);
        TcpNode* node = MakeNode(kSocketBufferSize, kSocketBufferSize);
        ok = node != nullptr && StartConnect(node, address, port);
    }
    if (!ok) {
        // With no node at all nothing will signal; otherwise the close does.
        {
            std::lock_guard<std::recursive_mutex> lock(m_nodeLock);
            if (!m_node) {
                std::lock_guard<std::mutex> wait(m_waitLock);
                m_nodeGone = true;
            }
        }
        // A failed start waits for its node to go, so the next address begins without a leftover
        // one.
        WaitNodeGone();
    }
    return ok;
}

void QVTracker::WaitNodeGone()
{
    std::unique_lock<std::mutex> lock(m_waitLock);
    m_waitCond.wait(lock, [this] { return m_nodeGone; });
}

void QVTracker::OnConnected(TcpConnection* connection)
{
    std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
    PacketBuffer* request = m_prepared;
    m_prepared = nullptr;
    if (!request) {
        connection->Disconnect();
        return;
    }
    // A refused send leaves the reference here, so it is released; after a 0 it is no longer ours.
    if (connection->Send(request) != 0) {
        request->Release();
        connection->Disconnect();
    }
}

void QVTracker::OnNodeGone()
{
    // The flag changes under m_waitLock so that a waiter between its test and its sleep cannot
    // miss the notify.
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_nodeGone = true;
    m_waitCond.notify_all();
}

std::int32_t QVTracker::GetPacketLength(PacketParser* /*parser*/, const char* header)
{
    return LengthWord(header);
}

void QVTracker::OnPacket(PacketParser* /*parser*/, PacketBuffer* packet)
{
    const char* data = packet->Data();
    std::int32_t length = packet->Length();
    // A reply shorter than its own records would be read past its end later; it is not
    // accepted. A later reply replaces an earlier one, whose copy goes.
    if (IsAcceptableReply(data, length)) {
        try {
            m_reply.assign(data, data + length);
        } catch (const std::bad_alloc&) {
            // Without memory for the copy no reply is kept, and Announce returns
            // kQVTrackerNoReply.
            std::vector<char>().swap(m_reply);
        }
    }
    // Any packet ends the exchange, accepted or not; the end of the connection then wakes Announce
    // through OnNodeGone, well before its time-out.
    DisconnectCurrent();
    packet->Release();
}

}  // namespace qv
