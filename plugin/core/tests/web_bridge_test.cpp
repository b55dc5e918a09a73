// The web-bridge core against the openssl tool (keys, signatures, decryption), python3's
// hashlib, the launcher's own command-line parser and a recording stand-in launcher.
#include "plugin/core/web_bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "launcher/core/command_line.h"
#include "plugin/core/bridge_crypto.h"
#include "plugin/core/bridge_settings.h"
#include "plugin/core/machine_id.h"
#include "plugin/core/tests/bridge_fixture.h"

namespace {

using namespace qv::plugin;
using plugintest::BridgeSandbox;

constexpr const char* kAddress = "upd.example.test:27015";

TEST(Base64Decode, PartRules) {
    struct Case {
        std::string text;
        std::size_t capacity;
        int result;
        std::string bytes;   // what was written
        std::size_t count;   // what was counted
    };
    const std::array<Case, 8> cases{{
        {"TWFu", 16, 1, "Man", 3},
        {"TW Fu\n", 16, 1, "Man", 3},                        // white space skipped
        {"TWE=", 16, 1, "Ma", 2},                            // three characters: two bytes
        {"TQ==", 16, 1, "M", 1},                             // two characters: one byte
        {"TWFuT", 16, 1, "Man", 3},                          // one character: nothing
        {"TWFuTWFu", 4, 0, "Man", 6},                        // the second group does not fit: counted only
        {std::string("TWFu\0TWFu", 9), 16, 1, "Man", 3},     // a zero at a group's start ends the text
        {"", 16, 1, "", 0},
    }};
    for (const auto& c : cases) {
        std::uint8_t out[16] = {};
        std::size_t capacity = c.capacity;
        EXPECT_EQ(WebBridge::Base64Decode(c.text.data(), c.text.size(), out, &capacity), c.result) << c.text;
        EXPECT_EQ(capacity, c.count) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), std::min(c.count, c.bytes.size())), c.bytes) << c.text;
    }
    std::size_t count = 0;
    WebBridge::Base64Decode("TWFuTWFu", 8, nullptr, &count);
    EXPECT_EQ(count, 6u) << "a null output only counts";
    EXPECT_EQ(WebBridge::Base64Decode(nullptr, 4, nullptr, &count), 0);
}

// ---- StartLauncher -----------------------------------------------------------------------

class StartLauncher : public ::testing::TestWithParam<int> {};

TEST_P(StartLauncher, StartsTheLauncherWithTheOpenedAddress) {
    BridgeSandbox sandbox(GetParam());
    sandbox.installLauncher();
    // The name in any case and introduced by a hyphen is still the launcher's address option.
    const std::string signature = plugintest::SignAddress(sandbox.keyA(), kAddress);
    const std::array<std::pair<std::string, std::string>, 2> pages{{
        {sandbox.optionsFor(kAddress), "/LUpdateAddr:" + std::string(kAddress)},
        {"/GameID:\"Varneth\" -lupdateaddr:\"" + signature + "\" /LauncherID:\"QVLauncher\" /CompanyID:\"0\"",
         "/lupdateaddr:" + std::string(kAddress)},
    }};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, pages[i].first.c_str())) << GetLastBridgeError();
        EXPECT_EQ(GetLastBridgeError(), 0u);
        ASSERT_TRUE(sandbox.waitForRuns(i + 1));
        const auto run = sandbox.runs()[i];
        ASSERT_GE(run.size(), 2u);
        EXPECT_EQ(run[0], sandbox.launcherFolder().string()) << "working folder";
        const std::vector<std::string> args(run.begin() + 1, run.end());
        if (i == 0) {
            EXPECT_EQ(args, (std::vector<std::string>{"/GameID:Varneth", "/LauncherID:QVLauncher", "/CompanyID:0",
                                                      pages[i].second, "/SessKey:s e s"}));
        } else {
            EXPECT_EQ(args, (std::vector<std::string>{"/GameID:Varneth", pages[i].second, "/LauncherID:QVLauncher",
                                                      "/CompanyID:0"}));
        }
        // The launcher's own parser, on the text it rebuilds from its arguments.
        std::vector<std::string> argv{(sandbox.launcherFolder() / "QVLauncher").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        qv::launcher::LauncherCommandLine cmd;
        qv::launcher::ParseCommandLine(qv::launcher::CanonicalCommandText(argv), cmd);
        EXPECT_EQ(cmd.LUpdateAddr, kAddress);
        EXPECT_EQ(cmd.GameID, "Varneth");
        EXPECT_EQ(qv::launcher::CheckArguments(cmd).code, 0);
    }
}

// After pages that were refused: a good page starts the launcher, and its run is the only
// one recorded.
void ExpectAGoodPageIsTheOnlyRun(const BridgeSandbox& sandbox) {
    ASSERT_TRUE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, sandbox.optionsFor(kAddress).c_str()));
    ASSERT_TRUE(sandbox.waitForRuns(1));
    EXPECT_EQ(sandbox.runs().size(), 1u);
}

TEST_P(StartLauncher, RefusesEverythingButOneSignedAddressAndStartsNothing) {
    BridgeSandbox sandbox(GetParam());
    sandbox.installLauncher();
    const std::string good = plugintest::SignAddress(sandbox.keyA(), kAddress);
    const std::string other = plugintest::SignAddress(sandbox.keyA(), "other.example.test");
    std::string flipped = good;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    const plugintest::KeyPair stranger = plugintest::MakeKeyPair(sandbox.dir(), "stranger", 2048);
    const std::string tooLong = plugintest::PageWithAddress(good, " /X:\"" + std::string(2048, 'x') + "\"");
    const std::vector<plugintest::RefusedPage> cases{
        {"flipped bit", BridgeSandbox::kOrigin, plugintest::PageWithAddress(flipped), kBadParameter},
        {"second option, slash form", BridgeSandbox::kOrigin,
         plugintest::PageWithAddress(good, " /LUpdateAddr:\"evil.example.test\""), kBadParameter},
        {"second option, hyphen form", BridgeSandbox::kOrigin,
         plugintest::PageWithAddress(good, " -LUpdateAddr:\"evil.example.test\""), kBadParameter},
        {"second option, other case, first", BridgeSandbox::kOrigin,
         "/lupdateADDR:\"evil.example.test\" " + plugintest::PageWithAddress(good), kBadParameter},
        {"two signed options", BridgeSandbox::kOrigin,
         plugintest::PageWithAddress(good, " /LUpdateAddr:\"" + other + "\""), kBadParameter},
        {"trailing bytes", BridgeSandbox::kOrigin, plugintest::PageWithAddress(good + "AAAA"), kBadParameter},
        {"a byte short", BridgeSandbox::kOrigin, plugintest::PageWithAddress(good.substr(4)), kBadParameter},
        {"signed by another key", BridgeSandbox::kOrigin,
         plugintest::PageWithAddress(plugintest::SignAddress(stranger, kAddress)), kBadParameter},
        {"signed text is no address", BridgeSandbox::kOrigin,
         plugintest::PageWithAddress(plugintest::SignAddress(sandbox.keyA(), "a\" /GameID:\"x")), kBadParameter},
        {"unsigned plain address", BridgeSandbox::kOrigin, plugintest::PageWithAddress(kAddress), kBadParameter},
        {"empty value", BridgeSandbox::kOrigin, plugintest::PageWithAddress(""), kBadParameter},
        {"no address option", BridgeSandbox::kOrigin, plugintest::kPageBase, kBadParameter},
        {"address option without a slash", BridgeSandbox::kOrigin,
         plugintest::kPageBase + std::string("LUpdateAddr:\"") + good + "\"", kBadParameter},
        {"too long", BridgeSandbox::kOrigin, tooLong, kBadParameter},
        {"empty", BridgeSandbox::kOrigin, "", kBadParameter},
        {"foreign origin", "https://evil.example.test", sandbox.optionsFor(kAddress), kOriginRefused},
        {"origin missing", "", sandbox.optionsFor(kAddress), kOriginRefused},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(WebBridge::RunLauncher(c.origin, c.options.c_str())) << c.what;
        EXPECT_EQ(GetLastBridgeError(), c.code) << c.what;
    }
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, nullptr));
    EXPECT_EQ(GetLastBridgeError(), kBadParameter);
    // Without key A nothing opens.
    sandbox.deleteSetting(std::string(kAddressKeyValue));
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, sandbox.optionsFor(kAddress).c_str()));
    EXPECT_EQ(GetLastBridgeError(), kBadParameter);
    sandbox.setSetting(std::string(kAddressKeyValue), "not a key");
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, sandbox.optionsFor(kAddress).c_str()));

    // One good start afterwards: it is the only run recorded.
    sandbox.setSetting(std::string(kAddressKeyValue), plugintest::OneLine(sandbox.keyA().publicPem));
    ExpectAGoodPageIsTheOnlyRun(sandbox);
}

// Escaped quotes put a second address into another option's value; whatever the launcher
// rebuilds from its arguments, it must read the signed address and nothing else.
TEST(StartLauncherQuotes, AddressSmuggledInAnotherValueNeverReachesTheLauncher) {
    BridgeSandbox sandbox;
    sandbox.installLauncher();
    const std::string page = "\"/GameID:a\\\" /LUpdateAddr:\\\"evil.example.test\" /LauncherID:\"QVLauncher\" /LUpdateAddr:\"" +
                             plugintest::SignAddress(sandbox.keyA(), kAddress) + "\"";
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, page.c_str()));
    EXPECT_EQ(GetLastBridgeError(), kBadParameter);
    ExpectAGoodPageIsTheOnlyRun(sandbox);
}

// Only "/Name:value" options with plain option names reach the launcher: what a toolkit would
// read from the launcher's arguments, bare words and other forms are dropped.
TEST(StartLauncherTokens, OnlyNamedSlashOptionsReachTheLauncher) {
    BridgeSandbox sandbox;
    sandbox.installLauncher();
    const std::string page = "--display=:99 /GameID:\"Varneth\" --gtk-module=/tmp/evil.so bare -Foo:\"x\" "
                             "/Bad-Name:\"y\" /NoValue /Extra_1:\"z\" /LUpdateAddr:\"" +
                             plugintest::SignAddress(sandbox.keyA(), kAddress) + "\" --sync";
    ASSERT_TRUE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, page.c_str())) << GetLastBridgeError();
    ASSERT_TRUE(sandbox.waitForRuns(1));
    const auto run = sandbox.runs()[0];
    EXPECT_EQ(std::vector<std::string>(run.begin() + 1, run.end()),
              (std::vector<std::string>{"/GameID:Varneth", "/Extra_1:z", "/LUpdateAddr:" + std::string(kAddress)}));
}

// Keys shorter than 2048 bits are refused: nothing opens with key A, nothing is encrypted
// with key B, and the administrator is told why.
TEST(KeySizes, ShortKeysAreRefused) {
    BridgeSandbox sandbox;
    sandbox.installLauncher();
    for (const int bits : {512, 1024}) {
        const plugintest::KeyPair shortA = plugintest::MakeKeyPair(sandbox.dir(), "short-a", bits);
        const plugintest::KeyPair shortB = plugintest::MakeKeyPair(sandbox.dir(), "short-b", bits);
        sandbox.setSetting(std::string(kAddressKeyValue), plugintest::OneLine(shortA.publicPem));
        sandbox.setSetting(std::string(kMachineIdKeyValue), plugintest::OneLine(shortB.publicPem));
        const std::string options = "/GameID:\"Varneth\" /LUpdateAddr:\"" + plugintest::SignAddress(shortA, kAddress) + "\"";
        EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str())) << bits;
        EXPECT_EQ(GetLastBridgeError(), kBadParameter) << bits;
        char key[kUniqueKeyBufferBytes];
        EXPECT_FALSE(WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, key, sizeof key)) << bits;
        EXPECT_EQ(GetLastBridgeError(), kEncryptFailed) << bits;
        EXPECT_EQ(DescribeKeySetting(kAddressKeyValue),
                  "AddressKey: an RSA key of " + std::to_string(bits) + " bits is refused: keys of 2048 to 8192 bits are used");
        EXPECT_EQ(DescribeKeySetting(kMachineIdKeyValue).rfind("MachineIdKey: an RSA key of ", 0), 0u);
    }
    sandbox.setSetting(std::string(kAddressKeyValue), plugintest::OneLine(sandbox.keyA().publicPem));
    EXPECT_EQ(DescribeKeySetting(kAddressKeyValue), "");
    sandbox.deleteSetting(std::string(kAddressKeyValue));
    EXPECT_EQ(DescribeKeySetting(kAddressKeyValue), "AddressKey: not set in the machine hive /etc/qv/registry-hklm.ini");
    EXPECT_TRUE(sandbox.runs().empty());
}

INSTANTIATE_TEST_SUITE_P(KeySizes, StartLauncher, ::testing::Values(0, 3072));

TEST(StartLauncherFailures, CodesFollowWhatIsMissing) {
    BridgeSandbox sandbox;
    const std::string options = sandbox.optionsFor(kAddress);
    std::string version;
    // Nothing installed: failure with code 0.
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str()));
    EXPECT_EQ(GetLastBridgeError(), 0u);
    EXPECT_FALSE(WebBridge::CheckLauncherInstalled(BridgeSandbox::kOrigin, &version, kTextBufferUnits));
    EXPECT_EQ(GetLastBridgeError(), 0u);

    sandbox.installLauncher("3.0.4.7");
    ASSERT_TRUE(WebBridge::CheckLauncherInstalled(BridgeSandbox::kOrigin, &version, kTextBufferUnits));
    EXPECT_EQ(version, "3.0.4.7");
    EXPECT_FALSE(WebBridge::CheckLauncherInstalled(BridgeSandbox::kOrigin, nullptr, kTextBufferUnits));
    EXPECT_EQ(GetLastBridgeError(), kNoOutputBuffer);

    const auto program = sandbox.launcherFolder() / "QVLauncher";
    std::filesystem::permissions(program, std::filesystem::perms::owner_read);
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str()));
    EXPECT_EQ(GetLastBridgeError(), kLaunchAccessDenied);

    std::filesystem::remove(program);
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str()));
    EXPECT_EQ(GetLastBridgeError(), kLaunchFileNotFound);
    EXPECT_FALSE(WebBridge::CheckLauncherInstalled(BridgeSandbox::kOrigin, &version, kTextBufferUnits));
    EXPECT_EQ(GetLastBridgeError(), 0u) << "program missing: not installed";

    sandbox.setHklm(std::string(kLauncherRegistryKey), "BaseDir", (sandbox.dir() / "gone").string());
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str()));
    EXPECT_EQ(GetLastBridgeError(), kLaunchPathNotFound);

    sandbox.installLauncher("");
    EXPECT_FALSE(WebBridge::CheckLauncherInstalled(BridgeSandbox::kOrigin, &version, kTextBufferUnits));
    EXPECT_EQ(GetLastBridgeError(), 0u) << "empty version: not installed";
    EXPECT_TRUE(sandbox.runs().empty());
}

// ---- GetUniqueKey and GetMacAddr --------------------------------------------------------------

class UniqueKey : public ::testing::TestWithParam<int> {};

TEST_P(UniqueKey, DiffersEveryTimeAndOpensToTheSameDigest) {
    BridgeSandbox sandbox(GetParam());
    char first[kUniqueKeyBufferBytes] = {}, second[kUniqueKeyBufferBytes] = {};
    ASSERT_TRUE(WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, first, sizeof first)) << GetLastBridgeError();
    EXPECT_EQ(GetLastBridgeError(), 0u);
    ASSERT_TRUE(WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, second, sizeof second));
    EXPECT_EQ(std::strlen(first), static_cast<std::size_t>((GetParam() ? GetParam() : 2048) / 4))
        << "two hex digits per key byte";
    EXPECT_EQ(std::string(first).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_STRNE(first, second) << "random padding";
    const std::string a = plugintest::DecryptMachineKey(sandbox.keyB(), first);
    const std::string b = plugintest::DecryptMachineKey(sandbox.keyB(), second);
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a, b);

    // The same digest from python3's hashlib over this machine's MAC text and disk serial.
    char mac[13];
    ASSERT_EQ(PCInfo().GetMacAddress(mac, sizeof mac), 0);
    const auto serial = DiskSerial(MachineSources{}).Read();
    std::string block(mac, 12);
    block.append(4, '\0');
    for (std::size_t i = 0; serial && i < serial->size() && i < 16; ++i) {
        block[i] = static_cast<char>(static_cast<unsigned char>(block[i]) + static_cast<unsigned char>((*serial)[i]));
    }
    const auto py = qvtest::runCommand({"/usr/bin/python3", "-c",
                                        "import hashlib,sys; d=sys.stdin.buffer.read(); "
                                        "sys.stdout.write(hashlib.md5(d + sys.argv[1].encode()).hexdigest())",
                                        BridgeSandbox::kSalt},
                                       block);
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::string hex;
    for (unsigned char c : a) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    EXPECT_EQ(hex, py.out);
}

INSTANTIATE_TEST_SUITE_P(KeySizes, UniqueKey, ::testing::Values(0, 3072));

TEST(UniqueKeyFailures, MissingSettingsFailClosed) {
    BridgeSandbox sandbox;
    char out[kUniqueKeyBufferBytes];
    struct Case {
        const char* what;
        std::function<void()> change;
        std::uint32_t code;
    };
    const std::vector<Case> cases{
        {"no output", [] {}, kNoOutputBuffer},
        {"key too long for the output", [] {}, kKeyTextTooLong},
        {"key B missing", [&] { sandbox.deleteSetting(std::string(kMachineIdKeyValue)); }, kEncryptFailed},
        {"key B not a key", [&] { sandbox.setSetting(std::string(kMachineIdKeyValue), "-----BEGIN PUBLIC KEY----- AAAA"); },
         kEncryptFailed},
        {"salt of 32 characters",
         [&] { sandbox.setSetting(std::string(kMachineIdSaltValue), std::string(BridgeSandbox::kSalt).substr(0, 32)); },
         kNoMachineId},
        {"salt of 34 characters",
         [&] { sandbox.setSetting(std::string(kMachineIdSaltValue), std::string(BridgeSandbox::kSalt) + "x"); },
         kNoMachineId},
        {"salt missing", [&] { sandbox.deleteSetting(std::string(kMachineIdSaltValue)); }, kNoMachineId},
    };
    for (const auto& c : cases) {
        c.change();
        const bool ok = c.code == kNoOutputBuffer ? WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, nullptr, 0)
                        : c.code == kKeyTextTooLong ? WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, out, 128)
                                                    : WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, out, sizeof out);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(GetLastBridgeError(), c.code) << c.what;
    }
}

TEST(MacText, ThroughTheBridge) {
    BridgeSandbox sandbox;
    char out[kMacBufferBytes];
    char direct[13];
    ASSERT_TRUE(WebBridge::GetMacAddrText(BridgeSandbox::kOrigin, out, sizeof out));
    ASSERT_EQ(PCInfo().GetMacAddress(direct, sizeof direct), 0);
    EXPECT_STREQ(out, direct);
    EXPECT_FALSE(WebBridge::GetMacAddrText(BridgeSandbox::kOrigin, out, 0));
    EXPECT_EQ(GetLastBridgeError(), kNoOutputBuffer);
    EXPECT_FALSE(WebBridge::GetMacAddrText("https://evil.example.test", out, sizeof out));
    EXPECT_EQ(GetLastBridgeError(), kOriginRefused);
    ASSERT_TRUE(WebBridge::GetMacAddrText(BridgeSandbox::kOrigin, out, sizeof out));
    EXPECT_EQ(GetLastBridgeError(), 0u) << "a success clears the code";
}

// ---- IsGameInstalled and the origin allow-list ----------------------------------------------

TEST(GameInstalled, LooksUpPlainNamesOnly) {
    BridgeSandbox sandbox;
    sandbox.setHklm("HKLM\\Software\\zelmar\\Varneth", "BaseDir", "/opt/games/varneth");
    sandbox.setHklm("HKLM\\Software\\zelmar\\varneth2", "BaseDir", "/opt/games/lower");
    sandbox.setHklm("HKLM\\SOFTWARE\\Quelvar\\V2Client", "workingdir", "/opt/games/v2 client");
    sandbox.setHklm("HKLM\\Software\\zelmar\\Long", "BaseDir", "/" + std::string(600, 'x'));
    sandbox.setHklm("HKLM\\Software\\Secret", "BaseDir", "/secret");
    struct Case {
        const char* id;
        bool found;
        std::string folder;
    };
    const std::array<Case, 10> cases{{
        {"Varneth", true, "/opt/games/varneth"},
        {"VARNETH", true, "/opt/games/varneth"},          // key names ignore case
        {"Varneth2", true, "/opt/games/v2 client"},       // the second game's own key
        {"varneth2", true, "/opt/games/lower"},           // compared with case: an ordinary id
        {"Missing", false, ""},
        {"Long", false, ""},                              // value above the 1024-byte limit
        {"..\\Secret", false, ""},
        {"Varneth\\..\\..\\Secret", false, ""},
        {"", false, ""},
        {nullptr, false, ""},
    }};
    for (const auto& c : cases) {
        std::string folder = "unchanged";
        EXPECT_EQ(WebBridge::CheckGameInstalled(BridgeSandbox::kOrigin, c.id, &folder, kTextBufferUnits), c.found)
            << (c.id ? c.id : "(null)");
        if (c.found) {
            EXPECT_EQ(folder, c.folder);
        }
        EXPECT_EQ(GetLastBridgeError(), 0u) << (c.id ? c.id : "(null)");
    }
    std::string folder;
    // Output cut between characters: "/opt/games/varneth" in 6 units is "/opt/".
    ASSERT_TRUE(WebBridge::CheckGameInstalled(BridgeSandbox::kOrigin, "Varneth", &folder, 6));
    EXPECT_EQ(folder, "/opt/");
    sandbox.setHklm("HKLM\\Software\\zelmar\\Wide", "BaseDir", "/g\xF0\x9F\x98\x80");
    ASSERT_TRUE(WebBridge::CheckGameInstalled(BridgeSandbox::kOrigin, "Wide", &folder, 4));
    EXPECT_EQ(folder, "/g") << "a character of two units is not split";
    EXPECT_FALSE(WebBridge::CheckGameInstalled(BridgeSandbox::kOrigin, "Varneth", nullptr, kTextBufferUnits));
    EXPECT_EQ(GetLastBridgeError(), kNoOutputBuffer);
}

TEST(OriginAllowList, ExactOriginsOnly) {
    BridgeSandbox sandbox;
    sandbox.setSetting(std::string(kAllowedOriginsValue), "https://games.example.test, http://127.0.0.1:8080/ ;null");
    struct Case {
        const char* origin;
        bool allowed;
    };
    const std::array<Case, 10> cases{{
        {"https://games.example.test", true},
        {"HTTPS://Games.Example.Test/", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8081", false},
        {"http://games.example.test", false},
        {"https://games.example.test.evil.test", false},
        {"https://evil.test/https://games.example.test", false},
        {"null", false},
        {"", false},
        {"games.example.test", false},
    }};
    for (const auto& c : cases) EXPECT_EQ(IsOriginAllowed(c.origin), c.allowed) << c.origin;
    // A machine hive that others may write is not read at all: nothing is allowed.
    const auto hklm = sandbox.dir() / "registry-hklm.ini";
    std::filesystem::permissions(hklm, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_FALSE(IsOriginAllowed("https://games.example.test"));
    std::filesystem::permissions(hklm, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    EXPECT_TRUE(IsOriginAllowed("https://games.example.test"));
    sandbox.setSetting(std::string(kAllowedOriginsValue), " ");
    EXPECT_FALSE(IsOriginAllowed("https://games.example.test")) << "an empty list allows none";
    sandbox.deleteSetting(std::string(kAllowedOriginsValue));
    EXPECT_FALSE(IsOriginAllowed("https://games.example.test"));
}

}  // namespace

namespace {

// A default install carries no keys: every start and every machine key is refused until an
// administrator sets the pages' server's keys, even for an allowed page.
TEST(InstallerDefaults, NoKeysShippedSoEveryStartFailsUntilKeysAreSet) {
    BridgeSandbox sandbox;
    const std::filesystem::path source = QV_SOURCE_DIR;
    const auto hklm = sandbox.machineHive();
    std::filesystem::remove(hklm);
    sandbox.installLauncher();
    const auto script = (source / "plugin/install/install-webbridge-settings.sh").string();
    auto r = qvtest::runCommand({"sh", script, hklm.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("AddressKey"), std::string::npos) << "the installer says keys must be set: " << r.out;
    r = qvtest::runCommand({"sh", script, hklm.string()});
    EXPECT_NE(r.out.find("kept"), std::string::npos) << "a second run keeps what is there";
    EXPECT_EQ(qvtest::readFile(hklm).find("BEGIN PUBLIC KEY"), std::string::npos) << "no key in the defaults";

    char key[kUniqueKeyBufferBytes];
    EXPECT_FALSE(WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, key, sizeof key));
    EXPECT_EQ(GetLastBridgeError(), kOriginRefused) << "the default allow-list is empty";

    sandbox.setSetting(std::string(kAllowedOriginsValue), BridgeSandbox::kOrigin);
    const plugintest::KeyPair keyA = plugintest::FixtureKeyA();
    const plugintest::KeyPair keyB = plugintest::FixtureKeyB();
    const std::string options = "/GameID:\"Varneth\" /LUpdateAddr:\"" + plugintest::SignAddress(keyA, kAddress) + "\"";
    EXPECT_FALSE(WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, key, sizeof key));
    EXPECT_EQ(GetLastBridgeError(), kEncryptFailed);
    EXPECT_FALSE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str()));
    EXPECT_EQ(GetLastBridgeError(), kBadParameter);
    EXPECT_TRUE(sandbox.runs().empty());

    // The administrator sets the keys: both work.
    sandbox.setSetting(std::string(kAddressKeyValue), plugintest::OneLine(keyA.publicPem));
    sandbox.setSetting(std::string(kMachineIdKeyValue), plugintest::OneLine(keyB.publicPem));
    ASSERT_TRUE(WebBridge::GetUniqueKeyText(BridgeSandbox::kOrigin, key, sizeof key)) << GetLastBridgeError();
    EXPECT_EQ(plugintest::DecryptMachineKey(keyB, key).size(), 16u);
    ASSERT_TRUE(WebBridge::RunLauncher(BridgeSandbox::kOrigin, options.c_str())) << GetLastBridgeError();
    ASSERT_TRUE(sandbox.waitForRuns(1));
    EXPECT_EQ(sandbox.runs()[0].back(), "/LUpdateAddr:" + std::string(kAddress));
}

}  // namespace

namespace {

qvtest::CommandResult Qvbridge(const std::vector<std::string>& args) {
    std::vector<std::string> argv{plugintest::TestBuildPath("qvbridge-testhive").string(), "--origin",
                                  BridgeSandbox::kOrigin};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::runCommand(argv);
}

// The command-line tool over the same core: results on standard output, codes on standard error.
TEST(QvbridgeTool, MacKeyInstalledAndStart) {
    BridgeSandbox sandbox;
    sandbox.installLauncher();
    sandbox.setHklm("HKLM\\Software\\zelmar\\Varneth", "BaseDir", "/opt/games/varneth");

    auto r = Qvbridge({"mac"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, plugintest::ExpectedMacFromSysfs() + "\n");
    EXPECT_EQ(r.err, "error 0\n");

    const auto first = Qvbridge({"key"});
    const auto second = Qvbridge({"key"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(first.out.size(), 513u);
    EXPECT_NE(first.out, second.out);
    const std::string digest = plugintest::DecryptMachineKey(sandbox.keyB(), first.out.substr(0, 512));
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest, plugintest::DecryptMachineKey(sandbox.keyB(), second.out.substr(0, 512)));

    r = Qvbridge({"installed", "Varneth"});
    EXPECT_EQ(r.out, "/opt/games/varneth\n");
    r = Qvbridge({"installed", "Missing"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error 0\n");

    r = Qvbridge({"start", sandbox.optionsFor(kAddress) + " /LUpdateAddr:\"again.example.test\""});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error 7\n");
    r = Qvbridge({"start", sandbox.optionsFor(kAddress)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(sandbox.waitForRuns(1));
    EXPECT_EQ(sandbox.runs().size(), 1u);
    EXPECT_EQ(sandbox.runs()[0][4], "/LUpdateAddr:" + std::string(kAddress));
    EXPECT_EQ(Qvbridge({"frobnicate"}).exitCode, 2);
}

}  // namespace
