// Linked only into the tests and into the test builds of the plug-in libraries and qvbridge:
// hands the core the machine hive named by $QV_TEST_MACHINE_HIVE, owned by whoever runs the
// test (read on every call, so each test may name its own). Without it the core keeps its
// fixed place. The shipped libraries and programs do not contain this file.
#include <unistd.h>

#include <cstdlib>

#include "plugin/core/bridge_settings.h"

namespace {

qv::plugin::MachineHive FromTestEnvironment() {
    qv::plugin::MachineHive hive;
    if (const char* path = std::getenv("QV_TEST_MACHINE_HIVE"); path && *path) {
        hive.path = path;
        hive.owner = ::geteuid();
    }
    return hive;
}

[[maybe_unused]] const bool g_installed = (qv::plugin::SetMachineHiveSourceForTests(&FromTestEnvironment), true);

}  // namespace
