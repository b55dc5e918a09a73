/*
 * Turns the update client's asynchronous work into blocking calls on the caller's thread. A
 * connect splits the address text, resolves the host and tries the numeric addresses in order
 * until one connects. A request hands its record to the matching send method of the client and
 * waits for the answer state to settle. Both waits share one helper, which measures on the
 * context's clock and checks a condition on the client's states. A context needs its client
 * created first, then connected, and destroyed last.
 */
#include "net/update_client_context.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstdio>
#include <new>

#include "common/protocol/update_server_framing.h"
#include "net/socket_engine.h"
#include "net/tcp_node.h"
#include "net/update_client.h"
#include "platform/clock.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

// Windows Sockets numbers of the resolver failures.
constexpr int kWsaNotEnoughMemory = 8;
constexpr int kWsaInvalidArgument = 10022;
constexpr int kWsaSocketTypeNotSupported = 10044;
constexpr int kWsaAddressFamilyNotSupported = 10047;
constexpr int kWsaTypeNotFound = 10109;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;

Clock& ClockOf(const UpdateClientContext* context)
{
    return context->m_clock ? *context->m_clock : Clock::System();
}

// Widened to 64 bits before multiplying, so a large number of seconds cannot overflow. Zero or a
// negative value gives 0, which means hardly any wait, not an endless one.
std::uint64_t TimeoutMs(const UpdateClientContext* context)
{
    return context->m_timeoutSeconds > 0
               ? static_cast<std::uint64_t>(context->m_timeoutSeconds) * 1000u
               : 0u;
}

// Waits until done() holds or more than the context's time-out has passed since startMs.
// done() is always looked at once more after the time is up, as a poll would.
template <class Done>
bool WaitUntil(UpdateClientContext* context, std::uint64_t startMs, Done done)
{
    Clock& clock = ClockOf(context);
    const std::uint64_t limit = TimeoutMs(context);
    while (true) {
        // Unsigned, so a startMs later than the clock's reading wraps to a huge value and counts
        // as time up. startMs must come from the same clock.
        const std::uint64_t elapsed = clock.NowMs() - startMs;
        if (elapsed > limit) return done();
        // The extra millisecond carries the wait past the limit, since only elapsed > limit ends
        // it: with a limit of 60000 and 59990 elapsed it asks for 11 ms, which leads to 60001.
        // Without it, elapsed == limit would ask for a wait of 0 again and again.
        if (context->m_client->WaitForStates(clock, limit - elapsed + 1, done)) return true;
    }
}

int SystemResolve(const std::string& host, std::vector<std::string>& addresses)
{
    AddressList list;
    if (list.Resolve(host.c_str()) != 0) return ResolverErrorToWsa(list.LastError());
    char text[64];
    // An entry that cannot be turned into numeric text ends the list, as it ends the tries.
    for (std::int32_t i = 0; i < list.Count() && list.NextAddress(text) == 0; ++i)
        addresses.emplace_back(text);
    return 0;
}

// "host[:port]": the port after the last colon, strictly decimal and within 1..65535.
bool SplitAddress(const std::string& text, std::string& host, std::uint16_t& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = kUpdateServerDefaultPort;
        return true;
    }
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    unsigned value = 0;
    const char* end = digits.data() + digits.size();
    // from_chars takes no leading blank or plus sign and stops at the first non-digit, so ptr !=
    // end rejects "80x"; "host:" fails on the empty digits and "host:70000" on the range. Leading
    // zeros pass: "host:080" is port 80.
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "%08x" of the address's network-order bytes read as a little-endian number.
bool TriedAddressText(const std::string& numeric, char (&out)[9])
{
    in_addr addr{};
    if (inet_pton(AF_INET, numeric.c_str(), &addr) != 1) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    const std::uint32_t value = static_cast<std::uint32_t>(b[0]) |
                                (static_cast<std::uint32_t>(b[1]) << 8) |
                                (static_cast<std::uint32_t>(b[2]) << 16) |
                                (static_cast<std::uint32_t>(b[3]) << 24);
    std::snprintf(out, sizeof out, "%08x", value);
    return true;
}

// Shared body of the request functions; send is the UpdateClient method that takes this record
// type. Nothing is sent unless the client is connected, and a null record still empties
// m_errorText.
template <class Record, class Send>
int RunRequest(UpdateClientContext* context, Record* record, Send send)
{
    if (!context) return 1;
    context->m_errorText.clear();
    if (!record) return 1;
    UpdateClient* client = context->m_client;
    if (!client) return 3;
    if (client->GetConnectionState() != UpdateClient::ConnectionConnected) return 5;
    // Read before the send, so time spent sending counts towards the time-out.
    const std::uint64_t start = ClockOf(context).NowMs();
    if ((client->*send)(record) != 0) return 6;
    return UpdateClientWaitAnswer(context, start);
}

}  // namespace

// Disconnecting first waits until the client is idle, before it is uninitialized and deleted.
// After an explicit destroy m_client is null and nothing is done, so NetworkCleanup does not run a
// second time.
UpdateClientContext::~UpdateClientContext()
{
    if (m_client) {
        UpdateClientDisconnect(this);
        UpdateClientDestroy(this);
    }
}

int ResolverErrorToWsa(int resolverError)
{
    if (resolverError >= 0) return resolverError;  // 0, or already a Windows Sockets number
    switch (resolverError) {
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaNoData;
#endif
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_FAMILY: return kWsaAddressFamilyNotSupported;
    case EAI_SOCKTYPE: return kWsaSocketTypeNotSupported;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_BADFLAGS: return kWsaInvalidArgument;
    // Any other negative code, such as EAI_SYSTEM, becomes a no-recovery error, so the result is
    // never negative.
    default: return kWsaNoRecovery;
    }
}

// The context must hold no client yet, since m_client is overwritten. A failure after
// NetworkStartup has succeeded goes through UpdateClientDestroy, which undoes the startup and
// leaves m_client null, so requests then return 3.
int UpdateClientCreate(UpdateClientContext* context)
{
    if (!context) return 1;
    if (NetworkStartup() != 0) return 3;
    context->m_client = new (std::nothrow) UpdateClient();
    if (!context->m_client) {
        UpdateClientDestroy(context);
        return 2;
    }
    if (context->m_client->Initialize() != 0) {
        UpdateClientDestroy(context);
        return 3;
    }
    return 0;
}

int UpdateClientDestroy(UpdateClientContext* context)
{
    if (!context) return 1;
    if (context->m_client) {
        context->m_client->Uninitialize();
        delete context->m_client;
        context->m_client = nullptr;
    }
    NetworkCleanup();
    return 0;
}

int UpdateClientConnect(const char* address, UpdateClientContext* context)
{
    if (!context) return 1;
    context->m_errorText.clear();
    context->m_triedAddresses.clear();
    if (!address) return 1;
    const std::string text(address);
    if (!IsValidUtf8(text)) return 2;

    std::string host;
    std::uint16_t port = 0;
    // A port that is no number of 1..65535 would otherwise be cut to 16 bits and connect
    // somewhere the caller never named.
    if (!SplitAddress(text, host, port)) return 1;

    std::vector<std::string> addresses;
    const int resolveError = context->m_resolver ? context->m_resolver(host, addresses)
                                                 : SystemResolve(host, addresses);
    if (resolveError != 0) {
        char detail[16];
        // 11001, host not found, becomes "R2af9". A 32-bit value needs at most the R, eight digits
        // and the NUL, which fit in 16.
        std::snprintf(detail, sizeof detail, "R%x", static_cast<unsigned>(resolveError));
        context->m_errorText = detail;
        return 8;
    }

    // Without a usable address nothing was tried, so nothing is connected.
    int result = 5;
    for (const std::string& numeric : addresses) {
        char tried[9];
        // Only IPv4 text passes; anything else ends the tries, and result keeps the last attempt's
        // code, or 5 if there was none.
        if (!TriedAddressText(numeric, tried)) break;
        // The newest goes first, eight characters each without separators. 31 addresses take 248
        // characters; a 32nd makes 256, and the cut to 255 drops the last digit of the oldest.
        context->m_triedAddresses.insert(0, tried);
        if (context->m_triedAddresses.size() > UpdateClientContext::kTextRoom)
            context->m_triedAddresses.resize(UpdateClientContext::kTextRoom);
        // Each address gets the full time-out: three that never respond take about 180 seconds at
        // the default of 60.
        result = UpdateClientConnectAddress(context, numeric.c_str(), port);
        if (result == 0) {
            context->m_triedAddresses.resize(8);
            break;
        }
    }
    return result;
}

int UpdateClientConnectAddress(UpdateClientContext* context, const char* address,
                               std::uint16_t port)
{
    if (!context || !address || port == 0) return 1;
    UpdateClient* client = context->m_client;
    if (!client) return 3;
    const std::uint64_t start = ClockOf(context).NowMs();
    if (client->Connect(address, port) != 0) return 5;
    const bool settled = WaitUntil(context, start, [client] {
        return client->GetConnectionState() != UpdateClient::ConnectionConnecting;
    });
    if (!settled) {
        // The attempt is still pending; it is brought back to idle so that a try of the next
        // address starts from an idle client.
        UpdateClientDisconnect(context);
        return 4;
    }
    return client->GetConnectionState() == UpdateClient::ConnectionConnected ? 0 : 5;
}

int UpdateClientDisconnect(UpdateClientContext* context)
{
    if (!context) return 1;
    // A caller who wants the resolver error must read it before disconnecting; m_triedAddresses is
    // left as it was.
    context->m_errorText.clear();
    UpdateClient* client = context->m_client;
    if (!client) return 3;
    client->Disconnect();
    // No limit, so no time to measure: the system clock only sets the wake-up slices,
    // whatever clock the context measures its time-outs on.
    while (!client->WaitForStates(Clock::System(), 1'000, [client] {
        return client->GetConnectionState() == UpdateClient::ConnectionIdle;
    })) {
    }
    return 0;
}

int UpdateClientWaitAnswer(UpdateClientContext* context, std::uint64_t startMs)
{
    if (!context) return 1;
    UpdateClient* client = context->m_client;
    if (!client) return 3;
    // A connection that the server closed or reset can bring no answer: the wait ends when
    // it is gone instead of holding the caller (the launcher's window) to the time-out.
    WaitUntil(context, startMs, [client] {
        return client->GetAnswerState() != UpdateClient::AnswerWaiting ||
               client->GetConnectionState() != UpdateClient::ConnectionConnected;
    });
    // The wait's own result is not needed: the states are read afresh, so an answer stored just as
    // the time ran out, or before the connection closed, still gives 0. Only an answer still
    // waiting is split into 4, connected but too late, and 5, connection gone.
    switch (client->GetAnswerState()) {
    case UpdateClient::AnswerWaiting:
        return client->GetConnectionState() == UpdateClient::ConnectionConnected ? 4 : 5;
    case UpdateClient::AnswerStored: return 0;
    default: return 7;
    }
}

int UpdateClientRequestCompanyInfo(UpdateClientContext* context, CompanyInfoResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendCompanyInfoReq);
}
int UpdateClientRequestServiceInfo_GameList(UpdateClientContext* context,
                                            ServiceInfo_GameListResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendServiceInfo_GameListReq);
}
int UpdateClientRequestGameInfo_Launch(UpdateClientContext* context,
                                       GameInfo_LaunchResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendGameInfo_LaunchReq);
}
int UpdateClientRequestGameInfo_Update(UpdateClientContext* context,
                                       GameInfo_UpdateResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendGameInfo_UpdateReq);
}
int UpdateClientRequestGameInfo_ExeEnable(UpdateClientContext* context,
                                          GameInfo_ExeEnableResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendGameInfo_ExeEnableReq);
}
int UpdateClientRequestServiceInfo_Display(UpdateClientContext* context,
                                           ServiceInfo_DisplayResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendServiceInfo_DisplayReq);
}
int UpdateClientRequestVersionInfo_Release(UpdateClientContext* context,
                                           VersionInfo_ReleaseResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendVersionInfo_ReleaseReq);
}
int UpdateClientRequestVersionInfo_Forward(UpdateClientContext* context,
                                           VersionInfo_ForwardResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendVersionInfo_ForwardReq);
}
int UpdateClientRequestGameInfo_Language(UpdateClientContext* context,
                                         GameInfo_LanguageResult* record)
{
    return RunRequest(context, record, &UpdateClient::SendGameInfo_LanguageReq);
}
int UpdateClientRequestGameInfo_LevelUpdate(UpdateClientContext* context,
                                            GameInfo_LevelUpdateResult* record)
{
    // RunRequest takes a new start reading for each request, so time used by the connect or an
    // earlier request does not shorten this wait.
    return RunRequest(context, record, &UpdateClient::SendGameInfo_LevelUpdateReq);
}

}  // namespace qv
