#include "launcher/ui/waiting_dialog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "launcher/ui/tests/instance_probe.h"
#include "platform/process.h"
#include "platform/window/headless.h"
#include "platform/window/services.h"
#include "tests/support/test_support.h"

namespace qv::launcher {
namespace {

const std::map<std::string, std::string> kMessages = {
    {"IDS_REMAIN_TIME", "Time left:"}, {"IDS_SEC", "s"}, {"IDS_MIN", "min"}, {"IDS_HOUR", "h"},
    {"IDS_LAUNCHER_EXIT_WAIT", "Waiting for the other launcher to close."},
    {"IDS_RUNNING_LAUNCHER", "The launcher is already running."},
    {"IDS_LAUNCHER_EXIT_FAIL", "The other launcher did not close."}};

std::string Lookup(const std::string& key) {
    auto it = kMessages.find(key);
    return it == kMessages.end() ? key : it->second;
}

class WaitingDialogTest : public ::testing::Test {
protected:
    // Runs the dialog, one timer period per script step, recording the remaining-time text.
    int Run(CWaitingDialog& dialog, int steps) {
        for (int i = 0; i < steps; ++i) {
            backend.ScriptModal(system, [this](win::HWND d) {
                if (d == win::kNoWindow) return;
                texts.push_back(system.GetWindowText(system.GetDlgItem(d, CWaitingDialog::kRemainTextId)));
                backend.Advance(system, 1000);
            });
        }
        return dialog.DoModal(system, win::kNoWindow);
    }
    win::HeadlessBackend backend;
    win::WindowSystem system{backend};
    std::vector<std::string> texts;
};

TEST_F(WaitingDialogTest, GivesUpOnTheEleventhTick) {
    CWaitingDialog dialog([] { return true; }, Lookup);
    EXPECT_EQ(Run(dialog, 20), CWaitingDialog::kTimedOut);
    ASSERT_GE(texts.size(), 11u);
    EXPECT_EQ(texts[0], "Time left: 10s");
    EXPECT_EQ(texts[1], "Time left: 10s") << "the first tick shows 10 seconds again";
    EXPECT_EQ(texts[2], "Time left: 9s");
    EXPECT_EQ(texts[10], "Time left: 1s");
    EXPECT_EQ(texts.size(), 11u) << "ended on the eleventh tick";
}

TEST_F(WaitingDialogTest, EndsWhenTheFirstLeavesItsCompactWindow) {
    int calls = 0;
    CWaitingDialog dialog([&] { return ++calls < 4; }, Lookup);
    EXPECT_EQ(Run(dialog, 20), CWaitingDialog::kClosed);
    EXPECT_EQ(texts.size(), 3u);
    CWaitingDialog gone([] { return false; }, Lookup);
    texts.clear();
    EXPECT_EQ(Run(gone, 5), CWaitingDialog::kClosed) << "gone before the dialog opened";
    EXPECT_TRUE(texts.empty() || texts.size() <= 5u);
}

TEST_F(WaitingDialogTest, CentredOnTheWorkAreaAndPaintedAroundItsTexts) {
    CWaitingDialog dialog([] { return true; }, Lookup);
    const win::Rect area{100, 50, 1380, 1074};
    dialog.SetWorkArea(area);
    win::Rect placed;
    std::uint32_t corner = 0, between = 0;
    backend.ScriptModal(system, [&](win::HWND d) {
        placed = system.GetWindowRect(d);
        corner = backend.PixelAt(system, d, 2, 2);
        // Between the wait text and the remaining time.
        between = backend.PixelAt(system, d, placed.Width() / 2, 70);
        system.EndDialog(d, 9);
    });
    EXPECT_EQ(dialog.DoModal(system, win::kNoWindow), 9);
    EXPECT_LE(std::abs((placed.left - area.left) - (area.right - placed.right)), 1);
    EXPECT_LE(std::abs((placed.top - area.top) - (area.bottom - placed.bottom)), 1);
    EXPECT_EQ(corner, 0xFFF0F0F0u);
    EXPECT_EQ(between, 0xFFF0F0F0u);
}

TEST(InstanceRule, TakingOverAfterTheWait) {
    qvtest::TempDir tmp;
    std::string error;
    {
        InstanceServer server;
        EXPECT_EQ(TakeOverInstance(server, tmp.path().string(), "Zelmar", &error), InstanceOutcome::kGoOn);
        EXPECT_TRUE(std::filesystem::exists(tmp / "Zelmar.sock")) << "this start serves the socket now";
        // The lock is still held (here by the start above): never a second frame beside it.
        InstanceServer beside;
        EXPECT_EQ(TakeOverInstance(beside, tmp.path().string(), "Zelmar", &error), InstanceOutcome::kEnd);
        EXPECT_EQ(beside.ListenFd(), -1);
        EXPECT_TRUE(std::filesystem::exists(tmp / "Zelmar.sock")) << "the socket stays the holder's";
    }
    // Its place cannot be taken at all: reported, not ignored.
    std::filesystem::remove(tmp / "Zelmar.lock");
    std::filesystem::create_directory(tmp / "Zelmar.lock");
    InstanceServer server;
    EXPECT_EQ(TakeOverInstance(server, tmp.path().string(), "Zelmar", &error), InstanceOutcome::kFailed);
    EXPECT_NE(error.find("Zelmar.lock"), std::string::npos) << error;
}

// The probes of these tests all play the launcher "Zelmar".
struct Probe : InstanceProbe {
    Probe(const std::string& dir, const std::string& mode, bool ignoreClose = false, const std::string& linger = "")
        : InstanceProbe(dir, "Zelmar", mode, ignoreClose, linger) {}
};

// One start of the launcher under the rule: its window layer, with nothing on a screen, and a
// runtime folder of its own for the lock and the socket.
struct RuleStart {
    explicit RuleStart(win::MessageBoxService& box) : services{&system, &box, Lookup} {}
    win::HeadlessBackend backend;
    win::WindowSystem system{backend};
    InstanceRuleServices services;
    qvtest::TempDir tmp;
};

TEST(InstanceRule, ForEachFirstInstance) {
    win::ConsoleMessageBox box;
    {
        RuleStart start(box);
        auto& [backend, system, services, tmp] = start;
        InstanceServer server;
        EXPECT_EQ(ApplyInstanceRule(server, tmp.path().string(), "Zelmar", services), InstanceOutcome::kFirst);
        EXPECT_TRUE(std::filesystem::exists(tmp / "Zelmar.sock"));
    }
    {
        RuleStart start(box);
        auto& [backend, system, services, tmp] = start;
        Probe first(tmp.path().string(), "Normal");
        InstanceServer server;
        EXPECT_EQ(ApplyInstanceRule(server, tmp.path().string(), "Zelmar", services), InstanceOutcome::kEnd);
        ASSERT_EQ(box.shown.size(), 1u);
        EXPECT_EQ(box.shown.back().text, "The launcher is already running.");
        EXPECT_EQ(box.shown.back().caption, "QVLauncher");
        EXPECT_FALSE(first.Ended());
    }
    {
        RuleStart start(box);
        auto& [backend, system, services, tmp] = start;
        Probe first(tmp.path().string(), "Mini");
        InstanceServer server;
        // Each timer period waits (in real time) until the first has ended: the wait is for its
        // lock, which it holds a moment after its socket is gone.
        for (int i = 0; i < 12; ++i) {
            backend.ScriptModal(system, [&](win::HWND) {
                qvtest::waitFor([&] { return first.Ended(); });
                backend.Advance(system, 1000);
            });
        }
        EXPECT_EQ(ApplyInstanceRule(server, tmp.path().string(), "Zelmar", services), InstanceOutcome::kGoOn);
        EXPECT_TRUE(qvtest::waitFor([&] { return first.Ended(); })) << "closed by the second start";
        EXPECT_EQ(box.shown.size(), 1u) << "no message";
    }
    {
        RuleStart start(box);
        auto& [backend, system, services, tmp] = start;
        Probe first(tmp.path().string(), "Mini", /*ignoreClose=*/true);
        InstanceServer server;
        for (int i = 0; i < 12; ++i) backend.ScriptModal(system, [&](win::HWND) { backend.Advance(system, 1000); });
        EXPECT_EQ(ApplyInstanceRule(server, tmp.path().string(), "Zelmar", services), InstanceOutcome::kEnd);
        ASSERT_EQ(box.shown.size(), 2u);
        EXPECT_EQ(box.shown.back().text, "The other launcher did not close.");
        EXPECT_FALSE(first.Ended());
    }
}

// The first instance, asked to close, is gone from its socket but still holds the lock, as
// in its teardown: the waiting dialog waits for the lock, not for the socket. Freed within the
// wait, this start takes the lock and the socket; held past it, this start ends as on a
// time-out. Never does it go on without the lock (a later start would take the freed lock and
// a second frame would check and patch the same game).
TEST(InstanceRule, ABusyLockAfterTheFirstLeftItsSocketIsWaitedForAndNeverRunBeside) {
    struct Case {
        const char* what;
        int releaseOnTick;  // -1: never within the wait
        InstanceOutcome expected;
        const char* message;  // "" for none
    };
    const Case cases[] = {
        {"lock freed on the third tick", 3, InstanceOutcome::kGoOn, ""},
        {"lock held past the wait", -1, InstanceOutcome::kEnd, "The other launcher did not close."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::ConsoleMessageBox box;
        RuleStart start(box);
        auto& [backend, system, services, tmp] = start;
        const std::string dir = tmp.path().string();
        const std::string release = (tmp / "release").string();
        Probe first(dir, "Mini", false, release);
        int tick = 0;
        bool dialogSeen = false;
        for (int i = 0; i < 14; ++i) {
            backend.ScriptModal(system, [&](win::HWND d) {
                if (d != win::kNoWindow) dialogSeen = true;
                if (++tick == c.releaseOnTick) {
                    qvtest::writeFile(release, "");
                    EXPECT_TRUE(qvtest::waitFor([&] { return first.Ended(); }));
                }
                backend.Advance(system, 1000);
            });
        }
        InstanceServer server;
        std::string error;
        EXPECT_EQ(ApplyInstanceRule(server, dir, "Zelmar", services, &error), c.expected) << error;
        EXPECT_TRUE(dialogSeen) << "the waiting dialog stayed while the lock was held";
        if (c.expected == InstanceOutcome::kGoOn) {
            EXPECT_GE(server.ListenFd(), 0) << "this start serves the socket";
            EXPECT_TRUE(IsInstanceLocked(dir, "Zelmar")) << "and holds the lock";
            EXPECT_TRUE(box.shown.empty());
        } else {
            EXPECT_EQ(server.ListenFd(), -1);
            EXPECT_FALSE(first.Ended()) << "the first still holds the lock";
            ASSERT_EQ(box.shown.size(), 1u);
            EXPECT_EQ(box.shown.back().text, c.message);
            qvtest::writeFile(release, "");
            EXPECT_TRUE(qvtest::waitFor([&] { return first.Ended(); }));
        }
    }
}

// What the wait waits for, against each first instance: its lock, unless it went back to its
// full window (then it will not close).
TEST(InstanceRule, TheWaitLastsWhileTheFirstHoldsItsLockAndIsNotBackInItsFullWindow) {
    struct Case {
        const char* mode;  // nullptr: no first instance
        bool stillThere;
    };
    const Case cases[] = {{"Mini", true}, {"None", true}, {"Normal", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "no first instance");
        qvtest::TempDir tmp;
        const std::string dir = tmp.path().string();
        std::unique_ptr<Probe> first;
        if (c.mode) first = std::make_unique<Probe>(dir, c.mode);
        EXPECT_EQ(FirstStillThere(dir, "Zelmar"), c.stillThere);
    }
    // Back in its full window: the start after the wait ends, the first keeps its lock.
    qvtest::TempDir tmp;
    Probe first(tmp.path().string(), "Normal");
    InstanceServer server;
    std::string error;
    EXPECT_EQ(TakeOverInstance(server, tmp.path().string(), "Zelmar", &error), InstanceOutcome::kEnd);
    EXPECT_FALSE(first.Ended());
    EXPECT_TRUE(IsInstanceLocked(tmp.path().string(), "Zelmar"));
}

}  // namespace
}  // namespace qv::launcher
