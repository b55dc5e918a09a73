#include "plugin/core/tests/bridge_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "platform/registry_store.h"
#include "plugin/core/bridge_settings.h"

namespace plugintest {
namespace {

std::string Run(const std::vector<std::string>& argv, const std::string& input = {}) {
    const auto r = qvtest::runCommand(argv, input);
    EXPECT_EQ(r.exitCode, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
    return r.out;
}

std::string HexToBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

KeyPair MakeKeyPair(const std::filesystem::path& dir, const std::string& name, int bits) {
    KeyPair pair;
    pair.privateKey = dir / (name + ".pem");
    Run({"openssl", "genrsa", "-out", pair.privateKey.string(), std::to_string(bits)});
    pair.publicPem = Run({"openssl", "pkey", "-in", pair.privateKey.string(), "-pubout"});
    return pair;
}

std::string SignAddress(const KeyPair& key, const std::string& address) {
    const std::string signature = Run({"openssl", "pkeyutl", "-sign", "-inkey", key.privateKey.string()}, address);
    std::string base64 = Run({"openssl", "base64", "-A"}, signature);
    while (!base64.empty() && base64.back() == '\n') base64.pop_back();
    return base64;
}

std::string DecryptMachineKey(const KeyPair& key, const std::string& hexText) {
    return Run({"openssl", "pkeyutl", "-decrypt", "-inkey", key.privateKey.string(), "-pkeyopt",
                "rsa_padding_mode:pkcs1"},
               HexToBytes(hexText));
}

std::string ExpectedMacFromSysfs() {
    namespace fs = std::filesystem;
    std::vector<std::array<int, 6>> ethernet, adapters;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        const fs::path p = entry.path();
        if (!fs::exists(p / "device")) continue;
        const std::string type = qvtest::readFile(p / "type"), address = qvtest::readFile(p / "address");
        if (std::stoi(type) != 1 || address.size() < 17) continue;
        std::array<int, 6> mac{};
        for (std::size_t i = 0; i < 6; ++i) mac[i] = std::stoi(address.substr(i * 3, 2), nullptr, 16);
        adapters.push_back(mac);
        if (!fs::exists(p / "wireless") && !fs::exists(p / "phy80211")) ethernet.push_back(mac);
    }
    std::array<int, 6> expected{};
    if (ethernet.size() == 1) {
        expected = ethernet[0];
    } else {
        for (const auto& m : adapters) {
            for (std::size_t i = 0; i < 6; ++i) expected[i] ^= m[i];
        }
    }
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", expected[0], expected[1], expected[2], expected[3],
                  expected[4], expected[5]);
    return text;
}

std::string OneLine(const std::string& pem) {
    std::string line = pem;
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

namespace {

const std::filesystem::path kFixtureKeys = std::filesystem::path(QV_SOURCE_DIR) / "tests/support/plugin-keys";

KeyPair FixtureKey(const std::string& file) {
    KeyPair pair;
    pair.privateKey = kFixtureKeys / file;
    pair.publicPem = Run({"openssl", "pkey", "-in", pair.privateKey.string(), "-pubout"});
    return pair;
}

// The sandbox's machine hive, with this test's user as its owner.
qv::RegistryStore SandboxHive(const std::filesystem::path& file) {
    qv::RegistryLocations locations;
    locations.hklm = file.string();
    locations.hklmOwner = ::geteuid();
    return qv::RegistryStore(locations);
}

}  // namespace

KeyPair FixtureKeyA() { return FixtureKey("address-key-a.pem"); }
KeyPair FixtureKeyB() { return FixtureKey("machine-id-key-b.pem"); }

std::filesystem::path TestBuildPath(const std::string& name) {
    return std::filesystem::path(QV_BINARY_DIR) / "test-plugins" / name;
}

BridgeSandbox::BridgeSandbox(int keyBits) {
    // The machine hive reaches the core (and the test builds of the libraries) only through
    // the tests' hive source; HKCU and HKCR (the ActiveX registration) through the store's own
    // locations.
    ::unsetenv("QV_REGISTRY_FILE");
    ::unsetenv("QV_REGISTRY_HKLM");
    ::setenv("QV_TEST_MACHINE_HIVE", machineHive().c_str(), 1);
    ::setenv("QV_REGISTRY_HKCU", (m_dir / "registry-hkcu.ini").c_str(), 1);
    ::setenv("QV_REGISTRY_HKCR", (m_dir / "registry-hkcr.ini").c_str(), 1);
    if (keyBits == 0 || keyBits == 3072) {
        m_keyA = FixtureKey(keyBits ? "large-key-a.pem" : "address-key-a.pem");
        m_keyB = FixtureKey(keyBits ? "large-key-b.pem" : "machine-id-key-b.pem");
    } else {
        m_keyA = MakeKeyPair(m_dir.path(), "key-a", keyBits);
        m_keyB = MakeKeyPair(m_dir.path(), "key-b", keyBits);
    }
    setSetting(std::string(qv::plugin::kAddressKeyValue), OneLine(m_keyA.publicPem));
    setSetting(std::string(qv::plugin::kMachineIdKeyValue), OneLine(m_keyB.publicPem));
    setSetting(std::string(qv::plugin::kMachineIdSaltValue), kSalt);
    setSetting(std::string(qv::plugin::kAllowedOriginsValue), std::string("https://other.example.test; ") + kOrigin);
}

BridgeSandbox::~BridgeSandbox() {
    for (const char* name : {"QV_TEST_MACHINE_HIVE", "QV_REGISTRY_HKCU", "QV_REGISTRY_HKCR"}) ::unsetenv(name);
}

void BridgeSandbox::setSetting(const std::string& name, const std::string& value) {
    setHklm(std::string(qv::plugin::kBridgeSettingsKey), name, value);
}

void BridgeSandbox::deleteSetting(const std::string& name) {
    qv::RegistryStore store = SandboxHive(machineHive());
    store.DeleteValue(qv::plugin::kBridgeSettingsKey, name);
}

void BridgeSandbox::setHklm(const std::string& key, const std::string& name, const std::string& value) {
    qv::RegistryStore store = SandboxHive(machineHive());
    ASSERT_EQ(store.SetString(key, name, value), qv::RegistryError::Ok) << key << " " << name;
}

void BridgeSandbox::deleteHklmKey(const std::string& key) {
    qv::RegistryStore store = SandboxHive(machineHive());
    store.DeleteKey(key);
}

void BridgeSandbox::installLauncher(const std::string& version) {
    std::filesystem::create_directories(launcherFolder());
    const auto program = launcherFolder() / "QVLauncher";
    // One write per run, so that launchers running at the same time do not mix their lines.
    qvtest::writeFile(program, "#!/bin/sh\n"
                               "record=$(pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done)\n"
                               "printf '%s\\n\\n' \"$record\" >> '" +
                                   recordFile().string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    setHklm(std::string(qv::plugin::kLauncherRegistryKey), "BaseDir", launcherFolder().string());
    setHklm(std::string(qv::plugin::kLauncherRegistryKey), "Version", version);
}

std::vector<std::vector<std::string>> BridgeSandbox::runs() const {
    std::vector<std::vector<std::string>> all;
    if (!std::filesystem::exists(recordFile())) return all;
    std::istringstream in(qvtest::readFile(recordFile()));
    std::vector<std::string> current;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            all.push_back(current);
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return all;
}

bool BridgeSandbox::waitForRuns(std::size_t count) const {
    return qvtest::waitFor([&] { return runs().size() >= count; });
}

std::string PageWithAddress(const std::string& value, const std::string& after) {
    return std::string(kPageBase) + "/LUpdateAddr:\"" + value + "\"" + after;
}

std::string BridgeSandbox::optionsFor(const std::string& address) const {
    return PageWithAddress(SignAddress(m_keyA, address), " /SessKey:\"s e s\"");
}

}  // namespace plugintest
