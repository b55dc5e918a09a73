#include "net/update_server_session.h"

namespace qv {

namespace {

template <class Record>
int Fold(int clientResult, const Record* record)
{
    return clientResult != 0 ? clientResult : record->m_resultCode;
}

}  // namespace

UpdateServerSession::UpdateServerSession()
{
    m_context.m_timeoutSeconds = UpdateClientContext::kDefaultTimeoutSeconds;
    UpdateClientCreate(&m_context);
}

UpdateServerSession::~UpdateServerSession()
{
    UpdateClientDisconnect(&m_context);
    UpdateClientDestroy(&m_context);
}

int UpdateServerSession::SetServerAddress(std::string_view address)
{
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
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(UpdateClientRequestGameInfo_Launch(&m_context, record), record);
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
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(UpdateClientRequestGameInfo_Update(&m_context, record), record);
}

int UpdateServerSession::RequestGameInfo_ExeEnable(GameInfo_ExeEnableResult* record,
                                                   std::string_view gameId)
{
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(UpdateClientRequestGameInfo_ExeEnable(&m_context, record), record);
}

int UpdateServerSession::RequestVersionInfo_Release(VersionInfo_ReleaseResult* record,
                                                    std::string_view gameId)
{
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(UpdateClientRequestVersionInfo_Release(&m_context, record), record);
}

int UpdateServerSession::RequestGameInfo_Language(GameInfo_LanguageResult* record,
                                                  std::string_view gameId)
{
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(UpdateClientRequestGameInfo_Language(&m_context, record), record);
}

int UpdateServerSession::RequestGameInfo_LevelUpdate(GameInfo_LevelUpdateResult* record,
                                                     std::string_view gameId)
{
    if (!record) return -1;
    record->SetGameId(gameId);
    return Fold(UpdateClientRequestGameInfo_LevelUpdate(&m_context, record), record);
}

}  // namespace qv
