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

constexpr std::array<const char*, kUpdateServerTypeCount> kKindNames = {
    "company", "gamelist", "launch", "update", "exeenable",
    "display", "release", "forward", "language", "levelupdate",
};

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
    return kKindNames[static_cast<size_t>(type)];
}

int UpdateServerKindFromName(std::string_view name) {
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (name == kKindNames[i]) return static_cast<int>(i);
    return -1;
}

std::unique_ptr<google::protobuf::Message> NewUpdateServerRequest(int type) {
    namespace rq = ZelmarLauncherToUpdateServer;
    switch (type) {
    case kCompanyInfoType: return std::make_unique<rq::CompanyInfoReq>();
    case kServiceInfoGameListType: return std::make_unique<rq::ServiceInfo_GameListReq>();
    case kGameInfoLaunchType: return std::make_unique<rq::GameInfo_LaunchReq>();
    case kGameInfoUpdateType: return std::make_unique<rq::GameInfo_UpdateReq>();
    case kGameInfoExeEnableType: return std::make_unique<rq::GameInfo_ExeEnableReq>();
    case kServiceInfoDisplayType: return std::make_unique<rq::ServiceInfo_DisplayReq>();
    case kVersionInfoReleaseType: return std::make_unique<rq::VersionInfo_ReleaseReq>();
    case kVersionInfoForwardType: return std::make_unique<rq::VersionInfo_ForwardReq>();
    case kGameInfoLanguageType: return std::make_unique<rq::GameInfo_LanguageReq>();
    case kGameInfoLevelUpdateType: return std::make_unique<rq::GameInfo_LevelUpdateReq>();
    default: return nullptr;
    }
}

std::unique_ptr<google::protobuf::Message> NewUpdateServerAnswer(int type) {
    namespace an = UpdateServerToZelmarLauncher;
    switch (type) {
    case kCompanyInfoType: return std::make_unique<an::CompanyInfoAck>();
    case kServiceInfoGameListType: return std::make_unique<an::ServiceInfo_GameListAck>();
    case kGameInfoLaunchType: return std::make_unique<an::GameInfo_LaunchAck>();
    case kGameInfoUpdateType: return std::make_unique<an::GameInfo_UpdateAck>();
    case kGameInfoExeEnableType: return std::make_unique<an::GameInfo_ExeEnableAck>();
    case kServiceInfoDisplayType: return std::make_unique<an::ServiceInfo_DisplayAck>();
    case kVersionInfoReleaseType: return std::make_unique<an::VersionInfo_ReleaseAck>();
    case kVersionInfoForwardType: return std::make_unique<an::VersionInfo_ForwardAck>();
    case kGameInfoLanguageType: return std::make_unique<an::GameInfo_LanguageAck>();
    case kGameInfoLevelUpdateType: return std::make_unique<an::GameInfo_LevelUpdateAck>();
    default: return nullptr;
    }
}

}  // namespace qv
