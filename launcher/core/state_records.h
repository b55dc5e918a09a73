// The records the launcher's state machine shares with the user interface: the flag map
// StateFlags, the run phase and the display record UiStateRecord. The states write flags,
// phase and display values and then ask the user interface (managed_ui.h) to apply them;
// the user interface reads and writes the same flags when the user presses a button.
//
// One set of these records lives from program start to program end (SharedRecords()); the
// start-up function empties it at the end. Everything here is used on the user-interface
// thread only and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// Keys of StateFlags. A flag counts as set when its value is not 0; a missing key reads 0.
enum StateFlagKey : std::int32_t {
    kFlagStartRequested = 0,          // the user (or the automatic start) asked to start the game
    kFlagPatchHandlesDownload = 1,    // a needed download is handled by a patch
    kFlagLevelDownloadStopped = 2,    // the user stopped the level download
    kFlagLevelInstallStopped = 3,     // the user stopped the level install
    kFlagVerifyCheckOnly = 4,         // the next verification only checks (no repair)
    kFlagVerifyFull = 5,              // the next verification is a full check
    kFlagFullDownloadPending = 6,     // a full download is pending
    kFlagCloseAfterStop = 7,          // close the launcher after the current stop
    kFlagVerifyAfterSeed = 8,         // verify after seeding stops
    kFlagLevelActionRequested = 9,    // a level install or game start was asked for during a level download
    kFlagDownloadAfterStart = 10,     // run the pending full download after the game has started
    kFlagInstallerFilesKept = 11,     // the downloaded installer files are kept
};

// A small map from key to value in insertion order, searched linearly (a dozen keys).
class StateFlags {
public:
    // Replaces the value of an existing key or appends the pair (also for value 0).
    void Set(std::int32_t key, std::int32_t value);
    // The value, 0 for a key that was never set.
    std::int32_t Get(std::int32_t key) const;
    void Clear() { m_entries.clear(); }
    std::size_t Count() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::int32_t, std::int32_t>> m_entries;
};

// Values of the run phase.
enum RunPhase : std::int32_t {
    kRunPhasePatching = 0,         // patching, or nothing yet
    kRunPhaseLevelInstall = 1,     // installing a content level
    kRunPhaseReady = 2,            // the game is ready to start
    kRunPhaseStarted = 3,          // the game has been started
    kRunPhaseEnded = 4,            // the game has ended (seen by the processor-load monitor)
    kRunPhaseVerifyAfterEnd = 5,   // verification after an abnormal end of the game
};

// Control state words: bit 0 shows the control, bit 1 enables it.
constexpr std::int32_t kControlHidden = 0;
constexpr std::int32_t kControlShown = 1;
constexpr std::int32_t kControlEnabled = 2;
constexpr std::int32_t kControlShownEnabled = kControlShown | kControlEnabled;
// Extra bits of messageState, handed to the main message control.
constexpr std::int32_t kMessageTwoLines = 4;
constexpr std::int32_t kMessageImage = 8;

// The groups of UiStateRecord that CManagedUI::SetProgress and SetStatusText receive. The
// record derives from them in field order, so its fields read as one flat record.
struct UiProgressGroup {
    std::int32_t progressState = 0;  // progress bar 1015: state bits
    std::int32_t percent = 0;        // progress bar 1015: 0 to 100
};

struct UiButtonGroup {
    std::int32_t stopUpdateButton = 0;    // 1016: stop the patch or the level install
    std::int32_t updateButton = 0;        // 1017: start the patch or the level install
    std::int32_t startButton = 0;         // 1018: start the game
    std::int32_t installLevelButton = 0;  // 1022: install the downloaded levels
    std::int32_t installerButton = 0;     // 1019: download the game installer
    std::int32_t installerStopButton = 0; // 1020: stop the installer download
    std::int32_t installerButton2 = 0;    // 1021: the installer download's second form
    std::int32_t detailButton = 0;        // 1031: open the transfer detail view
    std::int32_t fileCheckButton = 0;     // 1033: verify the installation
    std::int32_t stopButton = 0;          // 1049: stop the running phase
    std::int32_t levelDownloadButton = 0; // 1039, compact mode only
    std::int32_t levelStopButton = 0;     // 1040, compact mode only
    std::int32_t levelOptionBox = 0;      // check box 1093, normal mode only
    std::int32_t levelOptionControl = 0;  // 1094, normal mode only
};

struct UiMessageGroup {
    std::int32_t messageState = 0;  // main message 1034: state bits plus kMessageTwoLines/kMessageImage
    std::string messageText;        // first line
    std::string messageDetail;      // second line
};

struct UiLevelMessageGroup {
    std::int32_t levelMessageState = 0;  // level message 1095
    std::string levelMessageText;
    std::string levelMessageText2;       // not shown by the main dialog
};

struct UiStatusGroup {
    std::int32_t statusState = 0;  // status line 1026
    std::string statusText;        // remaining time
    std::string statusText2;       // not shown by the main dialog
};

struct UiNoticeGroup {
    std::int32_t noticeState = 0;  // notice panel 1088; with bit 0 both texts are copied in
    std::string noticeText;
    std::string noticeDetail;
};

// What the main dialog shows. Texts are UTF-8.
struct UiStateRecord : UiProgressGroup,
                       UiButtonGroup,
                       UiMessageGroup,
                       UiLevelMessageGroup,
                       UiStatusGroup,
                       UiNoticeGroup {
    // Every control state to 0 except installerButton2, which only the installer-download
    // display writes. The texts keep their values.
    void ResetControlStates();
    // Modes 0, 3 and 5: the start button is shown enabled when the server enables the game
    // executable or the launcher runs in admin mode, else shown disabled. Any other mode:
    // shown disabled.
    void SetStartButton(int mode, bool exeEnabled, bool adminMode);

    const UiProgressGroup* Progress() const { return this; }
    const UiMessageGroup* Message() const { return this; }
    const UiStatusGroup* Status() const { return this; }
};

// The one set of shared records of the process.
struct SharedStateRecords {
    StateFlags flags;
    std::int32_t runPhase = kRunPhasePatching;
    UiStateRecord ui;
};

SharedStateRecords& SharedRecords();
// Back to the start values (flags empty, phase 0, record zero and empty): program end, tests.
void ResetSharedRecords();

}  // namespace qv
