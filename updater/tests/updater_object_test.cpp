// The updater object: worker life (start, busy, stop, completion, destruction during a
// phase), weighted progress, the check verdict, the code maps and the check phase's
// refusal of bad answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "p2p/engine_result.h"
#include "updater/code_maps.h"
#include "updater/delta_decoding.h"
#include "updater/tests/scripted_link.h"
#include "updater/updater.h"

namespace {

using qv::PhaseKind;
using qv::Updater;
using qvtest::LinkLog;
using qvtest::LinkScript;
using qvtest::ScriptedLink;

// An updater wired to a scripted link. Members are destroyed in reverse order, so the updater goes
// first and joins its worker while the log, the script and the directory still exist.
struct Fixture {
    qvtest::TempDir dir;
    std::shared_ptr<LinkScript> script = std::make_shared<LinkScript>();
    std::shared_ptr<LinkLog> log = std::make_shared<LinkLog>();
    std::unique_ptr<Updater> updater = std::make_unique<Updater>();

    Fixture() {
        // Both answers start out valid, so a test needs to change only the field it is about.
        // Changes must come before StartPhase, because the worker reads the script on its own
        // thread.
        script->release = qvtest::GoodRelease();
        script->forward = qvtest::GoodRelease();
        // The factory captures copies of the shared pointers, and the link keeps them too. The log
        // can therefore still be read after updater.reset() has destroyed the link.
        auto s = script;
        auto l = log;
        EXPECT_EQ(updater->Create(6881, 1,
                                  [s, l](int& code) {
                                      code = 0;
                                      return std::make_unique<ScriptedLink>(s, l);
                                  }),
                  0);
        updater->SetIdentity("QVGame", dir.path().string(), "127.0.0.1:27500");
    }

    // Waits until the worker has ended and returns its result.
    int finish() {
        // While the worker runs, IsCompleted returns kQVUpdaterBusy and leaves result alone, so -1
        // comes back if the wait gives up.
        int result = -1;
        EXPECT_TRUE(qvtest::waitFor([&] { return updater->IsCompleted(&result) == kQVUpdaterOk; }));
        return result;
    }
};

// A phase body that opens a step, then waits (stop-aware) until the test releases it.
struct Gate {
    // Set by the phase body on the worker thread. Once the test has seen it, whatever the body did
    // before setting it is visible to the test as well.
    std::atomic<bool> reached{false};
    std::atomic<bool> release{false};
};

TEST(UpdaterObject, IsCompletedAndStopWithoutWorkerReturnFour) {
    Fixture f;
    // 123 is a marker: without a worker, IsCompleted must not write to the result.
    int result = 123;
    EXPECT_EQ(f.updater->IsCompleted(&result), kQVUpdaterNoWorker);
    EXPECT_EQ(result, 123);
    EXPECT_EQ(f.updater->Stop(), kQVUpdaterNoWorker);
}

// The link factory reports failure through code and returns a null link. Create turns 2 into
// kQVUpdaterNoMemory with no message; 3 and 5 become kQVUpdaterNoComponent, with the code kept in
// the message, so 3 reads "\nni3".
TEST(UpdaterObject, CreateReportsLinkFailures) {
    struct Case {
        int linkCode;
        int result;
        const char* message;
    };
    const std::array<Case, 3> cases{{{2, kQVUpdaterNoMemory, ""},
                                      {3, kQVUpdaterNoComponent, "\nni3"},
                                      {5, kQVUpdaterNoComponent, "\nni5"}}};
    for (const Case& c : cases) {
        Updater u;
        EXPECT_EQ(u.Create(0, 0,
                           [&](int& code) {
                               code = c.linkCode;
                               return std::unique_ptr<qv::UpdateServerLink>();
                           }),
                  c.result)
            << "link code " << c.linkCode;
        EXPECT_EQ(u.Message(), c.message) << "link code " << c.linkCode;
        uint64_t total = 0, done = 0;
        EXPECT_EQ(u.GetUpdateSize(&total, &done), kQVUpdaterNoComponent) << "torn down: no progress record";
    }
}

// The patch body reports some progress and then holds at the gate, so the refused starts and the
// queries below all meet a live worker.
TEST(UpdaterObject, StartWhileRunningReturnsBusyAndChangesNothing) {
    Fixture f;
    Gate gate;
    f.updater->SetPhaseFunction(PhaseKind::Patch, [&](Updater& u) {
        u.m_trace.Push("MFIM");
        u.UpdateProgress([](qv::UpdaterProgress& p) {
            p.AddTotal(qv::kSlotDownloadBytes, 200);
            p.AddDone(qv::kSlotDownloadBytes, 100);
        });
        gate.reached = true;
        // Only the gate ends this loop. The return after it then tells a stopped run from a normal
        // one, which is how a stop caused by the refused starts would show.
        while (!gate.release) {
            u.PauseOrStop(5);
        }
        return u.StopRequested() ? kQVUpdaterStopped : kQVUpdaterOk;
    });
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Patch, 1), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return gate.reached.load(); }));
    f.updater->m_trace.SetDetail("x");  // a text the busy start must not clear

    uint64_t totalBefore = 0, doneBefore = 0;
    ASSERT_EQ(f.updater->GetUpdateSize(&totalBefore, &doneBefore), kQVUpdaterOk);
    // Totals are reported on a scale of 10000. The download slot is half done (100 of 200) and
    // yields 2000, so it weighs 4000 in the patch phase.
    EXPECT_EQ(totalBefore, 10000u);
    EXPECT_EQ(doneBefore, 2000u);

    // The running kind is in the list too. These calls pass 0 and 1 where the first start had 1
    // and the default, so a refused start that stored its arguments would show up in m_patchMode
    // or m_checkOnly below.
    for (PhaseKind kind : {PhaseKind::Check, PhaseKind::Patch, PhaseKind::Verify,
                           PhaseKind::Download, PhaseKind::Seed, PhaseKind::LevelDownload,
                           PhaseKind::LevelInstall}) {
        EXPECT_EQ(f.updater->StartPhase(kind, 0, 1), kQVUpdaterBusy) << static_cast<int>(kind);
    }
    uint64_t total = 0, done = 0;
    ASSERT_EQ(f.updater->GetUpdateSize(&total, &done), kQVUpdaterOk);
    EXPECT_EQ(total, totalBefore);
    EXPECT_EQ(done, doneBefore);
    // The text of an open step is a newline, its code, an underscore and the detail. The "x" set
    // from the test thread is still there, so the refused starts did not clear the trace.
    EXPECT_EQ(f.updater->m_trace.Text(), "\nMFIM_x");
    EXPECT_EQ(f.updater->m_patchMode, 1);
    EXPECT_EQ(f.updater->m_checkOnly, 0);
    EXPECT_FALSE(f.updater->StopRequested());
    int result = -1;
    EXPECT_EQ(f.updater->IsCompleted(&result), kQVUpdaterBusy);
    EXPECT_EQ(result, -1);

    gate.release = true;
    EXPECT_EQ(f.finish(), kQVUpdaterOk);
}

// The body works through four steps and looks for a stop only at the head of each, as a phase does
// that cannot break off in the middle of a step.
TEST(UpdaterObject, StopBetweenStepsEndsPhaseStoppedAtNextStep) {
    Fixture f;
    Gate gate;
    f.updater->SetPhaseFunction(PhaseKind::Verify, [&](Updater& u) {
        for (const char* code : {"CFI", "CFIM", "MRT", "DR"}) {
            if (u.StopRequested()) {
                u.m_trace.Push(code);
                return kQVUpdaterStopped;
            }
            u.m_trace.Push(code);
            // The gate sits inside the second step, so the stop arrives while CFIM is open. CFIM
            // is still popped normally; the stop is seen at the head of MRT, which is pushed and
            // never popped. That leaves the depth of 1 expected below.
            if (std::string(code) == "CFIM") {
                gate.reached = true;
                while (!gate.release) u.PauseOrStop(5);
            }
            u.m_trace.Pop();
        }
        return kQVUpdaterOk;
    });
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Verify, 1, 0), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return gate.reached.load(); }));
    EXPECT_EQ(f.updater->Stop(), kQVUpdaterOk);
    gate.release = true;
    EXPECT_EQ(f.finish(), kQVUpdaterStopped);
    EXPECT_EQ(f.updater->m_trace.Depth(), 1) << "the step that saw the stop stays open";
    // A worker that has ended counts as no worker for Stop, yet IsCompleted goes on giving its
    // result.
    EXPECT_EQ(f.updater->Stop(), kQVUpdaterNoWorker) << "the worker has ended";
    int again = -1;
    EXPECT_EQ(f.updater->IsCompleted(&again), kQVUpdaterOk);
    EXPECT_EQ(again, kQVUpdaterStopped) << "the same result until the next start";
}

// The first run leaves a failure code and a trace behind, and the second run is held at a gate to
// show that starting it dropped both.
TEST(UpdaterObject, NextStartClearsTraceAndResultUntilWorkerEnds) {
    Fixture f;
    f.updater->SetPhaseFunction(PhaseKind::Seed, [](Updater& u) {
        u.m_trace.Push("MSI");
        // The detail is formatted like printf: 3 and 4 give "S3_4", and the whole trace reads
        // "\nMSI_S3_4". The step is not popped, so it remains readable after the worker ends.
        u.m_trace.SetDetail("S%d_%u", 3, 4u);
        return kQVUpdaterFileMissing;
    });
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Seed), kQVUpdaterOk);
    EXPECT_EQ(f.finish(), kQVUpdaterFileMissing);
    EXPECT_EQ(f.updater->m_trace.Text(), "\nMSI_S3_4");

    Gate gate;
    f.updater->SetPhaseFunction(PhaseKind::Seed, [&](Updater& u) {
        gate.reached = true;
        while (!gate.release) u.PauseOrStop(5);
        return kQVUpdaterOk;
    });
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Seed), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return gate.reached.load(); }));
    // Read while the worker is held and its body has pushed nothing, so the empty trace can only
    // come from the start itself. The old result is gone too: IsCompleted says busy and leaves -1.
    EXPECT_EQ(f.updater->m_trace.Text(), "");
    EXPECT_EQ(f.updater->m_trace.Depth(), 0);
    int result = -1;
    EXPECT_EQ(f.updater->IsCompleted(&result), kQVUpdaterBusy);
    gate.release = true;
    EXPECT_EQ(f.finish(), kQVUpdaterOk);
}

// With no function set for these kinds, StartPhase still succeeds and starts a worker; the failure
// arrives as the worker's result. Check is left out because it runs here without a function being
// set.
TEST(UpdaterObject, PhasesNotInThisBuildFailWithMissingComponent) {
    Fixture f;
    for (PhaseKind kind : {PhaseKind::Patch, PhaseKind::Verify, PhaseKind::Download,
                           PhaseKind::Seed, PhaseKind::LevelDownload, PhaseKind::LevelInstall}) {
        ASSERT_EQ(f.updater->StartPhase(kind), kQVUpdaterOk);
        EXPECT_EQ(f.finish(), kQVUpdaterNoComponent) << static_cast<int>(kind);
    }
}

// Destruction while a phase runs stops and joins the worker before anything is freed.
TEST(UpdaterObject, DestroyDuringRunningPhaseStopsAndJoins) {
    Fixture f;
    std::atomic<bool> reached{false};
    std::atomic<int> seenStop{0};
    f.updater->SetPhaseFunction(PhaseKind::Download, [&](Updater& u) {
        u.UpdateProgress([](qv::UpdaterProgress& p) { p.AddTotal(qv::kSlotDownloadBytes, 10); });
        reached = true;
        // PauseOrStop returns true once a stop is requested, and nothing else ends this loop.
        // Without a stop request from the destructor, the reset below would never return.
        while (!u.PauseOrStop(1000)) {
        }
        // Touch the components after the stop: they must still be alive.
        u.m_trace.Push("DP");
        u.UpdateProgress([](qv::UpdaterProgress& p) { p.AddDone(qv::kSlotDownloadBytes, 1); });
        // Set after the last use of the updater. Reading 1 once reset() has returned shows that
        // the destructor waited for the worker to get through the lines above.
        seenStop = 1;
        return kQVUpdaterStopped;
    });
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Download), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return reached.load(); }));
    f.updater.reset();
    EXPECT_EQ(seenStop.load(), 1);
}

// A check blocked in an update-server request gives up when the handle is destroyed.
TEST(UpdaterObject, DestroyDuringBlockedCheckRequestInterruptsIt) {
    Fixture f;
    f.script->blockRequests = true;
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return f.log->blocked.load(); }));
    // The worker is inside ScriptedLink::Block, which only Interrupt can end. The destructor has
    // to interrupt the link before it joins, or the join would wait forever.
    f.updater.reset();
    EXPECT_FALSE(f.log->blocked.load());
    // The connection had been made before the request blocked, so it must be closed exactly once
    // even though the request failed.
    EXPECT_EQ(f.log->disconnects.load(), 1);
}

TEST(UpdaterObject, StopDuringBlockedCheckRequestEndsStopped) {
    Fixture f;
    f.script->blockRequests = true;
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
    ASSERT_TRUE(qvtest::waitFor([&] { return f.log->blocked.load(); }));
    EXPECT_EQ(f.updater->Stop(), kQVUpdaterOk);
    EXPECT_EQ(f.finish(), kQVUpdaterStopped);
    // Block returned 4, hence G4 followed by the tried address. Without a stop, a request code of
    // 4 ends as kQVUpdaterRequestFailed, as the release time-out case further down shows; the stop
    // takes precedence over it.
    EXPECT_EQ(f.updater->m_trace.Text(), "\nRGIU_G4/0100007f");
}

// An HTTP server that sends an endless body a few bytes at a time, as a slow repository.
class DripServer {
public:
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // thread starts last, when the socket and the members that Serve uses are ready.
    DripServer() {
        m_fd = qvtest::listenLoopback(0, m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The flag ends the send loop, and the shutdown releases an accept that is still waiting if no
    // client ever came. The descriptor is closed only after the join, so the thread cannot use a
    // number the system has already given to something else.
    ~DripServer() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/file"; }
    std::atomic<int> sent{0};

private:
    // Handles a single connection, then returns. The request is read but not examined, so any path
    // gets the same body.
    void Serve() {
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        char request[2048];
        (void)::recv(c, request, sizeof request, 0);
        // At 10 bytes every 5 milliseconds, this length would take about 14 hours to send, so the
        // fetch cannot finish by itself during the test.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        // MSG_NOSIGNAL makes a send to a closed connection fail instead of raising SIGPIPE, which
        // would end the test process. Any result other than 10 ends the loop, so a client that
        // cancels also ends the server thread.
        while (!m_stop && ::send(c, "0123456789", 10, MSG_NOSIGNAL) == 10) {
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the drip, not a wait
        }
        ::close(c);
    }
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(UpdaterObject, StopCancelsAnHttpFetchInProgress) {
    Fixture f;
    DripServer server;
    std::atomic<int> fetch{-1};
    f.updater->SetPhaseFunction(PhaseKind::Patch, [&](Updater& u) {
        // Keeps the worker inside the HTTP client until the stop arrives. The code is stored apart
        // from the phase result, so the test can tell a cancelled fetch from one that failed for
        // another reason.
        fetch = u.m_http->Get(server.url().c_str());
        return u.StopRequested() ? kQVUpdaterStopped : kQVUpdaterFetchFailed;
    });
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Patch), kQVUpdaterOk);
    // Several pieces of the body have been sent by then, so the stop hits a transfer under way and
    // not the connecting.
    ASSERT_TRUE(qvtest::waitFor([&] { return server.sent.load() > 3; }));
    EXPECT_EQ(f.updater->Stop(), kQVUpdaterOk);
    EXPECT_EQ(f.finish(), kQVUpdaterStopped);
    EXPECT_EQ(fetch.load(), qv::kHttpCancelled);
}

TEST(UpdaterObject, WeightedProgressFollowsSlotsWeightsAndClamps) {
    struct Fill {
        int slot;
        uint64_t total;
        uint64_t done;
    };
    struct Case {
        const char* what;
        PhaseKind phase;
        std::vector<Fill> fills;
        uint64_t total;
        uint64_t done;
    };
    // Each slot adds its weight times done over total, with done capped at total. Slot 3 weighs
    // 4000 in a patch, so 100 of 200 gives 2000; in a download it weighs 9500, so 250 of 100
    // counts as full and gives 9500. Slot 6 of a level install also weighs 9500, and a quarter of
    // it is 2375. In the last row, 2^61 times 9500 does not fit in 64 bits, yet half must still
    // come out as 4750.
    const std::array<Case, 6> cases{{
        {"patch, slot 3 half done", PhaseKind::Patch, {{3, 200, 100}}, 10000, 2000},
        {"a slot without total adds nothing", PhaseKind::Patch, {{3, 200, 100}, {4, 0, 55}}, 10000, 2000},
        {"done beyond total is clamped", PhaseKind::Download, {{3, 100, 250}}, 10000, 9500},
        {"verify, all slots full", PhaseKind::Verify,
         {{0, 1, 1}, {1, 9, 9}, {2, 2, 2}, {5, 7, 7}, {6, 3, 3}, {7, 5, 5}}, 10000, 10000},
        {"level install", PhaseKind::LevelInstall, {{6, 4, 1}}, 10000, 2375},
        {"byte counts that overflow 64-bit products", PhaseKind::Download,
         {{3, uint64_t{1} << 62, uint64_t{1} << 61}}, 10000, 4750},
    }};
    for (const Case& c : cases) {
        qv::UpdaterProgress p;
        // The weights depend on the phase: the same slot 3 counts differently in a patch and in a
        // download.
        p.SetWeights(c.phase);
        for (const Fill& fill : c.fills) {
            p.AddTotal(fill.slot, fill.total);
            p.AddDone(fill.slot, fill.done);
        }
        uint64_t total = 0, done = 0;
        p.Weighted(total, done);
        EXPECT_EQ(total, c.total) << c.what;
        EXPECT_EQ(done, c.done) << c.what;
    }
}

TEST(UpdaterObject, BytesLeftCountOnlyWhenTheyShrink) {
    qv::UpdaterProgress p;
    p.SetWeights(PhaseKind::Download);
    p.AddTotal(qv::kSlotDownloadBytes, 1000);
    // The caller keeps the lowest count seen so far, and the progress record updates it through
    // the reference.
    uint64_t lastLeft = 1000;
    p.AddBytesLeftDecrease(qv::kSlotDownloadBytes, lastLeft, 600);
    // A piece failed its check and is fetched again.
    p.AddBytesLeftDecrease(qv::kSlotDownloadBytes, lastLeft, 800);
    p.AddBytesLeftDecrease(qv::kSlotDownloadBytes, lastLeft, 500);
    // 1000 to 600 adds 400. The rise to 800 adds nothing and leaves lastLeft at 600, so the fall
    // to 500 adds only 100, which makes 500. Had lastLeft followed the rise, the last call would
    // have added 300 and counted the refetched bytes twice.
    EXPECT_EQ(p.slots[qv::kSlotDownloadBytes].done, 500u);
    EXPECT_EQ(lastLeft, 500u);
}

TEST(UpdaterObject, FileCountDoneIsClampedToTotal) {
    Fixture f;
    // The callback writes the fields directly and stores 12 of 10, so the limit has to be applied
    // outside it before the caller sees the count.
    f.updater->UpdateProgress([](qv::UpdaterProgress& p) {
        p.fileTotal = 10;
        p.fileDone = 12;
    });
    int total = 0, done = 0;
    EXPECT_EQ(f.updater->GetUpdateFileCount(&total, &done), kQVUpdaterOk);
    EXPECT_EQ(total, 10);
    EXPECT_EQ(done, 10);
    EXPECT_EQ(f.updater->GetUpdateFileCount(nullptr, &done), kQVUpdaterBadArgument);
}

// The two verdicts are independent. Version 5 against 6 asks for a patch, index 0 against 3 asks
// for a download, both differences together ask for both, and equal pairs ask for nothing,
// including all zeros.
TEST(UpdaterObject, CheckUpdateVerdicts) {
    struct Case {
        int localVersion, localIndex, serverVersion, serverIndex;
        int needPatch, needDownload;
    };
    const std::array<Case, 5> cases{{
        {5, 0, 5, 3, 0, 1},
        {5, 0, 6, 0, 1, 0},
        {5, 0, 6, 2, 1, 1},
        {5, 3, 5, 3, 0, 0},
        {0, 0, 0, 0, 0, 0},
    }};
    for (const Case& c : cases) {
        // Create is not called: the verdict needs nothing but the four numbers set here.
        Updater u;
        u.m_localVersion = c.localVersion;
        u.m_localIndex = c.localIndex;
        u.m_serverVersion = c.serverVersion;
        u.m_serverIndex = c.serverIndex;
        int patch = -1, download = -1;
        EXPECT_EQ(u.CheckUpdate(&patch, &download), kQVUpdaterOk);
        EXPECT_EQ(patch, c.needPatch) << c.localVersion << "/" << c.serverVersion;
        EXPECT_EQ(download, c.needDownload) << c.localIndex << "/" << c.serverIndex;
        EXPECT_EQ(u.CheckUpdate(nullptr, &download), kQVUpdaterBadArgument);
    }
}

TEST(UpdaterObject, StatusOutsideTransferKeepsLastValuesWithoutTouchingTorrents) {
    // Stands in for a running transfer. It adds to the status it is handed, so a second call would
    // show both in calls and in the sums.
    struct CountingView final : qv::TransferView {
        int calls = 0;
        void AddStatus(QVUpdaterStatus& s) override {
            ++calls;
            s.m_downloaded += 100;
            s.m_downloadRate += 7;
        }
        int AddFiles(std::vector<qv::TransferFileEntry>&) override { return 0; }
        int AddPeers(std::vector<qv::TransferPeerEntry>&) override { return 0; }
    };
    Fixture f;
    CountingView view;
    f.updater->SetTransferActive(&view);
    QVUpdaterStatus s{};
    ASSERT_EQ(f.updater->GetStatus(&s), kQVUpdaterOk);
    EXPECT_EQ(s.m_downloaded, 100u);
    f.updater->ClearTransferActive();
    // Starts zeroed, so the 100 and the 7 read below must come from what the updater kept of the
    // first query. One call to the view in total shows that it was not asked again after
    // ClearTransferActive.
    QVUpdaterStatus later{};
    ASSERT_EQ(f.updater->GetStatus(&later), kQVUpdaterOk);
    EXPECT_EQ(later.m_downloaded, 100u);
    EXPECT_EQ(later.m_downloadRate, 7);
    EXPECT_EQ(view.calls, 1);
    EXPECT_EQ(f.updater->GetStatus(nullptr), kQVUpdaterBadArgument);
}

TEST(UpdaterObject, CodeMapsTranslateComponentCodes) {
    struct Case {
        // The three maps have the same signature, so one table can drive them all.
        int (*map)(int);
        const char* name;
        int code;
        int result;
    };
    // Different component codes may share one result: kDeltaInvalid and kDeltaSourceMissing both
    // give kQVUpdaterDeltaFailed. Unpack code 1, delta code 11 and engine code 1000 come out as
    // kQVUpdaterBadArgument.
    const std::array<Case, 16> cases{{
        {qv::MapUnpackCode, "unpack", 0, kQVUpdaterOk},
        {qv::MapUnpackCode, "unpack", 3, kQVUpdaterDiskFull},
        {qv::MapUnpackCode, "unpack", 8, kQVUpdaterSharingViolation},
        {qv::MapUnpackCode, "unpack", 9, kQVUpdaterPackCorrupt},
        {qv::MapUnpackCode, "unpack", 1, kQVUpdaterBadArgument},
        {qv::MapDeltaCode, "delta", qv::kDeltaWriteFailed, kQVUpdaterWriteFailed},
        {qv::MapDeltaCode, "delta", qv::kDeltaInvalid, kQVUpdaterDeltaFailed},
        {qv::MapDeltaCode, "delta", qv::kDeltaSourceMissing, kQVUpdaterDeltaFailed},
        {qv::MapDeltaCode, "delta", 11, kQVUpdaterBadArgument},
        {qv::MapEngineCode, "engine", qv::engine_result::kBudgetExhausted, kQVUpdaterNoMemory},
        {qv::MapEngineCode, "engine", 22, kQVUpdaterNoComponent},
        {qv::MapEngineCode, "engine", qv::engine_result::kBitfieldFailed, kQVUpdaterTorrentRefused},
        {qv::MapEngineCode, "engine", qv::engine_result::kPostFailed, kQVUpdaterThreadFailure},
        {qv::MapEngineCode, "engine", qv::engine_result::kSendFailed, kQVUpdaterNetwork},
        {qv::MapEngineCode, "engine", qv::engine_result::kCreateFailed, kQVUpdaterCreateFailed},
        {qv::MapEngineCode, "engine", 1000, kQVUpdaterBadArgument},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(c.map(c.code), c.result) << c.name << " " << c.code;
    }
}

TEST(UpdaterObject, MessageIsCutToSixtyThreeUnits) {
    Updater u;
    EXPECT_EQ(u.SetMessage("\nic%d_%d_%d", 1, 2, 3), 0);
    EXPECT_EQ(u.Message(), "\nic1_2_3");
    // A text that is too long is cut and kept, and the -1 only reports the cut: of 100 characters,
    // 63 remain. A null format gives -1 as well.
    EXPECT_EQ(u.SetMessage("%s", std::string(100, 'm').c_str()), -1);
    EXPECT_EQ(u.Message().size(), 63u);
    EXPECT_EQ(u.SetMessage(nullptr), -1);
}

// ---- the check phase against scripted answers ----

struct RefusalCase {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // one alters the valid script of a new fixture.
    void (*tweak)(LinkScript&);
    int result;
    // The whole expected trace text, compared exactly; it is empty when no step is left open.
    const char* trace;
};

TEST(UpdaterCheckPhase, RefusedAnswersEndWithTheirCodeAndTrace) {
    // In the traces, G is followed by the code the link returned and R by the result code inside
    // the answer; what the link gives as tried addresses follows the slash. A refused field has
    // its own letter and then the offending value: version 0 with index 0 ends in "0_0", and index
    // -1 in "5_-1". Answer code kServerAnswerBusy has a result of its own, while 7 is simply
    // refused.
    const std::array<RefusalCase, 14> cases{{
        {"good answer", [](LinkScript&) {}, kQVUpdaterOk, ""},
        {"connect fails", [](LinkScript& s) { s.connectCode = 8; s.errorText = "R2"; s.tried = ""; }, kQVUpdaterConnectFailed, "\nCUS_C8_R2/"},
        {"game info not sent", [](LinkScript& s) { s.gameInfoCode = 6; }, kQVUpdaterRequestFailed, "\nRGIU_G6/0100007f"},
        {"game info result 2", [](LinkScript& s) { s.gameInfo.resultCode = qv::kServerAnswerBusy; }, kQVUpdaterServerBusy, "\nRGIU_R2/0100007f"},
        {"game info result 7", [](LinkScript& s) { s.gameInfo.resultCode = 7; }, kQVUpdaterAnswerRefused, "\nRGIU_R7/0100007f"},
        {"game info without tracker", [](LinkScript& s) { s.gameInfo.trackerAddress.reset(); }, kQVUpdaterNoMemory, ""},
        {"release time-out", [](LinkScript& s) { s.releaseCode = 4; }, kQVUpdaterRequestFailed, "\nRVIR_G4/0100007f"},
        {"release result 2", [](LinkScript& s) { s.release.resultCode = qv::kServerAnswerBusy; }, kQVUpdaterServerBusy, "\nRVIR_R2/0100007f"},
        {"version 0", [](LinkScript& s) { s.release.version = 0; }, kQVUpdaterAnswerRefused, "\nRVIR_V/0100007f_0_0"},
        {"negative index", [](LinkScript& s) { s.release.index = -1; }, kQVUpdaterAnswerRefused, "\nRVIR_V/0100007f_5_-1"},
        {"mode 3", [](LinkScript& s) { s.release.mode = 3; }, kQVUpdaterAnswerRefused, "\nRVIR_M/0100007f_3"},
        {"negative direct threshold", [](LinkScript& s) { s.release.mode = 2; s.release.directThreshold = -4; }, kQVUpdaterAnswerRefused, "\nRVIR_T/0100007f_-4"},
        {"digest of 39 characters", [](LinkScript& s) { s.release.fileInfoHash = std::string(39, 'a'); }, kQVUpdaterAnswerRefused, "\nRVIR_L/0100007f_39"},
        {"digest with a g", [](LinkScript& s) { s.release.fileInfoHash = std::string(39, 'a') + "g"; }, kQVUpdaterAnswerRefused,
         "\nRVIR_H/0100007f_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag"},
    }};
    for (const RefusalCase& c : cases) {
        // A new fixture for each case, because an updater that has completed a check does not ask
        // for the game info again, and those cases would then test nothing.
        Fixture f;
        c.tweak(*f.script);
        ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
        EXPECT_EQ(f.finish(), c.result) << c.what;
        EXPECT_EQ(f.updater->m_trace.Text(), c.trace) << c.what;
        // A link that failed to connect must not be disconnected. After a connect that worked,
        // there is exactly one disconnect, whether the answer was accepted or refused.
        const int expectedDisconnects = f.script->connectCode != 0 ? 0 : 1;
        EXPECT_EQ(f.log->disconnects.load(), expectedDisconnects) << c.what;
    }
}

TEST(UpdaterCheckPhase, SuccessStoresServerFieldsAndSecondCheckSkipsGameInfo) {
    Fixture f;
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
    ASSERT_EQ(f.finish(), kQVUpdaterOk);
    EXPECT_EQ(f.log->lastGameId, "QVGame");
    EXPECT_EQ(f.updater->m_serverVersion.load(), 5);
    EXPECT_EQ(f.updater->m_updateMode, 1);
    // The mode selects the threshold: mode 1 takes the sequential value 3 and not the direct value
    // 10 from the same answer.
    EXPECT_EQ(f.updater->m_threshold, 3);
    EXPECT_EQ(f.updater->m_p2pFlag, 1);
    EXPECT_EQ(f.updater->m_peerCount, 20);
    EXPECT_EQ(f.updater->m_fileInfoHash.value_or(""), "0123456789abcdefABCDEF0123456789abcdef01");
    EXPECT_EQ(f.updater->m_repositoryAddress.value_or(""), "http://127.0.0.1/repo");
    int patch = -1, download = -1;
    f.updater->CheckUpdate(&patch, &download);
    // The fixture's directory holds no version file, so the server's version 5 calls for a patch,
    // while its index 0 calls for no download.
    EXPECT_EQ(patch, 1);
    EXPECT_EQ(download, 0);

    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
    ASSERT_EQ(f.finish(), kQVUpdaterOk);
    // The first check keeps what the game info gave, so the second asks only for the release
    // version: one game info request against two release requests.
    EXPECT_EQ(f.log->gameInfoRequests.load(), 1);
    EXPECT_EQ(f.log->releaseRequests.load(), 2);
}

TEST(UpdaterCheckPhase, ForwardingAsksForwardVersionWithIndexZero) {
    Fixture f;
    // Forwarding=1 in the local version file is what turns the check from the release request to
    // the forward request.
    qvtest::writeFile(f.dir / "VersionInfo_QVGame.ini",
                      "[VersionInfo]\nGlobalVersion=5\nDownloadIndex=0\nForwarding=1\n");
    f.script->forward.version = 5;
    f.script->forward.index = 9;  // never taken from a forward answer
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
    ASSERT_EQ(f.finish(), kQVUpdaterOk);
    EXPECT_EQ(f.log->forwardRequests.load(), 1);
    EXPECT_EQ(f.log->releaseRequests.load(), 0);
    // Had the scripted index 9 been taken, it would differ from the local 0 and the download
    // verdict below would be 1.
    EXPECT_EQ(f.updater->m_serverIndex.load(), 0);
    int patch = -1, download = -1;
    f.updater->CheckUpdate(&patch, &download);
    EXPECT_EQ(patch, 0);
    EXPECT_EQ(download, 0);
}

TEST(UpdaterCheckPhase, ForwardVersionZeroShowsIndexZero) {
    Fixture f;
    // The forwarding flag is enough by itself to choose the forward request; the file gives no
    // version or index.
    qvtest::writeFile(f.dir / "VersionInfo_QVGame.ini", "[VersionInfo]\nForwarding=1\n");
    f.script->forward.version = 0;
    ASSERT_EQ(f.updater->StartPhase(PhaseKind::Check), kQVUpdaterOk);
    EXPECT_EQ(f.finish(), kQVUpdaterAnswerRefused);
    // A forward answer is refused by the same version rule as a release answer, but under its own
    // step code, RVIF in place of RVIR. The two numbers are the version and the index.
    EXPECT_EQ(f.updater->m_trace.Text(), "\nRVIF_V/0100007f_0_0");
}

}  // namespace
