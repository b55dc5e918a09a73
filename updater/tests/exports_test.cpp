// QVUpdater.so as the launcher sees it: exactly the 35 exported names, every export safe
// with a null handle or pointer, the creation matrix, and destruction while a check waits
// on a server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "updater/export_guard.h"
#include "updater/qvupdater_api.h"

namespace {

// Holds the updater's C interface to its contract: the exported names, the numbers of the result
// codes, the answers to bad arguments, and how phases start, end and are stopped. kExports is
// compared with what nm lists for the built library, so adding or removing an export means
// changing this set and the count beside it. Handle supplies a created updater on a temporary
// folder, and MuteListener an endpoint that keeps a check waiting. Tests that run a phase start
// it, poll QVUpdaterIsCompleted until it returns kQVUpdaterOk, and then read the phase's own
// result from the out value.
const std::set<std::string> kExports = {
    "QVUpdaterCreate", "QVUpdaterDestroy", "QVUpdaterStartCheck", "QVUpdaterStartPatch",
    "QVUpdaterStartVerify", "QVUpdaterStartDownload", "QVUpdaterStartSeed", "QVUpdaterStop",
    "QVUpdaterIsCompleted", "QVUpdaterCheckUpdate", "QVUpdaterGetUpdateSize",
    "QVUpdaterGetStatus", "QVUpdaterGetFileList", "QVUpdaterClearFileList",
    "QVUpdaterGetPeerList", "QVUpdaterClearPeerList", "QVUpdaterSetUploadBandwidthLimit",
    "QVUpdaterSetDownloadBandwidthLimit", "QVUpdaterSetHttpDownloadBandwidthLimit",
    "QVUpdaterGetErrorLog", "QVUpdaterGetErrorFileName", "QVUpdaterGetErrorMessage",
    "QVUpdaterSelectLangCode", "QVUpdaterDeselectLangCode", "QVUpdaterSetL10NPathTable",
    "QVUpdaterGetLocalLevel", "QVUpdaterGetDownloadLevel", "QVUpdaterDownloadNextLevel",
    "QVUpdaterInstallNextLevel", "QVUpdaterGetForceLevel", "QVUpdaterGetPatchStatus",
    "QVUpdaterGetGlobalVersion", "QVUpdaterGetDownloadIndex", "QVUpdaterGetUpdateFileCount",
    "QVUpdaterSetUpdateMethodCode"};

// A loopback listener that never accepts: connects complete in the kernel, requests are
// never answered.
class MuteListener {
public:
    MuteListener() {
        // Port 0 lets the kernel choose a free port, and m_port receives the choice for
        // endpoint(). The member initialisers have already run by now, so they do not overwrite
        // either value.
        m_fd = qvtest::listenLoopback(0, m_port);
        ::listen(m_fd, 8);  // room for every handle of a test: none is ever accepted
    }
    // Tests declare the listener before the handle, so the handle is destroyed first and its check
    // never sees the socket close.
    ~MuteListener() { ::close(m_fd); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Creates an updater for one test and destroys it at the end. install is built from dir, so dir
// has to stay declared before it, and the folder object outlives the destroy call in the
// destructor body.
struct Handle {
    qvtest::TempDir dir;
    std::string install = dir.path().string();
    void* h = nullptr;

    // By default levels are off; tests of the level calls pass 1 and a count. The fourth value of
    // the info is 65536 + 6881 = 72417, more than 16 bits can hold, and creation must still
    // succeed.
    explicit Handle(const std::string& server = "127.0.0.1:1", int levels = 0, uint32_t count = 0) {
        QVUpdaterCreateInfo info{"QVGame", install.c_str(), server.c_str(), 0x10000 + 6881, 1,
                                 levels, count};
        EXPECT_EQ(QVUpdaterCreate(&info, &h), kQVUpdaterOk);
    }
    // h is still null when creation failed, because the EXPECT in the constructor records the
    // failure without ending the test.
    ~Handle() {
        if (h != nullptr) QVUpdaterDestroy(h);
    }
};

// The firewall every export of the updater and of the wrapper runs its work through.
TEST(UpdaterExports, ExceptionsBecomeResultCodes) {
    // An ordinary result passes through unchanged; the other three lines throw. They need the
    // written return type, since a lambda that just throws would be deduced as void.
    EXPECT_EQ(qv::GuardedExport([] { return kQVUpdaterBusy; }), kQVUpdaterBusy);
    EXPECT_EQ(qv::GuardedExport([]() -> int { throw std::bad_alloc(); }), kQVUpdaterNoMemory);
    EXPECT_EQ(qv::GuardedExport([]() -> int { throw std::runtime_error("x"); }), kQVUpdaterBadArgument);
    // An int does not derive from std::exception, so this holds the guard to catching any type. An
    // exception that left an export would cross a C interface whose callers cannot handle it.
    EXPECT_EQ(qv::GuardedExport([]() -> int { throw 7; }), kQVUpdaterBadArgument);
}

TEST(UpdaterExports, DynamicSymbolTableListsExactlyTheExports) {
    const auto so = qvtest::binPath("QVUpdater.so");
    // With --defined-only the lines have an address, a type and a name. Undefined symbols have no
    // address, which would shift the fields read below.
    const auto out = qvtest::runCommand({"nm", "-D", "--defined-only", so.string()});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    std::set<std::string> names;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // Cuts a symbol version if there is one: a name such as QVUpdaterStop@@X becomes
        // QVUpdaterStop. Without an @, find gives npos and substr keeps the whole name.
        if (!name.empty()) names.insert(name.substr(0, name.find('@')));
    }
    // Comparing the sets catches both directions: a listed export that is missing, and a helper
    // that became visible by accident.
    EXPECT_EQ(names, kExports);
    // A set drops duplicates silently, so the count shows a name entered twice in the list above.
    EXPECT_EQ(kExports.size(), 35u);
}

// The result codes are numbers on the wire between the library, the wrapper and the
// launcher, which may be built apart: every other test names them, this one holds the
// numbers themselves.
TEST(UpdaterExports, ResultCodesKeepTheirNumbers) {
    struct Case {
        QVUpdaterResultCode code;
        int value;
    };
    // Codes 0 to 25 and then 99 make 27 rows. The array size has to match: a row too few would be
    // filled with zeros, which reads as kQVUpdaterOk with 0 and passes unnoticed.
    const std::array<Case, 27> cases{{
        {kQVUpdaterOk, 0},                {kQVUpdaterBadArgument, 1},
        {kQVUpdaterNoMemory, 2},          {kQVUpdaterNoComponent, 3},
        {kQVUpdaterNoWorker, 4},          {kQVUpdaterBusy, 5},
        {kQVUpdaterStopped, 6},           {kQVUpdaterThreadFailure, 7},
        {kQVUpdaterNetwork, 8},           {kQVUpdaterConnectFailed, 9},
        {kQVUpdaterRequestFailed, 10},    {kQVUpdaterAnswerRefused, 11},
        {kQVUpdaterServerBusy, 12},       {kQVUpdaterDiskFull, 13},
        {kQVUpdaterCreateFailed, 14},     {kQVUpdaterOpenFailed, 15},
        {kQVUpdaterReadFailed, 16},       {kQVUpdaterWriteFailed, 17},
        {kQVUpdaterFetchFailed, 18},      {kQVUpdaterPackCorrupt, 19},
        {kQVUpdaterDeltaFailed, 20},      {kQVUpdaterFileMissing, 21},
        {kQVUpdaterSizeMismatch, 22},     {kQVUpdaterDigestMismatch, 23},
        {kQVUpdaterSharingViolation, 24}, {kQVUpdaterTorrentRefused, 25},
        {kQVUpdaterVerifyDifference, 99},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.value);
    }
}

// Test switches live in the test build only: the shipped library reads no environment
// variable that would point its port mapping at another gateway.
TEST(UpdaterExports, ShippedLibraryHoldsNoTestSwitch) {
    const std::string shipped = qvtest::readFile(qvtest::binPath("QVUpdater.so"));
    // An empty text would pass the search below without proving anything, so the file must have
    // content first.
    ASSERT_GT(shipped.size(), 0u);
    EXPECT_EQ(shipped.find("QV_UPNP_GATEWAY_URL"), std::string::npos);
    const std::string testBuild = qvtest::readFile(qvtest::testBinPath("QVUpdater-testgateway.so"));
    ASSERT_GT(testBuild.size(), 0u) << "the test build is made beside the tests";
    // The counterpart of the search above: finding the name in the test build shows that a plain
    // byte search does see it when it is there.
    EXPECT_NE(testBuild.find("QV_UPNP_GATEWAY_URL"), std::string::npos);
}

TEST(UpdaterExports, NullHandleGivesBadArgumentOrEmptyText) {
    int a = 0, b = 0;
    uint64_t x = 0, y = 0;
    QVUpdaterStatus status{};
    QVUpdaterFileList files{};
    QVUpdaterPeerList peers{};
    // These 32 calls and the three text getters below cover the 35 exports. Apart from
    // QVUpdaterCreate, which has no handle and gets two nulls, the other arguments are usable, so
    // the null handle is the cause of the refusal. A braced list is evaluated from left to right,
    // so the index in a failure message is the position here.
    const std::array<int, 32> results{
        QVUpdaterDestroy(nullptr), QVUpdaterStartCheck(nullptr), QVUpdaterStartPatch(nullptr, 1),
        QVUpdaterStartVerify(nullptr, 1, 0), QVUpdaterStartDownload(nullptr),
        QVUpdaterStartSeed(nullptr), QVUpdaterStop(nullptr), QVUpdaterIsCompleted(nullptr, &a),
        QVUpdaterCheckUpdate(nullptr, &a, &b), QVUpdaterGetUpdateSize(nullptr, &x, &y),
        QVUpdaterGetStatus(nullptr, &status), QVUpdaterGetFileList(nullptr, &files),
        QVUpdaterClearFileList(nullptr, &files), QVUpdaterGetPeerList(nullptr, &peers),
        QVUpdaterClearPeerList(nullptr, &peers), QVUpdaterSetUploadBandwidthLimit(nullptr, 1),
        QVUpdaterSetDownloadBandwidthLimit(nullptr, 1),
        QVUpdaterSetHttpDownloadBandwidthLimit(nullptr, 1),
        QVUpdaterSelectLangCode(nullptr, "Eng"), QVUpdaterDeselectLangCode(nullptr, "Eng"),
        QVUpdaterSetL10NPathTable(nullptr, "Eng", "eng"), QVUpdaterGetLocalLevel(nullptr, &a),
        QVUpdaterGetDownloadLevel(nullptr, &a), QVUpdaterDownloadNextLevel(nullptr),
        QVUpdaterInstallNextLevel(nullptr), QVUpdaterGetForceLevel(nullptr, &a),
        QVUpdaterGetPatchStatus(nullptr, &a), QVUpdaterGetGlobalVersion(nullptr, &a, &b),
        QVUpdaterGetDownloadIndex(nullptr, &a, &b), QVUpdaterGetUpdateFileCount(nullptr, &a, &b),
        QVUpdaterSetUpdateMethodCode(nullptr, 3), QVUpdaterCreate(nullptr, nullptr)};
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], kQVUpdaterBadArgument) << "call " << i;
    }
    // The text getters have no result code to return, so they answer with an empty string; a
    // caller may print it without testing for null.
    for (const char* text : {QVUpdaterGetErrorLog(nullptr), QVUpdaterGetErrorFileName(nullptr),
                             QVUpdaterGetErrorMessage(nullptr)}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
}

TEST(UpdaterExports, NullPointersOnValidHandleGiveBadArgument) {
    // Levels are on because the level getters answer kQVUpdaterThreadFailure when they are off, as
    // the fresh handle test shows, and that would hide the null pointer check.
    Handle u("127.0.0.1:1", 1, 3);
    ASSERT_NE(u.h, nullptr);
    int a = 0;
    uint64_t x = 0;
    // Where a call takes two pointers just one of them is null, so a check that looks at the first
    // or the second alone is caught by the paired calls.
    const std::array<int, 17> results{
        QVUpdaterCheckUpdate(u.h, nullptr, &a), QVUpdaterCheckUpdate(u.h, &a, nullptr),
        QVUpdaterGetUpdateSize(u.h, nullptr, &x), QVUpdaterGetUpdateSize(u.h, &x, nullptr),
        QVUpdaterGetStatus(u.h, nullptr), QVUpdaterGetFileList(u.h, nullptr),
        QVUpdaterClearFileList(u.h, nullptr), QVUpdaterGetPeerList(u.h, nullptr),
        QVUpdaterClearPeerList(u.h, nullptr), QVUpdaterGetLocalLevel(u.h, nullptr),
        QVUpdaterGetDownloadLevel(u.h, nullptr), QVUpdaterGetForceLevel(u.h, nullptr),
        QVUpdaterGetPatchStatus(u.h, nullptr), QVUpdaterGetGlobalVersion(u.h, &a, nullptr),
        QVUpdaterGetDownloadIndex(u.h, nullptr, &a), QVUpdaterGetUpdateFileCount(u.h, &a, nullptr),
        QVUpdaterSetL10NPathTable(u.h, "Eng", nullptr)};
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], kQVUpdaterBadArgument) << "call " << i;
    }
    // The answer is kQVUpdaterNoWorker because no phase was started on this handle, not because of
    // the null.
    EXPECT_EQ(QVUpdaterIsCompleted(u.h, nullptr), kQVUpdaterNoWorker) << "a null result pointer is allowed";
}

TEST(UpdaterExports, CreateMatrix) {
    qvtest::TempDir dir;
    const std::string install = dir.path().string();
    struct Case {
        const char* what;
        const char* gameId;
        const char* installDir;
        const char* server;
        int levelEnabled;
        uint32_t levelCount;
        int result;
    };
    // A row differs from a valid one in what its name says. The level count matters just when
    // levels are on: 0 is refused with them and 7 is accepted without them. The game id becomes
    // part of file names such as VersionInfo_QVGame.ini, so separators and dot-dot are refused.
    // The byte FF cannot occur in UTF-8.
    const std::array<Case, 13> cases{{
        {"valid", "QVGame", install.c_str(), "127.0.0.1:27500", 0, 0, kQVUpdaterOk},
        {"levels without count", "QVGame", install.c_str(), "127.0.0.1", 1, 0, kQVUpdaterBadArgument},
        {"no levels, any count", "QVGame", install.c_str(), "127.0.0.1", 0, 7, kQVUpdaterOk},
        {"levels with count", "QVGame", install.c_str(), "127.0.0.1", 1, 3, kQVUpdaterOk},
        {"null game id", nullptr, install.c_str(), "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"null install folder", "QVGame", nullptr, "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"null server", "QVGame", install.c_str(), nullptr, 0, 0, kQVUpdaterBadArgument},
        {"empty game id", "", install.c_str(), "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"game id with dot-dot", "../x", install.c_str(), "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"game id with slash", "a/b", install.c_str(), "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"game id with space", "a b", install.c_str(), "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"empty install folder", "QVGame", "", "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
        {"install folder not UTF-8", "QVGame", "/tmp/\xFF", "127.0.0.1", 0, 0, kQVUpdaterBadArgument},
    }};
    for (const Case& c : cases) {
        QVUpdaterCreateInfo info{c.gameId, c.installDir, c.server, 6881, 0, c.levelEnabled,
                                 c.levelCount};
        // A made-up address that is compared and never dereferenced. A failed create that wrote
        // null or a half-built handle would change it, which a null start value could not show.
        void* sentinel = reinterpret_cast<void*>(0x1234);
        void* h = sentinel;
        EXPECT_EQ(QVUpdaterCreate(&info, &h), c.result) << c.what;
        if (c.result == kQVUpdaterOk) {
            EXPECT_NE(h, sentinel) << c.what;
            // Destroyed inside the loop, since the rows share one install folder and h is set
            // afresh for the next row.
            EXPECT_EQ(QVUpdaterDestroy(h), kQVUpdaterOk) << c.what;
        } else {
            EXPECT_EQ(h, sentinel) << c.what << ": out-pointer untouched";
        }
    }
    // The table always passes both pointers, so the two null cases for the record and the
    // out-pointer stand apart.
    void* h = nullptr;
    EXPECT_EQ(QVUpdaterCreate(nullptr, &h), kQVUpdaterBadArgument);
    QVUpdaterCreateInfo info{"QVGame", install.c_str(), "127.0.0.1", 0, 0, 0, 0};
    EXPECT_EQ(QVUpdaterCreate(&info, nullptr), kQVUpdaterBadArgument);
}

TEST(UpdaterExports, FreshHandleAnswers) {
    Handle u;
    ASSERT_NE(u.h, nullptr);
    // -5 is a value that none of the calls reports here. It has to survive the poll without a
    // worker and the three level getters, until QVUpdaterGetPatchStatus overwrites it with 0.
    int a = -5, b = -5;
    EXPECT_EQ(QVUpdaterIsCompleted(u.h, &a), kQVUpdaterNoWorker);
    EXPECT_EQ(QVUpdaterStop(u.h), kQVUpdaterNoWorker);
    // An arbitrary method code is accepted, whereas the bandwidth limits below refuse a negative
    // number.
    EXPECT_EQ(QVUpdaterSetUpdateMethodCode(u.h, 12345), kQVUpdaterOk);
    EXPECT_EQ(QVUpdaterSetUploadBandwidthLimit(u.h, -1), kQVUpdaterBadArgument);
    EXPECT_EQ(QVUpdaterSetDownloadBandwidthLimit(u.h, -1), kQVUpdaterBadArgument);
    EXPECT_EQ(QVUpdaterSetHttpDownloadBandwidthLimit(u.h, -1), kQVUpdaterBadArgument);
    EXPECT_EQ(QVUpdaterGetLocalLevel(u.h, &a), kQVUpdaterThreadFailure);
    EXPECT_EQ(QVUpdaterGetDownloadLevel(u.h, &a), kQVUpdaterThreadFailure);
    EXPECT_EQ(QVUpdaterGetForceLevel(u.h, &a), kQVUpdaterThreadFailure);
    EXPECT_EQ(a, -5) << "untouched without levels";
    EXPECT_EQ(QVUpdaterGetPatchStatus(u.h, &a), kQVUpdaterOk);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(QVUpdaterGetGlobalVersion(u.h, &a, &b), kQVUpdaterOk);
    EXPECT_EQ(b, 0) << "no check yet";
    // Both start at 1, so the zeros below prove that the call wrote them.
    uint64_t total = 1, done = 1;
    EXPECT_EQ(QVUpdaterGetUpdateSize(u.h, &total, &done), kQVUpdaterOk);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(done, 0u);
    QVUpdaterStatus status;
    // The fill pattern makes a field that the call leaves alone show up as non-zero, the reserved
    // one included.
    std::memset(&status, 0xAB, sizeof status);
    EXPECT_EQ(QVUpdaterGetStatus(u.h, &status), kQVUpdaterOk);
    EXPECT_EQ(status.m_downloaded, 0u);
    EXPECT_EQ(status.m_reserved, 0);
    for (const char* text : {QVUpdaterGetErrorLog(u.h), QVUpdaterGetErrorFileName(u.h),
                             QVUpdaterGetErrorMessage(u.h)}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
}

TEST(UpdaterExports, ListsWithoutTransferAreEmpty) {
    Handle u;
    QVUpdaterFileList files{};
    files.m_count = 77;  // a caller's stale record: the fill overwrites it
    EXPECT_EQ(QVUpdaterGetFileList(u.h, &files), kQVUpdaterOk);
    EXPECT_EQ(files.m_count, 0);
    EXPECT_EQ(files.m_items, nullptr);
    // Clearing a list that owns no items is allowed, so a caller can pair each fill with a clear
    // without looking at the count.
    EXPECT_EQ(QVUpdaterClearFileList(u.h, &files), kQVUpdaterOk);
    EXPECT_EQ(files.m_count, 0);
    QVUpdaterPeerList peers{};
    peers.m_count = 5;
    EXPECT_EQ(QVUpdaterGetPeerList(u.h, &peers), kQVUpdaterOk);
    EXPECT_EQ(peers.m_count, 0);
    EXPECT_EQ(peers.m_items, nullptr);
    EXPECT_EQ(QVUpdaterClearPeerList(u.h, &peers), kQVUpdaterOk);
}

TEST(UpdaterExports, LanguageCodesAreValidated) {
    Handle u;
    EXPECT_EQ(QVUpdaterSetL10NPathTable(u.h, "Deu", "data/deu\nsound/deu"), kQVUpdaterOk);
    EXPECT_EQ(QVUpdaterDeselectLangCode(u.h, "Deu"), kQVUpdaterOk);
    EXPECT_EQ(QVUpdaterSelectLangCode(u.h, "Deu"), kQVUpdaterOk);
    // The empty code and those with a separator, a bracket, an equals sign or a space are refused
    // by all three calls. The path given with them is an ordinary one, so the code is what the
    // table call objects to.
    for (const char* bad : {"", "../x", "a=b", "a]b", "De u", "x/y"}) {
        EXPECT_EQ(QVUpdaterSelectLangCode(u.h, bad), kQVUpdaterBadArgument) << bad;
        EXPECT_EQ(QVUpdaterDeselectLangCode(u.h, bad), kQVUpdaterBadArgument) << bad;
        EXPECT_EQ(QVUpdaterSetL10NPathTable(u.h, bad, "x"), kQVUpdaterBadArgument) << bad;
    }
    EXPECT_EQ(QVUpdaterSelectLangCode(u.h, nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(QVUpdaterDeselectLangCode(u.h, nullptr), kQVUpdaterBadArgument);
}

// Without a check (no repository, no release version) every transfer phase starts a worker
// that ends with kQVUpdaterNoComponent, never kQVUpdaterOk; the level download too when levels are on and one is left.
TEST(UpdaterExports, PhasesWithoutCheckEndWithMissingComponent) {
    // Two levels are configured and none is fetched, so the level download has something to do and
    // gets past the refusal that it gives without work.
    Handle u("127.0.0.1:1", 1, 2);
    using Start = int (*)(void*);
    // One function type for all starts: those with further arguments are wrapped in lambdas
    // without captures, which convert to plain function pointers.
    const std::array<Start, 5> starts{
        [](void* h) { return QVUpdaterStartPatch(h, 0); },
        [](void* h) { return QVUpdaterStartVerify(h, 1, 1); }, QVUpdaterStartDownload,
        QVUpdaterStartSeed, QVUpdaterDownloadNextLevel};
    // The phases run one after another on the same handle. Each must be seen to end before the
    // next start, which would otherwise be answered with kQVUpdaterBusy.
    for (size_t i = 0; i < starts.size(); ++i) {
        ASSERT_EQ(starts[i](u.h), kQVUpdaterOk) << i;
        // Reset in each round, so the kQVUpdaterNoComponent of the phase before cannot pass for
        // the result of this one.
        int result = -1;
        ASSERT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(u.h, &result) == kQVUpdaterOk; }));
        EXPECT_EQ(result, kQVUpdaterNoComponent) << i;
    }
}

// A failed phase's cause is the message of the poll that reports its end, and of no later
// call: the next poll, a stop or a start clears it as they clear every message, so nothing
// later is told with that cause.
TEST(UpdaterExports, AFailedPhasesCauseIsTheMessageOfThePollThatReportsItsEndOnly) {
    struct Case {
        const char* later;
        std::function<void(void* h)> call;
    };
    const std::array<Case, 3> cases{{
        {"a second poll",
         [](void* h) {
             int result = -1;
             EXPECT_EQ(QVUpdaterIsCompleted(h, &result), kQVUpdaterOk);
             EXPECT_EQ(result, kQVUpdaterNoComponent) << "the result stays";
         }},
        {"a stop after the end", [](void* h) { EXPECT_EQ(QVUpdaterStop(h), kQVUpdaterNoWorker); }},
        {"the next start", [](void* h) { EXPECT_EQ(QVUpdaterStartPatch(h, 0), kQVUpdaterOk); }},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.later);
        Handle u;
        ASSERT_EQ(QVUpdaterStartPatch(u.h, 0), kQVUpdaterOk);
        int result = -1;
        // The poll that returns kQVUpdaterOk here is the one that sets the message. Another poll
        // before the two reads below would clear it again.
        ASSERT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(u.h, &result) == kQVUpdaterOk; }));
        ASSERT_EQ(result, kQVUpdaterNoComponent);
        EXPECT_STREQ(QVUpdaterGetErrorMessage(u.h), "a component is missing or could not start");
        // Reading the message does not use it up; a later call on the handle does.
        EXPECT_STREQ(QVUpdaterGetErrorMessage(u.h), "a component is missing or could not start") << "read again";
        // In the third case a new phase is started and may fail at once with the same cause. The
        // message is still empty afterwards, because a cause is told by a poll and none has been
        // made for that phase.
        c.call(u.h);
        EXPECT_STREQ(QVUpdaterGetErrorMessage(u.h), "");
        int level = 0;
        // Levels are off on this handle, so the getter fails with a code of its own; the text must
        // not bring back the cause of the patch phase.
        EXPECT_EQ(QVUpdaterGetLocalLevel(u.h, &level), kQVUpdaterThreadFailure);
        EXPECT_STREQ(QVUpdaterGetErrorMessage(u.h), "") << "a getter's failure is not told with the phase's cause";
    }
}

// The level starts refuse with kQVUpdaterThreadFailure before any worker when levels are off or there is nothing
// to fetch or install (with levels on and one left, the download starts: the test above);
// the last phase's result is kept.
TEST(UpdaterExports, LevelStartsRefuseAtOnceWithoutWork) {
    struct Case {
        const char* what;
        int levels;
        uint32_t count;
        int (*start)(void*);
    };
    const std::array<Case, 3> cases{{
        {"download, levels off", 0, 0, QVUpdaterDownloadNextLevel},
        {"install, levels off", 0, 0, QVUpdaterInstallNextLevel},
        {"install, nothing fetched", 1, 2, QVUpdaterInstallNextLevel},
    }};
    for (const Case& c : cases) {
        Handle u("127.0.0.1:1", c.levels, c.count);
        int result = -1;
        // Refused in the start call itself: the poll that follows finds no worker, so there is no
        // phase to wait for.
        EXPECT_EQ(c.start(u.h), kQVUpdaterThreadFailure) << c.what << ": before any phase";
        EXPECT_EQ(QVUpdaterIsCompleted(u.h, &result), kQVUpdaterNoWorker) << c.what << ": no worker";
        // Verify without a check ends with kQVUpdaterNoComponent, which gives the handle a known
        // last result that the refused start must not replace.
        ASSERT_EQ(QVUpdaterStartVerify(u.h, 1, 1), kQVUpdaterOk) << c.what;
        ASSERT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(u.h, &result) == kQVUpdaterOk; }));
        EXPECT_EQ(c.start(u.h), kQVUpdaterThreadFailure) << c.what << ": after a phase";
        // Set back to -1 so that the next poll has to deliver the verify's result again; the old
        // value would hide a lost one.
        result = -1;
        EXPECT_EQ(QVUpdaterIsCompleted(u.h, &result), kQVUpdaterOk) << c.what;
        EXPECT_EQ(result, kQVUpdaterNoComponent) << c.what << ": the verify's result stays";
    }
}

// A check waiting for an answer that never comes: stop ends it with kQVUpdaterStopped well before the
// 60-second answer time-out, and destroy during such a wait returns just as soon.
TEST(UpdaterExports, StopDuringCheckWaitingOnMuteServer) {
    MuteListener server;
    Handle u(server.endpoint());
    ASSERT_EQ(QVUpdaterStartCheck(u.h), kQVUpdaterOk);
    // The first check is still waiting for the listener, so a second start is turned away and the
    // running one goes on.
    EXPECT_EQ(QVUpdaterStartCheck(u.h), kQVUpdaterBusy);
    const auto asked = std::chrono::steady_clock::now();
    // kQVUpdaterOk means that the stop was taken, not that the phase is over. The end and its
    // result still come through the poll.
    EXPECT_EQ(QVUpdaterStop(u.h), kQVUpdaterOk);
    int result = -1;
    ASSERT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(u.h, &result) == kQVUpdaterOk; }));
    // 20 seconds leave room for a slow machine and still lie far below the 60-second time-out, so
    // a stop that merely waited for the time-out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    EXPECT_EQ(result, kQVUpdaterStopped);
}

TEST(UpdaterExports, DestroyDuringCheckWaitingOnMuteServer) {
    MuteListener server;
    qvtest::TempDir dir;
    const std::string install = dir.path().string();
    const std::string endpoint = server.endpoint();
    // The delays let destroy meet the check at different moments, from just after the start to 150
    // ms into it. The four handles use one listener, whose queue of 8 has room for their
    // unaccepted connections.
    for (int delayMs : {0, 1, 20, 150}) {
        QVUpdaterCreateInfo info{"QVGame", install.c_str(), endpoint.c_str(), 0, 0, 0, 0};
        void* h = nullptr;
        ASSERT_EQ(QVUpdaterCreate(&info, &h), kQVUpdaterOk);
        ASSERT_EQ(QVUpdaterStartCheck(h), kQVUpdaterOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // The clock starts after the delay, so just the destroy call is measured.
        const auto asked = std::chrono::steady_clock::now();
        // No stop comes first: destroy has to end the running check by itself, and it reports
        // kQVUpdaterOk although the phase was cut short.
        EXPECT_EQ(QVUpdaterDestroy(h), kQVUpdaterOk);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << delayMs;
    }
}

}  // namespace
