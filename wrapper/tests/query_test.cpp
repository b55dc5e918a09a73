// The wrapper's query object against the older update server fixture on loopback: the
// request frames (checked by protoc's raw decoder), the answers, and every way an
// exchange can fail, each ending with a result rather than a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/older_update_server.h"
#include "tests/support/test_support.h"
#include "wrapper/game_info_query.h"

using namespace qv::wrapper;
using qvtest::FakeUpdateServer;
using qvtest::OlderUpdateServer;

namespace {

// The distance between answer and receive keeps two failures apart: a silent server has to run
// into the 3000 ms answer limit (kQueryAnswerTimeout), while a frame that starts and then stalls
// has to end as kQueryBroken. Moving the two limits close together would blur which of them ended
// a request.
QueryLimits ShortLimits() {
    QueryLimits limits;
    limits.connect = std::chrono::seconds(5);
    limits.answer = std::chrono::milliseconds(3000);  // well past the rest-of-frame limit
    limits.send = std::chrono::seconds(5);
    limits.receive = std::chrono::milliseconds(100);
    return limits;
}

// Takes the protobuf body alone, so a caller holding a whole frame strips its four header bytes
// first. Raw decoding needs no schema, and the text shows field numbers instead of names. The exit
// code is checked with EXPECT because gtest's ASSERT macros need a function that returns void.
std::string DecodeRaw(const std::string& body) {
    const auto r = qvtest::runCommand({"protoc", "--decode_raw"}, body);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// A query record that asks about gameId.
template <class Record>
std::shared_ptr<Record> RecordFor(const std::string& gameId) {
    auto record = std::make_shared<Record>();
    record->m_gameId = gameId;
    return record;
}

// Ties the process-wide query to a scope: the destructor closes it even when an ASSERT returns
// early, since a query left open would make the next Open fail. Declare it after the server so
// that it closes before the server is destroyed. The result of Open is kept in opened because a
// constructor cannot use ASSERT.
struct Session {
    explicit Session(OlderUpdateServer& server, const std::atomic<int>* stop = nullptr) {
        opened = GetGameInfo::Open("127.0.0.1", server.port(), stop, ShortLimits());
    }
    ~Session() { GetGameInfo::Close(); }
    int opened;
};

}  // namespace

TEST(WrapperQuery, RequestFramesAreGolden) {
    std::string frame;
    ASSERT_EQ(GetGameInfo::BuildRequestFrame(kWrapperGameInfoType, "Varneth", frame), kQueryOk);
    // Length and type are 16-bit little-endian, and the length counts the header: 4 header bytes,
    // tag 0x0A (field 1, length-delimited), size 7 and 7 letters make 13. The explicit 13 matters,
    // as a plain C string would end at the first zero byte.
    EXPECT_EQ(frame, std::string("\x0D\x00\x03\x00\x0A\x07Varneth", 13));
    EXPECT_EQ(DecodeRaw(frame.substr(4)), "1: \"Varneth\"\n");

    ASSERT_EQ(GetGameInfo::BuildRequestFrame(kWrapperVersionInfoType, "G1", frame), kQueryOk);
    // The same layout for a version request: type 5, and 4 + 2 + 2 = 8 bytes.
    EXPECT_EQ(frame, std::string("\x08\x00\x05\x00\x0A\x02G1", 8));

    // 50 bytes fit; 51 are refused whole, never cut.
    EXPECT_EQ(GetGameInfo::BuildRequestFrame(kWrapperGameInfoType, std::string(50, 'a'), frame), kQueryOk);
    EXPECT_EQ(frame.size(), 4u + 2u + 50u);
    EXPECT_EQ(GetGameInfo::BuildRequestFrame(kWrapperGameInfoType, std::string(51, 'a'), frame),
              kQueryTooLarge);
}

TEST(WrapperQuery, AsksForGameAndVersionInformation) {
    OlderUpdateServer server;
    ASSERT_TRUE(server.listening());
    qvtest::OlderGameInfo game;
    game.gameId = "Varneth";
    game.repositoryAddress = "repo.example:8080";
    game.updateServerAddress2 = "second.example";
    server.setGameInfo(game);
    server.setVersionInfo({"Varneth", 7, 2, 3});

    Session session(server);
    ASSERT_EQ(session.opened, kQueryOk);
    auto gameInfo = RecordFor<GameInfoResult>("Varneth");
    ASSERT_EQ(GetGameInfo::RequestGameInfo(gameInfo), kQueryOk);
    EXPECT_EQ(gameInfo->m_result, 0);
    EXPECT_EQ(gameInfo->m_repositoryServerAddress, "repo.example:8080");
    EXPECT_EQ(gameInfo->m_updateServerAddress2, "second.example");
    // The test sets neither this name nor the method code below; both expected values rest on the
    // fixture's defaults.
    EXPECT_EQ(gameInfo->m_exeFileName, "game.bin");
    EXPECT_EQ(gameInfo->m_updateMethodCode, 5u);

    auto version = RecordFor<VersionInfoResult>("Varneth");
    ASSERT_EQ(GetGameInfo::RequestVersionInfo(version), kQueryOk);
    EXPECT_EQ(version->m_globalVersion, 7u);
    EXPECT_EQ(version->m_currentSeparateStepNo, 2u);
    EXPECT_EQ(version->m_totalSeparateCount, 3u);

    // Looks at what reached the server: the requests arrive in call order, with types 3 and 5, and
    // each recorded body is already without its frame header.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, 3);
    EXPECT_EQ(requests[1].type, 5);
    EXPECT_EQ(DecodeRaw(requests[1].body), "1: \"Varneth\"\n");
}

TEST(WrapperQuery, ServerErrorCodeIsAnAnswerAndLongTextsAreCut) {
    OlderUpdateServer server;
    qvtest::OlderGameInfo answered;
    answered.gameId = "G";
    server.setBody(OlderUpdateServer::kGameInfo, OlderUpdateServer::EncodeGameInfo(answered), 5);
    qvtest::OlderVersionInfo v{"G", 1, 0, 0};
    server.setVersionInfo(v);
    Session session(server);
    ASSERT_EQ(session.opened, kQueryOk);
    auto gameInfo = RecordFor<GameInfoResult>("G");
    // Two results are kept apart here: the return value says whether the exchange worked, and
    // m_result carries the server's own code, here the 5 given to setBody.
    ASSERT_EQ(GetGameInfo::RequestGameInfo(gameInfo), kQueryOk);
    EXPECT_EQ(gameInfo->m_result, 5);
    EXPECT_TRUE(gameInfo->m_repositoryServerAddress.empty());

    // A 60-character address keeps 50; a Korean name is cut between characters.
    qvtest::OlderGameInfo game;
    game.repositoryAddress = std::string(60, 'r');
    // Each Korean syllable takes three bytes in UTF-8 but one UTF-16 unit. The limit of 50 counts
    // units, so 49 + 1 keeps the first syllable whole, 52 bytes in all; a cut at 50 bytes would
    // split it.
    game.updateServerAddress2 = std::string(49, 'x') + "\xEA\xB0\x80\xEA\xB0\x80";  // 49 + 2 units
    server.setGameInfo(game);
    // The same record is used again, so the successful answer also has to replace the 5 left in
    // m_result.
    ASSERT_EQ(GetGameInfo::RequestGameInfo(gameInfo), kQueryOk);
    EXPECT_EQ(gameInfo->m_result, 0);
    EXPECT_EQ(gameInfo->m_repositoryServerAddress, std::string(50, 'r'));
    EXPECT_EQ(gameInfo->m_updateServerAddress2, std::string(49, 'x') + "\xEA\xB0\x80");
}

// Each misbehaviour of the server ends the request with a result, never a hang.
TEST(WrapperQuery, BrokenAnswersEndTheRequest) {
    struct Case {
        const char* name;
        FakeUpdateServer::Reply reply;
        int expected;
    };
    // With close left false the server keeps the connection open after its bytes, so a partial
    // frame can end only through the client's own limit.
    auto raw = [](std::string bytes, bool close = false) {
        FakeUpdateServer::Reply r;
        r.behaviour = FakeUpdateServer::Behaviour::Raw;
        r.raw = std::move(bytes);
        r.closeAfter = close;
        return r;
    };
    auto behaviour = [](FakeUpdateServer::Behaviour b) {
        FakeUpdateServer::Reply r;
        r.behaviour = b;
        return r;
    };
    // Every byte has its continuation bit set, so the first protobuf tag never ends and the body
    // cannot be parsed.
    FakeUpdateServer::Reply badBody;
    badBody.body = std::string("\xFF\xFF\xFF", 3);
    // The raw frames start with a little-endian length: 28 23 announces 0x2328 = 9000 bytes though
    // 8 are sent, and 20 00 announces 32 though 6 are sent. The last one is complete at 8 bytes
    // and is wrong only in its type, 4.
    const Case cases[] = {
        {"undecodable body", badBody, kQueryBroken},
        {"dropped connection", behaviour(FakeUpdateServer::Behaviour::Disconnect), kQueryBroken},
        {"silence", behaviour(FakeUpdateServer::Behaviour::Silence), kQueryAnswerTimeout},
        {"length under the header", behaviour(FakeUpdateServer::Behaviour::Garbage), kQueryBroken},
        {"six-byte frame", behaviour(FakeUpdateServer::Behaviour::ShortFrame), kQueryBroken},
        {"frame over the buffer", raw(std::string("\x28\x23\x03\x00\x00\x00\x00\x00", 8)), kQueryBroken},
        {"closed mid-frame", raw(std::string("\x20\x00\x03\x00\x00\x00", 6), true), kQueryBroken},
        {"frame never completed", raw(std::string("\x20\x00\x03\x00\x00\x00", 6)), kQueryBroken},
        {"kind never asked for", raw(std::string("\x08\x00\x04\x00\x00\x00\x00\x00", 8)), kQueryBroken},
    };
    // A broken connection cannot carry another request, so each case gets its own server and
    // session, and c.name tells the failures apart.
    for (const Case& c : cases) {
        OlderUpdateServer server;
        server.setReply(OlderUpdateServer::kGameInfo, c.reply);
        Session session(server);
        ASSERT_EQ(session.opened, kQueryOk) << c.name;
        auto record = RecordFor<GameInfoResult>("G");
        EXPECT_EQ(GetGameInfo::RequestGameInfo(record), c.expected) << c.name;
        if (c.expected == kQueryBroken) {
            // The connection is over: the next request is refused before it is sent.
            EXPECT_EQ(GetGameInfo::RequestVersionInfo(std::make_shared<VersionInfoResult>()),
                      kQueryNotReady)
                << c.name;
        }
    }
}

TEST(WrapperQuery, FrameInPiecesIsAssembled) {
    OlderUpdateServer server;
    FakeUpdateServer::Reply reply;
    reply.body = OlderUpdateServer::EncodeVersionInfo({"G", 4, 1, 0});
    // No three-byte piece can hold the four-byte header, so the header has to be put together from
    // several reads as well as the body.
    reply.chunkSize = 3;
    server.setReply(OlderUpdateServer::kVersionInfo, reply);
    QueryLimits limits = ShortLimits();
    // Generous limits keep a slow machine from turning the gaps between pieces into a timeout.
    // Session always uses ShortLimits, so this test opens and closes the query itself.
    limits.receive = std::chrono::seconds(30);
    limits.answer = std::chrono::seconds(30);
    ASSERT_EQ(GetGameInfo::Open("127.0.0.1", server.port(), nullptr, limits), kQueryOk);
    auto record = RecordFor<VersionInfoResult>("G");
    ASSERT_EQ(GetGameInfo::RequestVersionInfo(record), kQueryOk);
    EXPECT_EQ(record->m_globalVersion, 4u);
    GetGameInfo::Close();
}

TEST(WrapperQuery, StopEndsAWaitForAnAnswer) {
    OlderUpdateServer server;
    FakeUpdateServer::Reply reply;
    reply.hold = true;  // the answer would come only when released
    server.setReply(OlderUpdateServer::kGameInfo, reply);
    std::atomic<int> stop{0};
    QueryLimits limits = ShortLimits();
    // Far longer than the test should run, so the stop flag is what has to end the wait.
    limits.answer = std::chrono::minutes(10);
    ASSERT_EQ(GetGameInfo::Open("127.0.0.1", server.port(), &stop, limits), kQueryOk);
    // The flag is raised only once the server has counted the request, which puts the stop inside
    // the wait for the answer and not before the sending.
    std::thread stopper([&] {
        qvtest::waitFor([&] { return server.requestCount() == 1; });
        stop.store(1);
    });
    auto record = RecordFor<GameInfoResult>("G");
    EXPECT_EQ(GetGameInfo::RequestGameInfo(record), kQueryStopped);
    // Joined before stop and server go out of scope, because the thread uses both by reference.
    stopper.join();
    GetGameInfo::Close();
    // Released only after the result was checked, so the held answer cannot be what ended the
    // request.
    server.releaseHeld();
}

TEST(WrapperQuery, OpenFailures) {
    // Nothing listens on the port: the connection fails.
    const uint16_t port = qvtest::freeLoopbackPort();
    EXPECT_EQ(GetGameInfo::Open("127.0.0.1", port, nullptr, ShortLimits()), kQueryBroken);
    // A failed Open leaves nothing to close, which Close reports as kQueryFailed.
    EXPECT_EQ(GetGameInfo::Close(), kQueryFailed);

    // One query object per process.
    OlderUpdateServer server;
    // The port and path inside the address text do not count: the connection goes to the port
    // argument, where the fixture listens.
    ASSERT_EQ(GetGameInfo::Open("127.0.0.1:99/path", server.port(), nullptr, ShortLimits()), kQueryOk);
    EXPECT_EQ(GetGameInfo::Open("127.0.0.1", server.port(), nullptr, ShortLimits()), kQueryFailed);
    // The refused second Open leaves the first query in place, so a null record is reported as
    // kQueryNoRecord. After Close the same kind of request gives kQueryFailed, unlike the
    // kQueryNotReady of a query whose connection broke.
    EXPECT_EQ(GetGameInfo::RequestGameInfo(nullptr), kQueryNoRecord);
    EXPECT_EQ(GetGameInfo::Close(), kQueryOk);
    EXPECT_EQ(GetGameInfo::RequestGameInfo(std::make_shared<GameInfoResult>()), kQueryFailed);

    // A name that is no host at all.
    EXPECT_EQ(GetGameInfo::Open("", server.port(), nullptr, ShortLimits()), kQueryFailed);
}
