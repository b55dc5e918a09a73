#include "p2p/upnp_port_mapper.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace qv {

namespace {

constexpr const char* kProtocol = "TCP";

// ARPHRD_ETHER in /sys/class/net/<name>/type; wireless interfaces report it too and are
// told apart by their "wireless" or "phy80211" entry.
NetworkAdapter::Kind KindOf(const std::string& name)
{
    const std::string base = "/sys/class/net/" + name;
    std::ifstream typeFile(base + "/type");
    int type = -1;
    if (!(typeFile >> type) || type != 1) return NetworkAdapter::kOther;
    std::error_code error;
    if (std::filesystem::exists(base + "/wireless", error) ||
        std::filesystem::exists(base + "/phy80211", error)) {
        return NetworkAdapter::kWireless;
    }
    return NetworkAdapter::kEthernet;
}

// Interfaces a default route leaves through (destination 0 in /proc/net/route).
std::set<std::string> GatewayInterfaces()
{
    std::set<std::string> out;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the column names
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination;
        if (fields >> name >> destination && destination == "00000000") out.insert(name);
    }
    return out;
}

std::string PortText(std::uint16_t port)
{
    return std::to_string(port);
}

}  // namespace

int ListNetworkAdapters(std::vector<NetworkAdapter>* out)
{
    if (!out) return 1;
    out->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 4;
    int result = 0;
    try {
        std::set<std::string> gateways = GatewayInterfaces();
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) {
                continue;
            }
            char text[NI_MAXHOST];
            if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), text, sizeof(text), nullptr,
                              0, NI_NUMERICHOST) != 0) {
                result = 4;
                break;
            }
            NetworkAdapter adapter;
            adapter.name = entry->ifa_name;
            adapter.kind = (entry->ifa_flags & IFF_LOOPBACK) ? NetworkAdapter::kOther
                                                             : KindOf(adapter.name);
            adapter.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
            adapter.hasGateway = gateways.count(adapter.name) != 0;
            adapter.address = text;
            out->push_back(std::move(adapter));
        }
    } catch (const std::bad_alloc&) {
        result = 2;
    }
    ::freeifaddrs(list);
    if (result != 0) out->clear();
    return result;
}

bool ChooseLocalIPv4(const std::vector<NetworkAdapter>& adapters, std::string* address)
{
    for (NetworkAdapter::Kind kind : {NetworkAdapter::kEthernet, NetworkAdapter::kWireless}) {
        for (const NetworkAdapter& adapter : adapters) {
            if (adapter.kind == kind && adapter.up && adapter.hasGateway) {
                *address = adapter.address;
                return true;
            }
        }
    }
    return false;
}

int GetLocalIPv4(std::string* text, bool* found)
{
    if (!text || !found) return 1;
    *found = false;
    std::vector<NetworkAdapter> adapters;
    int result = ListNetworkAdapters(&adapters);
    if (result != 0) return result;
    try {
        *found = ChooseLocalIPv4(adapters, text);
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

struct UpnpPortMapper::Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[64] = {};
};

UpnpPortMapper::UpnpPortMapper(const UpnpMapperConfig& config) : m_config(config) {}

UpnpPortMapper::~UpnpPortMapper()
{
    if (m_gateway) {
        FreeUPNPUrls(&m_gateway->urls);
        delete m_gateway;
    }
}

int UpnpPortMapper::Create(const UpnpMapperConfig& config, UpnpPortMapper** out)
{
    if (!out) return 1;
    *out = nullptr;
    if (config.description.empty()) return 1;
    UpnpPortMapper* mapper = nullptr;
    try {
        mapper = new UpnpPortMapper(config);
    } catch (const std::bad_alloc&) {
        return 2;
    }
    int result = mapper->Open();
    if (result != 0) {
        delete mapper;
        return result;
    }
    *out = mapper;
    return 0;
}

void UpnpPortMapper::Destroy(UpnpPortMapper* mapper)
{
    delete mapper;
}

int UpnpPortMapper::Open()
{
    auto* gateway = new (std::nothrow) Gateway();
    if (!gateway) return 2;
    int found = 0;
    if (!m_config.gatewayUrl.empty()) {
        found = UPNP_GetIGDFromUrl(m_config.gatewayUrl.c_str(), &gateway->urls, &gateway->data,
                                   gateway->lanAddress, sizeof(gateway->lanAddress));
    } else {
        int error = 0;
        UPNPDev* devices = upnpDiscover(m_config.discoveryMs, nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (devices) {
            // 1: a connected gateway; 2: a gateway whose outside link is down, which still
            // keeps mappings. 3 is some other device.
            int valid = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data,
                                         gateway->lanAddress, sizeof(gateway->lanAddress));
            found = valid == 1 || valid == 2;
            if (valid != 0 && !found) FreeUPNPUrls(&gateway->urls);
            freeUPNPDevlist(devices);
        }
    }
    if (found && (!gateway->urls.controlURL || gateway->data.first.servicetype[0] == '\0')) {
        FreeUPNPUrls(&gateway->urls);
        found = 0;
    }
    if (!found) {
        delete gateway;
        return 5;
    }
    m_gateway = gateway;
    return 0;
}

int UpnpPortMapper::AddMapping(std::uint16_t externalPort, std::uint16_t internalPort)
{
    if (externalPort == 0 || internalPort == 0) return 1;
    if (!m_gateway) return 5;

    std::string local;
    bool found = false;
    int result = m_config.localAddress ? m_config.localAddress(&local, &found)
                                       : GetLocalIPv4(&local, &found);
    if (result != 0) return result;
    if (!found || local.empty()) return 5;

    const char* control = m_gateway->urls.controlURL;
    const char* service = m_gateway->data.first.servicetype;
    const std::string external = PortText(externalPort);
    const std::string internal = PortText(internalPort);

    char client[16] = {};
    char port[6] = {};
    char description[80] = {};
    char enabled[4] = {};
    char lease[16] = {};
    int query = UPNP_GetSpecificPortMappingEntry(control, service, external.c_str(), kProtocol,
                                                 nullptr, client, port, description, enabled,
                                                 lease);
    if (query == UPNPCOMMAND_SUCCESS) {
        if (internal != port || local != client || m_config.description != description) {
            return 6;
        }
        if (std::strcmp(enabled, "1") == 0) return 0;
        // Ours but disabled by the router: adding the same mapping again enables it.
    }
    int added = UPNP_AddPortMapping(control, service, external.c_str(), internal.c_str(),
                                    local.c_str(), m_config.description.c_str(), kProtocol,
                                    nullptr, "0");
    return added == UPNPCOMMAND_SUCCESS ? 0 : 5;
}

int UpnpPortMapper::RemoveMapping(std::uint16_t port)
{
    if (port == 0) return 1;
    if (!m_gateway) return 5;
    const std::string external = PortText(port);
    int removed = UPNP_DeletePortMapping(m_gateway->urls.controlURL,
                                         m_gateway->data.first.servicetype, external.c_str(),
                                         kProtocol, nullptr);
    return removed == UPNPCOMMAND_SUCCESS ? 0 : 5;
}

}  // namespace qv
