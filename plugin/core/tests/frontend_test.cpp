// The two front-ends, qvgxv3.so and npqvgxv3.so, loaded by their hosts as a browser would:
// exports, registration, every scripting method, argument conversion and the signed-address
// refusals of the core, in one process and through the host programs.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sstream>

#include "platform/registry_store.h"
#include "platform/text_codec.h"
#include "plugin/activex/qvgxv_host.h"
#include "plugin/core/bridge_settings.h"
#include "plugin/core/machine_id.h"
#include "plugin/core/tests/bridge_fixture.h"
#include "plugin/core/web_bridge.h"
#include "plugin/npapi/np_host.h"

namespace {

using plugintest::BridgeSandbox;
using qv::plugin::HostValue;

constexpr const char* kAddress = "upd.example.test:27015";

HostValue Str(const std::string& text) {
    HostValue v;
    v.kind = HostValue::kString;
    v.text = text;
    return v;
}
HostValue Int(std::int32_t n) {
    HostValue v;
    v.kind = HostValue::kInt;
    v.integer = n;
    return v;
}

std::unique_ptr<qv::com::ComHost> LoadCom(const std::string& origin = BridgeSandbox::kOrigin) {
    std::string error;
    auto host = qv::com::ComHost::Load(plugintest::TestBuildPath("qvgxv3-testhive.so").string(), error);
    EXPECT_TRUE(host) << error;
    if (host) {
        EXPECT_EQ(host->CreateControl(origin), qv::com::S_OK);
    }
    return host;
}

std::unique_ptr<qv::np::NpHost> LoadNp(const std::string& origin = BridgeSandbox::kOrigin) {
    std::string error;
    auto host = qv::np::NpHost::Load(plugintest::TestBuildPath("npqvgxv3-testhive.so").string(), error);
    EXPECT_TRUE(host) << error;
    if (!host) return host;
    EXPECT_EQ(host->Start(), qv::np::NPERR_NO_ERROR);
    EXPECT_EQ(host->CreateInstance(origin), qv::np::NPERR_NO_ERROR);
    return host;
}

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    const auto r = qvtest::runCommand({"nm", "-D", "--defined-only", qvtest::binPath(library).string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string address, type, name;
    while (lines >> address >> type >> name) names.insert(name);
    return names;
}

TEST(FrontEnds, ExportOnlyTheirEntryPoints) {
    EXPECT_EQ(DefinedDynamicSymbols("qvgxv3.so"),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}));
    EXPECT_EQ(DefinedDynamicSymbols("npqvgxv3.so"),
              (std::set<std::string>{"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "NP_GetMIMEDescription",
                                     "NP_GetValue"}));
}

// ---- registration ----

TEST(ActiveXRegistration, WritesTheClassTreeAndRemovesIt) {
    BridgeSandbox sandbox;
    const std::string lib = std::filesystem::canonical(qvtest::binPath("qvgxv3.so")).string();
    const auto r = qvtest::runCommand({qvtest::binPath("qvgxv3-host").string(), "--library", lib, "register"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "register -> S_OK\n");

    const std::string cls = "HKCR\\CLSID\\{5A1E7C30-2B64-4F0D-9E21-7C3B8D4F6A12}";
    const std::string app = "{1D9F8E4A-3C27-4B61-95D0-7A6E2C4B8F13}";
    const std::string lib1 = "{8C2D4E61-7F13-4A5B-B0C9-2E6F1A3D5B74}";
    struct Value {
        std::string key, name, value;
    };
    const std::vector<Value> values{
        {"HKCR\\AppID\\" + app, "@", "qvgxv"},
        {"HKCR\\AppID\\qvgxv.DLL", "AppID", app},
        {"HKCR\\qvgxv.qvgxvCtrl.3", "@", "qvgxvCtrl Class"},
        {"HKCR\\qvgxv.qvgxvCtrl.3\\CLSID", "@", "{5A1E7C30-2B64-4F0D-9E21-7C3B8D4F6A12}"},
        {"HKCR\\qvgxv.qvgxvCtrl", "@", "qvgxvCtrl Class"},
        {"HKCR\\qvgxv.qvgxvCtrl\\CLSID", "@", "{5A1E7C30-2B64-4F0D-9E21-7C3B8D4F6A12}"},
        {"HKCR\\qvgxv.qvgxvCtrl\\CurVer", "@", "qvgxv.qvgxvCtrl.3"},
        {cls, "@", "qvgxvCtrl Class"},
        {cls, "AppID", app},
        {cls + "\\ProgID", "@", "qvgxv.qvgxvCtrl.3"},
        {cls + "\\VersionIndependentProgID", "@", "qvgxv.qvgxvCtrl"},
        {cls + "\\InprocServer32", "@", lib},
        {cls + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {cls + "\\ToolboxBitmap32", "@", lib + ", 102"},
        {cls + "\\MiscStatus", "@", "0"},
        {cls + "\\MiscStatus\\1", "@", "132497"},
        {cls + "\\TypeLib", "@", lib1},
        {cls + "\\Version", "@", "1.0"},
        {"HKCR\\TypeLib\\" + lib1 + "\\1.0", "@", "qvgxv 1.0 Type Library"},
    };
    qv::RegistryStore store;
    EXPECT_NE(store.FilePathFor("HKCR\\CLSID"), store.FilePathFor("HKLM\\Software")) << "HKCR has a hive of its own";
    for (const auto& v : values) {
        std::string got;
        EXPECT_EQ(store.GetString(v.key, v.name, got), qv::RegistryError::Ok) << v.key << " " << v.name;
        EXPECT_EQ(got, v.value) << v.key << " " << v.name;
    }
    EXPECT_TRUE(store.KeyExists(cls + "\\Programmable"));
    EXPECT_TRUE(store.KeyExists(cls + "\\Control"));

    const auto u = qvtest::runCommand({qvtest::binPath("qvgxv3-host").string(), "--library", lib, "unregister"});
    EXPECT_EQ(u.out, "unregister -> S_OK\n");
    for (const char* gone : {"HKCR\\CLSID\\{5A1E7C30-2B64-4F0D-9E21-7C3B8D4F6A12}", "HKCR\\qvgxv.qvgxvCtrl",
                             "HKCR\\qvgxv.qvgxvCtrl.3", "HKCR\\AppID\\qvgxv.DLL"}) {
        EXPECT_FALSE(store.KeyExists(gone)) << gone;
    }
    EXPECT_FALSE(store.KeyExists("HKCR\\AppID\\" + app));
    EXPECT_FALSE(store.KeyExists("HKCR\\TypeLib\\" + lib1));
    EXPECT_TRUE(store.KeyExists("HKCR\\CLSID")) << "the parents stay";
    EXPECT_TRUE(store.KeyExists("HKCR\\AppID"));
}

// ---- every method through both host programs ----

struct HostRun {
    std::vector<std::string> lines;
};

// The host program with the test build of its library (the sandbox's hive).
HostRun RunHost(const std::string& program, const std::string& origin, const std::vector<std::string>& words) {
    const std::string library = program == "qvgxv3-host" ? "qvgxv3-testhive.so" : "npqvgxv3-testhive.so";
    std::vector<std::string> argv{qvtest::binPath(program).string(), "--library",
                                  plugintest::TestBuildPath(library).string(), "--origin", origin};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = qvtest::runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.err;
    HostRun run;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// A machine-key salt of another length than 33 characters makes no machine key: the page
// gets the no-machine-id error (9) from both front-ends.
TEST(HostPrograms, ASaltOfTheWrongLengthMakesNoMachineKey) {
    BridgeSandbox sandbox;
    sandbox.setSetting(std::string(qv::plugin::kMachineIdSaltValue), std::string(BridgeSandbox::kSalt).substr(0, 32));
    const auto ax = RunHost("qvgxv3-host", BridgeSandbox::kOrigin, {"call", "GetUniqueKey"});
    const auto np = RunHost("npqvgxv3-host", BridgeSandbox::kOrigin, {"call", "GetUniqueKey"});
    ASSERT_EQ(ax.lines.size(), 1u);
    ASSERT_EQ(np.lines.size(), 1u);
    EXPECT_EQ(ax.lines[0], "GetUniqueKey -> S_FALSE; error 9");
    EXPECT_EQ(np.lines[0], "GetUniqueKey -> \"\"; error 9");
}

TEST(HostPrograms, EveryMethodThroughBothFrontEnds) {
    BridgeSandbox sandbox;
    sandbox.installLauncher("3.0.4.7");
    sandbox.setHklm("HKLM\\Software\\zelmar\\Varneth", "BaseDir", "/opt/games/varneth");
    char mac[13];
    ASSERT_EQ(qv::plugin::PCInfo().GetMacAddress(mac, sizeof mac), 0);
    const std::string options = sandbox.optionsFor(kAddress);
    const std::vector<std::string> calls{"call", "GetUniqueKey", "call", "GetMacAddr", "call", "IsGameInstalled",
                                         "Varneth", "call", "IsLauncherInstalled", "call", "StartLauncher", options,
                                         "call", "GetError"};
    const auto ax = RunHost("qvgxv3-host", BridgeSandbox::kOrigin, calls);
    const auto np = RunHost("npqvgxv3-host", BridgeSandbox::kOrigin, calls);
    ASSERT_EQ(ax.lines.size(), 6u);
    ASSERT_EQ(np.lines.size(), 6u);
    // The machine key: 128 hex digits in quotes.
    EXPECT_TRUE(ax.lines[0].rfind("GetUniqueKey -> S_OK \"", 0) == 0 && ax.lines[0].size() > 128) << ax.lines[0];
    EXPECT_TRUE(np.lines[0].rfind("GetUniqueKey -> \"", 0) == 0 && np.lines[0].size() > 128) << np.lines[0];
    const std::string axKey = ax.lines[0].substr(ax.lines[0].find('"') + 1, 512);
    EXPECT_EQ(plugintest::DecryptMachineKey(sandbox.keyB(), axKey).size(), 16u);
    EXPECT_EQ(ax.lines[1], "GetMacAddr -> S_OK \"" + std::string(mac) + "\"; error 0");
    EXPECT_EQ(np.lines[1], "GetMacAddr -> \"" + std::string(mac) + "\"; error 0");
    EXPECT_EQ(ax.lines[2], "IsGameInstalled -> S_OK \"/opt/games/varneth\"; error 0");
    EXPECT_EQ(np.lines[2], "IsGameInstalled -> \"/opt/games/varneth\"; error 0");
    EXPECT_EQ(ax.lines[3], "IsLauncherInstalled -> S_OK \"3.0.4.7\"; error 0");
    EXPECT_EQ(np.lines[3], "IsLauncherInstalled -> \"3.0.4.7\"; error 0");
    EXPECT_EQ(ax.lines[4], "StartLauncher -> S_OK; error 0");
    EXPECT_EQ(np.lines[4], "StartLauncher -> \"\"; error 0");
    EXPECT_EQ(ax.lines[5], "GetError -> S_OK 0; error 0");
    EXPECT_EQ(np.lines[5], "GetError -> 0; error 0") << "a number, not a string";
    ASSERT_TRUE(sandbox.waitForRuns(2));
    for (const auto& run : sandbox.runs()) EXPECT_EQ(run[4], "/LUpdateAddr:" + std::string(kAddress));
}

TEST(HostPrograms, StartWithoutArgumentThenGetError) {
    BridgeSandbox sandbox;
    const auto ax = RunHost("qvgxv3-host", BridgeSandbox::kOrigin, {"call", "StartLauncher", "call", "GetError"});
    EXPECT_EQ(ax.lines, (std::vector<std::string>{"StartLauncher -> S_FALSE; error 7", "GetError -> S_OK 7; error 7"}));
    const auto np = RunHost("npqvgxv3-host", BridgeSandbox::kOrigin,
                            {"call", "StartLauncher", "call", "GetError", "call", "StartLauncher", "i:5", "call",
                             "StartLauncher", "s:", "call", "IsGameInstalled", "call", "IsGameInstalled", "null"});
    EXPECT_EQ(np.lines, (std::vector<std::string>{"StartLauncher -> \"\"; error 15", "GetError -> 15; error 15",
                                                  "StartLauncher -> \"\"; error 16", "StartLauncher -> \"\"; error 7",
                                                  "IsGameInstalled -> \"\"; error 15",
                                                  "IsGameInstalled -> \"\"; error 16"}));
}

// ---- where the trust comes from ----

// The shipped libraries and qvbridge read only the root-owned hive at its fixed place: a hive
// named by the registry store's environment switches (a world-writable one-file registry, or a
// machine hive the caller owns) holding keys, an allowed origin and a launcher starts nothing.
TEST(TrustBoundary, ShippedBuildsIgnoreHivesFromTheEnvironment) {
    BridgeSandbox sandbox;
    sandbox.installLauncher();
    ::unsetenv("QV_TEST_MACHINE_HIVE");
    const std::string hive = qvtest::readFile(sandbox.machineHive());
    const auto worldWritable = sandbox.dir() / "registry.ini";
    qvtest::writeFile(worldWritable, hive);
    std::filesystem::permissions(worldWritable, std::filesystem::perms(0666));
    const std::string options = sandbox.optionsFor(kAddress);
    struct Case {
        const char* what;
        const char* variable;
        std::string file;
    };
    const std::vector<Case> cases{
        {"world-writable one-file registry", "QV_REGISTRY_FILE", worldWritable.string()},
        {"machine hive owned by the caller", "QV_REGISTRY_HKLM", sandbox.machineHive().string()},
    };
    for (const auto& c : cases) {
        ::setenv(c.variable, c.file.c_str(), 1);
        for (const char* program : {"qvgxv3-host", "npqvgxv3-host"}) {
            const auto r = qvtest::runCommand({qvtest::binPath(program).string(), "--origin", BridgeSandbox::kOrigin,
                                               "call", "StartLauncher", options});
            EXPECT_EQ(r.exitCode, 0) << program << ": " << r.err;
            EXPECT_NE(r.out.find("; error 8"), std::string::npos) << c.what << ", " << program << ": " << r.out;
        }
        const auto r = qvtest::runCommand({qvtest::binPath("qvbridge").string(), "--origin", BridgeSandbox::kOrigin,
                                           "start", options});
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(r.err.rfind("error 8\n", 0), 0u) << c.what << ": " << r.err;
        ::unsetenv(c.variable);
    }
    // Only the test builds, handed the sandbox's hive, start the launcher; nothing ran before.
    EXPECT_TRUE(sandbox.runs().empty());
    ::setenv("QV_TEST_MACHINE_HIVE", sandbox.machineHive().c_str(), 1);
    const auto np = RunHost("npqvgxv3-host", BridgeSandbox::kOrigin, {"call", "StartLauncher", options});
    EXPECT_EQ(np.lines, std::vector<std::string>{"StartLauncher -> \"\"; error 0"});
    ASSERT_TRUE(sandbox.waitForRuns(1));
}

// ---- both libraries in one process ----

TEST(FrontEndsInOneProcess, KeepSeparateErrorCodes) {
    BridgeSandbox sandbox;
    auto ax = LoadCom();
    auto np = LoadNp();
    ASSERT_TRUE(ax && np);
    EXPECT_EQ(np->Call("StartLauncher", {}), "\"\"");
    EXPECT_EQ(np->LastError(), 15);
    EXPECT_EQ(ax->LastError(), 0u) << "GetError before any other call: 0";
    EXPECT_EQ(ax->Call("StartLauncher", {Str("/GameID:\"Varneth\"")}), "S_FALSE");
    EXPECT_EQ(ax->LastError(), 7u);
    EXPECT_EQ(np->LastError(), 15);
    EXPECT_EQ(np->Call("StartLauncher", {Int(5)}), "\"\"");
    EXPECT_EQ(np->LastError(), 16);
    EXPECT_EQ(ax->LastError(), 7u);
}

// ---- the core's refusals through both front-ends ----

TEST(FrontEndRefusals, SignedAddressRulesHold) {
    BridgeSandbox sandbox;
    sandbox.installLauncher();
    const std::string good = plugintest::SignAddress(sandbox.keyA(), kAddress);
    std::string flipped = good;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const std::vector<plugintest::RefusedPage> cases{
        {"flipped bit", BridgeSandbox::kOrigin, plugintest::PageWithAddress(flipped), 7},
        {"second option, hyphen form", BridgeSandbox::kOrigin,
         plugintest::PageWithAddress(good, " -lupdateaddr:\"evil.example.test\""), 7},
        {"trailing bytes", BridgeSandbox::kOrigin, plugintest::PageWithAddress(good + "AAAA"), 7},
        {"foreign origin", "https://evil.example.test", plugintest::PageWithAddress(good), 8},
    };
    for (const auto& c : cases) {
        auto ax = LoadCom(c.origin);
        auto np = LoadNp(c.origin);
        ASSERT_TRUE(ax && np);
        EXPECT_EQ(ax->Call("StartLauncher", {Str(c.options)}), "S_FALSE") << c.what;
        EXPECT_EQ(ax->LastError(), c.code) << c.what;
        EXPECT_EQ(np->Call("StartLauncher", {Str(c.options)}), "\"\"") << c.what;
        EXPECT_EQ(np->LastError(), static_cast<std::int32_t>(c.code)) << c.what;
    }
    // A foreign page gets nothing else either.
    auto ax = LoadCom("https://evil.example.test");
    auto np = LoadNp("https://evil.example.test");
    for (const char* method : {"GetUniqueKey", "GetMacAddr", "IsLauncherInstalled"}) {
        EXPECT_EQ(ax->Call(method, {}), "S_FALSE") << method;
        EXPECT_EQ(np->Call(method, {}), "\"\"") << method;
        EXPECT_EQ(np->LastError(), 8) << method;
    }
    // Then one good start through each: the only runs.
    auto axGood = LoadCom();
    auto npGood = LoadNp();
    EXPECT_EQ(axGood->Call("StartLauncher", {Str(plugintest::PageWithAddress(good))}), "S_OK");
    EXPECT_EQ(npGood->Call("StartLauncher", {Str(plugintest::PageWithAddress(good))}), "\"\"");
    EXPECT_EQ(npGood->LastError(), 0);
    ASSERT_TRUE(sandbox.waitForRuns(2));
    EXPECT_EQ(sandbox.runs().size(), 2u);
}

// ---- texts from the host ----

TEST(FrontEndTexts, ConvertedByLengthAndRefusedWithZeros) {
    BridgeSandbox sandbox;
    sandbox.setHklm("HKLM\\Software\\zelmar\\Varneth", "BaseDir", "/opt/games/varneth");
    auto ax = LoadCom();
    auto np = LoadNp();
    ASSERT_TRUE(ax && np);
    // A game id followed by a zero and more text is not the game id.
    EXPECT_EQ(np->Call("IsGameInstalled", {Str(std::string("Varneth\0x", 9))}), "\"\"");
    EXPECT_EQ(np->LastError(), 0);
    EXPECT_EQ(np->Call("StartLauncher", {Str(std::string("/GameID:\"a\"\0/LUpdateAddr:\"x\"", 28))}), "\"\"");
    EXPECT_EQ(np->LastError(), 7);
    EXPECT_EQ(np->Call("StartLauncher", {Str("\xC3\x28")}), "\"\"") << "invalid UTF-8";
    EXPECT_EQ(np->LastError(), 7);
    // Over-long game ids: an empty result.
    EXPECT_EQ(np->Call("IsGameInstalled", {Str(std::string(300, 'V'))}), "\"\"");
    EXPECT_EQ(np->LastError(), 0);
    EXPECT_EQ(ax->Call("IsGameInstalled", {Str(std::string(300, 'V'))}), "S_FALSE");
    EXPECT_EQ(ax->LastError(), 0u);
    EXPECT_EQ(ax->Call("IsGameInstalled", {Str("Varneth")}), "S_OK \"/opt/games/varneth\"");
    EXPECT_EQ(ax->Call("IsGameInstalled", {Int(5)}), "S_FALSE") << "a number is converted to its text";

    // BSTRs straight through the interface: the length prefix counts, not a terminator.
    qv::com::IqvgxvCtrl* control = ax->Control();
    qv::com::BSTR out = nullptr;
    const char16_t withZero[] = u"Varneth\0x";
    qv::com::BSTR id = qv::com::SysAllocStringLen(withZero, 9);
    EXPECT_EQ(control->IsGameInstalled(id, &out), qv::com::S_FALSE);
    EXPECT_EQ(out, nullptr) << "the out parameter stays untouched";
    qv::com::SysFreeString(id);
    const char16_t lone[] = {u'/', 0xD800, u'x'};
    qv::com::BSTR param = qv::com::SysAllocStringLen(lone, 3);
    EXPECT_EQ(control->StartLauncher(param), qv::com::S_FALSE);
    std::uint32_t code = 0;
    EXPECT_EQ(control->GetError(&code), qv::com::S_OK);
    EXPECT_EQ(code, 7u) << "a lone surrogate is refused";
    qv::com::SysFreeString(param);
    id = qv::com::SysAllocStringLen(u"Varneth", 7);
    ASSERT_EQ(control->IsGameInstalled(id, &out), qv::com::S_OK);
    std::string folder;
    qv::Utf16ToUtf8(std::u16string_view(out, qv::com::SysStringLen(out)), folder);
    EXPECT_EQ(folder, "/opt/games/varneth");
    qv::com::SysFreeString(out);
    qv::com::SysFreeString(id);
}

// ---- the NPAPI entry points ----

TEST(NpapiEntryPoints, TablesVersionsAndObjects) {
    BridgeSandbox sandbox;
    std::string error;
    auto host = qv::np::NpHost::Load(qvtest::binPath("npqvgxv3.so").string(), error);
    ASSERT_TRUE(host) << error;
    EXPECT_STREQ(host->GetMimeDescription()(), "application/quelvar-wendrel3:gxv:Quelvar Wendrel");
    qv::np::NPPluginFuncs small{};
    small.size = static_cast<std::uint16_t>(qv::np::kMinPluginFuncsSize - 1);
    EXPECT_EQ(host->GetEntryPoints()(&small), qv::np::NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(host->GetEntryPoints()(nullptr), qv::np::NPERR_INVALID_FUNCTABLE_ERROR);
    qv::np::NPNetscapeFuncs browser = host->BrowserFuncs();
    browser.version = 0x0100 | 27;
    EXPECT_EQ(host->Initialize()(&browser), qv::np::NPERR_INCOMPATIBLE_VERSION_ERROR);
    browser.version = 27;
    browser.size = static_cast<std::uint16_t>(qv::np::kMinNetscapeFuncsSize - 1);
    EXPECT_EQ(host->Initialize()(&browser), qv::np::NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(host->Initialize()(nullptr), qv::np::NPERR_INVALID_FUNCTABLE_ERROR);

    ASSERT_EQ(host->Start(), qv::np::NPERR_NO_ERROR);
    EXPECT_EQ(host->PluginFuncs().version, 22);
    EXPECT_EQ(host->PluginFuncs().javaClass, nullptr);
    ASSERT_EQ(host->CreateInstance(BridgeSandbox::kOrigin), qv::np::NPERR_NO_ERROR);
    auto& plugin = host->PluginFuncs();
    // The same object again, retained once more.
    qv::np::NPObject* again = nullptr;
    const std::uint32_t refs = host->Object()->referenceCount;
    ASSERT_EQ(plugin.getvalue(host->Instance(), qv::np::NPPVpluginScriptableNPObject, &again), 0);
    EXPECT_EQ(again, host->Object());
    EXPECT_EQ(host->Object()->referenceCount, refs + 1);
    host->BrowserFuncs().releaseobject(again);
    const char* name = nullptr;
    ASSERT_EQ(plugin.getvalue(host->Instance(), qv::np::NPPVpluginNameString, &name), 0);
    EXPECT_STREQ(name, "npqvgxv");
    ASSERT_EQ(plugin.getvalue(host->Instance(), qv::np::NPPVpluginDescriptionString, &name), 0);
    EXPECT_STREQ(name, "Quelvar wendrel plugin");
    EXPECT_EQ(plugin.getvalue(host->Instance(), static_cast<qv::np::NPPVariable>(99), &name), 1);
    EXPECT_EQ(plugin.getvalue(nullptr, qv::np::NPPVpluginNameString, &name), 2);
    EXPECT_EQ(plugin.writeready(host->Instance(), nullptr), 0x0FFFFFFF);
    EXPECT_EQ(plugin.write(host->Instance(), nullptr, 0, 17, nullptr), 17);
    EXPECT_EQ(plugin.newp(nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(host->Call("NoSuchMethod", {}), "no such method");
    qv::np::NPVariant result{};
    ASSERT_TRUE(host->Object()->_class->invokeDefault(host->Object(), nullptr, 0, &result));
    EXPECT_EQ(std::string(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length),
              "default method return val");
    host->BrowserFuncs().releasevariantvalue(&result);
}

// ---- the ActiveX-style control ----

TEST(ActiveXControl, SafetyOptionsLocksAndNotInstalled) {
    BridgeSandbox sandbox;
    auto host = LoadCom();
    ASSERT_TRUE(host);
    using namespace qv::com;
    EXPECT_EQ(host->CanUnloadNow(), S_FALSE) << "a control is alive";
    void* object = nullptr;
    ASSERT_EQ(host->Control()->QueryInterface(IID_IObjectSafety, &object), S_OK);
    auto* safety = static_cast<IObjectSafety*>(object);
    std::uint32_t supported = 0, enabled = 7;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA), E_FAIL);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER), E_NOINTERFACE);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IqvgxvCtrl, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER), S_OK);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IqvgxvCtrl, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    safety->Release();

    // No launcher installed: S_FALSE, and the code 0 tells "not installed".
    EXPECT_EQ(host->Call("IsLauncherInstalled", {}), "S_FALSE");
    EXPECT_EQ(host->LastError(), 0u);
    EXPECT_EQ(host->Call("isgameinstalled", {Str("Missing")}), "S_FALSE") << "names ignore case";
    EXPECT_EQ(host->Call("NoSuchMethod", {}), "DISP_E_UNKNOWNNAME");
    EXPECT_EQ(host->Call("GetMacAddr", {Str("extra")}), "DISP_E_BADPARAMCOUNT");
    void* none = nullptr;
    EXPECT_EQ(host->GetClassObject(IID_IDispatch, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    host->ReleaseControl();
    EXPECT_EQ(host->CanUnloadNow(), S_OK);
}

}  // namespace

namespace {

TEST(HostCommandLines, ArgumentsAndCommands) {
    struct Case {
        const char* word;
        bool ok;
        HostValue::Kind kind;
        std::string text;
        std::int32_t integer;
    };
    const std::array<Case, 9> cases{{
        {"/GameID:\"x\"", true, HostValue::kString, "/GameID:\"x\"", 0},
        {"s:i:5", true, HostValue::kString, "i:5", 0},
        {"s:", true, HostValue::kString, "", 0},
        {"i:-5", true, HostValue::kInt, "", -5},
        {"i:", false, HostValue::kVoid, "", 0},
        {"i:5x", false, HostValue::kVoid, "", 0},
        {"i:99999999999", false, HostValue::kVoid, "", 0},
        {"null", true, HostValue::kNull, "", 0},
        {"b:maybe", false, HostValue::kVoid, "", 0},
    }};
    for (const auto& c : cases) {
        HostValue v;
        EXPECT_EQ(qv::plugin::ParseHostValue(c.word, v), c.ok) << c.word;
        if (!c.ok) continue;
        EXPECT_EQ(v.kind, c.kind) << c.word;
        EXPECT_EQ(v.text, c.text) << c.word;
        EXPECT_EQ(v.integer, c.integer) << c.word;
    }
    const char* argv[] = {"host", "--origin", "https://a.test", "register", "call", "IsGameInstalled", "s:call",
                          "call", "GetError", "unregister"};
    qv::plugin::HostOptions options;
    std::string error;
    ASSERT_TRUE(qv::plugin::ParseHostCommandLine(10, const_cast<char**>(argv), true, options, error)) << error;
    EXPECT_EQ(options.origin, "https://a.test");
    ASSERT_EQ(options.commands.size(), 4u);
    EXPECT_EQ(options.commands[1].method, "IsGameInstalled");
    ASSERT_EQ(options.commands[1].args.size(), 1u);
    EXPECT_EQ(options.commands[1].args[0].text, "call");
    EXPECT_EQ(options.commands[3].verb, "unregister");
    // The NPAPI host has no registration.
    EXPECT_FALSE(qv::plugin::ParseHostCommandLine(10, const_cast<char**>(argv), false, options, error));
}

}  // namespace
