/*
 * Turns a stored failure into one event report and one message on screen. Set overwrites the
 * record, and Show reports it, builds the message and code text from the same fields, displays
 * them and marks the record as shown. The context supplies the report id, the message lookup and
 * the choice between system box and window. The reinstall guide uses that shared context but
 * leaves the pending error alone.
 */
#include "launcher/core/error_record.h"

#include "common/util/string_format.h"
#include "launcher/core/event_reports.h"
#include "launcher/core/managed_ui.h"
#include "launcher/core/system_services.h"

namespace qv {

namespace {

// Which (category, code) pairs are errors; every other code from 1 to 30 is information.
bool EventKindTable(int category, int code) {
    switch (category) {
        case kErrorInfo: return code == 3 || code == 4;
        case kErrorUpdater:
            return code == 3 || code == 4 || code == 7 || code == 20 || code == 21 || code == 22 ||
                   code == 23 || code == 25;
        case kErrorLauncher: return code == 6 || code == 7;
        case kErrorSetupDownloader: return code == 3;
        default: return true;
    }
}

}  // namespace

const char* ErrorTitleKey(int category) {
    switch (category) {
        case kErrorInfo: return "QVInfo";
        case kErrorUpdater: return "QVUpdater";
        case kErrorSetupDownloader: return "SetupFileDownloader";
        default: return "QVLauncher";
    }
}

bool IsErrorEventKind(int category, int code) {
    // The range check comes first because the table answers false for any unlisted code: (2, 5) is
    // information, while (2, 31) is stopped here and counts as an error.
    if (category < 1 || category > 4 || code < 1 || code > 30) return true;
    return EventKindTable(category, code);
}

std::string ErrorCodeText(int category, int code, std::string_view detail, std::string_view extra,
                          std::string_view cause) {
    std::string out = StringPrintf("E%02d%03d", category, code);
    // Without a detail the extra text is dropped, and the cause then needs its own line. Category
    // 2, code 7 with "a", "b" and "c" gives "E02007a", a line feed and "b: c"; with only the cause
    // it gives "E02007", a line feed and "c".
    const bool extraShown = !detail.empty() && !extra.empty();
    if (!detail.empty()) {
        out.append(detail);
        if (extraShown) {
            out.push_back('\n');
            out.append(extra);
        }
    }
    if (!cause.empty()) {
        // Beside the file it names, as the system's own tools say it ("file: cause").
        out.append(extraShown ? ": " : "\n");
        out.append(cause);
    }
    return out;
}

int ReplaceChar(std::string& text, char c) {
    if (c == '_') return 0;
    int count = 0;
    for (char& ch : text) {
        if (ch == c) {
            ch = '_';
            ++count;
        }
    }
    return count;
}

ErrorRecord& ErrorRecord::Instance() {
    static ErrorRecord record;
    return record;
}

void ErrorRecord::Set(int newCategory, int newCode, std::string_view newDetail, std::string_view newExtra) {
    category = newCategory;
    code = newCode;
    // The line break sets the detail apart from the code in the box. It also makes the detail
    // non-empty, so in these categories an extra text is shown even when the caller gave no
    // detail.
    if (newCategory == kErrorInfo || newCategory == kErrorLauncher || newCategory == kErrorSetupDownloader) {
        detail = "\r\n";
        detail.append(newDetail);
    } else {
        detail.assign(newDetail);
    }
    extra.assign(newExtra);
    // Otherwise the cause of an earlier failure would be shown beside the new one.
    cause.clear();
}

void ErrorRecord::FillAndShow(int newCategory, int newCode, std::string_view newDetail, std::string_view newExtra) {
    Set(newCategory, newCode, newDetail, newExtra);
    Show(false);
}

std::string LookupErrorMessage(const ErrorDisplayContext& context, std::string_view key) {
    if (context.lookupMessage) return context.lookupMessage(key);
    return std::string(key);
}

void ErrorRecord::Show(bool forced) {
    if (category == kErrorNone) return;

    // The report carries the extra text as one path segment.
    std::string reportExtra = extra;
    // The replacements work on the copy, so the box below still shows the text as filled in: "a/b
    // c" is reported as "a_b_c".
    ReplaceChar(reportExtra, '\\');
    ReplaceChar(reportExtra, '/');
    ReplaceChar(reportExtra, ' ');
    const std::string& reportId = context.gameFlow ? context.gameId : context.launcherId;
    EventReports::Instance().ReportError(reportId, category, code, detail, reportExtra);

    const char* titleKey = ErrorTitleKey(category);
    const std::string title = LookupErrorMessage(context, titleKey);
    // Without a lookup function the keys themselves appear: category 2, code 7 reads "[QVUpdater]
    // QVUpdater_7".
    const std::string message = LookupErrorMessage(context, StringPrintf("%s_%d", titleKey, code));
    text = "[" + title + "] " + message;
    const std::string shown = text + "\n\n" + ErrorCodeText(category, code, detail, extra, cause);

    if (!context.mainSkinLoaded || forced) {
        if (context.messageBox) {
            context.messageBox->Show(shown, LookupErrorMessage(context, "IDS_LAUNCHER_NAME"),
                                     kMbIconError | kMbTopmost);
        }
    } else if (ui) {
        ui->Flash();
        ui->ShowMessage(shown.c_str(), CManagedUI::kBoxError);
    }
    // The category alone marks a pending error, so a second Show returns at its first line and
    // reports nothing twice. The code and the texts stay readable until the next Set or Clear.
    category = kErrorNone;
}

std::string SetupDownloadPageUrl(const ErrorDisplayContext& context) {
    if (context.setupPageHost.empty()) return {};
    return StringPrintf("http://%s/common/PatchFlow4/SetupDownload.htm?%d", context.setupPageHost.c_str(),
                        context.companyId);
}

void ShowReinstallGuide(std::string_view messageKey) {
    const ErrorDisplayContext& context = ErrorRecord::Instance().context;
    std::uint32_t style = kMbOkCancel | kMbTopmost;
    if (messageKey == "IDS_REINSTALL_GUIDE_CRASH") style |= kMbIconError;
    // Assigned rather than added, since the Cancel choice has to go.
    if (messageKey == "IDS_REINSTALL_GUIDE_FORCE") style = kMbOk | kMbTopmost;
    if (!context.messageBox) return;
    const int answer = context.messageBox->Show(LookupErrorMessage(context, messageKey),
                                                LookupErrorMessage(context, "IDS_LAUNCHER_NAME"), style);
    // Any other answer leaves the user interface open. After OK it is closed even when there was
    // no page to open.
    if (answer != kIdOk) return;
    const std::string url = SetupDownloadPageUrl(context);
    if (!url.empty() && context.urlOpener) context.urlOpener->Open(url);
    if (context.stateUi) context.stateUi->CloseUi();
}

// The context is kept along with the window, so the record can be filled and shown again without
// repeating the set-up.
void ErrorRecord::Clear() {
    category = kErrorNone;
    code = 0;
    detail.clear();
    extra.clear();
    cause.clear();
    text.clear();
}

}  // namespace qv
