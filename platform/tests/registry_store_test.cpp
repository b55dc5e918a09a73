#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>

#include "tests/support/test_support.h"

namespace {

using namespace qv;

TEST(RegistryStore, RoundTripIgnoresCase) {
    qvtest::TempDir dir;
    RegistryStore store((dir / "sub" / "registry.ini").string());
    ASSERT_EQ(store.SetString("HKLM\\Software\\zelmar\\qvLauncher", "BaseDir", " /opt/qv launcher "),
              RegistryError::Ok);
    ASSERT_EQ(store.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZELMAR\\QVLAUNCHER", "version", "2.0.1"),
              RegistryError::Ok);
    ASSERT_EQ(store.SetDword("HKCU\\Software\\zelmar\\qvLauncher", "Flags", 0xDEADBEEF), RegistryError::Ok);

    RegistryStore reader(store.FilePath());  // a second handle sees the file, not a cache
    std::string text;
    ASSERT_EQ(reader.GetString("hklm\\software\\Zelmar\\qvlauncher\\", "BASEDIR", text), RegistryError::Ok);
    EXPECT_EQ(text, " /opt/qv launcher ") << "blanks inside a value are kept";
    ASSERT_EQ(reader.GetString("HKLM\\Software\\zelmar\\qvLauncher", "Version", text), RegistryError::Ok);
    EXPECT_EQ(text, "2.0.1");
    std::uint32_t dword = 0;
    ASSERT_EQ(reader.GetDword("HKCU\\Software\\zelmar\\qvLauncher", "flags", dword), RegistryError::Ok);
    EXPECT_EQ(dword, 0xDEADBEEFu);
    EXPECT_EQ(reader.GetDword("HKLM\\Software\\zelmar\\qvLauncher", "Version", dword), RegistryError::WrongType);
    EXPECT_EQ(reader.GetString("HKLM\\Software\\zelmar\\qvLauncher", "Missing", text), RegistryError::NotFound);
    EXPECT_EQ(reader.GetString("HKLM\\Software\\Quelvar\\V2Client", "workingdir", text), RegistryError::NotFound);

    EXPECT_TRUE(reader.KeyExists("HKLM\\Software\\zelmar"));
    EXPECT_TRUE(reader.KeyExists("HKLM\\SOFTWARE\\zelmar\\qvLauncher"));
    EXPECT_FALSE(reader.KeyExists("HKLM\\Software\\Quelvar"));
    EXPECT_EQ(reader.SubKeyNames("HKLM\\Software"), std::vector<std::string>{"zelmar"});

    ASSERT_EQ(store.DeleteValue("HKLM\\Software\\zelmar\\qvLauncher", "VERSION"), RegistryError::Ok);
    EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar\\qvLauncher", "Version", text), RegistryError::NotFound);
    ASSERT_EQ(store.CreateKey("HKLM\\SOFTWARE\\Quelvar\\V2Client"), RegistryError::Ok);
    EXPECT_TRUE(store.KeyExists("HKLM\\Software\\Quelvar\\V2Client"));
    ASSERT_EQ(store.DeleteKey("HKLM\\Software"), RegistryError::Ok);
    EXPECT_FALSE(store.KeyExists("HKLM\\Software\\zelmar"));
    EXPECT_TRUE(store.KeyExists("HKCU\\Software\\zelmar\\qvLauncher")) << "other roots stay";
}

TEST(RegistryStore, RefusesBadPathsNamesAndValues) {
    qvtest::TempDir dir;
    RegistryStore store((dir / "registry.ini").string());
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
    const std::array<std::string, 5> badNames{{"", "a=b", " lead", "tab\there", "[x"}};
    for (const auto& name : badNames) {
        EXPECT_EQ(store.SetString("HKLM\\Software\\zelmar", name, "x"), RegistryError::BadName) << name;
    }
    EXPECT_EQ(store.SetString("HKLM\\Software\\zelmar", "BaseDir", "a\r\n[HKLM\\Evil]"), RegistryError::BadValue);
    EXPECT_FALSE(PathExists(store.FilePath())) << "nothing refused may create the file";
    std::string text;
    EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar", "BaseDir", text), RegistryError::NotFound);
}

TEST(RegistryStore, HandWrittenLinesReadAsStrings) {
    qvtest::TempDir dir;
    const auto path = dir / "registry.ini";
    qvtest::writeFile(path, "[HKEY_LOCAL_MACHINE\\Software\\zelmar\\Varneth]\nBaseDir = \"/games/varneth\"\nLevel=dword:0000000a\n");
    RegistryStore store(path.string());
    std::string text;
    ASSERT_EQ(store.GetString("HKLM\\Software\\zelmar\\Varneth", "basedir", text), RegistryError::Ok);
    EXPECT_EQ(text, "/games/varneth");
    std::uint32_t level = 0;
    ASSERT_EQ(store.GetDword("HKLM\\Software\\zelmar\\Varneth", "Level", level), RegistryError::Ok);
    EXPECT_EQ(level, 10u);
    EXPECT_EQ(store.GetString("HKLM\\Software\\zelmar\\Varneth", "Level", text), RegistryError::WrongType);
    ASSERT_EQ(store.SetString("hklm\\software\\ZELMAR\\varneth", "Version", "3"), RegistryError::Ok);
    const std::string stored = qvtest::readFile(path);
    EXPECT_EQ(stored.find("[HKLM"), std::string::npos) << "updated in the hand-written section:\n" << stored;
    EXPECT_NE(stored.find("Version=sz:\"3\""), std::string::npos) << stored;
    EXPECT_EQ(store.SubKeyNames("HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar"), std::vector<std::string>{"Varneth"});
    ASSERT_EQ(store.DeleteKey("HKLM\\Software\\zelmar"), RegistryError::Ok);
    EXPECT_FALSE(store.KeyExists("HKLM\\Software\\zelmar\\Varneth"));
}

TEST(RegistryStore, LocationFromEnvironment) {
    qvtest::TempDir dir;
    const std::string file = (dir / "env-registry.ini").string();
    ::setenv("QV_REGISTRY_FILE", file.c_str(), 1);
    EXPECT_EQ(RegistryStore::DefaultPath(), file);
    RegistryStore store;
    ASSERT_EQ(store.SetString("HKLM\\Software\\zelmar\\Varneth", "BaseDir", "/games/v"), RegistryError::Ok);
    EXPECT_NE(qvtest::readFile(file).find("/games/v"), std::string::npos);
    ::unsetenv("QV_REGISTRY_FILE");
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(RegistryStore::DefaultPath(), (dir / "qv" / "registry.ini").string());
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(RegistryStore::DefaultPath(), "/home/someone/.config/qv/registry.ini");
}

}  // namespace
