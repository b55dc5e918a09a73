// A page's option text for starting the launcher (RunLauncher): read by the launcher's own
// splitter, its one update-address option opened with key A, the other options filtered, and
// the result read once more as the launcher will read it; from an allowed page origin, with
// the front-ends' limits (no zero inside, under 2048 UTF-16 units, which the core checks). The
// hive names no launcher, so nothing is started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin/core/fuzz/bridge_hive.h"
#include "plugin/core/web_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string options(reinterpret_cast<const char*>(data), size);
    if (options.find('\0') != std::string::npos) return 0;  // the front-ends refuse it
    const qvfuzz::PrivateKey keyA = qvfuzz::TestKeyA();
    const qvfuzz::BridgeHive hive(keyA.get());
    if (!hive.ready()) std::abort();
    qv::plugin::WebBridge::RunLauncher(qvfuzz::kPageOrigin, options.c_str());
    return 0;
}
