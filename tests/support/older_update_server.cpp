#include "tests/support/older_update_server.h"

namespace qvtest {

void WireMessage::varint(uint64_t value) {
    while (value >= 0x80) {
        m_bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    m_bytes.push_back(static_cast<char>(value));
}

WireMessage& WireMessage::text(int field, const std::string& value) {
    varint(static_cast<uint64_t>(field) << 3 | 2);
    varint(value.size());
    m_bytes += value;
    return *this;
}

WireMessage& WireMessage::number(int field, uint64_t value) {
    varint(static_cast<uint64_t>(field) << 3);
    varint(value);
    return *this;
}

std::string OlderUpdateServer::EncodeGameInfo(const OlderGameInfo& info) {
    WireMessage m;
    m.text(1, info.gameId).text(3, info.repositoryAddress);
    if (!info.repositoryAddress2.empty()) {
        m.text(4, info.repositoryAddress2);
    }
    m.text(6, info.exeFileName).number(8, info.updateMethodCode).text(10, info.updateServerAddress2);
    return m.bytes();
}

std::string OlderUpdateServer::EncodeVersionInfo(const OlderVersionInfo& info) {
    WireMessage m;
    m.text(1, info.gameId).number(3, info.globalVersion).number(4, info.stepNo)
        .number(5, info.totalSeparateCount);
    return m.bytes();
}

void OlderUpdateServer::setBody(int type, const std::string& body, int32_t resultCode) {
    Reply reply;
    reply.body = body;
    reply.resultCode = resultCode;
    setReply(type, reply);
}

void OlderUpdateServer::setGameInfo(const OlderGameInfo& info, int32_t resultCode) {
    setBody(kGameInfo, EncodeGameInfo(info), resultCode);
}

void OlderUpdateServer::setVersionInfo(const OlderVersionInfo& info, int32_t resultCode) {
    setBody(kVersionInfo, EncodeVersionInfo(info), resultCode);
}

}  // namespace qvtest
