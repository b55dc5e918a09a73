// The dialogs the frame opens, as the program wires them: the self-update dialog, the
// licence, the skinned message box and notice, the detail view and the settings.
#include <memory>

#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"
#include "launcher/core/updater_binding.h"
#include "common/util/publisher.h"
#include "launcher/core/command_line.h"
#include "launcher/ui/dialogs/detail_view.h"
#include "launcher/ui/dialogs/license_dialog.h"
#include "launcher/ui/dialogs/message_box.h"
#include "launcher/ui/dialogs/settings_dialog.h"
#include "launcher/ui/program.h"
#include "launcher/ui/self_update_dialog.h"
#include "platform/registry_store.h"
#include "launcher/core/registry_services.h"

namespace qv::launcher {
namespace {

// The windows the frame keeps between calls: the notice and the detail view.
struct KeptDialogs {
    // Both pointers stay null until the first call that shows the window; later calls reuse the
    // same object.
    std::unique_ptr<dialogs::CMessageBoxEx> notice;
    std::unique_ptr<dialogs::CDlgDetailView> detail;
};

// Keeps the extent of the work area and drops its origin: the default rectangle 0, 0, 1024, 768
// gives 1024 by 768.
win::Size WorkSize(const FrameServices& s) { return win::Size{s.workArea.Width(), s.workArea.Height()}; }

}  // namespace

// Fills the dialog entries of s. The frame takes its FrameServices by value, so this has to run
// before the frame is constructed. The callbacks look the services up through frame.Services()
// when called and keep no reference to s.
void InstallLauncherDialogs(FrameServices& s) {
    FrameDialogs& d = s.dialogs;
    // Shared ownership, because std::function needs copyable callables and FrameServices is itself
    // copied: the notice and detail callbacks in each copy reach the same windows, which live
    // until the last copy is gone.
    auto kept = std::make_shared<KeptDialogs>();

    d.selfUpdate = [](CQVFrame& frame) {
        const FrameServices& fs = frame.Services();
        CSelfUpdateDialog dialog(fs.programPath, *fs.skin);
        dialog.SetDesktopSize(WorkSize(fs));
        SelfUpdateOutcome outcome;
        // Any result other than IDOK counts as IDCANCEL, so the frame sees only 1 or 2.
        outcome.result = dialog.RunModal(*fs.system, frame.Handle()) == win::IDOK ? win::IDOK : win::IDCANCEL;
        // The restart request is copied whatever the result was, and before the dialog object goes
        // out of scope.
        outcome.restart = dialog.m_restart != 0;
        outcome.restartPath = dialog.m_restartPath;
        return outcome;
    };
    d.license = [](CQVFrame& frame, int, const std::string& logoFolder, const std::string& locale) {
        const FrameServices& fs = frame.Services();
        dialogs::LicenseDialogServices ls;
        PackLibrary* packs = fs.packs;
        ls.readPackFile = [packs](const std::string& path, std::string& data) { return ReadPackFile(*packs, path, data); };
        ls.messageBox = fs.systemBox;
        ls.urlOpener = fs.urlOpener;
        ls.smallIcon = frame.SmallIcon();
        skin::SkinLayout* skin = fs.skin;
        ls.decodePicture = [skin](const std::string& data) { return skin->DecodeFramePicture(data); };
        dialogs::CLicenseDialog dialog(std::move(ls));
        // The version, locale, logo folder and desktop size are set first because RunModal returns
        // only once the dialog has ended.
        dialog.SetLicenseVersion(fs.server->LicenseVer);
        dialog.SetLocale(locale);
        dialog.SetLogoFolder(logoFolder);
        dialog.SetDesktopSize(WorkSize(fs));
        return dialog.RunModal(*fs.system, frame.Handle()) == win::IDOK ? 1 : 0;
    };
    // The caption is ignored here; only the text and the box type reach the box.
    d.messageBox = [](CQVFrame& frame, const std::string& text, const std::string&, int type) {
        const FrameServices& fs = frame.Services();
        dialogs::MessageBoxReport report;
        report.starter = fs.starter;
        report.systemBox = ErrorRecord::Instance().context.messageBox;
        report.launcherFolder = fs.config->ExeFolder();
        report.gameId = fs.cmd->GameID;
        report.updateAddress = fs.cmd->LUpdateAddr;
        report.server = fs.server;
        // The active window becomes the parent, so a message raised while another dialog is open
        // belongs to that dialog; the frame stands in when no window is active.
        win::HWND parent = fs.system->GetActiveWindow();
        if (parent == win::kNoWindow) parent = frame.Handle();
        const int answer = dialogs::RunMessageBoxEx(*fs.system, parent, &frame, frame.Handle(), text, type, report, *fs.skin);
        return answer == win::IDOK ? CManagedUI::kAnswerOk : CManagedUI::kAnswerCancel;
    };
    d.notice = [kept](CQVFrame& frame, const std::string& text) {
        const FrameServices& fs = frame.Services();
        // The notice gets an empty report, unlike the modal box above, which is given the starter,
        // the server and the game id.
        if (!kept->notice) kept->notice = std::make_unique<dialogs::CMessageBoxEx>(&frame, frame.Handle(), dialogs::MessageBoxReport{}, *fs.skin);
        return kept->notice->ShowNotice(*fs.system, frame.Handle(), text) ? kept->notice->Handle() : win::kNoWindow;
    };
    d.detailView = [kept](CQVFrame& frame) {
        const FrameServices& fs = frame.Services();
        if (!kept->detail) kept->detail = std::make_unique<dialogs::CDlgDetailView>(frame.Handle(), *fs.skin);
        return kept->detail->ShowView(*fs.system) ? kept->detail->Handle() : win::kNoWindow;
    };
    d.refreshDetailView = [kept] {
        // Does nothing before the detail view has been made; a refresh never creates it.
        if (kept->detail) kept->detail->Refresh();
    };
    d.updateDetailView = [kept](const QVUpdaterStatus& status) {
        // A status arriving before the view exists is dropped here, not stored for later.
        if (kept->detail) kept->detail->SetStatus(status);
    };
    d.settings = [](CQVFrame& frame) {
        const FrameServices& fs = frame.Services();
        dialogs::SettingsContext context;
        context.publisherId = GetPublisherId(fs.cmd->LauncherName);
        context.updateMethodCode = UpdateMethodCode();
        // The id is a snapshot from the moment the settings open, while the callback below asks
        // the state machine again at each call.
        context.currentStateId = CStateMachine::Instance().CurrentId();
        context.currentState = [] { return CStateMachine::Instance().CurrentId(); };
        context.installerFilesKeptFlag = SharedRecords().flags.Get(kFlagInstallerFilesKept);
        context.server = fs.server;
        context.options = fs.options;
        context.installerFilesDeleted = frame.InstallerFilesDeleted();
        const RegistryStore* registry = fs.registry;
        const std::string gameId = fs.cmd->GameID;
        // Captures the pointer and a copy of the id. A null registry answers false, and the folder
        // found is discarded because only its existence matters.
        context.gameInstalled = [registry, gameId] {
            std::string folder;
            return registry && GetGameInstallDir(*registry, gameId, folder);
        };
        // Holding the frame by reference relies on the dialog being run and destroyed within this
        // call.
        context.deleteInstallerFiles = [&frame] { frame.DeleteInstallerFiles(); };
        dialogs::CSettingsDialog dialog(*fs.config, context, frame.Handle(), *fs.skin, fs.folderPicker);
        dialog.Run(*fs.system, frame.Handle());
    };
}

}  // namespace qv::launcher
