// qvskin-render as a program: a PNG of every dialog of the demo skin archive, checked with
// ImageMagick's identify and a pixel probe; a scripted session on the detail view and a
// settings page, checked pixel by pixel in the PNGs of its steps.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/ui/skin/tests/hostile_skin.h"
#include "platform/window/tests/encoded_pictures.h"
#include "platform/window/tests/hostile_pictures.h"
#include "tests/support/test_support.h"

namespace {

TEST(QvskinRender, WritesEveryDialogOfTheDemoSkin) {
    qvtest::TempDir tmp;
    const std::string pak = qvtest::binPath("Skin.pak").string();
    struct Case {
        const char* dialog;
        const char* size;
    };
    for (const auto& c : {Case{"MainDlg", "800x560"}, Case{"SelfUpdateDlg", "400x300"},
                          Case{"DetailViewDlg", "500x300"}, Case{"MessageBoxEx", "387x122"},
                          Case{"ClientDownloadDlg", "420x260"}, Case{"SettingDialog", "480x360"},
                          Case{"SettingGeneralTab", "440x240"}, Case{"SettingAdvancedTab", "440x240"},
                          Case{"SettingRegionTab", "440x240"}, Case{"LevelToolTip", "510x99"}}) {
        const std::string out = (tmp / (std::string(c.dialog) + ".png")).string();
        const auto r = qvtest::runCommand(
            {qvtest::binPath("qvskin-render").string(), pak, c.dialog, out, "--publisher=3"});
        ASSERT_EQ(r.exitCode, 0) << c.dialog << r.err;
        if (!qvtest::haveProgram("identify")) continue;
        const auto id = qvtest::runCommand({"identify", "-format", "%m %wx%h", out});
        EXPECT_EQ(id.out, std::string("PNG ") + c.size) << c.dialog;
    }
    if (qvtest::haveProgram("convert")) {
        // The main dialog's corners are the frame's transparent colour.
        const auto px = qvtest::runCommand(
            {"convert", (tmp / "MainDlg.png").string(), "-format", "%[pixel:p{0,0}]", "info:"});
        EXPECT_NE(px.out.find("255,0,255"), std::string::npos) << px.out;
    }
    const auto bad = qvtest::runCommand({qvtest::binPath("qvskin-render").string(), pak, "LevelToolTip",
                                         (tmp / "x.png").string(), "--skin=nosuch"});
    EXPECT_EQ(bad.exitCode, 1);
}

// The colour of one pixel of a PNG as ImageMagick reads it ("srgb(r,g,b)").
std::string Pixel(const std::string& png, int x, int y) {
    const auto r = qvtest::runCommand(
        {"convert", png, "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    return r.out;
}

TEST(QvskinRender, ScriptedStepsScrollTheDetailViewAndToggleABox) {
    if (!qvtest::haveProgram("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    qvtest::TempDir tmp;
    const std::string pak = qvtest::binPath("Skin.pak").string();
    const std::string script = (tmp / "steps.txt").string();
    std::ofstream(script) << "hover 300 150   # over the peer list\n"
                             "wheel -2\n"
                             "hover 474 240   # the vertical bar's down arrow\n"
                             "press\n"
                             "wait 350\n"
                             "release\n"
                             "hover 45 252    # the horizontal thumb\n"
                             "press\n"
                             "drag 200 252\n"
                             "release\n";
    const std::string out = (tmp / "detail.png").string();
    const auto r = qvtest::runCommand({qvtest::binPath("qvskin-render").string(), pak, "DetailViewDlg", out,
                                       "--script=" + script});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string thumb = "srgb(240,170,40)", track = "srgb(52,76,118)";
    auto step = [&](int n) { return (tmp / ("detail-" + std::to_string(n) + ".png")).string(); };
    ASSERT_TRUE(std::filesystem::exists(step(10)));
    EXPECT_FALSE(std::filesystem::exists(step(11)));
    // 60 rows, 12 a page: the vertical thumb (28 high on a track from 82 to 234) starts at the
    // top, two notches of three rows put it at row 6 (y 97), the held arrow's two repeats and
    // the step on release at row 9 (y 105).
    EXPECT_EQ(Pixel(out, 474, 85), thumb);
    EXPECT_EQ(Pixel(step(2), 474, 85), track);
    EXPECT_EQ(Pixel(step(2), 474, 110), thumb);
    EXPECT_EQ(Pixel(step(2), 474, 130), track);
    EXPECT_EQ(Pixel(step(5), 474, 130), track) << "arrow steps repeat while held, the last comes on release";
    EXPECT_EQ(Pixel(step(6), 474, 130), thumb);
    // The horizontal thumb starts after the left arrow and is dragged along with the pointer;
    // the peer list is wider than its view, so it scrolls and the thumb stays where it was let go.
    EXPECT_EQ(Pixel(out, 45, 252), thumb);
    EXPECT_EQ(Pixel(step(9), 45, 252), track);
    EXPECT_EQ(Pixel(step(9), 180, 252), thumb);
    EXPECT_EQ(Pixel(step(10), 180, 252), thumb) << "a list that scrolled keeps the thumb there";
    EXPECT_EQ(Pixel(step(10), 45, 252), track);

    // A click on a check box of the general settings page unchecks it.
    std::ofstream(script) << "hover 26 72\npress\nrelease\n";
    const std::string page = (tmp / "general.png").string();
    ASSERT_EQ(qvtest::runCommand({qvtest::binPath("qvskin-render").string(), pak, "SettingGeneralTab", page,
                                  "--script=" + script})
                  .exitCode,
              0);
    EXPECT_EQ(Pixel(page, 26, 72), thumb) << "checked at the start";
    EXPECT_NE(Pixel((tmp / "general-3.png").string(), 26, 72), thumb);

    // A step that cannot be read stops the tool before it draws anything.
    std::ofstream(script) << "hover 1 2\njump 3\n";
    const auto bad = qvtest::runCommand({qvtest::binPath("qvskin-render").string(), pak, "DetailViewDlg",
                                         (tmp / "bad.png").string(), "--script=" + script});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find(":2: not a step"), std::string::npos) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "bad.png"));
}

std::string Render(const std::vector<std::string>& args, int* code = nullptr, std::string* err = nullptr) {
    std::vector<std::string> argv = {qvtest::binPath("qvskin-render").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = qvtest::runCommand(argv);
    if (code) *code = r.exitCode;
    if (err) *err = r.err;
    return r.out;
}

// Every dialog the list names is drawn with something to look at: text, images and demo rows
// give each more than 20 colours (an empty box or a box without its text has a handful).
TEST(QvskinRender, ListNamesEveryDialogOfTheDemoSkinAndEachDrawsItsContent) {
    qvtest::TempDir tmp;
    const std::string pak = qvtest::binPath("Skin.pak").string();
    int code = -1;
    std::istringstream lines(Render({pak, "--list"}, &code));
    EXPECT_EQ(code, 0);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    EXPECT_EQ(names, (std::vector<std::string>{"MainDlg", "SelfUpdateDlg", "DetailViewDlg", "MessageBoxEx",
                                               "ClientDownloadDlg", "SettingDialog", "SettingGeneralTab",
                                               "SettingAdvancedTab", "SettingRegionTab", "LevelToolTip"}));
    for (const std::string& name : names) {
        const std::string out = (tmp / (name + ".png")).string();
        Render({pak, name, out}, &code);
        ASSERT_EQ(code, 0) << name;
        if (!qvtest::haveProgram("convert")) continue;
        const auto colours = qvtest::runCommand({"convert", out, "-format", "%k", "info:"});
        EXPECT_GT(std::atoi(colours.out.c_str()), 20) << name << " draws too little";
    }
    // The first publisher's load skips the language and region pages: they are not offered.
    std::istringstream first(Render({pak, "--list", "--publisher=1"}, &code));
    std::string all((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("SettingAdvancedTab"), std::string::npos);
    EXPECT_EQ(all.find("SettingRegionTab"), std::string::npos);
    EXPECT_NE(all.find("SettingGeneralTab"), std::string::npos);
}

TEST(QvskinRender, BadCommandLinesAreUsageErrors) {
    qvtest::TempDir tmp;
    const std::string pak = qvtest::binPath("Skin.pak").string();
    const std::string out = (tmp / "x.png").string();
    const std::vector<std::vector<std::string>> cases = {
        {"--publisher=abc"},
        {pak, "MainDlg", out, "--publisher=abc"},
        {pak, "MainDlg", out, "--publisher=7"},
        {pak, "MainDlg", out, "--company=-1"},
        {pak, "MainDlg", out, "--skin=../x"},
        {pak, "MainDlg", out, "--bogus"},
        {pak, "NoSuchDialog", out},
        {pak, "MainDlg"},
        {pak, "--list", "MainDlg"},
        {pak, "--list", "--mini"},
        {},
    };
    for (const auto& args : cases) {
        int code = -1;
        std::string err;
        Render(args, &code, &err);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(code, 2) << shown;
        EXPECT_NE(err.find("usage: qvskin-render"), std::string::npos) << shown << err;
        EXPECT_FALSE(std::filesystem::exists(out)) << shown;
    }
}

TEST(QvskinRender, ScriptDisablesAControlSoItsDisabledFrameIsDrawn) {
    if (!qvtest::haveProgram("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
    qvtest::TempDir tmp;
    const std::string pak = qvtest::binPath("Skin.pak").string();
    const std::string script = (tmp / "steps.txt").string();
    // The details button (1031) of the main dialog, disabled and enabled again.
    std::ofstream(script) << "disable 1031\nenable 1031\n";
    const std::string out = (tmp / "main.png").string();
    int code = -1;
    std::string err;
    Render({pak, "MainDlg", out, "--script=" + script}, &code, &err);
    ASSERT_EQ(code, 0) << err;
    auto crop = [&](const std::string& png) {
        return qvtest::runCommand({"convert", png, "-crop", "120x30+520+330", "+repage", "-format", "%#", "info:"}).out;
    };
    const std::string normal = crop(out);
    EXPECT_NE(crop((tmp / "main-1.png").string()), normal) << "the disabled frame differs";
    EXPECT_EQ(crop((tmp / "main-2.png").string()), normal) << "enabled again";
    // A step naming no control stops the tool.
    std::ofstream(script) << "disable 4242\n";
    Render({pak, "MainDlg", (tmp / "none.png").string(), "--script=" + script}, &code, &err);
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("names no control"), std::string::npos) << err;
}

TEST(QvskinRender, HostileSkinArchivesEndInTheLoadersErrorNotASignal) {
    qvtest::TempDir tmp;
    std::string deep = "<Skin>";
    for (int i = 0; i < 20000; ++i) deep += "<Common>";
    qvtest::writeFile(tmp / "deep.xml", deep);
    const std::string pak = (tmp / "Skin.pak").string();
    const auto packed = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "pack-build", pak,
                                            "Skin\\default\\Eng\\skin.xml=" + (tmp / "deep.xml").string(),
                                            "Skin\\SelfUpdate\\Eng\\skin.xml=" + (tmp / "deep.xml").string()});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    for (const char* dialog : {"MainDlg", "SelfUpdateDlg"}) {
        int code = -1;
        std::string err;
        Render({pak, dialog, (tmp / "x.png").string()}, &code, &err);
        EXPECT_EQ(code, 1) << dialog;
        EXPECT_NE(err.find("code OPX path NEST_1\n"), std::string::npos) << err;
    }
    int code = -1;
    Render({pak, "--list"}, &code);
    EXPECT_EQ(code, 1) << "nothing to draw";
}

// n attributes a0="" a1="" ...
std::string Attributes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"\"";
    return s;
}

// Skin descriptions that arrive by self-update and are hostile: each is refused with the
// loader's code and the place it went wrong (the parser tells rows; a byte that is not UTF-8 has
// its column too), never with a signal, and no byte past a text that ends in a lead byte is read
// (checked under valgrind where it is installed; the other cases run without it, for time). A
// description nested exactly as deep as allowed is read and fails only where a skin's sections
// are looked for. The texts of the fuzz corpora hide 200,000 nested elements behind a
// declaration whose quoted value holds "><!--" or "><![CDATA[" (the parser's own depth count
// refuses them), or behind a lead byte (not UTF-8). A description past its size bound (256 KiB),
// or with a tag that could carry more than 64 attributes, is refused before it is read.
TEST(QvskinRender, HostileSkinDescriptionsAreRefusedWithTheirPlace) {
    struct Case {
        const char* name;
        std::string xml;
        const char* failure;  // the step and the loader's code and path
        bool memoryChecked;
    };
    const Case cases[] = {
        {"a lead byte at the end", "<Skin><Frame/></Skin>\xD6", "skin description: code OPX path UTF8_1_22", true},
        {"a lead byte at the end after a declaration", "<?xml version=\"1.0\"?>\n<Skin><Frame>x</Frame>\xD6",
         "skin description: code OPX path UTF8_2_23", true},
        {"a lead byte inside a value", "<Skin>\n<Frame Name=\"\xE3\x81\"/></Skin>",
         "skin description: code OPX path UTF8_2_14", false},
        {"one level past the bound", "<Skin>\n" + qvtest::nestedXml(32) + "</Skin>",
         "skin description: code OPX path NEST_2", false},
        {"at the bound", "<Skin>\n" + qvtest::nestedXml(31) + "</Skin>", "skin load: code MC path NUE", false},
        {"a declaration's value holding a comment start", qvtest::xmlFuzzCase("xml-declaration-comment-frame.xml"),
         "skin description: code OPX path NEST_1", false},
        {"a declaration's value holding a CDATA start", qvtest::xmlFuzzCase("xml-declaration-cdata-frame.xml"),
         "skin description: code OPX path NEST_1", false},
        {"a lead byte before a comment start", qvtest::xmlFuzzCase("xml-lead-byte-comment-frame.xml"),
         "skin description: code OPX path UTF8_1_70", false},
        {"a lead byte before a value's quote", qvtest::xmlFuzzCase("xml-lead-byte-quoted-comment-frame.xml"),
         "skin description: code OPX path UTF8_1_54", false},
        // The same with 200,000 elements are past the size bound: refused before anything is read.
        {"600 KB behind a declaration", qvtest::xmlFuzzCase("xml-declaration-cdata.xml"),
         "skin description: code OPX path SIZE_1_262145", false},
        {"600 KB behind a lead byte", qvtest::xmlFuzzCase("xml-lead-byte-quoted-comment.xml"),
         "skin description: code OPX path SIZE_1_262145", false},
        // Read in time linear in the text: 50,000 attributes on one element (540 KB) held the
        // program for many seconds, as the parser compares each with every earlier one.
        {"50,000 attributes on one element", "<Skin>\n<Frame" + Attributes(50000) + "/></Skin>",
         "skin description: code OPX path SIZE_2_262138", false},
        {"20,000 attributes on one element, within the size bound",
         "<Skin>\n<Frame" + Attributes(20000) + "/></Skin>", "skin description: code OPX path ATTR_2_1", false},
        {"65 attributes on one element", "<Skin>\n<Frame" + Attributes(65) + "/></Skin>",
         "skin description: code OPX path ATTR_2_1", false},
        {"64 attributes on one element", "<Skin>\n<Frame" + Attributes(64) + "/></Skin>",
         "skin load: code MC path NUE", false},
        {"at the size bound", "<Skin>" + std::string(256 * 1024 - 14, ' ') + "</Skin>\n", "skin load: code MC path NUE",
         false},
        {"one byte past the size bound", "<Skin>" + std::string(256 * 1024 - 13, ' ') + "</Skin>\n",
         "skin description: code OPX path SIZE_1_262145", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir tmp;
        qvtest::writeFile(tmp / "skin.xml", c.xml);
        const auto packed = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "pack-build",
                                                (tmp / "Skin.pak").string(),
                                                "Skin\\default\\Eng\\skin.xml=" + (tmp / "skin.xml").string()});
        ASSERT_EQ(packed.exitCode, 0) << packed.err;
        const std::vector<std::string> argv = {qvtest::binPath("qvskin-render").string(), (tmp / "Skin.pak").string(),
                                               "MainDlg", (tmp / "out.png").string()};
        const auto r = qvtest::runCommand(c.memoryChecked ? qvtest::underMemoryChecker(argv) : argv);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("qvskin-render: ") + c.failure + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "out.png"));
    }
}

// The game skin's English pictures and the publisher's, as the archive names them.
std::string Eng(const char* name) { return std::string("Skin\\default\\Eng\\") + name; }
std::string Logo(const char* name) { return std::string("Skin\\CompanyLogo\\0\\") + name; }

// Draws MainDlg of the skin (after the self-update skin, as the launcher loads them) and checks
// what came of it: drawn, or refused by the skin loader's code and path, within 256 MiB and a
// few seconds of processor whatever its pictures hold. The address space is held to 4 GiB where
// no sanitizer reserves its own, so that a decoder that did allocate cannot take the machine's
// memory. (A sanitizer's run-time keeps freed memory aside, up to 256 MiB, so there only the
// refused skins' memory tells.)
void ExpectDrawnOrRefused(const qvtest::PictureSkin& c) {
    SCOPED_TRACE(c.what);
    constexpr long kMostKb = 256 * 1024;
    constexpr double kMostSeconds = 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kDrawnMemoryTells = false;
#else
    constexpr bool kDrawnMemoryTells = true;
#endif
    qvtest::TempDir tmp;
    qvtest::writeFile(tmp / "Skin.pak", qvtest::PackPictureSkin(qvtest::readFile(qvtest::binPath("Skin.pak")), c));
    // The run's own processor time and peak, as time(1) reports them for it alone.
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "qv-cost %U %S %M", qvtest::binPath("qvskin-render").string(),
                                     (tmp / "Skin.pak").string(), "MainDlg", (tmp / "out.png").string()};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (qvtest::haveProgram("prlimit")) argv.insert(argv.begin(), {"prlimit", "--as=4294967296", "--"});
#endif
    const auto r = qvtest::runCommand(argv);
    if (c.code.empty()) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(tmp / "out.png"));
    } else {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string stage = c.path.find("_PIX_") != std::string::npos ? "dialog controls" : "skin load";
        EXPECT_NE(r.err.find("qvskin-render: " + stage + ": code " + c.code + " path " + c.path + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "out.png"));
        // A refusal for what the pictures cost says what the picture it names spent.
        const std::size_t named = c.path.find("PIX_");
        if (named != std::string::npos) {
            EXPECT_NE(r.err.find("qvskin-render: picture " + c.path.substr(named + 4) + " spent "), std::string::npos)
                << r.err;
        }
    }
    const std::size_t cost = r.err.rfind("qv-cost ");
    ASSERT_NE(cost, std::string::npos) << r.err;
    double user = 0, system = 0;
    long kb = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + cost, "qv-cost %lf %lf %ld", &user, &system, &kb), 3) << r.err;
    EXPECT_LT(user + system, kMostSeconds) << "seconds of processor";
    if (kDrawnMemoryTells || !c.code.empty()) {
        EXPECT_LT(kb, kMostKb) << "KiB held at once";
    }
}

// Skin pictures past their bounds, put into the shipped skin in place of some of its pictures
// (all of them pointing at one copy, so a skin of fifty pictures stays as small as one): the
// load refuses each where its decoding passes what the skin's pictures may cost, its error
// naming the picture, without its memory or its time. A side past 8,192 leaves a picture
// undecodable, "NUI_" (16,384 a side is 1 GiB of pixels, 65,535 16 GiB). A surface past 32 MiB,
// or one that would take the skin's past 96 MiB, or work past the skin's, is refused by name,
// "PIX_" (the publisher's pictures belong to the self-update skin too, which loads first). Drawn
// before the budgets, the ten GIFs (27 KB) took qvskin-render 46 s of processor and 2.8 GiB, the
// PNGs of 4,096 a side 28 s and 2.1 GiB, the 64-byte BMP 5 s and 540 MiB; skins within the
// budgets are drawn, those the header-read budgets refused among them (a JPEG of 110 scans of a
// few blocks, progressive backgrounds of 16 scans whose pixels times scans passed the work).
TEST(QvskinRender, SkinPicturesPastTheirBoundsAreRefusedByNameWithoutTheirCost) {
    const std::string corpus = std::string(QV_SOURCE_DIR) + "/launcher/ui/fuzz/corpus/skin_image/";
    const std::vector<std::string> main = {Eng("main_normal.png")};
    const std::vector<std::string> backgrounds = {
        Eng("main_normal.png"),  Eng("main_mini.png"),           Logo("post.png"),
        Logo("company.png"),     Eng("detail_back.png"),         Eng("clientdownload_back.png"),
        Eng("setting_back.png"), Eng("tab_general_back.png"),    Eng("tab_advanced_back.png"),
        Eng("tab_region_back.png")};
    std::vector<std::string> withArrow = backgrounds;
    withArrow.push_back(Eng("arrow.png"));
    const std::string mostWork = qvtest::ProgressiveJpeg(4096, 2048, 120);
    qvtest::TempDir encoded;
    const qvtest::PictureSkin cases[] = {
        {"a PNG of 16,384 a side", {{qvtest::readFile(corpus + "png-16384-a-side-gigabyte-of-pixels.png"), main}},
         "GMD", "NUI_main_normal.png"},
        {"a PNG of 65,535 a side", {{qvtest::readFile(corpus + "png-65535-a-side-16-gigabytes-of-pixels.png"), main}},
         "GMD", "NUI_main_normal.png"},
        {"a JPEG of 65,535 a side", {{qvtest::readFile(corpus + "jpeg-65535-a-side-frame-header.jpg"), main}}, "GMD",
         "NUI_main_normal.png"},
        {"ten backgrounds GIFs of 8,192 a side: the self-update skin's post first",
         {{qvtest::SolidGif(8192, 8192), backgrounds}}, "GSU", "PIX_post.png"},
        {"every picture a PNG of 4,096 a side", {{qvtest::SolidPng(4096, 4096), {}}}, "GSU",
         "PIX_selfupdate_back.png"},
        {"every picture a PNG of 2,048 x 1,536: a later dialog's past the skin's work, the first of those that spent "
         "the most named",
         {{qvtest::SolidPng(2048, 1536), {}}}, "GSD", "PIX_main_normal.png"},
        {"eleven backgrounds PNGs of 2,048 x 1,024: the last past the skin's work, the first named",
         {{qvtest::SolidPng(2048, 1024), withArrow}}, "GLT", "PIX_main_normal.png"},
        {"the main background and a button's strip each of most of the skin's work: the background named",
         {{mostWork, {Eng("main_normal.png"), Eng("btn_start.png")}}}, "FRB", "MainDlg_PIX_main_normal.png"},
        {"a progressive JPEG of 110 scans of a few blocks", {{qvtest::ProgressiveJpeg(64, 48, 109), main}}},
        {"a progressive JPEG of 8,192 a side, 10 scans", {{qvtest::ProgressiveJpeg(8192, 8192, 9), main}}, "GMD",
         "PIX_main_normal.png"},
        {"ten backgrounds progressive JPEGs of 2,048 x 1,024, 16 scans", {{qvtest::ProgressiveJpeg(2048, 1024, 15), backgrounds}}},
        {"ten backgrounds progressive JPEGs of 1,024 a side, 7 scans", {{qvtest::ProgressiveJpeg(1024, 1024, 6), backgrounds}}},
        {"a 64-byte run-length BMP of 8,192 a side", {{qvtest::RunLengthBmp(8192, 8192), main}}, "GMD",
         "PIX_main_normal.png"},
        {"ten backgrounds PNGs of 1,254 a side", {{qvtest::SolidPng(1254, 1254), backgrounds}}},
        {"the main background a progressive JPEG of 1,920 x 1,080 as cjpeg writes it",
         {{qvtest::EncodedJpeg(encoded.path(), "cjpeg", 1920, 1080, true), main}}},
    };
    for (const qvtest::PictureSkin& c : cases) ExpectDrawnOrRefused(c);
}

// Pictures whose decoding once cost far more than it was charged, as the issue's attacker made
// them: a PNG of one pixel whose image data goes on for 4 GiB after its row (12 s before, its
// data inflated to its end), a GIF of one pixel after 10 million clear codes (4 s), an
// arithmetic-coded JPEG of 15 KB whose AC scan is written 200 times (7 s), four GIFs of one
// pixel after 22 million empty extension records (66 MB, 5 s); each is drawn or refused naming
// its picture. The same JPEG of 230 scans once spent the skin's work and left the refusal to a
// picture that spent nothing; a background that spends most of the work within it is named
// where a later picture passes what it left.
TEST(QvskinRender, PicturesThatCostMoreThanTheyWereChargedAreDrawnOrRefusedByName) {
    for (const auto& c : qvtest::CostlyPictureSkins()) ExpectDrawnOrRefused(c);
}

// Pictures that lie about what they cost (text chunks of megabytes, a long comment, many frames,
// noise at quality 100) and the pictures of honest skins of today's screens (3,840 x 2,160
// backgrounds, photos progressive as cjpeg, ImageMagick and Python's imaging library write
// them, a self-update and a game skin each with a 1,080p progressive background): each skin is
// drawn, or refused naming the picture whose decoding passed the skin's budget.
TEST(QvskinRender, LyingAndHonestSkinsAreDrawnOrRefusedByName) {
    qvtest::TempDir dir;
    for (const auto& c : qvtest::LyingPictureSkins(dir.path())) ExpectDrawnOrRefused(c);
    for (const auto& c : qvtest::HonestPictureSkins(dir.path())) ExpectDrawnOrRefused(c);
}

}  // namespace
