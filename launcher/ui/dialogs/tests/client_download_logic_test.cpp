/*
 * Checks the rules behind the client download dialog without opening a window. Load takes the
 * drives and fills the model's texts and choices from the configuration and the server's data; Ok
 * then either makes the folder and stores the choices, or shows a message and puts the former
 * folder back. BuildDriveRows is also tested alone, as it decides which drives are too small. The
 * tests share a temporary folder whose ini file must be written before Load, and the message table
 * and recording message box of the base fixture.
 */
#include "launcher/ui/dialogs/client_download_logic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/util/progress_text.h"

#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/dialogs/tests/dialogs_fixture.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qv::dialogs {
namespace {

using testing::DialogsTest;

// SetUp points the configuration at the temporary folder but writes no ini file; a test that
// depends on stored settings writes its own first.
class ClientDownloadTest : public DialogsTest {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        ASSERT_TRUE(config.InitPathsAt(dir.path().string(), false));
        server.GameName = "Sky Realms";
        server.FullDownloadSize = "5368709120";  // 5 GB
        server.FullDownloadVersion = "1.4.2";
    }
    qvtest::TempDir dir;
    LauncherConfig config;
    ServerInfo server;
};

// The three drives surround the 5 GB client: 6 GB free is enough, 1 GB is not, and 5368709120
// bytes is the exact size, which must still count as enough.
std::vector<win::DriveInfo> Drives() {
    return {{"/", "/dev/sda1", 6ull << 30, 100ull << 30}, {"/data", "/dev/sdb1", 1ull << 30, 2ull << 30},
            {"/exact", "/dev/sdc1", 5368709120ull, 8ull << 30}};
}

TEST_F(ClientDownloadTest, DrivesTooSmallForTheClientAreMarked) {
    const std::vector<DriveRow> rows = BuildDriveRows(Drives(), server.FullDownloadSize);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].drive, "/");
    EXPECT_EQ(rows[0].total, "100.0 GB");
    EXPECT_EQ(rows[0].free, "6.0 GB");
    EXPECT_FALSE(rows[0].tooSmall);
    EXPECT_TRUE(rows[1].tooSmall);
    EXPECT_FALSE(rows[2].tooSmall);  // exactly enough
    // None of these is a whole number that fits 64 bits: empty, trailing letters, a minus sign,
    // too many digits. The size then counts as unknown and no drive is marked, not even the one
    // with 1 GB.
    for (const char* size : {"", "12abc", "-5", "99999999999999999999999"}) {
        SCOPED_TRACE(size);
        for (const DriveRow& row : BuildDriveRows(Drives(), size)) EXPECT_FALSE(row.tooSmall);
    }
    // A drive whose free space could not be read lists 0 and is marked.
    const std::vector<DriveRow> unread = BuildDriveRows({{"/mnt", "/dev/sdd", 0, 0}}, "1");
    EXPECT_EQ(unread[0].free, "0 Bytes");
    EXPECT_TRUE(unread[0].tooSmall);
}

TEST_F(ClientDownloadTest, RealDrivesFromTheWindowLayerAreMarkedByTheirFreeSpace) {
    struct stat st {};
    if (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode)) GTEST_SKIP() << "no block device /dev/loop0";
    // A mount table naming this folder on a block device: the drive list's free space is
    // the folder's real free space.
    qvtest::writeFile(dir / "mounts", "/dev/loop0 " + dir.path().string() + " ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    // The table has two lines, but proc is not on a block device, so one drive is expected.
    const std::vector<win::DriveInfo> drives = win::ListDrives((dir / "mounts").string());
    ASSERT_EQ(drives.size(), 1u);
    std::uint64_t free = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpace(dir.path().string(), free, total));
    // The limit is built on the list's own figure, 1 TB above it, and not on a second reading,
    // because free space can change between two calls. The total is steady enough to be compared
    // across both.
    const std::uint64_t tooBig = drives[0].freeBytes + (std::uint64_t(1) << 40);
    const std::vector<DriveRow> marked = BuildDriveRows(drives, std::to_string(tooBig));
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].drive, dir.path().string());
    EXPECT_EQ(marked[0].total, FormatByteSize(total));
    EXPECT_TRUE(marked[0].tooSmall);
    EXPECT_FALSE(BuildDriveRows(drives, "1")[0].tooSmall);
}

TEST_F(ClientDownloadTest, LoadShowsTheClientAndTheStoredChoices) {
    qvtest::writeFile(dir / "QVLauncher.ini", "[Settings]\nDeleteInstallFile=0\n");
    ClientDownloadModel model(config, server, "SkyRealms");
    model.Load(Drives());
    EXPECT_EQ(model.title, "Sky Realms client download");
    ASSERT_TRUE(model.sizeText.has_value());
    EXPECT_EQ(*model.sizeText, "5.0 GB");
    EXPECT_EQ(model.versionText, "1.4.2");
    // The ini file has no InstallFilePath, so the field falls back to the default download folder.
    EXPECT_EQ(model.editText, config.GetDefaultDownloadPath());
    EXPECT_EQ(model.deleteInstallFile, 0);
    EXPECT_EQ(model.drives.size(), 3u);

    server.FullDownloadSize.clear();
    // With the text behind it this name would give a title of 416 characters; the model cuts it to
    // kClientTitleLimit.
    server.GameName = std::string(400, 'x');
    ClientDownloadModel bare(config, server, "SkyRealms");
    bare.Load(Drives());
    EXPECT_FALSE(bare.sizeText.has_value());  // the skin's text stays
    EXPECT_EQ(bare.title.size(), kClientTitleLimit);
}

// The title puts the game's name before the shipped text of every language: the text must
// not name the game a second time ("Demo Game Game download").
TEST_F(ClientDownloadTest, TheShippedTitleNamesTheGameOnce) {
    struct Case {
        const char* locale;
        const char* title;
    };
    // The French literal is split before "chargement" because a hex escape takes in every hex
    // digit that follows: the c would otherwise become part of \xa9.
    const Case cases[] = {{"Eng", "Demo Game Download"},
                          {"Deu", "Demo Game Download"},
                          {"Fra", "Demo Game - t\xc3\xa9l\xc3\xa9" "chargement"},
                          {"Jpn", "Demo Game \xe3\x81\xae\xe3\x83\x80\xe3\x82\xa6\xe3\x83\xb3\xe3\x83\xad\xe3\x83\xbc\xe3\x83\x89"}};
    PackLibrary library(qvtest::binPath("").string());
    server.GameName = "Demo Game";
    for (const Case& c : cases) {
        qvtest::writeFile(dir / "QVLauncher.ini", std::string("[Settings]\nLocale=") + c.locale + "\n");
        LauncherConfig localised;  // the locale is read once per configuration
        ASSERT_TRUE(localised.InitPathsAt(dir.path().string(), false));
        // The table is a single shared object, so it is emptied first; otherwise a text left from
        // the previous language could hide one that failed to load.
        MessageTable::Instance().Clear();
        ASSERT_TRUE(LoadMessageTable(localised, library, box)) << c.locale;
        ClientDownloadModel model(localised, server, "DemoGame");
        model.Load(Drives());
        EXPECT_EQ(model.title, c.title) << c.locale;
    }
}

TEST_F(ClientDownloadTest, OkStoresTheFolderAsTypedAndKeepsTheOtherChoices) {
    qvtest::writeFile(dir / "QVLauncher.ini", "[Settings]\nP2PEnabled=0\nAutoGameRun=1\nDeleteInstallFile=1\n");
    ClientDownloadModel model(config, server, "SkyRealms");
    model.Load(Drives());
    model.OnDeleteBox(false);
    // The typed folder is stored as it is, while the folder made on disk also gets the SkyRealms
    // level.
    model.editText = (dir / "Client").string();
    ASSERT_EQ(model.Ok(), ClientOkResult::kSaved);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Client" / "SkyRealms"));
    EXPECT_EQ(model.installPath, (dir / "Client").string());
    EXPECT_EQ(config.ReadString("Settings", "InstallFilePath", ""), (dir / "Client").string());
    // The fallback 9 is a value that is never stored here, so a missing key fails the check
    // instead of passing as 0 or 1.
    EXPECT_EQ(config.ReadInt("Settings", "DeleteInstallFile", 9), 0);
    EXPECT_EQ(config.ReadInt("Settings", "P2PEnabled", 9), 0);
    EXPECT_EQ(config.ReadInt("Settings", "AutoGameRun", 9), 1);
}

TEST_F(ClientDownloadTest, FolderThatCannotBeMadeShowsGvf1AndRestoresThePreviousOne) {
    qvtest::writeFile(dir / "QVLauncher.ini", "[Settings]\n");
    qvtest::writeFile(dir / "plain-file", "x");
    const std::string before = qvtest::readFile(dir / "QVLauncher.ini");
    ClientDownloadModel model(config, server, "SkyRealms");
    model.Load(Drives());
    const std::string previous = model.editText;
    // Two ways to fail: a path that is a plain file, and an empty field. The first round puts the
    // previous text back, so both rounds end on the same value.
    for (const std::string& bad : {(dir / "plain-file").string(), std::string()}) {
        SCOPED_TRACE(bad);
        // Emptied in each round, so that the count of one below is this round's message alone.
        box.calls.clear();
        model.editText = bad;
        EXPECT_EQ(model.Ok(), ClientOkResult::kFolderFailed);
        EXPECT_EQ(model.editText, previous);
        ASSERT_EQ(box.calls.size(), 1u);
        EXPECT_NE(box.calls[0].text.find("GVF1"), std::string::npos) << box.calls[0].text;
    }
    EXPECT_EQ(qvtest::readFile(dir / "QVLauncher.ini"), before);
}

}  // namespace
}  // namespace qv::dialogs
