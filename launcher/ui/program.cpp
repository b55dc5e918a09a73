#include "launcher/ui/program.h"

#include <cstdio>
#include <optional>

#include "common/util/publisher.h"
#include "launcher/core/crash_reporter.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/event_reports.h"
#include "launcher/core/game_info.h"
#include "launcher/core/installer_states.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/launcher_ini.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"
#include "launcher/core/updater_binding.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/dialogs/client_download_dialog.h"
#include "launcher/ui/dialogs/main_dialog.h"
#include "launcher/ui/dialogs/skin_dialog.h"
#include "launcher/ui/skin/base_dialog.h"
#include "launcher/ui/skin/skin_loader.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/single_instance.h"
#include "launcher/ui/waiting_dialog.h"
#include "platform/registry_store.h"
#include "platform/window/services.h"

namespace qv::launcher {

WindowTimerService::~WindowTimerService() {
    for (std::uint32_t id : m_ids) m_system.KillTimer(win::kNoWindow, id);
}

std::uint32_t WindowTimerService::SetTimer(std::uint32_t periodMs, Callback callback) {
    auto shared = std::make_shared<Callback>(std::move(callback));
    const win::UINT id = m_system.SetTimer(win::kNoWindow, 0, periodMs < 1 ? 1 : periodMs,
                                           [shared](win::HWND, win::UINT) { (*shared)(); });
    if (id != 0) m_ids.push_back(id);
    return id;
}

bool WindowTimerService::KillTimer(std::uint32_t id) {
    for (auto it = m_ids.begin(); it != m_ids.end(); ++it) {
        if (*it != id) continue;
        m_ids.erase(it);
        return m_system.KillTimer(win::kNoWindow, id);
    }
    return false;
}

int WindowSystemMessageBox::Show(const std::string& text, const std::string& caption, std::uint32_t type) {
    return m_box.Show(win::kNoWindow, text, caption, type) == win::IDOK ? kIdOk : kIdCancel;
}

// The core's URL opener over the window layer's (http and https only, as the core's rule).
class WindowUrlOpener final : public UrlOpener {
public:
    explicit WindowUrlOpener(win::UrlOpener* opener) : m_opener(opener) {}
    bool Open(const std::string& url) override { return m_opener && IsWebAddress(url) && m_opener->Open(url); }

private:
    win::UrlOpener* m_opener;
};

class StdoutLogView final : public DebugLogView {
public:
    int AppendLine(const std::string& line, int) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return 1;
    }
};

namespace {

StdoutLogView g_logView;
DebugLogView* MakeLogView() { return &g_logView; }

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Answers a second start's requests: the mode of the window, close, raise.
InstanceRequests FrameRequests(CQVFrame*& frame) {
    InstanceRequests handlers;
    handlers.mode = [&frame]() -> std::string {
        if (!frame || !frame->MainDialog() || !*frame->MainDialog()) return "";
        return frame->MainDialog()->GetWindowText();
    };
    handlers.close = [&frame](int code) {
        if (frame && *frame) frame->PostMessage(win::WM_CLOSE, win::WPARAM(code), 0);
    };
    handlers.raise = [&frame] {
        if (frame && *frame) frame->System()->GetBackend().RaiseTopLevel(frame->Handle());
    };
    return handlers;
}

// RunLauncher: the single-instance rule, the frame, the state machine and the loop.
int RunLauncher(ProgramPlatform& platform, FrameServices services, ProgramResult& result) {
    win::WindowSystem& system = *platform.system;
    ErrorRecord& record = ErrorRecord::Instance();
    const std::string name = GetLauncherInstanceName();

    std::string dir = platform.instanceDir;
    std::string why;
    // Without a place to meet a running launcher, or with a lock that cannot be taken there (a
    // home on a network file system without locks, a socket path too long), this one starts
    // all the same, alone. A player who can run programs can always start it; at worst a
    // second start opens a second window instead of handing over to the first.
    auto startAlone = [&why] {
        std::fprintf(stderr, "QVLauncher: starting without the hand-over to a running launcher: %s\n", why.c_str());
        DebugLine("single instance: " + why);
    };
    std::optional<InstanceServer> instance;
    if (dir.empty() && !InstanceRuntimeDir(dir, why)) {
        startAlone();
    } else {
        InstanceRuleServices rule;
        rule.system = &system;
        rule.messageBox = platform.messageBox;
        rule.lookup = [](const std::string& key) { return LookupMessage(key); };
        rule.workArea = platform.workArea;
        instance.emplace();
        switch (ApplyInstanceRule(*instance, dir, name, rule, &why)) {
        case InstanceOutcome::kFirst:
        case InstanceOutcome::kGoOn: break;
        case InstanceOutcome::kEnd: return 0;
        case InstanceOutcome::kFailed:
            instance.reset();  // a lock taken without its socket would silence every later start
            startAlone();
            break;
        }
    }

    CQVFrame frame(std::move(services));
    CQVFrame* framePointer = &frame;
    // The socket is served from the loop (and from every modal loop of the start-up) when a
    // second start connects: nothing polls it, so the launcher rests while nobody asks.
    const InstanceRequests handlers = FrameRequests(framePointer);
    const int listenFd = instance ? instance->ListenFd() : -1;
    if (listenFd >= 0) {
        system.WatchReadable(listenFd, [&] {
            while (instance->ServeOne(handlers)) {
            }
        });
    }
    if (!frame.CreateFrame(name)) {
        if (listenFd >= 0) system.StopWatching(listenFd);
        result.restart = frame.RestartRequested();
        result.restartPath = frame.RestartPath();
        return 0;
    }
    // A full client's download asks first: the client download dialog with its folder choice.
    InstallerEnv().chooseInstallFolder = [&frame](std::string& folder) {
        const FrameServices& fs = frame.Services();
        dialogs::CClientDownloadDialog dialog(*fs.config, *fs.server, fs.cmd->GameID, frame.Handle(), *fs.skin,
                                              fs.folderPicker);
        if (dialog.Run(*fs.system, frame.Handle()) != win::IDOK) return false;
        folder = dialog.InstallPath();
        return true;
    };
    frame.SetWindowText(LookupMessage("IDS_TITLE_NAME"));
    frame.ShowWindow(win::SW_SHOW);
    record.ui = &frame;
    frame.StartStateMachine();
    const int code = system.RunMessageLoop();
    if (listenFd >= 0) system.StopWatching(listenFd);
    // Nobody answers from here on: a second start should not wait on the socket, only on the
    // lock, which goes with this function's end.
    if (instance) instance->StopListening();
    InstallerEnv().chooseInstallFolder = nullptr;
    record.ui = nullptr;
    return code < 0 ? 0 : code;
}

}  // namespace

ProgramResult RunLauncherProgram(const std::string& commandText, ProgramPlatform& platform) {
    ProgramResult result;
    win::WindowSystem& system = *platform.system;
    WindowSystemMessageBox systemBox(*platform.messageBox);
    WindowUrlOpener urlOpener(platform.urlOpener);
    ErrorRecord& record = ErrorRecord::Instance();
    record.context.messageBox = &systemBox;
    record.context.urlOpener = &urlOpener;
    record.context.lookupMessage = [](std::string_view key) { return LookupMessage(key); };

    // The instance name, early, from the launcher id.
    LauncherCommandLine cmd;
    ParseCommandLine(commandText, cmd);
    SetLauncherInstanceName(cmd.LauncherName.empty() ? DeriveLauncherName(cmd.LauncherID) : cmd.LauncherName);

    LauncherConfig config;
    const std::string folder = FolderOf(platform.programPath);
    if (!config.InitPathsAt(folder, true)) {
        systemBox.Show("The launcher's folder cannot be used: " + folder, "QVLauncher", kMbIconError);
        return result;
    }
    PackLibrary packs(config.ExeFolder());
    if (!LoadMessageTable(config, packs, systemBox)) return result;
    config.ReadLoggerSettings();
    // Reports of this run go to the statistics server of the settings (none when unset).
    const EventReportsSession reports({config.EventServer(), config.Referrer(), config.EventServerPort()},
                                      cmd.LauncherID);

    if (!ArgumentsAccepted(cmd)) return result;
    BuildSessionArguments(cmd);
    record.context.gameId = cmd.GameID;
    record.context.launcherId = cmd.LauncherID;
    record.context.companyId = cmd.CompanyID;
    record.context.setupPageHost = config.SetupPageHost();
    record.context.gameFlow = false;
    // A crash from here on shows the guide in the player's language, with the setup page.
    SetCrashGuide(LookupMessage("IDS_REINSTALL_GUIDE_CRASH"), LookupMessage("IDS_LAUNCHER_NAME"),
                  SetupDownloadPageUrl(record.context));

    DebugLog::Instance().SetEnabled(false);
    DebugLog::Instance().SetViewFactory(&MakeLogView);
    ResetSharedRecords();
    UserOptions options;
    ServerInfo server;
    GameInfoXml gameInfo;
    FullDownloadInfo fullDownload;
    RegistryStore registry;
    WindowTimerService timers(system);
    SpawnProgramStarter starter;

    skin::RegisterSkinWidgets();
    skin::SkinLayout& skin = skin::SkinLayout::Instance();
    skin.SetSources(skin::PackSources(packs));
    dialogs::UseErrorRecordForDialogErrors();

    // The states reach the rest of the launcher through their environment.
    CStateMachine& machine = CStateMachine::Instance();
    machine.SetEnvironment(MakeStateEnvironment(cmd, commandText, timers, server, gameInfo, config, registry, options));
    machine.SetFlowKind(kFlowSelfUpdate);
    InstallerEnv() = InstallerEnvironment{};
    InstallerEnv().fullDownload = &fullDownload;
    InstallerEnv().starter = &starter;
    InstallerEnv().urlOpener = &urlOpener;
    InstallerEnv().runner = SplitRunnerCommand(config.InstallerRunner());

    FrameServices services =
        MakeFrameServices(system, cmd, config, packs, server, gameInfo, options, registry, skin, timers, starter);
    services.systemBox = platform.messageBox;
    services.urlOpener = platform.urlOpener;
    services.folderPicker = platform.folderPicker;
    services.programPath = platform.programPath;
    services.workArea = platform.workArea;
    if (platform.dialogs) platform.dialogs(services);

    result.exitCode = RunLauncher(platform, std::move(services), result);

    // Teardown, in reverse order of the set-up.
    machine.Reset();
    InstallerEnv() = InstallerEnvironment{};
    skin::SetDialogErrorSink(nullptr);
    skin.UnloadSkin();
    ResetSharedRecords();
    LauncherIni::ReleaseGameFolder();
    DebugLog::Instance().SetViewFactory(nullptr);
    DebugLog::Instance().SetView(nullptr);
    record.ui = nullptr;
    record.context = ErrorDisplayContext{};
    return result;
}

}  // namespace qv::launcher
