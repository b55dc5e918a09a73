/*
 * Works out what each level box shows from three numbers: the total, the local and the downloaded
 * level. QueryLevelValues reads them, Init makes the entries, and Update sets their states and
 * picks the headline for the given kind. A value of -1 means "not known" throughout and makes
 * Update leave the model as it is. The rectangle functions place the boxes 130 pixels apart,
 * counting levels from 1.
 */
#include "launcher/ui/dialogs/level_tooltip_logic.h"

#include <cstdio>

#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/updater_binding.h"

namespace qv::dialogs {

int CheckedLevelTotal(int total) {
    if (total < 1) return -1;
    if (total > kMaxLevelCount) {
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherNoLevelCount, "ITL", std::to_string(total));
        ErrorRecord::Instance().Show();
        return -1;
    }
    return total;
}

// Box 2 spans x 140 to 240; its label and state text are inset by 5 pixels, 145 to 235, one above
// the other.
LevelRect LevelBoxRect(int n) { return {n * 130 - 120, 42, n * 130 - 20, 89}; }
LevelRect LevelLabelRect(int n) { return {n * 130 - 115, 47, n * 130 - 25, 62}; }
LevelRect LevelStateRect(int n) { return {n * 130 - 115, 67, n * 130 - 25, 82}; }
// Leaves 10 pixels after the last box: 2 boxes end at 240 and the width is 250. The test keeps 0
// entries from giving -10.
int LevelToolTipWidth(int entries) { return entries > 0 ? entries * 130 - 10 : 0; }

// The local level is tested first, so it shows as current for every kind. With local 2 and
// download 4, downloading gives 3 and 4 as downloaded and 5 as downloading; installing gives 3 and
// 4 as updating.
int ComputeEntryState(int level, int kind, int local, int download) {
    if (level == local) return kLevelCurrent;
    switch (kind) {
    case kLevelKindDownloading: {
        // A download level of 0 means there is none to count from, so the level after the local
        // one is next: local 2 gives 3.
        const int next = download != 0 ? download + 1 : local + 1;
        if (level == next) return kLevelDownloading;
        if (next > level && local < level) return kLevelDownloaded;
        return kLevelNone;
    }
    // There is no test against the local level here, so levels below it show as downloaded too.
    case kLevelKindDownloaded: return download >= level ? kLevelDownloaded : kLevelNone;
    case kLevelKindInstalling: return download >= level && local < level ? kLevelUpdating : kLevelNone;
    default: return kLevelNone;
    }
}

namespace {

// A query that left an error pending counts as unread; the error is shown.
int Checked(int value) {
    if (ErrorRecord::Instance().Pending()) {
        ErrorRecord::Instance().Show();
        return -1;
    }
    return value;
}

int ReadLevel(int (*query)(int*)) {
    int level = -1;
    // A failed query may have written something, so its value is dropped; Checked still runs to
    // show a pending error.
    if (query(&level) != 0) level = -1;
    return Checked(level);
}

}  // namespace

LevelValues QueryLevelValues(int updateMethodCode) {
    LevelValues values;
    if (updateMethodCode != 6) return values;
    values.total = Checked(CStateMachine::Instance().GetTotalLevelCount());
    values.local = ReadLevel(&bound::GetLocalLevel);
    values.download = ReadLevel(&bound::GetDownloadLevel);
    return values;
}

void LevelToolTipModel::Init(int total) {
    m_entries.clear();
    const int checked = CheckedLevelTotal(total);
    // A rejected total is -1, so the loop does not run and the tool tip has no boxes.
    for (int level = 1; level <= checked; ++level) m_entries.push_back(LevelEntry{level, kLevelNone});
}

bool LevelToolTipModel::Update(int kind, const LevelValues& v) {
    if (v.total == -1 || v.local == -1 || v.download == -1) return false;
    bool anyDownloaded = false;
    for (LevelEntry& entry : m_entries) {
        entry.state = ComputeEntryState(entry.level, kind, v.local, v.download);
        anyDownloaded = anyDownloaded || entry.state == kLevelDownloaded;
    }
    const char* key = nullptr;
    switch (kind) {
    case kLevelKindDownloading:
        // With local 2, a download level of 3 marks level 3 as downloaded and announces an
        // available update; a download level of 0 marks none.
        key = anyDownloaded ? "IDS_LEVEL_TOOLTIP_AVAILABLE_UPDATE" : "IDS_LEVEL_TOOLTIP_DOWNLOADING";
        break;
    case kLevelKindDownloaded:
        key = v.total == v.download ? "IDS_LEVEL_TOOLTIP_DOWNLOAD_COMPLETE_ALL" : "IDS_LEVEL_TOOLTIP_DOWNLOAD_COMPLETE";
        break;
    case kLevelKindInstalling: key = "IDS_LEVEL_TOOLTIP_UPDATING"; break;
    case kLevelKindInstalled:
        key = v.total == v.local ? "IDS_LEVEL_TOOLTIP_UPDATE_COMPLETE_ALL" : "IDS_LEVEL_TOOLTIP_UPDATE_COMPLETE";
        break;
    default: break;
    }
    // An unknown kind keeps the former headline, although the states were recomputed.
    if (key) m_headline = LookupMessage(key);
    return true;
}

std::string CurrentLevelTitle(int local) {
    if (local == -1) return {};
    return FormatOneNumber(LookupMessage("IDS_LEVEL_TOOLTIP_TITLE2") + " ", local);
}

std::string LevelLabel(int level) { return FormatOneNumber(LookupMessage("IDS_LEVEL_TOOLTIP_TITLE2"), level) + "\n"; }

const char* LevelStateKey(int state) {
    switch (state) {
    case kLevelCurrent: return "IDS_LEVEL_TOOLTIP_STATE_CURRENT";
    case kLevelDownloading: return "IDS_LEVEL_TOOLTIP_STATE_DOWNLOADING";
    case kLevelDownloaded: return "IDS_LEVEL_TOOLTIP_STATE_COMPLETE";
    case kLevelUpdating: return "IDS_LEVEL_TOOLTIP_STATE_UPDATING";
    default: return "";
    }
}

}  // namespace qv::dialogs
