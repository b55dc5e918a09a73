// The desktop services and the native-view windows on the headless backend: which addresses
// may be opened, the drive list, the console message box, the entry and the web view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/window/headless.h"
#include "platform/window/native_controls.h"
#include "platform/window/services.h"
#include "tests/support/test_support.h"

namespace qv::win {
namespace {

// Puts the same addresses to the rule itself and to an opener, so the two cannot drift apart: an
// address is recorded as opened exactly when the rule accepts it.
TEST(Services, OnlyHttpAndHttpsAddressesAreOpened) {
    struct Case {
        std::string url;
        bool ok;
    };
    // The scheme must stand at the very start, in upper or lower case, and something must follow
    // it. A blank, a line break or a byte outside ASCII anywhere in the address rules it out.
    const Case cases[] = {
        {"http://127.0.0.1/page", true},
        {"HTTPS://127.0.0.1:8443/a?b=c", true},
        {"http://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-http://x", false},
        {"http://127.0.0.1/a b", false},
        {"http://127.0.0.1/\nx", false},
        {"ftp://127.0.0.1/", false},
        {"", false},
        {std::string("http://127.0.0.1/\xff"), false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(IsOpenableUrl(k.url), k.ok) << k.url;
        // A new opener for each address, so that its list holds one entry or none.
        RecordingUrlOpener opener;
        EXPECT_EQ(opener.Open(k.url), k.ok) << k.url;
        EXPECT_EQ(opener.opened.size(), k.ok ? 1u : 0u) << k.url;
    }
}

TEST(Services, DriveListKeepsOnlyMountedBlockDevices) {
    qvtest::TempDir dir;
    // Entries that are no drives: a character device, a memory file system, a missing device.
    qvtest::writeFile(dir / "mounts",
                      "/dev/null /tmp ext4 rw 0 0\n"
                      "tmpfs /run tmpfs rw 0 0\n"
                      "/dev/qv-no-such-device / ext4 rw 0 0\n"
                      "garbage\n");
    // /dev/null does exist and is listed as ext4, so this line is dropped for the kind of device
    // and not for its file system name. The line with too few fields is skipped without an error.
    EXPECT_TRUE(ListDrives((dir / "mounts").string()).empty());
    // A mount table that cannot be read gives an empty list.
    EXPECT_TRUE(ListDrives((dir / "missing").string()).empty());
    // Whatever this machine has: each entry is a block device with sane numbers, listed once.
    std::vector<std::string> seen;
    // Called without a path it reads the machine's own table. In a container the list may well be
    // empty, and then the loop checks nothing.
    for (const DriveInfo& d : ListDrives()) {
        struct stat st {};
        // Fatal, because the mode tested next means nothing unless stat succeeded.
        ASSERT_EQ(stat(d.device.c_str(), &st), 0) << d.device;
        EXPECT_TRUE(S_ISBLK(st.st_mode)) << d.device;
        EXPECT_LE(d.freeBytes, d.totalBytes) << d.mountPoint;
        // Looked up before it is added, so a count above zero means that the mount point came
        // twice.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), d.mountPoint), 0) << d.mountPoint;
        seen.push_back(d.mountPoint);
    }
}

TEST(Services, ConsoleMessageBoxAnswersFromItsScript) {
    ConsoleMessageBox box;
    // One answer for three boxes: the first call uses it up and the later two fall back to their
    // default.
    box.answers = {IDCANCEL};
    EXPECT_EQ(box.Show(kNoWindow, "Leave?", "QVLauncher", MB_OKCANCEL | MB_ICONINFORMATION), IDCANCEL);
    EXPECT_EQ(box.Show(kNoWindow, "Sure?", "QVLauncher", MB_YESNO), IDYES) << "script empty: the first button";
    EXPECT_EQ(box.Show(kNoWindow, "Done", "QVLauncher", MB_OK), IDOK);
    // Scripted and default answers are both recorded. The check is fatal because the first entry
    // is read next.
    ASSERT_EQ(box.shown.size(), 3u);
    EXPECT_EQ(box.shown[0].text, "Leave?");
}

TEST(Services, ScriptedFolderPickerAnswersOrCancels) {
    ScriptedFolderPicker picker;
    // An empty answer means cancel, and so does a script that has run out. The three calls below
    // meet a path, an empty answer and the exhausted script in turn, and a cancelled call leaves
    // the folder as it was.
    picker.answers = {"/games/x", ""};
    std::string folder = "/start";
    EXPECT_TRUE(picker.Pick(kNoWindow, "Pick", folder));
    EXPECT_EQ(folder, "/games/x");
    EXPECT_FALSE(picker.Pick(kNoWindow, "Pick", folder));
    EXPECT_EQ(folder, "/games/x");
    EXPECT_FALSE(picker.Pick(kNoWindow, "Pick", folder));
}

// Records command notifications and the web view's events.
class Parent : public Window {
public:
    std::vector<std::string> events;
    // The answer given to a new-window request. Anything but 0 tells the web view that the parent
    // deals with the address itself, so the opener is not asked.
    LRESULT handleNewWindow = 0;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        // The low word is the control's id and the high word its notification code. The message
        // still goes on to the default handling.
        if (msg == WM_COMMAND) events.push_back("command " + std::to_string(LOWORD(w)) + "/" + std::to_string(HIWORD(w)));
        if (msg == WM_NOTIFY) {
            // Any WM_NOTIFY is read as a WebViewNotify here, so a child that sends a different
            // structure must not be put under this parent.
            const auto* n = reinterpret_cast<const WebViewNotify*>(l);
            events.push_back("notify " + std::to_string(n->hdr.code) + " " + n->url);
            return n->hdr.code == WVN_NEWWINDOW ? handleNewWindow : 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

class NativeWindows : public ::testing::Test {
protected:
    HeadlessBackend backend;
    // Members are built in the order they are declared, so the backend has to stand before the
    // window system that is given it, and the parent goes first on the way down.
    WindowSystem ws{backend};
    Parent parent;
    // A fatal failure here keeps the test body from running, so the tests can rely on the parent's
    // handle.
    void SetUp() override { ASSERT_TRUE(parent.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 300, 200), "", WS_VISIBLE)); }
};

TEST_F(NativeWindows, EntryTypesSetsAndReports) {
    EditWindow edit;
    ASSERT_TRUE(edit.CreateEdit(ws, parent.Handle(), Rect::FromXYWH(10, 10, 100, 20), 1050, "start"));
    auto* native = backend.EditOf(edit.Handle());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(edit.GetWindowText(), "start");
    EXPECT_EQ(native->Area(), Rect::FromXYWH(10, 10, 100, 20));
    // Drops whatever was reported during creation, so the list below holds the result of typing
    // alone.
    parent.events.clear();
    // Typed text goes to the window with the focus, so this has to come before TypeText.
    ws.SetFocus(edit.Handle());
    EXPECT_TRUE(backend.TypeText(ws, " more"));
    EXPECT_EQ(edit.GetWindowText(), "start more");
    // The five typed characters arrive as one change and give one notification.
    EXPECT_EQ(parent.events, (std::vector<std::string>{"command 1050/768"}));  // EN_CHANGE
    // "start more" has 10 characters, so of the three typed next, at three bytes each, two fit.
    // The limit counts characters and not bytes, and typing that is cut short still returns true.
    native->SetMaxLength(12);
    EXPECT_TRUE(backend.TypeText(ws, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"));
    EXPECT_EQ(edit.GetWindowText(), "start more\xE6\x97\xA5\xE6\x9C\xAC") << "cut at 12 characters, not inside one";
    native->SetReadOnly(true);
    EXPECT_FALSE(backend.TypeText(ws, "x"));
    // Read-only stops the user's typing but not the program's own text.
    edit.SetWindowText("set");
    EXPECT_EQ(native->GetText(), "set");
    // The entry follows its window: moved with its parent, hidden with it.
    ws.SetWindowPos(parent.Handle(), kNoWindow, 50, 50, 300, 200, SWP_NOZORDER);
    // The area is relative to the parent, so the parent's move to 50,50 does not show in it.
    ws.MoveWindow(edit.Handle(), 20, 30, 80, 20);
    EXPECT_EQ(native->Area(), Rect::FromXYWH(20, 30, 80, 20));
    edit.ShowWindow(SW_HIDE);
    EXPECT_FALSE(native->Visible());
}

TEST_F(NativeWindows, WebViewHandsNewWindowsToTheOpenerUnlessTheParentTakesThem) {
    RecordingUrlOpener opener;
    WebViewWindow web;
    ASSERT_TRUE(web.CreateView(ws, parent.Handle(), Rect::FromXYWH(0, 0, 200, 100), 1047));
    web.SetUrlOpener(&opener);
    web.Navigate("http://127.0.0.1:1/post");
    auto* native = backend.WebViewOf(web.Handle());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->CurrentUri(), "http://127.0.0.1:1/post");
    // Finishing the load is what produces the first event, code 259 with the current address.
    native->FinishLoad();
    native->RequestNewWindow("http://127.0.0.1:1/news");
    native->RequestNewWindow("file:///etc/passwd");  // refused by the opener
    // From here on the parent takes new windows itself, so the last address reaches its event list
    // but not the opener.
    parent.handleNewWindow = 1;
    native->RequestNewWindow("http://127.0.0.1:1/taken");
    EXPECT_EQ(parent.events,
              (std::vector<std::string>{"notify 259 http://127.0.0.1:1/post", "notify 273 http://127.0.0.1:1/news",
                                        "notify 273 file:///etc/passwd", "notify 273 http://127.0.0.1:1/taken"}));
    // Of three requests one is left: the file address was refused and the last was taken by the
    // parent.
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"http://127.0.0.1:1/news"}));
}

}  // namespace
}  // namespace qv::win
