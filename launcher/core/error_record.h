// The launcher's one error record: the last failure as a category, a code, a detail text and
// an extra text. Code anywhere in the launcher fills it; Show() reports it once to the event
// server, builds the localised message and the code text ("E%02d%03d..."), displays it in a
// system message box or through the window's CManagedUI, and empties it.
//
// The record is process-wide (Instance()) and used on the user-interface thread only. Texts
// are UTF-8. A fill overwrites an earlier fill that was never shown; several operations fill
// without showing, and the next Show() anywhere shows that pending error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class CManagedUI;
class SystemMessageBox;
class UrlOpener;

// The system box's top-most style, added to every box of the error record.
constexpr std::uint32_t kMbTopmost = 0x40000;

// What the error record needs of the rest of the launcher to report and display an error.
// Start-up fills it; the state machine keeps gameFlow and stateUi current. Pointers are not
// owned; a null one skips what it would do.
struct ErrorDisplayContext {
    SystemMessageBox* messageBox = nullptr;  // the plain system box
    UrlOpener* urlOpener = nullptr;          // opens the setup download page
    // The message text of a key; the key itself when the table lacks it (the default: no
    // table loaded yet).
    std::string (*lookupMessage)(std::string_view key) = nullptr;
    std::string gameId;       // option GameID: the report id in the game flow
    std::string launcherId;   // option LauncherID: the report id in the self-update flow
    int companyId = 0;        // option CompanyID: the query of the setup download page
    // Host of the publisher's static web server for the setup download page (a deployment
    // setting; empty: the page is not opened).
    std::string setupPageHost;
    bool gameFlow = true;           // the state context's flow kind is the game flow
    bool mainSkinLoaded = false;    // the main window's skin is loaded (else: system box)
    CManagedUI* stateUi = nullptr;  // the state context's user interface (closed after the guide)
};

// The message text of a key through the context (the key itself without a table).
std::string LookupErrorMessage(const ErrorDisplayContext& context, std::string_view key);

// The reinstall guide: a system box with the key's message and, on OK, the publisher's setup
// download page "http://<host>/common/PatchFlow4/SetupDownload.htm?<CompanyID>", then the
// state context's user interface is closed. "IDS_REINSTALL_GUIDE_CRASH" adds the error icon,
// "IDS_REINSTALL_GUIDE_FORCE" has only an OK button, every other key OK and Cancel.
void ShowReinstallGuide(std::string_view messageKey);
// The setup download page's address; empty without a host.
std::string SetupDownloadPageUrl(const ErrorDisplayContext& context);

// Categories: also the first half of an error's message key ("%s_%d").
enum ErrorCategory : int {
    kErrorNone = 0,
    kErrorInfo = 1,         // "QVInfo": the frame's requests to the update server
    kErrorUpdater = 2,      // "QVUpdater": results of the updater library
    kErrorLauncher = 3,     // "QVLauncher": the launcher itself
    kErrorSetupDownloader = 4,  // "SetupFileDownloader": the installer downloaders
};

// Codes of category 3 (kErrorLauncher).
enum LauncherErrorCode : int {
    kLauncherNoUpdateAddress = 1,   // option LUpdateAddr missing
    kLauncherNoLauncherId = 2,      // option LauncherID missing or not a plain name
    kLauncherNoGameId = 3,          // option GameID missing or not a plain name
    kLauncherBadCompanyId = 4,      // option CompanyID negative or missing
    kLauncherWebPageFailed = 5,     // embedding the web page failed
    kLauncherUpdaterNotBound = 6,   // a call through an unbound updater entry point (not shown)
    kLauncherSkinLoadFailed = 7,
    kLauncherGameStartFailed = 8,
    kLauncherGraphicsFailed = 9,
    kLauncherRichEditFailed = 10,
    kLauncherSingleInstanceFailed = 11,
    kLauncherSelfUpdateRestartFailed = 12,
    kLauncherBindFailed = 13,       // binding the updater library failed
    kLauncherSelfUpdateCopyFailed = 14,
    kLauncherSelfUpdateCleanupFailed = 15,
    kLauncherDialogSkinFailed = 16,
    kLauncherDialogControlsFailed = 17,
    kLauncherDialogInitFailed = 18,
    kLauncherNoInstallerUrl = 19,
    kLauncherInstallFolderFailed = 20,
    kLauncherInstallerNoFileName = 21,
    kLauncherInstallerTypeUnknown = 22,
    kLauncherPackReadFailed = 23,
    kLauncherRegistryLookupFailed = 24,
    kLauncherNoLevelCount = 25,
};

// The title key of a category: "QVInfo", "QVUpdater", "SetupFileDownloader", else "QVLauncher".
const char* ErrorTitleKey(int category);

// True when the (category, code) pair is reported as an error event, false when it is
// reported as information. Categories outside 1-4 and codes outside 1-30 are errors.
bool IsErrorEventKind(int category, int code);

// "E%02d%03d" with category and code, then the detail when it is not empty, then a line
// feed and the extra text when both are not empty. A cause, when there is one, follows the
// extra text after ": ", or its own line feed when no extra text is shown.
std::string ErrorCodeText(int category, int code, std::string_view detail, std::string_view extra,
                          std::string_view cause = {});

// Replaces every occurrence of c with '_' and returns the count; replacing '_' does nothing.
int ReplaceChar(std::string& text, char c);

class ErrorRecord {
public:
    static ErrorRecord& Instance();

    // Category and code; the detail gets CR LF in front for categories 1, 3 and 4 ("\r\n"
    // alone means no detail) and is kept unchanged for category 2 (the updater's text). The
    // cause is emptied: a caller that knows one sets it after.
    void Set(int category, int code, std::string_view detail = {}, std::string_view extra = {});
    // Set, then Show with the forced flag clear.
    void FillAndShow(int category, int code, std::string_view detail = {}, std::string_view extra = {});
    // Reports, displays and empties the record; nothing while the category is 0. forced:
    // always a system message box.
    void Show(bool forced = false);

    bool Pending() const { return category != kErrorNone; }
    // Back to the start values (tests and program end). The user interface stays.
    void Clear();

    int category = kErrorNone;
    int code = 0;
    std::string detail;
    std::string extra;
    // The failure's cause in words (a failed updater phase's message: "No space left on
    // device", "the game folder is in use by process N (name)"). Shown in the box beside the
    // extra text so the player reads why; the event report keeps its own fields without it.
    std::string cause;
    // The frame, once it exists and is shown; null before. Not owned.
    CManagedUI* ui = nullptr;
    // The last "[title] message" text built by Show.
    std::string text;

    ErrorDisplayContext context;
};

}  // namespace qv
