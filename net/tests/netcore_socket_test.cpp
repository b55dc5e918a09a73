// Socket endpoints and contexts over a scripted backend: the test decides when each
// operation completes, with how many bytes, and whether it fails, so the orderings that
// matter (sends queued behind a send in flight, partial sends, failures while sends are
// queued, an abort that arrives after a close) are reproduced exactly.
#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket_endpoint.h"
#include "net/socket_engine.h"
#include "net/tests/netcore_scripted_backend.h"
#include "tests/support/test_support.h"

namespace {

using netcoretest::OpKind;
using netcoretest::ScriptedBackend;
using qv::SocketContext;
using qv::SocketEndpoint;

// Collects events as text in the order the callbacks ran. They arrive on worker threads as well as
// on the test's own, hence the lock, and Events hands out a copy.
class Recorder {
public:
    void Add(std::string event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Returns once at least n events are in, or false when the wait gives up. Events takes and
    // frees the lock on each look, so callbacks can add in between.
    bool WaitCount(std::size_t n)
    {
        return qvtest::waitFor([&] { return Events().size() >= n; });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// The callbacks get no pointer to the test, so they find the recorder of the running test here.
// SetUp sets it and TearDown clears it.
Recorder* g_recorder = nullptr;

void OnConnected(SocketContext*, const char* address, std::uint16_t port, int success)
{
    // A missing address is written as "-", so a failed accept reads "connected:0:-:0".
    g_recorder->Add("connected:" + std::to_string(success) + ":" + (address ? address : "-") +
                    ":" + std::to_string(port));
}
void OnDisconnected(SocketContext*)
{
    g_recorder->Add("disconnected");
}
void OnReceived(SocketContext*, const char* data, std::int32_t length)
{
    // The length decides where the text ends; received bytes carry no terminator.
    g_recorder->Add("received:" + std::string(data, static_cast<std::size_t>(length)));
}
// Reports the record as it was passed to Send, however many operations it took, and ends in 1 for
// sent or 0 for dropped.
void OnSent(SocketContext*, const char* data, std::int32_t length, void*, int success)
{
    g_recorder->Add("sent:" + std::string(data, static_cast<std::size_t>(length)) + ":" +
                    std::to_string(success));
}
void OnContextFreed(SocketContext*)
{
    g_recorder->Add("context-freed");
}
// The argument is the text given to SocketEndpoint::Close, which lets a test tell which call took
// effect.
void OnEndpointFreed(SocketEndpoint*, void* argument)
{
    g_recorder->Add(std::string("endpoint-freed:") +
                    (argument ? static_cast<const char*>(argument) : "null"));
}

// Small sizes keep the expected values short: a 64-byte receive buffer and a send limit chosen by
// the test. Port 0 suits a connecting endpoint; a listening one needs a real port.
qv::SocketEndpointConfig Config(std::int32_t sendLimit, std::uint16_t port = 0)
{
    qv::SocketEndpointConfig config;
    config.localPort = port;
    config.receiveBufferSize = 64;
    config.sendLimit = sendLimit;
    // The order is what ties a function to its event. OnDisconnected and OnContextFreed have the
    // same signature, so swapping them would still compile.
    config.callbacks = {&OnConnected,    &OnDisconnected,  &OnReceived,
                        &OnSent,         &OnContextFreed,  &OnEndpointFreed};
    return config;
}

class netcoreSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_recorder = &m_recorder;
        auto backend = std::make_unique<ScriptedBackend>();
        // The pool takes ownership of the backend in the next statement. This plain pointer is how
        // the test keeps driving it, and it is good only while the pool lives.
        m_backend = backend.get();
        m_pool = qv::IoWorkerPool::Create(1, 1, std::move(backend));
        ASSERT_NE(m_pool, nullptr);
    }
    void TearDown() override
    {
        // Tests that close the endpoint themselves set the member to null, so that it is not
        // closed again here.
        if (m_endpoint) {
            SocketEndpoint::Close(m_endpoint, const_cast<char*>("teardown"));
        }
        // The worker that recorded "context-freed" may still be on its way to the
        // context's release of the endpoint, which is what frees the endpoint and lets go
        // of the pool.
        EXPECT_TRUE(qvtest::waitFor([&] { return m_pool->UserCount() == 0; }))
            << "an endpoint or context leaked: " << m_pool->UserCount();
        // After a leak the pool is left alone, since something still uses it.
        if (m_pool->UserCount() == 0) {
            EXPECT_EQ(qv::IoWorkerPool::Destroy(m_pool), 0);
        }
        // This comes last because closing the endpoint above still reports through the recorder.
        g_recorder = nullptr;
    }

    // Overwrites m_endpoint, so an earlier endpoint must have been closed first. Port 80 needs no
    // privilege here, because the scripted backend binds nothing.
    SocketEndpoint* MakeEndpoint(std::int32_t mode, std::int32_t sendLimit = 8)
    {
        qv::SocketEndpointConfig config =
            Config(sendLimit, mode == qv::kSocketEndpointListen ? 80 : 0);
        EXPECT_EQ(SocketEndpoint::Create(&config, m_pool, mode, &m_endpoint), 0);
        return m_endpoint;
    }

    // A connected context of a connecting endpoint whose first receive is posted.
    SocketContext* Connected(std::int32_t sendLimit = 8)
    {
        MakeEndpoint(qv::kSocketEndpointConnect, sendLimit);
        SocketContext* context = nullptr;
        EXPECT_EQ(SocketContext::Create(m_endpoint, &context), 0);
        EXPECT_EQ(context->Start("127.0.0.1", 80), 0);
        int connect = m_backend->WaitFor(OpKind::Connect, 0);
        EXPECT_GE(connect, 0);
        m_backend->Complete(connect, 0, true);
        EXPECT_GE(m_backend->WaitFor(OpKind::Receive, 0), 0);
        // The events are read without waiting. That holds only if the connected callback runs
        // before the first receive is posted, and this line checks that order too.
        EXPECT_EQ(m_recorder.Events(),
                  std::vector<std::string>{"connected:1:127.0.0.1:80"});
        // From here on a test lists only the events it causes itself.
        m_recorder.Clear();
        return context;
    }

    // Queues each record in turn; each must be taken.
    static void SendEach(SocketContext* context, std::initializer_list<std::string_view> records)
    {
        for (const std::string_view record : records) {
            ASSERT_EQ(context->Send(record.data(), static_cast<std::int32_t>(record.size()), nullptr), 0)
                << record;
        }
    }

    void ExpectEvents(const std::vector<std::string>& expected)
    {
        // The result of the wait is not checked: after a timeout the comparison fails and prints
        // both lists, which says more.
        m_recorder.WaitCount(expected.size());
        EXPECT_EQ(m_recorder.Events(), expected);
        m_recorder.Clear();
    }

    Recorder m_recorder;
    ScriptedBackend* m_backend = nullptr;
    qv::IoWorkerPool* m_pool = nullptr;
    SocketEndpoint* m_endpoint = nullptr;
};

TEST_F(netcoreSocket, EndpointCreationRefusesBadConfigurations)
{
    // The pair marks the limit: 64 characters are refused as an argument, while 63 pass that check
    // and fail only later, at the bind.
    const std::string longAddress(64, '1');
    const std::string maxAddress(63, '1');
    // One configuration and the result of Create: 0 for made, 1 for a bad argument, 5 for a
    // listener that could not be bound.
    struct Case {
        std::string address;
        std::uint16_t port;
        std::int32_t receive;
        std::int32_t limit;
        std::int32_t mode;
        int expected;
    };
    const std::array<Case, 9> cases{{
        {"0.0.0.0", 0, 16, 16, qv::kSocketEndpointConnect, 0},
        {"0.0.0.0", 80, 16, 16, qv::kSocketEndpointListen, 0},
        {longAddress, 0, 16, 16, qv::kSocketEndpointConnect, 1},
        {"", 0, 16, 16, qv::kSocketEndpointConnect, 1},
        {"0.0.0.0", 0, 16, 16, qv::kSocketEndpointListen, 1},
        {"0.0.0.0", 0, 0, 16, qv::kSocketEndpointConnect, 1},
        {"0.0.0.0", 0, 16, -1, qv::kSocketEndpointConnect, 1},
        {"0.0.0.0", 0, 16, 16, 3, 1},
        // Not a numeric address: the listening socket cannot be bound.
        {maxAddress, 80, 16, 16, qv::kSocketEndpointListen, 5},
    }};
    // The backend's CreateListener always succeeds, so the 5 has to come from the address. That
    // row stands last because its event is read after the loop; a successful row behind it would
    // find the event in its own list.
    int failedListeners = 0;
    for (const Case& c : cases) {
        qv::SocketEndpointConfig config = Config(c.limit, c.port);
        // The configuration only points at the text, which the table keeps alive during Create.
        config.localAddress = c.address.c_str();
        config.receiveBufferSize = c.receive;
        SocketEndpoint* endpoint = nullptr;
        EXPECT_EQ(SocketEndpoint::Create(&config, m_pool, c.mode, &endpoint), c.expected)
            << "address '" << c.address << "' port " << c.port << " mode " << c.mode;
        if (endpoint) {
            // Nothing uses the endpoint yet, so closing it frees it and the argument comes back in
            // the event.
            EXPECT_EQ(SocketEndpoint::Close(endpoint, const_cast<char*>("made")), 0);
            ExpectEvents({"endpoint-freed:made"});
        } else if (c.expected == 5) {
            ++failedListeners;
        }
    }
    // A listener that failed after it was made freed itself without a close argument.
    EXPECT_EQ(failedListeners, 1);
    ExpectEvents({"endpoint-freed:null"});
    EXPECT_EQ(SocketEndpoint::Close(nullptr, nullptr), 1);
}

TEST_F(netcoreSocket, SendNeedsAConnectionThatIsNotDisconnecting)
{
    MakeEndpoint(qv::kSocketEndpointConnect);
    SocketContext* idle = nullptr;
    ASSERT_EQ(SocketContext::Create(m_endpoint, &idle), 0);
    // The arguments are judged before the state: the same unconnected context answers "not
    // connected" to a good record but "bad argument" to an empty or null one.
    EXPECT_EQ(idle->Send("abc", 3, nullptr), qv::kSocketNotConnected);
    EXPECT_EQ(idle->Send("abc", 0, nullptr), qv::kSocketBadArgument);
    EXPECT_EQ(idle->Send(nullptr, 3, nullptr), qv::kSocketBadArgument);
    EXPECT_EQ(idle->Start("127.0.0.1", 0), qv::kSocketBadArgument);
    EXPECT_EQ(idle->Start("localhost", 80), qv::kSocketBadArgument);  // numeric only
    EXPECT_EQ(idle->Close(), 0);
    ExpectEvents({"context-freed"});  // nothing under way: freed on the caller's thread
    EXPECT_EQ(m_backend->Count(OpKind::Send), 0);

    SocketEndpoint::Close(m_endpoint, const_cast<char*>("x"));
    ExpectEvents({"endpoint-freed:x"});
    // Cleared so that Connected can make a new endpoint and TearDown closes only that one. No
    // connect was started so far, so connect 0 is still the one Connected waits for.
    m_endpoint = nullptr;

    SocketContext* context = Connected();
    EXPECT_EQ(context->Disconnect(), 0);
    // Sending is refused as soon as Disconnect returns, although the receive is still pending and
    // no "disconnected" has been reported.
    EXPECT_EQ(context->Send("abc", 3, nullptr), qv::kSocketNotConnected);
    EXPECT_EQ(m_backend->Count(OpKind::Send), 0);
    // No send in flight: the disconnect closed the socket, and the receive's abort ends
    // the connection.
    int receive = m_backend->WaitFor(OpKind::Receive, 0);
    EXPECT_TRUE(m_backend->Closed(m_backend->Op(receive).socket));
    // Completing the receive as failed plays the part of the abort that follows a closed socket.
    m_backend->Complete(receive, 0, false);
    ExpectEvents({"disconnected"});
    // The connection is already over and nothing is pending, so this Close frees the context.
    context->Close();
    ExpectEvents({"context-freed"});
}

TEST_F(netcoreSocket, QueuedSendsGoOutTogetherInOrderUnderTheLimit)
{
    SocketContext* context = Connected(/*sendLimit=*/8);
    ASSERT_EQ(context->Send("abc", 3, nullptr), 0);
    int first = m_backend->WaitFor(OpKind::Send, 0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(m_backend->Op(first).slices, (std::vector<std::string>{"abc"}));
    // Queued while the first is in flight.
    ASSERT_NO_FATAL_FAILURE(SendEach(context, {"defg", "hi", "jklmnopqrstu"}));
    // A connection has one send under way at a time; later records wait for its completion.
    EXPECT_EQ(m_backend->Count(OpKind::Send), 1);

    // How many bytes one send moved, the records this finishes, and what the next send must carry.
    // An empty nextSlices means no further send.
    struct Step {
        std::uint32_t moved;
        std::vector<std::string> reported;
        std::vector<std::string> nextSlices;
    };
    // Follow the bytes under the limit of 8. After "abc", 4 + 2 + 2 go out. Of these 5 move: all
    // of "defg" and the "h", so the next send is "i" plus 7 letters of the last record. That one
    // moves completely, leaving 5 of its 12 letters. A record is reported when its last byte has
    // moved, so the long one appears once.
    const std::array<Step, 4> steps{{
        {3, {"sent:abc:1"}, {"defg", "hi", "jk"}},
        // A partial send: the next one resumes inside "hi".
        {5, {"sent:defg:1"}, {"i", "jklmnop"}},
        {8, {"sent:hi:1"}, {"qrstu"}},
        {5, {"sent:jklmnopqrstu:1"}, {}},
    }};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Step i completes send i, whose slices were checked in the step before.
        m_backend->Complete(m_backend->WaitFor(OpKind::Send, static_cast<int>(i)),
                            steps[i].moved, true);
        ExpectEvents(steps[i].reported);
        if (!steps[i].nextSlices.empty()) {
            int next = m_backend->WaitFor(OpKind::Send, static_cast<int>(i) + 1);
            ASSERT_GE(next, 0) << "step " << i;
            EXPECT_EQ(m_backend->Op(next).slices, steps[i].nextSlices) << "step " << i;
        }
    }
    // The initial send and three more: the final step left the queue empty and started nothing.
    EXPECT_EQ(m_backend->Count(OpKind::Send), 4);
    context->Close();
    m_backend->Complete(m_backend->WaitFor(OpKind::Receive, 0), 0, false);
    // The receive was the last thing holding the context, so its one completion brings both
    // events.
    ExpectEvents({"disconnected", "context-freed"});
}

TEST_F(netcoreSocket, DisconnectLetsTheSendInFlightFinishAndDropsTheQueue)
{
    SocketContext* context = Connected();
    // "one" finds nothing in flight and goes out alone; the other two are queued behind it.
    ASSERT_NO_FATAL_FAILURE(SendEach(context, {"one", "two", "three"}));
    int send = m_backend->WaitFor(OpKind::Send, 0);
    int receive = m_backend->WaitFor(OpKind::Receive, 0);
    const qv::IoSocketId socket = m_backend->Op(send).socket;
    EXPECT_EQ(context->Disconnect(), 0);
    EXPECT_FALSE(m_backend->Closed(socket)) << "closed under a send in flight";

    EXPECT_EQ(m_backend->Op(send).slices, (std::vector<std::string>{"one"}));
    m_backend->Complete(send, 3, true);
    ExpectEvents({"sent:one:1"});
    // The close follows the send's completion on a worker thread, so it may come a little after
    // the event and has to be waited for.
    EXPECT_TRUE(qvtest::waitFor([&] { return m_backend->Closed(socket); }));
    // "two" and "three" were never handed to the backend.
    EXPECT_EQ(m_backend->Count(OpKind::Send), 1);
    m_backend->Complete(receive, 0, false);
    // The dropped records are reported in queue order, once the receive has ended too and before
    // "disconnected".
    ExpectEvents({"sent:two:0", "sent:three:0", "disconnected"});
    context->Close();
    ExpectEvents({"context-freed"});
}

TEST_F(netcoreSocket, FailedSendWithQueuedRecordsReportsEachOnceAndLeavesTheSlotReusable)
{
    SocketContext* context = Connected();
    ASSERT_NO_FATAL_FAILURE(SendEach(context, {"a", "b", "c"}));
    int send = m_backend->WaitFor(OpKind::Send, 0);
    m_backend->Complete(send, 0, false);
    const qv::IoSocketId socket = m_backend->Op(send).socket;
    // A failed send closes the socket by itself, without a call to Disconnect.
    EXPECT_TRUE(qvtest::waitFor([&] { return m_backend->Closed(socket); }));
    // The refused record gets no event: its return value is the whole answer, and "d" is missing
    // from the list below.
    EXPECT_EQ(context->Send("d", 1, nullptr), qv::kSocketNotConnected);
    m_backend->Complete(m_backend->WaitFor(OpKind::Receive, 0), 0, false);
    // The failed record is held back with the queued ones and reported first, so the order of
    // sending is kept.
    ExpectEvents({"sent:a:0", "sent:b:0", "sent:c:0", "disconnected"});
    // The counts are read straight after the event, so they must already have dropped when
    // "disconnected" is reported.
    EXPECT_EQ(m_endpoint->ConnectedCount(), 0);
    EXPECT_EQ(m_endpoint->ActiveCount(), 0);

    // Idle again: a new connect on the same context.
    ASSERT_EQ(context->Start("127.0.0.1", 81), 0);
    // Operations of the first connection stay in the backend's list, so the second connect and the
    // second receive have number 1.
    m_backend->Complete(m_backend->WaitFor(OpKind::Connect, 1), 0, true);
    ExpectEvents({"connected:1:127.0.0.1:81"});
    context->Close();
    m_backend->Complete(m_backend->WaitFor(OpKind::Receive, 1), 0, false);
    ExpectEvents({"disconnected", "context-freed"});
}

// A connection receives into the endpoint's initial size until its owner asks for the
// full buffer; a new connection on the same slot starts small again. Sizes outside 0 to
// the full buffer are refused.
TEST_F(netcoreSocket, ReceiveBufferStartsSmallGrowsWhenAskedAndStartsSmallAgain)
{
    // The values just outside the allowed range, given the 64-byte buffer that Config sets.
    for (std::int32_t bad : {-1, 65}) {
        qv::SocketEndpointConfig config = Config(8);
        config.initialReceiveSize = bad;
        SocketEndpoint* endpoint = nullptr;
        EXPECT_EQ(SocketEndpoint::Create(&config, m_pool, qv::kSocketEndpointConnect, &endpoint),
                  qv::kSocketBadArgument) << bad;
    }
    qv::SocketEndpointConfig config = Config(8);
    // The size must be in the configuration before Create, so this test builds its endpoint and
    // connection without the fixture's helpers.
    config.initialReceiveSize = 16;
    ASSERT_EQ(SocketEndpoint::Create(&config, m_pool, qv::kSocketEndpointConnect, &m_endpoint), 0);
    SocketContext* context = nullptr;
    ASSERT_EQ(SocketContext::Create(m_endpoint, &context), 0);
    ASSERT_EQ(context->Start("127.0.0.1", 80), 0);
    m_backend->Complete(m_backend->WaitFor(OpKind::Connect, 0), 0, true);
    ExpectEvents({"connected:1:127.0.0.1:80"});
    int receive = m_backend->WaitFor(OpKind::Receive, 0);
    EXPECT_EQ(m_backend->Op(receive).length, 16u) << "before the owner asks";
    // Asked for while a receive is pending. That one keeps its 16 bytes, and the full size applies
    // from the next receive on.
    context->GrowReceiveBuffer();
    m_backend->Complete(receive, 3, true, "abc");
    ExpectEvents({"received:abc"});
    receive = m_backend->WaitFor(OpKind::Receive, 1);
    EXPECT_EQ(m_backend->Op(receive).length, 64u) << "after";
    m_backend->Complete(receive, 0, true);  // the peer closed
    ExpectEvents({"disconnected"});

    ASSERT_EQ(context->Start("127.0.0.1", 81), 0);
    m_backend->Complete(m_backend->WaitFor(OpKind::Connect, 1), 0, true);
    ExpectEvents({"connected:1:127.0.0.1:81"});
    receive = m_backend->WaitFor(OpKind::Receive, 2);
    // The earlier request to grow belonged to the old connection and must not carry over to this
    // one.
    EXPECT_EQ(m_backend->Op(receive).length, 16u) << "a new connection";
    context->Close();
    m_backend->Complete(receive, 0, false);
    ExpectEvents({"disconnected", "context-freed"});
}

TEST_F(netcoreSocket, CloseFreesTheContextOnlyWhenTheReceiveAbortArrives)
{
    SocketContext* context = Connected();
    int receive = m_backend->WaitFor(OpKind::Receive, 0);
    // Closes the socket at once, but the context has to stay: the pending receive still refers to
    // it.
    EXPECT_EQ(context->Close(), 0);
    EXPECT_EQ(context->Close(), 0);  // the receive still holds it: a no-op, not a crash
    EXPECT_TRUE(m_backend->Closed(m_backend->Op(receive).socket));
    EXPECT_EQ(SocketEndpoint::Close(m_endpoint, const_cast<char*>("late")), 0);
    // Also accepted with 0, but the first argument stands, as the "late" in the last event shows.
    // The endpoint is still there to be called because its context holds it.
    EXPECT_EQ(SocketEndpoint::Close(m_endpoint, const_cast<char*>("ignored")), 0);
    m_endpoint = nullptr;
    EXPECT_TRUE(m_recorder.Events().empty()) << "freed before the receive finished";
    m_backend->Complete(receive, 0, false);
    // The context goes before the endpoint, since it is the context's release that lets the
    // endpoint go.
    ExpectEvents({"disconnected", "context-freed", "endpoint-freed:late"});
}

TEST_F(netcoreSocket, RefusedConnectLeavesTheContextIdleAndReusable)
{
    MakeEndpoint(qv::kSocketEndpointConnect);
    SocketContext* context = nullptr;
    ASSERT_EQ(SocketContext::Create(m_endpoint, &context), 0);
    ASSERT_EQ(context->Start("127.0.0.1", 80), 0);
    // A context handles one connection attempt at a time, and the refused call leaves the first
    // attempt undisturbed.
    EXPECT_EQ(context->Start("127.0.0.1", 80), qv::kSocketBindFailed);  // still pending
    // An attempt counts as active from its start, before anything is connected.
    EXPECT_EQ(m_endpoint->ActiveCount(), 1);
    m_backend->Complete(m_backend->WaitFor(OpKind::Connect, 0), 0, false);
    ExpectEvents({"connected:0:127.0.0.1:80"});
    EXPECT_EQ(m_endpoint->ActiveCount(), 0);
    ASSERT_EQ(context->Start("127.0.0.1", 82), 0);
    EXPECT_GE(m_backend->WaitFor(OpKind::Connect, 1), 0);
    context->Close();
    m_backend->Complete(m_backend->WaitFor(OpKind::Connect, 1), 0, false);
    // The pending attempt still reports its failure before the context is freed. There is no
    // "disconnected", because no connection was ever made.
    ExpectEvents({"connected:0:127.0.0.1:82", "context-freed"});
}

TEST_F(netcoreSocket, AcceptReportsThePeerAndEndsOnOrderlyShutdown)
{
    MakeEndpoint(qv::kSocketEndpointListen);
    SocketContext* context = nullptr;
    ASSERT_EQ(SocketContext::Create(m_endpoint, &context), 0);
    // On a listening endpoint Start begins an accept and takes no address or port; the peer's come
    // with the completion.
    ASSERT_EQ(context->Start(nullptr, 0), 0);
    EXPECT_EQ(m_endpoint->ActiveCount(), 1);
    EXPECT_EQ(m_endpoint->ConnectedCount(), 0);  // an accept is pending
    m_backend->Complete(m_backend->WaitFor(OpKind::Accept, 0), 0, true);
    // Once the receive is posted the connection is fully set up, so the connected count can be
    // checked below.
    int receive = m_backend->WaitFor(OpKind::Receive, 0);
    ExpectEvents({"connected:1:127.0.0.5:4242"});
    EXPECT_EQ(m_endpoint->ConnectedCount(), 1);

    m_backend->Complete(receive, 5, true, "hello");
    ExpectEvents({"received:hello"});
    // A 0-byte success is the peer's orderly shutdown.
    m_backend->Complete(m_backend->WaitFor(OpKind::Receive, 1), 0, true);
    ExpectEvents({"disconnected"});
    EXPECT_EQ(m_endpoint->ActiveCount(), 0);
    EXPECT_EQ(m_endpoint->ConnectedCount(), 0);
    // The one that brought "hello" and the one that ended the connection; no third receive follows
    // a shutdown.
    EXPECT_EQ(m_backend->Count(OpKind::Receive), 2);

    ASSERT_EQ(context->Start(nullptr, 0), 0);
    context->Close();
    m_backend->Complete(m_backend->WaitFor(OpKind::Accept, 1), 0, false);
    // An accept that never completed has no peer, so the callback gets a null address and port 0.
    ExpectEvents({"connected:0:-:0", "context-freed"});
}

}  // namespace
