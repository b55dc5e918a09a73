// The comparison of a version step: which entries are patched, fetched whole, re-described,
// deleted, held back or found intact on disk, and what it adds to the progress record.
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "tests/support/test_support.h"
#include "updater/error_trace.h"
#include "updater/language_manager.h"
#include "updater/manifest.h"

namespace {

using qv::FileInfo;
using qv::FileInfoMap;

const std::string kShaA(40, 'a');
const std::string kShaB(40, 'b');

FileInfo SizedRecord(const std::string& path, std::uint64_t size, const std::string& sha1,
                     int value) {
    FileInfo info;
    EXPECT_TRUE(info.SetFilePath(path)) << path;
    EXPECT_TRUE(info.SetFileSizeText(std::to_string(size)));
    EXPECT_TRUE(info.SetSha1Text(sha1));
    EXPECT_TRUE(info.SetValueText(std::to_string(value)));
    return info;
}

std::vector<std::string> Paths(const std::vector<const FileInfo*>& list) {
    std::vector<std::string> out;
    for (const FileInfo* info : list) out.push_back(info->m_filePath);
    return out;
}

std::vector<std::string> Paths(const FileInfoMap& map) {
    std::vector<std::string> out;
    for (const auto& [key, info] : map.Items()) out.push_back(info->m_filePath);
    return out;
}

using Strings = std::vector<std::string>;

// An install folder with its local manifest (fromMap, attached to its file) and a target
// manifest, a file check that hashes with sha1sum, and a progress record.
struct CompareFixture {
    qvtest::TempDir dir;
    qv::ErrorTrace trace;
    qv::LanguageManager languages;
    qv::ManifestContext context;
    FileInfoMap from;
    FileInfoMap to;
    qv::PatchStepLists step;
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> progress;  // slot -> total, done
    Strings checked;

    CompareFixture(int fromVersion, int toVersion) {
        context.installDir = dir.path().string();
        context.gameId = "G";
        context.trace = &trace;
        context.languages = &languages;
        context.checkFile = [this](const std::string& sha1, const std::string& path,
                                   std::uint64_t size, bool wantDigest, int* status) {
            checked.push_back(path);
            EXPECT_TRUE(wantDigest);
            std::uint64_t actual = 0;
            if (!qv::GetFileSize(path, actual)) {
                *status = kQVUpdaterFileMissing;
            } else if (size != 0 && actual != size) {
                *status = kQVUpdaterSizeMismatch;
            } else if (!qv::EqualsNoCaseAscii(qvtest::sha1sumOf(path), sha1)) {
                *status = kQVUpdaterDigestMismatch;
            } else {
                *status = kQVUpdaterOk;
            }
            return kQVUpdaterOk;
        };
        context.addProgress = [this](int slot, std::uint64_t total, std::uint64_t done) {
            progress[slot].first += total;
            progress[slot].second += done;
        };
        EXPECT_EQ(qv::LoadLocalManifest(context, &from), kQVUpdaterOk);
        step.fromVersion = fromVersion;
        step.toVersion = toVersion;
        step.fromMap = &from;
        step.toMap = &to;
    }

    void Installed(const FileInfo& info) { ASSERT_EQ(from.Insert(info), 0); }
    void Target(const FileInfo& info) { ASSERT_EQ(to.Insert(info), 0); }
    // Puts a file with the content on disk and returns its record.
    FileInfo OnDisk(const std::string& path, const std::string& content, int value = 0) {
        const auto file = dir / qv::ManifestPathToRelative(path);
        EXPECT_TRUE(qv::MakeDirectories(file.parent_path().string()));
        qvtest::writeFile(file, content);
        return SizedRecord(path, content.size(), qvtest::sha1sumOf(file), value);
    }
    Strings LocalManifestOnDisk() {
        FileInfoMap reread;
        EXPECT_EQ(reread.Open((dir / "FileInfoMap_G.dat").c_str()), 0);
        EXPECT_EQ(reread.Read(), 0);
        return Paths(reread);
    }
};

TEST(ManifestCompare, SortsEntriesIntoTheStepLists) {
    struct Case {
        const char* name;
        int fromVersion;
        std::vector<FileInfo> installed;
        std::vector<FileInfo> target;
        Strings changed, whole, meta, added, removed;
        std::uint64_t workTotal;  // slot 4
    };
    const std::array<Case, 7> cases{{
        {"same entry: nothing to do", 3, {SizedRecord("a", 5, kShaA, 1)}, {SizedRecord("a", 5, kShaA, 1)},
         {}, {}, {}, {}, {}, 1},
        {"digest differs, case ignored in the compare", 3, {SizedRecord("a", 5, kShaA, 1)},
         {SizedRecord("a", 5, kShaB, 1)}, {"a"}, {}, {}, {}, {}, 6},
        {"equal digests in other case", 3, {SizedRecord("a", 5, std::string(40, 'A'), 1)},
         {SizedRecord("a", 5, kShaA, 1)}, {}, {}, {}, {}, {}, 1},
        {"size differs from version 0: fetched whole", 0, {SizedRecord("a", 5, kShaA, 1)},
         {SizedRecord("a", 9, kShaA, 1)}, {}, {"a"}, {}, {}, {}, 10},
        {"path case, flag or level only: counts 1 each", 3,
         {SizedRecord("a", 5, kShaA, 1), SizedRecord("b", 5, kShaA, 1), SizedRecord("c", 5, kShaA, 1)},
         {SizedRecord("A", 5, kShaA, 1), SizedRecord("b", 5, kShaA, 2), SizedRecord("c", 5, kShaA, 11)}, {}, {},
         {"A", "b", "c"}, {}, {}, 4},
        {"removed file counts its size", 3, {SizedRecord("a", 5, kShaA, 1), SizedRecord("gone", 70, kShaA, 0)},
         {SizedRecord("a", 5, kShaA, 1)}, {}, {}, {}, {}, {"gone"}, 71},
        {"later step: new file listed without a look at the disk", 3, {},
         {SizedRecord("new", 8, kShaA, 0)}, {}, {}, {}, {"new"}, {}, 9},
    }};
    for (const Case& c : cases) {
        CompareFixture f(c.fromVersion, 4);
        for (const auto& info : c.installed) f.Installed(info);
        for (const auto& info : c.target) f.Target(info);
        ASSERT_EQ(qv::ComparePatchStep(&f.step, f.context, 1), kQVUpdaterOk) << c.name;
        EXPECT_EQ(Paths(f.step.changedFiles), c.changed) << c.name;
        EXPECT_EQ(Paths(f.step.wholeFiles), c.whole) << c.name;
        EXPECT_EQ(Paths(f.step.metaChanged), c.meta) << c.name;
        EXPECT_EQ(Paths(f.step.newFiles), c.added) << c.name;
        EXPECT_EQ(Paths(f.step.removedFiles), c.removed) << c.name;
        EXPECT_EQ(f.progress[4].first, c.workTotal) << c.name;
        EXPECT_EQ(f.progress[1].second, c.target.size()) << c.name;
        EXPECT_TRUE(f.checked.empty()) << c.name;
        const std::uint64_t torrents =
            (c.fromVersion > 0 && !(c.changed.empty() && c.added.empty()) ? 1 : 0) +
            (c.whole.empty() ? 0 : 1);
        EXPECT_EQ(f.progress[2].first, torrents) << c.name;
    }
}

TEST(ManifestCompare, FirstStepAdoptsIntactFilesFromTheDisk) {
    CompareFixture f(3, 4);
    const FileInfo intact = f.OnDisk("data\\intact.bin", "the right content");
    FileInfo wrong = f.OnDisk("data\\wrong.bin", "old content");
    wrong.m_sha1Text = kShaB;
    f.Target(intact);
    f.Target(wrong);
    f.Target(SizedRecord("data\\missing.bin", 4, kShaA, 0));

    ASSERT_EQ(qv::ComparePatchStep(&f.step, f.context, 0), kQVUpdaterOk);
    EXPECT_EQ(f.checked.size(), 3u);
    EXPECT_EQ(f.checked.front(), (f.dir / "data/intact.bin").string()) << "'\\' becomes '/'";
    EXPECT_EQ(Paths(f.step.newFiles), (Strings{"data\\missing.bin", "data\\wrong.bin"}));
    EXPECT_NE(f.from.Find("data\\intact.bin"), nullptr);
    EXPECT_EQ(f.LocalManifestOnDisk(), Strings{"data\\intact.bin"});
    EXPECT_EQ(f.trace.Text(), "");
    EXPECT_EQ(f.trace.Depth(), 0);
    EXPECT_EQ(f.progress[4].first, wrong.m_fileSize + 4 + 1);
    EXPECT_EQ(f.progress[1].second, 3u);

    // From version 0 every file not intact is fetched whole.
    CompareFixture g(0, 4);
    g.Target(g.OnDisk("x", "x content"));
    g.Target(SizedRecord("y", 4, kShaA, 0));
    ASSERT_EQ(qv::ComparePatchStep(&g.step, g.context, 2), kQVUpdaterOk);
    EXPECT_EQ(Paths(g.step.wholeFiles), Strings{"y"});
    EXPECT_EQ(g.LocalManifestOnDisk(), Strings{"x"});
}

TEST(ManifestCompare, HeldBackLevelsAndLanguagesAreRecordedNotFetched) {
    CompareFixture f(3, 4);
    f.context.levelEnabled = true;
    f.context.localLevel = 1;
    f.context.levelCount = 3;
    ASSERT_EQ(f.languages.SetPathTable("Data/Deu", "Deu"), kQVUpdaterOk);
    ASSERT_EQ(f.languages.Deselect("Deu"), kQVUpdaterOk);

    f.Installed(SizedRecord("level2old", 5, kShaA, 20));  // held back and still listed: kept
    f.Installed(SizedRecord("level2gone", 5, kShaA, 20)); // held back, no longer listed: removed
    f.Target(SizedRecord("level2old", 6, kShaB, 20));
    f.Target(SizedRecord("level1", 5, kShaA, 10));
    f.Target(SizedRecord("DATA\\deu\\voice.pak", 5, kShaA, 0));
    ASSERT_EQ(qv::ComparePatchStep(&f.step, f.context, 1), kQVUpdaterOk);

    EXPECT_EQ(Paths(f.step.newFiles), Strings{"level1"});
    EXPECT_TRUE(f.step.changedFiles.empty());
    EXPECT_EQ(Paths(f.step.removedFiles), Strings{"level2gone"});
    EXPECT_EQ(f.from.Find("level2old")->m_fileSize, 6u);
    EXPECT_EQ(f.LocalManifestOnDisk(),
              (Strings{"DATA\\deu\\voice.pak", "level2gone", "level2old"}));

    // With every level installed nothing is held back by level.
    CompareFixture g(3, 4);
    g.context.levelEnabled = true;
    g.context.localLevel = 3;
    g.context.levelCount = 3;
    g.Target(SizedRecord("level9", 5, kShaA, 90));
    ASSERT_EQ(qv::ComparePatchStep(&g.step, g.context, 1), kQVUpdaterOk);
    EXPECT_EQ(Paths(g.step.newFiles), Strings{"level9"});
}

TEST(ManifestCompare, ReleaseStepCountsItsWorkInTheRepairSlot) {
    CompareFixture f(3, 4);
    f.context.releaseStep = &f.step;
    f.Installed(SizedRecord("a", 5, kShaA, 0));
    f.Target(SizedRecord("a", 5, kShaB, 0));
    ASSERT_EQ(qv::ComparePatchStep(&f.step, f.context, 1), kQVUpdaterOk);
    EXPECT_EQ(f.progress[6].first, 5u);
    EXPECT_EQ(f.progress[4].first, 0u);
}

TEST(ManifestCompare, FailuresLeaveTheirTrace) {
    {
        CompareFixture f(3, 4);
        EXPECT_EQ(qv::ComparePatchStep(nullptr, f.context, 0), kQVUpdaterBadArgument);
        EXPECT_EQ(qv::ComparePatchStep(&f.step, f.context, -1), kQVUpdaterBadArgument);
        f.step.toMap = nullptr;
        EXPECT_EQ(qv::ComparePatchStep(&f.step, f.context, 0), kQVUpdaterBadArgument);
        f.step.toMap = &f.to;
        f.context.stopRequested = [] { return true; };
        EXPECT_EQ(qv::ComparePatchStep(&f.step, f.context, 0), kQVUpdaterStopped);
    }
    {
        // A failure of the file check itself ends the comparison with its code.
        CompareFixture f(3, 4);
        f.Target(SizedRecord("data\\x.bin", 5, kShaA, 0));
        f.context.checkFile = [&](const std::string&, const std::string&, std::uint64_t, bool,
                                  int*) {
            f.trace.SetDetail("R5_4");
            return kQVUpdaterReadFailed;
        };
        f.trace.Push(qv::steps::MPL);
        EXPECT_EQ(qv::ComparePatchStep(&f.step, f.context, 0), kQVUpdaterReadFailed);
        EXPECT_EQ(f.trace.Text(), "\nMPL_HF_R5_4");
        EXPECT_EQ(f.trace.FileName(), "data\\x.bin");
    }
    {
        // A held-back entry that cannot be appended: the local manifest is not attached.
        CompareFixture f(3, 4);
        f.from.Close();
        f.context.levelEnabled = true;
        f.context.levelCount = 2;
        f.Target(SizedRecord("late", 5, kShaA, 20));
        f.trace.Push(qv::steps::MPL);
        EXPECT_EQ(qv::ComparePatchStep(&f.step, f.context, 1), kQVUpdaterWriteFailed);
        EXPECT_EQ(f.trace.Text(), "\nMPL_W302_4");
    }
}

}  // namespace
