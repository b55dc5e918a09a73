/*
 * Wraps one client context in a session object that creates the client when it is built and tears
 * it down when it is destroyed. The usual path is to set the server address, connect, make
 * requests one at a time and disconnect. A request stores its keys in the caller's record, blocks
 * in the matching context function, and returns one number made from the client's result and the
 * server's code in the record.
 */
#include "net/update_server_session.h"

namespace qv {

namespace {

// The record's code is read only when the client returned 0, since after a time-out the worker
// thread may still write the record. A nonzero return can come from either side: 7 is the client's
// unusable answer or a server code of 7.
template <class Record>
int Fold(int clientResult, const Record* record)
{
    return clientResult != 0 ? clientResult : record->m_resultCode;
}

// A request that names its game: the id goes into the record, which carries the answer.
template <class Record>
int RequestForGame(UpdateClientContext* context, Record* record, std::string_view gameId,
                   int (*request)(UpdateClientContext*, Record*))
{
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(request(context, record), record);
}

}  // namespace

UpdateServerSession::UpdateServerSession()
{
    m_context.m_timeoutSeconds = UpdateClientContext::kDefaultTimeoutSeconds;
    // The result is not kept: after a failed create m_client is null, and requests return 3.
    UpdateClientCreate(&m_context);
}

UpdateServerSession::~UpdateServerSession()
{
    UpdateClientDisconnect(&m_context);
    UpdateClientDestroy(&m_context);
}

int UpdateServerSession::SetServerAddress(std::string_view address)
{
    // An empty address keeps the previous one. Here 1 means stored and 0 not stored, unlike the
    // context functions, where 0 is success.
    if (address.empty()) return 0;
    m_serverAddress = std::string(address);
    return 1;
}

void UpdateServerSession::AppendErrorDetail(std::string& text) const
{
    if (!m_context.m_triedAddresses.empty()) text += "_" + m_context.m_triedAddresses;
    if (!m_context.m_errorText.empty()) text += "_" + m_context.m_errorText;
}

int UpdateServerSession::Connect()
{
    return UpdateClientConnect(m_serverAddress.c_str(), &m_context);
}

int UpdateServerSession::Disconnect()
{
    return UpdateClientDisconnect(&m_context);
}

int UpdateServerSession::RequestCompanyInfo(CompanyInfoResult* record, std::uint32_t companyId)
{
    if (!record) return -1;
    record->mCompanyId = companyId;
    return Fold(UpdateClientRequestCompanyInfo(&m_context, record), record);
}

int UpdateServerSession::RequestGameInfo_Launch(GameInfo_LaunchResult* record,
                                                std::string_view gameId)
{
    return RequestForGame(&m_context, record, gameId, UpdateClientRequestGameInfo_Launch);
}

int UpdateServerSession::RequestServiceInfo_Display(ServiceInfo_DisplayResult* record,
                                                    std::string_view gameId,
                                                    std::uint32_t companyId)
{
    if (!record) return -1;
    record->SetGameId(gameId);
    record->mCompanyId = companyId;
    return Fold(UpdateClientRequestServiceInfo_Display(&m_context, record), record);
}

int UpdateServerSession::RequestGameInfo_Update(GameInfo_UpdateResult* record,
                                                std::string_view gameId)
{
    return RequestForGame(&m_context, record, gameId, UpdateClientRequestGameInfo_Update);
}

int UpdateServerSession::RequestGameInfo_ExeEnable(GameInfo_ExeEnableResult* record,
                                                   std::string_view gameId)
{
    return RequestForGame(&m_context, record, gameId, UpdateClientRequestGameInfo_ExeEnable);
}

int UpdateServerSession::RequestVersionInfo_Release(VersionInfo_ReleaseResult* record,
                                                    std::string_view gameId)
{
    return RequestForGame(&m_context, record, gameId, UpdateClientRequestVersionInfo_Release);
}

int UpdateServerSession::RequestGameInfo_Language(GameInfo_LanguageResult* record,
                                                  std::string_view gameId)
{
    return RequestForGame(&m_context, record, gameId, UpdateClientRequestGameInfo_Language);
}

int UpdateServerSession::RequestGameInfo_LevelUpdate(GameInfo_LevelUpdateResult* record,
                                                     std::string_view gameId)
{
    // Nothing here releases the record, so the caller keeps its hold whatever the result.
    return RequestForGame(&m_context, record, gameId, UpdateClientRequestGameInfo_LevelUpdate);
}

}  // namespace qv
