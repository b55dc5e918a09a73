// The main dialog's decisions, apart from its window: which of its controls the state
// machine's display record shows and enables (normal and compact mode), the texts it puts
// into them, and what each of its buttons does to the state machine and the shared flags.
// The window class only reads these records and calls these functions; tests drive them
// against a recording state machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/core/state_records.h"

namespace qv {
struct ServerInfo;
struct UserOptions;
}  // namespace qv

namespace qv::dialogs {

// Control ids of the main dialog, in the order of its control table.
enum MainDialogControl : int {
    kMainSettings = 1046,
    kMainMinimize = 1008,
    kMainClose = 1009,
    kMainUpdate = 1017,
    kMainStopUpdate = 1016,
    kMainInstaller = 1019,
    kMainInstallerStop = 1020,
    kMainConverter = 1021,
    kMainStart = 1018,
    kMainNextLevel = 1022,
    kMainFileCheck = 1033,
    kMainCheckStop = 1049,
    kMainMiniLevel = 1039,
    kMainMiniLevelStop = 1040,
    kMainDetail = 1031,
    kMainStatusPanel = 1034,
    kMainLevelInfo = 1095,
    kMainStateText = 1026,
    kMainFileDownloadLabel = 1094,
    kMainProgress = 1015,
    kMainNotice = 1088,
    kMainFileDownloadBox = 1093,
};
inline constexpr std::array<int, 22> kMainDialogControlIds{
    kMainSettings, kMainMinimize, kMainClose, kMainUpdate, kMainStopUpdate, kMainInstaller,
    kMainInstallerStop, kMainConverter, kMainStart, kMainNextLevel, kMainFileCheck, kMainCheckStop,
    kMainMiniLevel, kMainMiniLevelStop, kMainDetail, kMainStatusPanel, kMainLevelInfo, kMainStateText,
    kMainFileDownloadLabel, kMainProgress, kMainNotice, kMainFileDownloadBox};

// The browser host's child id, the hover timer and its delay.
inline constexpr int kMainBrowserId = 1047;
inline constexpr unsigned kHoverTimerId = 7;
inline constexpr unsigned kHoverDelayMs = 500;
// Window titles a second instance looks for.
inline constexpr const char* kMainTitleNormal = "Normal";
inline constexpr const char* kMainTitleMini = "Mini";
// The controls that move to their compact place, in this order.
inline constexpr std::array<int, 13> kMainCompactOrder{
    kMainSettings, kMainMinimize, kMainClose, kMainDetail, kMainMiniLevel, kMainMiniLevelStop, kMainFileCheck,
    kMainCheckStop, kMainStatusPanel, kMainLevelInfo, kMainStateText, kMainNotice, kMainProgress};

struct ControlState {
    int id = 0;
    bool shown = false;
    bool enabled = false;
    bool operator==(const ControlState&) const = default;
};
// Bit 0 shows, bit 1 enables.
ControlState ControlFromFlags(int id, std::int32_t flags);

// The controls visible right after the dialog's controls are bound: only minimise and close,
// and settings unless the server hides it.
std::vector<ControlState> InitialMainControls(std::int32_t hideFlag);

// What ApplyUiState puts into the dialog. Controls are listed in the order they are set; a
// control that is not listed keeps its state (the file-download pair in compact mode).
struct MainDialogView {
    std::vector<ControlState> controls;
    int progressPercent = 0;
    // Notice panel: texts copied only when it is shown (260 UTF-16 units with the terminator, as the label keeps them).
    bool setNoticeTexts = false;
    std::string noticeFirst, noticeSecond;
    // Status panel: two-part mode with both texts, else its window text.
    bool statusTwoPart = false;
    bool statusImage = false;
    std::string statusText, statusSecondText;
    std::string levelInfoText;
};
MainDialogView ComputeMainDialogView(const UiStateRecord& record, bool compactMode, int publisherId);
// The record's settings button stays hidden when the server hides it, whatever the states do.
// (Applied by the window after the view: ApplyUiState never touches 1046.)

// What the buttons change: the state machine and the shared flags. The window passes the
// real one (MachineOf), tests a recording one.
class MainDialogMachine {
public:
    virtual ~MainDialogMachine() = default;
    virtual int CurrentId() = 0;
    virtual void ChangeState(int id, int flag) = 0;
    virtual void SetFlag(int key, int value) = 0;
    virtual bool CanInstallNextLevel() = 0;
    virtual bool CanDownloadNextLevel() = 0;
    virtual bool CanSeed() = 0;
};
// The process's state machine and shared flags.
MainDialogMachine& RealMainDialogMachine();

// What the buttons need of the window around them.
class MainDialogHost {
public:
    virtual ~MainDialogHost() = default;
    virtual void Minimize() = 0;   // SC_MINIMIZE to the frame
    virtual void Close() = 0;      // WM_CLOSE to the frame
    virtual void ShowDetailView() = 0;
    // The skinned OK/Cancel question; CManagedUI answers.
    virtual int AskOkCancel(const std::string& text) = 0;
    // Runs the settings dialog modally.
    virtual void RunSettings() = 0;
    // Hands an address to the user's browser (only http and https ever get here).
    virtual bool OpenUrl(const std::string& url) = 0;
    // Check box 1093 is checked.
    virtual bool FileDownloadChecked() = 0;
    // The game's install folder is known; then the launcher record is written for it.
    virtual bool FindGameInstallDir(const std::string& gameId) = 0;
    virtual void WriteLauncherInfoForGame(const std::string& gameId) = 0;
    // The game-info XML's level option "use".
    virtual bool LevelOptionOn() = 0;
    // The frame's level tool tip under the progress bar.
    virtual void ShowLevelToolTip() = 0;
    virtual void HideLevelToolTip() = 0;
    // The game-info XML's post page for the launcher's locale (empty when there is none).
    virtual std::string PostPageUrl() = 0;
};

bool HoverApplies(bool levelOptionOn, int currentStateId);

// The main dialog's commands. One object per dialog: it remembers whether the conversion
// page was opened in this run.
class MainDialogCommands {
public:
    MainDialogCommands(MainDialogMachine& machine, MainDialogHost& host, const ServerInfo& server,
                       const UserOptions& options)
        : m_machine(machine), m_host(host), m_server(server), m_options(options) {}

    // WM_COMMAND of a control; true when the id is one of the dialog's commands. Ids 1016 to
    // 1022, 1039 and 1040 act on any notification, the others on BN_CLICKED (0) only.
    bool OnCommand(int id, int notification, int updateMethodCode);

    void OnStartGame();
    void EnterGameStart();
    void OnFileCheck();
    void OnSettings();
    // After the settings dialog: start or stop seeding by the effective peer-to-peer choice.
    void ApplySeedingChoice();

    bool ConversionPageOpened() const { return m_conversionOpened; }
    // The pointer over the progress area counts now (level option on, a level state running).
    bool HoverApplies() { return dialogs::HoverApplies(m_host.LevelOptionOn(), m_machine.CurrentId()); }
    MainDialogHost& Host() { return m_host; }
    // A page's new-window link (see the free function below).
    bool OpenNewWindowLink(const std::string& url);

private:
    MainDialogMachine& m_machine;
    MainDialogHost& m_host;
    const ServerInfo& m_server;
    const UserOptions& m_options;
    bool m_conversionOpened = false;
};

// The hover area under the progress bar (screen rectangles: left, top, right, bottom).
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};
Box HoverArea(const Box& progressBar, const Box& levelInfo);
// Hovering counts only with the level option on and a level state running.
bool HoverApplies(bool levelOptionOn, int currentStateId);

// Links a page opens in a new window: the address is handed on only when it is http or https.
bool OpenNewWindowLink(MainDialogHost& host, const std::string& url);

}  // namespace qv::dialogs
