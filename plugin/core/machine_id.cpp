#include "plugin/core/machine_id.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "plugin/core/bridge_crypto.h"
#include "plugin/core/bridge_settings.h"

namespace qv::plugin {
namespace {

constexpr std::size_t kMacTextSize = 13;
constexpr int kMaxDrives = 4;
constexpr std::size_t kSysfsReadMax = 512;

bool IsSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void WriteMacText(char* output, const std::uint8_t mac[6]) {
    std::snprintf(output, kMacTextSize, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool ReadSysfsText(const std::string& path, std::string& text) {
    text.clear();
    if (!ReadWholeFile(path, text, nullptr, kSysfsReadMax)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return true;
}

bool ReadInterfaceTable(std::vector<InterfaceRow>& rows) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        InterfaceRow row;
        row.name = it->ifa_name;
        row.hardwareType = ll->sll_hatype;
        const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        row.address.assign(ll->sll_addr, ll->sll_addr + len);
        rows.push_back(std::move(row));
    }
    ::freeifaddrs(list);
    return true;
}

bool ParseMacAddress(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
        if (i < text.size()) {
            if (text[i] != ':') return false;
            ++i;
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A disk's node for ioctls: opened only when it is a block device.
int OpenDiskNode(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendScsiCommand(int fd, const std::uint8_t* cdb, std::size_t cdbSize, std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 32> sense{};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = static_cast<unsigned char>(cdbSize);
    io.mx_sb_len = static_cast<unsigned char>(sense.size());
    io.dxfer_len = static_cast<unsigned>(size);
    io.dxferp = data;
    io.cmdp = const_cast<std::uint8_t*>(cdb);
    io.sbp = sense.data();
    io.timeout = 10000;
    if (::ioctl(fd, SG_IO, &io) != 0) return false;
    return io.status == 0 && io.host_status == 0 && (io.driver_status & 0x0F) == 0 && io.resid == 0;
}

}  // namespace

// ---- disks ----

std::vector<std::string> DiskSerial::Drives() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_sources.sysRoot + "/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (IsSafeName(name) && PathExists(entry.path().string() + "/device")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxDrives) names.resize(kMaxDrives);
    return names;
}

std::string DiskSerial::AtaWordsToText(const std::uint8_t* identify, std::size_t size, int first, int last) {
    std::string text;
    for (int word = first; word <= last; ++word) {
        const std::size_t at = static_cast<std::size_t>(word) * 2;
        if (at + 1 >= size) break;
        text.push_back(static_cast<char>(identify[at + 1]));
        text.push_back(static_cast<char>(identify[at]));
    }
    text = text.substr(0, std::strlen(text.c_str()));
    while (text.size() > 1 && text.back() == ' ') text.pop_back();
    return text;
}

std::uint8_t DiskSerial::IdentifyCommand(const std::string& drive) const {
    // A packet (ATAPI) device answers only IDENTIFY PACKET DEVICE; the kernel shows it as a
    // SCSI device of another type than a disk (0), e.g. an optical drive (5).
    std::string type;
    if (ReadSysfsText(m_sources.sysRoot + "/block/" + drive + "/device/type", type) && !type.empty() && type != "0" &&
        type != "14") {  // 14: a reduced block device (SCSI RBC), still a disk
        return kIdentifyPacketDevice;
    }
    return kIdentifyDevice;
}

bool DiskSerial::ReadFromDeviceNodes(std::string& text,
                                     const std::function<std::string(int fd, const std::string& drive)>& ask) {
    bool found = false;
    for (const auto& drive : Drives()) {
        const int fd = OpenDiskNode(m_sources.devRoot + "/" + drive);
        if (fd < 0) continue;
        const std::string serial = ask(fd, drive);
        if (!serial.empty()) {
            text = serial;
            found = true;
        }
        ::close(fd);
    }
    return found;
}

bool DiskSerial::ReadBySmart(std::string& text) {
    return ReadFromDeviceNodes(text, [this](int fd, const std::string& drive) -> std::string {
        // ATA PASS-THROUGH (16): PIO data-in, one 512-byte block, IDENTIFY (PACKET) DEVICE.
        const std::uint8_t cdb[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, IdentifyCommand(drive), 0};
        std::array<std::uint8_t, 512> identify{};
        if (!SendScsiCommand(fd, cdb, sizeof cdb, identify.data(), identify.size())) return {};
        return AtaWordsToText(identify.data(), identify.size(), 10, 19);
    });
}

bool DiskSerial::ReadByScsiMiniport(std::string& text) {
    return ReadFromDeviceNodes(text, [](int fd, const std::string&) -> std::string {
        // Standard INQUIRY: the answer counts only with a product identification.
        const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
        std::array<std::uint8_t, 96> standard{};
        const std::uint8_t unitSerial[6] = {0x12, 1, 0x80, 0, 252, 0};
        std::array<std::uint8_t, 252> page{};
        if (!SendScsiCommand(fd, inquiry, sizeof inquiry, standard.data(), standard.size()) || standard[16] == 0 ||
            !SendScsiCommand(fd, unitSerial, sizeof unitSerial, page.data(), page.size()) || page[1] != 0x80) {
            return {};
        }
        const std::size_t length = std::min<std::size_t>(page[3], page.size() - 4);
        std::string serial(reinterpret_cast<const char*>(page.data()) + 4, length);
        serial = serial.substr(0, std::strlen(serial.c_str()));
        while (!serial.empty() && serial.back() == ' ') serial.pop_back();
        return serial;
    });
}

bool DiskSerial::ReadByStorageQuery(std::string& text) {
    bool found = false;
    for (const auto& drive : Drives()) {
        const std::string base = m_sources.sysRoot + "/block/" + drive;
        std::string raw;
        if (ReadSysfsText(base + "/device/serial", raw) || ReadSysfsText(base + "/serial", raw)) {
        } else if (ReadSysfsText(base + "/device/vpd_pg80", raw) && raw.size() > 4) {
            // The unit serial number page: a 4-byte header with the page length.
            const std::size_t length = static_cast<unsigned char>(raw[2]) * 256u + static_cast<unsigned char>(raw[3]);
            raw = raw.substr(4, length);
        } else {
            continue;
        }
        // A device without a serial reports an empty one: no answer.
        if (auto serial = DecodeStorageSerial(raw)) {
            text = *serial;
            found = true;
        }
    }
    return found;
}

std::optional<std::string> DiskSerial::DecodeStorageSerial(std::string_view serial) {
    serial = serial.substr(0, serial.find('\0'));
    if (!serial.empty() && static_cast<unsigned char>(serial.front()) == 0xFF) return std::nullopt;
    std::string bytes;
    bool abandoned = serial.empty();
    for (std::size_t i = 0; !abandoned && i + 1 < serial.size(); i += 2) {
        const int high = HexValue(IsSpace(serial[i]) ? '0' : serial[i]);
        const int low = HexValue(IsSpace(serial[i + 1]) ? '0' : serial[i + 1]);
        if (high < 0 || low < 0) {
            abandoned = true;
            break;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    std::string result;
    if (!abandoned && !bytes.empty()) {
        // Pairs are swapped; an odd last byte stays where it is.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
        result = bytes.substr(0, bytes.find('\0'));
    } else {
        for (char c : serial) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
        }
        result = std::string(serial);
    }
    std::size_t begin = 0, end = result.size();
    while (begin < end && IsSpace(result[begin])) ++begin;
    while (end > begin && IsSpace(result[end - 1])) --end;
    if (begin == end) return std::nullopt;
    return result.substr(begin, end - begin);
}

std::string DiskSerial::Trim(std::string_view serial) {
    serial = serial.substr(0, serial.find('\0'));
    std::size_t lead = 0;
    while (lead < serial.size() && serial[lead] == ' ') ++lead;
    return std::string(serial.substr(lead, 16));
}

std::optional<std::string> DiskSerial::Read() {
    std::string text;
    if (ReadBySmart(text) || ReadByScsiMiniport(text) || ReadByStorageQuery(text)) return Trim(text);
    return std::nullopt;
}

// ---- adapters ----

bool PCInfo::HasDeviceLink(const std::string& name) const {
    return IsSafeName(name) && PathExists(m_sources.sysRoot + "/class/net/" + name + "/device");
}

bool PCInfo::IsWireless(const std::string& name) const {
    const std::string base = m_sources.sysRoot + "/class/net/" + name;
    return PathExists(base + "/wireless") || PathExists(base + "/phy80211");
}

int PCInfo::GetMacByIfTable(char* output) {
    std::vector<InterfaceRow> rows;
    const bool read = m_sources.interfaceTable ? m_sources.interfaceTable(rows) : ReadInterfaceTable(rows);
    if (!read) return 0;
    int qualifying = 0;
    for (const auto& row : rows) {
        if (row.hardwareType != ARPHRD_ETHER || row.address.size() != 6 || !HasDeviceLink(row.name) ||
            IsWireless(row.name)) {
            continue;
        }
        // A second Ethernet adapter: the adapter list decides.
        if (++qualifying > 1) return 0;
        WriteMacText(output, row.address.data());
    }
    return qualifying == 1 && output[0] != '\0' ? 1 : 0;
}

int PCInfo::GetMacByAdapters(char* output) {
    struct Adapter {
        long index;
        std::vector<std::uint8_t> address;
    };
    std::vector<Adapter> adapters;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_sources.sysRoot + "/class/net", ec)) {
        const std::string name = entry.path().filename().string();
        if (!HasDeviceLink(name)) continue;
        const std::string base = entry.path().string();
        std::string type, address, index;
        std::vector<std::uint8_t> bytes;
        if (!ReadSysfsText(base + "/type", type) || type != "1") continue;  // Ethernet and IEEE 802.11
        if (!ReadSysfsText(base + "/address", address) || !ParseMacAddress(address, bytes) || bytes.empty()) continue;
        ReadSysfsText(base + "/ifindex", index);
        bytes.resize(6, 0);
        adapters.push_back({std::strtol(index.c_str(), nullptr, 10), std::move(bytes)});
    }
    if (adapters.empty()) return 0;
    std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
    std::uint8_t mac[6] = {};
    for (const auto& adapter : adapters) {
        for (int i = 0; i < 6; ++i) mac[i] ^= adapter.address[static_cast<std::size_t>(i)];
    }
    WriteMacText(output, mac);
    return 1;
}

int PCInfo::GetMacAddress(char* output, std::size_t capacity) {
    if (!output || capacity < kMacTextSize) return 1;
    if (!GetMacByIfTable(output) && !GetMacByAdapters(output)) std::snprintf(output, kMacTextSize, "%012d", 0);
    return 0;
}

void PCInfo::AddSerialBytes(std::uint8_t block[16], const std::string& serial) {
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, serial.data(), std::min<std::size_t>(serial.size(), 16));
    for (int i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(block[i] + bytes[i]);
}

bool PCInfo::DigestOf(const char macText[12], const std::optional<std::string>& serial, std::string_view salt,
                      std::uint8_t digest[16]) {
    std::uint8_t block[16] = {};
    std::memcpy(block, macText, 12);
    if (serial) AddSerialBytes(block, *serial);
    Md5 md5;
    return md5.Init() && md5.Update(block, sizeof block) && md5.Update(salt.data(), salt.size()) && md5.Final(digest);
}

int PCInfo::MakeMachineDigest(std::uint8_t* output, std::size_t length) {
    if (!output || length < 16) return 1;
    std::memset(output, 0, length);
    std::string salt;
    if (!ReadBridgeSetting(kMachineIdSaltValue, salt) || salt.size() != kMachineIdSaltLength) return 1;
    for (char c : salt) {
        if (c < 0x20 || c > 0x7E) return 1;
    }
    char mac[kMacTextSize] = {};
    if (!GetMacByIfTable(mac) && !GetMacByAdapters(mac)) std::snprintf(mac, sizeof mac, "%012d", 0);
    DiskSerial disks(m_sources);
    return DigestOf(mac, disks.Read(), salt, output) ? 0 : 1;
}

}  // namespace qv::plugin
