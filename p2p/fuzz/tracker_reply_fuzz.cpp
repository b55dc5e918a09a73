// The binary tracker's reply as its client reads the exchange's connection: framed by the
// client's own handler (its length word, packets of at most 32767 bytes, receives of at most
// its 4096-byte buffer), each accepted reply kept, then read as an announce reads it: the
// interval, the count and every peer record.
#include <cstddef>
#include <cstdint>

#include "net/fuzz/framed_stream.h"
#include "p2p/qv_tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::QVTracker client;
    {
        qvfuzz::FramedStream framed(client, 2, qv::QVTracker::kMaxPacketLength);
        framed.Feed(qv::QVTracker::kSocketBufferSize, data, size, [] { return true; });
    }
    if (client.HasReply()) {
        (void)client.ReplyInterval();
        qv::QVTrackerPeer peer;
        for (std::int32_t k = 0; k < client.ReplyPeerCount(); ++k) {
            if (!client.ReplyPeer(k, &peer)) break;
        }
    }
    return 0;
}
