// The self-update dialog headless, driving the real state machine against the scripted
// updater module: the three runs of an update on a launcher folder in a sandbox (what each
// run copies, shows, patches, verifies and deletes, and where it asks to restart), and the
// failures with the errors they show.
#include "launcher/ui/self_update_dialog.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/core/testing/fake_updater_script.h"
#include "launcher/core/timer_service.h"
#include "launcher/core/updater_binding.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "launcher/ui/tests/error_record_fixture.h"
#include "platform/window/headless.h"
#include "tests/support/test_support.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;

// Several launcher runs are played inside one test process, each going through RunDialog: it
// resets the core's process-wide state, scripts the updater module, then opens the dialog modally
// while a backend script moves manual timers forward. What the dialog decided comes back in a Run
// record, and the errors it showed are collected by the fake message box. Files on disk are not
// reset between the runs of a test, so a later run finds what an earlier one copied or deleted;
// the update test depends on that order.
const std::vector<std::string> kLauncherFiles{"QVLauncher", "QVLauncher.ini", "QVUpdater.so", "Skin.pak",
                                              "Message.pak"};

// Holds what outlives a single run: the sandbox folder, the module handle, the message box, the
// timers and the server record. The core keeps its own state in singletons, so tests built on this
// fixture cannot share a process at the same time.
class SelfUpdateTest : public ::testing::Test, protected qvtest::DemoSkinWindows {
protected:
    void SetUp() override {
        launcherDir = sandbox / "launcher";
        fs::create_directories(launcherDir);
        // Each file's content is derived from its name, for example "bytes of Skin.pak", so a copy
        // can be checked without reading its source and a mixed-up pair of files would show.
        for (const auto& name : kLauncherFiles) qvtest::writeFile(launcherDir / name, "bytes of " + name);
        ::chmod((launcherDir / "QVLauncher").c_str(), 0755);

        qvtest::ShowErrorsInto(&box);
        // The sink is a process-wide hook: it passes errors raised by skin dialogs on to the
        // ErrorRecord singleton, and TearDown has to take it out again.
        skin::SetDialogErrorSink([](int c, int code, const std::string& d, const std::string& e) {
            ErrorRecord::Instance().Set(c, code, d, e);
        });
        MessageTable::Instance().Clear();
        ASSERT_TRUE(MessageTable::Instance().Load(
            "<Messages><IDS_SELFUPDATE_START>Updating the launcher...</IDS_SELFUPDATE_START></Messages>"));

        const std::string folder = qvtest::testBinPath("fake-updater/library").string();
        SetUpdaterLibraryFolder(folder);
        // The system loader maps a library file only once, so this handle and the core's binding
        // reach the same module globals. That is how a script written here steers the updater the
        // core uses. Holding the handle also keeps the module mapped when ResetCore unloads the
        // binding's library.
        module = ::dlopen((folder + "/QVUpdater.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();

        tree.root = qvtest::DemoSkinRoot();
        skin.SetSources(qvtest::MakeSources(tree, &messages, 1));
        // A small parent window that the skin is loaded on and every dialog is opened over.
        ASSERT_TRUE(frame.Create(system, win::kNoWindow, win::Rect{0, 0, 10, 10}, "frame", 0));
    }

    // Also runs when an assertion ended SetUp early, hence the test for a null module. The core is
    // reset before the module is closed, because destroying the updater may still call into it.
    void TearDown() override {
        ResetCore();
        if (module) ::dlclose(module);
        skin::SetDialogErrorSink(nullptr);
        qvtest::ForgetErrors();
        MessageTable::Instance().Clear();
        CloseDemoSkin();
    }

    // The order matters: the state machine lets go first, the updater is destroyed while its
    // library is still loaded, and only then are the library and the handle dropped. The error
    // record comes last, since the earlier steps can write to it.
    void ResetCore() {
        CStateMachine::Instance().Reset();
        bound::Destroy();
        UnloadUpdaterLibrary();
        UpdaterHandle() = nullptr;
        ResetSharedRecords();
        ErrorRecord::Instance().Clear();  // destroying an unbound updater leaves error 3/6 pending
    }

    // One launcher run: a fresh module script, core and self-update skin; the dialog runs
    // until it ends (the core's timers and the window loop move together).
    struct Run {
        int result = -1;
        int restart = 0;
        std::string restartPath;
        bool shown = false;     // visible when it ended
        // Stays -1 when the dialog had no window left to look at or its skin gave no progress bar.
        int barAtEnd = -1;
        std::string moduleLog;
    };
    // exePath plays the path of the running program; nothing is executed from it. setUp may be
    // null and changes the module's script after its reset; a skinOverride that is not empty
    // replaces the text of skin.xml.
    Run RunDialog(const std::string& exePath, const std::function<void(FakeUpdaterScript&)>& setUp,
                  const std::string& skinOverride = {}) {
        ResetCore();
        // Comes after ResetCore, so that traces of destroying the previous run's updater do not
        // end up in this run's log.
        reinterpret_cast<void (*)()>(::dlsym(module, "QVFakeUpdaterReset"))();
        auto* script = reinterpret_cast<FakeUpdaterScript* (*)()>(::dlsym(module, "QVFakeUpdaterScript"))();
        // Short phases for every run, set before setUp is called so that a test can still choose
        // its own.
        for (int& ticks : script->phaseTicks) ticks = 2;
        if (setUp) setUp(*script);

        UpdateMethodCode() = kUpdateMethodUpdater;
        server.UpdateServerAddress2 = "127.0.0.1:1";
        StateEnvironment env;
        env.timers = &timers;
        env.server = &server;
        env.launcherId = "QVLauncher";
        // The folder follows from the program's path: ".../launcher/Temp/QVLauncher" gives
        // ".../launcher/Temp", and a bare "QVLauncher" gives an empty folder, which two of the
        // failure cases rely on.
        env.launcherFolder = fs::path(exePath).parent_path().string();
        CStateMachine::Instance().SetEnvironment(env);

        // The skin object is shared by the runs of a test, so the previous run's document is
        // dropped before the folders are set and a new one is loaded.
        skin.UnloadSkin();
        skin.SetSkinFolder(2, "Skin\\CompanyLogo\\0\\");
        skin.SetSkinFolder(0, "Skin\\SelfUpdate\\Eng\\");
        std::string text;
        EXPECT_TRUE(tree.Read(skin.SkinXmlPath(), text));
        if (!skinOverride.empty()) text = skinOverride;
        EXPECT_TRUE(skin.LoadSkinDocument(&text));
        EXPECT_TRUE(skin.LoadSelfUpdateSkin(system, frame.Handle())) << skin.GetSkinErrorCode();

        Run run;
        CSelfUpdateDialog dialog(exePath, skin);
        // Registered before RunModal, which does not return until the dialog has ended. The script
        // moves the timers until then, with a limit so that a dialog that never ends cannot hang
        // the test. A dialog that failed to start may have no window, and the fields then keep
        // their initial values.
        backend.Script([&] {
            timers.AdvanceUntil([&] { return dialog.Ended(); }, 600'000);
            if (dialog.Handle() == win::kNoWindow) return;
            run.shown = system.IsWindowVisible(dialog.Handle());
            // The run that shows itself is kept beside the build for a look.
            if (run.shown) backend.SavePng(system, dialog.Handle(), std::string(QV_BINARY_DIR) + "/self-update-dialog.png");
            if (auto* bar = dialog.ControlAs<skin::CSkinProgressBar>(0)) run.barAtEnd = bar->GetPos();
        });
        run.result = dialog.RunModal(system, frame.Handle());
        run.restart = dialog.m_restart;
        run.restartPath = dialog.m_restartPath;
        // Copied by value, because the next run resets the script this log belongs to.
        run.moduleLog = script->log;
        // A dialog that ended during its start leaves its step: run it out now.
        system.RunUntil([] { return false; });
        EXPECT_EQ(skin.FindSkinControl(kSelfUpdateProgress), nullptr) << "the dialog's controls leave the map with it";
        EXPECT_EQ(skin.FindSkinControl(kSelfUpdateStatus), nullptr);
        return run;
    }

    std::vector<std::string> Shown() const {
        std::vector<std::string> texts;
        for (const auto& call : box.calls) texts.push_back(call.text);
        return texts;
    }

    qvtest::TempDir sandbox;
    fs::path launcherDir;
    void* module = nullptr;
    FakeMessageBox box;
    ManualTimerService timers;
    ServerInfo server;
};

// Only the end of the line is anchored: "StartCheck" would also match a log line that merely ends
// in that word.
bool Has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

TEST(SelfUpdatePaths, TempRunsAndRestartPaths) {
    struct Case {
        const char* exe;
        bool fromTemp;
        const char* restart;  // null: MakeRestartPath fails
    };
    // Only the folder directly above the program counts, and its whole name is compared without
    // regard to case: "TEMP" matches, "Temporary" does not, and neither does a Temp further up.
    // From Temp the restart path drops that folder; from elsewhere it adds one. A path without a
    // folder has no restart path.
    const Case kCases[] = {
        {"/opt/qv/QVLauncher", false, "/opt/qv/Temp/QVLauncher"},
        {"/opt/qv/Temp/QVLauncher", true, "/opt/qv/QVLauncher"},
        {"/opt/qv/TEMP/QVLauncher", true, "/opt/qv/QVLauncher"},
        {"/opt/Temp/qv/QVLauncher", false, "/opt/Temp/qv/Temp/QVLauncher"},
        {"/opt/qv/Temporary/QVLauncher", false, "/opt/qv/Temporary/Temp/QVLauncher"},
        {"/Temp/QVLauncher", true, "/QVLauncher"},
        {"/QVLauncher", false, "/Temp/QVLauncher"},
        {"QVLauncher", false, nullptr},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(RunningFromTemp(c.exe), c.fromTemp) << c.exe;
        // A value is put in beforehand to show that a failing call empties the output instead of
        // leaving it untouched.
        std::string path = "stale";
        EXPECT_EQ(MakeRestartPath(c.exe, path), c.restart != nullptr) << c.exe;
        EXPECT_EQ(path, c.restart ? c.restart : "") << c.exe;
    }
}

// The runs build on each other: the first fills Temp, the second plays the copy there, and the
// last, back in the launcher folder, removes it. They cannot be reordered or split up.
TEST_F(SelfUpdateTest, ThreeRunsOfAnUpdate) {
    const std::string home = (launcherDir / "QVLauncher").string();
    const std::string temp = (launcherDir / "Temp" / "QVLauncher").string();

    // Run 1: a patch is needed; the launcher copies itself into Temp and asks for the copy.
    const Run first = RunDialog(home, [](FakeUpdaterScript& s) { s.needPatch = 1; });
    EXPECT_EQ(first.result, win::IDOK);
    EXPECT_EQ(first.restart, 1);
    EXPECT_EQ(first.restartPath, temp);
    EXPECT_FALSE(first.shown);
    EXPECT_TRUE(Has(first.moduleLog, "StartCheck"));
    EXPECT_EQ(first.moduleLog.find("StartPatch"), std::string::npos) << "the running folder is never patched by itself";
    for (const auto& name : kLauncherFiles)
        EXPECT_EQ(qvtest::readFile(launcherDir / "Temp" / name), "bytes of " + name) << name;
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask removes the file type bits; 0755 is the mode SetUp gave the original.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the copy must stay runnable";

    // Run 2 from Temp: shown, patch, verify, back to the launcher folder's program.
    const Run second = RunDialog(temp, [](FakeUpdaterScript& s) { s.needPatch = 1; });
    EXPECT_EQ(second.result, win::IDOK);
    EXPECT_EQ(second.restart, 1);
    EXPECT_EQ(second.restartPath, home);
    EXPECT_TRUE(second.shown);
    EXPECT_EQ(second.barAtEnd, 100);
    EXPECT_NE(second.moduleLog.find("StartVerify"), std::string::npos);
    EXPECT_NE(second.moduleLog.find("StartPatch"), std::string::npos);
    // Compares positions in the log. This needs the two checks above it: a missing StartVerify
    // would be found at npos, the largest value, and the comparison would pass.
    EXPECT_LT(second.moduleLog.find("StartPatch"), second.moduleLog.find("StartVerify"));
    EXPECT_TRUE(fs::exists(launcherDir / "Temp" / "QVLauncher"));

    // Run 2 when the copy finds nothing to patch: shown, verify only, back again.
    const Run secondNoPatch = RunDialog(temp, nullptr);
    EXPECT_EQ(secondNoPatch.result, win::IDOK);
    EXPECT_EQ(secondNoPatch.restartPath, home);
    EXPECT_TRUE(secondNoPatch.shown);
    EXPECT_EQ(secondNoPatch.moduleLog.find("StartPatch"), std::string::npos);
    EXPECT_NE(secondNoPatch.moduleLog.find("StartVerify"), std::string::npos);

    // Run 3: nothing to patch; a check-only verify, Temp deleted, the game flow goes on.
    const Run third = RunDialog(home, nullptr);
    EXPECT_EQ(third.result, win::IDOK);
    EXPECT_EQ(third.restart, 0);
    EXPECT_EQ(third.restartPath, "");
    EXPECT_FALSE(third.shown);
    EXPECT_NE(third.moduleLog.find("StartVerify"), std::string::npos);
    EXPECT_FALSE(fs::exists(launcherDir / "Temp"));
    for (const auto& name : kLauncherFiles) EXPECT_TRUE(fs::exists(launcherDir / name)) << name;
    // The streamed text is evaluated only when the check fails, so there is then at least one
    // entry to index.
    EXPECT_TRUE(box.calls.empty()) << Shown()[0];
}

TEST_F(SelfUpdateTest, CleaningTempKeepsDotFilesAndNeverFollowsLinks) {
    const fs::path outside = sandbox / "outside";
    fs::create_directories(outside / "folder");
    qvtest::writeFile(outside / "precious.txt", "keep me");
    qvtest::writeFile(outside / "folder" / "inner.txt", "keep me too");
    const fs::path temp = launcherDir / "Temp";
    fs::create_directories(temp / "sub");
    qvtest::writeFile(temp / "old.bin", "x");
    qvtest::writeFile(temp / "sub" / "deeper.bin", "x");
    qvtest::writeFile(temp / ".keep", "dot files stay");
    fs::create_symlink(outside / "precious.txt", temp / "file-link");
    // A link one level down checks that the recursion into real subfolders also stops at links.
    fs::create_symlink(outside / "folder", temp / "sub" / "folder-link");

    const Run run = RunDialog((launcherDir / "QVLauncher").string(), nullptr);
    EXPECT_EQ(run.result, win::IDOK);
    EXPECT_EQ(qvtest::readFile(outside / "precious.txt"), "keep me");
    EXPECT_EQ(qvtest::readFile(outside / "folder" / "inner.txt"), "keep me too");
    EXPECT_EQ(qvtest::readFile(temp / ".keep"), "dot files stay");
    // symlink_status looks at the link itself; a plain exists() would follow it and answer for the
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "file-link")));
    EXPECT_FALSE(fs::exists(temp / "old.bin"));
    EXPECT_FALSE(fs::exists(temp / "sub"));

    // A Temp that is itself a link to a folder outside: the link goes, the folder stays.
    fs::remove_all(temp);
    // The .keep file kept Temp alive through the first run, so the folder has to be removed before
    // a link can take its name.
    fs::create_directory_symlink(outside / "folder", temp);
    EXPECT_EQ(RunDialog((launcherDir / "QVLauncher").string(), nullptr).result, win::IDOK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(qvtest::readFile(outside / "folder" / "inner.txt"), "keep me too");
}

// A link planted under the name of a file to be copied must be replaced by a regular file, leaving
// its target unchanged.
TEST_F(SelfUpdateTest, BackupWritesNothingThroughLinks) {
    const fs::path outside = sandbox / "outside";
    fs::create_directories(outside);
    qvtest::writeFile(outside / "target.pak", "not ours");
    fs::create_directories(launcherDir / "Temp");
    fs::create_symlink(outside / "target.pak", launcherDir / "Temp" / "Skin.pak");

    const Run run = RunDialog((launcherDir / "QVLauncher").string(), [](FakeUpdaterScript& s) { s.needPatch = 1; });
    EXPECT_EQ(run.result, win::IDOK);
    EXPECT_EQ(qvtest::readFile(outside / "target.pak"), "not ours");
    EXPECT_FALSE(fs::is_symlink(launcherDir / "Temp" / "Skin.pak"));
    EXPECT_EQ(qvtest::readFile(launcherDir / "Temp" / "Skin.pak"), "bytes of Skin.pak");
}

TEST_F(SelfUpdateTest, FailuresEndTheRunWithTheirErrors) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;
        std::string exe;  // relative to the launcher folder; "" for the program itself
        bool patch;
        std::string skinXml;
        int result;
        const char* shownCode;  // in the system box; null: nothing shown
        const char* shownDetail;
    };
    const std::string selfSkin = qvtest::ReadDemoEntry("Skin\\SelfUpdate\\Eng\\skin.xml");
    std::string withoutStatus = selfSkin;
    // Nine characters are the length of Id="1013", so exactly that attribute is exchanged. The
    // skin still parses, but looking up control 1013 finds nothing.
    withoutStatus.replace(withoutStatus.find("Id=\"1013\""), 9, "Id=\"1099\"");
    const std::string tempPath = (launcherDir / "Temp").string();
    const std::vector<Case> kCases{
        {"Temp is a file", [](const fs::path& d) { qvtest::writeFile(d / "Temp", "a file"); }, "", true, "",
         win::IDCANCEL, "E03014", "PS1_20_"},
        {"Temp is a link",
         [this](const fs::path& d) {
             fs::create_directories(sandbox / "elsewhere");
             fs::create_directory_symlink(sandbox / "elsewhere", d / "Temp");
         },
         "", true, "", win::IDCANCEL, "E03014", "PS1_20_"},
        {"a file is missing", [](const fs::path& d) { fs::remove(d / "Skin.pak"); }, "", true, "", win::IDCANCEL,
         "E03014", "PS2_2_"},
        {"no folder in the program path", nullptr, "QVLauncher", true, "", win::IDCANCEL, "E03012", "MLP3"},
        {"cleaning without a folder", nullptr, "QVLauncher", false, "", win::IDOK, "E03015", ""},
        {"a control missing", nullptr, "", false, withoutStatus, win::IDCANCEL, "E03018", "SelfUpdateDlg"},
        {"create refused", nullptr, "", false, "", win::IDCANCEL, "E02002", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // remove_all also removes a plain file or a link, and does not follow the link, so
        // whatever kind of Temp the last case left is gone.
        fs::remove_all(launcherDir / "Temp");
        fs::remove(launcherDir / "Temp");
        // Written again for each case, because one of them deletes Skin.pak.
        for (const auto& name : kLauncherFiles) qvtest::writeFile(launcherDir / name, "bytes of " + name);
        if (c.prepare) c.prepare(launcherDir);
        box.calls.clear();
        // A bare program name is the program in the current folder.
        const fs::path cwd = fs::current_path();
        // The current folder belongs to the whole process. It is put back right after the run,
        // before the assertion on the number of boxes, which could leave the test early.
        if (!c.exe.empty()) fs::current_path(launcherDir);
        const std::string exe = c.exe.empty() ? (launcherDir / "QVLauncher").string() : c.exe;
        // Cases are recognised by their name here and in the link check below, so renaming one in
        // the table means changing the comparison too.
        const bool refuseCreate = std::string(c.name) == "create refused";
        const Run run = RunDialog(
            exe,
            [&](FakeUpdaterScript& s) {
                s.needPatch = c.patch ? 1 : 0;
                if (refuseCreate) s.createResult = kQVUpdaterNoMemory;
            },
            c.skinXml);
        fs::current_path(cwd);
        // An error does not always cancel: when only the cleaning fails, the box appears but the
        // run still ends with IDOK.
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.restart, 0);
        ASSERT_EQ(box.calls.size(), 1u);
        EXPECT_NE(box.calls[0].text.find(c.shownCode), std::string::npos) << box.calls[0].text;
        EXPECT_NE(box.calls[0].text.find(c.shownDetail), std::string::npos) << box.calls[0].text;
        // A prefix test: "PS2_2_" passes and "PS1_20_" does not. For such a copy failure the box
        // must also name the full path in Temp of the file concerned.
        if (std::string(c.shownDetail).rfind("PS2", 0) == 0) {
            EXPECT_NE(box.calls[0].text.find(tempPath + "/Skin.pak"), std::string::npos) << box.calls[0].text;
        }
        if (std::string(c.name) == "Temp is a link") {
            // Nothing may have been copied through the link into the folder it points to.
            EXPECT_TRUE(fs::is_empty(sandbox / "elsewhere"));
        }
    }
}

}  // namespace
}  // namespace qv::launcher
