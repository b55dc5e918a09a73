// A module loaded at run time that, like the updater library, links libqvcore.so and
// uses the generated messages. Loading it beside a program that uses them too must not
// register the description files a second time.
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"

extern "C" __attribute__((visibility("default")))
const void* usclient_plugin_request_descriptor(unsigned companyId, unsigned* bodySize) {
    ZelmarLauncherToUpdateServer::CompanyInfoReq request;
    request.set_mcompanyid(companyId);
    *bodySize = static_cast<unsigned>(request.ByteSizeLong());
    return request.GetDescriptor();
}
