/*
 * Asks the older update server for a game's and a version's information, one request at a time,
 * over the single connection that Open makes and Close ends. A request puts the caller's record in
 * a slot, sends its frame and waits; the event thread decodes the answer into that record and
 * changes the state, which wakes the caller. Query's lock guards the state and the slots.
 * g_instanceLock is held through a whole Open, request or Close, so Close waits for a running
 * request to end.
 */
#include "wrapper/game_info_query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/text_codec.h"
#include "wrapper/client_socket.h"
#include "wrapper/proto/WrapperLauncherToUpdateServer.pb.h"
#include "wrapper/proto/WrapperUpdateServerToLauncher.pb.h"

namespace qv::wrapper {

namespace {

using Clock = std::chrono::steady_clock;

// The state starts at kConnecting and moves to kIdle once connected; an answered request takes it
// to kHandled and back to kIdle. While it is kFailed, new requests get kQueryNotReady.
enum State : int { kConnecting = 0, kIdle = 1, kHandled = 2, kFailed = 3 };

// The one query object of the process, its connection and the pending slots.
struct Query {
    // Declared first and so destroyed last, after the lock and the condition variable that the
    // event thread uses. That is why Open and Close reset it by hand while the rest of the Query
    // still exists.
    std::unique_ptr<ClientSocket> socket;
    ClientSocket* eventSocket = nullptr;  // the same socket, for the event thread: it stays
                                          // valid until the socket's destructor joined it
    const std::atomic<int>* stopFlag = nullptr;
    QueryLimits limits;
    std::mutex lock;  // guards state and the slots
    std::condition_variable changed;
    int state = kConnecting;
    std::shared_ptr<GameInfoResult> gameInfoSlot;
    std::shared_ptr<VersionInfoResult> versionInfoSlot;
};

std::mutex g_instanceLock;  // guards g_query itself (Open, Close, the requests)
Query* g_query = nullptr;

// Cuts UTF-8 text to at most maxUnits UTF-16 units between characters; false for invalid
// UTF-8, which no field takes.
bool FitText(const std::string& in, size_t maxUnits, std::string& out) {
    std::u16string wide;
    if (!Utf8ToUtf16(in, wide)) {
        return false;
    }
    if (wide.size() > maxUnits) {
        size_t n = maxUnits;
        // With a limit of 50, a high surrogate at index 49 would lose its partner, so the text is
        // cut to 49 units instead.
        if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) {
            --n;  // keep a surrogate pair whole
        }
        wide.resize(n);
    }
    return Utf16ToUtf8(wide, out);
}

void SetState(Query& q, int state) {
    {
        // The change is made under the lock so that a waiter cannot miss it between its test and
        // its wait. The notify follows the unlock, so the woken thread does not run straight into
        // a held lock.
        std::lock_guard<std::mutex> guard(q.lock);
        q.state = state;
    }
    q.changed.notify_all();
}

// Takes the waiting record out of its slot and gives it the answer: a failure result as it
// stands, else the decoded message through fill (false: the message does not fit the record).
// 0 handled; 7 an answer nobody asked for or one that did not decode (the connection then
// counts as broken).
template <class Ack, class Record, class Fill>
int OnAck(Query& q, std::shared_ptr<Record> Query::*slot, int32_t result, const uint8_t* body, size_t size,
          Fill fill) {
    std::shared_ptr<Record> record;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        // Moving the record out makes a slot serve one answer only, and lets the decoding run
        // without the lock.
        record = std::move(q.*slot);
    }
    if (!record) {
        return 7;  // an answer nobody asked for: the stream is out of step
    }
    // A refusal by the server is still a handled answer: the request returns kQueryOk, the caller
    // must look at m_result, and the other fields stay as they were.
    if (result != 0) {
        record->m_result = result;
        return 0;
    }
    Ack ack;
    if (!ack.ParseFromArray(body, static_cast<int>(size))) {
        return 7;
    }
    return fill(ack, *record) ? 0 : 7;
}

// Fills a local copy first, so a text that is not valid UTF-8 leaves the caller's record
// untouched. The game id is carried over because the final move replaces the whole record.
bool FillGameInfo(const WrapperUpdateServerToLauncher::GameInfoAck& ack, GameInfoResult& record) {
    GameInfoResult values;
    values.m_gameId = record.m_gameId;
    if (!FitText(ack.mgameserveraddress(), 50, values.m_gameServerAddress) ||
        !FitText(ack.mrepositoryserveraddress(), 50, values.m_repositoryServerAddress) ||
        !FitText(ack.mrepositoryserveraddress2(), 50, values.m_repositoryServerAddress2) ||
        !FitText(ack.mexeargument(), 100, values.m_exeArgument) ||
        !FitText(ack.mexefilename(), 100, values.m_exeFileName) ||
        !FitText(ack.mgamename(), 50, values.m_gameName) ||
        !FitText(ack.mdirectxversion(), 50, values.m_directXVersion) ||
        !FitText(ack.mupdateserveraddress2(), 50, values.m_updateServerAddress2)) {
        return false;
    }
    values.m_updateMethodCode = ack.mupdatemethodcode();
    values.m_result = 0;
    record = std::move(values);
    return true;
}

bool FillVersionInfo(const WrapperUpdateServerToLauncher::VersionInfoAck& ack, VersionInfoResult& record) {
    record.m_exeEnableFlag = ack.mexeenableflag();
    record.m_globalVersion = ack.mglobalversion();
    record.m_currentSeparateStepNo = ack.mcurrentseparatestepno();
    record.m_totalSeparateCount = ack.mtotalseparatecount();
    record.m_thresholdValue = ack.mthresholdvalue();
    record.m_result = 0;
    return true;
}

int DispatchAnswer(Query& q, const uint8_t* frame) {
    if (frame == nullptr) {
        return 1;
    }
    // Bytes 0-1 hold the total length, 2-3 the kind and 4-7 the result, low byte first. Reading
    // them ahead of the length check stays within ClientSocket's 8192-byte buffer; the check keeps
    // the body size from wrapping below zero.
    const size_t total = static_cast<size_t>(frame[0]) | (static_cast<size_t>(frame[1]) << 8);
    const uint16_t type = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
    int32_t result = 0;
    std::memcpy(&result, frame + 4, 4);  // little-endian host
    if (total < kWrapperAnswerHeader) {
        return 1;
    }
    const uint8_t* body = frame + kWrapperAnswerHeader;
    const size_t size = total - kWrapperAnswerHeader;
    switch (type) {
    case kWrapperGameInfoType:
        return OnAck<WrapperUpdateServerToLauncher::GameInfoAck>(q, &Query::gameInfoSlot, result, body, size,
                                                                 FillGameInfo);
    case kWrapperVersionInfoType:
        return OnAck<WrapperUpdateServerToLauncher::VersionInfoAck>(q, &Query::versionInfoSlot, result, body,
                                                                    size, FillVersionInfo);
    default: return 1;  // kinds the wrapper never asks for end the connection
    }
}

int OnSocketEvent(void* context, int event, void* data) {
    if (context == nullptr) {
        return 1;
    }
    Query& q = *static_cast<Query*>(context);
    switch (event) {
    case kSocketConnected: SetState(q, kIdle); return 1;
    case kSocketClosed: SetState(q, kFailed); return 1;
    case kSocketFrame: {
        const int r = DispatchAnswer(q, static_cast<const uint8_t*>(data));
        // The record is complete before the state changes, so a caller woken by kHandled reads
        // finished values.
        SetState(q, r == 0 ? kHandled : kFailed);
        if (r != 0) {
            // Close joins nothing, so it may run on this thread. eventSocket is used because
            // reset() empties q.socket before the socket's destructor has joined the event thread.
            q.eventSocket->Close();  // the stream is out of step: nothing more is read
        }
        return r;
    }
    default: return 1;
    }
}

// A null flag means the query cannot be stopped early; a given one must outlive the query, which
// keeps only the pointer.
bool Stopped(const Query& q) { return q.stopFlag != nullptr && q.stopFlag->load() != 0; }

// Waits while the state is `from`, in short slices so the stop flag is seen. Returns the
// state that ended the wait, or -1 at the limit, -2 when stopped.
int WaitWhile(Query& q, int from, std::chrono::milliseconds limit) {
    // A limit of 50 ms becomes waits of about 20, 20 and 10 ms, with the stop flag read before
    // each. The negative results cannot be confused with a State, whose values run from 0 to 3.
    const auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> guard(q.lock);
    while (q.state == from) {
        if (Stopped(q)) {
            return -2;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return -1;
        }
        const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20));
        q.changed.wait_for(guard, slice);
    }
    return q.state;
}

int WaitConnected(Query& q) {
    switch (WaitWhile(q, kConnecting, q.limits.connect)) {
    case kIdle: return kQueryOk;
    case kFailed: return kQueryBroken;
    case -1: return kQueryConnectTimeout;
    case -2: return kQueryStopped;
    default: return kQueryFailed;
    }
}

int WaitAnswer(Query& q) {
    // An answer that arrived before this call has already set kHandled, so the wait then ends at
    // once.
    const int r = WaitWhile(q, kIdle, q.limits.answer);
    switch (r) {
    case kHandled: {
        std::lock_guard<std::mutex> guard(q.lock);
        q.state = kIdle;
        return kQueryOk;
    }
    case kFailed: return kQueryBroken;
    case -1: return kQueryAnswerTimeout;
    case -2: return kQueryStopped;
    default: return kQueryFailed;
    }
}

// Uses the first address the resolver gives and tries no other. Asking for AF_INET alone makes the
// cast to sockaddr_in valid and suits ClientSocket, which takes dotted IPv4 text.
bool ResolveFirstIpv4(const std::string& host, std::string& dotted) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    const bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(list);
    if (ok) {
        dotted = text;
    }
    return ok;
}

template <typename Record>
int Request(uint16_t type, const std::shared_ptr<Record>& record,
            std::shared_ptr<Record> Query::*slot) {
    std::lock_guard<std::mutex> instance(g_instanceLock);
    Query* q = g_query;
    if (q == nullptr) {
        return kQueryFailed;
    }
    if (!record) {
        return kQueryNoRecord;
    }
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (q->state != kIdle) {
            return kQueryNotReady;
        }
    }
    if (!q->socket) {
        return kQueryFailed;
    }
    std::string frame;
    const int built = GetGameInfo::BuildRequestFrame(type, record->m_gameId, frame);
    if (built != kQueryOk) {
        return built;
    }
    {
        std::lock_guard<std::mutex> guard(q->lock);
        // Filled before the send, since the answer can reach the event thread before Send returns;
        // with an empty slot it would count as unasked and end the connection.
        q->*slot = record;
    }
    if (q->socket->Send(frame.data(), frame.size()) != static_cast<int>(frame.size())) {
        std::lock_guard<std::mutex> guard(q->lock);
        (q->*slot).reset();
        return kQueryFailed;
    }
    const int waited = WaitAnswer(*q);
    if (waited != kQueryOk) {
        // The record stays the caller's; a late answer finds the slot empty.
        std::lock_guard<std::mutex> guard(q->lock);
        (q->*slot).reset();
    }
    return waited;
}

}  // namespace

int GetGameInfo::BuildRequestFrame(uint16_t type, const std::string& gameId, std::string& out) {
    if (gameId.size() > kWrapperGameIdBytes) {
        return kQueryTooLarge;  // refused whole rather than cut inside a character
    }
    std::string body;
    bool encoded = false;
    if (type == kWrapperGameInfoType) {
        WrapperLauncherToUpdateServer::GameInfoReq request;
        request.set_mgameid(gameId);
        encoded = request.SerializeToString(&body);
    } else if (type == kWrapperVersionInfoType) {
        WrapperLauncherToUpdateServer::VersionInfoReq request;
        request.set_mgameid(gameId);
        encoded = request.SerializeToString(&body);
    }
    if (!encoded || body.size() > kWrapperEncodeBuffer) {
        return kQueryTooLarge;
    }
    // The length counts the header too. A total of 300, or 0x012C, goes out as 0x2C, then 0x01.
    // The caller's string is changed only once the request is known to fit.
    const size_t total = body.size() + kWrapperRequestHeader;
    out.clear();
    out.push_back(static_cast<char>(total & 0xFF));
    out.push_back(static_cast<char>(total >> 8));
    out.push_back(static_cast<char>(type & 0xFF));
    out.push_back(static_cast<char>(type >> 8));
    out += body;
    return kQueryOk;
}

int GetGameInfo::Open(const std::string& host, uint16_t port, const std::atomic<int>* stopFlag,
                      const QueryLimits& limits) {
    std::lock_guard<std::mutex> instance(g_instanceLock);
    if (g_query != nullptr) {
        return kQueryFailed;
    }
    auto q = std::make_unique<Query>();
    q->stopFlag = stopFlag;
    q->limits = limits;
    std::string name = host;
    // The text may carry a port and a path, which are dropped: host:80/path becomes host, and the
    // port argument is the one used.
    if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
        name.resize(colon);
    }
    if (const size_t slash = name.find('/'); slash != std::string::npos) {
        name.resize(slash);
    }
    std::string dotted;
    if (!ResolveFirstIpv4(name, dotted)) {
        return kQueryFailed;
    }
    q->socket = std::make_unique<ClientSocket>();
    q->eventSocket = q->socket.get();
    // The callback, the minimum and the limits are set ahead of ConnectTo, which starts the thread
    // that reads them. The raw Query pointer stays good because release() below keeps the same
    // object.
    q->socket->SetCallback(&OnSocketEvent, q.get());
    q->socket->SetMinimumFrame(kWrapperAnswerHeader);
    q->socket->SetReceiveLimit(limits.receive);
    q->socket->SetSendLimit(limits.send);
    if (q->socket->ConnectTo(dotted.c_str(), port) != 0) {
        return kQueryFailed;
    }
    const int waited = WaitConnected(*q);
    if (waited != kQueryOk) {
        q->socket->Close();
        q->socket.reset();  // joins the event thread before the object goes
        return waited;
    }
    // Published only once connected, so a request never meets a query that is still connecting.
    g_query = q.release();
    return kQueryOk;
}

int GetGameInfo::Close() {
    std::lock_guard<std::mutex> instance(g_instanceLock);
    if (g_query == nullptr) {
        return 1;
    }
    std::unique_ptr<Query> q(g_query);
    g_query = nullptr;
    if (q->socket) {
        q->socket->Close();
        q->socket.reset();
    }
    return 0;
}

// The caller fills in the record's m_gameId beforehand, as that is what the request carries.
int GetGameInfo::RequestGameInfo(const std::shared_ptr<GameInfoResult>& record) {
    return Request(kWrapperGameInfoType, record, &Query::gameInfoSlot);
}

int GetGameInfo::RequestVersionInfo(const std::shared_ptr<VersionInfoResult>& record) {
    return Request(kWrapperVersionInfoType, record, &Query::versionInfoSlot);
}

}  // namespace qv::wrapper
