/*
 * Gathers facts about the machine and turns them into one text with CRLF line ends.
 * BuildSystemInfoReport drives the work: it asks one function per section, each of which reads
 * files under the ReportSources roots or calls the system, formats its lines and cuts them to its
 * own limit. The sections share no state beyond the sources passed in, so they can be called and
 * tested one by one. A fact that can't be found becomes a zero, an empty value or a fixed text,
 * and the rest of the report is still built.
 */
#include "collector/system_info_report.h"

#include <dirent.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string_view>

#include "common/util/string_format.h"
#include "net/http_downloader.h"
#include "p2p/lzma_file.h"
#include "p2p/sha1.h"
#include "platform/files.h"

namespace qv::collector {

namespace {

// Limits count UTF-16 units, not bytes: a kana is one unit but three bytes of UTF-8. The section
// limits, with the manifest line counted twice, add up to 298 + 298 + 510 + 2046 + 698 + 2 * 199 =
// 4248 units, well inside kMaxReportUnits; headings and error text come on top.
constexpr std::size_t kOsUnits = 298;
constexpr std::size_t kSystemUnits = 298;
constexpr std::size_t kMemoryUnits = 510;
constexpr std::size_t kDiskUnits = 2046;
constexpr std::size_t kDnsUnits = 698;
constexpr std::size_t kDnsHostUnits = 298;
constexpr std::size_t kManifestLineUnits = 199;
constexpr std::size_t kEditionUnits = 49;
constexpr std::size_t kServicePackUnits = 127;
constexpr std::size_t kVolumeUnits = 255;
// User address space of a 64-bit process (47 bits).
constexpr long long kUserAddressSpaceMb = (1LL << 47) >> 20;
// Stands in the hash lines when there was no file to hash, so both lines keep their form.
const char* const kZeroDigest = "0000000000000000000000000000000000000000";

// An unreadable file and an empty one give the same empty text. Callers need no error path:
// FieldOf then finds nothing and numbers come out as 0.
std::string ReadSmallFile(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text, nullptr, 1u << 20)) return {};
    return text;
}

std::string Trim(std::string v) {
    const std::size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const std::size_t e = v.find_last_not_of(" \t\r\n");
    return v.substr(b, e - b + 1);
}

// The value of the first "key<sep>value" line whose trimmed key is key.
std::string FieldOf(const std::string& text, const std::string& key, char sep) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(sep);
        // Splits at the first separator, so a value may contain further ones. The whole key is
        // compared, which keeps "model" from matching the "model name" line of cpuinfo.
        if (at == std::string::npos || Trim(line.substr(0, at)) != key) continue;
        // Returns at the first match: in cpuinfo, which repeats its keys for each processor, that
        // is the first processor's value.
        return Trim(line.substr(at + 1));
    }
    return {};
}

// atoll stops at the blank before the unit, so "16384 kB" gives 16384. A missing key gives 0.
long long KiloBytes(const std::string& meminfo, const char* key) {
    return std::atoll(FieldOf(meminfo, key, ':').c_str());
}

// A device the mount table names under /dev, in the report's device folder.
std::string DevicePath(const ReportSources& s, const std::string& device) {
    // Only the four characters "/dev" are replaced; the slash stays. With devRoot "/tmp/t/dev",
    // "/dev/sda1" becomes "/tmp/t/dev/sda1".
    return device.rfind("/dev/", 0) == 0 ? s.devRoot + device.substr(4) : device;
}

// The kernel's name of a mount's block device: its node's name once the links under the
// device folder are resolved (udev publishes LVM and LUKS volumes as /dev/mapper/<name> ->
// ../dm-N), or, when the mount table names a device without a node (the kernel's
// "/dev/root"), the name sysfs gives the mount's device number.
std::string MountedDeviceName(const ReportSources& s, const std::string& device, const std::string& mountPoint) {
    std::string path = DevicePath(s, device);
    const bool hasNode = PathExists(path);
    if (!hasNode) {
        struct stat st {};
        if (::stat(mountPoint.c_str(), &st) != 0) return {};
        // Sysfs has a link named major:minor for a block device, such as "8:1", which leads to a
        // folder carrying the kernel's name, such as "sda1".
        path = s.sysRoot + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) {
        path = resolved;
    } else if (!hasNode) {
        // An unresolved sysfs path would end in "8:1", which is no device name, so the result is
        // empty. A node that exists but can't be resolved falls through and gives its own last
        // path part.
        return {};
    }
    return path.substr(path.rfind('/') + 1);
}

// Answers true for a device that can't be identified as well, which makes GetDiskSection leave it
// out. A known block device without a flag on itself or its parent counts as fixed.
bool Removable(const ReportSources& s, const std::string& name) {
    if (name.empty()) return true;  // no device we know
    const std::string base = s.sysRoot + "/class/block/" + name;
    if (!PathExists(base)) return true;  // not a block device we know
    std::string flag = ReadSmallFile(base + "/removable");
    if (flag.empty()) {
        // A partition: the flag belongs to its disk, the parent folder of its sysfs entry.
        char resolved[PATH_MAX];
        if (::realpath(base.c_str(), resolved)) flag = ReadSmallFile(ParentFolder(resolved) + "/removable");
    }
    return !flag.empty() && flag[0] == '1';
}

// udev writes a label's characters outside its safe set (a blank, a slash) into the link's
// name as "\xHH".
std::string DecodeUdevEscapes(std::string_view name) {
    // Value of one hex digit, or -1 for another character, so the caller can test and convert with
    // the same function.
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // An escape counts only when all four characters are there; a shorter or malformed one is
        // copied as it stands. "My\x20Disk" gives 2 * 16 + 0 = 32, a blank, hence "My Disk".
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
            hex(name[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
            // Together with the loop's own step this passes the four characters of the escape.
            i += 3;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

// Labels are published as links <device folder>/disk/by-label/<label> to the device.
std::string VolumeLabel(const ReportSources& s, const std::string& device) {
    char target[PATH_MAX];
    // Both sides are resolved before they are compared, since the mount table may name a link
    // (/dev/mapper/<name>) while the label's link leads to the real node.
    if (!::realpath(DevicePath(s, device).c_str(), target)) return {};
    const std::string folder = s.devRoot + "/disk/by-label";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    std::string label;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char resolved[PATH_MAX];
        const std::string link = folder + "/" + e->d_name;
        if (::realpath(link.c_str(), resolved) && std::string(resolved) == target) {
            // Decoded only after the match: the link has to be opened under its escaped name.
            label = DecodeUdevEscapes(e->d_name);
            break;
        }
    }
    ::closedir(dir);
    return label;
}

// Writes the download into a file it doesn't own; the caller closes it, and the handler must live
// until the transfer ends.
class FileWriter : public HttpDownloaderWriteHandler {
public:
    explicit FileWriter(FILE* file) : m_file(file) {}
    size_t OnWrite(HttpDownloader*, const char* data, size_t size) override {
        m_total += size;
        // The total already includes this block, so a block that would pass the limit is not
        // written at all. Accepting none of it stops the download.
        if (m_total > kMaxManifestPackedBytes) return 0;
        return std::fwrite(data, 1, size, m_file);
    }

private:
    FILE* m_file;
    std::uint64_t m_total = 0;
};

}  // namespace

// Leaves address untouched on failure.
bool ResolveIpv4(const std::string& host, std::string& address) {
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    const bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(list);
    if (ok) address = text;
    return ok;
}

std::string GetOsSection(const ReportSources& s) {
    std::string name = FieldOf(ReadSmallFile(s.osRelease), "PRETTY_NAME", '=');
    // The length test keeps a lone quote character from serving as both the opening and the
    // closing quote.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
        name = name.substr(1, name.size() - 2);
    }
    if (name.empty()) name = "Unknown Linux Version";
    utsname u{};
    std::string servicePack = "none", version = "0.0.0";
    if (::uname(&u) == 0) {
        if (u.version[0]) servicePack = u.version;
        unsigned major = 0, minor = 0, build = 0;
        // Reading stops at the first part that doesn't fit: "5.15.0-91-generic" gives 5, 15, 0,
        // and numbers not reached stay 0.
        std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
        version = StringPrintf("%u.%u.%u", major, minor, build & 0xFFFFu);
    }
    // Name and service pack are cut before formatting, so a long one can't push out the version
    // line: 61 units of fixed text + 49 + 127 + at most 27 for the version make 264, below 298.
    return CutToUtf16Units(StringPrintf("OS Version : %s\r\nServicePack : %s\r\nMajor Minor Build Version : %s\r\n",
                                      CutToUtf16Units(name, kEditionUnits).c_str(),
                                      CutToUtf16Units(servicePack, kServicePackUnits).c_str(), version.c_str()),
                         kOsUnits);
}

int GetProcessorMhz(const ReportSources& s) {
    const std::string khz = Trim(ReadSmallFile(s.sysRoot + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    // The file holds kHz: 3600000 becomes 3600 MHz. A missing or zero value falls through to
    // cpuinfo, whose fraction is rounded, 2399.998 to 2400.
    if (!khz.empty() && std::atoll(khz.c_str()) > 0) return static_cast<int>(std::atoll(khz.c_str()) / 1000);
    const std::string mhz = FieldOf(ReadSmallFile(s.procRoot + "/cpuinfo"), "cpu MHz", ':');
    return mhz.empty() ? 0 : static_cast<int>(std::atof(mhz.c_str()) + 0.5);
}

std::string GetSystemSection(const ReportSources& s) {
    utsname u{};
    std::string machine;
    if (::uname(&u) == 0) machine = u.machine;
    // Matches i386 to i686. The length is tested first because substr(2) throws on a string
    // shorter than two characters.
    const bool is32 = machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86";
    const bool is32Arm = machine.rfind("armv", 0) == 0;
    const char* wordSize = (is32 || is32Arm || sizeof(void*) == 4) ? "32bit OS" : "64bit OS";
    // The processor type numbers of the original report: 8664 for x86-64, 586 for x86.
    const int type = machine == "x86_64" ? 8664 : is32 ? 586 : 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned mask = 0;
    int count = 0;
    // Counts the processors this process may run on, which can be fewer than the machine has. On
    // failure count and mask stay 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        count = CPU_COUNT(&set);
        // The mask has room for processors 0 to 31 while count covers the whole set. Four
        // processors give 15; with all 32 bits set the line shows -1, as the mask is printed
        // signed.
        for (int i = 0; i < 32; ++i) {
            if (CPU_ISSET(i, &set)) mask |= 1u << i;
        }
    }
    const std::string cpuinfo = ReadSmallFile(s.procRoot + "/cpuinfo");
    const int level = std::atoi(FieldOf(cpuinfo, "cpu family", ':').c_str());
    // Model in the upper part, stepping in the low byte: model 158, stepping 10 give 158 * 256 +
    // 10 = 40458.
    const int revision = (std::atoi(FieldOf(cpuinfo, "model", ':').c_str()) << 8) |
                         (std::atoi(FieldOf(cpuinfo, "stepping", ':').c_str()) & 0xFF);
    return CutToUtf16Units(
        StringPrintf("%s\r\nPage Size : %d B\r\nActive Processor Mask : %d\r\nNumber Of Processor : %d\r\n"
                     "Processor Type : %d\r\nProcessor Level : %d\r\nProcessor Revision : %d\r\n"
                     "Processor Speed : %d MHz\r\n",
                     wordSize, static_cast<int>(::sysconf(_SC_PAGESIZE)), static_cast<int>(mask), count, type,
                     level, revision, GetProcessorMhz(s)),
        kSystemUnits);
}

std::string GetMemorySection(const ReportSources& s) {
    const std::string meminfo = ReadSmallFile(s.procRoot + "/meminfo");
    const long long totalKb = KiloBytes(meminfo, "MemTotal");
    const long long availKb = KiloBytes(meminfo, "MemAvailable");
    const long long commitKb = KiloBytes(meminfo, "CommitLimit");
    // Linux can promise more memory than CommitLimit, so the difference is held at 0 below instead
    // of going negative.
    const long long committedKb = KiloBytes(meminfo, "Committed_AS");
    const long long vmKb = std::atoll(FieldOf(ReadSmallFile(s.procRoot + "/self/status"), "VmSize", ':').c_str());
    // Guards the division when MemTotal is missing. With 16000000 kB in total and 4000000
    // available the load is 75.
    const int load = totalKb > 0 ? static_cast<int>((totalKb - availKb) * 100 / totalKb) : 0;
    return CutToUtf16Units(
        StringPrintf("%d%% of memory in use.\r\nTotal Physical Memory : %lld MB\r\nAvail Physical Memory : %lld MB\r\n"
                     "Total Paging File : %lld MB\r\nAvail Paging File : %lld MB\r\n"
                     "Total User Address Space : %lld MB\r\nAvail User Address Space : %lld MB\r\n",
                     load, totalKb >> 10, availKb >> 10, commitKb >> 10,
                     std::max(0LL, commitKb - committedKb) >> 10, kUserAddressSpaceMb,
                     kUserAddressSpaceMb - (vmKb >> 10)),
        kMemoryUnits);
}

std::string GetDiskSection(const ReportSources& s) {
    std::string section;
    std::set<std::string> seen;
    for (const MountEntry& mount : ReadMountTable(s.procRoot + "/self/mounts")) {
        const std::string& device = mount.device;
        const std::string& mountPoint = mount.mountPoint;
        if (device.rfind("/dev/", 0) != 0) continue;
        // A device mounted in several places is listed once. It is marked as seen only after
        // passing the other tests, so a first mount on a plain file doesn't hide a later one on a
        // folder.
        if (seen.count(device) || !IsDirectory(mountPoint) || Removable(s, MountedDeviceName(s, device, mountPoint))) {
            continue;
        }
        seen.insert(device);
        std::uint64_t availBytes = 0, totalBytes = 0;
        GetDiskFreeSpace(mountPoint, availBytes, totalBytes);  // both 0 when it fails
        const double total = static_cast<double>(totalBytes);
        const double avail = static_cast<double>(availBytes);
        const double gb = 1024.0 * 1024.0 * 1024.0;
        section += StringPrintf("Drive Name : %s\r\nVolume Name : %s\r\nTotal Byte : %.2f GB\r\nUsed Byte : %.2f GB\r\n"
                                "Available Byte : %.2f GB\r\n\r\n",
                                mountPoint.c_str(), CutToUtf16Units(VolumeLabel(s, device), kVolumeUnits).c_str(),
                                total / gb, (total - avail) / gb, avail / gb);
    }
    return CutToUtf16Units(section, kDiskUnits);
}

std::string GetDnsSection(const ReportSources& s, const std::string& host) {
    const std::string failed = "ExecuteDNSQuery Failed\r\n";
    if (host.empty()) return failed;
    std::string text;
    for (int i = 1; i <= 3; ++i) {
        std::string address;
        // An empty std::function throws when called, so the system's resolver steps in when the
        // sources carry none.
        const bool ok = s.resolve ? s.resolve(host, address) : ResolveIpv4(host, address);
        // One failure discards the answers already collected; the section shows three answers or
        // the failure line.
        if (!ok) return failed;
        text += StringPrintf("(%d)\r\nName : %s\r\nAddress : %s\r\n", i, host.c_str(), address.substr(0, 19).c_str());
    }
    return CutToUtf16Units(text, kDnsHostUnits);
}

bool ReportSha1OfFile(const std::string& path, std::string& hex) {
    hex = kZeroDigest;
    std::uint64_t size = 0;
    // An empty file has a valid SHA-1 too; refusing it keeps a download that brought nothing from
    // looking like a real file.
    if (!GetFileSize(path, size) || size == 0) return false;
    Sha1Hash hash{};
    if (Sha1OfFile(path.c_str(), hash) != 0) return false;
    hex = Sha1Hex(hash);
    return true;
}

void GetFileInfoMapSection(const ReportSources& s, const std::string& repository, const std::string& gameId,
                           int globalVersion, std::string& packedLine, std::string& manifestLine) {
    // Cleared before the checks, so an early return can't leave a caller's old text.
    packedLine.clear();
    manifestLine.clear();
    if (globalVersion == 0 || repository.empty() || gameId.empty()) return;
    const std::string name = StringPrintf("FileInfoMap_%s_%d.dat", gameId.c_str(), globalVersion);
    std::string base = IsHttpUrl(repository) ? repository : "http://" + repository;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = StringPrintf("%s/%s/%d/Patch/%s.zip", base.c_str(), gameId.c_str(), globalVersion, name.c_str());

    // The downloaded files live in a folder of our own, removed afterwards.
    std::string root = s.tempRoot;
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        root = tmp && *tmp ? tmp : "/tmp";
    }
    std::string folder = root + "/hostsurvey-XXXXXX";
    std::string packedHex = kZeroDigest, manifestHex = kZeroDigest;
    // mkdtemp replaces the six X's in place, hence the writable string. If it fails, both lines
    // are still written, with zero digests.
    if (::mkdtemp(folder.data())) {
        const std::string packed = folder + "/" + name + ".zip";
        const std::string unpacked = folder + "/" + name;
        if (FILE* file = std::fopen(packed.c_str(), "wbx")) {
            HttpDownloader http;
            FileWriter writer(file);
            if (http.Initialize() == kHttpOk && http.AllowHttps(s.caFile) == kHttpOk) {
                http.SetWriteHandler(&writer);
                http.SetStallLimit(std::chrono::seconds(s.stallSeconds));
                // Whatever body arrives is hashed: an error page shows as its own digest.
                http.Get(url.c_str());
            }
            // Closing flushes the buffered bytes; unpacking or hashing earlier could see a
            // shortened file.
            std::fclose(file);
            LzmaUnpackLimits limits;
            limits.maxSize = s.maxManifestBytes;
            // The result isn't checked. If no unpacked file appears, its digest stays at zeros
            // while the packed file's digest still tells what arrived.
            DecompressLzmaFile(packed.c_str(), 1, unpacked.c_str(), kLzmaDefaultBufferSize, nullptr, {}, limits);
            ReportSha1OfFile(packed, packedHex);
            ReportSha1OfFile(unpacked, manifestHex);
        }
        // Has to follow the hashing, as it deletes both files.
        RemoveTree(folder);
    }
    packedLine = CutToUtf16Units(StringPrintf("File Name\t: %s.zip\r\nHash Value\t: %s\r\n", name.c_str(), packedHex.c_str()),
                               kManifestLineUnits);
    manifestLine = CutToUtf16Units(StringPrintf("File Name\t: %s\r\nHash Value\t: %s\r\n", name.c_str(), manifestHex.c_str()),
                                 kManifestLineUnits);
}

std::string BuildSystemInfoReport(const CollectorOptions& o, const ReportSources& s) {
    std::string packedLine, manifestLine;
    GetFileInfoMapSection(s, o.repositoryServer, o.gameId, o.globalVersion, packedLine, manifestLine);
    // The repository may be a full URL, so its host is taken out for the query; the update server
    // is passed as it is.
    const std::string dns = CutToUtf16Units(
        "Update Server\r\n" + GetDnsSection(s, o.updateServer) + "\r\n" + "\r\nRepository Server\r\n" +
            GetDnsSection(s, HostOfAddress(o.repositoryServer)) + "\r\n",
        kDnsUnits);
    const std::string disk = GetDiskSection(s);
    const std::string memory = GetMemorySection(s);
    const std::string system = GetSystemSection(s);
    const std::string os = GetOsSection(s);
    // The error text stands last, so the final cut would shorten it before the sections above.
    const std::string report = "\r\n<< OS >>\r\n" + os + "\r\n<< System >>\r\n" + system + "\r\n<< Memory >>\r\n" +
                               memory + "\r\n<< Disk Storage >>\r\n" + disk + "\r\n<< Dns Query >>\r\n" + dns +
                               "\r\n<< FileInfoFile Hash Value >>\r\n" + packedLine + manifestLine +
                               "\r\n<< Error Message >>\r\n" + CutToUtf16Units(o.errorText, kMaxErrorUnits);
    return CutToUtf16Units(report, kMaxReportUnits);
}

}  // namespace qv::collector
