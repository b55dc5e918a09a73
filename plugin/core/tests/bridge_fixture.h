// Shared set-up of the plug-in tests: a temporary registry holding the plug-in's settings with
// RSA keys made by the openssl tool, a stand-in launcher that records how it was started, and
// the openssl operations of the pages' server (signing addresses, reading machine keys).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace plugintest {

// The options a page sends before its address option.
inline constexpr const char* kPageBase = "/GameID:\"Varneth\" /LauncherID:\"QVLauncher\" /CompanyID:\"0\" ";
// A page's option text: kPageBase, the address option with value as it stands (signed or
// not), then after.
std::string PageWithAddress(const std::string& value, const std::string& after = "");

// A page the bridge refuses, and the last error it leaves.
struct RefusedPage {
    const char* what;
    std::string origin;
    std::string options;
    std::uint32_t code;
};

// An RSA key pair written by `openssl genrsa`.
struct KeyPair {
    std::filesystem::path privateKey;
    std::string publicPem;  // with its line feeds
};
KeyPair MakeKeyPair(const std::filesystem::path& dir, const std::string& name, int bits);

// `openssl pkeyutl -sign` of the address with the private key, as base64.
std::string SignAddress(const KeyPair& key, const std::string& address);
// `openssl pkeyutl -decrypt` of a machine key (hex text) with the private key: the raw bytes.
std::string DecryptMachineKey(const KeyPair& key, const std::string& hexText);

// The demo pages' server's key pairs (2048 bits) from tests/support/plugin-keys.
KeyPair FixtureKeyA();
KeyPair FixtureKeyB();

// The test builds of the plug-in libraries and qvbridge (test-plugins/), which read the hive
// named by $QV_TEST_MACHINE_HIVE.
std::filesystem::path TestBuildPath(const std::string& name);

// One sandbox: a machine hive for this test (handed to the core through the tests' own hive
// source, as the tests' owner), key A and key B, the salt, the allowed origin, and a launcher
// folder with a recording stand-in launcher. keyBits 0 takes the 2048-bit fixture keys, 3072
// the large fixture keys; another size makes new keys of that size.
class BridgeSandbox {
public:
    explicit BridgeSandbox(int keyBits = 0);
    ~BridgeSandbox();

    static constexpr const char* kOrigin = "https://games.example.test";
    static constexpr const char* kSalt = "0123456789abcdefghijklmnopqrstuvw";  // 33 characters

    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::filesystem::path launcherFolder() const { return m_dir / "launcher"; }
    std::filesystem::path recordFile() const { return m_dir / "launcher-runs.txt"; }
    std::filesystem::path machineHive() const { return m_dir / "registry-hklm.ini"; }
    const KeyPair& keyA() const { return m_keyA; }
    const KeyPair& keyB() const { return m_keyB; }

    void setSetting(const std::string& name, const std::string& value);
    void deleteSetting(const std::string& name);
    void setHklm(const std::string& key, const std::string& name, const std::string& value);
    void deleteHklmKey(const std::string& key);

    // Writes the stand-in launcher ("BaseDir" and "Version" set). Each run appends one record:
    // its working folder and its arguments, each line-feed ended, then an empty line.
    void installLauncher(const std::string& version = "3.0.4.7");

    // The records written so far: one vector per run, working folder first.
    std::vector<std::vector<std::string>> runs() const;
    // Waits until at least count runs are recorded.
    bool waitForRuns(std::size_t count) const;

    // A page's option text with the address signed by key A.
    std::string optionsFor(const std::string& address) const;

private:
    qvtest::TempDir m_dir;
    KeyPair m_keyA;
    KeyPair m_keyB;
};

// This machine's MAC text read straight from /sys/class/net by the rules: the one Ethernet
// adapter with a device link, else the XOR of every Ethernet and wireless adapter with one.
std::string ExpectedMacFromSysfs();

// PEM text as a one-line registry value (line feeds as blanks).
std::string OneLine(const std::string& pem);

}  // namespace plugintest
