// The detail view's window on the demo skin, headless, fed from a fake updater's lists through
// the launcher's binding: the totals, the HTTP row and peers, the files tab, the scroll bar of a
// long list, hiding, and a list function that fails.
#include "launcher/ui/dialogs/detail_view.h"

#include <gtest/gtest.h>

#include "launcher/ui/dialogs/tests/dialog_windows_fixture.h"
#include "launcher/ui/dialogs/tests/fake_updater_lists.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_listview.h"

namespace qv::dialogs {
namespace {

using namespace testing::fake_updater;  // NOLINT

// The fake is bound after the base set-up and released before the base tear-down, so the window
// system and skin are there for as long as the binding is.
class DetailViewWindowTest : public testing::DialogWindowsTest {
protected:
    void SetUp() override {
        DialogWindowsTest::SetUp();
        BindFakeUpdater(fake);
    }
    void TearDown() override {
        ResetUpdaterBindings();
        // The fake is a member and dies with the fixture, so the global pointer to it must not
        // stay behind.
        g_fake = nullptr;
        DialogWindowsTest::TearDown();
    }
    skin::CSkinListView* List(CDlgDetailView& view, int id) {
        return dynamic_cast<skin::CSkinListView*>(system.FromHandle(view.GetDlgItem(id)));
    }
    std::vector<std::string> Row(skin::CSkinListView* list, int row) {
        std::vector<std::string> cells;
        for (int c = 0; c < kDetailColumns; ++c) {
            std::string text;
            // Reads through the list control, not the model, so the link between the two is tested
            // as well.
            list->GetCellText(row, c, text);
            cells.push_back(text);
        }
        return cells;
    }
    FakeUpdater fake;
    std::vector<std::string> paths;  // keeps the fake's path texts alive
};

TEST_F(DetailViewWindowTest, TotalsPeersAndFilesComeFromTheUpdatersLists) {
    char peerA[] = "127.0.0.2:6881";
    fake.peers.push_back(QVUpdaterPeerInfo{peerA, 0, 4096, 10, 300, 2048});
    for (int i = 0; i < 30; ++i) {
        paths.push_back("$Patch$/2/demo/data/file" + std::to_string(i) + ".pak");
    }
    // A second loop on purpose: adding to paths can move its strings, so pointers to their
    // characters may be taken only once all thirty are in.
    for (int i = 0; i < 30; ++i)
        fake.files.push_back(QVUpdaterFileInfo{paths[std::size_t(i)].data(), 0, 2048, 1024, 3});

    CDlgDetailView view(frame.Handle(), skin);
    ASSERT_TRUE(view.ShowView(system));
    EXPECT_TRUE(Visible(view.Handle()));
    EXPECT_EQ(system.GetParent(view.Handle()), frame.Handle()) << "owned by the frame";
    EXPECT_EQ(view.GetClientRect(), (win::Rect{0, 0, 500, 300}));
    // Centred over the frame, which starts at 100 and is 800 wide: 100 + (800 - 500) / 2 = 250.
    EXPECT_EQ(view.GetWindowRect().left, 100 + (800 - 500) / 2);

    QVUpdaterStatus status{};
    status.m_downloaded = 3u * 1024 * 1024 + 512 * 1024;
    status.m_downloadRate = 2048;
    status.m_httpDownloaded = 1536;
    status.m_httpDownloadRate = 1024 * 1024;
    EXPECT_EQ(view.SetStatus(status), 1);
    EXPECT_EQ(system.GetWindowText(view.GetDlgItem(kDetailDownloaded)), "Downloaded : 3.5 MB");
    EXPECT_EQ(system.GetWindowText(view.GetDlgItem(kDetailDownloadSpeed)), "Down : 2.0 KB/sec");

    skin::CSkinListView* peers = List(view, kDetailPeerList);
    skin::CSkinListView* files = List(view, kDetailFileList);
    ASSERT_TRUE(peers && files);
    EXPECT_TRUE(Visible(peers->Handle()));
    EXPECT_FALSE(Visible(files->Handle()));
    EXPECT_EQ(view.Refresh(), 1);
    // The HTTP row plus the one peer.
    EXPECT_EQ(peers->ItemCount(), 2);
    EXPECT_EQ(Row(peers, 0), (std::vector<std::string>{"HTTP Download", "", "", "1.0 MB/sec", "1.5 KB"}));
    EXPECT_EQ(Row(peers, 1),
              (std::vector<std::string>{"127.0.0.2:6881", "2.0 KB/sec", "10 Bytes", "300 Bytes/sec", "4.0 KB"}));
    EXPECT_FALSE(Visible(view.GetDlgItem(kDetailPeerScroll))) << "two rows fit";

    // The click swaps the visible list and also decides which list the next Refresh fetches.
    ClickOn(view, kDetailFileTab);
    EXPECT_FALSE(Visible(peers->Handle()));
    EXPECT_TRUE(Visible(files->Handle()));
    EXPECT_EQ(view.Refresh(), 1);
    EXPECT_EQ(files->ItemCount(), 30);
    // The last row, index 29, shows that the whole list arrived; 1024 of 2048 bytes is 50 %.
    EXPECT_EQ(Row(files, 29),
              (std::vector<std::string>{"$Patch$/2/demo/data/file29.pak", "2.0 KB", "1.0 KB", "50 %", "3"}));
    EXPECT_TRUE(Visible(view.GetDlgItem(kDetailFileScroll))) << "thirty rows need the bar";
    // One copy of the peers, kept from the first Refresh, and one of the files.
    EXPECT_EQ(fake.liveLists, 2);

    // Close only hides the window: its handle and controls are still used below, and ShowView
    // brings it back.
    ClickOn(view, kDetailClose);
    EXPECT_FALSE(Visible(view.Handle()));
    EXPECT_EQ(files->ItemCount(), 0);
    // The peer list shows no rows either, although its copy is still held.
    EXPECT_EQ(peers->ItemCount(), 0);
    EXPECT_EQ(fake.liveLists, 1) << "the file list copy is given back; the peer copy stays";
    EXPECT_FALSE(Visible(view.GetDlgItem(kDetailFileScroll)));

    // Shown again, the files tab chosen last is still active.
    ASSERT_TRUE(view.ShowView(system));
    EXPECT_TRUE(Visible(files->Handle()));
    ClickOn(view, kDetailPeerTab);
    EXPECT_TRUE(Visible(peers->Handle()));
    EXPECT_FALSE(Visible(files->Handle()));
    EXPECT_FALSE(Visible(view.GetDlgItem(kDetailFileScroll)));
    view.DestroyWindow();
    // The skin lives longer than the view, so it must not keep entries for controls that are gone.
    EXPECT_EQ(skin.FindSkinControl(kDetailPeerList), nullptr);
    EXPECT_EQ(skin.FindSkinControl(kDetailClose), nullptr) << "the close button is not bound, yet it goes too";
}

TEST_F(DetailViewWindowTest, FailingListFunctionKeepsTheRowsAndReportsOnce) {
    CDlgDetailView view(frame.Handle(), skin);
    ASSERT_TRUE(view.ShowView(system));
    std::vector<int> failures;
    // Set before the failing call, and in place of the default handling, so the code is collected
    // here instead of being shown as a message.
    view.Model().onListFailure = [&](int result) { failures.push_back(result); };
    // A first success is needed to have a row that the failure can leave in place; with no peers
    // that is the HTTP row alone.
    ASSERT_EQ(view.Refresh(), 1);
    fake.result = 9;
    EXPECT_EQ(view.Refresh(), 0);
    EXPECT_EQ(failures, std::vector<int>{9});
    EXPECT_EQ(List(view, kDetailPeerList)->ItemCount(), 1) << "the previous rows stay";
    view.DestroyWindow();
}

TEST_F(DetailViewWindowTest, SkinWithoutTheFileListFailsWithError18) {
    std::string text = DemoSkinText();
    // Asserted, so that a demo skin in which this element is no longer found fails here, and not
    // further down for an unclear reason.
    ASSERT_TRUE(qvtest::CutElement(text, "<ListView Id=\"1027\"", "</ListView>"));
    // The shortened skin must be loaded before the view is shown, since ShowView looks for its
    // controls there.
    ASSERT_TRUE(LoadSkin(&text));
    CDlgDetailView view(frame.Handle(), skin);
    // A missing control is treated as fatal: besides returning false, ShowView leaves the frame
    // destroyed and one message naming the dialog's element.
    EXPECT_FALSE(view.ShowView(system));
    EXPECT_FALSE(system.IsWindow(frame.Handle())) << "the launcher ends";
    ASSERT_EQ(ShownTexts().size(), 1u);
    EXPECT_NE(ShownTexts()[0].find("DetailViewDlg"), std::string::npos) << ShownTexts()[0];
}

}  // namespace
}  // namespace qv::dialogs
