// The launcher's handle on the update server: one UpdateClientContext, created with the
// session and destroyed with it, plus the server address the launcher was started with.
// Each request operation copies the keys into the caller's record, runs the request and
// folds the client's code and the server's code into one integer.
//
// The launcher sets the address once, connects, runs its requests one after another and
// disconnects; it calls AppendErrorDetail before disconnecting, because every request and
// every disconnect empties the error text. Callers that need a request the session does
// not offer call the UpdateClientRequest* functions on Context() directly.
//
// All operations run on one thread (the launcher's user-interface thread); each request
// blocks it for up to the context's time-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/update_client_context.h"

namespace qv {

class UpdateServerSession {
public:
    // Creates the client; without one every request returns 3.
    UpdateServerSession();
    ~UpdateServerSession();
    UpdateServerSession(const UpdateServerSession&) = delete;
    UpdateServerSession& operator=(const UpdateServerSession&) = delete;

    // "host[:port]". 0 and the address unchanged for an empty text, else 1.
    int SetServerAddress(std::string_view address);
    const std::string& GetServerAddress() const { return m_serverAddress; }
    const std::string& GetErrorText() const { return m_context.m_errorText; }
    const std::string& GetTriedAddresses() const { return m_context.m_triedAddresses; }
    // Appends "_" and the tried addresses, then "_" and the error text, each only when it
    // is not empty.
    void AppendErrorDetail(std::string& text) const;

    // UpdateClientConnect with the stored address, UpdateClientDisconnect.
    int Connect();
    int Disconnect();

    // -1 for a null record; otherwise the client's code when it is not 0 (1, 3, 4, 5, 6,
    // 7), else the server's own code from the record (0 on success). A server code can
    // be the same number as a client code; callers only tell 0 from not 0.
    int RequestCompanyInfo(CompanyInfoResult* record, std::uint32_t companyId);
    int RequestGameInfo_Launch(GameInfo_LaunchResult* record, std::string_view gameId);
    int RequestServiceInfo_Display(ServiceInfo_DisplayResult* record, std::string_view gameId,
                                   std::uint32_t companyId);
    int RequestGameInfo_Update(GameInfo_UpdateResult* record, std::string_view gameId);
    int RequestGameInfo_ExeEnable(GameInfo_ExeEnableResult* record, std::string_view gameId);
    int RequestVersionInfo_Release(VersionInfo_ReleaseResult* record, std::string_view gameId);
    int RequestGameInfo_Language(GameInfo_LanguageResult* record, std::string_view gameId);
    int RequestGameInfo_LevelUpdate(GameInfo_LevelUpdateResult* record,
                                    std::string_view gameId);

    UpdateClientContext& Context() { return m_context; }

private:
    UpdateClientContext m_context;
    std::string m_serverAddress;
};

}  // namespace qv
