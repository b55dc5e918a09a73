// The port mapper against a fake UPnP gateway on loopback (tests/support/
// fake_upnp_gateway.py, reached by its description URL, never by discovery), and the
// choice of the local address over made-up interface lists.
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/upnp_port_mapper.h"
#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

namespace {

using qv::NetworkAdapter;
using qv::UpnpMapperConfig;
using qv::UpnpPortMapper;

// Talks to the child process only through files in m_dir: the gateway writes its port and its
// state there, and the methods read them back. m_dir is declared before m_child, so the child is
// destroyed first, while its folder still exists.
class FakeGateway {
public:
    // initial: mapping lines the gateway starts with.
    void Start(const std::string& initial = {}, bool refuse = false)
    {
        std::vector<std::string> argv{"/usr/bin/python3", QV_FAKE_UPNP_GATEWAY,
                                      "--state", (m_dir / "state").string(),
                                      "--port-file", (m_dir / "port").string()};
        // With no initial lines the option is left out altogether, so the gateway is given no file
        // to read.
        if (!initial.empty()) {
            qvtest::writeFile(m_dir / "initial", initial);
            argv.insert(argv.end(), {"--initial", (m_dir / "initial").string()});
        }
        if (refuse) argv.push_back("--refuse");
        m_child.start(argv);
        // Both files must exist before going on: the port is read just below to build the URL, and
        // Lines() reads the state file.
        ASSERT_TRUE(qvtest::waitFor([&] {
            return std::filesystem::exists(m_dir / "port") &&
                   std::filesystem::exists(m_dir / "state");
        }));
        m_port = static_cast<std::uint16_t>(std::stoi(qvtest::readFile(m_dir / "port")));
    }
    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml";
    }
    std::vector<std::string> Lines(const std::string& kind)
    {
        std::vector<std::string> out;
        std::istringstream in(qvtest::readFile(m_dir / "state"));
        std::string line;
        while (std::getline(in, line)) {
            // rfind from position 0 is a prefix test. The added space keeps a longer word that
            // merely begins with kind from matching.
            if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
        }
        return out;
    }
    std::vector<std::string> Mappings() { return Lines("mapping"); }
    std::size_t ActionCount(const std::string& name)
    {
        std::size_t n = 0;
        // Compares the whole rest of the line, so an action counts only if nothing follows its
        // name.
        for (const auto& a : Lines("action")) n += a == name;
        return n;
    }

private:
    qvtest::TempDir m_dir;
    qvtest::ChildProcess m_child;
    std::uint16_t m_port = 0;
};

UpnpMapperConfig Config(const std::string& url, const char* description = qv::kLauncherMappingDescription)
{
    UpnpMapperConfig config;
    config.description = description;
    config.gatewayUrl = url;
    // Stands in for the machine's address lookup: code 0 and found set. The address it gives is
    // the client the expected mapping lines carry.
    config.localAddress = [](std::string* text, bool* found) {
        *text = "127.0.0.1";
        *found = true;
        return 0;
    };
    return config;
}

// Owns a mapper for one test.
struct MapperHandle {
    // Runs on the early return of a failed ASSERT as well, so a test that stops half-way still
    // gives its mapper back.
    ~MapperHandle() { UpnpPortMapper::Destroy(mapper); }
    UpnpPortMapper* mapper = nullptr;
};

TEST(upnpMapper, MappingIsAddedAndRemovedOnTheGateway)
{
    FakeGateway gateway;
    gateway.Start();
    MapperHandle h;
    ASSERT_EQ(UpnpPortMapper::Create(Config(gateway.Url()), &h.mapper), 0);
    ASSERT_NE(h.mapper, nullptr);

    EXPECT_EQ(h.mapper->AddMapping(6881, 6881), 0);
    // The fields are protocol, external port, internal port, client, enabled flag and description.
    // The description is Config()'s default.
    EXPECT_EQ(gateway.Mappings(),
              std::vector<std::string>{"TCP 6881 6881 127.0.0.1 1 SetupFileDownloader"});
    // Already ours: nothing is added again.
    EXPECT_EQ(h.mapper->AddMapping(6881, 6881), 0);
    // Still one after two calls: the second returned 0 without sending the action.
    EXPECT_EQ(gateway.ActionCount("AddPortMapping"), 1u);

    // The stop makes a mapper of its own to remove it.
    MapperHandle stop;
    ASSERT_EQ(UpnpPortMapper::Create(Config(gateway.Url()), &stop.mapper), 0);
    EXPECT_EQ(stop.mapper->RemoveMapping(6881), 0);
    EXPECT_TRUE(gateway.Mappings().empty());
    // The mapping went with the call before, so a second removal reports 5 rather than success.
    EXPECT_EQ(stop.mapper->RemoveMapping(6881), 5);
}

TEST(upnpMapper, ExistingMappingIsReusedOnlyWhenItIsOurs)
{
    struct Case {
        const char* name;
        const char* existing;
        int result;
        const char* after;
    };
    // Each row differs in one field from what is asked for below. A cleared enabled flag alone is
    // put back to 1 with result 0; a different description, client or internal port gives 6 and
    // leaves the gateway's line as it was.
    const std::array<Case, 4> cases{{
        {"ours, disabled by the router", "TCP 7000 7000 127.0.0.1 0 QVUpdater", 0,
         "TCP 7000 7000 127.0.0.1 1 QVUpdater"},
        {"another description", "TCP 7000 7000 127.0.0.1 1 SetupFileDownloader", 6,
         "TCP 7000 7000 127.0.0.1 1 SetupFileDownloader"},
        {"another client", "TCP 7000 7000 192.168.1.9 1 QVUpdater", 6,
         "TCP 7000 7000 192.168.1.9 1 QVUpdater"},
        {"another internal port", "TCP 7000 7001 127.0.0.1 1 QVUpdater", 6,
         "TCP 7000 7001 127.0.0.1 1 QVUpdater"},
    }};
    for (const Case& c : cases) {
        FakeGateway gateway;
        // A new gateway for each case, so no mapping carries over from the row before.
        gateway.Start(std::string("mapping ") + c.existing + "\n");
        MapperHandle h;
        ASSERT_EQ(UpnpPortMapper::Create(Config(gateway.Url(), qv::kUpdaterMappingDescription),
                                         &h.mapper),
                  0)
            << c.name;
        EXPECT_EQ(h.mapper->AddMapping(7000, 7000), c.result) << c.name;
        EXPECT_EQ(gateway.Mappings(), std::vector<std::string>{c.after}) << c.name;
    }
}

TEST(upnpMapper, RefusalsAndMissingPiecesAreReported)
{
    FakeGateway refusing;
    refusing.Start("", true);
    MapperHandle h;
    // Creating the mapper succeeds even here; the refusal shows only once an action is sent.
    ASSERT_EQ(UpnpPortMapper::Create(Config(refusing.Url()), &h.mapper), 0);
    EXPECT_EQ(h.mapper->AddMapping(6881, 6881), 5);
    EXPECT_EQ(h.mapper->RemoveMapping(6881), 5);
    // A zero port on either side gives 1, not the 5 this gateway's refusals give, so the two
    // causes can be told apart.
    EXPECT_EQ(h.mapper->AddMapping(0, 6881), 1);
    EXPECT_EQ(h.mapper->AddMapping(6881, 0), 1);
    EXPECT_EQ(h.mapper->RemoveMapping(0), 1);

    // No gateway at that address: no mapper.
    UpnpPortMapper* none = reinterpret_cast<UpnpPortMapper*>(1);
    std::string closed = "http://127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort()) +
                         "/rootDesc.xml";
    EXPECT_EQ(UpnpPortMapper::Create(Config(closed), &none), 5);
    // The pointer started out non-null, so this shows that a failed Create clears it.
    EXPECT_EQ(none, nullptr);
    // The same URL worked above, so the 1 can only come from the empty description.
    UpnpMapperConfig noDescription = Config(refusing.Url());
    noDescription.description.clear();
    EXPECT_EQ(UpnpPortMapper::Create(noDescription, &none), 1);

    // What the local-address lookup says passes through: not found is 5, unreadable is 4.
    FakeGateway gateway;
    gateway.Start();
    struct Case {
        int lookup;
        bool found;
        int result;
    };
    // Code 0 with nothing found becomes 5, while the non-zero codes 4 and 2 come back as they are.
    for (const Case& c : std::array<Case, 3>{{{0, false, 5}, {4, false, 4}, {2, false, 2}}}) {
        UpnpMapperConfig config = Config(gateway.Url());
        config.localAddress = [c](std::string*, bool* found) {
            *found = c.found;
            return c.lookup;
        };
        MapperHandle m;
        // Create succeeds whatever the lookup would say; its failure is reported by AddMapping.
        ASSERT_EQ(UpnpPortMapper::Create(config, &m.mapper), 0);
        EXPECT_EQ(m.mapper->AddMapping(6881, 6881), c.result) << "lookup " << c.lookup;
    }
    EXPECT_TRUE(gateway.Mappings().empty());
}

TEST(upnpLocalAddress, EthernetBeforeWirelessAndOnlyConnectedOnes)
{
    using K = NetworkAdapter::Kind;
    // After the kind come two flags: whether the interface is up, then whether it has a gateway.
    const NetworkAdapter lo{"lo", K::kOther, true, false, "127.0.0.1"};
    const NetworkAdapter eth{"eth0", K::kEthernet, true, true, "192.168.1.10"};
    const NetworkAdapter ethAlias{"eth0", K::kEthernet, true, true, "192.168.1.11"};
    const NetworkAdapter ethNoGateway{"eth1", K::kEthernet, true, false, "10.0.0.5"};
    const NetworkAdapter ethDown{"eth2", K::kEthernet, false, true, "10.0.1.5"};
    const NetworkAdapter wifi{"wlan0", K::kWireless, true, true, "192.168.2.20"};
    const NetworkAdapter other{"tun0", K::kOther, true, true, "10.8.0.2"};
    struct Case {
        const char* name;
        std::vector<NetworkAdapter> adapters;
        const char* expected;  // null: none found
    };
    // Wireless is listed before ethernet in the first row, so the kind decides there and not the
    // position; between two addresses of one interface the earlier wins. The tunnel is up and has
    // a gateway, yet is not chosen even with only loopback beside it.
    const std::array<Case, 6> cases{{
        {"ethernet and wireless", {lo, wifi, eth}, "192.168.1.10"},
        {"wireless only", {lo, wifi, other}, "192.168.2.20"},
        {"first address of the interface", {eth, ethAlias}, "192.168.1.10"},
        {"no gateway behind it", {lo, ethNoGateway}, nullptr},
        {"down", {ethDown, wifi}, "192.168.2.20"},
        {"loopback and tunnels only", {lo, other}, nullptr},
    }};
    for (const Case& c : cases) {
        std::string address = "unchanged";
        bool found = qv::ChooseLocalIPv4(c.adapters, &address);
        EXPECT_EQ(found, c.expected != nullptr) << c.name;
        if (c.expected) {
            EXPECT_EQ(address, c.expected) << c.name;
        }
    }

    // The machine's own list reads, with loopback among it as neither kind.
    std::vector<NetworkAdapter> adapters;
    ASSERT_EQ(qv::ListNetworkAdapters(&adapters), 0);
    bool sawLoopback = false;
    for (const auto& a : adapters) {
        if (a.address == "127.0.0.1") {
            sawLoopback = true;
            EXPECT_EQ(a.kind, K::kOther);
        }
    }
    EXPECT_TRUE(sawLoopback);
    std::string text;
    bool found = true;
    // Only the code is checked, since whether a suitable address exists depends on the machine
    // running the test.
    EXPECT_EQ(qv::GetLocalIPv4(&text, &found), 0);
    EXPECT_EQ(qv::GetLocalIPv4(nullptr, &found), 1);
}

}  // namespace
