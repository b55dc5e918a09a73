// The system information report: operating system, processor, memory, disks, name
// resolution of both servers, the digests of the game's packed manifest as the repository
// serves it, and the launcher's error text, in one CRLF text of at most 10239 UTF-16 units.
//
// Every fact comes through ReportSources, so that tests feed fixture files and a resolver
// of their own (no DNS in tests): /proc, /sys, os-release, the mount table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "collector/collector_options.h"

namespace qv::collector {

inline constexpr std::size_t kMaxReportUnits = 10239;
// A manifest is a few megabytes; its packed download stops at kMaxManifestPackedBytes and the
// unpacked file at this (checked against the size the packed file declares, before anything
// is written), so a small packed file cannot fill the disk.
inline constexpr std::uint64_t kMaxManifestPackedBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxManifestUnpackedBytes = std::uint64_t{256} << 20;

struct ReportSources {
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    std::string osRelease = "/etc/os-release";
    // One IPv4 name query: true with the first address in dotted form.
    std::function<bool(const std::string& host, std::string& address)> resolve;
    // Where the manifest is downloaded and unpacked; a private folder is made inside it
    // and removed afterwards. Empty: $TMPDIR or /tmp.
    std::string tempRoot;
    // Seconds without progress before the manifest download is given up.
    int stallSeconds = 30;
    // The device folder the mount table's devices are found in (their links resolved there:
    // /dev/mapper/<name> leads to the dm-N device that sysfs describes).
    std::string devRoot = "/dev";
    // Certificate authorities (PEM) for an https repository; empty: the system's.
    std::string caFile;
    // Largest unpacked manifest: a packed file that declares more is not unpacked at all.
    std::uint64_t maxManifestBytes = kMaxManifestUnpackedBytes;
};

// The system's own resolver (getaddrinfo, IPv4).
bool ResolveIpv4(const std::string& host, std::string& address);

std::string GetOsSection(const ReportSources& sources);
std::string GetSystemSection(const ReportSources& sources);
std::string GetMemorySection(const ReportSources& sources);
std::string GetDiskSection(const ReportSources& sources);
// Three queries of the host; "ExecuteDNSQuery Failed\r\n" when one fails or without a host.
std::string GetDnsSection(const ReportSources& sources, const std::string& host);
// The processor speed in MHz; 0 when the system does not tell.
int GetProcessorMhz(const ReportSources& sources);

// Downloads "<repo>/<game>/<version>/Patch/FileInfoMap_<game>_<version>.dat.zip", unpacks
// it and gives the two digest lines; both empty when the version is 0 or the repository or
// game is missing.
void GetFileInfoMapSection(const ReportSources& sources, const std::string& repository,
                           const std::string& gameId, int globalVersion, std::string& packedLine,
                           std::string& manifestLine);

// 40 lower-case hex digits of the file's SHA-1; false (and forty zeros) for a missing,
// unreadable or empty file.
bool ReportSha1OfFile(const std::string& path, std::string& hex);

std::string BuildSystemInfoReport(const CollectorOptions& options, const ReportSources& sources);

}  // namespace qv::collector
