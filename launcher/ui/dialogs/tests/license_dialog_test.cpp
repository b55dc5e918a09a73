// The licence dialog headless: which pages a pack holds and what is shown for them (a set
// without its first page included), the metrics, agreeing with and without every page ticked,
// leaving, and which links reach the browser.
#include "launcher/ui/dialogs/license_dialog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/ui/tests/error_record_fixture.h"
#include "platform/window/headless.h"
#include "platform/window/services.h"
#include "tests/support/test_support.h"

namespace qv::dialogs {
namespace {

const std::string kPage0 = qvtest::readFile(std::string(QV_SOURCE_DIR) + "/platform/window/tests/rtf/licence-basic.rtf");
const std::string kPage1 =
    "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 PRIVACY NOTICE\\par Read https://127.0.0.1/privacy and "
    "http://127.0.0.1:8080/terms?x=1 before you agree. Not ours: file:///etc/passwd and www.example.invalid "
    "and mailto:support@example.invalid\\par}";

TEST(LicenseLayout, OneOrTwoPages) {
    // The second page and its check box repeat the first pair 190 pixels lower: 67 + 190 = 257 and
    // 219 + 190 = 409. With two pages the buttons end at 457 + 30 = 487, which puts the client
    // height at 497, against 307 for one page.
    const LicenseLayout one = ComputeLicenseLayout(1);
    const LicenseLayout two = ComputeLicenseLayout(2);
    EXPECT_EQ(one.client.cx, 500);
    EXPECT_EQ(two.client.cy - one.client.cy, 190) << "a second page makes the window 190 pixels taller";
    EXPECT_EQ(one.pages[0], win::Rect::FromXYWH(20, 67, 450, 150));
    EXPECT_EQ(one.checks[0], win::Rect::FromXYWH(20, 219, 450, 30));
    EXPECT_EQ(two.pages[1], win::Rect::FromXYWH(20, 257, 450, 150));
    EXPECT_EQ(two.checks[1], win::Rect::FromXYWH(20, 409, 450, 30));
    EXPECT_EQ(two.agree, win::Rect::FromXYWH(310, 457, 80, 30));
    EXPECT_EQ(two.cancel, win::Rect::FromXYWH(390, 457, 80, 30));
    EXPECT_EQ(two.client.cy, two.agree.bottom + 10) << "the client area ends 10 pixels below the buttons";
}

// Runs the real dialog on a headless window system, with a map standing in for the pack. Questions
// and notices of the dialog land in boxes, messages of the error record in errorBox, and opened
// addresses in opener, so a test can tell these three apart.
class LicenseDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::ShowErrorsInto(&errorBox);
        MessageTable::Instance().Clear();
        ASSERT_TRUE(MessageTable::Instance().Load(
            "<Messages><IDS_TITLE_NAME>Demo Launcher</IDS_TITLE_NAME><IDS_LICENSE_TITLE>Licence agreement</IDS_LICENSE_TITLE>"
            "<IDS_LICENSE_SUB_TITLE>Please read the agreement.</IDS_LICENSE_SUB_TITLE>"
            "<IDS_LICENSE_AGREE>Agree</IDS_LICENSE_AGREE><IDS_LICENSE_CANCEL>Cancel</IDS_LICENSE_CANCEL>"
            "<IDS_LICENSE_CHECK_BOX>I agree</IDS_LICENSE_CHECK_BOX>"
            "<IDS_LICENSE_MUST_AGREE>You must agree.</IDS_LICENSE_MUST_AGREE>"
            "<IDS_LAUNCHER_EXIT_CONFIRM>Leave?</IDS_LAUNCHER_EXIT_CONFIRM></Messages>"));
        ASSERT_TRUE(frame.Create(system, win::kNoWindow, win::Rect{0, 0, 800, 560}, "frame", win::WS_VISIBLE));
        // Notes every path asked for, found or not, so a test can check which pages were tried and
        // in which order. A miss also leaves an error in the shared record, which lets the tests
        // see whether the dialog drops it when the file was optional.
        services.readPackFile = [this](const std::string& path, std::string& data) {
            reads.push_back(path);
            auto it = pack.find(path);
            if (it == pack.end()) {
                // As the launcher's pack reader does.
                ErrorRecord::Instance().Set(kErrorLauncher, kLauncherPackReadFailed, "OF", path);
                return false;
            }
            data = it->second;
            return true;
        };
        // The services keep plain pointers to these fixture members, so a dialog that uses them
        // must not outlive the fixture.
        services.messageBox = &boxes;
        services.urlOpener = &opener;
    }
    void TearDown() override {
        qvtest::ForgetErrors();
        MessageTable::Instance().Clear();
        // The frame may be gone already: the dialog destroys it when no page could be read.
        if (frame) frame.DestroyWindow();
    }

    // Runs the dialog for version 3, locale Eng; steps run inside it in order.
    int Run(std::vector<std::function<void(CLicenseDialog&)>> steps, CLicenseDialog* keep = nullptr) {
        // The dialog ends with this call unless the caller passes its own in keep to look at it
        // afterwards.
        CLicenseDialog local(services);
        CLicenseDialog& d = keep ? *keep : local;
        d.SetLicenseVersion(3);
        d.SetLocale("Eng");
        d.SetLogoFolder("Skin\\CompanyLogo\\0\\");
        d.SetDesktopSize({1280, 1024});
        // Steps are queued before RunModal because that call returns only once the dialog has
        // ended. Each queued function owns a copy of its step but refers to the dialog, which
        // lives until the loop is over.
        for (auto& step : steps) backend.ScriptModal(system, [&d, step](win::HWND) { step(d); });
        const int r = d.RunModal(system, frame.Handle());
        // A dialog that closed too early would leave steps unrun, and the checks inside them would
        // be skipped without notice.
        EXPECT_EQ(backend.PendingSteps(), 0u);
        return r;
    }
    // Clicks near the left end of the check box, halfway down its 30 pixels. This toggles: a
    // second call for the same page takes the tick away again.
    void Tick(CLicenseDialog& d, int k) { backend.Click(system, d.PageCheck(k)->Handle(), {5, 15}); }
    void Press(CLicenseDialog& d, int id) { backend.Click(system, d.GetDlgItem(id), {10, 10}); }

    // The order of these three matters: the window system is built on the backend, and the frame
    // has to go before both, which reverse destruction order provides.
    win::HeadlessBackend backend;
    win::WindowSystem system{backend};
    win::Window frame;
    std::map<std::string, std::string> pack;
    std::vector<std::string> reads;
    LicenseDialogServices services;
    win::ConsoleMessageBox boxes;
    win::RecordingUrlOpener opener;
    FakeMessageBox errorBox;
};

TEST_F(LicenseDialogTest, PagesShownAreThePagesRead) {
    struct Case {
        const char* name;
        std::vector<int> present;  // license_<n> in the pack
        std::vector<std::string> shown;
    };
    const std::string p0 = "License\\3\\Eng\\license_0.rtf", p1 = "License\\3\\Eng\\license_1.rtf";
    // Pages are numbered by what was found, not by file name: with just license_1 in the pack,
    // page 0 is license_1 and the page count is 1.
    const std::vector<Case> kCases{
        {"both", {0, 1}, {p0, p1}},
        {"only the first", {0}, {p0}},
        {"only the second", {1}, {p1}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        pack.clear();
        for (int n : c.present) pack[n == 0 ? p0 : p1] = n == 0 ? kPage0 : kPage1;
        int height = 0;
        const int r = Run({[&](CLicenseDialog& d) {
                               // A failed ASSERT leaves this step only; the next queued step would
                               // still run.
                               ASSERT_EQ(d.PageCount(), int(c.shown.size()));
                               for (int k = 0; k < d.PageCount(); ++k) {
                                   EXPECT_EQ(d.PagePath(k), c.shown[std::size_t(k)]);
                                   EXPECT_TRUE(system.IsWindowVisible(d.PageView(k)->Handle()));
                                   EXPECT_TRUE(system.IsWindowVisible(d.PageCheck(k)->Handle()));
                                   EXPECT_EQ(d.PageCheck(k)->GetWindowText(), "I agree");
                               }
                               const std::string text = d.PageView(0)->Native()->GetPlainText();
                               // The text is compared as well as the path, so a page listed under
                               // the right name but filled from the other file would be noticed.
                               EXPECT_NE(text.find(c.shown[0] == p0 ? "END USER LICENCE" : "PRIVACY NOTICE"),
                                         std::string::npos)
                                   << text;
                               // Read while the window still exists and compared after the loop
                               // has ended.
                               height = system.GetWindowRect(d.Handle()).Height();
                               EXPECT_EQ(system.GetWindowText(d.Handle()), "Demo Launcher");
                               EXPECT_EQ(system.GetWindowText(d.GetDlgItem(kLicenseAgree)), "Agree");
                               EXPECT_FALSE(ErrorRecord::Instance().Pending()) << "a missing page is no error";
                               // Ticks come before the Agree press of the next step, because Agree
                               // is refused while a shown page is unticked.
                               for (int k = 0; k < d.PageCount(); ++k) Tick(d, k);
                           },
                           [&](CLicenseDialog& d) { Press(d, kLicenseAgree); }});
        EXPECT_EQ(r, win::IDOK) << "every page shown can be agreed to";
        // One page must give the short window and two the tall one, so no gap is left for a page
        // that is absent.
        EXPECT_EQ(height, ComputeLicenseLayout(int(c.shown.size())).client.cy);
    }
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(errorBox.calls.empty());
    EXPECT_EQ(backend.StalledLoops(), 0u);
}

TEST_F(LicenseDialogTest, NoPageEndsTheLauncher) {
    // The pack starts empty in each test. No step is queued, since the dialog gives up by itself
    // with -1, a result distinct from both IDOK and IDCANCEL.
    EXPECT_EQ(Run({}), -1);
    ASSERT_EQ(errorBox.calls.size(), 1u);
    EXPECT_NE(errorBox.calls[0].text.find("E03023"), std::string::npos) << errorBox.calls[0].text;
    EXPECT_NE(errorBox.calls[0].text.find("IV"), std::string::npos);
    // The message names the locale and the version it looked for, joined as Eng_3.
    EXPECT_NE(errorBox.calls[0].text.find("Eng_3"), std::string::npos);
    EXPECT_FALSE(frame) << "the parent (the frame) is destroyed";
    // Both pages are tried, in order, before the dialog gives up: a missing first page does not
    // end the search.
    EXPECT_EQ(reads, (std::vector<std::string>{"License\\3\\Eng\\license_0.rtf", "License\\3\\Eng\\license_1.rtf"}));
}

TEST_F(LicenseDialogTest, AgreeNeedsEveryPageAndLeavingIsAsked) {
    pack["License\\3\\Eng\\license_0.rtf"] = kPage0;
    pack["License\\3\\Eng\\license_1.rtf"] = kPage1;
    // Agree with one page ticked: the must-agree notice; Enter is Agree too.
    boxes.answers = {win::IDOK, win::IDOK, win::IDCANCEL, win::IDCANCEL, win::IDCANCEL, win::IDOK};
    const int r = Run({
        [&](CLicenseDialog& d) {
            // With page 0 ticked and page 1 not, the button and then the Enter key each bring up
            // the notice, using the first two answers.
            Tick(d, 0);
            Press(d, kLicenseAgree);
            backend.Key(system, win::VK_RETURN);
        },
        [&](CLicenseDialog& d) {
            // The refused attempts must not have cleared the tick the user already set.
            EXPECT_EQ(d.PageCheck(0)->SendMessage(win::BM_GETCHECK), win::LRESULT(win::BST_CHECKED));
            // Cancel, Escape and closing ask; answered Cancel, the dialog stays.
            Press(d, win::IDCANCEL);
            // Button, Escape and WM_CLOSE use up the three IDCANCEL answers, one question each.
            backend.Key(system, win::VK_ESCAPE);
            d.SendMessage(win::WM_CLOSE);
        },
        [&](CLicenseDialog& d) {
            // Leaving does not depend on the ticks: page 1 is ticked and page 0 is not when Cancel
            // is pressed, and the last answer, IDOK, lets the dialog end.
            Tick(d, 1);
            Tick(d, 0);  // unticked again
            Press(d, win::IDCANCEL);  // answered OK: leave
        },
    });
    EXPECT_EQ(r, win::IDCANCEL);
    // Two notices plus four questions, three declined and one accepted. A further box, or one left
    // out, would shift the indices checked below.
    ASSERT_EQ(boxes.shown.size(), 6u);
    for (int i : {0, 1}) {
        EXPECT_EQ(boxes.shown[i].text, "You must agree.");
        EXPECT_EQ(boxes.shown[i].caption, "QVLauncher");
        EXPECT_EQ(boxes.shown[i].type, win::MB_OK | win::MB_ICONINFORMATION);
    }
    for (int i : {2, 3, 4, 5}) {
        EXPECT_EQ(boxes.shown[i].text, "Leave?");
        EXPECT_EQ(boxes.shown[i].type, win::MB_OKCANCEL | win::MB_ICONINFORMATION);
    }
}

TEST_F(LicenseDialogTest, OnlyWebLinksOpen) {
    pack["License\\3\\Eng\\license_1.rtf"] = kPage1;  // the first page missing as well
    int stillOpen = 0;
    Run({[&](CLicenseDialog& d) {
             auto* view = backend.TextViewOf(d.PageView(0)->Handle());
             ASSERT_NE(view, nullptr);
             // Clicks every link the view detected, including those that must stay shut; the
             // dialog has to do the filtering.
             for (const std::string& link : view->Links()) view->ClickLink(link);
             // A press without a release opens nothing.
             win::LinkNotify press;
             // Builds the notification by hand, as the view would send it for a button press over
             // a link. SendMessage returns after it was handled, so a local structure is enough.
             press.hdr.hwndFrom = d.PageView(0)->Handle();
             press.hdr.idFrom = kLicensePageFirst;
             press.hdr.code = win::EN_LINK;
             press.msg = win::WM_LBUTTONDOWN;
             press.url = "https://127.0.0.1/pressed";
             d.SendMessage(win::WM_NOTIFY, kLicensePageFirst, reinterpret_cast<win::LPARAM>(&press));
             // Taken before Agree, as the handle says nothing about the links once the dialog has
             // ended.
             stillOpen = d.Handle() != win::kNoWindow;
             Tick(d, 0);
             Press(d, kLicenseAgree);
         }});
    EXPECT_TRUE(stillOpen);
    // A bare "www." address is detected as an http one; file: and mailto: addresses stay shut.
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://127.0.0.1/privacy", "http://127.0.0.1:8080/terms?x=1",
                                                       "http://www.example.invalid"}));
}

TEST_F(LicenseDialogTest, TopImageFromTheLogoFolder) {
    pack["License\\3\\Eng\\license_0.rtf"] = kPage0;
    const auto red = gfx::Image::Solid(150, 57, 0xFFC00000);
    qvtest::TempDir dir;
    ASSERT_TRUE(red->SavePng((dir / "top.png").string()));
    // The entry has a .bmp name but holds PNG bytes, so the picture has to be recognised by its
    // content.
    pack["Skin\\CompanyLogo\\0\\top_image.bmp"] = qvtest::readFile(dir / "top.png");
    // The picture is there in the first round and erased for the second, which must show a white
    // band in the same place.
    for (bool withImage : {true, false}) {
        if (!withImage) pack.erase("Skin\\CompanyLogo\\0\\top_image.bmp");
        Run({[&](CLicenseDialog& d) {
            EXPECT_EQ(d.HasTopImage(), withImage);
            EXPECT_EQ(backend.PixelAt(system, d.Handle(), 400, 20), withImage ? 0xFFC00000u : 0xFFFFFFFFu);
            // Checked in both rounds, as the line is drawn with or without a picture.
            EXPECT_EQ(backend.PixelAt(system, d.Handle(), 200, 58), 0xFF808080u) << "the line under the band";
            EXPECT_FALSE(ErrorRecord::Instance().Pending()) << "a missing picture is no error to show later";
            Tick(d, 0);
            Press(d, kLicenseAgree);
        }});
    }
}

TEST_F(LicenseDialogTest, DemoPagesFromTheBuiltPack) {
    // The pack the program reads, through the launcher's own archive reader.
    PackLibrary packs(qvtest::binPath("").string());
    // Replaces the fixture's map reader. The function refers to packs, so packs has to live as
    // long as a dialog may read through it.
    services.readPackFile = [&](const std::string& path, std::string& data) { return ReadPackFile(packs, path, data); };
    struct Case {
        int version;
        const char* locale;
        const char* heading;
    };
    // Version 0 is expected to bring up the same English heading as version 1.
    const Case kCases[] = {{1, "Eng", "DEMO GAME END USER LICENCE AGREEMENT"},
                           {0, "Eng", "DEMO GAME END USER LICENCE AGREEMENT"},
                           {1, "Jpn", "\xE4\xBD\xBF\xE7\x94\xA8\xE8\xA8\xB1\xE8\xAB\xBE\xE5\xA5\x91\xE7\xB4\x84"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.locale);
        // Built here and not through Run, which always sets version 3 and Eng.
        CLicenseDialog d(services);
        d.SetLicenseVersion(c.version);
        d.SetLocale(c.locale);
        backend.ScriptModal(system, [&](win::HWND) {
            ASSERT_EQ(d.PageCount(), 2);
            const std::string text = d.PageView(0)->Native()->GetPlainText();
            // Position 0 means the page must begin with the heading; finding it further down is
            // not enough.
            EXPECT_EQ(text.find(c.heading), 0u) << text;
            EXPECT_NE(d.PageView(1)->Native()->GetPlainText().find("PRIVACY"), std::string::npos);
            Tick(d, 0);
            Tick(d, 1);
            Press(d, kLicenseAgree);
        });
        EXPECT_EQ(d.RunModal(system, frame.Handle()), win::IDOK);
    }
}

}  // namespace
}  // namespace qv::dialogs
