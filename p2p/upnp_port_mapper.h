// Asks the home router, over UPnP (miniupnpc), to forward the engine's listen port to this
// machine. A missing router, a router without UPnP, or a port already forwarded elsewhere
// never stops the engine: those outcomes are 5 and 6, and the session goes on without a
// mapping.
//
// A mapper lives for one operation on one thread: the session's start makes one, adds the
// mapping and destroys it; its stop makes another to remove the mapping. The mapping
// stays on the router in between.
//
// A mapping made here: protocol "TCP", external port = internal port = the listen port,
// internal client = this machine's IPv4 address, enabled, permanent, and the description
// of the deliverable (kLauncherMappingDescription or kUpdaterMappingDescription). An
// existing mapping of the port is this engine's own only when internal port, client and
// description all match. Numbers and why: docs/p2p-tracker.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

// The descriptions the two deliverables put on their mappings.
inline constexpr const char* kLauncherMappingDescription = "SetupFileDownloader";
inline constexpr const char* kUpdaterMappingDescription = "QVUpdater";

// One IPv4 address of a network interface, as the local-address choice sees it.
struct NetworkAdapter {
    enum Kind { kOther = 0, kEthernet = 6, kWireless = 71 };
    std::string name;
    Kind kind = kOther;
    bool up = false;           // administratively up and with carrier
    bool hasGateway = false;   // a default route leaves through it: it is connected
    std::string address;       // numeric IPv4 text
};

// The interfaces' IPv4 addresses in the system's order (getifaddrs, the kind from sysfs,
// default routes from /proc/net/route). 0; 2 no memory; 4 the list or an address text
// could not be read.
int ListNetworkAdapters(std::vector<NetworkAdapter>* out);
// The first connected Ethernet interface that is up, else the first such wireless one;
// its first address. False when there is none.
bool ChooseLocalIPv4(const std::vector<NetworkAdapter>& adapters, std::string* address);
// Both of the above. 0 (found or not); 1 null argument; 2 no memory; 4 unreadable list.
int GetLocalIPv4(std::string* text, bool* found);

struct UpnpMapperConfig {
    // The deliverable's description, put on and compared with mappings.
    std::string description;
    // The gateway's root description URL; empty: discover gateways on the local network.
    std::string gatewayUrl;
    // Finds this machine's address (GetLocalIPv4 when empty); results as GetLocalIPv4.
    std::function<int(std::string*, bool*)> localAddress;
    // How long discovery waits for answers.
    int discoveryMs = 2000;
};

class UpnpPortMapper {
public:
    // 0 with an open mapper in *out; 1 null out or no description; 2 no memory; 5 no
    // gateway found or it offers no port-mapping service (*out null).
    static int Create(const UpnpMapperConfig& config, UpnpPortMapper** out);
    static void Destroy(UpnpPortMapper* mapper);

    // 0 mapped (made, or already ours and enabled again when the router had disabled
    // it); 1 a port is 0; 2 no memory; 4 the local address could not be read; 5 not open,
    // no usable local address, or the router refused; 6 the port is mapped differently
    // (left alone).
    int AddMapping(std::uint16_t externalPort, std::uint16_t internalPort);
    // Removes the "TCP" mapping of the port. 0; 1 port 0; 5 not open or refused.
    int RemoveMapping(std::uint16_t port);

    UpnpPortMapper(const UpnpPortMapper&) = delete;
    UpnpPortMapper& operator=(const UpnpPortMapper&) = delete;

private:
    struct Gateway;
    explicit UpnpPortMapper(const UpnpMapperConfig& config);
    ~UpnpPortMapper();
    int Open();

    UpnpMapperConfig m_config;
    Gateway* m_gateway = nullptr;  // null when not open
};

}  // namespace qv
