#include "launcher/core/installer_states.h"

#include <cstdlib>

#include "common/util/folders.h"
#include "common/util/progress_text.h"
#include "common/util/string_format.h"
#include "launcher/core/error_record.h"
#include "launcher/core/game_info.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/message_table.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_access.h"
#include "launcher/core/system_services.h"
#include "launcher/core/torrent_installer.h"

namespace qv {

namespace {

using namespace state_access;

// Phases of the installer download.
enum DownloadPhase : int { kPhaseQuery = 0, kPhaseCheck = 1, kPhaseDownload = 2, kPhaseStopping = 3 };

// Errors of these states carry the detail CR LF alone and are shown at once.
void ShowLauncherError(int code) { ErrorRecord::Instance().FillAndShow(kErrorLauncher, code); }

// The game whose install folder the flow waits for: GameID for a plain installer, else the
// install entry's game.
std::string WatchedGameId() {
    const FullDownloadInfo* info = InstallerEnv().fullDownload;
    if (info == nullptr || info->GetKind() == 2) return Env().gameId;
    return info->Install().gameId;
}

bool FindInstallDir(const std::string& gameId, std::string& folder) {
    return Env().registry != nullptr && GetGameInstallDir(*Env().registry, gameId, folder);
}

// Convert mode (the installer description in mode 1): the installer states show the
// converter's texts instead of the installer's.
bool ConvertMode() { return InstallerEnv().fullDownload && InstallerEnv().fullDownload->Mode() == 1; }

class InstallerDownloadState final : public StateBase {
public:
    using StateBase::StateBase;
    ~InstallerDownloadState() override { ReleaseDownloader(); }

    int GetId() const override { return kStateInstallerDownload; }

    int Enter(int flag) override {
        DebugLine("State - InstallerDownload");
        std::string folder;
        const bool installed = FindInstalled(folder);
        Flags().Set(kFlagInstallerFilesKept, 1);
        if (installed) {
            DebugLine(Env().gameId + " installed");
            Server().GameInstallDir = folder;
            m_installed = 1;
            Show(kUiCompleted);
            m_machine.ChangeState(kStateCheck);
            return 0;
        }
        DebugLine(Env().gameId + " not installed");
        Show(kUiIdle);
        if (ErrorRecord::Instance().Pending() && !m_errorShown) {
            m_errorShown = true;
            ErrorRecord::Instance().Show();
        }
        if (Server().AutoInstallFlag != 0 || flag != 0) Start();
        return 0;
    }

    int StartNow() override {
        if (m_installerUrl.empty()) {
            ShowLauncherError(kLauncherNoInstallerUrl);
            return 0;
        }
        switch (Server().FullDownloadType) {
            case 1: OpenWebPage(); break;
            case 2:
            case 4:
                if (Prepare()) Begin();
                break;
            case 3: break;
            default: ShowLauncherError(kLauncherInstallerTypeUnknown); break;
        }
        return 0;
    }

    int Stop() override {
        m_machine.EndPoll();
        m_phase = kPhaseStopping;
        const int stopped = m_downloader ? m_downloader->Stop() : kSetupNoWorker;
        if (stopped != kSetupOk) {
            if (Flags().Get(kFlagCloseAfterStop)) {
                m_machine.CloseUi();
                return 0;
            }
            if (m_downloader) {
                ErrorRecord::Instance().FillAndShow(kErrorSetupDownloader, stopped,
                                                    InstallerErrorDetail("ISP", *m_downloader));
            }
            Show(kUiStopped);
            return 0;
        }
        m_machine.StartPoll(GetId(), kPollPeriodMs, true);
        Show(kUiStopping);
        return 0;
    }

    int OnCompleted() override {
        if (Server().FullDownloadType != 1) {
            UiRecord().percent = 100;
            Show(kUiCompleted);
            if (CManagedUI* ui = Ui()) ui->Flash();
        }
        m_machine.ChangeState(kStateInstallerRun);
        return 0;
    }

    void GetStatus(int* status) override {
        *status = m_machine.PollBusy() && m_machine.PollTimer().tickCount > 0 ? kPendingDownloadRunning : kPendingNothing;
    }

    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        const bool convert = ConvertMode();
        // The text of the installer's key, or of the converter's in convert mode.
        const auto text = [convert](const char* installer, const char* converter) {
            return T(convert ? converter : installer);
        };
        std::int32_t& startButton = convert ? ui.installerButton2 : ui.installerButton;
        switch (mode) {
            case kUiIdle:
                ui.ResetControlStates();
                ui.fileCheckButton = kControlShown;
                ui.noticeState = kControlShownEnabled;
                startButton = kControlShownEnabled;
                ui.noticeText = text("IDS_NEED_INSTALLER_DOWNLOAD", "IDS_NEED_CONVERTER_DOWNLOAD");
                ui.noticeDetail.clear();
                break;
            case kUiStarted:
                if (Server().FullDownloadType == 1) {
                    startButton = kControlShownEnabled;
                    break;
                }
                ui.progressState = kControlShownEnabled;
                ui.installerButton = ui.installerButton2 = 0;
                ui.installerStopButton = kControlShownEnabled;
                ui.noticeState = 0;
                ui.messageState = kControlShownEnabled;
                ui.messageText = text("IDS_INSTALLER_DOWNLOAD_START", "IDS_CONVERTER_DOWNLOAD_START");
                ui.statusState = kControlShownEnabled;
                break;
            case kUiProgress:
                ui.messageText = text("IDS_INSTALLER_DOWNLOADING", "IDS_CONVERTER_DOWNLOADING");
                break;
            case kUiCompleted:
                ui.progressState = 0;
                ui.messageState = kControlShownEnabled;
                ui.messageText = m_installed ? T("IDS_INSTALLER_RUN_COMPLETE")
                                             : text("IDS_INSTALLER_DOWNLOAD_COMPLETE", "IDS_CONVERTER_DOWNLOAD_COMPLETE");
                break;
            case kUiStopping:
                ui.installerStopButton = kControlShown;
                ui.messageText = text("IDS_INSTALLER_DOWNLOAD_STOPPING", "IDS_CONVERTER_DOWNLOAD_STOPPING");
                ui.statusState = 0;
                break;
            case kUiStopped:
                ui.installerStopButton = 0;
                ui.messageState = kControlShownEnabled;
                startButton = kControlShownEnabled;
                ui.messageText = text("IDS_INSTALLER_DOWNLOAD_STOP", "IDS_CONVERTER_DOWNLOAD_STOP");
                break;
            default: break;
        }
    }

    void Poll() override {
        if (!m_downloader) {
            m_machine.EndPoll();
            return;
        }
        const int r = m_downloader->GetResult();
        if (r == kSetupBusy) {
            if (m_phase == kPhaseDownload) DownloadTick();
            return;
        }
        m_machine.EndPoll();
        if (r == kSetupOk && m_phase == kPhaseQuery) return SizeKnown();
        if (r == kSetupOk && m_phase == kPhaseCheck) return LocalChecked();
        if (r == kSetupOk && m_phase == kPhaseDownload) {
            OnCompleted();
            return;
        }
        if (r == kSetupStopped && m_phase == kPhaseStopping) {
            Show(kUiStopped);
            if (Flags().Get(kFlagCloseAfterStop)) m_machine.CloseUi();
            return;
        }
        ErrorRecord::Instance().FillAndShow(kErrorSetupDownloader, r, InstallerErrorDetail("IIP", *m_downloader));
        Show(kUiStopped);
    }

private:
    // The installed folder of the game this flow installs; also picks the installer URL and
    // the convert mode for a game that is not installed.
    bool FindInstalled(std::string& folder) {
        StateEnvironment& env = Env();
        FullDownloadInfo* info = InstallerEnv().fullDownload;
        m_installerUrl = Server().FullDownloadUrl;
        if (info == nullptr) return FindInstallDir(env.gameId, folder);
        const int loaded = info->Load(Server().FullDownloadUrl, env.gameId);
        if (loaded >= 3) {
            DebugLine(StringPrintf("CONVERT_MANAGER Init Return : %d, ErrorDesc : %s", loaded, info->ErrorText().c_str()));
        }
        switch (info->GetKind()) {
            case 1: {
                DebugLine("XML_CONVERT : Install GameId : " + info->Install().gameId +
                          ", Convert GameId : " + info->Convert().gameId);
                if (FindInstallDir(info->Install().gameId, folder)) return true;
                std::string source;
                const FullDownloadInfo::Entry& convert = info->Convert();
                if (env.registry && GetRegisteredDir(*env.registry, convert.gameId, convert.registryPath,
                                                     convert.registryValue, source)) {
                    m_installerUrl = convert.urls;
                    info->SetMode(1);
                    DebugLine("Install Game is not installed.");
                } else {
                    m_installerUrl = info->Install().urls;
                    info->SetMode(0);
                    DebugLine("Install & Convert Game, Both are not installed.");
                }
                return false;
            }
            case 0:
                DebugLine("XML_INSTALL : Install GameId : " + info->Install().gameId);
                if (FindInstallDir(info->Install().gameId, folder)) return true;
                m_installerUrl = info->Install().urls;
                info->SetMode(0);
                return false;
            default:
                DebugLine("PLAIN_INSTALL : Install GameId : " + env.gameId);
                return FindInstallDir(env.gameId, folder);
        }
    }

    void OpenWebPage() {
        CManagedUI* ui = Ui();
        if (ui == nullptr || ui->ShowMessage(T("IDS_INSTALL_TYPE_URL_NOTI").c_str(), CManagedUI::kBoxNotice) !=
                                 CManagedUI::kAnswerOk) {
            return;
        }
        if (InstallerEnv().urlOpener) InstallerEnv().urlOpener->Open(m_installerUrl);
        Show(kUiStarted);
        OnCompleted();
    }

    bool Prepare() {
        if (m_prepared) return true;
        ServerInfo& server = Server();
        if (!m_downloader) {
            TorrentInstallSource source;
            source.gameId = Env().gameId;
            source.repositoryUrl = server.RepositoryUrl;
            source.trackerUrl = server.TrackerUrl;
            source.peerCount = server.P2PPeerCount;
            source.allowPeers = EffectiveP2P();
            m_downloader = InstallerEnv().makeDownloader
                               ? InstallerEnv().makeDownloader(server.FullDownloadType, source)
                               : CreateSetupFileDownloader(server.FullDownloadType, source);
            if (!m_downloader) return false;
            if (m_downloader->Initialize() != kSetupOk) {
                m_downloader.reset();
                return false;
            }
        }
        std::string name;
        if (m_downloader->SetUrlList(m_installerUrl, name) != kSetupOk) return false;
        if (name.empty()) {
            ShowLauncherError(kLauncherInstallerNoFileName);
            return false;
        }
        m_installerName = name;
        const bool convert = InstallerEnv().fullDownload && InstallerEnv().fullDownload->Mode() == 1;
        if (!InstallerEnv().installRoot.empty() || Env().config == nullptr) {
            // path-text: the installer's download folder, made by name once before the download holds it
            m_folder = GetOrCreateFullPath(InstallerEnv().installRoot + "/" + Env().gameId);
        } else {
            m_folder = Env().config->GetInstallPath(true, Env().gameId, convert);
        }
        m_downloader->SetFolder(m_folder);
        m_prepared = 1;
        return true;
    }

    void Begin() {
        Show(kUiStarted);
        m_phase = kPhaseQuery;
        const int started = m_downloader->StartQuery();
        if (started != kSetupOk) {
            ErrorRecord::Instance().FillAndShow(kErrorSetupDownloader, started, InstallerErrorDetail("IIP", *m_downloader));
            Show(kUiStopped);
            return;
        }
        m_machine.StartPoll(GetId(), kPollPeriodMs, true);
        Flags().Set(kFlagInstallerFilesKept, 0);
    }

    // The percent (the stop button disabled at 100 %) and, once a second, the remaining time.
    void DownloadTick() {
        AbstractSetupFileDownloader* downloader = m_downloader.get();
        ProgressTick(kUiProgress, kPartPercent | kPartRemaining,
                     [downloader](std::uint64_t& done, std::uint64_t& total) { downloader->GetProgress(&done, &total); });
        Show(kUiProgress);
    }

    void SizeKnown() {
        std::uint64_t existing = 0, total = 0;
        m_downloader->GetProgress(&existing, &total);
        if (total == 0) total = std::strtoull(Server().FullDownloadSize.c_str(), nullptr, 10);
        if (!m_sizeConfirmed) {
            Server().FullDownloadSize = std::to_string(total);
            if (Server().AutoInstallFlag == 0 && !Confirm()) return;
            m_sizeConfirmed = 1;
        }
        StartPhase(kPhaseCheck, &AbstractSetupFileDownloader::StartCheckLocal);
    }

    // The client-download dialog, unless the game converts from an installed one.
    bool Confirm() {
        const bool convert = InstallerEnv().fullDownload && InstallerEnv().fullDownload->Mode() == 1;
        if (convert || !InstallerEnv().chooseInstallFolder) return true;
        std::string chosen;
        if (!InstallerEnv().chooseInstallFolder(chosen)) {
            Show(kUiStopped);
            Flags().Set(kFlagInstallerFilesKept, 1);
            return false;
        }
        const std::string folder = chosen + "/" + Env().gameId;
        if (folder != m_folder) {
            m_folder = folder;
            m_downloader->SetFolder(m_folder);
        }
        return true;
    }

    void LocalChecked() {
        std::uint64_t existing = 0, total = 0;
        m_downloader->GetProgress(&existing, &total);
        bool resume = false;
        if (existing != 0) {
            const char* key = existing == total ? "IDS_INSTALLER_EXIST"
                                                : existing < total ? "IDS_INSTALLER_INCOMPLETE" : nullptr;
            const std::string text = key ? T(key) : std::string();
            CManagedUI* ui = Ui();
            const int answer = ui ? ui->ShowMessage(text.c_str(), CManagedUI::kBoxQuestion) : CManagedUI::kAnswerCancel;
            resume = ui != nullptr && answer != CManagedUI::kAnswerCancel;
        }
        m_downloader->GetFileNames(Server().InstallerFiles);
        // A full client's torrent puts its files in its own "FullClient" folder.
        const char* within = Server().FullDownloadType == 4 ? "/FullClient/" : "/";
        Server().InstallerPath = m_folder + within + m_installerName;
        m_phase = kPhaseDownload;
        const int started = m_downloader->StartDownload(resume);
        if (started != kSetupOk) {
            ErrorRecord::Instance().FillAndShow(kErrorSetupDownloader, started, InstallerErrorDetail("IIP", *m_downloader));
            Show(kUiStopped);
            return;
        }
        m_machine.StartPoll(GetId(), kPollPeriodMs, true);
    }

    void StartPhase(int phase, int (AbstractSetupFileDownloader::*start)()) {
        m_phase = phase;
        const int started = ((*m_downloader).*start)();
        if (started != kSetupOk) {
            ErrorRecord::Instance().FillAndShow(kErrorSetupDownloader, started, InstallerErrorDetail("IIP", *m_downloader));
            Show(kUiStopped);
            return;
        }
        m_machine.StartPoll(GetId(), kPollPeriodMs, true);
    }

    void ReleaseDownloader() {
        if (!m_downloader) return;
        m_downloader->Stop();
        m_downloader->Uninitialize();
        m_downloader.reset();
    }

    int m_phase = kPhaseQuery;
    int m_installed = 0;
    int m_prepared = 0;
    int m_sizeConfirmed = 0;
    bool m_errorShown = false;
    std::string m_installerUrl;
    std::string m_installerName;
    std::string m_folder;
    std::unique_ptr<AbstractSetupFileDownloader> m_downloader;
};

class InstallerRunState final : public StateBase {
public:
    using StateBase::StateBase;
    int GetId() const override { return kStateInstallerRun; }

    int Enter(int) override {
        DebugLine("State - InstallerRun");
        return Start();
    }

    int StartNow() override {
        if (Server().FullDownloadType != 1) {
            RunInstaller();
            Show(kUiStarted);
        }
        m_machine.EndPoll();
        m_machine.StartPoll(GetId(), kInstallerRunPeriodMs, false);
        return 0;
    }

    int Stop() override {
        m_machine.EndPoll();
        return 0;
    }

    void Poll() override {
        std::string folder;
        if (!FindInstallDir(WatchedGameId(), folder)) return;  // the installer is not done yet
        m_machine.EndPoll();
        Server().GameInstallDir = folder;
        Show(kUiCompleted);
        OnCompleted();
    }

    int OnCompleted() override {
        m_machine.ChangeState(kStateCheck);
        const int deleteFiles = Env().config ? Env().config->ReadInt("Settings", "DeleteInstallFile", 0) : 0;
        CManagedUI* ui = Ui();
        if (deleteFiles != 0) {
            if (ui) ui->DeleteInstallerFiles();
        } else {
            Flags().Set(kFlagInstallerFilesKept, 1);
        }
        if (ui) ui->Flash();
        return 0;
    }

    void UpdateUI(int mode) override {
        UiStateRecord& ui = UiRecord();
        if (mode == kUiStarted) {
            ui.ResetControlStates();
            ui.startButton = ui.fileCheckButton = kControlShown;
            ui.noticeState = kControlShownEnabled;
            if (ConvertMode()) {
                ui.noticeText = T("IDS_CONVERTER_RUN_START");
            } else {
                ui.noticeText = T("IDS_INSTALLER_RUN_START");
                ui.noticeDetail = T("IDS_INSTALLER_RUN_START_DETAIL");
            }
        } else if (mode == kUiCompleted) {
            ui.messageText = T("IDS_INSTALLER_RUN_COMPLETE");
        }
    }

private:
    // The installer runs only after the user agreed; it is a program from the network.
    void RunInstaller() {
        const ServerInfo& server = Server();
        if (server.InstallerPath.empty() || InstallerEnv().starter == nullptr) return;
        CManagedUI* ui = Ui();
        if (ui == nullptr ||
            ui->ShowMessage(T("IDS_INSTALLER_RUN_CONFIRM").c_str(), CManagedUI::kBoxQuestion) != CManagedUI::kAnswerOk) {
            return;
        }
        const std::size_t slash = server.InstallerPath.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : server.InstallerPath.substr(0, slash);
        const std::string name = slash == std::string::npos ? server.InstallerPath : server.InstallerPath.substr(slash + 1);
        if (!StartInstaller(*InstallerEnv().starter, InstallerEnv().runner, folder, name)) {
            DebugLine("installer not started: " + server.InstallerPath);
        }
    }
};

}  // namespace

InstallerEnvironment& InstallerEnv() {
    static InstallerEnvironment env;
    return env;
}

std::unique_ptr<CState> MakeInstallerDownloadState(CStateMachine& machine) {
    return std::make_unique<InstallerDownloadState>(machine);
}

std::unique_ptr<CState> MakeInstallerRunState(CStateMachine& machine) {
    return std::make_unique<InstallerRunState>(machine);
}

std::string InstallerErrorDetail(const char* tag, AbstractSetupFileDownloader& downloader) {
    return StringPrintf("%s_%s_%d_%s_%s", tag, downloader.GetKindName(), downloader.GetDetailCode(),
                        downloader.GetDetailAddress().c_str(), downloader.GetDetailText().c_str());
}

std::vector<std::string> SplitRunnerCommand(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace qv
