// The version state file as the check phase reads it and the phases write it: defaults,
// conversion of an older updater's file, level normalisation, keys of others kept,
// atomic rewrites and refused names.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "tests/support/test_support.h"
#include "updater/tests/scripted_link.h"
#include "updater/updater.h"
#include "updater/version_info_ini.h"

namespace {

using qv::Updater;

// The file and the two level settings are the input of a row; the fields from localVersion on are
// what the updater must hold after reading.
struct VersionCase {
    const char* what;
    const char* file;  // null: no file
    int levelEnabled;
    uint32_t levelCount;
    int localVersion;
    int localIndex;
    int forwarding;
    uint32_t localLevel;
    uint32_t downloadLevel;
};

// An updater whose state file is VersionInfo_QVGame.ini in the test's folder. Nothing is read yet:
// tests either call ReadVersionInfo or set the members themselves before a write.
std::unique_ptr<Updater> makeUpdater(const qvtest::TempDir& dir, int levelEnabled,
                                     uint32_t levelCount) {
    auto u = std::make_unique<Updater>();
    u->SetIdentity("QVGame", dir.path().string(), "127.0.0.1");
    u->SetLevels(levelEnabled, levelCount);
    u->m_writesFolder = true;  // as a phase that holds the folder's lock has it
    return u;
}

TEST(UpdaterVersionInfo, ReadTable) {
    // With levels on, the local level is held between 1 and the count: 5 of 3 becomes 3. Once it
    // equals the count, a stored download level is dropped to 0. A LocalLevel of -1 becomes a huge
    // unsigned number and so also ends at 3. ForceLevel=1 makes the download level the full count.
    // A negative version resets the index as well, so the stored 8 reads as 0.
    const std::array<VersionCase, 11> cases{{
        {"no file", nullptr, 0, 0, 0, 0, 0, 0, 0},
        {"no file, levels", nullptr, 1, 3, 0, 0, 0, 1, 0},
        {"plain", "[VersionInfo]\nGlobalVersion=12\nDownloadIndex=4\nForwarding=1\n", 0, 0, 12, 4, 1, 0, 0},
        {"names in any case, trimmed", "[versioninfo]\n globalversion = 9 \n", 0, 0, 9, 0, 0, 0, 0},
        {"local level above count", "[VersionInfo]\nGlobalVersion=12\nLocalLevel=5\n", 1, 3, 12, 0, 0, 3, 0},
        {"download level kept", "[VersionInfo]\nGlobalVersion=12\nLocalLevel=1\nDownloadLevel=2\n", 1, 3, 12, 0, 0, 1, 2},
        {"all levels installed", "[VersionInfo]\nGlobalVersion=12\nLocalLevel=3\nDownloadLevel=2\n", 1, 3, 12, 0, 0, 3, 0},
        {"force level", "[VersionInfo]\nGlobalVersion=12\nLocalLevel=1\nForceLevel=1\n", 1, 3, 12, 0, 0, 1, 3},
        {"negative level reads as huge", "[VersionInfo]\nGlobalVersion=2\nLocalLevel=-1\nDownloadLevel=-1\n", 1, 3, 2, 0, 0, 3, 0},
        {"negative version", "[VersionInfo]\nGlobalVersion=-3\nDownloadIndex=8\n", 0, 0, 0, 0, 0, 0, 0},
        {"negative index", "[VersionInfo]\nGlobalVersion=3\nDownloadIndex=-8\n", 0, 0, 3, 0, 0, 0, 0},
    }};
    // Each row gets its own folder and updater, so no file or state carries over.
    for (const VersionCase& c : cases) {
        qvtest::TempDir dir;
        if (c.file != nullptr) {
            qvtest::writeFile(dir / "VersionInfo_QVGame.ini", c.file);
        }
        auto u = makeUpdater(dir, c.levelEnabled, c.levelCount);
        // A missing file is not an error: the result is 0 and the members take their defaults.
        EXPECT_EQ(u->ReadVersionInfo(), 0) << c.what;
        EXPECT_EQ(u->m_localVersion.load(), c.localVersion) << c.what;
        EXPECT_EQ(u->m_localIndex.load(), c.localIndex) << c.what;
        EXPECT_EQ(u->m_forwarding, c.forwarding) << c.what;
        EXPECT_EQ(u->m_localLevel.load(), c.localLevel) << c.what;
        EXPECT_EQ(u->m_downloadLevel.load(), c.downloadLevel) << c.what;
        EXPECT_EQ(qv::PathExists((dir / "VersionInfo_QVGame.ini").string()), c.file != nullptr)
            << c.what << ": reading never creates the file";
    }
}

// The old version number moves from [UpdInfo] to [VersionInfo] during the first read. It runs with
// levels off and on, because the level key is written only in the second case.
TEST(UpdaterVersionInfo, OlderUpdatersFileIsConvertedOnceKeepingOtherSections) {
    for (int levels : {0, 1}) {
        qvtest::TempDir dir;
        const auto path = dir / "VersionInfo_QVGame.ini";
        qvtest::writeFile(path, "[UpdInfo]\nCurrentVersion=7\nSeparateStatus=1\n[LangFileCheck]\nDeu=1\n");
        auto u = makeUpdater(dir, levels, 3);
        ASSERT_EQ(u->ReadVersionInfo(), 0);
        EXPECT_EQ(u->m_localVersion.load(), 7);
        EXPECT_EQ(u->m_localIndex.load(), 0);

        // Loaded afresh from disk, to show that the conversion reached the file and not just the
        // updater's members.
        qv::IniFile ini;
        ASSERT_TRUE(ini.Load(path.string()));
        EXPECT_FALSE(ini.HasSection("UpdInfo")) << "converted once";
        EXPECT_EQ(ini.GetString("VersionInfo", "GlobalVersion"), "7");
        EXPECT_EQ(ini.GetString("VersionInfo", "DownloadIndex"), "0");
        EXPECT_EQ(ini.GetString("LangFileCheck", "Deu"), "1");
        EXPECT_EQ(ini.HasSection("VersionInfo") && !ini.GetString("VersionInfo", "LocalLevel").empty(),
                  levels == 1);
        if (levels == 1) {
            EXPECT_EQ(u->m_localLevel.load(), 3u) << "version 7 installed: all levels";
        }
        // The second read finds the new section alone and must give the same version, so the
        // conversion loses nothing.
        ASSERT_EQ(u->ReadVersionInfo(), 0);
        EXPECT_EQ(u->m_localVersion.load(), 7);
    }
}

// An existing key is changed where it stands, and missing ones are added at the end of their
// section, ahead of [Other]. The exact text is compared, so comments, key order and CRLF line ends
// count too.
TEST(UpdaterVersionInfo, WriteKeepsUnknownKeysAndComments) {
    qvtest::TempDir dir;
    const auto path = dir / "VersionInfo_QVGame.ini";
    qvtest::writeFile(path, "; kept\r\n[VersionInfo]\r\nGlobalVersion=3\r\nCustom=abc\r\n[Other]\r\nX=1\r\n");
    auto u = makeUpdater(dir, 1, 4);
    u->m_localVersion = 8;
    u->m_localIndex = 2;
    u->m_localLevel = 2;
    u->m_downloadLevel = 3;
    ASSERT_EQ(u->WriteVersionInfo(), 0);
    EXPECT_EQ(qvtest::readFile(path),
              "; kept\r\n[VersionInfo]\r\nGlobalVersion=8\r\nCustom=abc\r\nDownloadIndex=2\r\n"
              "LocalLevel=2\r\nDownloadLevel=3\r\n[Other]\r\nX=1\r\n");
}

TEST(UpdaterVersionInfo, ReadOnlyFileIsMadeWritableAndRewritten) {
    qvtest::TempDir dir;
    const auto path = dir / "VersionInfo_QVGame.ini";
    qvtest::writeFile(path, "[VersionInfo]\nGlobalVersion=3\n");
    // Removes write permission for everyone; the write must succeed all the same.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    auto u = makeUpdater(dir, 0, 0);
    u->m_localVersion = 4;
    ASSERT_EQ(u->WriteVersionInfo(), 0);
    EXPECT_EQ(qv::ReadProfileInt(path.string(), "VersionInfo", "GlobalVersion", 0), 4);
}

// The hook makes the write fail just before the rename, the last moment at which the old file is
// still in place. The old content must then be intact.
TEST(UpdaterVersionInfo, FailedWriteLeavesOldFileWholeAndReportsW) {
    qvtest::TempDir dir;
    const auto path = dir / "VersionInfo_QVGame.ini";
    const std::string before = "[VersionInfo]\nGlobalVersion=3\n";
    qvtest::writeFile(path, before);
    auto u = makeUpdater(dir, 0, 0);
    u->m_localVersion = 4;
    u->m_trace.Push("WVIP");
    qv::SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return ENOSPC; });
    const int result = u->WriteVersionInfo();
    // The hook is global, so it is removed before the checks and cannot reach later writes.
    qv::SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(result, 17);
    // rfind with position 0 tests for a prefix; the error number after the W is left open here.
    EXPECT_EQ(u->m_trace.Text().rfind("\nWVIP_W", 0), 0u) << u->m_trace.Text();
    EXPECT_EQ(qvtest::readFile(path), before);
}

// Only the folder's writer rewrites the file: a phase that is not (one without the lock, or
// a user who may not write the folder) fails as that user's write would, with its cause, and
// the file stays as it was, its language flags too.
TEST(UpdaterVersionInfo, OnlyTheFoldersWriterRewritesIt) {
    qvtest::TempDir dir;
    const auto path = dir / "VersionInfo_QVGame.ini";
    const std::string before = "[VersionInfo]\nGlobalVersion=3\n[LangFileCheck]\nDeu=1\n";
    qvtest::writeFile(path, before);
    auto u = makeUpdater(dir, 0, 0);
    // Overrides what makeUpdater set. The cause stored next to it is the one the failed write has
    // to report.
    u->m_writesFolder = false;
    u->m_notWriterCause = EROFS;
    u->m_localVersion = 4;
    u->m_trace.Push("WVIR");
    EXPECT_EQ(u->WriteVersionInfo(), 17);
    // The trace text carries the FileError number while the system error is kept apart in Cause(),
    // so EROFS appears there and not in the text.
    EXPECT_EQ(u->m_trace.Text(), "\nWVIR_W" + std::to_string(static_cast<int>(qv::FileError::AccessDenied)));
    EXPECT_EQ(u->m_trace.Cause(), EROFS);
    // It returns nothing that is checked here; the unchanged file, with Deu=1 still in it, is the
    // proof.
    u->ClearLangFileCheck();
    EXPECT_EQ(qvtest::readFile(path), before);
}

// A read that fails without a system error (a UTF-16 file that does not decode) reports no
// cause, whatever errno held before, so the phase's message names the result instead of an
// unrelated system error; a folder where the file belongs is damage the reader's open names
// (EISDIR), and such a file is never overwritten by these writes.
TEST(UpdaterVersionInfo, FailureWithoutSystemErrorReportsNoCause) {
    struct Case {
        const char* what;
        bool folder;           // a folder at the file's place; otherwise this content
        const char* content;
        qv::FileError error;
        int cause;
    };
    const std::array<Case, 2> cases{{
        {"folder at the file's place", true, "", qv::FileError::IsADirectory, EISDIR},
        {"UTF-16 that does not decode", false, "\xFF\xFE\x41\xD8", qv::FileError::InvalidPath, 0},
    }};
    for (const Case& c : cases) {
        qvtest::TempDir dir;
        const auto path = dir / "VersionInfo_QVGame.ini";
        if (c.folder) {
            std::filesystem::create_directory(path);
        } else {
            qvtest::writeFile(path, c.content);
        }
        const qv::Folder folder = qv::Folder::Open(dir.path().string());
        const qv::VersionInfoIni file(folder, path.filename().string());
        // Lambdas without captures convert to plain function pointers, so the three kinds of write
        // can share one loop and the same checks.
        const std::array<qv::VersionInfoIni::WriteResult (*)(const qv::VersionInfoIni&), 3> writes{{
            [](const qv::VersionInfoIni& f) { return f.WriteVersion(4, 0, false, 0, 0, false); },
            [](const qv::VersionInfoIni& f) { return f.WriteLangFileCheck("Deu", 1); },
            [](const qv::VersionInfoIni& f) { return f.RemoveLangFileCheck(); },
        }};
        for (std::size_t i = 0; i < writes.size(); ++i) {
            // A leftover value that neither row expects: if a write passed on the old errno as its
            // cause, the check below would show EACCES.
            errno = EACCES;
            const auto r = writes[i](file);
            EXPECT_EQ(r.failed, 'W') << c.what << ", write " << i;
            EXPECT_EQ(r.error, static_cast<int>(c.error)) << c.what << ", write " << i;
            EXPECT_EQ(r.cause, c.cause) << c.what << ", write " << i << ": " << std::strerror(r.cause);
        }
    }
}

TEST(UpdaterVersionInfo, LanguageCheckFlagsAreWrittenAndCleared) {
    qvtest::TempDir dir;
    const auto path = dir / "VersionInfo_QVGame.ini";
    auto u = makeUpdater(dir, 0, 0);
    // Only the low 8 bits are stored: 0x101 & 0xFF is 1. No state file exists before this call, so
    // the write also creates it.
    EXPECT_EQ(u->WriteLangFileCheck("Deu", 0x101), 0);
    EXPECT_EQ(qv::ReadProfileString(path.string(), "LangFileCheck", "Deu"), "1") << "low 8 bits";
    // Names that could break the file's syntax or look like a path are refused with 1, as are the
    // empty name, one with a space and one with non-ASCII bytes.
    for (const char* bad : {"", "..", "a=b", "x]y", "De u", "../x", "\xC3\xA4"}) {
        EXPECT_EQ(u->WriteLangFileCheck(bad, 1), 1) << bad;
    }
    EXPECT_EQ(u->WriteLangFileCheck(nullptr, 1), 1);
    u->ClearLangFileCheck();
    qv::IniFile ini;
    ASSERT_TRUE(ini.Load(path.string()));
    // Clearing removes the whole section, not just its keys; the file itself must still load.
    EXPECT_FALSE(ini.HasSection("LangFileCheck"));
}

TEST(UpdaterVersionInfo, SafeNames) {
    struct Case {
        const char* text;
        bool safe;
    };
    // Letters, digits, '_', '-' and inner dots pass; a leading dot, either slash, a space or '%'
    // does not.
    const std::array<Case, 9> cases{{{"QVGame", true}, {"game_01-x.v2", true}, {"", false},
                                     {".hidden", false}, {"a/b", false}, {"a\\b", false},
                                     {"a b", false}, {"a%2e", false}, {"Eng", true}}};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::IsSafeName(c.text, 64), c.safe) << c.text;
    }
    EXPECT_FALSE(qv::IsSafeName(nullptr, 64));
    // The second argument is the longest length allowed, so 65 characters fail although each one
    // is allowed.
    EXPECT_FALSE(qv::IsSafeName(std::string(65, 'a').c_str(), 64));
}

}  // namespace
