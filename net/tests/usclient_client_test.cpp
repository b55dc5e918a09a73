// The update-server client against the fake update server on loopback: every request
// kind end to end, every answer state, server result codes, time-outs, connects that fail
// or hang, the tried-address text, and the launcher's session on top.
#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"
#include "common/protocol/update_server_framing.h"
#include "net/update_client.h"
#include "net/update_client_context.h"
#include "net/update_server_session.h"
#include "platform/clock.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

namespace {

namespace an = UpdateServerToZelmarLauncher;
using qv::UpdateClient;
using qv::UpdateClientContext;
using qvtest::FakeUpdateServer;
using Behaviour = FakeUpdateServer::Behaviour;

// Owns one record for the length of a scope. A new record reports a count of 0, which stands for
// its creator alone. AddRef adds a further holder, and a Release at 0 frees the record. Don't copy
// a RecordRef: each destructor calls Release, so a copy would give up the same creator's hold
// twice.
template <class Record>
struct RecordRef {
    RecordRef() : p(new Record()) {}
    // Gives up only the test's own hold. After a time-out the client may still hold the record
    // (count 1); this call then lowers the count to 0, and the client's later Release frees it.
    ~RecordRef() { p->Release(); }
    Record* operator->() const { return p; }
    Record* get() const { return p; }
    Record* p;
};

// A created client, connected to the fake server when connect() is called.
class ClientTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body but still run TearDown, so TearDown
    // has to cope with a context that never got a client.
    void SetUp() override
    {
        ASSERT_TRUE(server.listening());
        ASSERT_EQ(qv::UpdateClientCreate(&context), 0);
    }
    // Ends the connection, then the client, then the server, so no client is left talking to a
    // stopped server. The results are ignored because a test may already have disconnected or
    // destroyed the client itself, in which case Disconnect returns 3.
    void TearDown() override
    {
        qv::UpdateClientDisconnect(&context);
        qv::UpdateClientDestroy(&context);
        server.stop();
    }
    // Returns the client's code, 0 when connected. Inside the fixture's tests an unqualified
    // connect() means this member and not the socket call; FullBacklog stands outside the fixture
    // and gets the socket call.
    int connect() { return qv::UpdateClientConnect(server.endpoint().c_str(), &context); }
    UpdateClient* client() { return context.m_client; }
    // The connection has ended on the client's side.
    bool idle() { return client()->GetConnectionState() == UpdateClient::ConnectionIdle; }

    // Declared before the context, so it is destroyed after it.
    FakeUpdateServer server;
    UpdateClientContext context;
};

using usclient_client = ClientTest;

// One request of the kind with game id "g" (company id 0), its record released after.
template <class Record>
int runWith(UpdateClientContext& context, int (*request)(UpdateClientContext*, Record*))
{
    // The reference lives until the request has returned. If the client keeps its hold after an
    // unusable answer, the record outlives this function and goes when the client releases it.
    RecordRef<Record> record;
    // The requires expression depends on the template parameter, so for a record without SetGameId
    // it is false and the call is dropped instead of failing to compile. That lets the company
    // info and game list records share this helper.
    if constexpr (requires { record->SetGameId("g"); }) record->SetGameId("g");
    return request(&context, record.get());
}

// Maps a wire type number to its request function; the record type is deduced from the function's
// signature. The numbering is the one the server sees, as the test that sends all ten kinds in
// order checks. A number outside 0 to 8 ends up as the level update request, so callers must keep
// within the known kinds.
int requestOfKind(UpdateClientContext& context, int type)
{
    switch (type) {
    case 0: return runWith(context, qv::UpdateClientRequestCompanyInfo);
    case 1: return runWith(context, qv::UpdateClientRequestServiceInfo_GameList);
    case 2: return runWith(context, qv::UpdateClientRequestGameInfo_Launch);
    case 3: return runWith(context, qv::UpdateClientRequestGameInfo_Update);
    case 4: return runWith(context, qv::UpdateClientRequestGameInfo_ExeEnable);
    case 5: return runWith(context, qv::UpdateClientRequestServiceInfo_Display);
    case 6: return runWith(context, qv::UpdateClientRequestVersionInfo_Release);
    case 7: return runWith(context, qv::UpdateClientRequestVersionInfo_Forward);
    case 8: return runWith(context, qv::UpdateClientRequestGameInfo_Language);
    default: return runWith(context, qv::UpdateClientRequestGameInfo_LevelUpdate);
    }
}

// Decodes a body with protoc, independently of the code that encoded it. The message name is given
// without its package. A failure comes back as text starting with "protoc failed", so the caller's
// comparison fails and prints protoc's own error.
std::string protocDecode(const std::string& message, const std::string& body)
{
    auto r = qvtest::runCommand({"protoc", std::string("--proto_path=") + QV_PROTO_DIR,
                                 "--decode=ZelmarLauncherToUpdateServer." + message,
                                 "ZelmarLauncherToUpdateServer.proto"},
                                body);
    // A non-zero exit code includes the case where protoc cannot parse the body, so malformed
    // bytes never look like an empty message.
    return r.exitCode == 0 ? r.out : "protoc failed: " + r.err;
}

// Walks the count through 0, 1, 0 and then the freeing release. The record is still read after the
// first Release, which is valid only because the creator's hold remains.
TEST(usclient_records, ReferenceCountsFreeOnTheLastRelease)
{
    auto* record = new qv::ServiceInfo_GameListResult();
    EXPECT_EQ(record->RefCount(), 0);
    record->AddRef();  // a second holder, as the client while a request is out
    record->mGameId = {"a", "b", "c"};
    record->Release();
    EXPECT_EQ(record->RefCount(), 0);
    EXPECT_EQ(record->mGameId.size(), 3u);
    record->Release();  // frees the list and its texts (the leak checker watches)

    auto* launch = new qv::GameInfo_LaunchResult();
    // An empty id is a value, distinct from no id at all: the optional is set and holds "". The
    // difference matters on requests, since an unset id is refused with 6 while an empty one is
    // sent.
    launch->SetGameId("");
    ASSERT_TRUE(launch->mGameId.has_value());
    EXPECT_EQ(*launch->mGameId, "");
    // The view is five bytes long with a NUL at index 2. The id is cut there, so "ab" is stored
    // and "cd" is lost, although the view's length says otherwise.
    launch->SetGameId(std::string_view("ab\0cd", 5));
    EXPECT_EQ(*launch->mGameId, "ab");
    EXPECT_FALSE(launch->mGameName.has_value());
    launch->Release();
}

// The reading of one answer frame into its record, which the worker runs for the pending
// request; the frames the parser can never deliver (longer than 16 bits can say) included.
TEST(usclient_records, AnswerFrameFillsItsRecordOrSaysWhyNot)
{
    // Builds a whole answer frame: an 8-byte header with length, type and result code, then the
    // body. The EXPECT catches an encoder that refuses the input, which would otherwise leave an
    // empty frame and a misleading failure further on.
    auto frame = [](std::int32_t code, const std::string& body) {
        std::string out;
        EXPECT_TRUE(qv::EncodeAnswerFrame(qv::kGameInfoUpdateType, code, body, out));
        return out;
    };
    an::GameInfo_UpdateAck answer;
    answer.set_mrepositoryserveraddress("http://repo/");
    answer.set_mtrackeraddress("tracker:29271");
    const std::string good = frame(0, answer.SerializeAsString());
    // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF next; 0x28 is a
    // plain "(". The repository address set earlier is still in the message, so this frame carries
    // one good text and one bad one.
    answer.set_mtrackeraddress("\xC3\x28");
    const std::string badText = frame(0, answer.SerializeAsString());
    // A well-formed body one byte past what the 16-bit length can frame.
    answer.set_mrepositoryserveraddress(std::string(65524, 'r'));
    answer.clear_mtrackeraddress();
    // The encoder cannot frame this body, so the header of an empty answer is joined to it by
    // hand. The body takes 1 key byte, 3 length bytes and 65524 of text, 65528 in all; with the 8
    // header bytes that makes 65536, one more than 16 bits can say.
    std::string tooLong = frame(0, "") + answer.SerializeAsString();
    ASSERT_EQ(tooLong.size(), qv::kMaxFrameSize + 1);

    // One frame with what the reader must return and leave in the record. The repository text
    // shows whether any body field was stored before the verdict.
    struct Case {
        const char* what;
        std::string frame;
        std::int32_t state;
        std::int32_t resultCode;
        qv::ResultText repository;
    };
    // The bytes 0x10 0x80 appear twice on purpose: a varint field's key, then a byte whose top bit
    // promises another that never comes. With code 5 the body is not parsed and the answer counts
    // as stored; with code 0 the same bytes are malformed. The bad-text row keeps the repository
    // address, so one unusable text does not undo the fields around it.
    const std::array<Case, 6> cases{{
        {"answer", good, UpdateClient::AnswerStored, 0, "http://repo/"},
        {"refused by the server, body unread", frame(5, "\x10\x80"), UpdateClient::AnswerStored, 5,
         std::nullopt},
        {"7 bytes", good.substr(0, 7), UpdateClient::AnswerMalformed, 0, std::nullopt},
        {"body ends inside a varint", frame(0, "\x10\x80"), UpdateClient::AnswerMalformed, 0,
         std::nullopt},
        {"required text not UTF-8", badText, UpdateClient::AnswerBadText, 0, "http://repo/"},
        {"longer than a frame", tooLong, UpdateClient::AnswerMalformed, 0, std::nullopt},
    }};
    for (const Case& c : cases) {
        // A fresh record for each case, so a field left over from an earlier frame cannot make a
        // later one pass.
        RecordRef<qv::GameInfo_UpdateResult> record;
        EXPECT_EQ(qv::ReadAnswerFrame(reinterpret_cast<const std::uint8_t*>(c.frame.data()),
                                      c.frame.size(), *record.get()),
                  c.state)
            << c.what;
        EXPECT_EQ(record->m_resultCode, c.resultCode) << c.what;
        EXPECT_EQ(record->mRepositoryServerAddress, c.repository) << c.what;
    }
}

// Answers are set for all ten kinds before connecting, then the kinds are requested one after
// another on a single connection. Checks come in two layers: the fields of each record against its
// answer, then the server's log for the number and order of the requests.
TEST_F(usclient_client, EveryRequestKindReachesTheServerAndFillsItsRecord)
{
    an::CompanyInfoAck company;
    company.set_mcompanyid(7);
    company.set_mcompanyname("Company \xC3\xA9");
    company.set_mlicenseversion(3);
    server.setAnswer(qv::kCompanyInfoType, company);

    an::ServiceInfo_GameListAck list;
    list.set_mcount(5);  // more than there are: only the entries count
    for (const char* id : {"g2", "g1", "g3"}) list.add_mgameid(id);
    server.setAnswer(qv::kServiceInfoGameListType, list);

    an::GameInfo_LaunchAck launch;
    launch.set_mgameid("ignored");
    launch.set_mexeargument("-arg");
    launch.set_mexefilename("game.exe");
    launch.set_mgamename("Game");
    launch.set_mupdatemethodcode(2);
    launch.set_mupdateserveraddress2("us.example:27600");
    // The six flags carry 1 to 6, so two flags stored in each other's place would show up in the
    // checks below.
    launch.set_mautoupdateflag(1);
    launch.set_mautoexeflag(2);
    launch.set_mautoseparateupdateflag(3);
    launch.set_mautoinstallflag(4);
    launch.set_mautoexitflag(5);
    launch.set_mhideflag(6);
    server.setAnswer(qv::kGameInfoLaunchType, launch);

    an::GameInfo_UpdateAck update;
    update.set_mrepositoryserveraddress("http://repo/");
    update.set_mtrackeraddress("tracker:29271");
    server.setAnswer(qv::kGameInfoUpdateType, update);

    an::GameInfo_ExeEnableAck enable;
    enable.set_mexeenableflag(1);
    server.setAnswer(qv::kGameInfoExeEnableType, enable);

    an::ServiceInfo_DisplayAck display;
    display.set_mskinname("skin");
    display.set_mpostpageurl("<post_page_url/>");
    display.set_mfulldownloadurl("http://full/");
    display.set_mfulldownloadtype(4);
    display.set_mfulldownloadsize("123456");
    display.set_mfulldownloadversion("1.2");
    display.set_mgamedisplaycode(9);
    server.setAnswer(qv::kServiceInfoDisplayType, display);

    an::VersionInfo_ReleaseAck release;
    release.set_mp2penableflag(2);
    release.set_mp2ppeercount(30);
    release.set_mglobalversion(12);
    release.set_mdownloadfileindex(1);
    release.set_mtotaldownloadfilecount(4);
    release.set_mmultiversionupdatemode(1);
    release.set_msequentialupdatethreshold(5);
    release.set_mdirectupdatethreshold(6);
    release.set_mfileinfohashvalue(std::string(40, 'a'));
    server.setAnswer(qv::kVersionInfoReleaseType, release);

    an::VersionInfo_ForwardAck forward;
    forward.set_mp2penableflag(1);
    forward.set_mp2ppeercount(10);
    forward.set_mforwardversion(13);
    forward.set_mforwardmultiversionupdatemode(2);
    forward.set_mforwardsequentialupdatethreshold(7);
    forward.set_mforwarddirectupdatethreshold(8);
    forward.set_mforwardfileinfohashvalue(std::string(40, 'B'));
    server.setAnswer(qv::kVersionInfoForwardType, forward);

    an::GameInfo_LanguageAck language;
    language.set_mgamelanguageargument("<arg/>");
    language.set_mgamelanguagepak("<pak/>");
    server.setAnswer(qv::kGameInfoLanguageType, language);

    an::GameInfo_LevelUpdateAck level;
    level.set_mgamelevelupdate("<levels/>");
    server.setAnswer(qv::kGameInfoLevelUpdateType, level);

    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(context.m_triedAddresses, "0100007f");

    RecordRef<qv::CompanyInfoResult> r0;
    r0->mCompanyId = 0;
    ASSERT_EQ(qv::UpdateClientRequestCompanyInfo(&context, r0.get()), 0);
    EXPECT_EQ(r0->m_resultCode, 0);
    EXPECT_EQ(r0->mCompanyName, "Company \xC3\xA9");
    EXPECT_EQ(r0->mLicenseVersion, 3u);

    RecordRef<qv::ServiceInfo_GameListResult> r1;
    // The largest 32-bit value, so an id narrowed or treated as signed on the way out has a chance
    // to show.
    r1->mCompanyId = 4294967295u;
    ASSERT_EQ(qv::UpdateClientRequestServiceInfo_GameList(&context, r1.get()), 0);
    EXPECT_EQ(r1->mGameId, (std::vector<std::string>{"g2", "g1", "g3"}));

    RecordRef<qv::GameInfo_LaunchResult> r2;
    r2->SetGameId("ab");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, r2.get()), 0);
    EXPECT_EQ(r2->mGameId, "ab");  // the answer's key is not copied
    EXPECT_EQ(r2->mUpdateMethodCode, 2u);
    EXPECT_EQ(r2->mGameName, "Game");
    EXPECT_EQ(r2->mExeFileName, "game.exe");
    EXPECT_EQ(r2->mExeArgument, "-arg");
    EXPECT_EQ(r2->mUpdateServerAddress2, "us.example:27600");
    EXPECT_EQ(r2->mAutoUpdateFlag, 1u);
    EXPECT_EQ(r2->mAutoExeFlag, 2u);
    EXPECT_EQ(r2->mAutoSeparateUpdateFlag, 3u);
    EXPECT_EQ(r2->mAutoInstallFlag, 4u);
    EXPECT_EQ(r2->mAutoExitFlag, 5u);
    EXPECT_EQ(r2->mHideFlag, 6u);

    RecordRef<qv::GameInfo_UpdateResult> r3;
    r3->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_Update(&context, r3.get()), 0);
    EXPECT_EQ(r3->mRepositoryServerAddress, "http://repo/");
    EXPECT_EQ(r3->mTrackerAddress, "tracker:29271");

    RecordRef<qv::GameInfo_ExeEnableResult> r4;
    r4->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, r4.get()), 0);
    EXPECT_EQ(r4->mExeEnableFlag, 1u);

    RecordRef<qv::ServiceInfo_DisplayResult> r5;
    r5->SetGameId("abc");
    r5->mCompanyId = 1;
    ASSERT_EQ(qv::UpdateClientRequestServiceInfo_Display(&context, r5.get()), 0);
    EXPECT_EQ(r5->mSkinName, "skin");
    EXPECT_EQ(r5->mPostPageUrl, "<post_page_url/>");
    EXPECT_EQ(r5->mFullDownloadUrl, "http://full/");
    EXPECT_EQ(r5->mFullDownloadType, 4u);
    EXPECT_EQ(r5->mFullDownloadSize, "123456");
    EXPECT_EQ(r5->mFullDownloadVersion, "1.2");
    EXPECT_EQ(r5->mGameDisplayCode, 9u);

    RecordRef<qv::VersionInfo_ReleaseResult> r6;
    r6->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestVersionInfo_Release(&context, r6.get()), 0);
    EXPECT_EQ(r6->mP2PEnableFlag, 2u);
    EXPECT_EQ(r6->mP2PPeerCount, 30u);
    EXPECT_EQ(r6->mGlobalVersion, 12u);
    EXPECT_EQ(r6->mDownloadFileIndex, 1u);
    EXPECT_EQ(r6->mTotalDownloadFileCount, 4u);
    EXPECT_EQ(r6->mMultiVersionUpdateMode, 1u);
    EXPECT_EQ(r6->mSequentialUpdateThreshold, 5u);
    EXPECT_EQ(r6->mDirectUpdateThreshold, 6u);
    EXPECT_EQ(r6->mFileInfoHashValue, std::string(40, 'a'));

    RecordRef<qv::VersionInfo_ForwardResult> r7;
    r7->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestVersionInfo_Forward(&context, r7.get()), 0);
    EXPECT_EQ(r7->mP2PEnableFlag, 1u);
    EXPECT_EQ(r7->mP2PPeerCount, 10u);
    EXPECT_EQ(r7->mForwardVersion, 13u);
    EXPECT_EQ(r7->mForwardMultiVersionUpdateMode, 2u);
    EXPECT_EQ(r7->mForwardSequentialUpdateThreshold, 7u);
    EXPECT_EQ(r7->mForwardDirectUpdateThreshold, 8u);
    EXPECT_EQ(r7->mForwardFileInfoHashValue, std::string(40, 'B'));

    RecordRef<qv::GameInfo_LanguageResult> r8;
    r8->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_Language(&context, r8.get()), 0);
    EXPECT_EQ(r8->mGameLanguageArgument, "<arg/>");
    EXPECT_EQ(r8->mGameLanguagePak, "<pak/>");

    RecordRef<qv::GameInfo_LevelUpdateResult> r9;
    r9->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_LevelUpdate(&context, r9.get()), 0);
    EXPECT_EQ(r9->mGameLevelUpdate, "<levels/>");

    // One connection carried all ten, each request exactly once, in order.
    EXPECT_EQ(server.acceptedConnections(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    const std::array<int, 10> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The log index equals the type number because the requests above were made in type order.
    // Inserting a request in between shifts the indices, and this array must follow.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(requests[i].type, order[i]) << i;
    // Every record was handed back by the client.
    EXPECT_EQ(r0->RefCount(), 0);
    // A count of 0 means the RecordRef is the only holder left: once a request has returned 0, the
    // client has already dropped its hold on the record.
    EXPECT_EQ(r9->RefCount(), 0);
}

// Checks the hand-over format from outside: protoc reads the bytes the server received. No answers
// are configured here, and the fake server's default reply is enough for the requests to return 0.
TEST_F(usclient_client, RequestBodiesOnTheWireDecodeWithProtoc)
{
    if (!qvtest::haveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
    ASSERT_EQ(connect(), 0);
    RecordRef<qv::GameInfo_LaunchResult> launch;
    launch->SetGameId("ab");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, launch.get()), 0);
    RecordRef<qv::ServiceInfo_DisplayResult> display;
    display->SetGameId("\xC3\xA9t\xC3\xA9");
    display->mCompanyId = 0;
    ASSERT_EQ(qv::UpdateClientRequestServiceInfo_Display(&context, display.get()), 0);
    RecordRef<qv::CompanyInfoResult> company;
    company->mCompanyId = 0;
    ASSERT_EQ(qv::UpdateClientRequestCompanyInfo(&context, company.get()), 0);
    RecordRef<qv::VersionInfo_ForwardResult> forward;
    forward->SetGameId("");
    ASSERT_EQ(qv::UpdateClientRequestVersionInfo_Forward(&context, forward.get()), 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Reading the frame: 08 00 is the length of the whole frame, little-endian and counting
    // itself; 02 00 is the type; 0A is the key of field 1 as a length-delimited value; 02 is its
    // length, then "ab". The literal is split before "ab" because a hex escape would otherwise
    // swallow those letters as digits.
    EXPECT_EQ(requests[0].frame, std::string("\x08\x00\x02\x00\x0A\x02" "ab", 8));

    struct Case {
        const char* message;
        // protoc prints bytes outside ASCII as octal escapes, so the é sent as C3 A9 is expected
        // as \303\251, with the backslashes doubled for C++.
        std::string expected;
    };
    // Zero and empty values are on the wire too, so protoc prints them.
    const std::array<Case, 4> cases = {{
        {"GameInfo_LaunchReq", "mGameId: \"ab\"\n"},
        {"ServiceInfo_DisplayReq", "mGameId: \"\\303\\251t\\303\\251\"\nmCompanyId: 0\n"},
        {"CompanyInfoReq", "mCompanyId: 0\n"},
        {"VersionInfo_ForwardReq", "mGameId: \"\"\n"},
    }};
    // The cases stand in the order in which the requests were made, as the index pairs each with
    // the server's log entry.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(protocDecode(cases[i].message, requests[i].body), cases[i].expected)
            << cases[i].message;
}

// Two results are kept apart here. The function's return value says whether a usable answer came,
// and m_resultCode says what the server decided. A refusal is therefore a return of 0 with a
// non-zero code in the record, and it does not cost the connection.
TEST_F(usclient_client, ServerResultCodeIsStoredAndTheConnectionStaysUsable)
{
    an::GameInfo_ExeEnableAck enable;
    enable.set_mexeenableflag(1);
    server.setAnswer(qv::kGameInfoExeEnableType, enable, 5);
    ASSERT_EQ(connect(), 0);

    RecordRef<qv::GameInfo_ExeEnableResult> refused;
    refused->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, refused.get()), 0);
    EXPECT_EQ(refused->m_resultCode, 5);
    EXPECT_EQ(refused->mExeEnableFlag, 0u) << "the body of a refusal is not read";
    EXPECT_EQ(client()->GetAnswerState(), UpdateClient::AnswerStored);

    // The result code is signed on the wire: -1 must come back as -1 and not as a large positive
    // number.
    server.setAnswer(qv::kGameInfoExeEnableType, enable, -1);
    RecordRef<qv::GameInfo_ExeEnableResult> negative;
    negative->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, negative.get()), 0);
    EXPECT_EQ(negative->m_resultCode, -1);

    server.setAnswer(qv::kGameInfoExeEnableType, enable, 0);
    RecordRef<qv::GameInfo_ExeEnableResult> granted;
    granted->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, granted.get()), 0);
    EXPECT_EQ(granted->m_resultCode, 0);
    EXPECT_EQ(granted->mExeEnableFlag, 1u);
    EXPECT_EQ(server.acceptedConnections(), 1);
}

// Frames a body for the Raw replies, which are sent as they stand. The type is not limited to the
// known kinds, which is how the unknown type 12 gets onto the wire.
std::string answerFrame(int type, int32_t result, const std::string& body)
{
    std::string frame;
    qv::EncodeAnswerFrame(static_cast<uint16_t>(type), result, body, frame);
    return frame;
}

// Each case needs its own connection, since an unusable answer makes the client close the one it
// came on. The loop follows a case to the end: return code 7, the answer state, a refused
// follow-up request, then the connection ending by itself.
TEST_F(usclient_client, UnusableAnswersGiveSevenAndCloseTheConnection)
{
    struct Case {
        const char* what;
        FakeUpdateServer::Reply reply;
        int answerState;
    };
    // Wraps exact bytes as a reply. The literals passed in carry explicit lengths because some
    // contain a NUL, at which a plain C string would end.
    auto raw = [](std::string bytes) {
        FakeUpdateServer::Reply r;
        r.behaviour = Behaviour::Raw;
        r.raw = std::move(bytes);
        return r;
    };
    FakeUpdateServer::Reply shortFrame;
    shortFrame.behaviour = Behaviour::ShortFrame;
    FakeUpdateServer::Reply garbage;
    garbage.behaviour = Behaviour::Garbage;
    FakeUpdateServer::Reply otherType;
    // A well-formed answer under the wrong type. It can be parsed, so the state is
    // AnswerUnexpected and not AnswerMalformed; the caller gets 7 either way.
    otherType.answerType = qv::kGameInfoUpdateType;

    // In the body cases, 0x10 0x80 is a varint cut short, and 0x52 0x05 "ab" is field 10 claiming
    // five bytes of which two are there. The two-byte frame has a length field that is right about
    // its size, yet there is no room for a type.
    const std::array<Case, 7> cases = {{
        {"frame of 6 bytes", shortFrame, UpdateClient::AnswerMalformed},
        {"frame of 2 bytes", raw(std::string("\x02\x00", 2)), UpdateClient::AnswerMalformed},
        {"length field 1", garbage, UpdateClient::AnswerMalformed},
        {"unknown type 12", raw(answerFrame(12, 0, "")), UpdateClient::AnswerMalformed},
        {"body ends inside a varint",
         raw(answerFrame(qv::kVersionInfoReleaseType, 0, std::string("\x10\x80", 2))),
         UpdateClient::AnswerMalformed},
        {"length runs past the body",
         raw(answerFrame(qv::kVersionInfoReleaseType, 0, std::string("\x52\x05" "ab", 4))),
         UpdateClient::AnswerMalformed},
        {"answer of another type", otherType, UpdateClient::AnswerUnexpected},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.setReply(qv::kVersionInfoReleaseType, c.reply);
        ASSERT_EQ(connect(), 0);
        // Held by a plain pointer because its count is checked after the connection has ended, and
        // the release follows that check.
        auto* record = new qv::VersionInfo_ReleaseResult();
        record->SetGameId("g");
        EXPECT_EQ(qv::UpdateClientRequestVersionInfo_Release(&context, record), 7);
        EXPECT_EQ(client()->GetAnswerState(), c.answerState);
        // The connection is being closed: a further request fails at once.
        RecordRef<qv::GameInfo_ExeEnableResult> next;
        next->SetGameId("g");
        // Taken after the bad answer, so an unchanged count later shows that the refused request
        // never reached the server.
        const size_t received = server.requestCount();
        const int rc = qv::UpdateClientRequestGameInfo_ExeEnable(&context, next.get());
        // Both codes are right because the close runs on another thread: the request may meet the
        // connection while it is closing or after it has gone.
        EXPECT_TRUE(rc == 6 || rc == 5) << rc << " (6 while closing, 5 once closed)";
        EXPECT_EQ(server.requestCount(), received);
        EXPECT_EQ(client()->GetAnswerState(), c.answerState) << "kept by the refused request";
        // The client closes on its own and gives the record back when the connection ends.
        EXPECT_TRUE(qvtest::waitFor([&] { return idle(); }));
        // The client's hold may last until the connection has ended, so the count is read only
        // after idle() came true.
        EXPECT_EQ(record->RefCount(), 0);
        record->Release();
        // Disconnecting after the client has already closed by itself still returns 0, so callers
        // need not check the state first.
        EXPECT_EQ(qv::UpdateClientDisconnect(&context), 0);
    }
}

TEST_F(usclient_client, RandomAnswerBodiesAreStoredOrRefusedNeverMisread)
{
    // Seeded random bodies behind valid headers, for every kind: each either parses (0)
    // or is malformed (7); nothing else, and the sanitizer build sees every byte read.
    int stored = 0, refused = 0;
    ASSERT_EQ(connect(), 0);
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        // The kind cycles with the seed, so a failure message's seed alone is enough to repeat the
        // case.
        const int type = static_cast<int>(seed % qv::kUpdateServerTypeCount);
        FakeUpdateServer::Reply reply;
        // Lengths follow seed * 7 % 90: seed 1 gives 7 bytes, seed 13 gives 91 % 90 = 1. Within 60
        // seeds the result stays between 1 and 89 and never reaches 0.
        reply.body = qvtest::randomBytes(static_cast<size_t>(seed * 7 % 90), seed);
        server.setReply(type, reply);
        const int rc = requestOfKind(context, type);
        ASSERT_TRUE(rc == 0 || rc == 7) << "seed " << seed << " type " << type << " rc " << rc;
        (rc == 0 ? stored : refused)++;
        if (rc == 7) {  // as every caller does after an unusable answer
            qv::UpdateClientDisconnect(&context);
            ASSERT_EQ(connect(), 0) << seed;
        }
    }
    // Both outcomes must occur. If all bodies parsed, or none did, the loop would have exercised
    // only one of the two paths.
    EXPECT_GT(stored, 0);
    EXPECT_GT(refused, 0);
}

// Three kinds of odd text: a required one that is not UTF-8 spoils the answer, an optional one
// becomes "none" while the request succeeds, and one with a NUL inside is cut there.
TEST_F(usclient_client, TextsThatAreNotUtf8)
{
    an::GameInfo_LaunchAck launch;
    launch.set_mgamename("Game");
    launch.set_mexefilename("game.exe");
    launch.set_mexeargument("\xC3\x28");  // not UTF-8, and a required text
    launch.set_mupdateserveraddress2("us");
    launch.set_mhideflag(1);
    server.setAnswer(qv::kGameInfoLaunchType, launch);

    an::VersionInfo_ReleaseAck release;
    release.set_mglobalversion(3);
    // These bytes would decode to U+D800, half of a surrogate pair, which UTF-8 does not allow
    // even though the byte pattern looks regular.
    release.set_mfileinfohashvalue("\xED\xA0\x80");  // an encoded surrogate; not required
    server.setAnswer(qv::kVersionInfoReleaseType, release);

    an::GameInfo_UpdateAck update;
    // The length 17 is 12 bytes of address, the NUL and the 4 bytes of "junk", so the tail really
    // is sent.
    update.set_mrepositoryserveraddress(std::string("http://repo/\0junk", 17));
    update.set_mtrackeraddress("");
    server.setAnswer(qv::kGameInfoUpdateType, update);

    ASSERT_EQ(connect(), 0);
    // The two requests that succeed come first. The launch request ends in 7 and closes the
    // connection, after which nothing more could be sent on it.
    RecordRef<qv::VersionInfo_ReleaseResult> version;
    version->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestVersionInfo_Release(&context, version.get()), 0);
    EXPECT_EQ(version->mGlobalVersion, 3u);
    EXPECT_FALSE(version->mFileInfoHashValue.has_value());

    RecordRef<qv::GameInfo_UpdateResult> addresses;
    addresses->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_Update(&context, addresses.get()), 0);
    EXPECT_EQ(addresses->mRepositoryServerAddress, "http://repo/") << "cut at the NUL";
    EXPECT_EQ(addresses->mTrackerAddress, "") << "empty is a text, not none";

    RecordRef<qv::GameInfo_LaunchResult> record;
    record->SetGameId("g");
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, record.get()), 7);
    EXPECT_EQ(client()->GetAnswerState(), UpdateClient::AnswerBadText);
    EXPECT_FALSE(record->mExeArgument.has_value());
    EXPECT_EQ(record->mGameName, "Game") << "the other fields are filled all the same";
    EXPECT_EQ(record->mHideFlag, 1u);
    EXPECT_TRUE(qvtest::waitFor([&] { return idle(); }));
}

// 0xFF can occur nowhere in UTF-8. Reading stops at that entry: "one" was already stored and
// stays, and "three" is not reached although it is valid. After a 7 the list may therefore be a
// partial one.
TEST_F(usclient_client, GameListStopsAtTheFirstIdThatIsNotUtf8)
{
    an::ServiceInfo_GameListAck list;
    for (const char* id : {"one", "\xFF", "three"}) list.add_mgameid(id);
    server.setAnswer(qv::kServiceInfoGameListType, list);
    ASSERT_EQ(connect(), 0);
    RecordRef<qv::ServiceInfo_GameListResult> record;
    EXPECT_EQ(qv::UpdateClientRequestServiceInfo_GameList(&context, record.get()), 7);
    EXPECT_EQ(client()->GetAnswerState(), UpdateClient::AnswerBadText);
    EXPECT_EQ(record->mGameId, std::vector<std::string>{"one"});
}

TEST_F(usclient_client, AnswerSplitOverManyReceivesIsHandledOnce)
{
    an::GameInfo_LevelUpdateAck level;
    level.set_mgamelevelupdate(std::string(5000, 'L'));  // more than one receive buffer
    FakeUpdateServer::Reply reply;
    reply.body = level.SerializeAsString();
    reply.chunkSize = 3;
    server.setReply(qv::kGameInfoLevelUpdateType, reply);
    FakeUpdateServer::Reply small;
    an::GameInfo_ExeEnableAck enable;
    enable.set_mexeenableflag(1);
    small.body = enable.SerializeAsString();
    // One byte at a time, so even the header arrives in pieces and the client has to gather it
    // before it knows the frame's length.
    small.chunkSize = 1;
    server.setReply(qv::kGameInfoExeEnableType, small);
    ASSERT_EQ(connect(), 0);

    RecordRef<qv::GameInfo_ExeEnableResult> byBytes;
    byBytes->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, byBytes.get()), 0);
    EXPECT_EQ(byBytes->mExeEnableFlag, 1u);

    // The frame is 5011 bytes: 8 of header, 1 key byte, 2 length bytes and 5000 of text. Pieces of
    // 1000 therefore end in the middle of the text.
    reply.chunkSize = 1000;
    server.setReply(qv::kGameInfoLevelUpdateType, reply);
    RecordRef<qv::GameInfo_LevelUpdateResult> big;
    big->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_LevelUpdate(&context, big.get()), 0);
    EXPECT_EQ(big->mGameLevelUpdate, std::string(5000, 'L'));

    // The largest frame the 16-bit length allows: key, 3-byte length and 65523 bytes.
    level.set_mgamelevelupdate(std::string(65523, 'M'));
    // 1 + 3 + 65523 = 65527 bytes of body, which with the 8-byte header fills the 65535 bytes the
    // length field can express. One more byte of text could not be framed.
    ASSERT_EQ(level.ByteSizeLong(), qv::kMaxAnswerBodySize);
    reply.body = level.SerializeAsString();
    reply.chunkSize = 0;
    server.setReply(qv::kGameInfoLevelUpdateType, reply);
    RecordRef<qv::GameInfo_LevelUpdateResult> largest;
    largest->SetGameId("g");
    ASSERT_EQ(qv::UpdateClientRequestGameInfo_LevelUpdate(&context, largest.get()), 0);
    EXPECT_EQ(largest->mGameLevelUpdate, std::string(65523, 'M'));
    EXPECT_EQ(client()->GetConnectionState(), UpdateClient::ConnectionConnected);
}

// Goes through the refusals in the order their conditions can be set up: first without a
// connection, then with one. A null record gives 1 even while not connected, so the argument is
// checked before the connection state.
TEST_F(usclient_client, RequestsRefusedBeforeAnythingIsSent)
{
    RecordRef<qv::GameInfo_LaunchResult> record;
    record->SetGameId("g");
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, record.get()), 5)
        << "not connected";
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, nullptr), 1);
    UpdateClientContext noClient;
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&noClient, record.get()), 3);

    ASSERT_EQ(connect(), 0);
    RecordRef<qv::GameInfo_LaunchResult> noKey;
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, noKey.get()), 6);
    RecordRef<qv::GameInfo_LaunchResult> badKey;
    // C0 AF spells "/" in two bytes where one is enough. UTF-8 forbids such longer forms, so the
    // id is refused before anything is sent.
    badKey->SetGameId("\xC0\xAF");  // an overlong '/'
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, badKey.get()), 6);
    // Key byte and a 3-byte length: an id of n bytes is a body of n + 4, and a frame
    // holds 65531 bytes of body.
    RecordRef<qv::GameInfo_LaunchResult> tooLong;
    // 65531 - 3 = 65528 bytes of id make a body of 65532, one byte over the limit.
    tooLong->SetGameId(std::string(qv::kMaxRequestBodySize - 3, 'x'));
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, tooLong.get()), 6);
    // A request refused up front leaves no hold on the record, and the answer state does not move
    // to waiting either.
    EXPECT_EQ(tooLong->RefCount(), 0);
    EXPECT_EQ(client()->GetAnswerState(), UpdateClient::AnswerStored);
    EXPECT_EQ(server.requestCount(), 0u);

    RecordRef<qv::GameInfo_LaunchResult> longest;
    // 65527 bytes of id make a body of 65531; the 4-byte request header brings the frame to
    // exactly 65535, the largest that goes out.
    longest->SetGameId(std::string(qv::kMaxRequestBodySize - 4, 'x'));
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, longest.get()), 0);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].frame.size(), 65535u);
}

// Runs on the real clock, which is why the time-out is cut to one second. It also pins down who
// owns the record after a time-out: the client keeps its hold until another request replaces it or
// the connection ends.
TEST_F(usclient_client, ServerThatNeverAnswersTimesOutAfterTheConfiguredSeconds)
{
    server.setBehaviour(qv::kGameInfoLaunchType, Behaviour::Silence);
    context.m_timeoutSeconds = 1;
    ASSERT_EQ(connect(), 0);
    RecordRef<qv::GameInfo_LaunchResult> record;
    record->SetGameId("g");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, record.get()), 4);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    // A loose upper bound that leaves room for a slow machine; the lower bound is the strict one,
    // as the request must not give up early.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    EXPECT_EQ(client()->GetAnswerState(), UpdateClient::AnswerWaiting);
    EXPECT_EQ(record->RefCount(), 1) << "the client still holds the record";

    // A caller that asks again without disconnecting replaces the request it gave up on;
    // the client lets go of that record then.
    RecordRef<qv::GameInfo_ExeEnableResult> next;
    next->SetGameId("g");
    // The time-out left the connection open, so this request goes out on the same one and is
    // answered normally.
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, next.get()), 0);
    EXPECT_EQ(record->RefCount(), 0);

    RecordRef<qv::GameInfo_LaunchResult> again;
    again->SetGameId("g");
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_Launch(&context, again.get()), 4);
    EXPECT_EQ(qv::UpdateClientDisconnect(&context), 0);
    EXPECT_EQ(again->RefCount(), 0) << "released when the connection ended";
}

// Requests on another thread, time moved by hand.
class ManualClockTest : public ClientTest {
protected:
    // The base creates the client first, then the manual clock is put in place before a test
    // connects, so the waits in connects and requests alike run on it.
    void SetUp() override
    {
        ClientTest::SetUp();
        context.m_clock = &clock;
    }
    // Advances only once some thread is waiting on the clock. Time moved earlier could pass before
    // the time-out starts to count, and the wait would then never end. The ASSERT leaves only this
    // helper, not the calling test.
    void advanceWhenWaiting(std::uint64_t ms)
    {
        ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() > 0; }));
        clock.Advance(ms);
    }
    // Destroyed before the base's context, which still points to it. That holds because TearDown
    // has destroyed the client by then.
    qv::ManualClock clock;
};
using usclient_manual_clock = ManualClockTest;

TEST_F(usclient_manual_clock, ConnectionDroppedWhileWaitingEndsTheRequestAtOnce)
{
    // Two ways to lose the peer: an orderly end of stream and a reset. The second round connects
    // again without a disconnect in between, so a dropped connection leaves the client ready for a
    // new one.
    for (const Behaviour drop : {Behaviour::Disconnect, Behaviour::Reset}) {
        const bool reset = drop == Behaviour::Reset;
        server.setBehaviour(qv::kVersionInfoReleaseType, drop);
        ASSERT_EQ(connect(), 0) << reset;
        auto* record = new qv::VersionInfo_ReleaseResult();
        record->SetGameId("g");
        // The request blocks its thread until the connection ends, so it runs on another one while
        // this thread watches the state.
        auto result = std::async(std::launch::async, [&] {
            return qv::UpdateClientRequestVersionInfo_Release(&context, record);
        });
        // The drop releases the client's hold but leaves the answer state waiting; the request
        // ends with "not connected" while the clock stands still, long before its time-out.
        ASSERT_TRUE(qvtest::waitFor([&] { return idle(); })) << reset;
        // Checked before get(), which would block for good if the drop failed to wake the request,
        // since nobody moves the clock.
        ASSERT_EQ(result.wait_for(qvtest::kPatientWait), std::future_status::ready) << reset;
        EXPECT_EQ(result.get(), 5) << reset;
        EXPECT_EQ(record->RefCount(), 0) << reset;
        EXPECT_EQ(client()->GetAnswerState(), UpdateClient::AnswerWaiting) << reset;
        EXPECT_EQ(clock.NowMs(), 0u) << "no time had to pass";
        record->Release();
    }

    // A connection that broke between requests makes the next one return 5.
    RecordRef<qv::VersionInfo_ReleaseResult> next;
    next->SetGameId("g");
    EXPECT_EQ(qv::UpdateClientRequestVersionInfo_Release(&context, next.get()), 5);
}

TEST_F(usclient_manual_clock, LateAnswerAfterTheCallerGaveUpFreesTheRecord)
{
    FakeUpdateServer::Reply late;
    // The reply is kept back until releaseHeld(), so the test decides that it arrives after the
    // time-out.
    late.hold = true;
    an::GameInfo_UpdateAck update;
    update.set_mtrackeraddress("t");
    late.body = update.SerializeAsString();
    server.setReply(qv::kGameInfoUpdateType, late);
    ASSERT_EQ(connect(), 0);

    auto* record = new qv::GameInfo_UpdateResult();
    record->SetGameId("g");
    auto result = std::async(std::launch::async, [&] {
        return qv::UpdateClientRequestGameInfo_Update(&context, record);
    });
    // One millisecond past the 60 seconds a request waits by default.
    advanceWhenWaiting(60'001);
    ASSERT_EQ(result.get(), 4);
    // The count goes from 1 to 0 and the client is now the only holder. The test must not touch
    // the record from here on, as the client's release may free it at any moment.
    record->Release();  // the caller is done; the client's hold keeps it alive
    server.releaseHeld();
    // The answer still comes and is stored into the record, which its release then frees
    // (the sanitizer build would see a use after free or a leak).
    EXPECT_TRUE(qvtest::waitFor(
        [&] { return client()->GetAnswerState() == UpdateClient::AnswerStored; }));
    EXPECT_EQ(client()->GetConnectionState(), UpdateClient::ConnectionConnected);
}

// A listening socket whose one-entry accept queue is already full: further connects stay
// unanswered, so the client's connect can only end by its time-out.
class FullBacklog {
public:
    // Leaves port at 0 when bind or listen fails; users must check it before relying on the
    // object. The address has no port set, so the system picks a free one, which getsockname then
    // reads back.
    FullBacklog()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(m_listener, 0) != 0)
            return;
        socklen_t len = sizeof sa;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // Fill the queue with connections nobody accepts.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because once the queue is full a blocking connect would hang this
            // constructor just as it is meant to hang the client.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            // Kept open until the destructor: closing a filler early could change what the queue
            // holds while the client's connect is pending.
            m_fillers.push_back(fd);
        }
    }
    ~FullBacklog()
    {
        for (int fd : m_fillers) close(fd);
        close(m_listener);
    }
    std::uint16_t port = 0;

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
};

TEST_F(usclient_manual_clock, ConnectThatIsNeverAcceptedTimesOutAndDisconnects)
{
    FullBacklog hanging;
    ASSERT_NE(hanging.port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(hanging.port);
    // The connect blocks until the clock moves, so it needs its own thread; this one advances the
    // time.
    auto result = std::async(std::launch::async,
                             [&] { return qv::UpdateClientConnect(address.c_str(), &context); });
    advanceWhenWaiting(60'001);
    EXPECT_EQ(result.get(), 4);
    EXPECT_TRUE(idle()) << "the client disconnected after the time-out";
    // An address counts as tried even when it neither accepted nor refused.
    EXPECT_EQ(context.m_triedAddresses, "0100007f");

    // The client is usable again afterwards.
    EXPECT_EQ(connect(), 0);
}

TEST_F(usclient_client, TriedAddressesOverTwoLoopbackAddresses)
{
    // The fake server listens on 127.0.0.1 only, so 127.0.0.2 on its port refuses.
    int resolves = 0;
    // Stands in for the system's name lookup. It receives the host without the port, and a return
    // of 0 means the list it filled can be used.
    context.m_resolver = [&](const std::string& host, std::vector<std::string>& out) {
        ++resolves;
        EXPECT_EQ(host, "update.test");
        out = {"127.0.0.2", "127.0.0.1"};
        return 0;
    };
    const std::string address = "update.test:" + std::to_string(server.port());
    EXPECT_EQ(qv::UpdateClientConnect(address.c_str(), &context), 0);
    EXPECT_EQ(context.m_triedAddresses, "0100007f");
    EXPECT_EQ(qv::UpdateClientDisconnect(&context), 0);
    EXPECT_EQ(context.m_triedAddresses, "0100007f") << "kept by a disconnect";

    server.stop();  // now neither answers
    EXPECT_EQ(qv::UpdateClientConnect(address.c_str(), &context), 5);
    EXPECT_EQ(context.m_triedAddresses, "0100007f0200007f") << "newest first";
    // One lookup per connect: the second connect asks again and does not reuse the first list.
    EXPECT_EQ(resolves, 2);
}

TEST_F(usclient_client, AddressTextsThatConnectNowhere)
{
    int resolves = 0;
    std::vector<std::string> answer;
    // Captures answer by reference, so assigning to it later in the test changes what the next
    // lookup returns.
    context.m_resolver = [&](const std::string&, std::vector<std::string>& out) {
        ++resolves;
        out = answer;
        return 0;
    };
    struct Case {
        const char* address;
        int result;
    };
    // The port must be a whole number from 1 to 65535 with nothing around it. 93036 - 65536 =
    // 27500, so a parser that kept only the low 16 bits would connect to a valid port. The last
    // row has a good port but a host that is not UTF-8, which has its own code, 2.
    const std::array<Case, 8> badPorts = {{
        {"127.0.0.1:", 1},
        {"127.0.0.1:0", 1},
        {"127.0.0.1:65536", 1},
        {"127.0.0.1:93036", 1},  // 27500 once cut to 16 bits
        {"127.0.0.1:27600x", 1},
        {"127.0.0.1:-1", 1},
        {"127.0.0.1: 80", 1},
        {"\xFF:80", 2},
    }};
    for (const auto& c : badPorts) {
        EXPECT_EQ(qv::UpdateClientConnect(c.address, &context), c.result) << c.address;
        EXPECT_EQ(context.m_triedAddresses, "") << c.address;
    }
    EXPECT_EQ(qv::UpdateClientConnect(nullptr, &context), 1);
    EXPECT_EQ(resolves, 0) << "bad input never reaches the resolver";

    // Resolved, but nothing usable to try: not connected.
    answer = {};
    EXPECT_EQ(qv::UpdateClientConnect("empty.test:1000", &context), 5);
    answer = {"not-an-address", "127.0.0.1"};
    EXPECT_EQ(qv::UpdateClientConnect("odd.test:1000", &context), 5);
    EXPECT_EQ(context.m_triedAddresses, "");
    EXPECT_TRUE(idle());
}

TEST_F(usclient_client, NameThatDoesNotResolveGivesEightWithTheResolverCode)
{
    context.m_resolver = [](const std::string&, std::vector<std::string>&) {
        return qv::ResolverErrorToWsa(EAI_NONAME);
    };
    EXPECT_EQ(qv::UpdateClientConnect("nowhere.test", &context), 8);
    // "R" followed by the resolver code in hex: 11001 is 0x2af9.
    EXPECT_EQ(context.m_errorText, "R2af9");
    EXPECT_EQ(context.m_triedAddresses, "");
    RecordRef<qv::CompanyInfoResult> record;
    EXPECT_EQ(qv::UpdateClientRequestCompanyInfo(&context, record.get()), 5);
    EXPECT_EQ(context.m_errorText, "") << "every request empties the error text";
}

TEST(usclient_resolver, ResolverFailuresKeepTheirWindowsSocketsNumbers)
{
    struct Case {
        int eai;
        int wsa;
    };
    // Several resolver errors may share a number: EAI_NODATA and EAI_ADDRFAMILY both become 11004,
    // so the mapping cannot be turned back.
    const std::array<Case, 8> cases = {{
        {EAI_NONAME, 11001},
        {EAI_AGAIN, 11002},
        {EAI_FAIL, 11003},
        {EAI_NODATA, 11004},
        {EAI_ADDRFAMILY, 11004},
        {EAI_MEMORY, 8},
        {EAI_SERVICE, 10109},
        {EAI_FAMILY, 10047},
    }};
    for (const auto& c : cases)
        EXPECT_EQ(qv::ResolverErrorToWsa(c.eai), c.wsa) << gai_strerror(c.eai);
    // Numbers that are not EAI codes pass through unchanged, so converting twice does no harm.
    EXPECT_EQ(qv::ResolverErrorToWsa(11001), 11001) << "already a Windows Sockets number";
}

TEST_F(usclient_client, HostNameFromTheHostsFileAndTheDefaultPort)
{
    const std::string byName = "localhost:" + std::to_string(server.port());
    // This overload takes the context first and the address text second, the reverse of the order
    // used elsewhere in these tests.
    ASSERT_EQ(qv::UpdateClientConnect(&context, byName.c_str()), 0);
    EXPECT_EQ(context.m_triedAddresses, "0100007f");
    EXPECT_EQ(qv::UpdateClientDisconnect(&context), 0);

    // A second server on another loopback address and the default port, so it does not clash with
    // a server on 127.0.0.1. If the port cannot be had, the rest is skipped, not failed.
    FakeUpdateServer standard("127.0.0.3", qv::kUpdateServerDefaultPort);
    if (!standard.listening()) GTEST_SKIP() << "port 27500 is taken on 127.0.0.3";
    // No port in the text, so the default one applies; the connect succeeds only if that is the
    // port of the second server.
    ASSERT_EQ(qv::UpdateClientConnect("127.0.0.3", &context), 0);
    EXPECT_EQ(context.m_triedAddresses, "0300007f");
    RecordRef<qv::GameInfo_ExeEnableResult> record;
    record->SetGameId("g");
    EXPECT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, record.get()), 0);
    EXPECT_EQ(standard.requestCount(), 1u);
}

TEST_F(usclient_client, EveryConnectionUsesANewNodeAndReconnectsCleanly)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(connect(), 0) << round;
        // The refusal leaves the existing connection alone: the request below still succeeds, and
        // the server's total of 3 shows that no extra connection was opened.
        EXPECT_EQ(qv::UpdateClientConnectAddress(&context, "127.0.0.1", server.port()), 5)
            << "a second connect while connected is refused";
        RecordRef<qv::GameInfo_ExeEnableResult> record;
        record->SetGameId("g");
        EXPECT_EQ(qv::UpdateClientRequestGameInfo_ExeEnable(&context, record.get()), 0);
        EXPECT_EQ(qv::UpdateClientDisconnect(&context), 0);
        EXPECT_TRUE(idle());
    }
    EXPECT_EQ(server.acceptedConnections(), 3);
    EXPECT_EQ(qv::UpdateClientConnectAddress(&context, "127.0.0.1", 0), 1);
    EXPECT_EQ(qv::UpdateClientConnectAddress(&context, nullptr, 1), 1);
    UpdateClientContext noClient;
    // Valid arguments but no client gives 3, while a bad address or port gives 1, as the two
    // checks above it show.
    EXPECT_EQ(qv::UpdateClientConnectAddress(&noClient, "127.0.0.1", 1), 3);
    EXPECT_EQ(qv::UpdateClientDisconnect(&noClient), 3);
}

TEST_F(usclient_client, DestroyWhileConnectedClosesTheConnectionFirst)
{
    ASSERT_EQ(connect(), 0);
    // The client can finish connecting before the server has counted the connection, so the count
    // is waited for. Otherwise the later wait for 0 could pass without the close having happened.
    ASSERT_TRUE(qvtest::waitFor([&] { return server.openConnections() == 1; }));
    EXPECT_EQ(qv::UpdateClientDestroy(&context), 0);
    // The pointer is cleared, which is what makes the calls that follow, TearDown's among them,
    // answer "no client" and not use a freed one.
    EXPECT_EQ(context.m_client, nullptr);
    EXPECT_TRUE(qvtest::waitFor([&] { return server.openConnections() == 0; }));
    EXPECT_EQ(qv::UpdateClientDisconnect(&context), 3) << "no client any more";
}

// The session merges both results into one number: the client's code when the request failed,
// otherwise the server's result code. It also writes the key arguments into the record before
// sending, so callers pass the id to the session and not to the record.
TEST(usclient_session, RequestsFoldClientAndServerCodes)
{
    FakeUpdateServer server;
    ASSERT_TRUE(server.listening());
    an::GameInfo_LaunchAck launch;
    launch.set_mgamename("Game");
    server.setAnswer(qv::kGameInfoLaunchType, launch);
    server.setResult(qv::kGameInfoUpdateType, 3);

    qv::UpdateServerSession session;
    EXPECT_EQ(session.Context().m_timeoutSeconds, 60);
    // An empty address is turned down with 0 and the stored one stays; an accepted address returns
    // 1. The second empty call shows this with an address already in place.
    EXPECT_EQ(session.SetServerAddress(""), 0);
    EXPECT_EQ(session.GetServerAddress(), "");
    EXPECT_EQ(session.SetServerAddress(server.endpoint()), 1);
    EXPECT_EQ(session.SetServerAddress(""), 0);
    EXPECT_EQ(session.GetServerAddress(), server.endpoint());

    RecordRef<qv::GameInfo_LaunchResult> early;
    EXPECT_EQ(session.RequestGameInfo_Launch(early.get(), "g"), 5) << "not connected yet";
    ASSERT_EQ(session.Connect(), 0);
    EXPECT_EQ(session.RequestGameInfo_Launch(nullptr, "g"), -1);
    EXPECT_EQ(server.requestCount(), 0u) << "a null record touches nothing";

    RecordRef<qv::GameInfo_LaunchResult> record;
    EXPECT_EQ(session.RequestGameInfo_Launch(record.get(), "launcher-id"), 0);
    EXPECT_EQ(record->mGameId, "launcher-id");
    EXPECT_EQ(record->mGameName, "Game");

    RecordRef<qv::GameInfo_UpdateResult> refused;
    // The request itself worked and the 3 comes from the record's m_resultCode. The return value
    // alone cannot tell this from a client failure.
    EXPECT_EQ(session.RequestGameInfo_Update(refused.get(), "g"), 3)
        << "the server's 3 looks like the client's 3";

    RecordRef<qv::ServiceInfo_DisplayResult> display;
    EXPECT_EQ(session.RequestServiceInfo_Display(display.get(), "abc", 1), 0);
    RecordRef<qv::CompanyInfoResult> company;
    EXPECT_EQ(session.RequestCompanyInfo(company.get(), 42), 0);
    EXPECT_EQ(company->mCompanyId, 42u);
    // The other operations, and a request the session does not offer, on its context.
    RecordRef<qv::GameInfo_ExeEnableResult> enable;
    EXPECT_EQ(session.RequestGameInfo_ExeEnable(enable.get(), "g"), 0);
    RecordRef<qv::VersionInfo_ReleaseResult> release;
    EXPECT_EQ(session.RequestVersionInfo_Release(release.get(), "g"), 0);
    RecordRef<qv::GameInfo_LanguageResult> language;
    EXPECT_EQ(session.RequestGameInfo_Language(language.get(), "g"), 0);
    RecordRef<qv::GameInfo_LevelUpdateResult> level;
    EXPECT_EQ(session.RequestGameInfo_LevelUpdate(level.get(), "g"), 0);
    RecordRef<qv::VersionInfo_ForwardResult> forward;
    forward->SetGameId("g");
    EXPECT_EQ(qv::UpdateClientRequestVersionInfo_Forward(&session.Context(), forward.get()), 0);

    const auto requests = server.requests();
    // Launch, update, display, company, the four that follow and the forward request on the
    // context make nine. The early request and the one with a null record are not among them.
    ASSERT_EQ(requests.size(), 9u);
    // Field 1 is "abc" with length 3, then 0x10 is the key of field 2 with the value 1. In the
    // company request below, 0x2A is 42.
    EXPECT_EQ(requests[2].body, std::string("\x0A\x03" "abc\x10\x01", 7));
    EXPECT_EQ(requests[3].body, std::string("\x08\x2A", 2));

    std::string detail = "Update server";
    session.AppendErrorDetail(detail);
    // Without an error text the detail is an underscore and the tried addresses, appended to what
    // the string already held.
    EXPECT_EQ(detail, "Update server_0100007f");
    EXPECT_EQ(session.Disconnect(), 0);
}

TEST(usclient_session, ErrorDetailAfterAFailedResolve)
{
    qv::UpdateServerSession session;
    session.Context().m_resolver = [](const std::string&, std::vector<std::string>&) {
        return qv::ResolverErrorToWsa(EAI_AGAIN);
    };
    session.SetServerAddress("nowhere.test:27600");
    EXPECT_EQ(session.Connect(), 8);
    std::string detail = "text";
    session.AppendErrorDetail(detail);
    // 11002 is 0x2afa. The lookup failed before any address was tried, so only the error text is
    // appended.
    EXPECT_EQ(detail, "text_R2afa");
    EXPECT_EQ(session.GetErrorText(), "R2afa");
    EXPECT_EQ(session.GetTriedAddresses(), "");
    // Returns 0 although no connection was ever made, and it clears the error text, so the detail
    // has to be collected before disconnecting.
    EXPECT_EQ(session.Disconnect(), 0);
    std::string after = "text";
    session.AppendErrorDetail(after);
    EXPECT_EQ(after, "text") << "a disconnect empties the error text";
}

}  // namespace
