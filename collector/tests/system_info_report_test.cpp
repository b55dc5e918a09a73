/*
 * Checks the system information report section by section and then as a whole. The fixture builds
 * a small fake /proc and /sys in a temporary folder and points a ReportSources at it, so most
 * expected texts can be written out exactly. Where a figure comes from the running machine, the
 * tests ask uname, nproc, df or lsblk for the same figure and compare. The manifest sections are
 * fetched from a local nginx, over HTTP and HTTPS, and their digests are compared with those of
 * the files placed there. Each test gets fresh folders and may overwrite files or paths before it
 * calls a section function.
 */
#include "collector/system_info_report.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <sstream>
#include <sys/utsname.h>

#include "p2p/lzma_file.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"

namespace qv::collector {
namespace {

namespace fs = std::filesystem;

// Fixed facts in a fake /proc and /sys.
class SystemInfoReportTest : public ::testing::Test {
protected:
    // devRoot is not redirected here, so the disk tests that need a fake device folder set it
    // themselves.
    void SetUp() override {
        fs::create_directories(m_dir / "proc/self");
        fs::create_directories(m_dir / "sys");
        qvtest::writeFile(m_dir / "proc/meminfo",
                          "MemTotal:        8388608 kB\nMemFree:  100 kB\nMemAvailable:    2097152 kB\n"
                          "CommitLimit:    12582912 kB\nCommitted_AS:    4194304 kB\n");
        qvtest::writeFile(m_dir / "proc/self/status", "Name:\tx\nVmSize:\t  1048576 kB\n");
        qvtest::writeFile(m_dir / "proc/cpuinfo",
                          "processor\t: 0\ncpu family\t: 6\nmodel\t\t: 158\nmodel name\t: Test CPU\n"
                          "stepping\t: 10\ncpu MHz\t\t: 2904.512\n");
        qvtest::writeFile(m_dir / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        m_sources.procRoot = (m_dir / "proc").string();
        m_sources.sysRoot = (m_dir / "sys").string();
        m_sources.osRelease = (m_dir / "os-release").string();
        m_sources.tempRoot = (m_dir / "tmp").string();
        fs::create_directories(m_dir / "tmp");
        // The resolver counts the queries for each host and puts the count into the address, so
        // the third query for a name answers 127.0.0.3. The report text thereby shows that
        // separate queries were made and in what order.
        m_sources.resolve = [this](const std::string& host, std::string& address) {
            ++m_queries[host];
            // This host fails on its second query alone, so a caller that looked only at the first
            // or the last answer would miss the failure.
            if (host == "flaky.test" && m_queries[host] == 2) return false;
            if (host.find("nowhere") != std::string::npos) return false;
            address = "127.0.0." + std::to_string(m_queries[host]);
            return true;
        };
    }

    qvtest::TempDir m_dir;
    ReportSources m_sources;
    std::map<std::string, int> m_queries;
};

TEST_F(SystemInfoReportTest, MemorySectionFromMeminfo) {
    // The kB figures are divided by 1024: 8388608 kB is 8192 MB and 2097152 kB is 2048 MB, so 6144
    // of 8192 MB, or 75%, are in use. MemAvailable supplies the available figure, not MemFree. The
    // paging file is CommitLimit, 12288 MB, less the 4096 MB of Committed_AS. The address space is
    // 2^47 bytes, or 134217728 MB, and the 1024 MB of VmSize are taken off for the available part.
    EXPECT_EQ(GetMemorySection(m_sources),
              "75% of memory in use.\r\nTotal Physical Memory : 8192 MB\r\nAvail Physical Memory : 2048 MB\r\n"
              "Total Paging File : 12288 MB\r\nAvail Paging File : 8192 MB\r\n"
              "Total User Address Space : 134217728 MB\r\nAvail User Address Space : 134216704 MB\r\n");
}

TEST_F(SystemInfoReportTest, SystemSectionFromCpuinfo) {
    const std::string section = GetSystemSection(m_sources);
    EXPECT_NE(section.find("Processor Level : 6\r\n"), std::string::npos) << section;
    // The revision packs the model above the stepping: 158 * 256 + 10 = 40458.
    EXPECT_NE(section.find("Processor Revision : " + std::to_string((158 << 8) | 10) + "\r\n"), std::string::npos);
    // 2904.512 MHz is rounded to the nearest whole number, not cut to 2904.
    EXPECT_NE(section.find("Processor Speed : 2905 MHz\r\n"), std::string::npos) << section;
    utsname u{};
    uname(&u);
    // The word size comes from the running kernel and not from the fake files, so the line is
    // checked only on a machine whose answer is known.
    if (std::string(u.machine) == "x86_64") {
        EXPECT_EQ(section.rfind("64bit OS\r\n", 0), 0u) << section;
    }
    // The processor count is what nproc says.
    const std::string nproc = qvtest::runCommand({"nproc"}).out;
    // The fake cpuinfo lists a single processor, so on a machine with more of them this passes
    // only if the count is taken from the system itself. stoi ignores the newline that nproc
    // prints.
    EXPECT_NE(section.find("Number Of Processor : " + std::to_string(std::stoi(nproc)) + "\r\n"), std::string::npos);
}

TEST_F(SystemInfoReportTest, MissingProcessorSpeedShowsZero) {
    // This replaces the fixture's cpuinfo with one that has no "cpu MHz" line, and no cpufreq
    // folder exists yet, so both places to look for a speed are empty.
    qvtest::writeFile(m_dir / "proc/cpuinfo", "cpu family\t: 6\n");
    EXPECT_EQ(GetProcessorMhz(m_sources), 0);
    fs::create_directories(m_dir / "sys/devices/system/cpu/cpu0/cpufreq");
    qvtest::writeFile(m_dir / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3600000\n");
    // cpuinfo_max_freq is in kHz, so 3600000 becomes 3600 MHz.
    EXPECT_EQ(GetProcessorMhz(m_sources), 3600);
}

TEST_F(SystemInfoReportTest, OsSectionNamesTheDistributionAndKernel) {
    utsname u{};
    uname(&u);
    unsigned a = 0, b = 0, c = 0;
    // A release such as "6.1.0-18-amd64" gives 6, 1 and 0, and the suffix is ignored. Parts that
    // are absent keep their initial 0.
    sscanf(u.release, "%u.%u.%u", &a, &b, &c);
    const std::string section = GetOsSection(m_sources);
    // PRETTY_NAME is used although NAME stands before it in the file. What follows "ServicePack :
    // " depends on the machine and is left unchecked.
    EXPECT_EQ(section.rfind("OS Version : Debian GNU/Linux 12 (bookworm)\r\nServicePack : ", 0), 0u) << section;
    EXPECT_NE(section.find("Major Minor Build Version : " + std::to_string(a) + "." + std::to_string(b) + "." +
                           std::to_string(c) + "\r\n"),
              std::string::npos)
        << section;
}

TEST_F(SystemInfoReportTest, DnsSectionThreeQueriesOrFailure) {
    EXPECT_EQ(GetDnsSection(m_sources, "us.test"),
              "(1)\r\nName : us.test\r\nAddress : 127.0.0.1\r\n(2)\r\nName : us.test\r\nAddress : 127.0.0.2\r\n"
              "(3)\r\nName : us.test\r\nAddress : 127.0.0.3\r\n");
    // One failed query of the three makes the whole section a failure, and the first good answer
    // is not shown either.
    EXPECT_EQ(GetDnsSection(m_sources, "flaky.test"), "ExecuteDNSQuery Failed\r\n");
    // The fake resolver would answer an empty host with an address, so this failure comes from the
    // section function itself.
    EXPECT_EQ(GetDnsSection(m_sources, ""), "ExecuteDNSQuery Failed\r\n");
}

// Compared with df both ways: every listed entry has df's sizes, and every file system df
// shows on a fixed block device (lsblk's removable flag 0, links such as /dev/mapper/* resolved)
// at a folder is listed, once per device.
TEST_F(SystemInfoReportTest, DiskSectionMatchesDf) {
    // The copy reads the real system for the disks alone and leaves the fixture's fake sources as
    // they were.
    ReportSources real = m_sources;
    real.procRoot = "/proc";
    real.sysRoot = "/sys";
    real.devRoot = "/dev";
    const std::string section = GetDiskSection(real);
    // In this regex syntax a dot matches neither "\r" nor "\n", so a group cannot run on into the
    // next line. The groups are the mount folder, total, used and available.
    const std::regex entry("Drive Name : (.*)\r\nVolume Name : .*\r\nTotal Byte : ([0-9.]+) GB\r\n"
                           "Used Byte : ([0-9.]+) GB\r\nAvailable Byte : ([0-9.]+) GB\r\n\r\n");
    std::set<std::string> listed;
    for (std::sregex_iterator it(section.begin(), section.end(), entry), end; it != end; ++it) {
        const std::string mount = (*it)[1];
        listed.insert(mount);
        // Naming the mount folder limits df to one file system, and -B1 makes it print bytes, so
        // no rounding by df gets in the way.
        const auto df = qvtest::runCommand({"df", "-B1", "--output=size,avail", mount});
        ASSERT_EQ(df.exitCode, 0) << mount;
        std::istringstream lines(df.out);
        std::string header;
        double size = 0, avail = 0;
        std::getline(lines, header);
        lines >> size >> avail;
        const double gb = 1024.0 * 1024 * 1024;
        // The total does not change while the test runs, so this tolerance only has to cover the
        // rounding of the printed figure.
        EXPECT_NEAR(std::stod((*it)[2]), size / gb, 0.006) << mount;
        EXPECT_NEAR(std::stod((*it)[4]), avail / gb, 0.05) << mount;  // the disk is in use meanwhile
        // Used means total minus available, not df's own used column, so blocks reserved for the
        // superuser count as used.
        EXPECT_NEAR(std::stod((*it)[3]), (size - avail) / gb, 0.05) << mount;
    }
    // The other way: what df shows on fixed block devices, first folder per device.
    const auto df = qvtest::runCommand({"df", "-a", "--output=source,target"});
    ASSERT_EQ(df.exitCode, 0) << df.err;
    std::istringstream lines(df.out);
    std::string line;
    std::getline(lines, line);
    std::set<std::string> devices, expected;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source, target;
        // The folder test drops file systems mounted onto a single file, as containers do. The
        // device is remembered only further down, after the remaining checks, so a mount skipped
        // here does not use up its device and a later folder can still stand for it.
        if (!(fields >> source >> target) || source.rfind("/dev/", 0) != 0 || devices.count(source) ||
            !fs::is_directory(target)) {
            continue;
        }
        std::string node = source;
        if (!fs::exists(node)) {  // "/dev/root": the kernel's name for a device without a node
            struct stat st {};
            std::error_code ec;
            if (::stat(target.c_str(), &st) != 0) continue;
            // The mount's device number leads to the sysfs entry: /sys/dev/block/254:1 may resolve
            // to a folder ending in vda1, and that last part is the node's name. With the error
            // code passed, a missing entry skips the mount instead of throwing.
            const fs::path sys = fs::canonical("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                                   std::to_string(minor(st.st_dev)), ec);
            if (ec) continue;
            node = "/dev/" + sys.filename().string();
        }
        // -d leaves out dependent devices and -n the heading, so the output is just the RM flag of
        // this node, where 0 means not removable.
        const auto rm = qvtest::runCommand({"lsblk", "-dn", "-o", "RM", node});
        if (rm.exitCode != 0 || rm.out.find('0') == std::string::npos) continue;
        devices.insert(source);
        expected.insert(target);
    }
    // Comparing whole sets catches an entry too many as well as one that is missing.
    EXPECT_EQ(listed, expected) << section;
    // This machine has at least one.
    EXPECT_FALSE(listed.empty()) << section;
}

// LVM and LUKS volumes are device-mapper devices: the mount table names /dev/mapper/<name>,
// a link to ../dm-N, whose sysfs entry says it is not removable. A removable disk's partition
// (its flag on the parent disk) stays out.
TEST_F(SystemInfoReportTest, DeviceMapperVolumesAreListedAndRemovableDisksAreNot) {
    const fs::path dev = m_dir / "dev";
    fs::create_directories(dev / "mapper");
    // Empty ordinary files stand in for the device nodes; the names and links around them are what
    // matters here.
    qvtest::writeFile(dev / "dm-0", "");
    qvtest::writeFile(dev / "sdb1", "");
    fs::create_symlink("../dm-0", dev / "mapper/vg-root");
    // The label's blank and slash come escaped in the link's name, as udev writes them.
    fs::create_directories(dev / "disk/by-label");
    // The doubled backslashes put a literal \x20 and \x2f into the link's name. This link and
    // mapper/vg-root both end at dm-0, which is what ties the label to the mounted volume.
    fs::create_symlink("../../dm-0", dev / "disk/by-label" / "Game\\x20Disk\\x2f2");
    fs::create_directories(m_dir / "sys/class/block/dm-0");
    qvtest::writeFile(m_dir / "sys/class/block/dm-0/removable", "0\n");
    fs::create_directories(m_dir / "sys/devices/usb/sdb/sdb1");
    qvtest::writeFile(m_dir / "sys/devices/usb/sdb/removable", "1\n");
    // sdb1 has no removable file of its own. The flag is found only by following this link and
    // looking in the folder above, where sdb has 1.
    fs::create_symlink("../../devices/usb/sdb/sdb1", m_dir / "sys/class/block/sdb1");
    for (const char* mount : {"root", "stick"}) fs::create_directories(m_dir / "mnt" / mount);
    qvtest::writeFile(m_dir / "proc/self/mounts",
                      "/dev/mapper/vg-root " + (m_dir / "mnt/root").string() + " ext4 rw 0 0\n" +
                      "/dev/sdb1 " + (m_dir / "mnt/stick").string() + " vfat rw 0 0\n" +
                      "tmpfs " + (m_dir / "mnt").string() + " tmpfs rw 0 0\n");
    m_sources.devRoot = dev.string();
    const std::string section = GetDiskSection(m_sources);
    // Just the start is compared, because the sizes after it depend on the disk the test runs on.
    EXPECT_EQ(section.rfind("Drive Name : " + (m_dir / "mnt/root").string() + "\r\nVolume Name : Game Disk/2\r\n", 0), 0u)
        << section;
    EXPECT_EQ(section.find("mnt/stick"), std::string::npos) << section;
}

// The kernel names the root device "/dev/root" when it was given by number: no such node
// exists, and the mount's device number leads to its sysfs entry instead.
TEST_F(SystemInfoReportTest, AMountedDeviceWithoutANodeIsFoundByItsNumber) {
    const fs::path dev = m_dir / "dev";
    fs::create_directories(dev);
    fs::create_directories(m_dir / "mnt/root");
    fs::create_directories(m_dir / "sys/class/block/vda");
    qvtest::writeFile(m_dir / "sys/class/block/vda/removable", "0\n");
    struct stat st {};
    // The folder is no mount point of its own, so stat gives the number of whatever file system
    // holds the temporary folder. The fake sysfs entry below is filed under that number, which
    // makes the test independent of the machine's disks.
    ASSERT_EQ(::stat((m_dir / "mnt/root").c_str(), &st), 0);
    fs::create_directories(m_dir / "sys/dev/block");
    fs::create_symlink("../../class/block/vda", m_dir / "sys/dev/block" /
                                                   (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))));
    qvtest::writeFile(m_dir / "proc/self/mounts", "/dev/root " + (m_dir / "mnt/root").string() + " ext4 rw 0 0\n");
    m_sources.devRoot = dev.string();
    const std::string section = GetDiskSection(m_sources);
    // No by-label folder exists in this fake device tree, so the volume name stays empty.
    EXPECT_EQ(section.rfind("Drive Name : " + (m_dir / "mnt/root").string() + "\r\nVolume Name : \r\n", 0), 0u) << section;

    // Without the number's entry the device is unknown and stays out.
    fs::remove(m_dir / "sys/dev/block" / (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))));
    // Removing the link leaves the vda folder and its flag of 0 in place, so it is the missing
    // number alone that keeps the device out.
    EXPECT_EQ(GetDiskSection(m_sources), "");
}

TEST_F(SystemInfoReportTest, ManifestDigestsFromTheRepository) {
    qvtest::NginxFixture nginx;
    const fs::path plain = m_dir / "FileInfoMap_Ardent_5.dat";
    qvtest::writeFile(plain, qvtest::randomBytes(300000, 5));
    // This is the path that is requested: game, version, "Patch", then the manifest's name with
    // ".zip". Despite that ending the file is packed with LZMA.
    const fs::path packed = nginx.root() / "Ardent/5/Patch/FileInfoMap_Ardent_5.dat.zip";
    fs::create_directories(packed.parent_path());
    ASSERT_EQ(CompressLzmaFile(plain.c_str(), packed.c_str(), 5), 0);

    std::string packedLine, manifestLine;
    // The base URL ends with a slash here and without one in the later calls; both forms must lead
    // to the same path.
    GetFileInfoMapSection(m_sources, nginx.baseUrl() + "/", "Ardent", 5, packedLine, manifestLine);
    EXPECT_EQ(packedLine, "File Name\t: FileInfoMap_Ardent_5.dat.zip\r\nHash Value\t: " + qvtest::sha1sumOf(packed) + "\r\n");
    EXPECT_EQ(manifestLine, "File Name\t: FileInfoMap_Ardent_5.dat\r\nHash Value\t: " + qvtest::sha1sumOf(plain) + "\r\n");
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "the download folder must be removed";

    // An error page is hashed as it came; it does not unpack.
    GetFileInfoMapSection(m_sources, nginx.baseUrl(), "Ardent", 6, packedLine, manifestLine);
    EXPECT_EQ(packedLine.find("0000000000000000000000000000000000000000"), std::string::npos) << packedLine;
    // Forty zeros stand for a digest that could not be made. The packed line has a real digest
    // here because nginx did send a body for version 6, even though it was an error page.
    EXPECT_EQ(manifestLine, "File Name\t: FileInfoMap_Ardent_6.dat\r\nHash Value\t: 0000000000000000000000000000000000000000\r\n");

    // Version 0 or no game: no download, empty lines.
    GetFileInfoMapSection(m_sources, nginx.baseUrl(), "Ardent", 0, packedLine, manifestLine);
    // Both strings still held the lines of the previous call, so this also shows that the function
    // clears them.
    EXPECT_EQ(packedLine + manifestLine, "");
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

// An https repository is asked like a plain one, its certificate checked.
TEST_F(SystemInfoReportTest, ManifestDigestsFromAnHttpsRepository) {
    const qvtest::TlsFiles tls = qvtest::MakeLoopbackCertificate(m_dir.path());
    qvtest::NginxFixture nginx({}, tls);
    // Without this check the test could pass over plain HTTP and prove nothing about certificates.
    ASSERT_EQ(nginx.baseUrl().rfind("https://", 0), 0u);
    const fs::path plain = m_dir / "FileInfoMap_Ardent_5.dat";
    qvtest::writeFile(plain, qvtest::randomBytes(20000, 7));
    const fs::path packed = nginx.root() / "Ardent/5/Patch/FileInfoMap_Ardent_5.dat.zip";
    fs::create_directories(packed.parent_path());
    ASSERT_EQ(CompressLzmaFile(plain.c_str(), packed.c_str(), 5), 0);

    // The server's own certificate serves as the authority, so the check of the connection can
    // succeed.
    m_sources.caFile = tls.certificate;
    std::string packedLine, manifestLine;
    GetFileInfoMapSection(m_sources, nginx.baseUrl(), "Ardent", 5, packedLine, manifestLine);
    EXPECT_EQ(packedLine, "File Name\t: FileInfoMap_Ardent_5.dat.zip\r\nHash Value\t: " + qvtest::sha1sumOf(packed) + "\r\n");
    EXPECT_EQ(manifestLine, "File Name\t: FileInfoMap_Ardent_5.dat\r\nHash Value\t: " + qvtest::sha1sumOf(plain) + "\r\n");

    // A certificate no authority vouches for gets no answer: forty zeros.
    m_sources.caFile = (m_dir / "empty-ca.pem").string();
    qvtest::writeFile(m_sources.caFile, "");
    GetFileInfoMapSection(m_sources, nginx.baseUrl(), "Ardent", 5, packedLine, manifestLine);
    // A refused connection yields no body at all, so here the packed line is zeros too, unlike the
    // error page over HTTP, which is hashed.
    EXPECT_NE(packedLine.find("0000000000000000000000000000000000000000"), std::string::npos) << packedLine;
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
}

// The unpacked manifest is bounded by the size its packed file declares: up to the cap it is
// unpacked, one byte more and nothing is written (a small packed file of zeros would
// otherwise fill the disk).
TEST_F(SystemInfoReportTest, ManifestUnpacksOnlyUpToTheCap) {
    qvtest::NginxFixture nginx;
    // The cap is lowered to 1048576 bytes so that the boundary can be tested with small files.
    m_sources.maxManifestBytes = 1u << 20;
    for (const std::uint64_t size : {std::uint64_t{1} << 20, (std::uint64_t{1} << 20) + 1}) {
        // The size equal to the cap becomes version 1 and the one a byte larger version 2, so the
        // two files have different names and paths in the repository.
        const int version = size == m_sources.maxManifestBytes ? 1 : 2;
        const std::string name = "FileInfoMap_Bomb_" + std::to_string(version) + ".dat";
        const fs::path plain = m_dir / name;
        qvtest::writeFile(plain, std::string(size, '\0'));
        const fs::path packed = nginx.root() / ("Bomb/" + std::to_string(version) + "/Patch/" + name + ".zip");
        fs::create_directories(packed.parent_path());
        ASSERT_EQ(CompressLzmaFile(plain.c_str(), packed.c_str(), 9), 0);
        ASSERT_LT(fs::file_size(packed), 4096u) << "a bomb: small packed, large unpacked";

        std::string packedLine, manifestLine;
        GetFileInfoMapSection(m_sources, nginx.baseUrl(), "Bomb", version, packedLine, manifestLine);
        // The packed file is downloaded and hashed in both cases; the cap affects the unpacked
        // manifest alone.
        EXPECT_EQ(packedLine.find("0000000000000000000000000000000000000000"), std::string::npos) << size;
        EXPECT_EQ(manifestLine, "File Name\t: " + name + "\r\nHash Value\t: " +
                                    (version == 1 ? qvtest::sha1sumOf(plain) : std::string(40, '0')) + "\r\n")
            << size;
        EXPECT_TRUE(fs::is_empty(m_dir / "tmp"));
    }
    // The tests lower the cap on their own copy, so this confirms that a fresh ReportSources
    // starts from the real limit.
    EXPECT_EQ(ReportSources{}.maxManifestBytes, kMaxManifestUnpackedBytes);
}

TEST_F(SystemInfoReportTest, ReportHoldsTheSectionsInOrder) {
    // No game is set, so the hash section in the expected text has a heading and nothing below it.
    // The update server is a bare host name, while the repository is a URL from which the host
    // must be taken.
    CollectorOptions o;
    o.updateServer = "us.test";
    o.repositoryServer = "http://nowhere.test:81/r";
    o.errorText = "Patch failed.\r\n";
    const std::string report = BuildSystemInfoReport(o, m_sources);
    const char* headings[] = {"\r\n<< OS >>\r\nOS Version : ", "\r\n<< System >>\r\n", "\r\n<< Memory >>\r\n75% of",
                              "\r\n<< Disk Storage >>\r\n", "\r\n<< Dns Query >>\r\nUpdate Server\r\n(1)\r\nName : us.test",
                              "\r\n\r\nRepository Server\r\nExecuteDNSQuery Failed\r\n\r\n",
                              "\r\n<< FileInfoFile Hash Value >>\r\n\r\n<< Error Message >>\r\nPatch failed.\r\n"};
    std::size_t at = 0;
    for (const char* h : headings) {
        const std::size_t found = report.find(h, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << h << "\n" << report;
        // The search goes on from the start of the last match, not its end, because neighbouring
        // headings may share a line break.
        at = found;
    }
    // The key in the map is the name the resolver was given, so it must be the bare host without
    // scheme, port or path. For a map, count says that the key exists, not how many queries were
    // made.
    EXPECT_EQ(m_queries.count("nowhere.test"), 1u) << "the URL's host is queried";
}

}  // namespace
}  // namespace qv::collector
