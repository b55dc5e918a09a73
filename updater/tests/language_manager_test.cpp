// Update languages: path tables, selection, the check flags of the version state file and
// the deselection of a torrent's language files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "tests/support/test_support.h"
#include "updater/error_trace.h"
#include "updater/language_manager.h"

namespace {

using qv::LanguageFlags;
using qv::LanguageManager;
using Strings = std::vector<std::string>;

// Codes and tables are both plain C strings here: a null for either is refused, while an empty
// table is accepted and leaves the manager without languages.
TEST(LanguageManager, PathTableIsLoweredWithBackslashesAndTheFirstOneStays) {
    LanguageManager m;
    EXPECT_EQ(m.SetPathTable(nullptr, "Deu"), kQVUpdaterBadArgument);
    EXPECT_EQ(m.SetPathTable("x", nullptr), kQVUpdaterBadArgument);
    EXPECT_EQ(m.SetPathTable("", "Deu"), kQVUpdaterOk);
    EXPECT_FALSE(m.HasLanguages()) << "an empty text registers nothing";

    // Spaces, the tab and the line end all separate entries, and the doubled space yields no empty
    // one. "Data/DEU/Sound" becomes "data\deu\sound", so later matching can compare lowered,
    // backslashed text.
    ASSERT_EQ(m.SetPathTable("Data/DEU/Sound  Movie/De\tText\\DE\r\n", "Deu"), kQVUpdaterOk);
    EXPECT_EQ(m.PathTable("Deu"), (Strings{"data\\deu\\sound", "movie\\de", "text\\de"}));
    EXPECT_FALSE(m.Flag("Deu", LanguageFlags::Excluded));

    // Deselecting before the second table is offered lets the check below show that the repeated
    // registration, though it returns Ok, changes neither the entries nor the flag.
    ASSERT_EQ(m.Deselect("Deu"), kQVUpdaterOk);
    ASSERT_EQ(m.SetPathTable("other", "Deu"), kQVUpdaterOk);
    EXPECT_EQ(m.PathTable("Deu"), (Strings{"data\\deu\\sound", "movie\\de", "text\\de"}));
    EXPECT_TRUE(m.Flag("Deu", LanguageFlags::Excluded)) << "a second table keeps the deselection";

    // Codes count their case; entries are cut at 259 units.
    EXPECT_TRUE(m.PathTable("deu").empty());
    // Of 300 letters the first 259 are kept; the other 41 are dropped and do not start a second
    // entry.
    ASSERT_EQ(m.SetPathTable(std::string(300, 'W').c_str(), "Long"), kQVUpdaterOk);
    EXPECT_EQ(m.PathTable("Long"), Strings{std::string(259, 'w')});
}

// Both languages are registered but only Deu is deselected, so the French path shows that a table
// match alone is not enough: the language must also carry the flag asked for.
TEST(LanguageManager, IsLanguageFileMatchesTableEntriesAnywhereInThePath) {
    LanguageManager m;
    ASSERT_EQ(m.SetPathTable("data/deu", "Deu"), kQVUpdaterOk);
    ASSERT_EQ(m.SetPathTable("data/fra", "Fra"), kQVUpdaterOk);
    ASSERT_EQ(m.Deselect("Deu"), kQVUpdaterOk);
    struct Case {
        const char* path;
        bool excluded;
    };
    const Case cases[] = {
        {"DATA\\Deu\\voice.pak", true},      // other letter case
        {"Data/DEU/voice.pak", true},        // '/' compares as '\'
        {"game\\data\\deu\\x", true},        // held further inside
        {"data\\fra\\voice.pak", false},     // registered but selected
        {"data\\de\\voice.pak", false},
        {"data\\d\xC3\x89u\\x", false},      // letters outside A to Z are not folded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.IsLanguageFile(c.path, LanguageFlags::Excluded), c.excluded) << c.path;
        // No Check flag was set, so even the paths under the deselected language answer false. The
        // two flags are kept apart.
        EXPECT_FALSE(qv::IsLanguageFile(c.path, m, LanguageFlags::Check)) << c.path;
    }
}

TEST(LanguageManager, SelectWritesTheCheckFlagOnlyForAnExcludedLanguage) {
    LanguageManager m;
    qv::ErrorTrace trace;
    Strings written;
    // Records each code it is asked to write, so the order and number of flag writes can be
    // compared.
    auto writer = [&](const char* code) {
        written.push_back(code);
        return kQVUpdaterOk;
    };
    // A null or empty code is refused before the writer is reached; the empty list checked further
    // down covers these two calls as well.
    EXPECT_EQ(qv::SelectLangCode(m, trace, nullptr, writer), kQVUpdaterBadArgument);
    EXPECT_EQ(qv::SelectLangCode(m, trace, "", writer), kQVUpdaterBadArgument);

    // Never registered: a deselection has no effect and a selection writes nothing.
    ASSERT_EQ(m.Deselect("Jpn"), kQVUpdaterOk);
    ASSERT_EQ(qv::SelectLangCode(m, trace, "Jpn", writer), kQVUpdaterOk);
    EXPECT_TRUE(written.empty());

    // The free function takes the code first and the table second, the reverse of the member
    // SetPathTable.
    ASSERT_EQ(qv::SetL10NPathTable(m, trace, "Deu", "data/deu"), kQVUpdaterOk);
    ASSERT_EQ(qv::SelectLangCode(m, trace, "Deu", writer), kQVUpdaterOk);
    EXPECT_TRUE(written.empty()) << "registered languages start selected";
    ASSERT_EQ(m.Deselect("Deu"), kQVUpdaterOk);
    // The first call ends the exclusion and writes once. The second finds the language already
    // selected, so the list holds one "Deu", not two.
    ASSERT_EQ(qv::SelectLangCode(m, trace, "Deu", writer), kQVUpdaterOk);
    ASSERT_EQ(qv::SelectLangCode(m, trace, "Deu", writer), kQVUpdaterOk);
    EXPECT_EQ(written, Strings{"Deu"});
    EXPECT_EQ(trace.Depth(), 0);

    // A failed write is returned with its step left open.
    ASSERT_EQ(m.Deselect("Deu"), kQVUpdaterOk);
    // The writer's own result comes back unchanged to the caller.
    EXPECT_EQ(qv::SelectLangCode(m, trace, "Deu", [](const char*) { return kQVUpdaterWriteFailed; }), kQVUpdaterWriteFailed);
    EXPECT_EQ(trace.Depth(), 1);
    trace.SetDetail("W5");
    // The open step supplies the text before the underscore and the detail follows it, so closing
    // the step on failure would lose this part of the log.
    EXPECT_EQ(trace.Text(), "\nWVIL_W5");
    // ... and the selection undone: asked again, the flag is written.
    qv::ErrorTrace other;
    // The list still holds "Deu" from the earlier selection and must be emptied for the comparison
    // to count just the new write.
    written.clear();
    ASSERT_EQ(qv::SelectLangCode(m, other, "Deu", writer), kQVUpdaterOk);
    EXPECT_EQ(written, Strings{"Deu"});
    EXPECT_EQ(other.Depth(), 0);

    EXPECT_EQ(qv::SetL10NPathTable(m, other, "", "x"), kQVUpdaterBadArgument);
    EXPECT_EQ(qv::SetL10NPathTable(m, other, "Fra", nullptr), kQVUpdaterBadArgument);
    // Refused arguments leave no step open, unlike the failed write above.
    EXPECT_EQ(other.Depth(), 0);
}

TEST(LanguageManager, CheckFlagsComeFromTheVersionStateFile) {
    qvtest::TempDir dir;
    const std::string ini = (dir / "VersionInfo_G.ini").string();
    // Jpn is set to 1 but never registered, to show that reading the section does not add
    // languages.
    qvtest::writeFile(ini, "[LangFileCheck]\r\nDeu=1\r\nFra=0\r\nJpn=1\r\n");
    LanguageManager m;
    ASSERT_EQ(m.SetPathTable("data/deu", "Deu"), kQVUpdaterOk);
    ASSERT_EQ(m.SetPathTable("data/fra", "Fra"), kQVUpdaterOk);
    const qv::Folder folder = qv::Folder::Open(dir.path().string());
    ASSERT_EQ(m.ReadLangFileCheck(folder, "VersionInfo_G.ini"), kQVUpdaterOk);
    EXPECT_TRUE(m.Flag("Deu", LanguageFlags::Check));
    EXPECT_FALSE(m.Flag("Fra", LanguageFlags::Check));
    EXPECT_FALSE(m.Flag("Jpn", LanguageFlags::Check)) << "only registered languages";
    EXPECT_TRUE(m.IsLanguageFile("data\\deu\\a", LanguageFlags::Check));
    EXPECT_FALSE(m.IsLanguageFile("data\\fra\\a", LanguageFlags::Check));

    // Clearing makes the next read start from no flags, so a leftover Deu flag cannot hide what
    // that read does.
    m.ClearCheckFlags();
    EXPECT_FALSE(m.IsLanguageFile("data\\deu\\a", LanguageFlags::Check));
    // A missing state file is no error: the read returns Ok and sets no flag.
    ASSERT_EQ(m.ReadLangFileCheck(folder, "missing.ini"), kQVUpdaterOk);
    EXPECT_FALSE(m.Flag("Deu", LanguageFlags::Check));
}

TEST(LanguageManager, DeselectLanguageFilesOfATorrent) {
    LanguageManager m;
    Strings deselected;
    // Stands in for the torrent side and records the paths handed over, in the torrent's own
    // spelling.
    auto deselect = [&](const std::string& path) {
        deselected.push_back(path);
        return kQVUpdaterOk;
    };
    // Entries directly below the torrent name have no folder part: refused, languages or not.
    EXPECT_EQ(qv::DeselectLanguageFiles(m, {"Full_G_4/a.zip"}, deselect), kQVUpdaterTorrentRefused);

    ASSERT_EQ(m.SetPathTable("data/deu", "Deu"), kQVUpdaterOk);
    ASSERT_EQ(m.Deselect("Deu"), kQVUpdaterOk);
    // The list is walked in order. Entries 0 and 2 contain data\deu once case and slashes are
    // evened out, and entry 1 is passed over. Entry 3 has no folder below the torrent name and
    // stops the walk, so entry 4 is never handed over although it would match.
    const Strings files = {"Full_G_4/Patch/Zip/Data/Deu/v.pak.zip",
                           "Full_G_4/Patch/Zip/Data/Eng/v.pak.zip",
                           "Full_G_4/Patch/Zip/Data/Deu/w.pak.z01", "Full_G_4/x.zip",
                           "Full_G_4/Patch/Zip/Data/Deu/late.zip"};
    EXPECT_EQ(qv::DeselectLanguageFiles(m, files, deselect), kQVUpdaterTorrentRefused);
    EXPECT_EQ(deselected, (Strings{files[0], files[2]})) << "deselections before the stop stay";

    deselected.clear();
    // Both paths have folders, so the refusal can come only from the callback, whose result is
    // passed on.
    EXPECT_EQ(qv::DeselectLanguageFiles(m, {files[0], files[1]},
                                        [](const std::string&) { return kQVUpdaterTorrentRefused; }),
              kQVUpdaterTorrentRefused);
    // With no language file in the list the callback is not called and the result is Ok.
    EXPECT_EQ(qv::DeselectLanguageFiles(m, {files[1]}, deselect), kQVUpdaterOk);
    EXPECT_TRUE(deselected.empty());
}

}  // namespace
