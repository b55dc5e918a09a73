// qvbridge: runs the web-bridge core's methods from the command line, as a page would call
// them through the plug-in, for demos and checks.
//
//   qvbridge [--origin ORIGIN] installed GAME     the game's install folder
//   qvbridge [--origin ORIGIN] start 'OPTIONS'    starts the launcher with the page's options
//   qvbridge [--origin ORIGIN] mac                the MAC text
//   qvbridge [--origin ORIGIN] key                a machine key (new random padding each time)
//
// The result goes to standard output, "error N" (the code GetError would give) to standard
// error (with the reason when a key setting is refused). Exit status 0 on success, 1 on
// failure, 2 for a usage error. The origin must be in the plug-in's allow-list like any
// page's; the default is the loopback page origin. Like the plug-in, it reads only the
// root-owned machine hive; the tests' and the demo's build (test-plugins/qvbridge-testhive)
// reads the hive named by $QV_TEST_MACHINE_HIVE.
#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/core/bridge_crypto.h"
#include "plugin/core/bridge_settings.h"
#include "plugin/core/web_bridge.h"

namespace {

using qv::plugin::WebBridge;

int Usage() {
    std::fprintf(stderr,
                 "usage: qvbridge [--origin ORIGIN] installed GAME | start 'OPTIONS' | mac | key\n"
                 "       (default origin http://127.0.0.1)\n");
    return 2;
}

int Finish(bool ok, const std::string& result) {
    if (ok && !result.empty()) std::printf("%s\n", result.c_str());
    const std::uint32_t code = qv::plugin::GetLastBridgeError();
    std::fprintf(stderr, "error %u\n", code);
    // A refused start or machine key may come from a key the core does not take: say which.
    const char* setting = code == qv::plugin::kBadParameter    ? qv::plugin::kAddressKeyValue.data()
                          : code == qv::plugin::kEncryptFailed ? qv::plugin::kMachineIdKeyValue.data()
                                                               : nullptr;
    if (setting) {
        const std::string why = qv::plugin::DescribeKeySetting(setting);
        if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string origin = "http://127.0.0.1";
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--origin") == 0) {
        origin = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return Usage();
    const std::string command = argv[i];
    const int rest = argc - i - 1;
    if (command == "installed" && rest == 1) {
        std::string folder;
        const bool ok =
            WebBridge::CheckGameInstalled(origin, argv[i + 1], &folder, qv::plugin::kTextBufferUnits);
        return Finish(ok, folder);
    }
    if (command == "start" && rest == 1) {
        return Finish(WebBridge::RunLauncher(origin, argv[i + 1]), "");
    }
    if (command == "mac" && rest == 0) {
        char text[qv::plugin::kMacBufferBytes] = {};
        const bool ok = WebBridge::GetMacAddrText(origin, text, sizeof text);
        return Finish(ok, text);
    }
    if (command == "key" && rest == 0) {
        char text[qv::plugin::kUniqueKeyBufferBytes] = {};
        const bool ok = WebBridge::GetUniqueKeyText(origin, text, sizeof text);
        return Finish(ok, text);
    }
    return Usage();
}
