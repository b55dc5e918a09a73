// The update server's answers as the client reads its connection: the stream is framed as the
// client frames it (2-byte length header, frames of at most 65535 bytes, receives of at most
// 4096 bytes); each frame's header is checked and the frame read into a fresh record of its
// kind, as for a pending request of that kind. Like the client, the reading stops at the
// first frame or stream it cannot use.
#include <cstddef>
#include <cstdint>

#include "common/protocol/update_server_framing.h"
#include "net/fuzz/framed_stream.h"
#include "net/packet_parser.h"
#include "net/update_client.h"

namespace {

template <class Record>
std::int32_t ReadInto(const std::uint8_t* frame, size_t length) {
    auto* record = new Record();
    const std::int32_t state = qv::ReadAnswerFrame(frame, length, *record);
    record->Release();
    return state;
}

using Reader = std::int32_t (*)(const std::uint8_t*, size_t);
constexpr Reader kReaders[qv::kUpdateServerTypeCount] = {
    ReadInto<qv::CompanyInfoResult>,       ReadInto<qv::ServiceInfo_GameListResult>,
    ReadInto<qv::GameInfo_LaunchResult>,   ReadInto<qv::GameInfo_UpdateResult>,
    ReadInto<qv::GameInfo_ExeEnableResult>, ReadInto<qv::ServiceInfo_DisplayResult>,
    ReadInto<qv::VersionInfo_ReleaseResult>, ReadInto<qv::VersionInfo_ForwardResult>,
    ReadInto<qv::GameInfo_LanguageResult>, ReadInto<qv::GameInfo_LevelUpdateResult>,
};

class AnswerStream final : public qv::PacketParserHandler {
public:
    bool usable = true;

    std::int32_t GetPacketLength(qv::PacketParser*, const char* header) override {
        return qv::ReadFrameLength(reinterpret_cast<const std::uint8_t*>(header));
    }
    void OnPacket(qv::PacketParser*, qv::PacketBuffer* packet) override {
        const auto* frame = reinterpret_cast<const std::uint8_t*>(packet->Data());
        const auto length = static_cast<size_t>(packet->Length());
        qv::AnswerFrameHeader header;
        if (usable && qv::ReadAnswerHeader(frame, length, header) &&
            header.type < qv::kUpdateServerTypeCount) {
            usable = kReaders[header.type](frame, length) == qv::UpdateClient::AnswerStored;
        } else {
            usable = false;
        }
        packet->Release();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AnswerStream stream;
    qvfuzz::FramedStream framed(stream, 2, static_cast<std::int32_t>(qv::kMaxFrameSize));
    framed.Feed(qv::UpdateClient::kReceiveBufferSize, data, size, [&] { return stream.usable; });
    return 0;
}
