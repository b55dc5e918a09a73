// The licence dialog as a user sees it: a real window on the test run's X server with two
// rich-text pages, its check boxes and Agree clicked with xdotool, and a screenshot kept beside
// the test's build ("license-dialog.png").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/ui/dialogs/license_dialog.h"
#include "launcher/ui/dialogs/tests/gtk_display_fixture.h"
#include "platform/window/gtk_services.h"
#include "platform/window/services.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace qv::dialogs {
namespace {

using qvtest::XGeometry;

using LicenseDisplay = testing::GtkDisplayTest;

TEST_F(LicenseDisplay, TwoPagesTickedAndAgreed) {

    MessageTable::Instance().Clear();
    ASSERT_TRUE(MessageTable::Instance().Load(
        "<Messages><IDS_TITLE_NAME>Demo Launcher licence</IDS_TITLE_NAME>"
        "<IDS_LICENSE_TITLE>Licence agreement</IDS_LICENSE_TITLE>"
        "<IDS_LICENSE_SUB_TITLE>Please read the agreement.</IDS_LICENSE_SUB_TITLE>"
        "<IDS_LICENSE_AGREE>Agree</IDS_LICENSE_AGREE><IDS_LICENSE_CANCEL>Cancel</IDS_LICENSE_CANCEL>"
        "<IDS_LICENSE_CHECK_BOX>I have read and agree to the agreement</IDS_LICENSE_CHECK_BOX></Messages>"));
    std::map<std::string, std::string> pack{
        {"License\\1\\Eng\\license_0.rtf",
         qvtest::readFile(std::string(QV_SOURCE_DIR) + "/platform/window/tests/rtf/licence-basic.rtf")},
        {"License\\1\\Eng\\license_1.rtf",
         "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0\\fs20{\\b PRIVACY NOTICE}\\par The demo game sends no personal "
         "data. Details: https://127.0.0.1/privacy\\par}"},
    };
    win::GtkMessageBox boxes(*system, backend.get());
    win::RecordingUrlOpener opener;
    LicenseDialogServices services;
    services.readPackFile = [&](const std::string& path, std::string& data) {
        auto it = pack.find(path);
        if (it == pack.end()) return false;
        data = it->second;
        return true;
    };
    services.messageBox = &boxes;
    services.urlOpener = &opener;
    CLicenseDialog dialog(services);
    dialog.SetLicenseVersion(1);
    dialog.SetLocale("Eng");
    dialog.SetLogoFolder("Skin\\CompanyLogo\\0\\");
    dialog.SetDesktopSize({1280, 1024});

    const std::filesystem::path shot = std::filesystem::path(QV_BINARY_DIR) / "license-dialog.png";
    std::filesystem::remove(shot);
    // The steps of the user, each taken once the window shows what the one before did: the
    // window mapped where the window layer put it, then each box ticked, then Agree (which ends
    // the dialog). A click the window was not yet taking is made again after a while.
    auto ticked = [&](int id) {
        return system->SendMessage(system->GetDlgItem(dialog.Handle(), id), win::BM_GETCHECK) == win::LRESULT(win::BST_CHECKED);
    };
    const int controls[] = {kLicenseCheckFirst, kLicenseCheckFirst + 1, kLicenseAgree};
    XGeometry seen;
    std::string id;
    std::size_t next = 0;  // the control to click next
    std::string timedOut;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lastClick = std::chrono::steady_clock::now();
    system->SetTimer(win::kNoWindow, 0, 100, [&](win::HWND, win::UINT) {
        if (dialog.Handle() == win::kNoWindow) return;
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) {  // never hang the run
            timedOut = id.empty() ? "the window to be mapped" : "control " + std::to_string(controls[next - 1]);
            dialog.EndDialog(-2);
            return;
        }
        if (id.empty()) {
            id = MappedAsPlaced(dialog.Handle(), seen);
            if (id.empty()) return;
            qvtest::runCommand({"import", "-window", id, shot.string()});
        }
        if (next > 0 && (next == std::size(controls) || !ticked(controls[next - 1]))) {
            if (now - lastClick > std::chrono::seconds(3)) {
                ClickControl(id, dialog.Handle(), controls[next - 1]);
                lastClick = now;
            }
            return;
        }
        ClickControl(id, dialog.Handle(), controls[next]);
        lastClick = now;
        ++next;
    });
    const int result = dialog.RunModal(*system, win::kNoWindow);
    EXPECT_EQ(result, win::IDOK) << "timed out waiting for " << timedOut;
    EXPECT_EQ(seen.width, 500);
    EXPECT_EQ(seen.height, ComputeLicenseLayout(2).client.cy);
    EXPECT_TRUE(std::filesystem::exists(shot));
    if (qvtest::haveProgram("identify")) {
        const auto id = qvtest::runCommand({"identify", "-format", "%wx%h", shot.string()});
        EXPECT_EQ(id.out, "500x" + std::to_string(ComputeLicenseLayout(2).client.cy));
    }
    MessageTable::Instance().Clear();
    ErrorRecord::Instance().Clear();
}

}  // namespace
}  // namespace qv::dialogs
