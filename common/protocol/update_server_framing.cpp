#include "common/protocol/update_server_framing.h"

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"

#include <array>

namespace qv {

namespace {

void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

template <class T>
MessagePtr Make() {
    return std::make_unique<T>();
}

namespace rq = ZelmarLauncherToUpdateServer;
namespace an = UpdateServerToZelmarLauncher;

// One row a kind: its number, its name for tools and logs, and its two messages.
struct Kind {
    int type;
    const char* name;
    MessagePtr (*request)();
    MessagePtr (*answer)();
};

constexpr std::array<Kind, kUpdateServerTypeCount> kKinds{{
    {kCompanyInfoType, "company", Make<rq::CompanyInfoReq>, Make<an::CompanyInfoAck>},
    {kServiceInfoGameListType, "gamelist", Make<rq::ServiceInfo_GameListReq>, Make<an::ServiceInfo_GameListAck>},
    {kGameInfoLaunchType, "launch", Make<rq::GameInfo_LaunchReq>, Make<an::GameInfo_LaunchAck>},
    {kGameInfoUpdateType, "update", Make<rq::GameInfo_UpdateReq>, Make<an::GameInfo_UpdateAck>},
    {kGameInfoExeEnableType, "exeenable", Make<rq::GameInfo_ExeEnableReq>, Make<an::GameInfo_ExeEnableAck>},
    {kServiceInfoDisplayType, "display", Make<rq::ServiceInfo_DisplayReq>, Make<an::ServiceInfo_DisplayAck>},
    {kVersionInfoReleaseType, "release", Make<rq::VersionInfo_ReleaseReq>, Make<an::VersionInfo_ReleaseAck>},
    {kVersionInfoForwardType, "forward", Make<rq::VersionInfo_ForwardReq>, Make<an::VersionInfo_ForwardAck>},
    {kGameInfoLanguageType, "language", Make<rq::GameInfo_LanguageReq>, Make<an::GameInfo_LanguageAck>},
    {kGameInfoLevelUpdateType, "levelupdate", Make<rq::GameInfo_LevelUpdateReq>, Make<an::GameInfo_LevelUpdateAck>},
}};

// The table is looked up by kind number.
constexpr bool KindsInOrder() {
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].type != static_cast<int>(i)) return false;
    }
    return true;
}
static_assert(KindsInOrder());

}  // namespace

uint16_t ReadFrameLength(const uint8_t* frame) {
    return getU16(frame);
}

void WriteRequestHeader(uint8_t* frame, uint16_t totalLength, uint16_t type) {
    putU16(frame, totalLength);
    putU16(frame + 2, type);
}

bool ReadRequestHeader(const uint8_t* frame, size_t size, RequestFrameHeader& header) {
    if (!frame || size < kRequestHeaderSize) return false;
    header.length = getU16(frame);
    header.type = getU16(frame + 2);
    return true;
}

bool ReadAnswerHeader(const uint8_t* frame, size_t size, AnswerFrameHeader& header) {
    if (!frame || size < kAnswerHeaderSize) return false;
    const uint16_t length = getU16(frame);
    if (length < kAnswerHeaderSize) return false;
    header.length = length;
    header.type = getU16(frame + 2);
    const uint32_t raw = static_cast<uint32_t>(frame[4]) | (static_cast<uint32_t>(frame[5]) << 8) |
                         (static_cast<uint32_t>(frame[6]) << 16) |
                         (static_cast<uint32_t>(frame[7]) << 24);
    header.resultCode = static_cast<int32_t>(raw);
    return true;
}

bool EncodeRequestFrame(uint16_t type, const google::protobuf::MessageLite& message,
                        std::string& out) {
    const size_t body = message.ByteSizeLong();
    if (body > kMaxRequestBodySize) return false;
    std::string frame(kRequestHeaderSize + body, '\0');
    auto* p = reinterpret_cast<uint8_t*>(frame.data());
    WriteRequestHeader(p, static_cast<uint16_t>(frame.size()), type);
    if (!message.SerializeToArray(p + kRequestHeaderSize, static_cast<int>(body))) return false;
    out = std::move(frame);
    return true;
}

bool EncodeAnswerFrame(uint16_t type, int32_t resultCode, std::string_view body,
                       std::string& out) {
    if (body.size() > kMaxAnswerBodySize) return false;
    std::string frame(kAnswerHeaderSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(frame.data());
    putU16(p, static_cast<uint16_t>(kAnswerHeaderSize + body.size()));
    putU16(p + 2, type);
    const auto code = static_cast<uint32_t>(resultCode);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(code >> (8 * i));
    frame.append(body);
    out = std::move(frame);
    return true;
}

const char* UpdateServerKindName(int type) {
    if (type < 0 || type >= kUpdateServerTypeCount) return nullptr;
    return kKinds[static_cast<size_t>(type)].name;
}

int UpdateServerKindFromName(std::string_view name) {
    for (const Kind& kind : kKinds)
        if (name == kind.name) return kind.type;
    return -1;
}

std::unique_ptr<google::protobuf::Message> NewUpdateServerRequest(int type) {
    if (type < 0 || type >= kUpdateServerTypeCount) return nullptr;
    return kKinds[static_cast<size_t>(type)].request();
}

std::unique_ptr<google::protobuf::Message> NewUpdateServerAnswer(int type) {
    if (type < 0 || type >= kUpdateServerTypeCount) return nullptr;
    return kKinds[static_cast<size_t>(type)].answer();
}

}  // namespace qv
