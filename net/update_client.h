// The TCP client of the update server: at most one connection and at most one
// outstanding request at a time.
//
// A request is built and sent on the caller's thread; the answer is framed and parsed on
// the client's single worker thread into the request's result record
// (net/update_client_results.h), and the caller learns of it from the answer state. The
// synchronous calls that wait for it are in net/update_client_context.h. Frames and
// message types: common/protocol/update_server_framing.h.
//
// Ownership: the client owns its buffer pool, parser and worker pool, and its node
// plumbing is FramedTcpClient's (net/framed_tcp_client.h); the current node owns itself and
// lives until OnClose. While a request is outstanding the client holds
// one reference to its record and drops it when the answer is handled or the connection
// ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/framed_tcp_client.h"
#include "net/update_client_results.h"

namespace qv {

class Clock;
class UpdateClient final : public FramedTcpClient {
public:
    enum ConnectionState : std::int32_t {
        ConnectionIdle = 0,        // no node
        ConnectionConnecting = 1,  // a node exists and its connect is under way
        ConnectionConnected = 2,   // requests may be sent
    };
    enum AnswerState : std::int32_t {
        AnswerStored = 0,      // nothing outstanding; the last answer is in its record
        AnswerWaiting = 1,     // a request was sent, no answer handled yet
        AnswerMalformed = 2,   // bytes could not be framed, unknown type, bad body
        AnswerUnexpected = 3,  // an answer of another type than the pending request's
        AnswerBadText = 4,     // a text the record requires was not valid UTF-8
    };
    // Buffer sizes of the update-server connection.
    static constexpr std::int32_t kReceiveBufferSize = 4096;
    static constexpr std::int32_t kSendLimit = 4096;

    UpdateClient() = default;
    ~UpdateClient();
    UpdateClient(const UpdateClient&) = delete;
    UpdateClient& operator=(const UpdateClient&) = delete;

    // Creates the buffer pool, the parser and the one-thread worker pool. 0, or -1 after
    // undoing whatever was made.
    int Initialize();
    // Closes a node that is still open, then destroys the worker pool (waiting until the
    // last connection's node is gone), the parser and the buffer pool.
    void Uninitialize();

    // Starts one connect to a numeric IPv4 address. 0 when under way (the connection
    // state is then 1 and becomes 2 or 0 later); -1 for a null address, port 0, a node
    // that still exists (disconnect first), or when the connect cannot be started.
    int Connect(const char* address, std::uint16_t port);
    // Closes the current node if there is one; the connection state becomes 0 once the
    // node is gone.
    void Disconnect();

    // Each sends one request with the record's key and returns 0 when it was handed to
    // the connection, -1 otherwise (no record, no or unusable key, body too long for a
    // frame, no buffer, no connection, send refused). On 0 the client holds a reference
    // to the record until the answer is handled or the connection ends.
    int SendCompanyInfoReq(CompanyInfoResult* record);
    int SendServiceInfo_GameListReq(ServiceInfo_GameListResult* record);
    int SendGameInfo_LaunchReq(GameInfo_LaunchResult* record);
    int SendGameInfo_UpdateReq(GameInfo_UpdateResult* record);
    int SendGameInfo_ExeEnableReq(GameInfo_ExeEnableResult* record);
    int SendServiceInfo_DisplayReq(ServiceInfo_DisplayResult* record);
    int SendVersionInfo_ReleaseReq(VersionInfo_ReleaseResult* record);
    int SendVersionInfo_ForwardReq(VersionInfo_ForwardResult* record);
    int SendGameInfo_LanguageReq(GameInfo_LanguageResult* record);
    int SendGameInfo_LevelUpdateReq(GameInfo_LevelUpdateResult* record);

    // Hands a finished frame to the current connection. 0: accepted, the buffer's
    // reference belongs to the send; -1: no connection or refused, the caller keeps it.
    int SendPacket(PacketBuffer* buffer);
    // Drops the client's reference to the pending record and clears the pending request.
    void ReleasePendingResult();

    std::int32_t GetConnectionState() const { return m_connectionState.load(); }
    std::int32_t GetAnswerState() const { return m_answerState.load(); }

    // Waits until pred() holds or timeoutMs of the clock have passed; pred() is evaluated
    // under the client's wait lock each time one of the two states changes. Returns
    // pred(). This stands in for polling the states.
    template <class Pred>
    bool WaitForStates(Clock& clock, std::uint64_t timeoutMs, Pred pred);

    // PacketParserHandler
    std::int32_t GetPacketLength(PacketParser* parser, const char* header) override;
    void OnPacket(PacketParser* parser, PacketBuffer* packet) override;

    // One handler per answer type, run on the worker thread with the whole frame (at
    // least 8 bytes, type already checked).
    void OnCompanyInfoAck(PacketBuffer* packet);
    void OnServiceInfo_GameListAck(PacketBuffer* packet);
    void OnGameInfo_LaunchAck(PacketBuffer* packet);
    void OnGameInfo_UpdateAck(PacketBuffer* packet);
    void OnGameInfo_ExeEnableAck(PacketBuffer* packet);
    void OnServiceInfo_DisplayAck(PacketBuffer* packet);
    void OnVersionInfo_ReleaseAck(PacketBuffer* packet);
    void OnVersionInfo_ForwardAck(PacketBuffer* packet);
    void OnGameInfo_LanguageAck(PacketBuffer* packet);
    void OnGameInfo_LevelUpdateAck(PacketBuffer* packet);

private:
    template <class Request, class Record>
    int SendRequest(std::uint16_t type, Record* record);
    template <class Record>
    void HandleAnswer(std::uint16_t type, PacketBuffer* packet);

    // FramedTcpClient: the connection states follow the node; a connection that ends drops
    // the pending request; a stream that cannot be framed is a malformed answer.
    void OnConnected(TcpConnection* connection) override;
    void OnConnectionEnded() override;
    void OnUnframable() override;
    void OnNodeGone() override;

    void SetConnectionState(std::int32_t state);
    void SetAnswerState(std::int32_t state);
    void NotifyWaiters();
    // After a protocol error: publishes the answer state and closes the current
    // connection gracefully; what still arrives on it is dropped unread, and no further
    // request is sent on it.
    void AbandonConnection(std::int32_t answerState);

    std::atomic<std::int32_t> m_connectionState{ConnectionIdle};
    std::atomic<std::int32_t> m_answerState{AnswerStored};

    std::recursive_mutex m_pendingLock;
    std::int32_t m_pendingType = -1;
    void* m_pendingRecord = nullptr;

    std::mutex m_waitLock;
    std::condition_variable m_waitCond;
};

// Reads a whole answer frame into the record of a request of the frame's kind, as the
// worker thread does with the pending request's record once the frame's type matched it:
// the server's result code always, the answer's fields only when that code is 0. Returns
// the answer state that follows: AnswerStored (also for the server's own refusal),
// AnswerMalformed (shorter than its header, longer than a frame can be, or a body that is
// no message of the kind) or AnswerBadText (a text the record requires is not UTF-8; the
// other fields are filled all the same). Made for each of the ten records.
template <class Record>
std::int32_t ReadAnswerFrame(const std::uint8_t* frame, size_t length, Record& record);

}  // namespace qv

#include "platform/clock.h"

namespace qv {

template <class Pred>
bool UpdateClient::WaitForStates(Clock& clock, std::uint64_t timeoutMs, Pred pred)
{
    std::unique_lock<std::mutex> lock(m_waitLock);
    return clock.WaitFor(lock, m_waitCond, timeoutMs, [&] { return pred(); });
}

}  // namespace qv
