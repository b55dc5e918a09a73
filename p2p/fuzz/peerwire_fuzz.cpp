// A peer's side of one connection as the network frames and reads it: framed by the engine's
// own rule (TcpPeerNetwork::GetPacketLength over the connection's session: a plain handshake
// first, then messages up to the session's payload bound), the handshake and every message
// read by the peer-wire readers, haves and bitfields applied to the peer's bitfield. The
// first two bytes give the torrent's piece count; the reading stops where the engine closes
// the connection. What the engine does with requests, cancels and pieces is
// peerwire_engine's, which hands them to its own handlers.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "net/fuzz/framed_stream.h"
#include "p2p/peer_messages.h"
#include "p2p/peer_network.h"
#include "p2p/peer_session.h"
#include "p2p/piece_bitfield.h"
#include "platform/clock.h"

namespace {

class PeerStream final : public qv::PacketParserHandler {
public:
    PeerStream(qv::TcpPeerNetwork& network, std::int32_t pieceCount) : m_network(network), m_pieceCount(pieceCount) {
        m_availability.Init(pieceCount);
    }

    bool open = true;
    qv::PeerSession* session = nullptr;

    std::int32_t GetPacketLength(qv::PacketParser* parser, const char* header) override {
        return m_network.GetPacketLength(parser, header);
    }
    void OnPacket(qv::PacketParser*, qv::PacketBuffer* packet) override {
        if (open) open = session->m_handshakeDone.load() == 0 ? Handshake(packet) : Message(packet);
        packet->Release();
    }

private:
    bool Handshake(qv::PacketBuffer* packet) {
        const std::uint8_t* infoHash = nullptr;
        const std::uint8_t* peerId = nullptr;
        if (qv::peerwire::ReadHandshake(packet->Data(), packet->Length(), &infoHash, &peerId) != 0) return false;
        m_seen += infoHash[19] + peerId[19];
        // The bound CompleteHandshake sets: the torrent's bitfield or the largest piece message.
        const auto bitfield = static_cast<std::uint32_t>(1 + (m_pieceCount + 7) / 8);
        const auto piece = static_cast<std::uint32_t>(9 + qv::peerwire::kMaxBlockLength);
        session->m_maxPayload = bitfield > piece ? bitfield : piece;
        session->m_handshakeDone.store(1);
        return true;
    }

    bool Message(qv::PacketBuffer* packet) {
        qv::peerwire::Message message;
        if (qv::peerwire::ReadMessage(packet->Data(), packet->Length(), &message) != qv::peerwire::ReadResult::kOk) {
            return false;
        }
        if (message.keepAlive) return true;
        switch (message.id) {
        case qv::peerwire::kHave:
            return message.index >= 0 && message.index < m_pieceCount && m_availability.Set(message.index) == 0;
        case qv::peerwire::kBitfield:
            return message.dataLength == m_availability.ByteLength() &&
                   m_availability.Assign(m_pieceCount, reinterpret_cast<const std::uint8_t*>(message.data)) == 0;
        default:
            return true;
        }
    }

    qv::TcpPeerNetwork& m_network;
    const std::int32_t m_pieceCount;
    qv::PieceBitfield m_availability;
    std::uint32_t m_seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::int32_t pieceCount = 1 + (data[0] | (data[1] << 8));
    auto* network = static_cast<qv::TcpPeerNetwork*>(qv::TcpPeerNetwork::Create());
    if (network == nullptr) return 0;
    {
        PeerStream stream(*network, pieceCount);
        // As the engine makes a connection's session: a 4-byte header, the session's own
        // bound checked as each length is read.
        qvfuzz::FramedStream framed(stream, qv::peerwire::kHeaderLength, std::numeric_limits<std::int32_t>::max());
        stream.session = new qv::PeerSession(qv::Clock::System(), framed.HandOverParser());
        stream.session->m_parser->SetUserPointer(stream.session);
        framed.Feed(qv::TcpPeerNetwork::kSocketBufferSize, data + 2, size - 2, [&] { return stream.open; });
        delete stream.session;
    }
    network->Release();
    return 0;
}
