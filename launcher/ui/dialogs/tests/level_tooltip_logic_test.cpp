/*
 * Checks the level tool tip's rules without opening a window. Init sizes the model's list of
 * levels, Update turns a kind and three level numbers into a state for each level plus a headline,
 * and free functions give the rectangles, labels and text keys. Tests run on the shared fixture,
 * whose recording box shows whether a call raised an error message.
 */
#include "launcher/ui/dialogs/level_tooltip_logic.h"

#include <gtest/gtest.h>

#include "launcher/ui/dialogs/tests/dialogs_fixture.h"

namespace qv::dialogs {
namespace {

using testing::DialogsTest;
using LevelToolTipTest = DialogsTest;

// Copies just the states, in level order, so that one comparison covers the whole row of boxes.
std::vector<int> States(const LevelToolTipModel& model) {
    std::vector<int> states;
    for (const LevelEntry& e : model.Entries()) states.push_back(e.state);
    return states;
}

struct StateCase {
    const char* name;
    int kind, local, download;
    std::vector<int> states;  // levels 1 to 5
    const char* headline;
};

TEST_F(LevelToolTipTest, BoxStatesAndHeadlineByKind) {
    // The state after the newest downloaded level is the one in progress: local 1 and download 2
    // give {1, 3, 2, 0, 0}, while download 0 starts at level 2, right after the local one.
    const StateCase cases[] = {
        {"downloading after the local level", kLevelKindDownloading, 1, 0, {1, 2, 0, 0, 0}, "IDS_LEVEL_TOOLTIP_DOWNLOADING"},
        {"downloading after level 2 downloaded", kLevelKindDownloading, 1, 2, {1, 3, 2, 0, 0},
         "IDS_LEVEL_TOOLTIP_AVAILABLE_UPDATE"},
        {"download completed", kLevelKindDownloaded, 1, 3, {1, 3, 3, 0, 0}, "IDS_LEVEL_TOOLTIP_DOWNLOAD_COMPLETE"},
        {"every level downloaded", kLevelKindDownloaded, 2, 5, {3, 1, 3, 3, 3}, "IDS_LEVEL_TOOLTIP_DOWNLOAD_COMPLETE_ALL"},
        {"installing", kLevelKindInstalling, 1, 3, {1, 4, 4, 0, 0}, "IDS_LEVEL_TOOLTIP_UPDATING"},
        {"installed", kLevelKindInstalled, 3, 3, {0, 0, 1, 0, 0}, "IDS_LEVEL_TOOLTIP_UPDATE_COMPLETE"},
        {"all installed", kLevelKindInstalled, 5, 5, {0, 0, 0, 0, 1}, "IDS_LEVEL_TOOLTIP_UPDATE_COMPLETE_ALL"},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        LevelToolTipModel model;
        model.Init(5);
        ASSERT_TRUE(model.Update(c.kind, LevelValues{5, c.local, c.download}));
        EXPECT_EQ(States(model), c.states);
        EXPECT_EQ(model.Headline(), c.headline);  // keys stand for themselves without a text
    }
}

TEST_F(LevelToolTipTest, UnknownValuesChangeNothing) {
    LevelToolTipModel model;
    model.Init(3);
    ASSERT_TRUE(model.Update(kLevelKindInstalling, LevelValues{3, 1, 2}));
    // A local level of -1 is refused as a whole, so states and headline still come from the
    // Installing update above.
    EXPECT_FALSE(model.Update(kLevelKindDownloading, LevelValues{3, -1, 2}));
    EXPECT_EQ(States(model), (std::vector<int>{1, 4, 0}));
    EXPECT_EQ(model.Headline(), "IDS_LEVEL_TOOLTIP_UPDATING");
    EXPECT_FALSE(model.Update(99, LevelValues{-1, 1, 1}));
}

TEST_F(LevelToolTipTest, LevelCountFromTheServerIsCappedBeforeItSizesAnything) {
    LevelToolTipModel model;
    // The cap itself is still accepted; a count above it leaves the list empty and shows one
    // message.
    model.Init(kMaxLevelCount);
    EXPECT_EQ(int(model.Entries().size()), kMaxLevelCount);
    EXPECT_TRUE(box.calls.empty());

    model.Init(0);  // a count that could not be read: no boxes, no message
    EXPECT_TRUE(model.Entries().empty());
    EXPECT_TRUE(box.calls.empty());

    model.Init(2000000000);
    EXPECT_TRUE(model.Entries().empty());
    ASSERT_EQ(box.calls.size(), 1u);  // the user sees why
    EXPECT_NE(box.calls[0].text.find("E03025"), std::string::npos) << box.calls[0].text;
    EXPECT_NE(box.calls[0].text.find("ITL"), std::string::npos);
    EXPECT_EQ(LevelToolTipWidth(int(model.Entries().size())), 0);
}

TEST_F(LevelToolTipTest, GeometryAndTexts) {
    // Boxes are 100 wide and start every 130 pixels: box 3 begins at 10 + 2 * 130 = 270. Four of
    // them need 4 * 130 - 10 = 510, and the texts are inset by 5 on both sides.
    EXPECT_EQ(LevelBoxRect(1), (LevelRect{10, 42, 110, 89}));
    EXPECT_EQ(LevelBoxRect(3), (LevelRect{270, 42, 370, 89}));
    EXPECT_EQ(LevelLabelRect(2), (LevelRect{145, 47, 235, 62}));
    EXPECT_EQ(LevelStateRect(2), (LevelRect{145, 67, 235, 82}));
    EXPECT_EQ(LevelToolTipWidth(4), 510);
    EXPECT_EQ(LevelArrowLeft(1), 125);  // halfway between box 1 and box 2
    EXPECT_EQ(LevelLabel(3), "Level 3\n");
    EXPECT_EQ(CurrentLevelTitle(2), "Level 2 ");
    EXPECT_EQ(CurrentLevelTitle(-1), "");
    EXPECT_STREQ(LevelStateKey(kLevelNone), "");
    EXPECT_STREQ(LevelStateKey(kLevelUpdating), "IDS_LEVEL_TOOLTIP_STATE_UPDATING");
}

TEST_F(LevelToolTipTest, QueriesWithoutTheUpdaterLibraryGiveNothing) {
    // All three numbers stay -1, and the model refuses such a local level.
    const LevelValues v = QueryLevelValues(4);
    EXPECT_EQ(v.total, -1);
    EXPECT_EQ(v.local, -1);
    EXPECT_EQ(v.download, -1);
}

}  // namespace
}  // namespace qv::dialogs
