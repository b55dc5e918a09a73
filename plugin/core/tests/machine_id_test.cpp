// Machine identification on prepared sysfs trees (adapters, disks) and on this machine.
#include "plugin/core/machine_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "plugin/core/bridge_settings.h"
#include "plugin/core/tests/bridge_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace qv::plugin;
namespace fs = std::filesystem;

struct FakeAdapter {
    const char* name;
    const char* address;
    bool device;
    bool wireless;
    int type = 1;
};

// A sysfs tree with the adapters, and an interface table that lists them as getifaddrs would.
class FakeMachine {
public:
    explicit FakeMachine(const std::vector<FakeAdapter>& adapters) {
        m_sources.sysRoot = (m_dir / "sys").string();
        m_sources.devRoot = (m_dir / "dev").string();
        fs::create_directories(m_dir / "sys" / "block");
        fs::create_directories(m_dir / "sys" / "class" / "net");
        int index = 1;
        std::vector<InterfaceRow> rows;
        for (const auto& a : adapters) {
            const fs::path base = m_dir / "sys" / "class" / "net" / a.name;
            fs::create_directories(base);
            qvtest::writeFile(base / "address", std::string(a.address) + "\n");
            qvtest::writeFile(base / "type", std::to_string(a.type) + "\n");
            qvtest::writeFile(base / "ifindex", std::to_string(index++) + "\n");
            if (a.device) fs::create_directories(base / "device");
            if (a.wireless) fs::create_directories(base / "wireless");
            InterfaceRow row;
            row.name = a.name;
            row.hardwareType = static_cast<unsigned>(a.type);
            for (std::size_t i = 0; i + 1 < std::strlen(a.address); i += 3) {
                row.address.push_back(static_cast<std::uint8_t>(std::stoi(std::string(a.address + i, 2), nullptr, 16)));
            }
            rows.push_back(row);
        }
        m_sources.interfaceTable = [rows](std::vector<InterfaceRow>& out) {
            out = rows;
            return true;
        };
    }

    // A disk in /sys/block; attribute: path below the disk's folder, e.g. "device/serial".
    void addDisk(const std::string& name, bool device, const std::string& attribute = {},
                 const std::string& content = {}) {
        const fs::path base = m_dir / "sys" / "block" / name;
        fs::create_directories(base);
        if (device) fs::create_directories(base / "device");
        if (!attribute.empty()) {
            fs::create_directories((base / attribute).parent_path());
            qvtest::writeFile(base / attribute, content);
        }
    }

    const MachineSources& sources() const { return m_sources; }

private:
    qvtest::TempDir m_dir;
    MachineSources m_sources;
};

std::string MacOf(const MachineSources& sources) {
    PCInfo info(sources);
    char text[13] = {};
    EXPECT_EQ(info.GetMacAddress(text, sizeof text), 0);
    return text;
}

TEST(MachineMac, AdapterRules) {
    struct Case {
        const char* what;
        std::vector<FakeAdapter> adapters;
        const char* mac;
    };
    const std::array<Case, 7> cases{{
        {"one Ethernet adapter gives its own address", {{"eth0", "02:fc:00:00:00:01", true, false}}, "02FC00000001"},
        {"adapters without a device link do not count",
         {{"lo", "00:00:00:00:00:00", false, false, 772}, {"br0", "aa:bb:cc:dd:ee:ff", false, false},
          {"eth0", "02:fc:00:00:00:01", true, false}},
         "02FC00000001"},
        {"two Ethernet adapters: the XOR of every Ethernet and wireless address",
         {{"eth0", "0f:00:00:00:00:01", true, false}, {"eth1", "f0:00:00:00:00:03", true, false},
          {"wlan0", "00:11:00:00:00:00", true, true}},
         "FF1100000002"},
        {"a wireless adapter beside one Ethernet adapter: the Ethernet address",
         {{"eth0", "02:00:00:00:00:07", true, false}, {"wlan0", "00:11:00:00:00:00", true, true}},
         "020000000007"},
        {"only a wireless adapter: its address through the adapter list",
         {{"wlan0", "00:11:22:33:44:55", true, true}},
         "001122334455"},
        {"no adapter with a device link", {{"lo", "00:00:00:00:00:00", false, false, 772}}, "000000000000"},
        {"no adapter at all", {}, "000000000000"},
    }};
    for (const auto& c : cases) {
        FakeMachine machine(c.adapters);
        EXPECT_EQ(MacOf(machine.sources()), c.mac) << c.what;
    }
}

TEST(MachineMac, RefusesSmallOutput) {
    PCInfo info;
    char small[12];
    EXPECT_EQ(info.GetMacAddress(nullptr, 13), 1);
    EXPECT_EQ(info.GetMacAddress(small, sizeof small), 1);
}

// This machine's own adapters, read from sysfs by the rules (independently of getifaddrs).
TEST(MachineMac, MatchesThisMachinesSysfs) { EXPECT_EQ(MacOf(MachineSources{}), plugintest::ExpectedMacFromSysfs()); }

TEST(DiskSerialText, StorageSerialDecoding) {
    struct Case {
        std::string raw;
        bool ok;
        std::string text;
    };
    const std::array<Case, 9> cases{{
        {"S3Z1NB0K123456W", true, "S3Z1NB0K123456W"},  // not hex: the text as it stands
        {"  WD-WCC4N1234567  ", true, "WD-WCC4N1234567"},  // white space stripped
        {"3253", true, "S2"},                              // hex pairs "2S" swapped
        {"2020415a", true, "ZA"},                          // "  AZ" swapped to "  ZA", then stripped
        {" 0 1", true, "\x01"},                           // blanks count as '0'; the zero byte ends it
        {"ab\x01" "cd", false, ""},                        // unprintable
        {"\xFF" "ABC", false, ""},                         // first byte 0xFF
        {"", false, ""},
        {"    ", false, ""},
    }};
    for (const auto& c : cases) {
        const auto got = qv::plugin::DiskSerial::DecodeStorageSerial(c.raw);
        EXPECT_EQ(got.has_value(), c.ok) << c.raw;
        if (got && c.ok) {
            EXPECT_EQ(*got, c.text) << c.raw;
        }
    }
    // An odd number of decoded bytes: the last one stays in place.
    EXPECT_EQ(qv::plugin::DiskSerial::DecodeStorageSerial("4142434").value_or("?"), "BAC");
}

TEST(DiskSerialText, AtaWordsAndTrim) {
    // Words 10-19 of identify data, little-endian: "  AB12345678901234567" in ATA order.
    std::array<std::uint8_t, 512> identify{};
    const std::string serial = "  AB1234567890123456";  // 20 characters
    for (std::size_t i = 0; i < 20; i += 2) {
        identify[20 + i] = static_cast<std::uint8_t>(serial[i + 1]);
        identify[20 + i + 1] = static_cast<std::uint8_t>(serial[i]);
    }
    const std::string text = DiskSerial::AtaWordsToText(identify.data(), identify.size(), 10, 19);
    EXPECT_EQ(text, serial);
    EXPECT_EQ(DiskSerial::Trim(text), "AB12345678901234");
    // Trailing blanks are cut, the first character never.
    std::array<std::uint8_t, 512> blanks{};
    for (std::size_t i = 20; i < 40; ++i) blanks[i] = ' ';
    EXPECT_EQ(DiskSerial::AtaWordsToText(blanks.data(), blanks.size(), 10, 19), " ");
}

TEST(DiskSerialText, StorageQueryFromSysfs) {
    FakeMachine machine({});
    machine.addDisk("loop0", false, "serial", "LOOPSERIAL\n");  // no device: not a drive
    machine.addDisk("sda", true, "device/vpd_pg80", std::string("\x00\x80\x00\x0d", 4) + "  SCSI-SERIAL");
    machine.addDisk("vda", true, "serial", "956634114287803\n");
    DiskSerial disks(machine.sources());
    EXPECT_EQ(disks.Drives(), (std::vector<std::string>{"sda", "vda"}));
    std::string text;
    ASSERT_TRUE(disks.ReadByStorageQuery(text));
    // The last drive that answers wins; its all-hex serial is decoded and pair-swapped.
    EXPECT_EQ(text, "\x66\x95\x11\x34\x87\x42\x80");
    EXPECT_FALSE(disks.ReadBySmart(text));         // no device nodes here
    EXPECT_FALSE(disks.ReadByScsiMiniport(text));

    FakeMachine scsiOnly({});
    scsiOnly.addDisk("sda", true, "device/vpd_pg80", std::string("\x00\x80\x00\x15", 4) + "  SCSI-SERIAL-1234567trailing");
    EXPECT_EQ(DiskSerial(scsiOnly.sources()).Read().value_or("?"), "SCSI-SERIAL-1234");

    FakeMachine none({});
    none.addDisk("sda", true);
    EXPECT_FALSE(DiskSerial(none.sources()).Read().has_value());
}

TEST(DiskSerialText, AtMostFourDrivesInNameOrder) {
    FakeMachine machine({});
    for (const char* name : {"sde", "sdb", "sda", "nvme0n1", "sdc"}) machine.addDisk(name, true);
    EXPECT_EQ(DiskSerial(machine.sources()).Drives(), (std::vector<std::string>{"nvme0n1", "sda", "sdb", "sdc"}));
}

// The digest against python3's hashlib over the same block and salt.
TEST(MachineDigest, MatchesPythonHashlib) {
    const std::string salt = plugintest::BridgeSandbox::kSalt;
    struct Case {
        const char* mac;
        std::optional<std::string> serial;
        std::string blockHex;
    };
    const std::array<Case, 2> cases{{
        // No adapter and no serial: twelve ASCII zeros and four zero bytes.
        {"000000000000", std::nullopt, "30303030303030303030303000000000"},
        // The serial's 16 bytes are added byte-wise, modulo 256.
        {"02FC00000001", std::string("\xD0\x01" "ABCDEFGHIJKLMN", 16),
         "00338785737475767778797b4b4c4d4e"},
    }};
    for (const auto& c : cases) {
        std::uint8_t digest[16];
        ASSERT_TRUE(PCInfo::DigestOf(c.mac, c.serial, salt, digest));
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        const auto py = qvtest::runCommand(
            {"/usr/bin/python3", "-c",
             "import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1]) + sys.argv[2].encode()).hexdigest())",
             c.blockHex, salt});
        ASSERT_EQ(py.exitCode, 0) << py.err;
        EXPECT_EQ(std::string(hex) + "\n", py.out) << c.mac;
    }
}

TEST(MachineDigest, NeedsRoomAndTheSalt) {
    plugintest::BridgeSandbox sandbox;
    PCInfo info;
    std::uint8_t digest[16], again[16], small[15];
    EXPECT_EQ(info.MakeMachineDigest(nullptr, 16), 1);
    EXPECT_EQ(info.MakeMachineDigest(small, sizeof small), 1);
    ASSERT_EQ(info.MakeMachineDigest(digest, sizeof digest), 0);
    ASSERT_EQ(info.MakeMachineDigest(again, sizeof again), 0);
    EXPECT_EQ(0, std::memcmp(digest, again, 16)) << "the digest is stable on one machine";
    // A salt of another length than 33 would make digests the server never matches.
    const std::string salt = plugintest::BridgeSandbox::kSalt;
    for (const std::string& other : {salt.substr(0, 32), salt + "x", std::string()}) {
        sandbox.setSetting(std::string(kMachineIdSaltValue), other);
        EXPECT_EQ(info.MakeMachineDigest(digest, sizeof digest), 1) << other.size() << " characters";
    }
    sandbox.setSetting(std::string(kMachineIdSaltValue), salt);
    EXPECT_EQ(info.MakeMachineDigest(digest, sizeof digest), 0);
    sandbox.deleteSetting(std::string(kMachineIdSaltValue));
    EXPECT_EQ(info.MakeMachineDigest(digest, sizeof digest), 1) << "no salt: no digest";
}

// A packet device (the kernel's SCSI type other than a disk) is asked with IDENTIFY PACKET
// DEVICE, a disk with IDENTIFY DEVICE.
TEST(DiskSerialText, PacketDevicesAreIdentifiedAsSuch) {
    FakeMachine machine({});
    machine.addDisk("sda", true, "device/type", "0\n");
    machine.addDisk("sdb", true, "device/type", "14\n");
    machine.addDisk("sr0", true, "device/type", "5\n");
    machine.addDisk("vda", true);  // no SCSI type: a disk
    DiskSerial disks(machine.sources());
    const struct {
        const char* drive;
        std::uint8_t command;
    } cases[] = {{"sda", 0xEC}, {"sdb", 0xEC}, {"sr0", 0xA1}, {"vda", 0xEC}};
    for (const auto& c : cases) EXPECT_EQ(disks.IdentifyCommand(c.drive), c.command) << c.drive;
}

}  // namespace
