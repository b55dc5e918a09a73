#include "launcher/ui/dialogs/main_dialog_logic.h"

#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "platform/window/services.h"

namespace qv::dialogs {

ControlState ControlFromFlags(int id, std::int32_t flags) {
    return ControlState{id, (flags & kControlShown) != 0, (flags & kControlEnabled) != 0};
}

std::vector<ControlState> InitialMainControls(std::int32_t hideFlag) {
    std::vector<ControlState> controls;
    for (int id : kMainDialogControlIds) {
        const bool always = id == kMainMinimize || id == kMainClose || (id == kMainSettings && hideFlag == 0);
        controls.push_back(ControlState{id, always, true});
    }
    return controls;
}

MainDialogView ComputeMainDialogView(const UiStateRecord& r, bool compactMode, int publisherId) {
    MainDialogView view;
    auto add = [&](int id, std::int32_t flags) { view.controls.push_back(ControlFromFlags(id, flags)); };
    add(kMainProgress, r.progressState);
    view.progressPercent = r.percent;
    add(kMainUpdate, r.updateButton);
    add(kMainStopUpdate, r.stopUpdateButton);
    add(kMainStart, r.startButton);
    add(kMainNextLevel, r.installLevelButton);
    add(kMainInstaller, r.installerButton);
    add(kMainInstallerStop, r.installerStopButton);
    add(kMainConverter, r.installerButton2);
    add(kMainDetail, r.detailButton);
    add(kMainFileCheck, r.fileCheckButton);
    add(kMainCheckStop, r.stopButton);
    if (!compactMode) {
        add(kMainMiniLevel, kControlHidden);
        add(kMainMiniLevelStop, kControlHidden);
        add(kMainFileDownloadBox, r.levelOptionBox);
        add(kMainFileDownloadLabel, r.levelOptionControl);
    } else {
        add(kMainMiniLevel, r.levelDownloadButton);
        add(kMainMiniLevelStop, r.levelStopButton);
    }
    add(kMainNotice, r.noticeState);
    if (r.noticeState & kControlShown) {
        view.setNoticeTexts = true;
        view.noticeFirst = skin::CutToUtf16Units(r.noticeText, skin::CSkinLabel::kMaxTextUnits);
        view.noticeSecond = skin::CutToUtf16Units(r.noticeDetail, skin::CSkinLabel::kMaxTextUnits);
    }
    add(kMainStatusPanel, r.messageState);
    view.statusTwoPart = (r.messageState & kMessageTwoLines) != 0;
    view.statusImage = (r.messageState & kMessageImage) != 0;
    view.statusText = r.messageText;
    if (view.statusTwoPart) view.statusSecondText = r.messageDetail;
    add(kMainLevelInfo, r.levelMessageState);
    view.levelInfoText = r.levelMessageText;
    add(kMainStateText, publisherId == 2 ? kControlHidden : r.statusState);
    return view;
}

namespace {

class RealMachine final : public MainDialogMachine {
public:
    int CurrentId() override { return CStateMachine::Instance().CurrentId(); }
    void ChangeState(int id, int flag) override { CStateMachine::Instance().ChangeState(id, flag); }
    void SetFlag(int key, int value) override { SharedRecords().flags.Set(key, value); }
    bool CanInstallNextLevel() override { return CStateMachine::Instance().CanInstallNextLevel(); }
    bool CanDownloadNextLevel() override { return CStateMachine::Instance().CanDownloadNextLevel(); }
    bool CanSeed() override { return CStateMachine::Instance().CanSeed(); }
};

bool ActsOnAnyNotification(int id) {
    return (id >= kMainStopUpdate && id <= kMainNextLevel) || id == kMainMiniLevel || id == kMainMiniLevelStop;
}

}  // namespace

MainDialogMachine& RealMainDialogMachine() {
    static RealMachine machine;
    return machine;
}

bool MainDialogCommands::OnCommand(int id, int notification, int updateMethodCode) {
    if (!ActsOnAnyNotification(id) && notification != 0) return false;
    switch (id) {
    case kMainSettings: OnSettings(); return true;
    case kMainMinimize: m_host.Minimize(); return true;
    case kMainClose: m_host.Close(); return true;
    case kMainUpdate:
        if (m_machine.CanInstallNextLevel()) m_machine.ChangeState(kStateInstallLevel, 0);
        else m_machine.ChangeState(kStatePatch, 1);
        return true;
    case kMainStopUpdate:
        if (m_machine.CurrentId() == kStateInstallLevel) m_machine.SetFlag(kFlagLevelInstallStopped, 1);
        m_machine.ChangeState(kStateStop, 0);
        return true;
    case kMainInstaller:
    case kMainConverter: m_machine.ChangeState(kStateInstallerDownload, 1); return true;
    case kMainInstallerStop: m_machine.ChangeState(kStateStop, 0); return true;
    case kMainStart: OnStartGame(); return true;
    case kMainNextLevel:
        if (updateMethodCode != 6) return true;
        m_machine.SetFlag(kFlagLevelActionRequested, 1);
        m_machine.ChangeState(m_machine.CurrentId() == kStateDownloadLevel ? kStateStop : kStateInstallLevel, 0);
        return true;
    case kMainFileCheck: OnFileCheck(); return true;
    case kMainCheckStop: m_machine.ChangeState(kStateStop, 0); return true;
    case kMainMiniLevel:
        m_machine.ChangeState(m_machine.CanDownloadNextLevel() ? kStateDownloadLevel : kStateDownload, 0);
        return true;
    case kMainMiniLevelStop:
        if (m_machine.CurrentId() == kStateDownloadLevel) m_machine.SetFlag(kFlagLevelDownloadStopped, 1);
        m_machine.ChangeState(kStateStop, 0);
        return true;
    case kMainDetail: m_host.ShowDetailView(); return true;
    default: return false;
    }
}

void MainDialogCommands::OnStartGame() {
    if (!m_server.ConvertGameId.empty() && !m_server.ConvertUrl.empty()) {
        if (!m_host.FindGameInstallDir(m_server.ConvertGameId)) {
            // The conversion page is offered once; an address that is not http or https is
            // never handed on, and the start goes on as after the page.
            if (!m_conversionOpened && win::IsOpenableUrl(m_server.ConvertUrl)) {
                m_conversionOpened = true;
                m_host.OpenUrl(m_server.ConvertUrl);
                return;
            }
        } else {
            m_host.WriteLauncherInfoForGame(m_server.ConvertGameId);
        }
    }
    EnterGameStart();
}

void MainDialogCommands::EnterGameStart() {
    m_machine.SetFlag(kFlagDownloadAfterStart, m_host.FileDownloadChecked() ? 1 : 0);
    if (m_machine.CurrentId() == kStateDownloadLevel) {
        m_machine.SetFlag(kFlagLevelActionRequested, 1);
        m_machine.ChangeState(kStateStop, 0);
    } else {
        m_machine.ChangeState(kStateEnableGame, 1);
    }
}

void MainDialogCommands::OnFileCheck() {
    if (m_host.AskOkCancel(LookupMessage("IDS_FILE_CHECK_CONFIRM")) != 1) return;
    if (m_machine.CurrentId() == kStateSeed) {
        m_machine.SetFlag(kFlagVerifyAfterSeed, 1);
        m_machine.ChangeState(kStateStop, 0);
    } else {
        m_machine.SetFlag(kFlagVerifyFull, 1);
        m_machine.ChangeState(kStateVerify, 0);
    }
}

void MainDialogCommands::OnSettings() {
    m_host.RunSettings();
    ApplySeedingChoice();
}

void MainDialogCommands::ApplySeedingChoice() {
    const int current = m_machine.CurrentId();
    if (!m_options.EffectiveP2P(m_server.P2PEnableFlag)) {
        if (current == kStateSeed) {
            m_machine.SetFlag(kFlagVerifyAfterSeed, 0);
            m_machine.ChangeState(kStateStop, 0);
        }
        return;
    }
    if (current != kStateSeed && current != kStateVerify && m_machine.CanSeed()) m_machine.ChangeState(kStateSeed, 0);
}

Box HoverArea(const Box& bar, const Box& levelInfo) {
    return Box{bar.left + 2, bar.top - 2, bar.right - 2, levelInfo.bottom + 2};
}

bool HoverApplies(bool levelOptionOn, int currentStateId) {
    return levelOptionOn && (currentStateId == kStateDownloadLevel || currentStateId == kStateInstallLevel);
}

bool MainDialogCommands::OpenNewWindowLink(const std::string& url) { return dialogs::OpenNewWindowLink(m_host, url); }

bool OpenNewWindowLink(MainDialogHost& host, const std::string& url) {
    if (!win::IsOpenableUrl(url)) return false;
    return host.OpenUrl(url);
}

}  // namespace qv::dialogs
