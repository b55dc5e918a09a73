// The skinned message box headless on the demo skin: its size from the text and the button
// set, the button places, answers through clicks (and none through Enter or Escape), the
// Report button starting a stand-in collector program, the notice, and a box that cannot be
// built.
#include "launcher/ui/dialogs/message_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/error_record.h"
#include "launcher/core/server_info.h"
#include "launcher/core/system_services.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/core/testing/recording_ui.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "launcher/ui/tests/error_record_fixture.h"
#include "platform/window/headless.h"
#include "tests/support/test_support.h"

namespace qv::dialogs {
namespace {

namespace fs = std::filesystem;

// Checks the box's size and button arithmetic on plain numbers, with no window, and then runs
// whole boxes over a headless frame. RunMessageBoxEx does not return while its box is open, so a
// test that needs an open box hands its checks and clicks to backend.ScriptModal beforehand.
// Expected sizes are measured with the skin's own message box font, so they follow the text.
// Dialog errors pass through a sink into the shared ErrorRecord and from there into systemBox;
// SetUp makes that connection and TearDown has to undo it.
TEST(MessageBoxLayout, SizesAndButtonPlaces) {
    const MessageBoxButtons b{{80, 30}, {70, 30}, {90, 30}};
    // The minimum is the shown buttons plus 20: 80 + 20 = 100 for OK alone, 80 + 70 + 20 = 170
    // with Cancel. The Report set does not follow this sum, which would give 190; it needs 262. An
    // unknown type gives 0.
    EXPECT_EQ(MessageBoxMinimumWidth(kBoxOk, b), 100);
    EXPECT_EQ(MessageBoxMinimumWidth(kBoxOkCancel, b), 170);
    EXPECT_EQ(MessageBoxMinimumWidth(kBoxOkReport, b), 262);
    EXPECT_EQ(MessageBoxMinimumWidth(2, b), 0);

    struct Case {
        int type;
        win::Size text;
        win::Size box;
    };
    // Width is the larger of text + 40 and the minimum; height is 30 + text + 58, so one 16 pixel
    // line gives 104 and three lines give 30 + 48 + 58 = 136.
    const Case kSizes[] = {
        {kBoxOk, {300, 16}, {340, 104}},      // wider than the minimum: text + 40
        {kBoxOk, {60, 16}, {100, 104}},       // narrow: the minimum
        {kBoxOk, {60, 16 * 3}, {100, 136}},   // three lines
        {kBoxOkCancel, {20, 16}, {170, 104}},
        {kBoxOkCancel, {130, 16}, {170, 104}},  // exactly the minimum: the minimum
        {kBoxOkReport, {20, 16}, {262, 104}},
    };
    for (const auto& c : kSizes) {
        const win::Size s = MessageBoxSizeForText(c.type, b, c.text);
        EXPECT_EQ(s.cx, c.box.cx) << c.type << " " << c.text.cx;
        EXPECT_EQ(s.cy, c.box.cy) << c.type << " " << c.text.cx;
    }

    struct Places {
        int type;
        win::Size client;
        MessageBoxPlaces want;
    };
    // Wanted places are the left edges of OK, Cancel and Report, then the common top; -1 marks a
    // button the set does not show. The top is height - 30 - 18, so 120 gives 72. A lone OK in 301
    // pixels sits at (301 - 80) / 2 = 110, rounded down. In 262 pixels a centred OK would start at
    // 91, inside Report, which ends at 20 + 90 = 110, so it moves to 112.
    const Places kPlaces[] = {
        {kBoxOk, {301, 120}, {110, -1, -1, 72}},
        {kBoxOkCancel, {170, 104}, {5, 85, -1, 56}},     // the two touch at the centre
        {kBoxOkReport, {500, 104}, {210, -1, 20, 56}},   // wide: OK centred, Report at 20
        {kBoxOkReport, {262, 104}, {112, -1, 20, 56}},   // narrow: OK 2 pixels right of Report
    };
    for (const auto& c : kPlaces) {
        MessageBoxPlaces p;
        ASSERT_TRUE(MessageBoxButtonPlaces(c.type, b, c.client, p));
        EXPECT_EQ(p.ok, c.want.ok) << c.type << " " << c.client.cx;
        EXPECT_EQ(p.cancel, c.want.cancel) << c.type;
        EXPECT_EQ(p.report, c.want.report) << c.type;
        EXPECT_EQ(p.top, c.want.top) << c.type;
    }
    MessageBoxPlaces p;
    // For an unknown type the return value is the only thing checked; the places in p are not to
    // be relied on.
    EXPECT_FALSE(MessageBoxButtonPlaces(2, b, {300, 100}, p));
}

// Opens the demo skin and a frame window for each test and catches the error boxes that would
// otherwise go to the user. The windows, backend and skin come from DemoSkinWindows.
class MessageBoxTest : public ::testing::Test, protected qvtest::DemoSkinWindows {
protected:
    void SetUp() override {
        skin::RegisterSkinWidgets();
        // Connected before the skin is opened, so that an error raised while loading already lands
        // in systemBox.
        qvtest::ShowErrorsInto(&systemBox);
        skin::SetDialogErrorSink([](int c, int code, const std::string& d, const std::string& e) {
            ErrorRecord::Instance().Set(c, code, d, e);
        });
        // The rectangle holds edges, not a size: the frame is 800 by 560 with its corner at (100,
        // 50), the numbers the centring checks below use.
        ASSERT_TRUE(OpenDemoSkin(win::Rect{100, 50, 900, 610}));
        // Can be asked for only once the skin is loaded, since both the font's name and the font
        // come from it.
        font = skin.GetSkinFont(skin.m_messageBoxEx.Font);
        ASSERT_NE(font, nullptr);
    }
    void TearDown() override {
        // The sink is set through a free function and so outlives the fixture; it is taken out
        // before the skin's windows go, and the next test starts without it.
        skin::SetDialogErrorSink(nullptr);
        qvtest::ForgetErrors();
        CloseDemoSkin();
    }

    win::HWND Button(win::HWND box, int id) const { return system.GetDlgItem(box, id); }
    win::Rect Place(win::HWND h) const { return system.GetRectInParent(h); }
    // The point is relative to the button, so it hits as long as the button is more than 10 pixels
    // wide and high.
    void Click(win::HWND box, int id) { backend.Click(system, Button(box, id), {10, 10}); }

    const gfx::Font* font = nullptr;
    FakeMessageBox systemBox;
    RecordingUi frameUi;
};

TEST_F(MessageBoxTest, SizedToItsTextWithItsButtonSet) {
    const std::string longLine = "The demo game could not be patched: the disk holding its folder is full.";
    const win::Size text = gfx::MeasureText(longLine, *font);
    const win::Size twoLines = gfx::MeasureText("Check all files?\nThis takes a while.", *font);
    struct Case {
        int type;
        std::string text;
        win::Size size;
        std::vector<int> shown;
    };
    // Both question buttons are 80 wide in the demo skin, hence the minimum of 180; std::max lets
    // the text decide if the font makes its lines wider than 140. The short error code stays at
    // the Report set's 262.
    const std::vector<Case> kCases{
        {kBoxOk, longLine, {text.cx + 40, 30 + text.cy + 58}, {kMessageBoxOk}},
        {kBoxOkCancel, "Check all files?\nThis takes a while.", {std::max(180, twoLines.cx + 40), 30 + twoLines.cy + 58},
         {kMessageBoxOk, kMessageBoxCancel}},
        {kBoxOkReport, "E03016", {262, 30 + gfx::MeasureText("E03016", *font).cy + 58},
         {kMessageBoxOk, kMessageBoxReport}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.type);
        // Queued before the box is run: the call that opens the box blocks, and only the click at
        // the end of this callback lets it return.
        backend.ScriptModal(system, [&](win::HWND box) {
            const win::Rect r = system.GetWindowRect(box);
            EXPECT_EQ(r.Width(), c.size.cx);
            EXPECT_EQ(r.Height(), c.size.cy);
            // Centred over the frame.
            EXPECT_EQ(r.left, 100 + (800 - r.Width()) / 2);
            // The frame's height of 560 is 610 - 50, the bottom edge less the top edge given in
            // SetUp.
            EXPECT_EQ(r.top, 50 + (560 - r.Height()) / 2);
            // All three ids are looked up for every type, so a button that belongs to another set
            // must be hidden and not merely left out of the expected list.
            for (int id : {kMessageBoxOk, kMessageBoxCancel, kMessageBoxReport}) {
                const bool want = std::find(c.shown.begin(), c.shown.end(), id) != c.shown.end();
                EXPECT_EQ(system.IsWindowVisible(Button(box, id)), want) << id;
                if (want) {
                    EXPECT_EQ(Place(Button(box, id)).bottom, r.Height() - 18) << id;
                }
            }
            const win::Rect ok = Place(Button(box, kMessageBoxOk));
            if (c.type == kBoxOkCancel) {
                EXPECT_EQ(r.Width(), 180) << "a short question is as wide as its two buttons + 20";
                EXPECT_EQ(ok.right, r.Width() / 2);
                EXPECT_EQ(Place(Button(box, kMessageBoxCancel)).left, r.Width() / 2);
            }
            if (c.type == kBoxOkReport) {
                EXPECT_EQ(Place(Button(box, kMessageBoxReport)).left, 20);
                // Report starts at 20 and is 80 wide, so it ends at 100 and OK begins at 102. The
                // width of 262 leaves no room to centre OK clear of it: that would be 91.
                EXPECT_EQ(ok.left, 80 + 22) << "a narrow box puts OK 2 pixels right of Report";
            }
            // Any later size keeps the buttons 18 pixels above the bottom edge.
            system.SetWindowPos(box, win::kNoWindow, 0, 0, 500, 300, win::SWP_NOMOVE | win::SWP_NOZORDER);
            EXPECT_EQ(Place(Button(box, kMessageBoxOk)).bottom, 300 - 18);
            // At 500 pixels the centre is 250. With Cancel shown, OK ends there and starts at 170;
            // otherwise it is centred and starts at 210, now also in the Report set, where
            // Report's end at 100 is no longer in the way.
            EXPECT_EQ(Place(Button(box, kMessageBoxOk)).left,
                      c.type == kBoxOkCancel ? 250 - 80 : 250 - 40) << "OK centred or left of the centre";
            Click(box, kMessageBoxOk);
        });
        EXPECT_EQ(RunMessageBoxEx(system, frame.Handle(), &frameUi, frame.Handle(), c.text, c.type, {}, skin), win::IDOK);
    }
    EXPECT_EQ(backend.StalledLoops(), 0u);
    // A box that failed to build would have been reported here, so an empty list shows that no
    // error was raised on the way.
    EXPECT_TRUE(systemBox.calls.empty());

    // The painted box: the skin's border colour at the edge, its fill inside; kept beside the
    // build for a look.
    backend.ScriptModal(system, [&](win::HWND box) {
        backend.SavePng(system, box, std::string(QV_BINARY_DIR) + "/message-box.png");
        EXPECT_EQ(backend.PixelAt(system, box, 0, 0), 0xFFF0AA28u);
        // Opaque 1C 28 40 is 28, 40, 64 in decimal, the BackColor the skin description gives the
        // message box.
        EXPECT_EQ(backend.PixelAt(system, box, 5, 5), 0xFF1C2840u);
        Click(box, kMessageBoxOk);
    });
    // The text mixes a bare line feed with a carriage return and line feed pair, so the saved
    // picture shows how both kinds of line break are drawn.
    RunMessageBoxEx(system, frame.Handle(), &frameUi, frame.Handle(), longLine + "\nE02017\r\nPatch failed.",
                    kBoxOkReport, {}, skin);
}

TEST_F(MessageBoxTest, OnlyTheButtonsAnswer) {
    struct Case {
        int type;
        int button;
        int answer;
    };
    // Report answers IDOK just as OK does, so a caller cannot tell from the result which of the
    // two was clicked.
    const Case kCases[] = {
        {kBoxOk, kMessageBoxOk, win::IDOK},
        {kBoxOkCancel, kMessageBoxOk, win::IDOK},
        {kBoxOkCancel, kMessageBoxCancel, win::IDCANCEL},
        {kBoxOkReport, kMessageBoxOk, win::IDOK},
        {kBoxOkReport, kMessageBoxReport, win::IDOK},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.button));
        bool stillOpen = false;
        // This first callback returns without ending the box, so the modal loop goes on and takes
        // the second callback, which finds the box still there and clicks the button.
        backend.ScriptModal(system, [&](win::HWND) {
            backend.Key(system, win::VK_RETURN);
            backend.Key(system, win::VK_ESCAPE);
            system.SendMessage(system.ActiveModal(), win::WM_CLOSE);
        });
        backend.ScriptModal(system, [&](win::HWND box) {
            stillOpen = box != win::kNoWindow;
            if (box != win::kNoWindow) Click(box, c.button);
        });
        // The report argument is empty, so in the Report case the click starts no program and just
        // closes the box.
        EXPECT_EQ(RunMessageBoxEx(system, frame.Handle(), &frameUi, frame.Handle(), "Question?", c.type, {}, skin),
                  c.answer);
        EXPECT_TRUE(stillOpen) << "Enter, Escape and the close box leave the box open";
    }
    EXPECT_EQ(backend.StalledLoops(), 0u);
}

TEST_F(MessageBoxTest, ReportStartsTheCollectorWithTheText) {
    qvtest::TempDir folder;
    // A stand-in collector that writes each argument it got, NUL-terminated.
    const fs::path collector = folder / "HostSurvey";
    // The script writes to "args.part" and renames it when done, so once "args" exists it is
    // complete. Its paths are relative, so the collector has to be started with its own folder as
    // the working directory.
    qvtest::writeFile(collector, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > args.part\n"
                                 "mv args.part args\n");
    ::chmod(collector.c_str(), 0755);
    SpawnProgramStarter starter;
    ServerInfo server;
    server.GlobalVersion = 42;
    server.RepositoryUrl = "http://127.0.0.1:8080/repo";
    // The report keeps to what is passed here: the starter, the error box and the server info go
    // in by address and must live until the box has returned.
    const MessageBoxReport report{&starter, &systemBox, folder.path().string(), "Demo", "127.0.0.1:9000", &server};
    // Quotes, a semicolon, a command substitution, an ampersand and backticks: characters a shell
    // would act on, which must reach the collector unchanged inside one argument.
    const std::string text = "Patch failed: \"disk full\"; $(touch pwned) & `id` E02017";

    backend.ScriptModal(system, [&](win::HWND box) { Click(box, kMessageBoxReport); });
    EXPECT_EQ(RunMessageBoxEx(system, frame.Handle(), &frameUi, frame.Handle(), text, kBoxOkReport, report, skin),
              win::IDOK);
    // The collector is a separate process that may still be running when the box returns, so its
    // result is waited for.
    ASSERT_TRUE(qvtest::waitFor([&] { return fs::exists(folder / "args"); }));
    const std::string args = qvtest::readFile(folder / "args");
    std::vector<std::string> argv;
    // Each argument ends with a NUL, the last one too, so the loop takes the piece before each NUL
    // and stops when none is left. NUL cannot occur inside an argument, so spaces and quotes do
    // not split one.
    for (std::size_t start = 0, end; (end = args.find('\0', start)) != std::string::npos; start = end + 1)
        argv.push_back(args.substr(start, end - start));
    const std::vector<std::string> want{"/GameID:Demo", "/GlobalVersion:42", "/UpdateSvrAddr:127.0.0.1:9000",
                                        "/RepositorySvrAddr:http://127.0.0.1:8080/repo", "/ErrorMsg:" + text};
    EXPECT_EQ(argv, want);
    // Had a shell expanded the text, its touch command would have left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists(folder / "pwned")) << "no shell read the text";

    // Without a collector to start the button still closes the box.
    backend.ScriptModal(system, [&](win::HWND box) { Click(box, kMessageBoxReport); });
    EXPECT_EQ(RunMessageBoxEx(system, frame.Handle(), &frameUi, frame.Handle(), text, kBoxOkReport, {}, skin), win::IDOK);
}

TEST_F(MessageBoxTest, NoticeIsModelessAndAsksTheFrameToClose) {
    CMessageBoxEx notice(&frameUi, frame.Handle(), {}, skin);
    // Returns with the window on screen and runs no modal loop, so the checks follow directly
    // without a ScriptModal callback.
    ASSERT_TRUE(notice.ShowNotice(system, frame.Handle(), "Wait."));
    const win::HWND h = notice.Handle();
    EXPECT_FALSE(notice.Modal());
    EXPECT_TRUE(system.IsWindowVisible(h));
    EXPECT_FALSE(system.IsWindowVisible(Button(h, kMessageBoxCancel)));
    EXPECT_FALSE(system.IsWindowVisible(Button(h, kMessageBoxReport)));
    EXPECT_EQ(system.GetWindowRect(h).Width(), 100) << "a short notice is as wide as OK + 20";
    EXPECT_EQ(system.GetParent(h), frame.Handle());

    // A new text re-fits the same window.
    const std::string longer = "A much longer notice text that is wider than the OK button by far.";
    ASSERT_TRUE(notice.ShowNotice(system, frame.Handle(), longer));
    EXPECT_EQ(notice.Handle(), h);
    EXPECT_EQ(system.GetWindowRect(h).Width(), gfx::MeasureText(longer, *font).cx + 40);

    Click(h, kMessageBoxOk);
    // The click's messages are still to be handled, as no modal loop runs here. Once they are,
    // frameUi gets "CloseNotice", and it is the owner's part to call DestroyNotice.
    system.ProcessPending();
    EXPECT_EQ(frameUi.calls, (std::vector<std::string>{"CloseNotice"}));
    notice.DestroyNotice();
    EXPECT_FALSE(system.IsWindow(h));
    // The skin's control map must not keep an entry for a button whose window is gone.
    EXPECT_EQ(skin.FindSkinControl(kMessageBoxOk), nullptr);
}

TEST_F(MessageBoxTest, ABoxThatCannotBeBuiltEndsTheLauncher) {
    struct Case {
        const char* name;
        int type;
        std::string skinEdit;  // a text replaced in the skin description
        std::string replacement;
        const char* detail;
    };
    // The second case renames the id of the Report button although the box only wants OK: all
    // three buttons must be in the skin whatever the set. The third names a font the skin does not
    // have.
    const std::vector<Case> kCases{
        {"unknown type", 2, "", "", "MessageBoxEx"},
        {"Report button missing", kBoxOk, "Id=\"1048\"", "Id=\"1049\"", "MessageBoxEx"},
        {"no font", kBoxOk, "Font=\"Normal\" FontColor=\"230,235,245\" BackColor=\"28,40,64\"",
         "Font=\"Nope\" FontColor=\"230,235,245\" BackColor=\"28,40,64\"", "MessageBoxEx"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A failed box destroys the frame, so each case after the first needs a new one before the
        // skin can be loaded for it.
        if (!frame) {
            ASSERT_TRUE(frame.Create(system, win::kNoWindow, win::Rect{0, 0, 800, 560}, "frame", win::WS_VISIBLE));
        }
        std::string text;
        ASSERT_TRUE(tree.Read(skin.SkinXmlPath(), text));
        if (!c.skinEdit.empty()) {
            // Stops the case if the skin description no longer holds the text to replace; without
            // this the box would be built normally and wait for a click.
            ASSERT_NE(text.find(c.skinEdit), std::string::npos);
            text.replace(text.find(c.skinEdit), c.skinEdit.size(), c.replacement);
        }
        ASSERT_TRUE(skin.LoadSkinDocument(&text));
        ASSERT_TRUE(skin.LoadGameSkin(&system, frame.Handle()));
        // Drops the previous case's box, so the count of one below belongs to this case alone.
        systemBox.calls.clear();
        // No callback is queued, because a box that cannot be built returns -1 before any modal
        // loop starts.
        EXPECT_EQ(RunMessageBoxEx(system, frame.Handle(), &frameUi, frame.Handle(), "text", c.type, {}, skin), -1);
        ASSERT_EQ(systemBox.calls.size(), 1u) << "shown forced, in a system box";
        EXPECT_NE(systemBox.calls[0].text.find("E03018"), std::string::npos) << systemBox.calls[0].text;
        EXPECT_NE(systemBox.calls[0].text.find(c.detail), std::string::npos) << systemBox.calls[0].text;
        EXPECT_FALSE(frame) << "the frame's window is destroyed";
    }
}

}  // namespace
}  // namespace qv::dialogs
