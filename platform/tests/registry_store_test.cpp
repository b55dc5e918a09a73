/*
 * Tests a registry kept in INI files: values with a type, keys as section names, and root names
 * that choose the file. Most tests write through one store and read back through the same store, a
 * second one or the raw file, so both the interface and the stored text are covered. Others start
 * from files made by hand or by a shell script. The tests on the machine hive change owners and
 * modes to see when the store refuses it. The location test works through environment variables,
 * which belong to the whole process, so it unsets the QV_ and XDG_ ones it used.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "tests/support/test_support.h"

namespace {

using namespace qv;

TEST(RegistryStore, RoundTripIgnoresCase) {
    qvtest::TempDir dir;
    // The folder "sub" does not exist yet, so the first write has to create it along with the
    // file.
    RegistryStore store((dir / "sub" / "registry.ini").string());
    ASSERT_EQ(store.SetString("HKLM\\Software\\zelmar\\qvLauncher", "BaseDir", " /opt/qv launcher "),
              RegistryError::Ok);
    // The long and short root names mean the same key, and neither the case of the path nor that
    // of the value name matters.
    ASSERT_EQ(store.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZELMAR\\QVLAUNCHER", "version", "2.0.1"),
              RegistryError::Ok);
    // A number with its top bit set, to show that the full unsigned 32-bit range survives the trip
    // through text.
    ASSERT_EQ(store.SetDword("HKCU\\Software\\zelmar\\qvLauncher", "Flags", 0xDEADBEEF), RegistryError::Ok);

    RegistryStore reader(store.FilePath());  // a second handle sees the file, not a cache
    std::string text;
    // A backslash at the end of the path is accepted and changes nothing.
    ASSERT_EQ(reader.GetString("hklm\\software\\Zelmar\\qvlauncher\\", "BASEDIR", text), RegistryError::Ok);
    EXPECT_EQ(text, " /opt/qv launcher ") << "blanks inside a value are kept";
    ASSERT_EQ(reader.GetString("HKLM\\Software\\zelmar\\qvLauncher", "Version", text), RegistryError::Ok);
    EXPECT_EQ(text, "2.0.1");
    std::uint32_t dword = 0;
    ASSERT_EQ(reader.GetDword("HKCU\\Software\\zelmar\\qvLauncher", "flags", dword), RegistryError::Ok);
    EXPECT_EQ(dword, 0xDEADBEEFu);
    // Version exists but holds a string, so the answer is WrongType; NotFound is kept for a
    // missing value or a missing key, as in the next two checks.
    EXPECT_EQ(reader.GetDword("HKLM\\Software\\zelmar\\qvLauncher", "Version", dword), RegistryError::WrongType);
    EXPECT_EQ(reader.GetString("HKLM\\Software\\zelmar\\qvLauncher", "Missing", text), RegistryError::NotFound);
    EXPECT_EQ(reader.GetString("HKLM\\Software\\Quelvar\\V2Client", "workingdir", text), RegistryError::NotFound);

    // Nothing was written to this key itself. It exists because a key below it does.
    EXPECT_TRUE(reader.KeyExists("HKLM\\Software\\zelmar"));
    EXPECT_TRUE(reader.KeyExists("HKLM\\SOFTWARE\\zelmar\\qvLauncher"));
    EXPECT_FALSE(reader.KeyExists("HKLM\\Software\\Quelvar"));
    // The key was written as zelmar and as ZELMAR, yet it is listed once, in the spelling that
    // came first.
    EXPECT_EQ(reader.SubKeyNames("HKLM\\Software"), std::vector<std::string>{"zelmar"});

    ASSERT_EQ(store.DeleteValue("HKLM\\Software\\zelmar\\qvLauncher", "VERSION"), RegistryError::Ok);
    EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar\\qvLauncher", "Version", text), RegistryError::NotFound);
    // A key without values must exist as well, so creating it has to leave a trace in the file.
    ASSERT_EQ(store.CreateKey("HKLM\\SOFTWARE\\Quelvar\\V2Client"), RegistryError::Ok);
    EXPECT_TRUE(store.KeyExists("HKLM\\Software\\Quelvar\\V2Client"));
    // Deleting a key takes everything beneath it, including the key made just above, but stays
    // within its own root.
    ASSERT_EQ(store.DeleteKey("HKLM\\Software"), RegistryError::Ok);
    EXPECT_FALSE(store.KeyExists("HKLM\\Software\\zelmar"));
    EXPECT_TRUE(store.KeyExists("HKCU\\Software\\zelmar\\qvLauncher")) << "other roots stay";
}

TEST(RegistryStore, RefusesBadPathsNamesAndValues) {
    qvtest::TempDir dir;
    RegistryStore store((dir / "registry.ini").string());
    // Each path is refused as a whole instead of being tidied: dots are not resolved and empty
    // components are not skipped. The size must match the rows, since a spare element would be an
    // empty string, which is itself a bad path.
    const std::array<std::string, 10> badPaths{{
        "",
        "Software\\zelmar",             // no root
        "HKXX\\Software",               // unknown root
        "HKLM",                         // a root alone cannot hold values
        "HKLM\\Software\\..\\System",
        "HKLM\\Software\\.\\x",
        "HKLM\\Software\\\\x",          // empty component
        "HKLM\\Software\\a\nb",         // control character
        "HKLM\\Software\\[x]",          // would end the section header
        "HKLM\\Software\\bad\xC0\xAF",  // invalid UTF-8
    }};
    for (const auto& path : badPaths) {
        EXPECT_EQ(store.SetString(path, "BaseDir", "x"), RegistryError::BadName) << path;
    }
    // Names that would not read back as written: an equals sign would move the split between name
    // and value, a leading blank would be trimmed, and an opening bracket would look like a
    // section.
    const std::array<std::string, 5> badNames{{"", "a=b", " lead", "tab\there", "[x"}};
    for (const auto& name : badNames) {
        EXPECT_EQ(store.SetString("HKLM\\Software\\zelmar", name, "x"), RegistryError::BadName) << name;
    }
    // The line break would let the value start a section of its own in the stored file.
    EXPECT_EQ(store.SetString("HKLM\\Software\\zelmar", "BaseDir", "a\r\n[HKLM\\Evil]"), RegistryError::BadValue);
    EXPECT_FALSE(PathExists(store.FilePath())) << "nothing refused may create the file";
    std::string text;
    // With no file at all the value is merely missing. StoreFailed would mean that the file could
    // not be used.
    EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar", "BaseDir", text), RegistryError::NotFound);
}

TEST(RegistryStore, HandWrittenLinesReadAsStrings) {
    qvtest::TempDir dir;
    const auto path = dir / "registry.ini";
    // The string has no type tag and has blanks around the equals sign, as a person might write
    // it. The number after dword: is hexadecimal, so 0000000a reads as 10.
    qvtest::writeFile(path, "[HKEY_LOCAL_MACHINE\\Software\\zelmar\\Varneth]\nBaseDir = \"/games/varneth\"\nLevel=dword:0000000a\n");
    RegistryStore store(path.string());
    std::string text;
    ASSERT_EQ(store.GetString("HKLM\\Software\\zelmar\\Varneth", "basedir", text), RegistryError::Ok);
    EXPECT_EQ(text, "/games/varneth");
    std::uint32_t level = 0;
    ASSERT_EQ(store.GetDword("HKLM\\Software\\zelmar\\Varneth", "Level", level), RegistryError::Ok);
    EXPECT_EQ(level, 10u);
    EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar\\Varneth", "Level", text), RegistryError::WrongType);
    // The path differs from the section in root name and case, yet the value must go into that
    // section. A second section for the same key would split its values in two.
    ASSERT_EQ(store.SetString("hklm\\software\\ZELMAR\\varneth", "Version", "3"), RegistryError::Ok);
    const std::string stored = qvtest::readFile(path);
    EXPECT_EQ(stored.find("[HKLM"), std::string::npos) << "updated in the hand-written section:\n" << stored;
    // What the store writes itself carries the tag sz: and quotes, which is how blanks at the ends
    // of a value survive an INI reader that trims them.
    EXPECT_NE(stored.find("Version=sz:\"3\""), std::string::npos) << stored;
    EXPECT_EQ(store.SubKeyNames("HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar"), std::vector<std::string>{"Varneth"});
    ASSERT_EQ(store.DeleteKey("HKLM\\Software\\zelmar"), RegistryError::Ok);
    EXPECT_FALSE(store.KeyExists("HKLM\\Software\\zelmar\\Varneth"));
}

TEST(RegistryStore, LocationFromEnvironment) {
    qvtest::TempDir dir;
    const std::string file = (dir / "env-registry.ini").string();
    ::setenv("QV_REGISTRY_FILE", file.c_str(), 1);
    EXPECT_TRUE(RegistryStore::DefaultLocations().oneFile);
    RegistryStore store;
    // One call writes to HKLM and the next to HKCU, and both must land in the single file named by
    // the variable.
    ASSERT_EQ(store.SetString("HKLM\\Software\\zelmar\\Varneth", "BaseDir", "/games/v"), RegistryError::Ok);
    ASSERT_EQ(store.SetString("HKCU\\Software\\zelmar\\Varneth", "User", "u"), RegistryError::Ok);
    EXPECT_NE(qvtest::readFile(file).find("/games/v"), std::string::npos);
    EXPECT_NE(qvtest::readFile(file).find("User"), std::string::npos);
    ::unsetenv("QV_REGISTRY_FILE");

    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    RegistryLocations xdg = RegistryStore::DefaultLocations();
    EXPECT_FALSE(xdg.oneFile);
    // The machine hive has a fixed place under /etc and ignores XDG_CONFIG_HOME, which moves just
    // the per-user hives.
    EXPECT_EQ(xdg.hklm, "/etc/qv/registry-hklm.ini");
    EXPECT_EQ(xdg.hkcu, (dir / "qv" / "registry-hkcu.ini").string());
    EXPECT_EQ(xdg.hkcr, (dir / "qv" / "registry-hkcr.ini").string());
    ::setenv("QV_REGISTRY_HKLM", (dir / "m.ini").c_str(), 1);
    ::setenv("QV_REGISTRY_HKCR", (dir / "r.ini").c_str(), 1);
    ::setenv("QV_REGISTRY_HKCU", (dir / "u.ini").c_str(), 1);
    // A variable for a single hive wins over both the /etc default and XDG_CONFIG_HOME, which is
    // still set at this point.
    xdg = RegistryStore::DefaultLocations();
    EXPECT_EQ(xdg.hklm, (dir / "m.ini").string());
    EXPECT_EQ(xdg.hkcu, (dir / "u.ini").string());
    EXPECT_EQ(xdg.hkcr, (dir / "r.ini").string());
    ::unsetenv("QV_REGISTRY_HKLM");
    ::unsetenv("QV_REGISTRY_HKCR");
    ::unsetenv("QV_REGISTRY_HKCU");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    // With XDG_CONFIG_HOME unset the path falls back to .config under HOME, so the unset calls
    // above have to come first.
    EXPECT_EQ(RegistryStore::DefaultLocations().hkcu, "/home/someone/.config/qv/registry-hkcu.ini");
}

TEST(RegistryStore, EachRootLivesInItsHiveFile) {
    qvtest::TempDir dir;
    // The last field names the owner accepted for the machine hive. It is the current user here,
    // so the test can write HKLM without being root.
    RegistryStore store(RegistryLocations{(dir / "m.ini").string(), (dir / "u.ini").string(),
                                          (dir / "r.ini").string(), false, ::geteuid()});
    struct Case {
        const char* key;
        const char* file;
    };
    // HKU shares the file of HKCU, and long or lower-case root names pick the same file as the
    // short ones.
    constexpr std::array<Case, 5> kCases{{
        {"HKLM\\Software\\zelmar\\qvLauncher", "m.ini"},
        {"HKEY_LOCAL_MACHINE\\Software\\Other", "m.ini"},
        {"HKCU\\Software\\zelmar\\qvLauncher", "u.ini"},
        {"HKU\\S-1\\Software", "u.ini"},
        {"hkcr\\qvgx.plugin", "r.ini"},
    }};
    for (const auto& c : kCases) {
        EXPECT_EQ(store.FilePathFor(c.key), (dir / c.file).string()) << c.key;
        ASSERT_EQ(store.SetString(c.key, "Where", c.file), RegistryError::Ok) << c.key;
    }
    // Reads after all the writes are done, so a key that overwrote another one in a shared file
    // would show up here.
    for (const auto& c : kCases) {
        std::string value;
        ASSERT_EQ(store.GetString(c.key, "where", value), RegistryError::Ok) << c.key;
        EXPECT_EQ(value, c.file);
        EXPECT_NE(qvtest::readFile(dir / c.file).find("Where"), std::string::npos);
    }
    // A key of one hive never shows in another.
    EXPECT_FALSE(store.KeyExists("HKCU\\Software\\Other"));
    // Names come in the order they were first written, not sorted: zelmar before Other.
    EXPECT_EQ(store.SubKeyNames("HKLM\\Software"), (std::vector<std::string>{"zelmar", "Other"}));
    // The same file also holds the HKU key, which must not appear here: roots stay apart even
    // where they share a file.
    EXPECT_EQ(store.SubKeyNames("HKCU\\Software"), (std::vector<std::string>{"zelmar"}));
    EXPECT_EQ(qvtest::readFile(dir / "r.ini").find("HKLM"), std::string::npos);
}

TEST(RegistryStore, MachineHiveWritableByOthersIsNotRead) {
    qvtest::TempDir dir;
    const std::string machine = (dir / "m.ini").string();
    RegistryStore store(RegistryLocations{machine, (dir / "u.ini").string(), (dir / "r.ini").string(), false,
                                          ::geteuid()});
    ASSERT_EQ(store.SetString("HKLM\\Software\\zelmar\\Plugin", "Salt", "s1"), RegistryError::Ok);
    std::string value;
    ASSERT_EQ(store.GetString("HKLM\\Software\\zelmar\\Plugin", "Salt", value), RegistryError::Ok);
    // Write permission for group and others together, for others alone, and for the group alone.
    // Each is enough to make the store refuse the file.
    for (const mode_t mode : {0666, 0646, 0664}) {
        ASSERT_EQ(::chmod(machine.c_str(), mode), 0);
        EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar\\Plugin", "Salt", value), RegistryError::StoreFailed)
            << std::oct << mode;
        EXPECT_EQ(store.LastFileError(), FileError::AccessDenied);
        // Writing is refused too, and the last check of this test proves it: the old value s1 is
        // still there once the mode is put right.
        EXPECT_EQ(store.SetString("HKLM\\Software\\zelmar\\Plugin", "Salt", "planted"), RegistryError::StoreFailed);
        // KeyExists has no way to report an error, so an unusable hive looks like a missing key.
        // LastFileError tells the two apart.
        EXPECT_FALSE(store.KeyExists("HKLM\\Software\\zelmar\\Plugin"));
    }
    // The user's hive is not affected.
    EXPECT_EQ(store.SetString("HKCU\\Software\\zelmar", "A", "b"), RegistryError::Ok);
    ASSERT_EQ(::chmod(machine.c_str(), 0644), 0);
    ASSERT_EQ(store.GetString("HKLM\\Software\\zelmar\\Plugin", "Salt", value), RegistryError::Ok);
    EXPECT_EQ(value, "s1");
}

// The machine hive is root's alone: the file and every folder above it, as written and as
// resolved. Runs as any user; as root the cases that need another owner use nobody.
TEST(RegistryStore, MachineHiveIsReadOnlyWhenRootAloneCanChangeIt) {
    qvtest::TempDir dir;
    const bool root = ::geteuid() == 0;
    const uid_t nobody = 65534;
    // A folder another user owns (as root) or the caller owns (otherwise).
    const auto userFolder = dir / "user";
    std::filesystem::create_directories(userFolder);
    if (root) {
        ASSERT_EQ(::chown(userFolder.c_str(), nobody, nobody), 0);
    }
    qvtest::writeFile(userFolder / "m.ini", "[HKLM\\Software\\zelmar\\Plugin]\nSalt=sz:\"planted\"\n");
    if (root) {
        ASSERT_EQ(::chown((userFolder / "m.ini").c_str(), nobody, nobody), 0);
    }
    // The target belongs to root, but whoever owns the folder can point the link elsewhere, so the
    // path as written counts as well as the file it leads to.
    std::filesystem::create_symlink("/etc/passwd", userFolder / "link.ini");
    // A file of root's (as root) or the caller's own, in a folder others may write.
    const auto openFolder = dir / "open";
    std::filesystem::create_directories(openFolder);
    ASSERT_EQ(::chmod(openFolder.c_str(), 0777), 0);
    qvtest::writeFile(openFolder / "m.ini", "[HKLM\\Software\\zelmar\\Plugin]\nSalt=sz:\"planted\"\n");
    // The caller's own file in a folder of the caller's.
    qvtest::writeFile(dir / "own.ini", "[HKLM\\Software\\zelmar\\Plugin]\nSalt=sz:\"planted\"\n");
    struct Case {
        const char* what;
        std::string path;
        bool read;
    };
    // In this table read means that the hive was accepted, not that a value was found. /etc/passwd
    // has no such section and the missing file counts as empty, so both give NotFound; a refused
    // path gives StoreFailed.
    const std::vector<Case> cases{
        {"root's file in root's folders", "/etc/passwd", true},
        {"missing file in a missing folder", "/etc/qv-no-such-folder/m.ini", true},
        {"another user's file in their folder", (userFolder / "m.ini").string(), false},
        {"a link to root's file, in a user's folder", (userFolder / "link.ini").string(), false},
        {"a file in a folder others may write", (openFolder / "m.ini").string(), false},
        {"a relative path", "m.ini", false},
    };
    for (const auto& c : cases) {
        // The owner field is left out, so the default applies: root alone.
        RegistryStore store(RegistryLocations{c.path, (dir / "u.ini").string(), (dir / "r.ini").string(), false});
        std::string value;
        EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar\\Plugin", "Salt", value),
                  c.read ? RegistryError::NotFound : RegistryError::StoreFailed)
            << c.what;
        // The planted text must not slip out beside the error code.
        EXPECT_EQ(value, "") << c.what;
    }
    // The caller's own hive is a root hive only for root; a test hands it in as its owner.
    RegistryStore own(RegistryLocations{(dir / "own.ini").string(), (dir / "u.ini").string(),
                                        (dir / "r.ini").string(), false});
    std::string value;
    // The same file gives two results: as root it is root's own and is read, for another user it
    // is refused. The store below differs just in naming the current user as owner, and that is
    // enough to read it.
    EXPECT_EQ(own.GetString("HKLM\\Software\\zelmar\\Plugin", "Salt", value),
              root ? RegistryError::Ok : RegistryError::StoreFailed);
    RegistryStore handedIn(RegistryLocations{(dir / "own.ini").string(), (dir / "u.ini").string(),
                                             (dir / "r.ini").string(), false, ::geteuid()});
    EXPECT_EQ(handedIn.GetString("HKLM\\Software\\zelmar\\Plugin", "Salt", value), RegistryError::Ok);
    EXPECT_EQ(value, "planted");
}

TEST(RegistryStore, ValuesWrittenByAShellScriptAreFoundWithoutRegardToCase) {
    qvtest::TempDir dir;
    const std::string file = (dir / "u.ini").string();
    // Each backslash of the key is written four times: C++ makes two of them, and printf turns
    // those into one in the file. The argument "sh" fills $0, so that the output path arrives as
    // $1.
    const auto result = qvtest::runCommand(
        {"/bin/sh", "-c",
         "printf '[HKEY_CURRENT_USER\\\\SOFTWARE\\\\Zelmar\\\\Varneth]\\r\\nBASEDIR=sz:\"/opt/v\"\\r\\n"
         "Version=dword:0000000c\\r\\n' > \"$1\"",
         "sh", file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // No owner is handed in although the test may run as an ordinary user: the ownership rule
    // concerns the machine hive, and this test reads just HKCU.
    RegistryStore store(RegistryLocations{(dir / "m.ini").string(), file, (dir / "r.ini").string(), false});
    std::string dirValue;
    ASSERT_EQ(store.GetString("HKCU\\Software\\zelmar\\varneth", "BaseDir", dirValue), RegistryError::Ok);
    EXPECT_EQ(dirValue, "/opt/v");
    std::uint32_t version = 0;
    ASSERT_EQ(store.GetDword("hkcu\\software\\ZELMAR\\Varneth", "version", version), RegistryError::Ok);
    // Hexadecimal 0000000c is 12. The carriage return at the end of the line must not become part
    // of the number.
    EXPECT_EQ(version, 12u);
}

}  // namespace
