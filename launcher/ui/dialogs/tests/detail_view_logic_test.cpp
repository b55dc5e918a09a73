/*
 * Checks how the detail view's model turns the updater's figures and lists into the texts of its
 * cells. A fake updater is bound in place of the real list functions, so a test sets the fake's
 * peers, files and result and then calls Refresh, which fetches the list of the tab in front.
 * SetStatus supplies the totals and the HTTP row, which comes before the peers. Cells are read by
 * row and column after a Refresh, and a place outside the list gives an empty text.
 */
#include "launcher/ui/dialogs/detail_view_logic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "launcher/core/updater_binding.h"
#include "launcher/ui/dialogs/tests/dialogs_fixture.h"
#include "launcher/ui/dialogs/tests/fake_updater_lists.h"

namespace qv::dialogs {
namespace {

using testing::DialogsTest;
using namespace testing::fake_updater;  // NOLINT

class DetailViewTest : public DialogsTest {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        BindFakeUpdater(fake);
    }
    void TearDown() override {
        // The bindings and g_fake outlive the fixture, but the fake is its member and goes with
        // it, so both are cleared before the next test.
        ResetUpdaterBindings();
        g_fake = nullptr;
        DialogsTest::TearDown();
    }
    FakeUpdater fake;
};

// The cells of one row of a list, every column of it, read through cell.
std::vector<std::string> Row(const DetailViewModel& view,
                             std::string (DetailViewModel::*cell)(int, int) const, int row) {
    std::vector<std::string> cells;
    // The call goes through a pointer to member, so one helper serves both PeerCell and FileCell.
    for (int column = 0; column < kDetailColumns; ++column) cells.push_back((view.*cell)(row, column));
    return cells;
}

TEST_F(DetailViewTest, TotalsAndSpeedsAndTheHttpRowWithoutPeers) {
    DetailViewModel view;
    QVUpdaterStatus status{};
    status.m_downloaded = 3u * 1024 * 1024 + 512 * 1024;
    status.m_uploaded = 100;
    status.m_downloadRate = 2048;
    status.m_uploadRate = -5;  // a negative rate from the library shows as nothing moving
    status.m_httpDownloaded = 1536;
    status.m_httpDownloadRate = 1024 * 1024;
    const DetailStatusTexts t = view.SetStatus(status);
    EXPECT_EQ(t.downloaded, "Downloaded : 3.5 MB");
    EXPECT_EQ(t.uploaded, "Uploaded : 100 Bytes");
    EXPECT_EQ(t.downloadSpeed, "Down : 2.0 KB/sec");
    EXPECT_EQ(t.uploadSpeed, "Up : 0 Bytes/sec");

    ASSERT_TRUE(view.Refresh());
    EXPECT_EQ(view.PeerRows(), 1);
    const std::vector<std::string> row = Row(view, &DetailViewModel::PeerCell, 0);
    // The HTTP row has no upload figures, so two cells stay empty. 1048576 bytes a second gives
    // "1.0 MB/sec" and 1536 bytes gives "1.5 KB".
    EXPECT_EQ(row, (std::vector<std::string>{"HTTP Download", "", "", "1.0 MB/sec", "1.5 KB"}));
    EXPECT_EQ(view.PeerCell(1, 0), "");
}

TEST_F(DetailViewTest, PeerRowsFollowTheHttpRow) {
    char a[] = "127.0.0.2:6881";
    char b[] = "127.0.0.3:6882";
    // The fields are not in column order: the last one, 2048, is the speed in column 1, then come
    // 10 and 300, and 4096 ends up in column 4.
    fake.peers.push_back(QVUpdaterPeerInfo{a, 0, 4096, 10, 300, 2048});
    fake.peers.push_back(QVUpdaterPeerInfo{b, 0, 0, 0, 0, 0});
    fake.result = 6;  // counts as success
    DetailViewModel view;
    ASSERT_TRUE(view.Refresh());
    EXPECT_EQ(view.PeerRows(), 3);
    const std::vector<std::string> row = Row(view, &DetailViewModel::PeerCell, 1);
    EXPECT_EQ(row, (std::vector<std::string>{"127.0.0.2:6881", "2.0 KB/sec", "10 Bytes", "300 Bytes/sec", "4.0 KB"}));
    EXPECT_EQ(view.PeerCell(2, 0), "127.0.0.3:6882");
    EXPECT_EQ(view.PeerCell(3, 0), "");
    EXPECT_EQ(view.PeerCell(1, 5), "");
}

TEST_F(DetailViewTest, FileRowsWithPercentAndPieces) {
    char big[] = "$Patch$/3/base/Data/pak01.dat";
    char empty[] = "$Patch$/3/base/empty.txt";
    fake.files.push_back(QVUpdaterFileInfo{big, 0, 4000, 1000, 7});
    fake.files.push_back(QVUpdaterFileInfo{empty, 0, 0, 0, 1});
    DetailViewModel view;
    // No rows before the first Refresh; ShowFileTab then makes Refresh fetch files instead of
    // peers.
    EXPECT_EQ(view.FileRows(), 0);
    view.ShowFileTab();
    ASSERT_TRUE(view.Refresh());
    ASSERT_EQ(view.FileRows(), 2);
    const std::vector<std::string> row = Row(view, &DetailViewModel::FileCell, 0);
    // 4000 / 1024 is 3.9 KB, and 1000 of 4000 bytes is 25 %.
    EXPECT_EQ(row, (std::vector<std::string>{big, "3.9 KB", "1000 Bytes", "25 %", "7"}));
    // The percentage must not divide by the size here, so an empty file shows 0.
    EXPECT_EQ(view.FileCell(1, 3), "0 %");  // a file of 0 bytes
    EXPECT_EQ(view.FileCell(2, 0), "");

    // Each refresh gives the previous copy back; hiding gives the file copy back.
    ASSERT_TRUE(view.Refresh());
    EXPECT_EQ(fake.liveLists, 1);
    view.Hide();
    EXPECT_EQ(fake.liveLists, 0);
    EXPECT_EQ(view.FileRows(), 0);
}

TEST_F(DetailViewTest, EmptyFileListShowsNoRows) {
    DetailViewModel view;
    view.ShowFileTab();
    ASSERT_TRUE(view.Refresh());
    EXPECT_EQ(view.FileRows(), 0);
    EXPECT_EQ(view.FileCell(0, 0), "");
}

TEST_F(DetailViewTest, FailingListStopsAndReportsTheUpdatersErrorKeepingTheRows) {
    char a[] = "127.0.0.2:6881";
    fake.peers.push_back(QVUpdaterPeerInfo{a, 0, 1, 1, 1, 1});
    DetailViewModel view;
    std::vector<int> failures;
    // This handler takes the place of the default one, so the failure lands in the vector and the
    // message box stays unused until ReportDetailListFailure is called directly below.
    view.onListFailure = [&](int result) { failures.push_back(result); };
    ASSERT_TRUE(view.Refresh());
    fake.result = 3;
    EXPECT_FALSE(view.Refresh());
    EXPECT_EQ(failures, (std::vector<int>{3}));
    // The HTTP row and the one peer fetched before the failure.
    EXPECT_EQ(view.PeerRows(), 2);

    // The default handling records the updater's error unless another one is pending.
    ReportDetailListFailure(3);
    ASSERT_EQ(box.calls.size(), 1u);
    EXPECT_NE(box.calls[0].text.find("peer list broke"), std::string::npos) << box.calls[0].text;
    EXPECT_FALSE(ErrorRecord::Instance().Pending());
}

TEST_F(DetailViewTest, CellTextsAreCutToTheBuffer) {
    char buffer[6];
    CopyCellText("HTTP Download", buffer, sizeof buffer);
    // Six bytes hold five characters and the closing zero.
    EXPECT_STREQ(buffer, "HTTP ");
    CopyCellText("x", nullptr, 5);  // no buffer: nothing happens
    // Starts as 'z' so that a missing write would show: with one byte there is room for the
    // closing zero only.
    char one[1] = {'z'};
    CopyCellText("abc", one, 1);
    EXPECT_EQ(one[0], '\0');
}

}  // namespace
}  // namespace qv::dialogs
