// The frames of the update-server protocol, shared by the client (net/update_client.h)
// and by anything that plays the server (test fixtures, tools).
//
// One TCP connection carries frames back to back in both directions; every integer is
// little-endian. A request frame is [u16 total length][u16 type][body]; an answer frame
// is [u16 total length][u16 type][i32 result code][body], the body being read only when
// the result code is 0. The type names the request and the answer alike; nothing else
// matches an answer to its request. The bodies are the generated messages of
// common/protocol/include/*.proto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace qv {

// Frame types, the same number for a request and its answer.
enum UpdateServerMessageType : uint16_t {
    kCompanyInfoType = 0,
    kServiceInfoGameListType = 1,
    kGameInfoLaunchType = 2,
    kGameInfoUpdateType = 3,
    kGameInfoExeEnableType = 4,
    kServiceInfoDisplayType = 5,
    kVersionInfoReleaseType = 6,
    kVersionInfoForwardType = 7,
    kGameInfoLanguageType = 8,
    kGameInfoLevelUpdateType = 9,
};
inline constexpr int kUpdateServerTypeCount = 10;

inline constexpr uint16_t kUpdateServerDefaultPort = 27500;
inline constexpr size_t kRequestHeaderSize = 4;
inline constexpr size_t kAnswerHeaderSize = 8;
// The 16-bit length counts the header too.
inline constexpr size_t kMaxFrameSize = 65535;
inline constexpr size_t kMaxRequestBodySize = kMaxFrameSize - kRequestHeaderSize;
inline constexpr size_t kMaxAnswerBodySize = kMaxFrameSize - kAnswerHeaderSize;

struct RequestFrameHeader {
    uint16_t length = 0;  // whole frame, header included
    uint16_t type = 0;
};

struct AnswerFrameHeader {
    uint16_t length = 0;  // whole frame, header included
    uint16_t type = 0;
    int32_t resultCode = 0;
};

// The 16-bit total length at the start of any frame; needs 2 bytes.
uint16_t ReadFrameLength(const uint8_t* frame);

// Writes the 4-byte request header at frame[0..3].
void WriteRequestHeader(uint8_t* frame, uint16_t totalLength, uint16_t type);
// Reads a request header; false when fewer than 4 bytes are there.
bool ReadRequestHeader(const uint8_t* frame, size_t size, RequestFrameHeader& header);
// Reads an answer header from a whole frame; false when the frame is shorter than 8 bytes
// or its length field claims fewer than 8 bytes.
bool ReadAnswerHeader(const uint8_t* frame, size_t size, AnswerFrameHeader& header);

// Whole frames as byte strings, for peers that are not the client (fixtures, tools).
// False, leaving out untouched, when the body would not fit the 16-bit length or the
// message cannot be serialised.
bool EncodeRequestFrame(uint16_t type, const google::protobuf::MessageLite& message,
                        std::string& out);
bool EncodeAnswerFrame(uint16_t type, int32_t resultCode, std::string_view body,
                       std::string& out);

// Short names of the request kinds ("company", "gamelist", "launch", "update",
// "exeenable", "display", "release", "forward", "language", "levelupdate"), for tools and
// fixture configuration. Null for a type above 9; -1 for an unknown name.
const char* UpdateServerKindName(int type);
int UpdateServerKindFromName(std::string_view name);

// A fresh generated request or answer message of the type, or null for a type above 9.
std::unique_ptr<google::protobuf::Message> NewUpdateServerRequest(int type);
std::unique_ptr<google::protobuf::Message> NewUpdateServerAnswer(int type);

}  // namespace qv
