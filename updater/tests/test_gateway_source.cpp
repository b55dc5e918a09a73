// Linked only into the test build of the updater library (QVUpdater-testgateway.so): names
// the UPnP gateway by $QV_UPNP_GATEWAY_URL (read for each new session, so each test may
// point at its own fake gateway on loopback). Without it the session discovers as the
// shipped library does. The shipped QVUpdater.so does not contain this file.
#include <cstdlib>
#include <string>

#include "updater/phases.h"

namespace {

std::string FromTestEnvironment() {
    const char* url = std::getenv("QV_UPNP_GATEWAY_URL");
    return url != nullptr ? url : "";
}

[[maybe_unused]] const bool g_installed =
    (qv::SetUpnpGatewaySourceForTests(&FromTestEnvironment), true);

}  // namespace
