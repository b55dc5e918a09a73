// Machine identification: the MAC text of GetMacAddr and the 16-byte machine digest behind
// GetUniqueKey (MD5 over the MAC text, a disk serial and the salt).
//
// Sources on this platform:
// - the interface table is getifaddrs (packet rows: hardware type and address), the adapter
//   list is /sys/class/net; both count only adapters with a "device" link in sysfs (real
//   hardware, not bridges, tunnels or the loopback);
// - disks are the entries of /sys/block with a "device" link, sorted by name; drive numbers
//   0 to 3 are the first four. Serials come from the ATA identify data (SG_IO ATA
//   pass-through), the SCSI unit-serial page (SG_IO INQUIRY), both where the device node may
//   be opened, and the serial attributes of sysfs.
// Nothing is kept between calls; every call queries the machine again. The sources'
// roots are a seam so tests can use a prepared tree instead of the machine's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::plugin {

// One row of the interface table.
struct InterfaceRow {
    std::string name;
    unsigned hardwareType = 0;  // ARPHRD_* (1: Ethernet)
    std::vector<std::uint8_t> address;
};

struct MachineSources {
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    // The interface table; empty: getifaddrs.
    std::function<bool(std::vector<InterfaceRow>&)> interfaceTable;
};

// The disk-serial reader. Each way tries every drive in turn and the last drive that answers
// wins; the first way that found anything is used.
class DiskSerial {
public:
    explicit DiskSerial(const MachineSources& sources) : m_sources(sources) {}

    // At most 16 characters without leading spaces, or nullopt when no way found a serial.
    std::optional<std::string> Read();

    // The ways, in the order Read tries them. True when one drive answered; text then holds
    // its serial.
    bool ReadBySmart(std::string& text);
    bool ReadByScsiMiniport(std::string& text);
    bool ReadByStorageQuery(std::string& text);

    // Disk names (e.g. "sda"), drive number order.
    std::vector<std::string> Drives() const;

    // The ATA identify command for a drive of Drives(): IDENTIFY PACKET DEVICE for a packet
    // device, IDENTIFY DEVICE otherwise.
    static constexpr std::uint8_t kIdentifyDevice = 0xEC;
    static constexpr std::uint8_t kIdentifyPacketDevice = 0xA1;
    std::uint8_t IdentifyCommand(const std::string& drive) const;

    // Words first..last of ATA identify data (little-endian 16-bit words) as text, high byte
    // first; trailing spaces cut, the first character never.
    static std::string AtaWordsToText(const std::uint8_t* identify, std::size_t size, int first, int last);
    // The serial text of a storage answer: a text of hex digit pairs (blanks count as '0')
    // becomes its bytes, swapped pairwise; otherwise the printable text as it stands; leading
    // and trailing white space stripped. Nullopt for an empty or unprintable serial.
    static std::optional<std::string> DecodeStorageSerial(std::string_view serial);
    // Drops leading spaces and cuts to 16 characters.
    static std::string Trim(std::string_view serial);

private:
    // Asks each drive whose device node opens for its serial (empty: no answer); the last
    // answer wins.
    bool ReadFromDeviceNodes(std::string& text, const std::function<std::string(int fd, const std::string& drive)>& ask);

    const MachineSources& m_sources;
};

class PCInfo {
public:
    PCInfo() = default;
    explicit PCInfo(MachineSources sources) : m_sources(std::move(sources)) {}
    virtual ~PCInfo() = default;

    // Writes the MAC text (12 upper-case hex digits and a zero, "000000000000" when no adapter
    // qualifies) into output, which must hold at least 13 bytes. 0 when written, 1 for a null
    // or too small output.
    int GetMacAddress(char* output, std::size_t capacity);
    // The 16-byte machine digest into output (zeroed first). 0 when made, 1 when the output is
    // null or shorter than 16 bytes, or the salt setting is missing.
    int MakeMachineDigest(std::uint8_t* output, std::size_t length);

    // The two ways to the MAC text; 1 when they wrote one (13 bytes), else 0.
    int GetMacByIfTable(char* output);
    int GetMacByAdapters(char* output);
    // Adds the 16 bytes of serial (its text, then zeros) byte-wise into block.
    static void AddSerialBytes(std::uint8_t block[16], const std::string& serial);

    // The digest from its inputs (exposed so tests can check it against another MD5).
    static bool DigestOf(const char macText[12], const std::optional<std::string>& serial, std::string_view salt,
                         std::uint8_t digest[16]);

private:
    bool HasDeviceLink(const std::string& name) const;
    bool IsWireless(const std::string& name) const;
    MachineSources m_sources;
};

}  // namespace qv::plugin
