// The client download dialog's window on the demo skin, headless: the texts, the drives with
// the too-small mark (drawn in red), OK storing the folder as typed and the deletion choice,
// Escape storing nothing, and a folder that cannot be made.
#include "launcher/ui/dialogs/client_download_dialog.h"

#include <gtest/gtest.h>

#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/dialogs/tests/dialog_windows_fixture.h"
#include "launcher/ui/skin/skin_listview.h"

namespace qv::dialogs {
namespace {

// The dialog is modal, so each test queues its checks and clicks with ScriptModal first and then
// calls Run, which returns once a click or key has closed the dialog. What was stored is read from
// the ini file afterwards.
class ClientDownloadWindowTest : public testing::DialogWindowsTest {
protected:
    void SetUp() override {
        DialogWindowsTest::SetUp();
        ASSERT_TRUE(config.InitPathsAt(dir.path().string(), false));
        ini = dir / "QVLauncher.ini";
        std::filesystem::create_directories(dir / "Games");
        // P2PEnabled and AutoGameRun are here so that a test can see them survive a save.
        // DeleteInstallFile starts at 1, so the box opens checked and one click turns it into 0.
        qvtest::writeFile(ini, "[Settings]\r\nInstallFilePath=" + (dir / "Games").string() +
                                   "\r\nP2PEnabled=0\r\nAutoGameRun=1\r\nDeleteInstallFile=1\r\n");
        server.GameName = "Demo Game";
        // 52428800 bytes, a size that lies between the free space of the two drives below.
        server.FullDownloadSize = std::to_string(50ull * 1024 * 1024);
        server.FullDownloadVersion = "2.0.1";
    }
    std::vector<win::DriveInfo> Drives() const {
        // The third value is the free space and the fourth the total. The small drive has 1 MB
        // free of 8 GB, so comparing the client's 50 MB with the total by mistake would leave it
        // unmarked.
        return {win::DriveInfo{"/small", "/dev/sdb1", 1024 * 1024, 8ull << 30},
                win::DriveInfo{"/big", "/dev/sda1", 100ull << 30, 200ull << 30}};
    }
    skin::CSkinListView* DriveList(CClientDownloadDialog& d) {
        // The cast gives null if the control is some other kind of window; the first test asserts
        // on that before it uses the list.
        return dynamic_cast<skin::CSkinListView*>(system.FromHandle(d.GetDlgItem(kClientDrives)));
    }

    qvtest::TempDir dir;
    std::filesystem::path ini;
    LauncherConfig config;
    ServerInfo server;
};

TEST_F(ClientDownloadWindowTest, DrivesTooSmallAreRedAndOkStoresTheFolderAsTyped) {
    // A relative folder is made relative to the current folder, the launcher's own one.
    const std::filesystem::path previous = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it has to be put back after Run. The
    // ASSERTs in between sit inside the lambda and leave only the lambda, not the test body.
    std::filesystem::current_path(dir.path());
    CClientDownloadDialog dialog(config, server, "DemoGame", frame.Handle(), skin, nullptr, [this] { return Drives(); });
    backend.ScriptModal(system, [&](win::HWND h) {
        ASSERT_EQ(h, dialog.Handle());
        EXPECT_EQ(dialog.GetWindowText(), "Demo Game client download");
        EXPECT_EQ(skin.m_clientDownloadDlg.Title, "Demo Game client download") << "the painter draws it";
        EXPECT_EQ(system.GetWindowText(dialog.GetDlgItem(kClientSize)), "50.0 MB");
        EXPECT_EQ(system.GetWindowText(dialog.GetDlgItem(kClientVersion)), "2.0.1");
        EXPECT_EQ(system.GetWindowText(dialog.GetDlgItem(kClientFolder)), (dir / "Games").string());
        skin::CSkinListView* list = DriveList(dialog);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->ItemCount(), 2);
        std::string text;
        list->GetCellText(0, 0, text);
        EXPECT_EQ(text, "/small");
        list->GetCellText(0, 2, text);
        EXPECT_EQ(text, "1.0 MB");
        // Column 2 is the free space: 1 MB is less than 50 MB, so that cell is marked. For the big
        // drive -1 means that no column is.
        EXPECT_EQ(list->MarkedColumn(0), 2);
        EXPECT_EQ(list->MarkedColumn(1), -1);

        // The small drive's free space is drawn in red, the big one's is not.
        auto redIn = [&](int row) {
            const win::Rect cell = list->RowRect(row);
            // RowRect counts from the list's corner but PixelAt is given the dialog's window, so
            // the list's corner is carried over to the dialog by way of the screen.
            const win::Point origin = system.ScreenToClient(h, system.ClientToScreen(list->Handle(), {0, 0}));
            int red = 0;
            // These 100 pixels cover the free space column only; red in another column would not
            // be counted.
            for (int x = 280; x < 380; ++x)
                for (int y = cell.top; y < cell.bottom; ++y) {
                    const std::uint32_t p = backend.PixelAt(system, h, origin.x + x, origin.y + y);
                    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                    // The limits leave room for softened letter edges: a pixel of 0xFF0000 counts,
                    // white or grey does not, as its green and blue are as high as its red.
                    if (r > 180 && g < 90 && b < 90) ++red;
                }
            return red;
        };
        EXPECT_GT(redIn(0), 5);
        EXPECT_EQ(redIn(1), 0);

        ClickOn(dialog, kClientDeleteBox);
        system.SetWindowText(dialog.GetDlgItem(kClientFolder), "Downloads/Here");
        ClickOn(dialog, kClientOk);
    });
    EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDOK);
    std::filesystem::current_path(previous);
    EXPECT_EQ(dialog.InstallPath(), "Downloads/Here");
    // The game's folder name given to the constructor is added below the typed folder when it is
    // made, while the stored path stays without it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Downloads" / "Here" / "DemoGame"));
    // P2PEnabled is kept as read.
    testing::ExpectSavedSettings(
        ini, {{"InstallFilePath", "Downloads/Here"}, {"DeleteInstallFile", "0"}, {"P2PEnabled", "0"}, {"AutoGameRun", "1"}});
}

TEST_F(ClientDownloadWindowTest, EscapeAndCancelStoreNothing) {
    const std::string before = qvtest::readFile(ini);
    for (bool escape : {true, false}) {
        CClientDownloadDialog dialog(config, server, "DemoGame", frame.Handle(), skin, nullptr, [this] { return Drives(); });
        backend.ScriptModal(system, [&](win::HWND) {
            // The folder is changed before leaving, so a cancel that saved by mistake would show
            // in the ini file or as a new folder.
            system.SetWindowText(dialog.GetDlgItem(kClientFolder), (dir / "Elsewhere").string());
            if (escape) backend.Key(system, win::VK_ESCAPE);
            else ClickOn(dialog, kClientCancel);
        });
        EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL) << escape;
    }
    EXPECT_EQ(qvtest::readFile(ini), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "Elsewhere"));
}

TEST_F(ClientDownloadWindowTest, FolderThatCannotBeMadeShowsGvf1AndPutsTheOldOneBack) {
    // A plain file stands where a folder is needed, so no folder can be made below it and OK has
    // to fail.
    qvtest::writeFile(dir / "plain-file", "x");
    server.FullDownloadSize.clear();  // no size: the skin's text stays, no drive is marked
    CClientDownloadDialog dialog(config, server, "DemoGame", frame.Handle(), skin, nullptr, [this] { return Drives(); });
    backend.ScriptModal(system, [&](win::HWND) {
        EXPECT_EQ(system.GetWindowText(dialog.GetDlgItem(kClientSize)), "-");
        EXPECT_EQ(DriveList(dialog)->MarkedColumn(0), -1);
        system.SetWindowText(dialog.GetDlgItem(kClientFolder), (dir / "plain-file").string());
        ClickOn(dialog, kClientOk);
    });
    // This second script runs after the first one's click on OK was handled. The same dialog must
    // still be open with the stored folder back in its field, and Cancel then lets Run return.
    backend.ScriptModal(system, [&](win::HWND h) {
        EXPECT_EQ(h, dialog.Handle()) << "still open";
        EXPECT_EQ(system.GetWindowText(dialog.GetDlgItem(kClientFolder)), (dir / "Games").string());
        ClickOn(dialog, kClientCancel);
    });
    EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL);
    ASSERT_EQ(ShownTexts().size(), 1u);
    EXPECT_NE(ShownTexts()[0].find("GVF1"), std::string::npos) << ShownTexts()[0];
}

}  // namespace
}  // namespace qv::dialogs
