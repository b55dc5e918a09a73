#include "net/update_client.h"

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"
#include "common/protocol/update_server_framing.h"
#include "net/socket_engine.h"
#include "platform/text_codec.h"

namespace qv {

namespace rq = ZelmarLauncherToUpdateServer;
namespace an = UpdateServerToZelmarLauncher;

namespace {

// Protocol texts become record texts only when they are strict UTF-8; a text is taken up
// to its first NUL, as the record's C-string form always was.
ResultText ToRecordText(const std::string& wire)
{
    std::string_view text(wire);
    text = text.substr(0, text.find('\0'));
    if (!IsValidUtf8(text)) return std::nullopt;
    return std::string(text);
}

// The key sent for a game-id record: nullopt when there is none or it is not UTF-8.
const std::string* RequestGameId(const ResultText& key)
{
    if (!key || !IsValidUtf8(*key)) return nullptr;
    return &*key;
}

// Filling a request from its record. False when the record's key cannot be sent.
bool FillRequest(rq::CompanyInfoReq& m, const CompanyInfoResult& r)
{
    m.set_mcompanyid(r.mCompanyId);
    return true;
}
bool FillRequest(rq::ServiceInfo_GameListReq& m, const ServiceInfo_GameListResult& r)
{
    m.set_mcompanyid(r.mCompanyId);
    return true;
}
bool FillRequest(rq::ServiceInfo_DisplayReq& m, const ServiceInfo_DisplayResult& r)
{
    const std::string* id = RequestGameId(r.mGameId);
    if (!id) return false;
    m.set_mgameid(*id);
    m.set_mcompanyid(r.mCompanyId);
    return true;
}
template <class Request, class Record>
bool FillRequest(Request& m, const Record& r)
{
    const std::string* id = RequestGameId(r.mGameId);
    if (!id) return false;
    m.set_mgameid(*id);
    return true;
}

// Copying an answer into its record. False when a text the record requires could not be
// taken over (the other fields are copied all the same).
bool CopyAnswer(const an::CompanyInfoAck& a, CompanyInfoResult& r)
{
    r.mCompanyName = ToRecordText(a.mcompanyname());
    r.mLicenseVersion = a.mlicenseversion();
    return r.mCompanyName.has_value();
}
bool CopyAnswer(const an::ServiceInfo_GameListAck& a, ServiceInfo_GameListResult& r)
{
    // The entries themselves, never mCount, say how many there are.
    for (int i = 0; i < a.mgameid_size(); ++i) {
        ResultText id = ToRecordText(a.mgameid(i));
        if (!id) return false;
        r.mGameId.push_back(std::move(*id));
    }
    return true;
}
bool CopyAnswer(const an::GameInfo_LaunchAck& a, GameInfo_LaunchResult& r)
{
    r.mUpdateMethodCode = a.mupdatemethodcode();
    r.mGameName = ToRecordText(a.mgamename());
    r.mExeFileName = ToRecordText(a.mexefilename());
    r.mExeArgument = ToRecordText(a.mexeargument());
    r.mUpdateServerAddress2 = ToRecordText(a.mupdateserveraddress2());
    r.mAutoUpdateFlag = a.mautoupdateflag();
    r.mAutoExeFlag = a.mautoexeflag();
    r.mAutoSeparateUpdateFlag = a.mautoseparateupdateflag();
    r.mAutoInstallFlag = a.mautoinstallflag();
    r.mAutoExitFlag = a.mautoexitflag();
    r.mHideFlag = a.mhideflag();
    return r.mGameName && r.mExeFileName && r.mExeArgument && r.mUpdateServerAddress2;
}
bool CopyAnswer(const an::GameInfo_UpdateAck& a, GameInfo_UpdateResult& r)
{
    r.mRepositoryServerAddress = ToRecordText(a.mrepositoryserveraddress());
    r.mTrackerAddress = ToRecordText(a.mtrackeraddress());
    return r.mRepositoryServerAddress && r.mTrackerAddress;
}
bool CopyAnswer(const an::GameInfo_ExeEnableAck& a, GameInfo_ExeEnableResult& r)
{
    r.mExeEnableFlag = a.mexeenableflag();
    return true;
}
bool CopyAnswer(const an::ServiceInfo_DisplayAck& a, ServiceInfo_DisplayResult& r)
{
    r.mSkinName = ToRecordText(a.mskinname());
    r.mPostPageUrl = ToRecordText(a.mpostpageurl());
    r.mFullDownloadUrl = ToRecordText(a.mfulldownloadurl());
    r.mFullDownloadType = a.mfulldownloadtype();
    r.mFullDownloadSize = ToRecordText(a.mfulldownloadsize());
    r.mFullDownloadVersion = ToRecordText(a.mfulldownloadversion());
    r.mGameDisplayCode = a.mgamedisplaycode();
    return r.mSkinName && r.mPostPageUrl && r.mFullDownloadUrl && r.mFullDownloadSize &&
           r.mFullDownloadVersion;
}
bool CopyAnswer(const an::VersionInfo_ReleaseAck& a, VersionInfo_ReleaseResult& r)
{
    r.mP2PEnableFlag = a.mp2penableflag();
    r.mP2PPeerCount = a.mp2ppeercount();
    r.mGlobalVersion = a.mglobalversion();
    r.mDownloadFileIndex = a.mdownloadfileindex();
    r.mTotalDownloadFileCount = a.mtotaldownloadfilecount();
    r.mMultiVersionUpdateMode = a.mmultiversionupdatemode();
    r.mSequentialUpdateThreshold = a.msequentialupdatethreshold();
    r.mDirectUpdateThreshold = a.mdirectupdatethreshold();
    r.mFileInfoHashValue = ToRecordText(a.mfileinfohashvalue());
    return true;
}
bool CopyAnswer(const an::VersionInfo_ForwardAck& a, VersionInfo_ForwardResult& r)
{
    r.mP2PEnableFlag = a.mp2penableflag();
    r.mP2PPeerCount = a.mp2ppeercount();
    r.mForwardVersion = a.mforwardversion();
    r.mForwardMultiVersionUpdateMode = a.mforwardmultiversionupdatemode();
    r.mForwardSequentialUpdateThreshold = a.mforwardsequentialupdatethreshold();
    r.mForwardDirectUpdateThreshold = a.mforwarddirectupdatethreshold();
    r.mForwardFileInfoHashValue = ToRecordText(a.mforwardfileinfohashvalue());
    return true;
}
bool CopyAnswer(const an::GameInfo_LanguageAck& a, GameInfo_LanguageResult& r)
{
    r.mGameLanguageArgument = ToRecordText(a.mgamelanguageargument());
    r.mGameLanguagePak = ToRecordText(a.mgamelanguagepak());
    return true;
}
bool CopyAnswer(const an::GameInfo_LevelUpdateAck& a, GameInfo_LevelUpdateResult& r)
{
    r.mGameLevelUpdate = ToRecordText(a.mgamelevelupdate());
    return true;
}

// The answer message of each record's request kind.
template <class Record>
struct AnswerOf;
template <> struct AnswerOf<CompanyInfoResult> { using Type = an::CompanyInfoAck; };
template <> struct AnswerOf<ServiceInfo_GameListResult> { using Type = an::ServiceInfo_GameListAck; };
template <> struct AnswerOf<GameInfo_LaunchResult> { using Type = an::GameInfo_LaunchAck; };
template <> struct AnswerOf<GameInfo_UpdateResult> { using Type = an::GameInfo_UpdateAck; };
template <> struct AnswerOf<GameInfo_ExeEnableResult> { using Type = an::GameInfo_ExeEnableAck; };
template <> struct AnswerOf<ServiceInfo_DisplayResult> { using Type = an::ServiceInfo_DisplayAck; };
template <> struct AnswerOf<VersionInfo_ReleaseResult> { using Type = an::VersionInfo_ReleaseAck; };
template <> struct AnswerOf<VersionInfo_ForwardResult> { using Type = an::VersionInfo_ForwardAck; };
template <> struct AnswerOf<GameInfo_LanguageResult> { using Type = an::GameInfo_LanguageAck; };
template <> struct AnswerOf<GameInfo_LevelUpdateResult> { using Type = an::GameInfo_LevelUpdateAck; };

// The pending record is kept untyped beside its frame type; this is the one place that
// turns the pair back into a typed release.
void ReleaseRecord(std::int32_t type, void* record)
{
    if (!record) return;
    switch (type) {
    case kCompanyInfoType: static_cast<CompanyInfoResult*>(record)->Release(); break;
    case kServiceInfoGameListType:
        static_cast<ServiceInfo_GameListResult*>(record)->Release();
        break;
    case kGameInfoLaunchType: static_cast<GameInfo_LaunchResult*>(record)->Release(); break;
    case kGameInfoUpdateType: static_cast<GameInfo_UpdateResult*>(record)->Release(); break;
    case kGameInfoExeEnableType:
        static_cast<GameInfo_ExeEnableResult*>(record)->Release();
        break;
    case kServiceInfoDisplayType:
        static_cast<ServiceInfo_DisplayResult*>(record)->Release();
        break;
    case kVersionInfoReleaseType:
        static_cast<VersionInfo_ReleaseResult*>(record)->Release();
        break;
    case kVersionInfoForwardType:
        static_cast<VersionInfo_ForwardResult*>(record)->Release();
        break;
    case kGameInfoLanguageType: static_cast<GameInfo_LanguageResult*>(record)->Release(); break;
    case kGameInfoLevelUpdateType:
        static_cast<GameInfo_LevelUpdateResult*>(record)->Release();
        break;
    default: break;
    }
}

}  // namespace

UpdateClient::~UpdateClient()
{
    Uninitialize();
}

int UpdateClient::Initialize()
{
    if (CreateParts(static_cast<std::int32_t>(kMaxFrameSize), 1) != kPartsMade) {
        Uninitialize();
        return -1;
    }
    return 0;
}

void UpdateClient::Uninitialize()
{
    Disconnect();
    DestroyParts();
}

int UpdateClient::Connect(const char* address, std::uint16_t port)
{
    if (!address || port == 0 || !m_workerPool) return -1;
    TcpNode* node = MakeNode(kReceiveBufferSize, kSendLimit);
    if (!node) return -1;
    SetConnectionState(ConnectionConnecting);
    // A connect that cannot start closes the node; its OnClose brings the state back to idle.
    return StartConnect(node, address, port) ? 0 : -1;
}

void UpdateClient::Disconnect()
{
    CloseNode();
}

template <class Request, class Record>
int UpdateClient::SendRequest(std::uint16_t type, Record* record)
{
    if (!record || !m_bufferPool) return -1;
    // Refused before anything changes, so the state of the error that closed the
    // connection stays for the caller to see.
    if (Discarding()) return -1;
    Request message;
    if (!FillRequest(message, *record)) return -1;

    // A body that the 16-bit frame length cannot describe is never sent: the server would
    // read a cut length and lose the stream.
    const size_t bodySize = message.ByteSizeLong();
    if (bodySize > kMaxRequestBodySize) return -1;
    const auto frameSize = static_cast<std::int32_t>(bodySize + kRequestHeaderSize);
    PacketBuffer* buffer = m_bufferPool->Allocate(frameSize);
    if (!buffer) return -1;
    auto* frame = reinterpret_cast<std::uint8_t*>(buffer->Data());
    WriteRequestHeader(frame, static_cast<std::uint16_t>(frameSize), type);
    if (!message.SerializeToArray(frame + kRequestHeaderSize, static_cast<int>(bodySize))) {
        buffer->Release();
        return -1;
    }

    SetAnswerState(AnswerWaiting);
    std::int32_t abandonedType;
    void* abandoned;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
        // A request still pending here was given up by its caller (its wait ended);
        // replacing it without a release would keep its record forever.
        abandonedType = m_pendingType;
        abandoned = m_pendingRecord;
        m_pendingType = type;
        m_pendingRecord = record;
        record->AddRef();
    }
    ReleaseRecord(abandonedType, abandoned);
    buffer->SetLength(frameSize);
    if (SendPacket(buffer) == 0) return 0;

    // A send that ended the connection has already dropped the pending request in
    // OnDisconnect; take the reference back only if it is still ours to take.
    {
        std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
        if (m_pendingRecord == record && m_pendingType == type) {
            m_pendingType = -1;
            m_pendingRecord = nullptr;
            record->Release();
        }
    }
    SetAnswerState(AnswerStored);
    buffer->Release();
    return -1;
}

int UpdateClient::SendCompanyInfoReq(CompanyInfoResult* record)
{
    return SendRequest<rq::CompanyInfoReq>(kCompanyInfoType, record);
}
int UpdateClient::SendServiceInfo_GameListReq(ServiceInfo_GameListResult* record)
{
    return SendRequest<rq::ServiceInfo_GameListReq>(kServiceInfoGameListType, record);
}
int UpdateClient::SendGameInfo_LaunchReq(GameInfo_LaunchResult* record)
{
    return SendRequest<rq::GameInfo_LaunchReq>(kGameInfoLaunchType, record);
}
int UpdateClient::SendGameInfo_UpdateReq(GameInfo_UpdateResult* record)
{
    return SendRequest<rq::GameInfo_UpdateReq>(kGameInfoUpdateType, record);
}
int UpdateClient::SendGameInfo_ExeEnableReq(GameInfo_ExeEnableResult* record)
{
    return SendRequest<rq::GameInfo_ExeEnableReq>(kGameInfoExeEnableType, record);
}
int UpdateClient::SendServiceInfo_DisplayReq(ServiceInfo_DisplayResult* record)
{
    return SendRequest<rq::ServiceInfo_DisplayReq>(kServiceInfoDisplayType, record);
}
int UpdateClient::SendVersionInfo_ReleaseReq(VersionInfo_ReleaseResult* record)
{
    return SendRequest<rq::VersionInfo_ReleaseReq>(kVersionInfoReleaseType, record);
}
int UpdateClient::SendVersionInfo_ForwardReq(VersionInfo_ForwardResult* record)
{
    return SendRequest<rq::VersionInfo_ForwardReq>(kVersionInfoForwardType, record);
}
int UpdateClient::SendGameInfo_LanguageReq(GameInfo_LanguageResult* record)
{
    return SendRequest<rq::GameInfo_LanguageReq>(kGameInfoLanguageType, record);
}
int UpdateClient::SendGameInfo_LevelUpdateReq(GameInfo_LevelUpdateResult* record)
{
    return SendRequest<rq::GameInfo_LevelUpdateReq>(kGameInfoLevelUpdateType, record);
}

int UpdateClient::SendPacket(PacketBuffer* buffer)
{
    if (!buffer) return -1;
    std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
    // A connection the client has given up on is closing: a request on it could only
    // wait for the time-out.
    if (!m_connection || Discarding()) return -1;
    return m_connection->Send(buffer) == 0 ? 0 : -1;
}

void UpdateClient::ReleasePendingResult()
{
    std::int32_t type;
    void* record;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
        type = m_pendingType;
        record = m_pendingRecord;
        m_pendingType = -1;
        m_pendingRecord = nullptr;
    }
    ReleaseRecord(type, record);
}

void UpdateClient::SetConnectionState(std::int32_t state)
{
    m_connectionState.exchange(state);
    NotifyWaiters();
}

void UpdateClient::SetAnswerState(std::int32_t state)
{
    m_answerState.exchange(state);
    NotifyWaiters();
}

void UpdateClient::NotifyWaiters()
{
    // Taking the lock orders the store before a waiter's next look at the states.
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_waitCond.notify_all();
}

void UpdateClient::AbandonConnection(std::int32_t answerState)
{
    // Marked before the state is published: a caller that sees the state and sends again
    // at once must find the connection refused, not a send that can only time out.
    DiscardInput();
    SetAnswerState(answerState);
    DisconnectCurrent();
}

void UpdateClient::OnConnected(TcpConnection* /*connection*/)
{
    SetConnectionState(ConnectionConnected);
}

void UpdateClient::OnConnectionEnded()
{
    // The answer state stays "waiting"; the caller's wait ends when the connection state
    // falls to idle (OnNodeGone, which follows), with the result "not connected".
    ReleasePendingResult();
}

void UpdateClient::OnUnframable()
{
    AbandonConnection(AnswerMalformed);
}

void UpdateClient::OnNodeGone()
{
    // The node is cleared already, so a caller that sees idle may connect again at once.
    SetConnectionState(ConnectionIdle);
}

std::int32_t UpdateClient::GetPacketLength(PacketParser* /*parser*/, const char* header)
{
    return ReadFrameLength(reinterpret_cast<const std::uint8_t*>(header));
}

void UpdateClient::OnPacket(PacketParser* /*parser*/, PacketBuffer* packet)
{
    if (Discarding()) {
        packet->Release();
        return;
    }
    AnswerFrameHeader header;
    // Too short to hold type and result code, or a type no request has: the stream can
    // no longer be trusted.
    if (!ReadAnswerHeader(reinterpret_cast<const std::uint8_t*>(packet->Data()),
                          static_cast<size_t>(packet->Length()), header) ||
        header.type >= kUpdateServerTypeCount) {
        AbandonConnection(AnswerMalformed);
        packet->Release();
        return;
    }
    switch (header.type) {
    case kCompanyInfoType: OnCompanyInfoAck(packet); break;
    case kServiceInfoGameListType: OnServiceInfo_GameListAck(packet); break;
    case kGameInfoLaunchType: OnGameInfo_LaunchAck(packet); break;
    case kGameInfoUpdateType: OnGameInfo_UpdateAck(packet); break;
    case kGameInfoExeEnableType: OnGameInfo_ExeEnableAck(packet); break;
    case kServiceInfoDisplayType: OnServiceInfo_DisplayAck(packet); break;
    case kVersionInfoReleaseType: OnVersionInfo_ReleaseAck(packet); break;
    case kVersionInfoForwardType: OnVersionInfo_ForwardAck(packet); break;
    case kGameInfoLanguageType: OnGameInfo_LanguageAck(packet); break;
    case kGameInfoLevelUpdateType: OnGameInfo_LevelUpdateAck(packet); break;
    default: break;
    }
    packet->Release();
}

template <class Record>
std::int32_t ReadAnswerFrame(const std::uint8_t* frame, size_t length, Record& record)
{
    AnswerFrameHeader header;
    if (length > kMaxFrameSize || !ReadAnswerHeader(frame, length, header)) {
        return UpdateClient::AnswerMalformed;
    }
    record.m_resultCode = header.resultCode;
    // The server's own refusal carries no body to read.
    if (header.resultCode != 0) return UpdateClient::AnswerStored;
    typename AnswerOf<Record>::Type answer;
    if (!answer.ParseFromArray(frame + kAnswerHeaderSize,
                               static_cast<int>(length - kAnswerHeaderSize))) {
        return UpdateClient::AnswerMalformed;
    }
    return CopyAnswer(answer, record) ? UpdateClient::AnswerStored : UpdateClient::AnswerBadText;
}

template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, CompanyInfoResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, ServiceInfo_GameListResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, GameInfo_LaunchResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, GameInfo_UpdateResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, GameInfo_ExeEnableResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, ServiceInfo_DisplayResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, VersionInfo_ReleaseResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, VersionInfo_ForwardResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, GameInfo_LanguageResult&);
template std::int32_t ReadAnswerFrame(const std::uint8_t*, size_t, GameInfo_LevelUpdateResult&);

template <class Record>
void UpdateClient::HandleAnswer(std::uint16_t type, PacketBuffer* packet)
{
    Record* record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
        if (m_pendingType == type && m_pendingRecord) {
            record = static_cast<Record*>(m_pendingRecord);
            m_pendingType = -1;
            m_pendingRecord = nullptr;
        }
    }
    if (!record) {
        // The request, if any, stays pending until the connection has ended.
        AbandonConnection(AnswerUnexpected);
        return;
    }
    const std::int32_t state =
        ReadAnswerFrame(reinterpret_cast<const std::uint8_t*>(packet->Data()),
                        static_cast<size_t>(packet->Length()), *record);
    record->Release();
    // A refusal by the server itself is stored too: the connection stays usable.
    if (state == AnswerStored) {
        SetAnswerState(AnswerStored);
    } else {
        AbandonConnection(state);
    }
}

void UpdateClient::OnCompanyInfoAck(PacketBuffer* packet)
{
    HandleAnswer<CompanyInfoResult>(kCompanyInfoType, packet);
}
void UpdateClient::OnServiceInfo_GameListAck(PacketBuffer* packet)
{
    HandleAnswer<ServiceInfo_GameListResult>(kServiceInfoGameListType, packet);
}
void UpdateClient::OnGameInfo_LaunchAck(PacketBuffer* packet)
{
    HandleAnswer<GameInfo_LaunchResult>(kGameInfoLaunchType, packet);
}
void UpdateClient::OnGameInfo_UpdateAck(PacketBuffer* packet)
{
    HandleAnswer<GameInfo_UpdateResult>(kGameInfoUpdateType, packet);
}
void UpdateClient::OnGameInfo_ExeEnableAck(PacketBuffer* packet)
{
    HandleAnswer<GameInfo_ExeEnableResult>(kGameInfoExeEnableType, packet);
}
void UpdateClient::OnServiceInfo_DisplayAck(PacketBuffer* packet)
{
    HandleAnswer<ServiceInfo_DisplayResult>(kServiceInfoDisplayType, packet);
}
void UpdateClient::OnVersionInfo_ReleaseAck(PacketBuffer* packet)
{
    HandleAnswer<VersionInfo_ReleaseResult>(kVersionInfoReleaseType, packet);
}
void UpdateClient::OnVersionInfo_ForwardAck(PacketBuffer* packet)
{
    HandleAnswer<VersionInfo_ForwardResult>(kVersionInfoForwardType, packet);
}
void UpdateClient::OnGameInfo_LanguageAck(PacketBuffer* packet)
{
    HandleAnswer<GameInfo_LanguageResult>(kGameInfoLanguageType, packet);
}
void UpdateClient::OnGameInfo_LevelUpdateAck(PacketBuffer* packet)
{
    HandleAnswer<GameInfo_LevelUpdateResult>(kGameInfoLevelUpdateType, packet);
}

}  // namespace qv
