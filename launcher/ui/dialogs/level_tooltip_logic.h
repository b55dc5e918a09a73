// The level tool tip's model, apart from its window: one box per content level with its
// state, the headline, the current-level title and the geometry every box is drawn in.
#pragma once

#include <string>
#include <vector>

namespace qv::dialogs {

enum LevelEntryState : int {
    kLevelNone = 0,
    kLevelCurrent = 1,
    kLevelDownloading = 2,
    kLevelDownloaded = 3,
    kLevelUpdating = 4,
};
// The kinds of Update (CManagedUI::kLevel*).
enum LevelToolTipKind : int {
    kLevelKindDownloading = 0,
    kLevelKindDownloaded = 1,
    kLevelKindInstalling = 2,
    kLevelKindInstalled = 3,
};

struct LevelEntry {
    int level = 0;
    int state = kLevelNone;
    bool operator==(const LevelEntry&) const = default;
};

// The most levels the tool tip lays out. A larger count from the server is an error the
// user sees (launcher error 25, detail "ITL"), and the tool tip then has no boxes.
inline constexpr int kMaxLevelCount = 16;
// A level count as the tool tip may use it: -1 for none (below 1) or too many; too many
// fills and shows the error record.
int CheckedLevelTotal(int total);

struct LevelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const LevelRect&) const = default;
};
LevelRect LevelBoxRect(int level);
LevelRect LevelLabelRect(int level);
LevelRect LevelStateRect(int level);
// Client size for a number of boxes (a width of at least 0).
int LevelToolTipWidth(int entries);
inline constexpr int kLevelToolTipHeight = 99;
// The arrow after the box of a level: its left edge.
inline int LevelArrowLeft(int level) { return level * 130 - 5; }
inline constexpr int kLevelArrowCentreY = 65;

int ComputeEntryState(int level, int kind, int local, int download);

// The queried values of Update; -1 for a value that could not be read.
struct LevelValues {
    int total = -1;
    int local = -1;
    int download = -1;
};
// The level values through the state machine and the updater binding (update-method code 6
// only; otherwise all -1). An error left pending by a query is shown and that value is -1.
LevelValues QueryLevelValues(int updateMethodCode);

class LevelToolTipModel {
public:
    // One entry per level from 1 to the (checked) total, all without state.
    void Init(int total);
    // False (nothing changed) when any value is -1.
    bool Update(int kind, const LevelValues& values);

    const std::vector<LevelEntry>& Entries() const { return m_entries; }
    const std::string& Headline() const { return m_headline; }

private:
    std::vector<LevelEntry> m_entries;
    std::string m_headline;
};

// "IDS_LEVEL_TOOLTIP_TITLE2" with one blank appended, formatted with the local level; empty
// for a level of -1.
std::string CurrentLevelTitle(int local);
// The label of a box: "IDS_LEVEL_TOOLTIP_TITLE2" formatted with the level, then a line break.
std::string LevelLabel(int level);
// The message key of a state text; empty for none.
const char* LevelStateKey(int state);

}  // namespace qv::dialogs
