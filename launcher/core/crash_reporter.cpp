/*
 * Turns a fatal signal into an ELF core dump and a text report beside the program, then runs a
 * helper process that shows a guide and can mail both files. InstallCrashHandler gathers the
 * costly facts (paths, user, system, processor, UTC offset) into g_state while the program still
 * runs normally, because CrashHandler must not allocate or take locks. At a crash the handler
 * names the two files, reads the memory map, writes the core, builds the report and starts the
 * helper, each stage reading static buffers filled by an earlier one. The mail and guide setters
 * fill the same state and may run before or after installation.
 */
#include "launcher/core/crash_reporter.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <asm/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "launcher/core/crash_mail.h"
#include "platform/files.h"

// RunHelper passes this on to the helper, which needs the launcher's display variables to open its
// window.
extern char** environ;

namespace qv {

namespace {

// ---- Fixed-size text for the handler: no allocation, truncates at its capacity. ----

template <std::size_t N>
struct FixedText {
    // Zero-filled from the start, and the text Append writes the terminator at data[size] after
    // the copy, so c_str() is a valid string between calls. size stays at or below N - 1.
    char data[N] = {};
    std::size_t size = 0;

    void Clear() { size = 0, data[0] = '\0'; }
    void Append(const char* text, std::size_t length) {
        // The test size + 1 < N keeps one byte for the terminator: with N = 4, appending "abcdef"
        // stores "abc" and drops the rest without telling the caller.
        for (std::size_t i = 0; i < length && size + 1 < N; ++i) data[size++] = text[i];
        data[size] = '\0';
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void AppendDecimal(std::uint64_t value, int minDigits = 1) {
        char digits[24];
        int n = 0;
        // Digits come out lowest first, so they are stored backwards, padded with zeros at the
        // high end and then appended from last to first: 5 with minDigits 2 gives "05". The do
        // loop makes 0 print one digit. The largest 64-bit value has 20 digits; minDigits must
        // stay within the buffer's 24.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < minDigits) digits[n++] = '0';
        while (n > 0) Append(&digits[--n], 1);
    }
    void AppendSigned(std::int64_t value) {
        if (value < 0) {
            Append("-");
            // Adding 1 before the negation avoids an overflow for the smallest 64-bit number,
            // whose positive counterpart does not fit the signed type: -6 becomes 5 and then 6.
            AppendDecimal(static_cast<std::uint64_t>(-(value + 1)) + 1);
        } else {
            AppendDecimal(static_cast<std::uint64_t>(value));
        }
    }
    void AppendHex(std::uint64_t value, int minDigits) {
        char digits[20];
        int n = 0;
        // Each pass takes the low four bits, so a 64-bit value needs at most 16 digits. minDigits
        // must not pass the buffer's 20; 0x2b with minDigits 4 appends "002b".
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        while (n < minDigits) digits[n++] = '0';
        while (n > 0) Append(&digits[--n], 1);
    }
    const char* c_str() const { return data; }
};

// Capacity of the path buffers. A longer path would be cut by FixedText, not refused.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr std::size_t kMapsBufferSize = 1024 * 1024;
constexpr std::size_t kMaxMappings = 8192;
// In megabytes: 2^47 / 2^20 = 2^27 = 134217728, the figure the report gives as the total user
// address space.
constexpr std::uint64_t kUserAddressSpaceMb = 128ull * 1024 * 1024;  // 2^47 bytes

// InstallCrashHandler registers the handler for these signals. A signal added here also needs a
// case in SignalName and NamesOf, or the report falls back to their generic texts.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler uses, prepared before any crash.
struct CrashState {
    FixedText<kPathMax> base;          // program path without its extension
    FixedText<kPathMax> helperPath;
    FixedText<512> programName;        // file name of the program
    // Kept as a number because localtime_r is not async-signal-safe, so the handler can only add
    // an offset. A change of daylight saving after installation is not followed.
    long utcOffsetSeconds = 0;         // local time = UTC + offset, taken at installation
    bool mailEnabled = false;
    bool mailPlainAllowed = false;
    FixedText<kPathMax> mailTo, mailFrom, mailServer, mailPort, mailHelo;
    FixedText<4096> guideText, guideCaption, setupUrl;
    FixedText<1024> userText;
    FixedText<2048> osText;
    FixedText<2048> cpuText;
    // Set once the alternate stack and the signal actions are in place; a repeated installation
    // then refreshes the texts without mapping a second stack.
    bool installed = false;
};

// Written by normal code through InstallCrashHandler and the setters, and only read by the
// handler.
CrashState g_state;
// Goes from 0 to 1 with the first crash and is never reset, so a process writes at most one dump.
std::atomic<int> g_handling{0};

// Handler-time buffers, in static storage so the small alternate stack is not used for them.
FixedText<kPathMax> g_dumpPath, g_reportPath;
// Used by the handler as the mail's subject line and passed to the helper as an argument.
FixedText<1024> g_subject;
FixedText<65536> g_report;
char g_maps[kMapsBufferSize];
// One page of zeros, for the padding before the memory segments and for pages that cannot be read.
// WriteMemory asks for at most 4096 bytes of it at a time, so its page size must not outgrow this
// buffer.
char g_zeros[4096];

struct Mapping {
    std::uint64_t start, end;
    std::uint32_t flags;
    std::size_t nameOffset;  // into g_maps (a terminated copy), 0 when anonymous
    // Whether BuildSegments gives the mapping a segment at all. A mapping without it can still be
    // listed in the NT_FILE note and be found by ModuleOf.
    bool dump;
    // Bytes written into the dump: the whole mapping, or only the first page of a file
    // mapping that was never written to (gdb reads the rest from the file itself, as the
    // kernel's own core dumps leave it).
    std::uint64_t fileSize;
    std::uint64_t fileOffset;  // of a mapped file, in bytes
};
Mapping g_mappings[kMaxMappings];
std::size_t g_mappingCount = 0;

// ---- Plain helpers, also used outside the handler ----

void SetFixed(FixedText<kPathMax>& target, const std::string& value) {
    target.Clear();
    target.Append(value.c_str(), value.size());
}

template <std::size_t N>
void SetFixedText(FixedText<N>& target, const std::string& value) {
    target.Clear();
    target.Append(value.c_str(), value.size());
}

// ReadWholeFile's result is not looked at here; MakeOsText takes an empty text as the sign to try
// its second path. It uses std::string, so it belongs to installation and not to the handler.
std::string ReadSmallFile(const char* path) {
    std::string text;
    // path-text: /proc and /etc texts the report quotes; no game folder
    ReadWholeFile(path, text, nullptr, 1 << 20);
    return text;
}

// Returns the value of the first line whose name, without trailing blanks, equals the key exactly;
// "model" therefore does not pick up the "model name" line of /proc/cpuinfo. The line is split at
// its first separator, so later ones stay in the value. An absent key gives an empty string, as
// does an empty value.
std::string FieldOf(const std::string& text, const std::string& key, char separator) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find(separator);
        if (at == std::string::npos) continue;
        std::string name = line.substr(0, at);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name != key) continue;
        std::string value = line.substr(at + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        // os-release puts values in double quotes; one matching pair is removed. The size test
        // keeps a lone quote character from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// ---- Handler-time helpers: async-signal-safe only ----

void WriteStderr(const char* text) { WriteAll(2, text, std::strlen(text)); }

// Reads a whole small file into buf (terminated); the size read, 0 on failure.
std::size_t ReadInto(const char* path, char* buf, std::size_t capacity) {
    // path-text: /proc texts read in the handler; no game folder
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // buf is left untouched here. The static buffers passed to this function start as zeros, so a
    // failed open reads as an empty text.
    if (fd < 0) return 0;
    std::size_t total = 0;
    // /proc hands out its texts in pieces, so a single read may return only the beginning. One
    // byte of the capacity is kept for the terminator; a longer text is cut there.
    while (total + 1 < capacity) {
        const ssize_t n = ::read(fd, buf + total, capacity - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buf[total] = '\0';
    return total;
}

// Moves p to the first character that is not a digit or a lower-case hex letter, the form
// /proc/self/maps uses: on "7f00-8000" it returns 0x7f00 and leaves p at the dash. Without any
// digit it returns 0 and p does not move.
std::uint64_t ParseHex(const char*& p) {
    std::uint64_t value = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        else break;
    }
    return value;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Parses /proc/self/maps (read into g_maps) into g_mappings; names are terminated in place.
void ReadMappings() {
    g_mappingCount = 0;
    // The text goes into a static buffer, so reading it allocates nothing and does not alter the
    // map being described. The mappings' names stay in this buffer, so it must not be reused until
    // the handler is finished.
    const std::size_t size = ReadInto("/proc/self/maps", g_maps, sizeof g_maps);
    char* p = g_maps;
    char* end = g_maps + size;
    while (p < end && g_mappingCount < kMaxMappings) {
        char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
        *lineEnd = '\0';
        // A line has the form "start-end perms offset device inode name", with the name missing
        // for anonymous memory. q walks over it once from left to right.
        const char* q = p;
        Mapping m{};
        m.start = ParseHex(q);
        if (*q == '-') ++q;
        m.end = ParseHex(q);
        while (*q == ' ') ++q;
        const bool readable = q[0] == 'r';
        // The PF_ flags are those of ELF program headers, so AddSegment can hand them on to
        // p_flags unchanged. Testing the earlier characters first keeps a short line from being
        // read past its terminator.
        if (q[0] == 'r') m.flags |= PF_R;
        if (q[0] && q[1] == 'w') m.flags |= PF_W;
        if (q[0] && q[1] && q[2] == 'x') m.flags |= PF_X;
        // Skip perms to the offset, then offset, device and inode to the name.
        while (*q && *q != ' ') ++q;
        while (*q == ' ') ++q;
        m.fileOffset = ParseHex(q);
        // After the offset q stands on the blank behind it, so the first round skips only blanks,
        // the second the device and the third the inode. What follows up to the end of the line is
        // the name, including blanks inside it.
        for (int field = 0; field < 3 && *q; ++field) {
            while (*q && *q != ' ') ++q;
            while (*q == ' ') ++q;
        }
        // Offset 0 can stand for "no name" because a line starts with an address, so no name ever
        // begins at the start of the buffer.
        m.nameOffset = *q ? static_cast<std::size_t>(q - g_maps) : 0;
        const char* name = *q ? q : "";
        // Unreadable ranges are left out, and so are the kernel's own special pages and device
        // mappings, which are not ordinary program memory. "[vvar" has no closing bracket so that
        // longer names with this beginning match too.
        m.dump = readable && m.end > m.start && !StartsWith(name, "[vvar") && !StartsWith(name, "[vsyscall]") &&
                 !StartsWith(name, "/dev/");
        const bool unchangedFile = name[0] == '/' && !(m.flags & PF_W);
        // A 2 MB code mapping of a library gets 4096 bytes here and a writable data mapping gets
        // its full size. The first page is kept because a library's ELF header is in it.
        m.fileSize = unchangedFile && m.end - m.start > 4096 ? 4096 : m.end - m.start;
        g_mappings[g_mappingCount++] = m;
        p = lineEnd + 1;
    }
    // The read-only part just before a file's writable data is its relocated, then protected
    // part (RELRO): it differs from the file, and it holds the dynamic section through which
    // a debugger finds the list of loaded libraries, so it is kept whole.
    for (std::size_t i = 0; i + 1 < g_mappingCount; ++i) {
        Mapping& m = g_mappings[i];
        const Mapping& next = g_mappings[i + 1];
        if (!m.nameOffset || !next.nameOffset || (m.flags & (PF_W | PF_X)) || !(next.flags & PF_W)) continue;
        // Both conditions are needed: the two parts must touch and must come from the same file.
        // strcmp works on g_maps because each line was terminated when it was parsed.
        if (next.start != m.end || std::strcmp(g_maps + m.nameOffset, g_maps + next.nameOffset) != 0) continue;
        m.fileSize = m.end - m.start;
    }
}

const char* MappingName(const Mapping& m) { return m.nameOffset ? g_maps + m.nameOffset : ""; }

// The dump's memory segments: the mappings, with the anonymous ones cut where whole blocks
// were never touched (neither in memory nor swapped out, so all zeros): such a block is a
// segment without bytes in the file, read back as zeros, as the kernel's own dumps leave
// those pages out. A program with large reserved heaps keeps its dump small this way.
struct Segment {
    // An address range with an exclusive end. WriteCoreFile turns each one into a PT_LOAD header,
    // with end - start as the memory size and fileSize as the size in the file.
    std::uint64_t start, end;
    std::uint64_t fileSize;  // 0 for an untouched block
    std::uint32_t flags;
};
constexpr std::size_t kMaxSegments = 60000;  // the program header count stays below PN_XNUM
// 16 pages, 64 KB: the unit in which untouched memory is left out. A smaller block would drop more
// zeros but need more page map reads and more segments. g_pagemap must hold one entry for each
// page of a block.
constexpr std::uint64_t kTouchBlock = 16 * 4096;
Segment g_segments[kMaxSegments];
std::size_t g_segmentCount = 0;
std::uint64_t g_pagemap[512];

void AddSegment(std::uint64_t start, std::uint64_t end, std::uint64_t fileSize, std::uint32_t flags) {
    if (g_segmentCount > 0) {
        Segment& last = g_segments[g_segmentCount - 1];
        const bool lastWhole = last.fileSize == last.end - last.start;
        const bool whole = fileSize == end - start;
        // Neighbours merge only when they touch, have the same flags and are both complete or both
        // without bytes. A file mapping cut to its first page matches neither case, because its
        // bytes must stay tied to its own start address. Without merging, each 64 KB block of a
        // heap would take a program header of its own.
        if (last.end == start && last.flags == flags && ((lastWhole && whole) || (last.fileSize == 0 && fileSize == 0))) {
            last.end = end;
            last.fileSize = whole ? last.end - last.start : 0;
            return;
        }
    }
    // There is no bounds check here; BuildSegments keeps the room by its reserve.
    g_segments[g_segmentCount++] = Segment{start, end, fileSize, flags};
}

// Whether any page of [start, end) was ever touched; true when the page map cannot tell.
bool BlockTouched(int pagemapFd, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t pages = (end - start) / 4096;
    // The page map has one 64-bit entry for each virtual page, so the entry of address 0x10000
    // (page 16) is at byte 128.
    const off_t at = static_cast<off_t>(start / 4096 * sizeof(std::uint64_t));
    const ssize_t n = ::pread(pagemapFd, g_pagemap, pages * sizeof(std::uint64_t), at);
    // A short or failed read counts as touched: writing zeros needlessly costs only space, while
    // skipping real data would lose it.
    if (n != static_cast<ssize_t>(pages * sizeof(std::uint64_t))) return true;
    for (std::uint64_t i = 0; i < pages; ++i) {
        if (g_pagemap[i] & ((1ull << 63) | (1ull << 62))) return true;  // present or swapped
    }
    return false;
}

// Needs the table from ReadMappings and fills g_segments in address order. WriteCoreFile goes
// through that table twice, for the headers and for the bytes, so it must not be rebuilt in
// between.
void BuildSegments() {
    g_segmentCount = 0;
    // path-text: /proc/self/pagemap; no game folder
    const int pagemapFd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        if (!m.dump) continue;
        // Room for this mapping as one segment stays for every later mapping.
        const std::size_t reserve = g_mappingCount - i;
        // Taken whole, with the size ReadMappings chose, when the page map is not available, when
        // the mapping is a file, or when the table is nearly full.
        if (pagemapFd < 0 || MappingName(m)[0] == '/' || g_segmentCount + reserve + 2 >= kMaxSegments) {
            AddSegment(m.start, m.end, m.fileSize, m.flags);
            continue;
        }
        for (std::uint64_t at = m.start; at < m.end;) {
            const std::uint64_t blockEnd = m.end - at < kTouchBlock ? m.end : at + kTouchBlock;
            // Checked again for each block because splitting uses up entries. Once room runs out,
            // the remaining blocks count as touched, so they merge into one complete segment.
            const bool roomLeft = g_segmentCount + reserve + 2 < kMaxSegments;
            const bool touched = !roomLeft || BlockTouched(pagemapFd, at, blockEnd);
            AddSegment(at, blockEnd, touched ? blockEnd - at : 0, m.flags);
            at = blockEnd;
        }
    }
    if (pagemapFd >= 0) ::close(pagemapFd);
}

// The file name of the mapped file holding the address, "Unknown" when there is none.
const char* ModuleOf(std::uint64_t address) {
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        if (address < m.start || address >= m.end) continue;
        const char* name = MappingName(m);
        if (name[0] != '/') return "Unknown";
        const char* slash = std::strrchr(name, '/');
        return slash ? slash + 1 : name;
    }
    return "Unknown";
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. 2011-02-03
    // is day 15008, which becomes 734476.
    days += 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative values makes the division
    // round down. 734476 gives era 5 and day 3991 within it.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // Removes the leap days before dividing by 365: (3991 - 2) / 365 gives year 10 of the era, and
    // the next line leaves day 339 of that year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 153 days make up five of them. Day 339 gives month 11,
    // which the lines below turn into day 3, month 2.
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year that began the March before, so they get one more:
    // 10 + 5 * 400 + 1 = 2011.
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Appends a blank, the date and the time, such as " 2011-02-03 14-05-09". IsCrashReportName
// matches this exact shape, so the two must change together. Dashes stand in for the colons of the
// time.
template <std::size_t N>
void AppendStamp(FixedText<N>& text, std::int64_t localSeconds) {
    std::int64_t days = localSeconds / 86400;
    std::int64_t rest = localSeconds % 86400;
    // Division rounds toward zero, so a time before 1970 needs a correction: -1 gives rest 86399
    // and day -1, which is 1969-12-31 23-59-59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year, month, day;
    CivilFromDays(days, year, month, day);
    text.Append(" ");
    text.AppendDecimal(static_cast<std::uint64_t>(year), 4);
    text.Append("-");
    text.AppendDecimal(static_cast<std::uint64_t>(month), 2);
    text.Append("-");
    text.AppendDecimal(static_cast<std::uint64_t>(day), 2);
    text.Append(" ");
    text.AppendDecimal(static_cast<std::uint64_t>(rest / 3600), 2);
    text.Append("-");
    text.AppendDecimal(static_cast<std::uint64_t>(rest / 60 % 60), 2);
    text.Append("-");
    text.AppendDecimal(static_cast<std::uint64_t>(rest % 60), 2);
}

// ---- The ELF core file ----

constexpr std::size_t kNoteHeader = 12;
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
// The note's name "CORE" has 5 bytes with its terminator and is padded to 8, so a 10-byte
// description takes 12 + 8 + 12 = 32 bytes. WriteNote and WriteFileNote must write exactly this
// many, because the segment offsets are computed from it.
constexpr std::size_t NoteSize(std::size_t descSize) { return kNoteHeader + Align4(5) + Align4(descSize); }

char g_auxv[8192];
std::size_t g_auxvSize = 0;

// Writes the header, the padded name, the description and its padding. The header holds the
// unpadded sizes, as the ELF note format requires; a reader rounds them up itself.
bool WriteNote(int fd, std::uint32_t type, const void* desc, std::size_t descSize) {
    const std::uint32_t header[3] = {5, static_cast<std::uint32_t>(descSize), type};
    char name[8] = {'C', 'O', 'R', 'E', 0, 0, 0, 0};
    static const char kPad[4] = {};
    return WriteAll(fd, header, sizeof header) && WriteAll(fd, name, Align4(5)) && WriteAll(fd, desc, descSize) &&
           WriteAll(fd, kPad, Align4(descSize) - descSize);
}

// The mapped files (NT_FILE): count, page size, (start, end, offset in pages) of each, then
// their names, each terminated. A debugger finds the libraries and their build ids by it.
bool IsMappedFile(const Mapping& m) { return m.nameOffset && g_maps[m.nameOffset] == '/'; }

// Must agree byte for byte with what WriteFileNote writes. A single mapped file named "/a" gives
// 16 + 24 + 3 = 43 bytes, which the writer pads to 44.
std::size_t FileNoteDescSize() {
    std::size_t size = 2 * sizeof(std::uint64_t);
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        if (IsMappedFile(g_mappings[i])) size += 3 * sizeof(std::uint64_t) + std::strlen(g_maps + g_mappings[i].nameOffset) + 1;
    }
    return size;
}

// Does the work of WriteNote piece by piece, because the description is of varying length and
// there is no buffer for it. The entries and the names are written in two passes over the same
// table: a reader pairs the first entry with the first name and so on.
bool WriteFileNote(int fd) {
    const std::size_t descSize = FileNoteDescSize();
    const std::uint32_t header[3] = {5, static_cast<std::uint32_t>(descSize), NT_FILE};
    const char name[8] = {'C', 'O', 'R', 'E', 0, 0, 0, 0};
    if (!WriteAll(fd, header, sizeof header) || !WriteAll(fd, name, Align4(5))) return false;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < g_mappingCount; ++i) count += IsMappedFile(g_mappings[i]) ? 1 : 0;
    const std::uint64_t head[2] = {count, 4096};
    if (!WriteAll(fd, head, sizeof head)) return false;
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        if (!IsMappedFile(m)) continue;
        // The offset is counted in units of the page size given in the head, so a byte offset of
        // 8192 is stored as 2.
        const std::uint64_t entry[3] = {m.start, m.end, m.fileOffset / 4096};
        if (!WriteAll(fd, entry, sizeof entry)) return false;
    }
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping& m = g_mappings[i];
        if (IsMappedFile(m) && !WriteAll(fd, g_maps + m.nameOffset, std::strlen(g_maps + m.nameOffset) + 1)) return false;
    }
    static const char kPad[4] = {};
    return WriteAll(fd, kPad, Align4(descSize) - descSize);
}

// Copies [start, end) of our own memory into the file; pages that cannot be read become
// zeros (write() reports EFAULT for them instead of faulting).
bool WriteMemory(int fd, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t page = 4096;
    std::uint64_t at = start;
    while (at < end) {
        // Going page by page limits a loss to the page that cannot be read; the rest of the
        // segment is still written.
        const std::uint64_t chunk = end - at < page ? end - at : page;
        const ssize_t n = ::write(fd, reinterpret_cast<const void*>(at), chunk);
        if (n > 0) {
            at += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EFAULT) return false;
        // The zeros keep the file position in step with the p_offset values already written.
        // Skipping the page would shift the memory that follows.
        if (!WriteAll(fd, g_zeros, chunk)) return false;
        at += chunk;
    }
    return true;
}

// Writes headers, notes, padding and memory strictly in file order, without seeking, so the sizes
// and offsets are fixed before the first byte goes out. ReadMappings must have run. On false the
// file is incomplete, and the caller then writes no report and starts no helper.
bool WriteCoreFile(int fd, int signo, const siginfo_t* info, const ucontext_t* uc) {
    // Read first because its length is part of the notes' size computed below.
    g_auxvSize = ReadInto("/proc/self/auxv", g_auxv, sizeof g_auxv);

    elf_prstatus status;
    std::memset(&status, 0, sizeof status);
    status.pr_info.si_signo = signo;
    status.pr_info.si_code = info ? info->si_code : 0;
    status.pr_cursig = static_cast<short>(signo);
    // The thread id and not the process id: the handler runs on the crashed thread, and the
    // registers below are that thread's. pr_pid in the process note is the process id.
    status.pr_pid = static_cast<pid_t>(::syscall(SYS_gettid));
    status.pr_ppid = ::getppid();
    status.pr_pgrp = ::getpgrp();
    status.pr_sid = ::getsid(0);
    status.pr_fpvalid = uc && uc->uc_mcontext.fpregs ? 1 : 0;
    if (uc) {
        const greg_t* g = uc->uc_mcontext.gregs;
        // The indexes follow the register order of the kernel's user_regs_struct for x86-64, which
        // differs from the order of the REG_ constants. The entries after 21 stay zero from the
        // memset.
        unsigned long long* r = reinterpret_cast<unsigned long long*>(&status.pr_reg);
        r[0] = static_cast<unsigned long long>(g[REG_R15]);
        r[1] = static_cast<unsigned long long>(g[REG_R14]);
        r[2] = static_cast<unsigned long long>(g[REG_R13]);
        r[3] = static_cast<unsigned long long>(g[REG_R12]);
        r[4] = static_cast<unsigned long long>(g[REG_RBP]);
        r[5] = static_cast<unsigned long long>(g[REG_RBX]);
        r[6] = static_cast<unsigned long long>(g[REG_R11]);
        r[7] = static_cast<unsigned long long>(g[REG_R10]);
        r[8] = static_cast<unsigned long long>(g[REG_R9]);
        r[9] = static_cast<unsigned long long>(g[REG_R8]);
        r[10] = static_cast<unsigned long long>(g[REG_RAX]);
        r[11] = static_cast<unsigned long long>(g[REG_RCX]);
        r[12] = static_cast<unsigned long long>(g[REG_RDX]);
        r[13] = static_cast<unsigned long long>(g[REG_RSI]);
        r[14] = static_cast<unsigned long long>(g[REG_RDI]);
        r[15] = ~0ull;  // orig_rax: not in a system call
        r[16] = static_cast<unsigned long long>(g[REG_RIP]);
        // REG_CSGSFS packs several 16-bit segment registers into one value, with cs in the lowest
        // 16 bits.
        r[17] = static_cast<unsigned long long>(g[REG_CSGSFS]) & 0xffff;
        r[18] = static_cast<unsigned long long>(g[REG_EFL]);
        r[19] = static_cast<unsigned long long>(g[REG_RSP]);
        r[20] = 0x2b;  // the user data segment
        // The signal context does not carry the FS base, so it is asked from the kernel for the
        // current thread. A debugger needs it to find thread-local variables.
        unsigned long fsBase = 0;
        ::syscall(SYS_arch_prctl, ARCH_GET_FS, &fsBase);
        r[21] = fsBase;
    }

    elf_prpsinfo process;
    std::memset(&process, 0, sizeof process);
    process.pr_sname = 'R';
    process.pr_uid = ::getuid();
    process.pr_gid = ::getgid();
    process.pr_pid = ::getpid();
    process.pr_ppid = ::getppid();
    process.pr_pgrp = ::getpgrp();
    process.pr_sid = ::getsid(0);
    const std::size_t nameLength = g_state.programName.size;
    // Copies at most size - 1 bytes, so the zero from the memset remains as terminator: the
    // 16-byte pr_fname keeps 15 characters of a longer name.
    std::memcpy(process.pr_fname, g_state.programName.c_str(),
                nameLength < sizeof process.pr_fname - 1 ? nameLength : sizeof process.pr_fname - 1);
    std::memcpy(process.pr_psargs, g_state.programName.c_str(),
                nameLength < sizeof process.pr_psargs - 1 ? nameLength : sizeof process.pr_psargs - 1);

    const bool haveFp = uc && uc->uc_mcontext.fpregs;
    // Must list the same notes that are written further down. A note added there and not here
    // would put every segment at a wrong offset.
    std::size_t notesSize = NoteSize(sizeof status) + NoteSize(sizeof process) + NoteSize(g_auxvSize) +
                            NoteSize(FileNoteDescSize());
    if (haveFp) notesSize += NoteSize(sizeof(elf_fpregset_t));

    BuildSegments();
    const std::size_t loads = g_segmentCount;
    const std::size_t headersSize = sizeof(Elf64_Ehdr) + (1 + loads) * sizeof(Elf64_Phdr);
    const std::uint64_t page = 4096;
    // Rounds up to the next page: 5000 bytes of headers and notes put the first segment at 8192.
    std::uint64_t offset = (headersSize + notesSize + page - 1) / page * page;

    Elf64_Ehdr ehdr;
    std::memset(&ehdr, 0, sizeof ehdr);
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_ident[EI_OSABI] = ELFOSABI_NONE;
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_X86_64;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = sizeof(Elf64_Ehdr);
    ehdr.e_ehsize = sizeof(Elf64_Ehdr);
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    // One PT_NOTE header and one PT_LOAD for each segment. The field has 16 bits, which is why
    // kMaxSegments is limited.
    ehdr.e_phnum = static_cast<Elf64_Half>(1 + loads);
    if (!WriteAll(fd, &ehdr, sizeof ehdr)) return false;

    Elf64_Phdr note;
    std::memset(&note, 0, sizeof note);
    note.p_type = PT_NOTE;
    note.p_offset = headersSize;
    note.p_filesz = notesSize;
    note.p_align = 4;
    if (!WriteAll(fd, &note, sizeof note)) return false;
    for (std::size_t i = 0; i < g_segmentCount; ++i) {
        const Segment& m = g_segments[i];
        Elf64_Phdr load;
        std::memset(&load, 0, sizeof load);
        load.p_type = PT_LOAD;
        load.p_flags = m.flags;
        load.p_offset = offset;
        load.p_vaddr = m.start;
        load.p_filesz = m.fileSize;
        // Where p_filesz is smaller than p_memsz, the rest of the range has no bytes in the file.
        // This covers both untouched blocks and file mappings cut to one page.
        load.p_memsz = m.end - m.start;
        load.p_align = page;
        if (!WriteAll(fd, &load, sizeof load)) return false;
        // Follows the order in which the last loop writes the memory. Segment sizes are whole
        // pages, so the offsets stay page-aligned.
        offset += m.fileSize;
    }

    if (!WriteNote(fd, NT_PRSTATUS, &status, sizeof status)) return false;
    if (!WriteNote(fd, NT_PRPSINFO, &process, sizeof process)) return false;
    // The context's floating-point state and elf_fpregset_t share the 512-byte FXSAVE layout, so
    // it can be written without conversion.
    if (haveFp && !WriteNote(fd, NT_FPREGSET, uc->uc_mcontext.fpregs, sizeof(elf_fpregset_t))) return false;
    if (!WriteNote(fd, NT_AUXV, g_auxv, g_auxvSize)) return false;
    if (!WriteFileNote(fd)) return false;

    // Fills the gap up to the offset computed above: after 5000 bytes, 4096 - 904 = 3192 bytes
    // follow. The outer remainder gives 0 and not a full page when the size is already a multiple.
    const std::uint64_t padding = (page - (headersSize + notesSize) % page) % page;
    for (std::uint64_t left = padding; left > 0;) {
        const std::uint64_t n = left < sizeof g_zeros ? left : sizeof g_zeros;
        if (!WriteAll(fd, g_zeros, n)) return false;
        left -= n;
    }
    for (std::size_t i = 0; i < g_segmentCount; ++i) {
        const Segment& m = g_segments[i];
        if (!WriteMemory(fd, m.start, m.start + m.fileSize)) return false;
    }
    return true;
}

// ---- The report ----

std::uint64_t KbFieldSafe(const char* text, const char* key) {
    const std::size_t keyLength = std::strlen(key);
    for (const char* p = text; *p; ) {
        if (std::strncmp(p, key, keyLength) == 0 && p[keyLength] == ':') {
            const char* q = p + keyLength + 1;
            while (*q == ' ' || *q == '\t') ++q;
            std::uint64_t value = 0;
            while (*q >= '0' && *q <= '9') value = value * 10 + static_cast<std::uint64_t>(*q++ - '0');
            return value;
        }
        while (*p && *p != '\n') ++p;
        if (*p) ++p;
    }
    return 0;
}

template <std::size_t N>
void AppendMemoryText(FixedText<N>& out, const char* meminfo, const char* status) {
    const std::uint64_t total = KbFieldSafe(meminfo, "MemTotal");
    const std::uint64_t available = KbFieldSafe(meminfo, "MemAvailable");
    const std::uint64_t commitLimit = KbFieldSafe(meminfo, "CommitLimit");
    const std::uint64_t committed = KbFieldSafe(meminfo, "Committed_AS");
    const std::uint64_t vmSize = KbFieldSafe(status, "VmSize");
    // The share of memory that is not available: 16000000 kB in total with 4000000 available gives
    // 75. Limiting available to total prevents the unsigned subtraction from wrapping, and a total
    // of 0 would otherwise divide by zero.
    const std::uint64_t load = total == 0 ? 0 : (total - (available < total ? available : total)) * 100 / total;
    const std::uint64_t addressMb = kUserAddressSpaceMb;
    const std::uint64_t usedAddressMb = vmSize / 1024;
    out.AppendDecimal(load);
    out.Append("% of memory in use.\nTotal Physical Memory : ");
    out.AppendDecimal(total / 1024);
    out.Append(" MB\nAvail Physical Memory : ");
    out.AppendDecimal(available / 1024);
    out.Append(" MB\nTotal Paging File : ");
    out.AppendDecimal(commitLimit / 1024);
    out.Append(" MB\nAvail Paging File : ");
    // With overcommit the kernel can promise more than the limit, so the difference is taken only
    // when it is positive.
    out.AppendDecimal(committed < commitLimit ? (commitLimit - committed) / 1024 : 0);
    out.Append(" MB\nTotal User Address Space : ");
    out.AppendDecimal(addressMb);
    out.Append(" MB\nAvail User Address Space : ");
    out.AppendDecimal(usedAddressMb < addressMb ? addressMb - usedAddressMb : 0);
    out.Append(" MB\n");
}

char g_meminfo[16384];
char g_status[16384];

const char* SignalName(int signo) {
    switch (signo) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "signal";
    }
}

// The kernel marks faults it raises itself with positive codes; kill, sigqueue, tgkill and similar
// sources use 0 or below. abort() therefore counts as sent, with the process itself as sender.
bool IsSentCode(int code) { return code <= 0; }

// si_pid means something only for these codes; the others at or below 0 (timers, message
// queues, asynchronous I/O) name no process.
bool HasSender(int code) { return code == SI_USER || code == SI_QUEUE || code == SI_TKILL; }

// A null access gives "SIGSEGV (11), code 1, address 0x0000000000000000", and an abort in process
// 1234 gives "SIGABRT (6), code -6, sent by process 1234". Without signal info the text ends after
// the code, because neither address nor sender is known.
template <std::size_t N>
void AppendSignalText(FixedText<N>& out, const CrashFacts& facts, bool haveInfo) {
    out.Append(SignalName(facts.signal));
    out.Append(" (");
    out.AppendDecimal(static_cast<std::uint64_t>(facts.signal));
    out.Append("), code ");
    out.AppendSigned(facts.code);
    if (!haveInfo) return;
    if (IsSentCode(facts.code)) {
        // A sent signal's si_addr shares its storage with si_pid: it is no address.
        if (HasSender(facts.code)) {
            out.Append(", sent by process ");
            out.AppendSigned(facts.sender);
        }
        return;
    }
    if (facts.signal == SIGSEGV || facts.signal == SIGBUS || facts.signal == SIGILL || facts.signal == SIGFPE) {
        out.Append(", address 0x");
        out.AppendHex(facts.address, 16);
    }
}

// Needs g_dumpPath to be complete. Most sections are copied from g_state; only the memory figures
// are read now, after the dump has been written.
void BuildReport(const CrashFacts& facts, const siginfo_t* info) {
    g_report.Clear();
    g_report.Append("saved dump file to '");
    g_report.Append(g_dumpPath.c_str());
    g_report.Append("'\n\n<fault reason>\n");
    g_report.Append(CrashReasonName(facts));
    g_report.Append("\n");
    AppendSignalText(g_report, facts, info != nullptr);
    g_report.Append("\n\n<user>\n");
    g_report.Append(g_state.userText.c_str());
    g_report.Append("\n\n<os>\n");
    g_report.Append(g_state.osText.c_str());
    g_report.Append("\n\n<cpu>\n");
    g_report.Append(g_state.cpuText.c_str());
    g_report.Append("\n\n<memory>\n");
    ReadInto("/proc/meminfo", g_meminfo, sizeof g_meminfo);
    ReadInto("/proc/self/status", g_status, sizeof g_status);
    AppendMemoryText(g_report, g_meminfo, g_status);
}

// ---- The helper ----

void RunHelper() {
    // The path is empty until InstallCrashHandler has set it.
    if (g_state.helperPath.size == 0) return;
    // The full set with mail and --allow-plain takes 25 entries and the closing null pointer, so
    // up to 6 more fit. Strings are passed by pointer and must stay unchanged until execve.
    const char* argv[32];
    int n = 0;
    argv[n++] = g_state.helperPath.c_str();
    argv[n++] = "--report";
    argv[n++] = g_reportPath.c_str();
    argv[n++] = "--dump";
    argv[n++] = g_dumpPath.c_str();
    argv[n++] = "--subject";
    argv[n++] = g_subject.c_str();
    argv[n++] = "--guide-text";
    argv[n++] = g_state.guideText.c_str();
    argv[n++] = "--guide-caption";
    argv[n++] = g_state.guideCaption.c_str();
    argv[n++] = "--setup-url";
    argv[n++] = g_state.setupUrl.c_str();
    if (g_state.mailEnabled) {
        argv[n++] = "--mail";
        argv[n++] = "--to";
        argv[n++] = g_state.mailTo.c_str();
        argv[n++] = "--from";
        argv[n++] = g_state.mailFrom.c_str();
        argv[n++] = "--server";
        argv[n++] = g_state.mailServer.c_str();
        argv[n++] = "--port";
        argv[n++] = g_state.mailPort.c_str();
        argv[n++] = "--helo";
        argv[n++] = g_state.mailHelo.c_str();
        if (g_state.mailPlainAllowed) argv[n++] = "--allow-plain";
    }
    argv[n] = nullptr;
    // vfork: no fork handlers run (they could wait for a lock the crashed thread holds).
    const pid_t pid = ::vfork();
    if (pid == 0) {
        // path-text: the crash-report helper beside the program; no game folder
        ::execve(argv[0], const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    if (pid < 0) return;
    int status = 0;
    // The crashed process has to stay until the helper ends; an interrupted wait is repeated. The
    // exit status is not used, since the helper itself decides whether to delete the files.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void CrashHandler(int signo, siginfo_t* info, void* context) {
    // exchange sets the flag and reads the old value in one step, so of two threads crashing
    // together exactly one gets 0 and goes on.
    if (g_handling.exchange(1) != 0) {
        for (;;) ::pause();  // another thread reports; the process ends when it is done
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    WriteStderr("=============================================\nunhandled excetpion triggerd! writing dump...\n"
                "=============================================\n");

    CrashFacts facts;
    facts.signal = signo;
    facts.code = info ? info->si_code : 0;
    // Sender and address share storage in siginfo_t, so only the one that fits the code is read.
    if (info && IsSentCode(info->si_code)) {
        facts.sender = HasSender(info->si_code) ? static_cast<long>(info->si_pid) : 0;
    } else if (info) {
        facts.address = reinterpret_cast<std::uint64_t>(info->si_addr);
    }
    std::uint64_t ip = 0, sp = 0, cs = 0;
    if (uc) {
        ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        cs = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_CSGSFS]) & 0xffff;
    }
    if (signo == SIGSEGV && info && !IsSentCode(info->si_code)) {
        const std::uint64_t address = facts.address;
        // The distance is taken in either direction because a push faults just below the stack
        // pointer and a local variable in a large frame may lie above it. A fault 8 bytes below sp
        // counts as a stack overflow, while a null access is far away and stays an access
        // violation.
        const std::uint64_t distance = address > sp ? address - sp : sp - address;
        facts.stackOverflow = distance < 65536;
    }

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + g_state.utcOffsetSeconds;
    g_dumpPath.Clear();
    g_dumpPath.Append(g_state.base.c_str());
    AppendStamp(g_dumpPath, local);
    g_reportPath.Clear();
    // The report's path copies the stamped base before ".dmp" is added, so both files carry the
    // same time and differ only in extension.
    g_reportPath.Append(g_dumpPath.c_str());
    g_dumpPath.Append(".dmp");
    g_reportPath.Append(".log");

    // Comes before the dump file is opened. WriteCoreFile and ModuleOf both depend on this table.
    ReadMappings();
    // path-text: the crash dump beside the program, made 0600 without following a link; no game folder
    const int dumpFd = ::open(g_dumpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dumpFd >= 0) {
        const bool written = WriteCoreFile(dumpFd, signo, info, uc);
        ::close(dumpFd);
        // The report names the dump and the helper expects both paths, so an incomplete dump ends
        // the work here and leaves only the signal's default action.
        if (written) {
            BuildReport(facts, info);
            const int reportFd =
                // path-text: the crash report beside the program, made 0600 without following a link; no game folder
                ::open(g_reportPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (reportFd >= 0) {
                WriteAll(reportFd, g_report.c_str(), g_report.size);
                ::close(reportFd);
            }
            // Gives a line such as "an Access Violation in module libx.so at 0033:7f0000001234".
            // The 8 is only a minimum, so longer addresses keep all their digits.
            g_subject.Clear();
            g_subject.Append(CrashDescription(facts));
            g_subject.Append(" in module ");
            g_subject.Append(ModuleOf(ip));
            g_subject.Append(" at ");
            g_subject.AppendHex(cs, 4);
            g_subject.Append(":");
            g_subject.AppendHex(ip, 8);
            RunHelper();
        }
    }

    // Back to the default action; the signal is delivered again once the handler returns (a
    // fault by re-running the instruction, anything else by the raise).
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signo, &fallback, nullptr);
    // The signal is blocked while its handler runs, so the raise stays pending until the return.
    // SIGABRT, SIGTRAP and SIGSYS need it even with a positive code: a breakpoint instruction has
    // already completed, and returning would simply carry on after it.
    if (!info || info->si_code <= 0 || signo == SIGABRT || signo == SIGTRAP || signo == SIGSYS) ::raise(signo);
}

// ---- Facts prepared at installation ----

std::string MakeCpuText() {
    const std::string cpuinfo = ReadSmallFile("/proc/cpuinfo");
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    std::uint32_t mask = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        // Bit i stands for processor i. With processors 0 to 3 allowed the mask is 15; with all of
        // the first 32 it prints as -1, because it is shown as a signed number.
        for (int i = 0; i < 32; ++i) mask |= CPU_ISSET(i, &set) ? (1u << i) : 0;
    }
    // FieldOf returns the first match, so these figures describe the first processor listed. A
    // missing field gives an empty text, which atoi turns into 0; a speed of "2400.123" becomes
    // 2400.
    const int family = std::atoi(FieldOf(cpuinfo, "cpu family", ':').c_str());
    const int model = std::atoi(FieldOf(cpuinfo, "model", ':').c_str());
    const int stepping = std::atoi(FieldOf(cpuinfo, "stepping", ':').c_str());
    const int mhz = std::atoi(FieldOf(cpuinfo, "cpu MHz", ':').c_str());
    std::ostringstream text;
    // The revision holds the model above the low 8 bits and the stepping in them: model 158 with
    // stepping 10 gives 158 * 256 + 10 = 40458.
    text << "Page Size : " << pageSize << " B\nActive Processor Mask : " << static_cast<std::int32_t>(mask)
         << "\nNumber Of Processor : " << processors << "\nProcessor Type : 8664\nProcessor Level : " << family
         << "\nProcessor Revision : " << ((model << 8) | stepping) << "\nProcessor Speed : " << mhz << " MHz";
    return text.str();
}

std::string MakeOsText() {
    std::string osRelease = ReadSmallFile("/etc/os-release");
    if (osRelease.empty()) osRelease = ReadSmallFile("/usr/lib/os-release");
    std::string name = FieldOf(osRelease, "PRETTY_NAME", '=');
    if (name.empty()) name = "Unknown Linux Version";
    utsname uts{};
    std::string build = "none";
    unsigned major = 0, minor = 0, patch = 0;
    if (::uname(&uts) == 0) {
        build = std::string(uts.sysname) + " " + uts.version;
        // Takes only the leading numbers: "5.15.0-91" gives 5, 15 and 0. Parts that do not parse
        // keep the 0 they were set to.
        std::sscanf(uts.release, "%u.%u.%u", &major, &minor, &patch);
    }
    return name + ", " + build + " (" + std::to_string(major) + "." + std::to_string(minor) + "." +
           std::to_string(patch & 0xffff) + ")";
}

}  // namespace

std::string CrashUserText() {
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    // found is null when the user has no entry, even though the call returns 0. The name points
    // into buffer, so it is copied into a string before the function returns.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
        return std::string(found->pw_name).substr(0, 199);
    }
    // Reached when the user database gives no name. An empty USER is treated like a missing one.
    const char* user = std::getenv("USER");
    return user && *user ? std::string(user).substr(0, 199) : "Unknown";
}

std::string CrashOsText() { return MakeOsText(); }
std::string CrashCpuText() { return MakeCpuText(); }

// Takes the two /proc texts as arguments, so the same formatter the handler uses can be run on
// given contents.
std::string CrashMemoryText(const std::string& meminfo, const std::string& selfStatus) {
    FixedText<2048> out;
    out.Clear();
    AppendMemoryText(out, meminfo.c_str(), selfStatus.c_str());
    return out.c_str();
}

std::string CrashSignalText(const CrashFacts& facts) {
    FixedText<256> out;
    out.Clear();
    // Passes true, so facts are taken as coming from a signal with info: the code decides whether
    // a sender or an address appears.
    AppendSignalText(out, facts, true);
    return out.c_str();
}

namespace {

// The report's two names of a crash, one row per kind the handler tells apart.
struct CrashNames {
    // Both point to string literals, so they stay valid and the handler can use them without
    // allocating.
    const char* description;
    const char* reason;
};

constexpr const char* kUnknownException = "Unknown exception type";

CrashNames NamesOfFloatingPoint(int code) {
    switch (code) {
        case FPE_INTDIV: return {"an Integer Divide by Zero", "EXCEPTION_INT_DIVIDE_BY_ZERO"};
        case FPE_INTOVF: return {"an Integer Overflow", "EXCEPTION_INT_OVERFLOW"};
        case FPE_FLTDIV: return {"a Float Divide by Zero", "EXCEPTION_FLT_DIVIDE_BY_ZERO"};
        case FPE_FLTOVF: return {"a Float Overflow", "EXCEPTION_FLT_OVERFLOW"};
        case FPE_FLTUND: return {"a Float Underflow", "EXCEPTION_FLT_UNDERFLOW"};
        case FPE_FLTRES: return {"a Float Inexact Result", "EXCEPTION_FLT_INEXACT_RESULT"};
        case FPE_FLTINV: return {"a Float Invalid Operation", "EXCEPTION_FLT_INVALID_OPERATION"};
        case FPE_FLTSUB: return {"a Array Bounds Exceeded", "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"};
        default: return {kUnknownException, "SIGFPE"};
    }
}

// Chooses by signal first and then by code. The stack overflow case depends on the flag
// CrashHandler derives from the distance to the stack pointer, since the signal itself does not
// tell.
CrashNames NamesOf(const CrashFacts& facts) {
    switch (facts.signal) {
        case SIGSEGV:
            return facts.stackOverflow ? CrashNames{"a Stack Overflow", "EXCEPTION_STACK_OVERFLOW"}
                                       : CrashNames{"an Access Violation", "EXCEPTION_ACCESS_VIOLATION"};
        case SIGILL:
            return facts.code == ILL_PRVOPC || facts.code == ILL_PRVREG
                       ? CrashNames{"a Privileged Instruction", "EXCEPTION_PRIV_INSTRUCTION"}
                       : CrashNames{"an Illegal Instruction", "EXCEPTION_ILLEGAL_INSTRUCTION"};
        case SIGTRAP: return {"a Breakpoint", "EXCEPTION_BREAKPOINT"};
        case SIGBUS:
            return facts.code == BUS_ADRALN ? CrashNames{"a Datatype Misalignment", "EXCEPTION_DATATYPE_MISALIGNMENT"}
                                            : CrashNames{"an In Page Error", "EXCEPTION_IN_PAGE_ERROR"};
        case SIGFPE: return NamesOfFloatingPoint(facts.code);
        case SIGABRT: return {kUnknownException, "SIGABRT (abort)"};
        case SIGSYS: return {kUnknownException, "SIGSYS (bad system call)"};
        default: return {kUnknownException, "Unknown"};
    }
}

}  // namespace

const char* CrashDescription(const CrashFacts& facts) { return NamesOf(facts).description; }

const char* CrashReasonName(const CrashFacts& facts) { return NamesOf(facts).reason; }

std::string CrashFileBase(const std::string& programPath) {
    const std::size_t slash = programPath.rfind('/');
    const std::size_t dot = programPath.rfind('.');
    // A dot before the last slash belongs to a folder: "/opt/v1.2/qv" is returned unchanged, while
    // "/opt/qv/run.bin" becomes "/opt/qv/run".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return programPath;
    return programPath.substr(0, dot);
}

std::string CrashFileName(const std::string& base, std::int64_t localSeconds, const char* extension) {
    // The handler's own stamp writer, which must not allocate.
    FixedText<64> stamp;
    // The stamp has 20 characters for a four-digit year, well within the 64.
    AppendStamp(stamp, localSeconds);
    return base + stamp.c_str() + extension;
}

bool IsCrashReportName(std::string_view name, std::string_view baseName) {
    // "<base> 2011-02-03 14-05-09.dmp"
    static constexpr std::string_view kShape = " dddd-dd-dd dd-dd-dd";
    // The shape has 20 characters and the extension 4, so the length must be the base name's plus
    // 24. This exact test also makes the substr calls below stay inside the name.
    if (name.size() != baseName.size() + kShape.size() + 4) return false;
    if (name.substr(0, baseName.size()) != baseName) return false;
    const std::string_view stamp = name.substr(baseName.size(), kShape.size());
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char want = kShape[i];
        // A 'd' in the shape accepts any digit, and other characters must match themselves. The
        // values are not checked, so month 99 would pass.
        if (want == 'd' ? !(stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] != want) return false;
    }
    const std::string_view extension = name.substr(name.size() - 4);
    return extension == ".dmp" || extension == ".log";
}

// Removes dumps and reports of this program name only and returns how many files were deleted,
// counting a dump and its report as two. A folder that cannot be opened gives 0.
int DeleteOldCrashReports(const std::string& base) {
    const std::size_t slash = base.rfind('/');
    // "qv" gives the current folder, "/qv" the root and "/opt/qv" the folder "/opt".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
    const std::string baseName = slash == std::string::npos ? base : base.substr(slash + 1);
    // path-text: the program's own folder, where its crash files are; no game folder
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int deleted = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (!IsCrashReportName(entry->d_name, baseName)) continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        // path-text: an old crash file beside the program; no game folder
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // path-text: an old crash file beside the program; no game folder
        if (::unlink(path.c_str()) == 0) ++deleted;
    }
    ::closedir(dir);
    return deleted;
}

// Read only at the moment of a crash, so it can be switched at any time. It decides whether
// RunHelper passes the mail options at all.
void SetCrashMailEnabled(bool enabled) { g_state.mailEnabled = enabled; }

void LoadCrashMailSettings() {
    // Beside the program, never the working folder: a file planted there must not send a
    // memory image (the session key with it) to a server of its choosing.
    const CrashMailSettings settings = ReadCrashMailSettings(ExecutableFolder() + "/QVLauncher.ini");
    SetFixed(g_state.mailTo, settings.recipient);
    SetFixed(g_state.mailFrom, settings.sender);
    SetFixed(g_state.mailServer, settings.server);
    SetFixed(g_state.mailPort, settings.port);
    // May store an empty name over the default from InstallCrashHandler; the helper turns an empty
    // --helo value into "localhost" itself.
    SetFixed(g_state.mailHelo, settings.heloDomain);
    g_state.mailPlainAllowed = settings.plainAllowed;
}

void SetCrashGuide(const std::string& text, const std::string& caption, const std::string& setupUrl) {
    SetFixedText(g_state.guideText, text);
    SetFixedText(g_state.guideCaption, caption);
    SetFixedText(g_state.setupUrl, setupUrl);
}

// Fills g_state completely before registering the signals, so a crash right after registration
// finds the texts ready. Returns false when the alternate stack or a signal action cannot be set
// up.
bool InstallCrashHandler() {
    const std::string program = ExecutablePath();
    SetFixed(g_state.base, CrashFileBase(program));
    const std::size_t slash = program.rfind('/');
    SetFixedText(g_state.programName, slash == std::string::npos ? program : program.substr(slash + 1));
    SetFixed(g_state.helperPath, ExecutableFolder() + "/" + kCrashReportHelperName);
    SetFixedText(g_state.userText, CrashUserText());
    SetFixedText(g_state.osText, MakeOsText());
    SetFixedText(g_state.cpuText, MakeCpuText());
    // Only a guide that has not been set is filled in, so a SetCrashGuide call made earlier
    // survives.
    if (g_state.guideText.size == 0) SetCrashGuide("IDS_REINSTALL_GUIDE_CRASH", "IDS_LAUNCHER_NAME", "");
    if (g_state.mailHelo.size == 0) SetFixed(g_state.mailHelo, "localhost");

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    g_state.utcOffsetSeconds = local.tm_gmtoff;

    if (!g_state.installed) {
        // After a stack overflow the normal stack has no room for the handler's frame, so the
        // handler needs memory of its own. sigaltstack applies to the calling thread. The mapping
        // is never released, because a crash may need it until the process ends.
        void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack == MAP_FAILED) return false;
        stack_t alt{};
        alt.ss_sp = stack;
        alt.ss_size = kAltStackSize;
        if (::sigaltstack(&alt, nullptr) != 0) return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = CrashHandler;
    // SA_SIGINFO supplies the info and context arguments of CrashHandler, and SA_ONSTACK makes it
    // run on the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals) {
        if (::sigaction(signo, &action, nullptr) != 0) return false;
    }
    g_state.installed = true;
    return true;
}

}  // namespace qv
