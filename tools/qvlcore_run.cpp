// qvlcore run: the launcher's update road without a window. The state machine runs on a
// real timer loop with a text user interface that prints every state change, status text
// and progress line, until the game has been started (or an error was shown).
//
// The answers the frame would ask the update server for at start-up come from defaults (the
// update server is the LUpdateAddr option, the updater library of code 6, the game may run
// and starts on its own) or from --server-info FILE, an INI file whose [ServerInfo] keys are
// the record's field names (GameName, ExeFileName, ExeArgument, UpdateMethodCode, ...).
// The game's install folder comes from the registry store, as the launcher finds it.
//
// --file-check presses the file-check button once the game is ready to start (the server
// info's AutoExeFlag=0 leaves it there); the run ends when the check is over. SIGTERM or
// SIGINT does what closing the window does: a running phase is stopped first, and the run
// ends when the updater has stopped.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/util/publisher.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/core/installer_states.h"
#include "launcher/core/event_reports.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/launcher_ini.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/system_services.h"
#include "launcher/core/timer_service.h"
#include "launcher/core/update_states.h"
#include "launcher/core/updater_binding.h"
#include "launcher/core/command_line.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/registry_store.h"

namespace qv {
namespace {

// Runs the launcher's state machine on one timer loop, with TextUi standing where the window would
// be. RunLauncherCommand reads the options, fills the shared server, error and installer records,
// enters the first state and then leaves the work to the loop. Timers press the file check, pass
// on a close request, watch the started game and enforce the time limit. What ends the run goes
// through TextUi::Finish, which keeps the exit status and quits the loop. The shared records point
// to locals of RunLauncherCommand, so the teardown after the loop has to clear them before it
// returns.
volatile std::sig_atomic_t g_closeRequested = 0;
// Does nothing but set the flag, as little else is allowed inside a signal handler. The 50 ms
// timer in RunLauncherCommand reads it and does the real work on the loop.
void OnCloseSignal(int) { g_closeRequested = 1; }

// Indexed by state id, so the order here must follow the ids: CurrentId() 2 prints "Check". A new
// state needs its name at its own index, since an entry left out would be a null pointer for
// printf.
const char* kStateNames[kStateCount] = {"InstallerDownload", "InstallerRun", "Check",   "Patch",
                                        "EnableGame",        "StartGame",    "Verify",  "Download",
                                        "Seed",              "Stop",         "InstallLevel", "DownloadLevel"};

// Prints what a window would show, one line per change.
class TextUi final : public CManagedUI {
public:
    // Keeps references only: the loop, the server record and the command line must outlive this
    // object. The server record is read when the game is launched, not copied here.
    TextUi(LoopTimerService& loop, ServerInfo& server, launcher::LauncherCommandLine& cmd)
        : m_loop(loop), m_server(server), m_cmd(cmd) {}

    void ApplyUiState() override {
        const int id = CStateMachine::Instance().CurrentId();
        // A negative id means there is no state yet and must not index kStateNames. The last id is
        // remembered because this is called for other changes too, and a state should be printed
        // once when it is entered.
        if (id != m_lastState && id >= 0) {
            std::printf("state: %s\n", kStateNames[id]);
            m_lastState = id;
        }
        const UiStateRecord& ui = SharedRecords().ui;
        PrintIfChanged("message", ui.messageText, m_message);
        // Text and detail are compared as one string, so a change in either prints the whole line
        // again: "A" with detail "B" gives "A / B", and clearing the detail then prints "A".
        PrintIfChanged("notice", ui.noticeText + (ui.noticeDetail.empty() ? "" : " / " + ui.noticeDetail), m_notice);
        std::fflush(stdout);
    }
    void Redraw() override {}
    void SetProgress(const UiProgressGroup* progress, const UiMessageGroup*) override {
        if (progress && progress->percent != m_percent) {
            m_percent = progress->percent;
            std::printf("progress: %d%%\n", m_percent);
            std::fflush(stdout);
        }
    }
    void SetStatusText(const UiStatusGroup* status) override {
        if (status) PrintIfChanged("status", status->statusText, m_status);
    }
    int RefreshDetailView() override { return 0; }
    int UpdateDetailView(const QVUpdaterStatus*) override { return 0; }
    void OnStartFailed() override { std::printf("start failed\n"); }
    // Nobody can press a button here, so the box is answered with OK at once. An error box also
    // ends the run with status 1; Finish only marks the end and quits the loop, so the calling
    // state still gets its answer.
    int ShowMessage(const char* text, int boxType) override {
        std::printf("message box (%d): %s\n", boxType, text ? text : "");
        if (boxType == kBoxError) Finish(1);
        return kAnswerOk;
    }
    int ShowNotice(const char* text) override {
        std::printf("notice: %s\n", text ? text : "");
        return 1;
    }
    void CloseNotice() override {}
    void OnCheckCompleted(int) override {}
    void OnVerifyCompleted(int) override {}
    void OnPatchCompleted() override {}

    // Returns 1 only when the process was started and 0 otherwise, with the reason printed. The
    // pid is kept for the timer of StartCpuMonitor, which waits for that process.
    int LaunchGame() override {
        std::string exe;
        if (!ResolveGameExecutable(LauncherIni::GameFolder(), m_server.ExeFileName, exe)) {
            std::printf("game: no executable \"%s\" inside %s\n", m_server.ExeFileName.c_str(),
                        m_server.GameInstallDir.c_str());
            return 0;
        }
        std::vector<std::string> argv{exe};
        // An ExeArgument of "0" counts as no argument, like an empty one. Any other text goes
        // right behind the executable, ahead of the session's own arguments.
        if (!m_server.ExeArgument.empty() && m_server.ExeArgument != "0") argv.push_back(m_server.ExeArgument);
        argv.push_back("/SessKey:" + m_cmd.SessKey);
        argv.push_back("/CompanyID:" + std::to_string(m_cmd.CompanyID));
        argv.push_back("/ChannelGroupIndex:" + m_cmd.ChannelGroupIndex);
        if (!m_cmd.ParamUser.empty()) argv.push_back(m_cmd.ParamUser);
        pid_t pid = 0;
        std::string error;
        if (!m_starter.Start(argv, m_server.GameInstallDir, pid, error)) {
            std::printf("game: %s\n", error.c_str());
            return 0;
        }
        m_gamePid = pid;
        std::printf("game started: %s\n", exe.c_str());
        return 1;
    }
    void HideDetailView() override {}
    void SetUiMode(int mode) override { m_mode = mode; }
    int GetUiMode() override { return m_mode; }
    // The game has started: the run's job is done once it ends (no seeding here).
    void StartCpuMonitor() override {
        m_loop.SetTimer(100, [this] {
            int code = 0;
            if (m_gamePid > 0 && WaitProcess(m_gamePid, code)) {
                std::printf("game ended (exit %d)\n", code);
                // Cleared so that a later tick does not wait again for a process that has already
                // been collected. The game's exit code is only printed: a game that ends with 3
                // still gives the run status 0.
                m_gamePid = 0;
                Finish(0);
            }
        });
    }
    // Passes the result it already has, which is 0 until some Finish(1) came first, so closing
    // after an error does not turn the failure into a success.
    void CloseUi() override { Finish(m_result); }
    void DeleteInstallerFiles() override {}
    void Flash() override {}
    void UpdateLevelToolTip(int) override {}

    // May be called before the loop runs as well as from inside it, which is why m_done is kept
    // besides the Quit call. A later call replaces the earlier result.
    void Finish(int result) {
        m_result = result;
        m_done = true;
        m_loop.Quit();
    }
    bool Done() const { return m_done; }
    int Result() const { return m_result; }

private:
    void PrintIfChanged(const char* what, const std::string& now, std::string& last) {
        if (now == last) return;
        // Remembered even when the new text is empty, though nothing is printed then. So "A", "",
        // "A" prints A twice, while "A", "A" prints it once.
        last = now;
        if (!now.empty()) std::printf("%s: %s\n", what, now.c_str());
    }
    LoopTimerService& m_loop;
    ServerInfo& m_server;
    launcher::LauncherCommandLine& m_cmd;
    SpawnProgramStarter m_starter;
    int m_lastState = -1;
    // Like m_lastState, starts at a value that no real report has, so that the first one is
    // printed even when it is 0.
    int m_percent = -1;
    int m_mode = 0;
    std::string m_message;
    std::string m_notice;
    std::string m_status;
    pid_t m_gamePid = 0;
    bool m_done = false;
    int m_result = 0;
};

// Error boxes go to standard error and end the run.
class RunMessageBox final : public SystemMessageBox {
public:
    // Takes a reference to the pointer, not the TextUi itself, because the box is needed for
    // errors that come before the TextUi exists. Until the pointer is set, Show only prints, and
    // the code that failed has to end the run.
    explicit RunMessageBox(TextUi*& ui) : m_ui(ui) {}
    int Show(const std::string& text, const std::string& caption, std::uint32_t) override {
        std::printf("error box [%s]: %s\n", caption.c_str(), text.c_str());
        std::fflush(stdout);
        if (m_ui) m_ui->Finish(1);
        return kIdCancel;
    }

private:
    TextUi*& m_ui;
};

// Lays the file over what info already holds: each field's present value is the default for its
// key. A file with only AutoExeFlag=0 changes that one field. An empty name or a file that does
// not load leaves the record as it was.
void ReadServerInfo(const std::string& file, ServerInfo& info) {
    IniFile ini;
    if (file.empty() || !ini.Load(file)) return;
    const char* s = "ServerInfo";
    auto text = [&](const char* key, std::string& field) { field = ini.GetString(s, key, field); };
    auto number = [&](const char* key, std::int32_t& field) { field = ini.GetInt(s, key, field); };
    text("GameName", info.GameName);
    text("ExeFileName", info.ExeFileName);
    text("ExeArgument", info.ExeArgument);
    text("UpdateServerAddress2", info.UpdateServerAddress2);
    number("AutoUpdateFlag", info.AutoUpdateFlag);
    number("AutoExeFlag", info.AutoExeFlag);
    number("AutoSeparateUpdateFlag", info.AutoSeparateUpdateFlag);
    number("UpdateMethodCode", info.UpdateMethodCode);
    number("AutoExitFlag", info.AutoExitFlag);
    number("ExeEnableFlag", info.ExeEnableFlag);
    number("P2PEnableFlag", info.P2PEnableFlag);
    text("GameLanguageArgument", info.GameLanguageArgument);
    text("GameLevelUpdate", info.GameLevelUpdate);
    text("FullDownloadUrl", info.FullDownloadUrl);
    text("FullDownloadSize", info.FullDownloadSize);
    number("FullDownloadType", info.FullDownloadType);
    number("AutoInstallFlag", info.AutoInstallFlag);
}

}  // namespace

int RunLauncherCommand(const std::vector<std::string>& args) {
    std::string serverInfoFile;
    std::string messageFolder;
    int timeoutSeconds = 600;
    std::string installerRunner;
    std::string installerFolder;
    bool fileCheck = false;
    std::vector<std::string> options{"qvlcore"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The i + 1 test keeps ++i inside the list. An option of this tool that comes last without
        // its value falls through to the final branch and goes to the launcher's own parser, as do
        // all arguments not known here.
        if (args[i] == "--server-info" && i + 1 < args.size()) serverInfoFile = args[++i];
        else if (args[i] == "--messages" && i + 1 < args.size()) messageFolder = args[++i];
        else if (args[i] == "--timeout" && i + 1 < args.size()) timeoutSeconds = std::atoi(args[++i].c_str());
        else if (args[i] == "--installer-runner" && i + 1 < args.size()) installerRunner = args[++i];
        else if (args[i] == "--installer-folder" && i + 1 < args.size()) installerFolder = args[++i];
        else if (args[i] == "--file-check") fileCheck = true;
        else options.push_back(args[i]);
    }
    launcher::LauncherCommandLine cmd;
    const std::string commandText = launcher::CanonicalCommandText(options);
    launcher::ParseCommandLine(commandText, cmd);

    LauncherConfig config;
    if (!config.InitPaths()) {
        std::fprintf(stderr, "qvlcore: cannot find its own folder\n");
        return 1;
    }
    LoopTimerService loop;
    ServerInfo server;
    TextUi* uiPointer = nullptr;
    RunMessageBox box(uiPointer);
    ErrorRecord& record = ErrorRecord::Instance();
    record.context.messageBox = &box;
    record.context.lookupMessage = [](std::string_view key) { return LookupMessage(key); };
    record.context.gameId = cmd.GameID;
    record.context.launcherId = cmd.LauncherID;

    PackLibrary packs(messageFolder.empty() ? config.ExeFolder() : messageFolder);
    if (!LoadMessageTable(config, packs, box)) return 1;
    config.ReadLoggerSettings();
    // Has a name so that it lives until this function returns; a temporary would be destroyed at
    // the end of this statement.
    const EventReportsSession reports({config.EventServer(), config.Referrer(), config.EventServerPort()},
                                      cmd.LauncherID);
    if (!ArgumentsAccepted(cmd)) return 1;
    launcher::BuildSessionArguments(cmd);
    SetLauncherInstanceName(cmd.LauncherName.empty() ? launcher::DeriveLauncherName(cmd.LauncherID) : cmd.LauncherName);

    // These defaults have to be set before ReadServerInfo, which only replaces the fields its file
    // names. Setting them afterwards would undo the file.
    server.UpdateServerAddress2 = cmd.LUpdateAddr;
    server.UpdateMethodCode = kUpdateMethodUpdater;
    server.ExeEnableFlag = 1;
    server.AutoExeFlag = 1;
    server.AutoUpdateFlag = 1;
    server.P2PEnableFlag = 1;
    server.GameName = cmd.GameID;
    ReadServerInfo(serverInfoFile, server);
    // Copied after the file was read, so the shared setting and the server record hold the same
    // code.
    UpdateMethodCode() = server.UpdateMethodCode;

    GameInfoXml gameInfo;
    gameInfo.SetText(kInfoLanguageArgument, server.GameLanguageArgument);
    gameInfo.SetText(kInfoLevelUpdate, server.GameLevelUpdate);
    UserOptions options_;
    config.ReadUserOptions(options_);
    RegistryStore registry;

    TextUi ui(loop, server, cmd);
    uiPointer = &ui;
    record.context.stateUi = &ui;
    CStateMachine& machine = CStateMachine::Instance();
    machine.SetEnvironment(MakeStateEnvironment(cmd, commandText, loop, server, gameInfo, config, registry, options_));
    machine.SetFlowKind(kFlowGame);
    machine.SetObserver(&ui);
    if (!machine.CreateStates()) return 1;
    std::printf("run: game %s, update server %s\n", cmd.GameID.c_str(), cmd.LUpdateAddr.c_str());
    // A game that is not installed gets its installer downloaded and run (installer_states.h).
    FullDownloadInfo fullDownload;
    SpawnProgramStarter starter;
    DesktopUrlOpener urlOpener;
    // Starts from an empty record so that nothing from an earlier run stays in it. The pointers
    // set next refer to locals, and the record is emptied again after the loop.
    InstallerEnv() = InstallerEnvironment{};
    InstallerEnv().fullDownload = &fullDownload;
    InstallerEnv().starter = &starter;
    InstallerEnv().urlOpener = &urlOpener;
    // The option, else the launcher's setting.
    InstallerEnv().runner = SplitRunnerCommand(installerRunner.empty() ? config.InstallerRunner() : installerRunner);
    InstallerEnv().installRoot = installerFolder;
    machine.ChangeState(kStateInstallerDownload);
    // ChangeState can move on to another state before it returns, so the id is asked for afresh.
    // Still being in the download state without an address means there is nothing to fetch, and
    // the run is finished before the loop starts.
    if (machine.CurrentId() == kStateInstallerDownload && server.FullDownloadUrl.empty()) {
        std::printf("run: %s is not installed (no install folder in the registry store)\n", cmd.GameID.c_str());
        ui.Finish(1);
    }
    // The buttons and the close of a window, pressed from a timer so they never run inside a
    // state's own call.
    bool fileCheckPressed = false;
    bool closePressed = false;
    // Cleared before the handlers are installed; the other way round, a signal that came in
    // between would be lost.
    g_closeRequested = 0;
    std::signal(SIGTERM, OnCloseSignal);
    std::signal(SIGINT, OnCloseSignal);
    loop.SetTimer(50, [&] {
        if (g_closeRequested && !closePressed) {
            closePressed = true;
            std::printf("run: close requested\n");
            std::fflush(stdout);
            // A timer id other than 0 means a phase is running. It is sent to the stop state, with
            // the close flag set first so that it is in place when that state is entered. With no
            // phase running, the run ends here with status 1.
            if (machine.PollTimer().timerId != 0) {
                SharedRecords().flags.Set(kFlagCloseAfterStop, 1);
                machine.ChangeState(kStateStop, 0);
            } else {
                ui.Finish(1);
            }
            return;
        }
        // Reached twice in a file check. The first time ready is true the check is started; while
        // it runs ready is false; when it is true again with fileCheckPressed set, the check is
        // over and the run finishes with 0.
        const bool ready = machine.PollTimer().timerId == 0 && machine.CurrentId() == kStateEnableGame;
        if (!fileCheck || closePressed || !ready) return;
        if (fileCheckPressed) {
            std::printf("run: file check done\n");
            ui.Finish(0);
            return;
        }
        fileCheckPressed = true;
        std::printf("run: file check\n");
        SharedRecords().flags.Set(kFlagVerifyFull, 1);
        machine.ChangeState(kStateVerify, 0);
    });
    // A watchdog so a stuck run ends.
    loop.SetTimer(static_cast<std::uint32_t>(timeoutSeconds) * 1000u, [&] {
        std::printf("run: time limit reached\n");
        ui.Finish(1);
    });
    // Finish may already have been called above, when the game is not installed and there is
    // nothing to download. Entering the loop then would mean waiting for an end that has already
    // come.
    if (!ui.Done()) loop.Run();

    // From here on no timer reads the flag, so the default action comes back and a signal during
    // the teardown ends the process.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    // The machine is reset first, while the records and the ui it was given still exist. The bound
    // updater is then destroyed before its library is unloaded, as the code of an unloaded library
    // can no longer be called.
    machine.Reset();
    InstallerEnv() = InstallerEnvironment{};
    bound::Destroy();
    UnloadUpdaterLibrary();
    record.context = ErrorDisplayContext{};
    std::printf("run: %s\n", ui.Result() == 0 ? "done" : "failed");
    return ui.Result();
}

}  // namespace qv
