// The synchronous interface to the update server: a plain record, UpdateClientContext,
// and free functions that create the client, connect it to a server given as
// "host[:port]", run one request at a time and wait for its answer on the caller's
// thread. The launcher uses it through UpdateServerSession (net/update_server_session.h),
// the updater library directly.
//
// All functions run on the caller's thread and must not be called for one context from
// two threads at once. Waits end when the client's states change (no polling delay) or at
// the time-out, measured on the context's clock.
//
// Result codes of every function here:
//   0 success
//   1 bad argument (no context, no record, no address, a port that is not 1..65535)
//   2 out of memory, or the address text is not valid UTF-8
//   3 no client, or the network or client could not be started
//   4 time-out
//   5 not connected, or the connect failed
//   6 the request could not be sent
//   7 the answer could not be used (answer state 2, 3 or 4 of UpdateClient)
//   8 the server name could not be resolved (m_errorText holds "R" and the error code)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/update_client_results.h"

namespace qv {

class Clock;
class UpdateClient;

// Resolves a host into numeric IPv4 address texts, in the resolver's order. Returns 0,
// or the resolver's error in Windows Sockets numbering (see ResolverErrorToWsa).
using UpdateClientResolver =
    std::function<int(const std::string& host, std::vector<std::string>& addresses)>;

struct UpdateClientContext {
    // The texts keep to the room their fixed buffers always had.
    static constexpr size_t kTextRoom = 255;
    static constexpr std::int32_t kDefaultTimeoutSeconds = 60;

    UpdateClientContext() = default;
    ~UpdateClientContext();  // destroys a client that was left behind
    UpdateClientContext(const UpdateClientContext&) = delete;
    UpdateClientContext& operator=(const UpdateClientContext&) = delete;

    UpdateClient* m_client = nullptr;  // owned; null before create and after destroy
    // The longest wait for a connect or an answer.
    std::int32_t m_timeoutSeconds = kDefaultTimeoutSeconds;
    // The last resolver error as "R%x" (Windows Sockets numbering, lower-case hex), else
    // empty.
    std::string m_errorText;
    // Addresses tried by the last UpdateClientConnect, newest first, each as "%08x" of the
    // address in network byte order read as a little-endian number (127.0.0.1 is
    // "0100007f"); after a successful connect only the connected address remains.
    std::string m_triedAddresses;

    // Seams: null clock is the system clock; an empty resolver is the system resolver.
    Clock* m_clock = nullptr;
    UpdateClientResolver m_resolver;
};

// The resolver's failure (a getaddrinfo EAI_* value, or already a Windows Sockets number)
// in the Windows Sockets numbering the "R%x" detail has always carried, e.g. EAI_NONAME
// -> 11001 (host not found), EAI_AGAIN -> 11002 (try again), EAI_FAIL -> 11003 (no
// recovery), EAI_NODATA -> 11004 (no data).
int ResolverErrorToWsa(int resolverError);

int UpdateClientCreate(UpdateClientContext* context);
int UpdateClientDestroy(UpdateClientContext* context);

// Connects to the first reachable address of "host[:port]" (port 27500 when none is
// given). 0 connected; 1 no address or a bad port; 2 not UTF-8; 8 not resolved; 5 when no
// resolved address could be tried; otherwise the code of the last attempt.
int UpdateClientConnect(const char* address, UpdateClientContext* context);
// The same with the context first, as the launcher frame's callers write it.
inline int UpdateClientConnect(UpdateClientContext* context, const char* address)
{
    return UpdateClientConnect(address, context);
}
// One connect to a numeric IPv4 address: 0, 1, 3, 5, or 4 (the client is then
// disconnected).
int UpdateClientConnectAddress(UpdateClientContext* context, const char* address,
                               std::uint16_t port);
// Empties m_errorText, closes the connection and waits without limit until the client is
// idle. 0, or 3 without a client.
int UpdateClientDisconnect(UpdateClientContext* context);
// Waits until the answer state leaves "waiting": 0 stored, 7 unusable, 4 when more than
// m_timeoutSeconds have passed since startMs (a reading of the context's clock).
int UpdateClientWaitAnswer(UpdateClientContext* context, std::uint64_t startMs);

// One request each: 0 when an answer is stored in the record (the server's own code is
// then in m_resultCode), 1 no record, 3 no client, 5 not connected, 6 not sent, 4
// time-out, 7 unusable answer. After 4 or 7 release the record and disconnect.
int UpdateClientRequestCompanyInfo(UpdateClientContext* context, CompanyInfoResult* record);
int UpdateClientRequestServiceInfo_GameList(UpdateClientContext* context,
                                            ServiceInfo_GameListResult* record);
int UpdateClientRequestGameInfo_Launch(UpdateClientContext* context,
                                       GameInfo_LaunchResult* record);
int UpdateClientRequestGameInfo_Update(UpdateClientContext* context,
                                       GameInfo_UpdateResult* record);
int UpdateClientRequestGameInfo_ExeEnable(UpdateClientContext* context,
                                          GameInfo_ExeEnableResult* record);
int UpdateClientRequestServiceInfo_Display(UpdateClientContext* context,
                                           ServiceInfo_DisplayResult* record);
int UpdateClientRequestVersionInfo_Release(UpdateClientContext* context,
                                           VersionInfo_ReleaseResult* record);
int UpdateClientRequestVersionInfo_Forward(UpdateClientContext* context,
                                           VersionInfo_ForwardResult* record);
int UpdateClientRequestGameInfo_Language(UpdateClientContext* context,
                                         GameInfo_LanguageResult* record);
int UpdateClientRequestGameInfo_LevelUpdate(UpdateClientContext* context,
                                            GameInfo_LevelUpdateResult* record);

}  // namespace qv
