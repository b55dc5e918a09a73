// The dialogs as the user sees them: real windows on the test run's X server (GTK, WebKitGTK),
// photographed with ImageMagick's import (the screen, cropped to the window) and clicked with
// xdotool.
//  - The main dialog loads the publisher's page from a loopback nginx: once loaded it covers
//    the post image (the two screenshots differ there and show the page's colour), and a link
//    the page opens in a new window reaches the host's URL opener.
//  - The client download dialog draws the free space of a drive too small for the client in
//    red, and that of a large enough drive not.
// Pictures are kept beside the build ("main-dialog-before.png", "main-dialog-page.png",
// "client-download.png").
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/ui/dialogs/client_download_dialog.h"
#include "launcher/ui/dialogs/main_dialog.h"
#include "launcher/ui/dialogs/tests/gtk_display_fixture.h"
#include "launcher/ui/dialogs/tests/main_dialog_fakes.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "platform/window/gfx.h"
#include "platform/window/gtk_backend.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace qv::dialogs {
namespace {

namespace fs = std::filesystem;

using qvtest::XClickAt;
using qvtest::XGeometry;
using qvtest::XWindowGeometry;

// The window as the screen shows it (the root window cropped to it: WebKit's drawing is there).
void Screenshot(const XGeometry& g, const std::filesystem::path& png) {
    qvtest::runCommand({"import", "-window", "root", "-crop",
                        std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                            std::to_string(g.y),
                        "+repage", png.string()});
}

struct Rgb {
    int r = -1, g = -1, b = -1;
};

// The pixels of a region of a PNG, read by ImageMagick as plain text.
std::vector<Rgb> Pixels(const fs::path& png, int x, int y, int w, int h) {
    const auto out = qvtest::runCommand({"convert", png.string(), "-crop",
                                         std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                                             std::to_string(y),
                                         "-depth", "8", "txt:-"});
    std::vector<Rgb> pixels;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t open = line.find('(');
        Rgb p;
        if (open != std::string::npos && std::sscanf(line.c_str() + open, "(%d,%d,%d", &p.r, &p.g, &p.b) == 3)
            pixels.push_back(p);
    }
    return pixels;
}

int Count(const std::vector<Rgb>& pixels, const std::function<bool(const Rgb&)>& test) {
    int n = 0;
    for (const Rgb& p : pixels) n += test(p) ? 1 : 0;
    return n;
}

class DialogsDisplayTest : public testing::GtkDisplayTest {
protected:
    std::vector<std::string> MoreTools() const override { return {"import", "convert"}; }  // ImageMagick
    void SetUp() override {
        GtkDisplayTest::SetUp();
        if (!Ready()) return;
        skin::RegisterSkinWidgets();
        tree.root = qvtest::DemoSkinRoot();
        skin.SetSources(qvtest::MakeSources(tree, &messages, 1));
        skin.SetSkinFolder(2, "Skin\\CompanyLogo\\0\\");
        skin.SetSkinFolder(1, "Skin\\default\\Eng\\");
        ASSERT_TRUE(tree.Read(skin.SkinXmlPath(), skinText));
    }
    void TearDown() override {
        if (frame.Handle() != win::kNoWindow) frame.DestroyWindow();
        skin.UnloadSkin();
        MessageTable::Instance().Clear();
    }
    // Calls step every 250 ms until it returns true or 40 s have passed; false on the time-out.
    bool RunSteps(const std::function<bool()>& step) {
        int ticks = 0;
        bool done = false;
        system->SetTimer(win::kNoWindow, 0, 250, [&](win::HWND, win::UINT) {
            if (done) return;
            if (++ticks > 160 || step()) {
                done = ticks <= 160;
                system->PostQuitMessage(0);
            }
        });
        system->RunMessageLoop();
        return done;
    }
    std::string XidOf(win::HWND top) const {
        const unsigned long xid = backend->XWindowId(top);
        return xid ? std::to_string(xid) : std::string();
    }

    win::Window frame;
    qvtest::TreeSource tree;
    std::map<std::string, std::string> messages;
    skin::SkinLayout skin;
    std::string skinText;
};

TEST_F(DialogsDisplayTest, PostPageFromLoopbackReplacesThePostImageAndNewWindowLinksReachTheOpener) {
    qvtest::NginxFixture nginx;
    const std::string news = nginx.url("news.html");
    nginx.putFile("post.html",
                    "<html><body style=\"margin:0;background:rgb(20,200,60)\">"
                    "<a href=\"" + news + "\" target=\"_blank\" style=\"display:block;width:100%;height:300px\">"
                    "news</a></body></html>");
    nginx.putFile("news.html", "<html><body>news</body></html>");

    ASSERT_TRUE(frame.Create(*system, win::kNoWindow, win::Rect{40, 40, 840, 600}, "frame", win::WS_VISIBLE));
    ASSERT_TRUE(skin.LoadSkinDocument(&skinText));
    ASSERT_TRUE(skin.LoadGameSkin(system.get(), frame.Handle()));
    ServerInfo server;
    server.PostPageUrl = nginx.url("post.html");
    UserOptions options;
    testing::CountingMachine machine;
    testing::NullHost host;
    host.postPage = server.PostPageUrl;
    MainDialogCommands commands(machine, host, server, options);
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(*system, frame.Handle()));

    const fs::path before = fs::path(QV_BINARY_DIR) / "main-dialog-before.png";
    const fs::path after = fs::path(QV_BINARY_DIR) / "main-dialog-page.png";
    fs::remove(before);
    fs::remove(after);
    // The post image's place in the frame: 20,70 480x300; probe its middle part.
    const int px = 60, py = 110, pw = 400, ph = 200;
    auto isPage = [](const Rgb& p) { return std::abs(p.r - 20) < 8 && std::abs(p.g - 200) < 8 && std::abs(p.b - 60) < 8; };
    int phase = 0, waits = 0;
    XGeometry g;
    const bool finished = RunSteps([&] {
        const std::string id = XidOf(frame.Handle());
        if (id.empty()) return false;
        switch (phase) {
        case 0:  // the frame is on the screen with the post image
            g = XWindowGeometry(id);
            if (g.width == 0 || ++waits < 4) return false;
            Screenshot(g, before);
            dialog.EnsureBrowser(false);
            phase = 1;
            return false;
        case 1:  // loaded: the page replaces the post image once WebKit has drawn it
            if (dialog.ShowsPostImage()) return false;
            Screenshot(g, after);
            if (Count(Pixels(after, px, py, pw, ph), isPage) < pw * ph * 9 / 10) return false;
            phase = 2;
            return false;
        case 2:  // a click on the page's link asks for a new window
            XClickAt(id, g.x + 250, g.y + 200);
            phase = 3;
            return false;
        default: return !host.opened.empty();
        }
    });
    EXPECT_TRUE(finished) << "phase " << phase;
    ASSERT_TRUE(fs::exists(before));
    ASSERT_TRUE(fs::exists(after));
    const auto was = Pixels(before, px, py, pw, ph);
    const auto now = Pixels(after, px, py, pw, ph);
    ASSERT_EQ(was.size(), now.size());
    EXPECT_EQ(Count(was, isPage), 0) << "the post image at first";
    int differing = 0;
    for (std::size_t i = 0; i < was.size(); ++i)
        differing += (was[i].r != now[i].r || was[i].g != now[i].g || was[i].b != now[i].b) ? 1 : 0;
    EXPECT_GT(differing, pw * ph * 9 / 10) << "the page covers the post image";
    EXPECT_FALSE(dialog.ShowsPostImage());
    EXPECT_EQ(host.opened, std::vector<std::string>{news});
    dialog.DestroyWindow();
}

TEST_F(DialogsDisplayTest, ClientDownloadDialogDrawsADriveTooSmallInRed) {
    MessageTable::Instance().Clear();
    ASSERT_TRUE(MessageTable::Instance().Load(
        "<Messages><IDS_CLIENT_DOWNLOAD>client download</IDS_CLIENT_DOWNLOAD>"
        "<IDS_INSTALLER_DELETE>Delete the installer after installation</IDS_INSTALLER_DELETE></Messages>"));
    qvtest::TempDir dir;
    LauncherConfig config;
    ASSERT_TRUE(config.InitPathsAt(dir.path().string(), false));
    ServerInfo server;
    server.GameName = "Demo Game";
    server.FullDownloadSize = std::to_string(50ull * 1024 * 1024);
    server.FullDownloadVersion = "2.0.1";
    ASSERT_TRUE(frame.Create(*system, win::kNoWindow, win::Rect{40, 40, 840, 600}, "frame", win::WS_VISIBLE));
    ASSERT_TRUE(skin.LoadSkinDocument(&skinText));
    ASSERT_TRUE(skin.LoadGameSkin(system.get(), frame.Handle()));
    // The client is 50 MB: the first drive has 1 MB free, the second 100 GB.
    CClientDownloadDialog dialog(config, server, "DemoGame", frame.Handle(), skin, nullptr, [] {
        return std::vector<win::DriveInfo>{win::DriveInfo{"/small", "/dev/sdb1", 1024 * 1024, 8ull << 30},
                                           win::DriveInfo{"/big", "/dev/sda1", 100ull << 30, 200ull << 30}};
    });
    const fs::path shot = fs::path(QV_BINARY_DIR) / "client-download.png";
    fs::remove(shot);
    int ticks = 0;
    bool clicked = false;
    XGeometry g;
    system->SetTimer(win::kNoWindow, 0, 250, [&](win::HWND, win::UINT) {
        ++ticks;
        if (ticks > 160 && dialog.Handle() != win::kNoWindow) dialog.EndDialog(-2);  // never hang the run
        if (clicked || dialog.Handle() == win::kNoWindow || ticks < 4) return;
        const std::string id = XidOf(dialog.Handle());
        if (id.empty()) return;
        g = XWindowGeometry(id);
        if (g.width == 0) return;
        Screenshot(g, shot);
        const win::Rect cancel = system->GetRectInParent(dialog.GetDlgItem(kClientCancel));
        XClickAt(id, g.x + cancel.left + cancel.Width() / 2, g.y + cancel.top + cancel.Height() / 2);
        clicked = true;
    });
    EXPECT_EQ(dialog.Run(*system, frame.Handle()), win::IDCANCEL) << "ticks " << ticks;
    EXPECT_EQ(g.width, 420);
    ASSERT_TRUE(fs::exists(shot));
    // The drive list sits at 20,78 (380 wide, a 20-pixel header, 13-pixel rows); the free
    // column is the last 100 pixels.
    auto red = [](const Rgb& p) { return p.r > 180 && p.g < 90 && p.b < 90; };
    EXPECT_GT(Count(Pixels(shot, 300, 98, 100, 13), red), 5) << "the small drive's free space";
    EXPECT_EQ(Count(Pixels(shot, 300, 111, 100, 13), red), 0) << "the big drive's";
    EXPECT_EQ(Count(Pixels(shot, 20, 98, 280, 26), red), 0) << "the other cells";
}

}  // namespace
}  // namespace qv::dialogs
