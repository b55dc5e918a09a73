/*
 * Checks that a skin description is read into a layout, that its controls are built as child
 * windows, and that a broken skin fails with an exact error code and path. Most tests take the
 * demo skin, change it as text or as an XML tree, store the result as an override in the source
 * tree and run the loader's steps in order: sources, folders, document, skin, then controls. Value
 * and reader errors in a section show when the skin loads, those in a control only when its dialog
 * is built. Many loops reuse one layout, so they unload it and blank its error path between cases.
 * The last tests measure how decoded pictures count against a skin's budget and when they are
 * given back.
 */
#include "launcher/ui/skin/skin_loader.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "launcher/core/error_record.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_values.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "platform/window/headless.h"
#include "platform/window/tests/encoded_pictures.h"
#include "platform/window/tests/hostile_pictures.h"
#include "tests/support/test_support.h"

namespace qv::skin {
namespace {

using qvtest::DemoSkinRoot;
using qvtest::MakeSources;
using qvtest::TreeSource;

// The folders end in a separator because entry names are appended directly, as in kGameFolder +
// "skin.xml".
const std::string kGameFolder = "Skin\\default\\Eng\\";
const std::string kSelfFolder = "Skin\\SelfUpdate\\Eng\\";
const std::string kLogoFolder = "Skin\\CompanyLogo\\0\\";

// The parsers are plain functions, so this test needs no fixture, window or skin. It fixes how
// lenient they are, which the later tables rely on when they use values such as "1" or "560" as
// broken ones.
TEST(SkinValues, PairsColoursAndEscapes) {
    struct PairCase {
        const char* value;
        bool ok;
        Pair expected;
    };
    // The comma decides success, not the digits. "10" has none and fails, while "," succeeds with
    // both halves read as 0. "a,5x" gives 0 and 5, since a half counts for the number it starts
    // with, and a third number is ignored.
    for (const auto& c : {PairCase{"10,20", true, {10, 20}}, PairCase{"10,20,30", true, {10, 20}},
                          PairCase{" 7, -3", true, {7, -3}}, PairCase{"10", false, {}}, PairCase{"", false, {}},
                          PairCase{",", true, {0, 0}}, PairCase{"a,5x", true, {0, 5}}}) {
        // The start value is one that no successful case here produces. With {0, 0} a failed parse
        // that cleared its output could not be told from one that left it alone.
        Pair p{-1, -1};
        EXPECT_EQ(ParsePair(c.value, p), c.ok) << c.value;
        if (c.ok) EXPECT_EQ(p, c.expected) << c.value;
        else EXPECT_EQ(p, (Pair{-1, -1})) << "untouched: " << c.value;
    }
    struct ColourCase {
        const char* value;
        bool ok;
        uint32_t argb;
        uint32_t colorref;
    };
    // The same text is read into two byte orders: "255,0,128" becomes 0xFFFF0080 with alpha first
    // and red next, and 0x008000FF with red in the lowest byte. A channel keeps its low eight
    // bits, so 300, which is 0x12C, becomes 0x2C. A missing blue counts as 0, but a value without
    // a comma fails.
    for (const auto& c : {ColourCase{"255,0,128", true, 0xFFFF0080u, 0x008000FFu},
                          ColourCase{"300,0,0", true, 0xFF2C0000u, 0x0000002Cu},
                          ColourCase{"12,34", true, 0xFF0C2200u, 0x0000220Cu},
                          ColourCase{"0,0,0", true, 0xFF000000u, 0u}, ColourCase{"255", false, 0, 0}}) {
        uint32_t argb = 1, ref = 1;
        EXPECT_EQ(ParseArgbColor(c.value, argb), c.ok) << c.value;
        EXPECT_EQ(ParseRgbColor(c.value, ref), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(argb, c.argb) << c.value;
            EXPECT_EQ(ref, c.colorref) << c.value;
        }
    }
    // The token is cut out of the string it is given, together with its comma, so repeated calls
    // walk a list. Without a comma the whole text is the token and the source ends up empty.
    std::string source = "a,b,c";
    EXPECT_EQ(TakeCommaToken(source), "a");
    EXPECT_EQ(source, "b,c");
    source = "abc";
    EXPECT_EQ(TakeCommaToken(source), "abc");
    EXPECT_EQ(source, "");
}

// The demo description without the main dialog's controls whose classes live in the widget
// library, which this test program does not register.
std::string WithoutWidgetControls(std::string text) {
    // The opening bracket and the trailing space are part of the match, so "<Button " does not hit
    // "<TabButton ", which must stay.
    for (const char* kind : {"<Button ", "<CheckBox ", "<Label "}) {
        // The search starts afresh after each erase because the cut moves everything behind it,
        // including the closing tag that limits the loop. Elements of these kinds in later dialogs
        // lie behind that tag and are kept.
        for (std::size_t at = text.find(kind); at != std::string::npos && at < text.find("</MainDlg>");
             at = text.find(kind))
            text.erase(at, text.find("/>", at) + 2 - at);
    }
    return text;
}

// Googletest builds a new fixture for each test, so overrides, messages and the layout start out
// fresh every time. Within one test they persist, and loops have to reset what the next case must
// not see.
class SkinLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.root = DemoSkinRoot();
        // The frame has the demo game skin's normal size, 800 by 560. Its handle is what the load
        // calls receive, and it ends up with the skin's colour key.
        frame.Create(system, win::kNoWindow, win::Rect{0, 0, 800, 560}, "frame", win::WS_VISIBLE);
    }
    void TearDown() override {
        frame.DestroyWindow();
        skin.UnloadSkin();
    }
    // Runs the whole game load on the fixture's layout and can be called again on the same one.
    // The default publisher, 1, has neither the advanced nor the region tab, so tests of those
    // pass 2 or 3.
    bool LoadGame(int publisher = 1) {
        skin.SetSources(MakeSources(tree, &messages, publisher));
        // Slot 2 takes the logo folder and slot 1 the game skin's own, while LoadSelf puts its
        // folder into slot 0. Both are set before SkinXmlPath is asked, since that call takes no
        // argument and can build its answer only from what the layout already holds.
        skin.SetSkinFolder(2, kLogoFolder);
        skin.SetSkinFolder(1, kGameFolder);
        std::string text;
        // An unreadable description ends the load here, before the layout has been given a
        // document, so the layout's error code does not explain this false.
        if (!tree.Read(skin.SkinXmlPath(), text)) return false;
        // The && keeps the second step from running on a document that did not parse, so the error
        // code and path of the first failure stand.
        return skin.LoadSkinDocument(&text) && skin.LoadGameSkin(&system, frame.Handle());
    }
    // Same order as LoadGame, with the self-update folder and loader. It leaves the publisher to
    // the default of MakeSources.
    bool LoadSelf() {
        skin.SetSources(MakeSources(tree, &messages));
        skin.SetSkinFolder(2, kLogoFolder);
        skin.SetSkinFolder(0, kSelfFolder);
        std::string text;
        if (!tree.Read(skin.SkinXmlPath(), text)) return false;
        return skin.LoadSkinDocument(&text) && skin.LoadSelfUpdateSkin(system, frame.Handle());
    }

    // The declaration order matters: the window system is built from the backend, and members are
    // destroyed in reverse, so the layout and the frame go while the system still exists.
    win::HeadlessBackend backend;
    win::WindowSystem system{backend};
    win::Window frame;
    TreeSource tree;
    // The sources get the address of this map, and loading a skin writes to it: the text of a key
    // here is replaced when the skin brings its own. The short values "x" and "y" make such a
    // replacement easy to see.
    std::map<std::string, std::string> messages = {{"IDS_TITLE_NAME", "Launcher"}, {"IDS_VERIFY_COMPLETE", "x"}, {"IDS_CHECK_START", "y"}};
    SkinLayout skin;
};

// Loads both skins one after the other into one layout and samples each section. Only the game
// skin sets m_loaded; after the self-update skin it is still 0.
TEST_F(SkinLoaderTest, LoadsTheDemoSkins) {
    ASSERT_TRUE(LoadSelf()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
    EXPECT_EQ(skin.m_selfUpdateDlg.NormalSize, (Pair{400, 300}));
    ASSERT_TRUE(skin.m_selfUpdateDlg.PostImage);
    EXPECT_EQ(skin.m_loaded, 0);

    ASSERT_TRUE(LoadGame()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
    EXPECT_EQ(skin.m_loaded, 1);
    EXPECT_EQ(skin.GetFrameSize(false), (Pair{800, 560}));
    EXPECT_EQ(skin.GetFrameSize(true), (Pair{400, 160}));
    // Magenta, 255,0,255, reads the same in both byte orders, so these two values differ only in
    // the alpha byte. A mix-up of red and blue would not show here; the colour table of the value
    // test catches it.
    EXPECT_EQ(skin.m_frame.TransparentColor, 0x00FF00FFu);
    EXPECT_EQ(skin.m_frame.TransparentColorArgb, 0xFFFF00FFu);
    EXPECT_EQ(system.GetColorKey(frame.Handle()), 0xFFFF00FFu) << "the frame is colour-keyed";
    // The skin's own replacement applies to its own texts.
    EXPECT_EQ(skin.m_mainDlg.Title, "Demo Launcher");
    // The doubled backslash stands for a backslash followed by the letter n, two characters. The
    // message keeps them as written in the skin and is not turned into two lines at this stage.
    EXPECT_EQ(messages["IDS_VERIFY_COMPLETE"], "Every file of the demo game was checked.\\nReady to play.");
    EXPECT_EQ(skin.m_clientDownloadDlg.Title, "Demo Launcher");
    EXPECT_EQ(skin.m_settingDialog.Title, "Settings") << "a text that is no key stays as it is";
    EXPECT_EQ(skin.m_messageBoxEx.LineWidth, 2);
    // The line colour is 240,170,40 in decimal: F0, AA and 28 behind a full alpha byte.
    EXPECT_EQ(skin.m_messageBoxEx.LineColor, 0xFFF0AA28u);
    EXPECT_TRUE(skin.m_levelToolTip.ArrowImage);
    EXPECT_FALSE(skin.m_settingAdvancedTab.NormalBackImage) << "publisher 1 has no advanced tab";
    EXPECT_FALSE(skin.m_settingRegionTab.NormalBackImage);
    EXPECT_EQ(skin.FontCount(), 4u);
    const gfx::Font* missing = skin.GetSkinFont("Missing");
    ASSERT_NE(missing, nullptr) << "an uninstalled family still makes a font";
    // With a family that is not installed, size and family both come from the desktop font, so the
    // size the skin asked for is dropped too.
    EXPECT_EQ(missing->Family(), gfx::Font::Desktop().Family());
    EXPECT_EQ(missing->PixelSize(), gfx::Font::Desktop().PixelSize());
    ASSERT_NE(skin.GetSkinFont("Title"), nullptr);
    EXPECT_EQ(skin.GetSkinFont("Title")->PixelSize(), 20);
    EXPECT_EQ(skin.GetSkinFont("Title")->Style(), gfx::kBold);
    // A key the skin does not define gives null, unlike a defined key whose family is unknown,
    // which still gives a font. Callers have to check for the first case only.
    EXPECT_EQ(skin.GetSkinFont("nope"), nullptr);

    // A second load on the same layout, without unloading first, takes up the new publisher: the
    // two tabs that were empty for publisher 1 now have their pictures.
    ASSERT_TRUE(LoadGame(3));
    EXPECT_TRUE(skin.m_settingAdvancedTab.NormalBackImage);
    EXPECT_TRUE(skin.m_settingRegionTab.NormalBackImage);
}

TEST_F(SkinLoaderTest, FontsResolveThroughTheAliasFile) {
    // The alias file beside the programs makes the dialog family of the skins a known one.
    ASSERT_TRUE(gfx::LoadFontAliases(qvtest::binPath("qv-fonts.conf").string()));
    ASSERT_TRUE(LoadGame());
    const gfx::Font* normal = skin.GetSkinFont("Normal");
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->Family(), "MS Shell Dlg");
    EXPECT_EQ(normal->PixelSize(), 13) << "an installed (aliased) family keeps the skin's size";
    // The font goes on reporting the name the skin asked for. What that name resolves to depends
    // on the alias file, so only a non-empty answer is required.
    EXPECT_NE(gfx::ResolveFontFamily("MS Shell Dlg"), "");
    const gfx::Font* missing = skin.GetSkinFont("Missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->Family(), gfx::Font::Desktop().Family()) << "unknown families fall back";
}

TEST_F(SkinLoaderTest, DocumentErrors) {
    // No text at all is told apart from text that does not parse: a null pointer gives NBU, the
    // two cases below OPX.
    EXPECT_FALSE(skin.LoadSkinDocument(nullptr));
    EXPECT_EQ(skin.GetSkinErrorCode(), "NBU");
    // Each failure gets a layout of its own, so a code left by the one before cannot satisfy the
    // check.
    SkinLayout fresh;
    const std::string bad = "<Skin><Common></Skin>";
    EXPECT_FALSE(fresh.LoadSkinDocument(&bad));
    EXPECT_EQ(fresh.GetSkinErrorCode(), "OPX");
    // The parser's error id and row (it tells no column).
    EXPECT_EQ(fresh.GetSkinErrorPath(), std::to_string(tinyxml2::XML_ERROR_MISMATCHED_ELEMENT) + "_1");
    SkinLayout empty;
    const std::string none;
    // The pointer is valid and the string behind it empty, so this goes to the parser and fails as
    // a parse error, not as a missing buffer.
    EXPECT_FALSE(empty.LoadSkinDocument(&none));
    EXPECT_EQ(empty.GetSkinErrorCode(), "OPX");
}

// Every required attribute of the game skin, removed one at a time: the exact error code and
// path of the load.
TEST_F(SkinLoaderTest, EachRequiredAttributeRemoved) {
    // One defect and the error it must produce. An empty attribute means that the whole element is
    // removed.
    struct Case {
        std::string element;  // path of element names below the root
        std::string attribute;
        std::string code;
        // For pictures the path is "NUI_" followed by the file name. A removed attribute has no
        // name to add, which is why these paths end at the underscore.
        std::string path;
        // Rows that leave this out run as publisher 1. The advanced tab is needed from 2 and the
        // region tab from 3, so their rows name the publisher, or the load would succeed without
        // them.
        int publisher = 1;
    };
    // The code names the section and the path the field within it: without PostImagePos the main
    // dialog fails as GMD with STD1. The numbers tell apart fields of the same type, so a new
    // attribute read in the middle must not shift them.
    const std::vector<Case> cases = {
        {"Frame", "NormalSize", "GFR", "STS"},
        {"Frame", "MiniSize", "GFR", "STS2"},
        {"Frame", "TransparentColor", "GFR", "STR"},
        {"Frame/MainDlg", "NormalBackImage", "GMD", "NUI_"},
        {"Frame/MainDlg", "MiniBackImage", "GMD", "NUI_"},
        {"Frame/MainDlg", "PostImage", "GMD", "NUI_"},
        {"Frame/MainDlg", "PostImagePos", "GMD", "STD1"},
        {"Frame/MainDlg", "PostImageSize", "GMD", "STD2"},
        {"Frame/MainDlg", "CompanyImage", "GMD", "NUI_"},
        {"Frame/MainDlg", "CompanyImagePos", "GMD", "STD3"},
        {"Frame/MainDlg", "CompanyImageSize", "GMD", "STD4"},
        {"Frame/MainDlg", "TitlePos", "GMD", "STD5"},
        {"Frame/MainDlg", "TitleColor", "GMD", "STC"},
        {"Frame/MainDlg", "TitleNormalSize", "GMD", "STD6"},
        {"Frame/MainDlg", "TitleMiniSize", "GMD", "STD7"},
        {"DetailViewDlg", "NormalSize", "GDV", "STS"},
        {"DetailViewDlg", "NormalBackImage", "GDV", "NUI_"},
        {"MessageBoxEx", "NormalSize", "GMB", "STS"},
        {"MessageBoxEx", "FontColor", "GMB", "STC1"},
        {"MessageBoxEx", "BackColor", "GMB", "STC2"},
        {"MessageBoxEx", "LineColor", "GMB", "STC3"},
        {"MessageBoxEx", "LineWidth", "GMB", "NLW"},
        {"ClientDownloadDlg", "NormalSize", "GCD", "0_0"},  // no error text of its own: no parse error, row 0
        {"ClientDownloadDlg", "NormalBackImage", "GCD", "NUI_"},
        {"ClientDownloadDlg", "TitlePos", "GCD", "STD"},
        {"ClientDownloadDlg", "TitleColor", "GCD", "STC"},
        {"SettingDialog", "NormalSize", "GSD", "STS1"},
        {"SettingDialog", "NormalBackImage", "GSD", "NUI_"},
        {"SettingDialog", "ChildPos", "GSD", "STD1"},
        {"SettingDialog", "ChildSize", "GSD", "STS2"},
        {"SettingDialog", "TitlePos", "GSD", "STD2"},
        {"SettingDialog", "TitleColor", "GSD", "STC"},
        {"SettingGeneralTab", "NormalBackImage", "GSG", "NUI_"},
        {"SettingAdvancedTab", "NormalBackImage", "GSA", "NUI_", 2},
        {"SettingRegionTab", "NormalBackImage", "GSR", "NUI_", 3},
        {"LevelToolTip", "TitleColor", "GLT", "STC1"},
        {"LevelToolTip", "TitleFocusColor", "GLT", "STC2"},
        {"LevelToolTip", "CurrentColor", "GLT", "STC3"},
        {"LevelToolTip", "DownloadingColor", "GLT", "STC4"},
        {"LevelToolTip", "CompleteColor", "GLT", "STC5"},
        {"LevelToolTip", "BackColor", "GLT", "STC6"},
        {"LevelToolTip", "OutlineColor", "GLT", "STC7"},
        {"LevelToolTip", "SectionColor", "GLT", "STC8"},
        {"LevelToolTip", "ArrowImage", "GLT", "NUI_"},
        // Whole elements.
        {"Frame", "", "GFR", "NUE"},
        {"Frame/MainDlg", "", "GMD", "NUS"},
        {"DetailViewDlg", "", "GDV", "NUE"},
        {"SettingRegionTab", "", "GSR", "NUE", 3},
        {"Common", "", "MC", "NUE"},
    };
    // Read once and parsed anew for each case, because the edit below destroys part of the tree.
    // Each document therefore has exactly one defect, and the reported error must belong to it.
    const std::string original = qvtest::ReadDemoEntry(kGameFolder + "skin.xml");
    for (const auto& c : cases) {
        tinyxml2::XMLDocument doc;
        doc.Parse(original.c_str());
        // The parent follows one level behind the element, because tinyxml2 removes a child only
        // through the node that holds it.
        tinyxml2::XMLNode* parent = doc.RootElement();
        tinyxml2::XMLElement* e = doc.RootElement();
        std::string rest = c.element;
        while (!rest.empty()) {
            // Takes one name off the path per pass. "Frame/MainDlg" first gives "Frame" with
            // "MainDlg" left over, then "MainDlg" with nothing left, and the loop ends with the
            // parent at Frame. Without a slash, find returns npos and substr takes the whole rest.
            const std::string name = rest.substr(0, rest.find('/'));
            rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
            parent = e;
            e = e->FirstChildElement(name.c_str());
            ASSERT_NE(e, nullptr) << c.element;
        }
        // Deleting through the parent frees the element, so it must not be used after this line.
        if (c.attribute.empty()) parent->DeleteChild(e);
        else e->DeleteAttribute(c.attribute.c_str());
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        tree.overrides[kGameFolder + "skin.xml"] = printer.CStr();

        // A new layout for each case: a code, a path or a loaded flag from the case before would
        // otherwise hide a load that reports nothing.
        SkinLayout s;
        s.SetSources(MakeSources(tree, &messages, c.publisher));
        s.SetSkinFolder(2, kLogoFolder);
        s.SetSkinFolder(1, kGameFolder);
        const std::string text = printer.CStr();
        // The edited text is still well-formed XML, so the document step has to pass. What is
        // missing comes out only when the sections are read.
        ASSERT_TRUE(s.LoadSkinDocument(&text));
        EXPECT_FALSE(s.LoadGameSkin(&system, frame.Handle())) << c.element << " " << c.attribute;
        EXPECT_EQ(s.GetSkinErrorCode(), c.code) << c.element << " " << c.attribute;
        EXPECT_EQ(s.GetSkinErrorPath(), c.path) << c.element << " " << c.attribute;
        // A load that fails in any of these sections must not leave the layout marked as loaded,
        // however far it got.
        EXPECT_EQ(s.m_loaded, 0);
    }
}

TEST_F(SkinLoaderTest, ColourKeyAndPublisherChoices) {
    std::string text = qvtest::ReadDemoEntry(kGameFolder + "skin.xml");
    // Replaces the first "255,0,255", nine characters long, with black and leaves the original
    // text as it was for the second half of the test. The load then fails with NUP1 and an empty
    // path.
    const std::string black = text.substr(0, text.find("255,0,255")) + "0,0,0" + text.substr(text.find("255,0,255") + 9);
    tree.overrides[kGameFolder + "skin.xml"] = black;
    EXPECT_FALSE(LoadGame());
    EXPECT_EQ(skin.GetSkinErrorCode(), "NUP1");
    EXPECT_EQ(skin.GetSkinErrorPath(), "");

    // Without a region tab: publishers 1 and 2 load, 3 fails.
    tinyxml2::XMLDocument doc;
    doc.Parse(text.c_str());
    doc.RootElement()->DeleteChild(doc.RootElement()->FirstChildElement("SettingRegionTab"));
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    tree.overrides[kGameFolder + "skin.xml"] = printer.CStr();
    // Publisher 0 is held to the same rule as 1 and 2. Publisher 3 is not run here; its failure,
    // GSR with NUE, is a row of the table in EachRequiredAttributeRemoved.
    for (int publisher : {1, 2, 0}) {
        SkinLayout s;
        s.SetSources(MakeSources(tree, &messages, publisher));
        s.SetSkinFolder(2, kLogoFolder);
        s.SetSkinFolder(1, kGameFolder);
        const std::string t = printer.CStr();
        ASSERT_TRUE(s.LoadSkinDocument(&t));
        EXPECT_TRUE(s.LoadGameSkin(&system, frame.Handle())) << publisher;
    }
    // Without a window system the load returns false instead of using the pointer. The self-update
    // loader takes a reference, so the question arises only for the game skin.
    EXPECT_FALSE(skin.LoadGameSkin(nullptr, win::kNoWindow));
}

TEST_F(SkinLoaderTest, SelfUpdatePictureFallsBackToCompanyZero) {
    // Reads that fail record the launcher's pack error, as the archive reader does.
    SkinSources sources = MakeSources(tree, &messages);
    // The original reader is copied out first and captured by value. A wrapper that called
    // sources.readEntry would, once assigned there, call itself.
    const auto read = sources.readEntry;
    sources.readEntry = [read](const std::string& path, std::string& data) {
        if (read(path, data)) return true;
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherPackReadFailed, "OF", path);
        return false;
    };
    // The error record is shared by the whole process, so it is emptied first; otherwise an error
    // from elsewhere would look like one this load left pending.
    ErrorRecord::Instance().Clear();
    skin.SetSources(sources);
    // The logo folder of company 7 does not supply the picture. The loader then tries company 0
    // and keeps that folder in its document, which the check on logoFolder below shows.
    skin.SetSkinFolder(2, "Skin\\CompanyLogo\\7\\");
    skin.SetSkinFolder(0, kSelfFolder);
    std::string text;
    ASSERT_TRUE(tree.Read(skin.SkinXmlPath(), text));
    ASSERT_TRUE(skin.LoadSkinDocument(&text));
    ASSERT_TRUE(skin.LoadSelfUpdateSkin(system, frame.Handle())) << skin.GetSkinErrorPath();
    EXPECT_TRUE(skin.m_selfUpdateDlg.PostImage);
    EXPECT_EQ(skin.Document().logoFolder, kLogoFolder);
    EXPECT_FALSE(ErrorRecord::Instance().Pending()) << "the first try's read error is gone: " << ErrorRecord::Instance().extra;
    ErrorRecord::Instance().Clear();
    // A picture that company 0 lacks too fails the section.
    tree.overrides[kSelfFolder + "skin.xml"] = text.replace(text.find("post.png"), 8, "none.png");
    // This layout gets plain sources without the recording reader, so its failed reads do not
    // write to the shared error record through that wrapper.
    SkinLayout s;
    s.SetSources(MakeSources(tree, &messages));
    s.SetSkinFolder(2, "Skin\\CompanyLogo\\7\\");
    s.SetSkinFolder(0, kSelfFolder);
    ASSERT_TRUE(s.LoadSkinDocument(&text));
    EXPECT_FALSE(s.LoadSelfUpdateSkin(system, frame.Handle()));
    EXPECT_EQ(s.GetSkinErrorCode(), "GSU");
    EXPECT_EQ(s.GetSkinErrorPath(), "NUI_none.png");
}

// Control elements: each required attribute removed, and the id rules.
TEST_F(SkinLoaderTest, ControlErrors) {
    // One defect in one control of a dialog. An empty child means that the controls sit directly
    // below the top element.
    struct Case {
        std::string dialog;
        std::string child;
        std::string control;  // first control element of that name
        std::string attribute;
        std::string value;  // empty: removed; else set
        std::string code;
        std::string path;
    };
    // The path starts with the innermost section, so errors below Frame/MainDlg begin with
    // "MainDlg". A missing Id is a reading error, NID, but an Id of -1 has a code of its own and a
    // path without a detail. Sizes such as "560" and colours such as "12" fail because they have
    // no comma.
    const std::vector<Case> cases = {
        {"Frame", "MainDlg", "ProgressBar", "NormalPos", "", "FRP", "MainDlg_RB_STD1"},
        {"Frame", "MainDlg", "ProgressBar", "NormalSize", "560", "FRP", "MainDlg_RB_STD2"},
        {"Frame", "MainDlg", "ProgressBar", "Id", "", "FRP", "MainDlg_RB_NID"},
        {"Frame", "MainDlg", "ProgressBar", "Id", "-1", "IPI", "MainDlg"},
        {"Frame", "MainDlg", "ProgressBar", "NormalBackImage", "", "FRP", "MainDlg_NUI1"},
        {"Frame", "MainDlg", "ProgressBar", "NormalBarImage", "gone.png", "FRP", "MainDlg_NUI2"},
        {"Frame", "MainDlg", "ProgressBar", "MiniBackImage", "gone.png", "FRP", "MainDlg_NUI3"},
        {"Frame", "MainDlg", "ProgressBar", "MiniBarImage", "gone.png", "FRP", "MainDlg_NUI4"},
        {"Frame", "MainDlg", "ProgressBar", "MarkImage", "gone.png", "FRP", "MainDlg_NUI5"},
        {"Frame", "MainDlg", "ProgressBar", "Font", "NoSuchKey", "FRP", "MainDlg_NUF"},
        {"Frame", "MainDlg", "ProgressBar", "FontColor", "12", "FRP", "MainDlg_STC"},
        {"Frame", "MainDlg", "Static", "BackColor", "", "FRS", "MainDlg_STC1"},
        {"Frame", "MainDlg", "Static", "FontColor", "", "FRS", "MainDlg_STC2"},
        {"Frame", "MainDlg", "Static", "DisableFontColor", "1", "FRS", "MainDlg_STC3"},
        {"Frame", "MainDlg", "Static", "CurrentColor", "1", "FRS", "MainDlg_STC4"},
        {"Frame", "MainDlg", "Static", "Font", "", "FRS", "MainDlg_NUF"},
        {"Frame", "MainDlg", "Static", "Image", "gone.png", "FRS", "MainDlg_NUI"},
        {"DetailViewDlg", "", "TabButton", "Image", "", "FRTB", "DetailViewDlg_NUI"},
        {"DetailViewDlg", "", "TabButton", "Id", "-1", "ITBI", "DetailViewDlg"},
        {"ClientDownloadDlg", "", "UpDown", "Image", "", "FRUD", "ClientDownloadDlg_NUI"},
        {"ClientDownloadDlg", "", "UpDown", "BuddyId", "", "FRUD", "ClientDownloadDlg_NBI"},
        {"ClientDownloadDlg", "", "UpDown", "Id", "-1", "IUDI", "ClientDownloadDlg"},
    };
    const std::string original = qvtest::ReadDemoEntry(kGameFolder + "skin.xml");
    for (const auto& c : cases) {
        tinyxml2::XMLDocument doc;
        doc.Parse(original.c_str());
        tinyxml2::XMLElement* d = doc.RootElement()->FirstChildElement(c.dialog.c_str());
        if (!c.child.empty()) d = d->FirstChildElement(c.child.c_str());
        tinyxml2::XMLElement* e = d->FirstChildElement(c.control.c_str());
        ASSERT_NE(e, nullptr);
        // An empty value stands for removal, so this table cannot express an attribute that is
        // present but empty.
        if (c.value.empty()) e->DeleteAttribute(c.attribute.c_str());
        else e->SetAttribute(c.attribute.c_str(), c.value.c_str());
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        tree.overrides[kGameFolder + "skin.xml"] = printer.CStr();
        // The load has to succeed with the broken control in place. Controls are read only when
        // their dialog is built, which is why the error is expected from CreateSkinControls.
        ASSERT_TRUE(LoadGame()) << c.attribute;
        win::Window dialog;
        // Every case builds into a window of its own, so controls made before the broken one do
        // not pile up from case to case.
        ASSERT_TRUE(dialog.Create(system, win::kNoWindow, win::Rect{0, 0, 500, 400}, "d", win::WS_VISIBLE));
        const std::string child = c.child;
        // A null child pointer asks for the controls of the top element itself. A pointer to an
        // empty string would be a different request.
        EXPECT_FALSE(skin.CreateSkinControls(c.dialog, c.child.empty() ? nullptr : &child, system, dialog.Handle()))
            << c.control << " " << c.attribute;
        EXPECT_EQ(skin.GetSkinErrorCode(), c.code) << c.control << " " << c.attribute;
        EXPECT_EQ(skin.GetSkinErrorPath(), c.path) << c.control << " " << c.attribute;
        dialog.DestroyWindow();
        skin.UnloadSkin();
        // The path is blanked between cases because several rows expect the same one, and an old
        // value would pass for a new error.
        skin.SetSkinErrorPath("");
    }
    // The override of the last case is still in place. This loads anyway, since its broken UpDown
    // would matter only if its dialog were built.
    ASSERT_TRUE(LoadGame());
    win::Window dialog;
    ASSERT_TRUE(dialog.Create(system, win::kNoWindow, win::Rect{0, 0, 500, 400}, "d", win::WS_VISIBLE));
    // Three different lookups with three codes: NFR for an unknown top element, NFC for an unknown
    // child of a known one, and NUS from the layout lookup, which also returns null.
    EXPECT_FALSE(skin.CreateSkinControls("NoDialog", nullptr, system, dialog.Handle()));
    EXPECT_EQ(skin.GetSkinErrorCode(), "NFR");
    const std::string missing = "NoChild";
    EXPECT_FALSE(skin.CreateSkinControls("Frame", &missing, system, dialog.Handle()));
    EXPECT_EQ(skin.GetSkinErrorCode(), "NFC");
    EXPECT_EQ(skin.GetDialogLayout("Nope"), nullptr);
    EXPECT_EQ(skin.GetSkinErrorCode(), "NUS");
    dialog.DestroyWindow();
}

// Skins arrive by self-update, so a hostile one must end in a clear loader error (code and
// path) at the step that reads it, never in a signal, an endless load or gigabytes of surface.
TEST_F(SkinLoaderTest, HostileSkinsGiveAClearErrorAndNoSignal) {
    // The step that is expected to fail. The steps before it must succeed and those after it are
    // not run; Loads means that all of them succeed.
    enum class Step { Document, Load, Controls, Loads };
    struct Case {
        const char* what;
        // May be null, for the cases that bring raw text or only a shortened picture; the loop
        // checks it before the call.
        std::function<void(tinyxml2::XMLDocument&)> edit;  // on the demo description
        std::string rawText;                       // instead of the demo description, when set
        std::string cutImage;                      // an image entry of the game skin, cut short
        Step step;
        std::string code;
        std::string path;  // exact, or a prefix when it ends with '*'
    };
    auto mainDlg = [](tinyxml2::XMLDocument& d) {
        return d.RootElement()->FirstChildElement("Frame")->FirstChildElement("MainDlg");
    };
    // Builds an edit that sets one attribute on the element that pick finds. It captures by value
    // because the returned function is called long after this one has ended.
    auto set = [](auto pick, const char* attribute, const char* value) {
        return [=](tinyxml2::XMLDocument& d) { pick(d)->SetAttribute(attribute, value); };
    };
    // The progress bar is a control this test program can build.
    auto bar = [mainDlg](tinyxml2::XMLDocument& d) { return mainDlg(d)->FirstChildElement("ProgressBar"); };
    auto element = [](const char* name) {
        return [=](tinyxml2::XMLDocument& d) { return d.RootElement()->FirstChildElement(name); };
    };
    std::string deep = "<Skin>";
    // None of the 20,000 elements is closed, yet the expected error is the nesting one and not the
    // parser's own for a missing end tag, so the bound has to act first. All of it is on one line,
    // hence row 1.
    for (int i = 0; i < 20000; ++i) deep += "<Common>";
    // The size cases ask for far more than could be allocated in good faith: 20,000 by 20,000 is
    // 400 million pixels. A position of 2147483647 passes the parser but overflows as soon as a
    // width is added. Only the compact position is forgiving: past the bound, the normal one is
    // used and the skin still loads.
    const std::vector<Case> cases = {
        {"skin.xml nested 20,000 deep", nullptr, deep, "", Step::Document, "OPX", "NEST_1"},
        {"a control nested past the bound",
         [mainDlg](tinyxml2::XMLDocument& d) {
             tinyxml2::XMLElement* at = mainDlg(d);
             // Each new element becomes the parent of the next, which gives 40 levels below the
             // main dialog instead of 40 siblings. The printed text has many rows, so the expected
             // path leaves the row open.
             for (int i = 0; i < 40; ++i) at = at->InsertNewChildElement("Static");
         },
         "", "", Step::Document, "OPX", "NEST_*"},
        {"a 20000x20000 frame", set(element("Frame"), "NormalSize", "20000,20000"), "", "", Step::Load, "GFR", "STS"},
        {"a 20000x20000 settings dialog", set(element("SettingDialog"), "NormalSize", "20000,20000"), "", "",
         Step::Load, "GSD", "STS1"},
        {"a title box past the bound", set(mainDlg, "TitleNormalSize", "100,5000"), "", "", Step::Load, "GMD", "STD6"},
        {"a picture at the largest int", set(mainDlg, "PostImagePos", "2147483647,0"), "", "", Step::Load, "GMD",
         "STD1"},
        {"a control 40,000 px wide", set(bar, "NormalSize", "40000,26"), "", "", Step::Controls, "FRP",
         "MainDlg_RB_STD2"},
        {"a control position that overflows with its size", set(bar, "NormalPos", "2147483647,-2147483648"), "",
         "", Step::Controls, "FRP", "MainDlg_RB_STD1"},
        {"a compact position past the bound keeps the normal one", set(bar, "MiniPos", "99999,0"), "", "",
         Step::Loads, "", ""},
        {"the main background cut short", nullptr, "", "main_normal.png", Step::Load, "GMD", "NUI_main_normal.png"},
        {"a progress track cut short", nullptr, "", "progress_back.png", Step::Controls, "FRP", "MainDlg_NUI1"},
    };
    // The button, check box and label of the main dialog are taken out because their classes are
    // not registered here. They would fail with their own creation code and hide the result of the
    // controls step.
    const std::string original = WithoutWidgetControls(qvtest::ReadDemoEntry(kGameFolder + "skin.xml"));
    for (const auto& c : cases) {
        // The whole map is emptied, not just skin.xml replaced, or a picture shortened by one case
        // would still be short in the next.
        tree.overrides.clear();
        std::string text = c.rawText;
        if (text.empty()) {
            tinyxml2::XMLDocument doc;
            doc.Parse(original.c_str());
            if (c.edit) c.edit(doc);
            tinyxml2::XMLPrinter printer;
            doc.Print(&printer);
            text = printer.CStr();
        }
        tree.overrides[kGameFolder + "skin.xml"] = text;
        if (!c.cutImage.empty()) {
            const std::string image = qvtest::ReadDemoEntry(kGameFolder + c.cutImage);
            // Keeps the first two thirds, so a file of 900 bytes becomes 600. The start of the
            // picture survives and the data ends in the middle.
            tree.overrides[kGameFolder + c.cutImage] = image.substr(0, image.size() * 2 / 3);
        }
        skin.UnloadSkin();
        skin.SetSkinErrorPath("");
        skin.SetSources(MakeSources(tree, &messages, 1));
        skin.SetSkinFolder(2, kLogoFolder);
        skin.SetSkinFolder(1, kGameFolder);
        bool ok = skin.LoadSkinDocument(&text);
        // Compares with the expected step instead of demanding success, so one loop covers
        // failures at every stage. The same form is used for the two steps below.
        EXPECT_EQ(ok, c.step != Step::Document) << c.what;
        if (ok) {
            ok = skin.LoadGameSkin(&system, frame.Handle());
            EXPECT_EQ(ok, c.step != Step::Load) << c.what;
        }
        if (ok) {
            win::Window dialog;
            ASSERT_TRUE(dialog.Create(system, win::kNoWindow, win::Rect{0, 0, 800, 560}, "d", win::WS_VISIBLE));
            const std::string child = "MainDlg";
            ok = skin.CreateSkinControls("Frame", &child, system, dialog.Handle());
            EXPECT_EQ(ok, c.step != Step::Controls) << c.what << " " << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
            // What was built paints.
            EXPECT_NE(system.BackingSurface(dialog.Handle()), nullptr) << c.what;
            dialog.DestroyWindow();
        }
        // A case that loads has no expected code or path, so there is nothing left to compare.
        if (c.step == Step::Loads) continue;
        EXPECT_EQ(skin.GetSkinErrorCode(), c.code) << c.what;
        const std::string path = skin.GetSkinErrorPath();
        if (!c.path.empty() && c.path.back() == '*') {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. "NEST_*" loses its star and accepts "NEST_" with any row.
            EXPECT_EQ(path.rfind(c.path.substr(0, c.path.size() - 1), 0), 0u) << c.what << ": " << path;
        } else {
            EXPECT_EQ(path, c.path) << c.what;
        }
    }
}

// The first element called name anywhere below node, depth first.
const tinyxml2::XMLElement* FindElement(const tinyxml2::XMLElement* node, const std::string& name) {
    // The node itself is not compared, only what lies below it. A child is checked before its own
    // children, and those before the next sibling, so an x inside the first child is found ahead
    // of an x that follows that child.
    for (const tinyxml2::XMLElement* c = node->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (name == c->Value()) return c;
        if (const tinyxml2::XMLElement* deeper = FindElement(c, name)) return deeper;
    }
    // Null means that no element of that name exists below this node. The recursion relies on it
    // to go on with the next sibling.
    return nullptr;
}

// The readers of the kinds whose classes live in the widget library: each fails on its own
// attribute with its own code before any control class is needed. Each case copies the demo
// skin's first element of the kind into a dialog of its own and changes one thing.
TEST_F(SkinLoaderTest, WidgetKindReadersReportTheirOwnFailures) {
    // One change to a copied element. The copy sits alone in its own dialog, so no other control
    // can fail first, and every path begins with that dialog's name.
    struct Case {
        std::string kind;
        std::string attribute;  // "Header/..." for the list's header child
        std::string value;      // empty: removed
        std::string code;
        std::string path;
    };
    // The numbers follow each kind's own order and do not carry over: a missing SpanImage is NUI1
    // for Hscroll but NUI3 for Vscroll. Colours such as "1", "7" and "9" have no comma and
    // therefore fail to parse.
    const std::vector<Case> cases = {
        {"Button", "Image", "", "FRB", "Probe_NUI"},
        {"Button", "Image", "gone.png", "FRB", "Probe_NUI"},
        {"Button", "ToolTipBackColor", "1", "FRB", "Probe_STR1"},
        {"Button", "ToolTipTextColor", "1", "FRB", "Probe_STR2"},
        {"Button", "Id", "-1", "IBI", "Probe"},
        {"CheckBox", "Image", "", "FRCB", "Probe_NUI"},
        {"CheckBox", "Id", "-1", "ICBI", "Probe"},
        {"Label", "BackColor", "", "FRLB", "Probe_STC1"},
        {"Label", "FontColor", "7", "FRLB", "Probe_STC2"},
        {"Label", "FirstFont", "NoSuchKey", "FRLB", "Probe_NUF1"},
        {"Label", "SecondFont", "", "FRLB", "Probe_NUF2"},
        {"Edit", "BackColor", "1", "FRE", "Probe_STR1"},
        {"Edit", "FontColor", "", "FRE", "Probe_STR2"},
        {"Edit", "Font", "NoSuchKey", "FRE", "Probe_NUF"},
        {"Edit", "Id", "-1", "IEI", "Probe"},
        {"ListView", "BackColor", "", "FRLT", "Probe_STR"},
        {"ListView", "FontColor", "1", "FRLT", "Probe_STC1"},
        {"ListView", "Font", "", "FRLT", "Probe_NUF1"},
        {"ListView", "LineColor", "", "FRLT", "Probe_STC2"},
        {"ListView", "Header/Font", "NoSuchKey", "FRLT", "Probe_NUF2"},
        {"ListView", "Header/FontColor", "", "FRLT", "Probe_STC3"},
        {"ListView", "Header/BackColor", "9", "FRLT", "Probe_STC4"},
        {"ListView", "Id", "-1", "ILTI", "Probe"},
        {"Hscroll", "SpanImage", "", "FRHS", "Probe_NUI1"},
        {"Hscroll", "LeftArrowImage", "gone.png", "FRHS", "Probe_NUI2"},
        {"Hscroll", "RightArrowImage", "", "FRHS", "Probe_NUI3"},
        {"Hscroll", "ThumbImage", "", "FRHS", "Probe_NUI4"},
        {"Vscroll", "UpArrowImage", "", "FRVS", "Probe_NUI1"},
        {"Vscroll", "DownArrowImage", "", "FRVS", "Probe_NUI2"},
        {"Vscroll", "SpanImage", "gone.png", "FRVS", "Probe_NUI3"},
        {"Vscroll", "ThumbImage", "", "FRVS", "Probe_NUI4"},
        {"ComboBox", "Image", "", "FRC", "Probe_NUI"},
        {"ComboBox", "Font", "", "FRC", "Probe_NUF"},
        {"ComboBox", "BackColor", "1", "FRC", "Probe_STR1"},
        {"ComboBox", "FontColor", "", "FRC", "Probe_STR2"},
        {"ComboBox", "Id", "-1", "ICI", "Probe"},
    };
    const std::string original = qvtest::ReadDemoEntry(kGameFolder + "skin.xml");
    for (const auto& c : cases) {
        tinyxml2::XMLDocument doc;
        doc.Parse(original.c_str());
        const tinyxml2::XMLElement* source = FindElement(doc.RootElement(), c.kind);
        ASSERT_NE(source, nullptr) << c.kind;
        tinyxml2::XMLElement* probe = doc.NewElement("Probe");
        // The deep clone brings the children along, which the list's Header cases need. The clone
        // belongs to the same document, as tinyxml2 requires of a node that is inserted into its
        // tree.
        tinyxml2::XMLElement* e = probe->InsertEndChild(source->DeepClone(&doc))->ToElement();
        std::string attribute = c.attribute;
        // The prefix is seven characters long: "Header/Font" moves the edit to the Header child
        // and leaves "Font" as the attribute.
        if (attribute.rfind("Header/", 0) == 0) {
            e = e->FirstChildElement("Header");
            ASSERT_NE(e, nullptr) << c.kind;
            attribute = attribute.substr(7);
        }
        if (c.value.empty()) e->DeleteAttribute(attribute.c_str());
        else e->SetAttribute(attribute.c_str(), c.value.c_str());
        doc.RootElement()->InsertEndChild(probe);
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        tree.overrides[kGameFolder + "skin.xml"] = printer.CStr();
        // The extra top-level element does not disturb the load; it is looked at only when its
        // controls are asked for by name.
        ASSERT_TRUE(LoadGame()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
        win::Window dialog;
        ASSERT_TRUE(dialog.Create(system, win::kNoWindow, win::Rect{0, 0, 500, 400}, "d", win::WS_VISIBLE));
        skin.SetSkinErrorPath("");
        EXPECT_FALSE(skin.CreateSkinControls("Probe", nullptr, system, dialog.Handle())) << c.kind << " " << c.attribute;
        EXPECT_EQ(skin.GetSkinErrorCode(), c.code) << c.kind << " " << c.attribute;
        EXPECT_EQ(skin.GetSkinErrorPath(), c.path) << c.kind << " " << c.attribute;
        // A control that failed while being read must not be left in the map under its id.
        EXPECT_EQ(skin.ControlCount(), 0u) << c.kind << " " << c.attribute;
        dialog.DestroyWindow();
        skin.UnloadSkin();
    }
}

TEST_F(SkinLoaderTest, ControlMapAndKindsWithoutAControlClass) {
    // The main dialog's kinds this library builds itself: its buttons, check box and label
    // (classes of the skinned widgets, not linked here) are taken out.
    const std::string mainOnly = WithoutWidgetControls(qvtest::ReadDemoEntry(kGameFolder + "skin.xml"));
    tree.overrides[kGameFolder + "skin.xml"] = mainOnly;
    ASSERT_TRUE(LoadGame());
    win::Window dialog;
    ASSERT_TRUE(dialog.Create(system, win::kNoWindow, win::Rect{0, 0, 800, 560}, "d", win::WS_VISIBLE));
    const std::string child = "MainDlg";
    ASSERT_TRUE(skin.CreateSkinControls("Frame", &child, system, dialog.Handle())) << skin.GetSkinErrorPath();
    // Static accepts an Id of -1, unlike ProgressBar, TabButton and UpDown. Such a control exists
    // as a child window, hence six children for five entries, but cannot be looked up.
    EXPECT_EQ(skin.ControlCount(), 5u) << "the Static with Id -1 is built but not mapped";
    EXPECT_EQ(system.Children(dialog.Handle()).size(), 6u);
    ASSERT_NE(skin.FindSkinControl(1015), nullptr);
    EXPECT_EQ(skin.FindSkinControl(1015)->GetControlType(), SKIN_TYPE_PROGRESS);
    EXPECT_EQ(skin.FindSkinControl(1034)->GetControlType(), SKIN_TYPE_STATIC);
    EXPECT_EQ(skin.FindSkinControl(1034)->GetControlWindow()->GetWindowText(), "Looking for updates of the demo game...");
    // Removing -1 changes nothing, since the control with that id was never entered in the map.
    skin.RemoveSkinControl(-1);
    EXPECT_EQ(skin.ControlCount(), 5u);
    skin.RemoveSkinControl(1015);
    EXPECT_EQ(skin.FindSkinControl(1015), nullptr);
    EXPECT_EQ(skin.ControlCount(), 4u);

    // A kind whose control class is not built into this program fails with its creation
    // code instead of reporting success.
    std::string text = qvtest::ReadDemoEntry(kGameFolder + "skin.xml");
    // Put in front of the Static with Id 1079 in the detail view. An insert at npos would throw,
    // so the demo skin has to keep that element written exactly like this.
    text.insert(text.find("<Static Id=\"1079\""),
                "<Button Id=\"1103\" NormalPos=\"1,1\" NormalSize=\"400,30\" Image=\"button.png\"/>");
    tree.overrides[kGameFolder + "skin.xml"] = text;
    ASSERT_TRUE(LoadGame());
    // Factories are looked up by name at run time. In a program that does link the button class,
    // building would succeed, so the check applies only where the class is absent.
    if (FindSkinControlFactory("Button") == nullptr) {
        EXPECT_FALSE(skin.CreateSkinControls("DetailViewDlg", nullptr, system, dialog.Handle()));
        EXPECT_EQ(skin.GetSkinErrorCode(), "FBC");
        EXPECT_EQ(skin.GetSkinErrorPath(), "DetailViewDlg_NUB");
    }
    dialog.DestroyWindow();
}

// A skin's pictures count against its budget while its controls hold them: detail views whose
// tab strip is a GIF of 2,048 x 4,096 (32 MiB, one picture's most) are built side by side until
// a third would take the skin's pictures past 96 MiB, which is refused naming the picture; once
// the first window is gone its pictures are given back, and the dialog builds again. (The detail
// view keeps its two tabs: its other kinds' classes live in the widget library.)
TEST_F(SkinLoaderTest, SkinPicturesCountWhileItsControlsHoldThem) {
    std::string text = qvtest::ReadDemoEntry(kGameFolder + "skin.xml");
    const std::size_t tabsEnd = text.find("<Static Id=\"1079\"");
    // Checked before use, because erase throws when it is given npos as its start.
    ASSERT_NE(tabsEnd, std::string::npos);
    // Removes everything from the first Static to the end of the dialog, so only the tabs remain
    // to be built.
    text.erase(tabsEnd, text.find("</DetailViewDlg>") - tabsEnd);
    tree.overrides[kGameFolder + "skin.xml"] = text;
    // The GIF is stored under the .png name that the skin asks for, so this works only while
    // pictures are recognised by content. Its 2,048 by 4,096 pixels at four bytes each make
    // 33,554,432 bytes, or 32 MiB.
    tree.overrides[kGameFolder + "files_tab.png"] = qvtest::SolidGif(2048, 4096);
    ASSERT_TRUE(LoadGame()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
    win::Window first, second, third, fourth;
    for (win::Window* w : {&first, &second, &third, &fourth})
        ASSERT_TRUE(w->Create(system, win::kNoWindow, win::Rect{0, 0, 500, 300}, "d", win::WS_VISIBLE));
    ASSERT_TRUE(skin.CreateSkinControls("DetailViewDlg", nullptr, system, first.Handle())) << skin.GetSkinErrorPath();
    ASSERT_TRUE(skin.CreateSkinControls("DetailViewDlg", nullptr, system, second.Handle())) << skin.GetSkinErrorPath();
    // Three strips alone would come to exactly 96 MiB. The third is refused because the pictures
    // loaded with the skin itself already count towards the same budget.
    EXPECT_FALSE(skin.CreateSkinControls("DetailViewDlg", nullptr, system, third.Handle()));
    EXPECT_EQ(skin.GetSkinErrorCode(), "FRTB");
    EXPECT_EQ(skin.GetSkinErrorPath(), "DetailViewDlg_PIX_files_tab.png");
    // Destroying the window is enough to give its strip back; the skin stays loaded. That leaves
    // room for the fourth window.
    first.DestroyWindow();
    EXPECT_TRUE(skin.CreateSkinControls("DetailViewDlg", nullptr, system, fourth.Handle())) << skin.GetSkinErrorPath();
    for (win::Window* w : {&second, &third, &fourth}) w->DestroyWindow();
}

// A skin's pictures are budgeted by what their decoding really does, counted as it runs: the
// work (a progressive JPEG's coded bytes and the blocks of each scan, not its pixels times its
// scans) and the bytes their surfaces hold. Backgrounds progressive as cjpeg, Python's imaging
// library and ImageMagick write them load, a 3,840 x 2,160 one among them; pictures of little
// data whose decoding passes the skin's work (a progressive JPEG of 4,096 x 2,048 of 121 scans
// beside another) or whose surfaces pass its bytes (a fourth GIF of 32 MiB) are refused where
// they pass it, naming the picture that spent the work (the first, which spent the most of it)
// or the one whose surface would pass the bytes.
TEST_F(SkinLoaderTest, SkinPicturesAreBudgetedByWhatTheirDecodingDoes) {
    qvtest::TempDir dir;
    const auto encoded = [&dir](const char* encoder, int width, int height) {
        return qvtest::EncodedJpeg(dir.path(), encoder, width, height, true);
    };
    const std::string mostWork = qvtest::ProgressiveJpeg(4096, 2048, 120);
    // The same 32 MiB picture as in the test of the controls, with little data and a large
    // surface, so it uses up bytes and hardly any work.
    const std::string mostHeld = qvtest::SolidGif(2048, 4096);
    struct Case {
        const char* what;
        std::map<std::string, std::string> pictures;
        std::string path;  // empty: loaded
    };
    // Each picture replaces a background that the game load reads, so the limit is met in LoadGame
    // before any control exists. Three surfaces of 32 MiB come to 96 and still fit; the fourth
    // passes that. The path gives the bare file name after "PIX_", also for pictures from the logo
    // folder.
    const Case cases[] = {
        {"the main dialog's backgrounds progressive as encoders write them",
         {{kGameFolder + "main_normal.png", encoded("cjpeg", 3840, 2160)},
          {kGameFolder + "main_mini.png", encoded("pil", 1280, 720)},
          {kLogoFolder + "post.png", encoded("magick", 800, 600)},
          {kLogoFolder + "company.png", encoded("cjpeg", 640, 480)}},
         ""},
        {"two backgrounds of 121 scans: the second past the skin's work, the first spent more of it",
         {{kGameFolder + "main_normal.png", mostWork}, {kGameFolder + "main_mini.png", mostWork}},
         "PIX_main_normal.png"},
        {"four backgrounds of 32 MiB: three fill the skin's bytes, the fourth passes them",
         {{kGameFolder + "main_normal.png", mostHeld},
          {kGameFolder + "main_mini.png", mostHeld},
          {kLogoFolder + "post.png", mostHeld},
          {kLogoFolder + "company.png", mostHeld}},
         "PIX_company.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        skin.UnloadSkin();
        skin.SetSkinErrorPath("");
        // Assigning the map drops the pictures of the case before. The description itself is not
        // overridden, so the demo's own is used.
        tree.overrides = c.pictures;
        const bool loaded = LoadGame();
        EXPECT_EQ(loaded, c.path.empty()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
        if (!c.path.empty()) {
            EXPECT_EQ(skin.GetSkinErrorPath(), c.path);
            // A refused skin has no pictures to measure, so the size checks below are for the case
            // that loads.
            continue;
        }
        // The sizes prove that the replacement was decoded and not the demo's own picture. Each
        // picture is checked for presence before it is used.
        for (const auto& [image, width, height] :
             {std::tuple{skin.m_mainDlg.NormalBackImage, 3840, 2160}, std::tuple{skin.m_mainDlg.MiniBackImage, 1280, 720},
              std::tuple{skin.m_mainDlg.PostImage, 800, 600}, std::tuple{skin.m_mainDlg.CompanyImage, 640, 480}}) {
            ASSERT_TRUE(image);
            EXPECT_EQ(image->Width(), width);
            EXPECT_EQ(image->Height(), height);
        }
    }
}

// The self-update skin and the game skin load in the launcher's order, and each one's pictures
// count for it alone: the self-update dialog's are given back when the game skin loads (the
// dialog has closed by then). Backgrounds progressive at 1,920 x 1,080 in both load, and so do
// backgrounds that each take most of a skin's work, which together would pass it.
TEST_F(SkinLoaderTest, EachSkinsPicturesCountForThatSkinAlone) {
    qvtest::TempDir dir;
    const std::string progressive = qvtest::EncodedJpeg(dir.path(), "magick", 1920, 1080, true);
    const std::string mostWork = qvtest::ProgressiveJpeg(4096, 2048, 120);
    // The list holds copies of the two strings, so the comparisons with progressive below go by
    // content.
    for (const std::string& picture : {progressive, mostWork}) {
        SCOPED_TRACE(picture.size());
        skin.UnloadSkin();
        // Both skins get the same picture as background, so a budget carried from the first load
        // into the second would be passed by the heavy one.
        tree.overrides = {{kSelfFolder + "selfupdate_back.png", picture}, {kGameFolder + "main_normal.png", picture}};
        // The self-update skin has to come first on this one layout, because what is tested is
        // that the game load gives its pictures back.
        ASSERT_TRUE(LoadSelf()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
        ASSERT_TRUE(skin.m_selfUpdateDlg.NormalBackImage);
        EXPECT_EQ(skin.m_selfUpdateDlg.NormalBackImage->Width(), picture == progressive ? 1920 : 4096);
        ASSERT_TRUE(LoadGame()) << skin.GetSkinErrorCode() << " " << skin.GetSkinErrorPath();
        ASSERT_TRUE(skin.m_mainDlg.NormalBackImage);
        EXPECT_EQ(skin.m_mainDlg.NormalBackImage->Width(), picture == progressive ? 1920 : 4096);
        EXPECT_FALSE(skin.m_selfUpdateDlg.NormalBackImage) << "given back when the game skin loaded";
    }
}

TEST_F(SkinLoaderTest, ControlWindowThatCannotBeMadeIsReported) {
    ASSERT_TRUE(LoadGame());
    // The parent is gone: no child window can be made.
    win::Window dialog;
    ASSERT_TRUE(dialog.Create(system, win::kNoWindow, win::Rect{0, 0, 500, 400}, "d", win::WS_VISIBLE));
    // The handle is taken while the window still exists; after DestroyWindow it names a parent
    // that is gone.
    const win::HWND gone = dialog.Handle();
    dialog.DestroyWindow();
    // The detail view starts with a tab button, a kind this program can build, so the failure
    // comes from making the window and not from a missing class. Its code is FTBC, where an error
    // in reading the same kind gives FRTB.
    EXPECT_FALSE(skin.CreateSkinControls("DetailViewDlg", nullptr, system, gone));
    EXPECT_EQ(skin.GetSkinErrorCode(), "FTBC");
    EXPECT_EQ(skin.GetSkinErrorPath(), "DetailViewDlg_NUTB");
    // A control whose window could not be made must not stay in the map, where a lookup would
    // return it.
    EXPECT_EQ(skin.ControlCount(), 0u);
}

}  // namespace
}  // namespace qv::skin
