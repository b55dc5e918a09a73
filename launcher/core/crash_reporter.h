// The launcher's crash reporter. A fatal signal (segmentation fault, bus error, illegal
// instruction, arithmetic fault, abort, trap, bad system call) is caught on an alternate
// stack; the handler then writes, next to the program file and named after it and the local
// time ("<program> 2011-02-03 14-05-09.dmp" / ".log", mode 0600):
//   - the dump: an ELF core file (the crashing thread's registers, the process's auxiliary
//     vector and every readable mapping) that gdb reads together with the program;
//   - the report: the fault, the user, the operating system, the processor and the memory.
// It then starts the crash-report helper program (beside the program) and waits for it: the
// helper mails both files when the crash mail is on (and deletes them only once the server
// accepted the mail) and shows the reinstall guide. Finally the default action is restored
// and the signal raised again, so the process ends as it would have without the reporter.
//
// Everything the handler needs is prepared by InstallCrashHandler and the setters below, in
// fixed buffers; the handler itself allocates nothing, takes no lock and calls only
// async-signal-safe functions. It runs at most once; a second thread that crashes meanwhile
// waits for the process to end. The alternate stack belongs to the installing thread (the
// user-interface thread): a stack overflow on another thread ends the process unreported.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qv {

// File name of the crash-report helper program, beside the program that installs the handler.
constexpr const char* kCrashReportHelperName = "qvcrashreport";

// Installs the handler for the running program (the first call of the program). False when
// the alternate stack or a handler could not be installed.
bool InstallCrashHandler();

// Whether the handler mails its report: the program's /ReportCrashInfo switch
// (launcher::ScanReportCrashInfo), set before the first crash can happen.
void SetCrashMailEnabled(bool enabled);
// Reads the mail settings of "QVLauncher.ini" beside the program for the handler.
void LoadCrashMailSettings();
// The reinstall guide's texts (from the message table, once it is loaded) and the setup
// download page opened when the user answers OK (empty: none).
void SetCrashGuide(const std::string& text, const std::string& caption, const std::string& setupUrl);

// The program's full path up to its last '.', cut only inside the file name ("/a.b/prog" stays
// whole, "/a/prog.bin" gives "/a/prog").
std::string CrashFileBase(const std::string& programPath);
// base + " YYYY-MM-DD HH-MM-SS" + extension (".dmp" or ".log"), the stamp of local time given
// as seconds since the epoch plus the zone's offset, as the handler writes it.
std::string CrashFileName(const std::string& base, std::int64_t localSeconds, const char* extension);
// True for "<program base name> YYYY-MM-DD HH-MM-SS.dmp" or ".log" exactly.
bool IsCrashReportName(std::string_view fileName, std::string_view baseName);
// Deletes the dumps and reports an earlier crash left beside the program (only names of the
// pattern above; regular files only). Returns the number deleted.
int DeleteOldCrashReports(const std::string& base);

// Subject and report texts for a signal (public for tests).
struct CrashFacts {
    int signal = 0;
    int code = 0;           // si_code
    bool stackOverflow = false;
    std::uint64_t address = 0;  // si_addr of a fault
    long sender = 0;            // si_pid of a signal another process (or this one) sent
};
// The report's signal line (a code of 0 or below is a signal kill, sigqueue or tgkill sent,
// not a fault: it has a sender instead of an address): "SIGSEGV (11), code 1, address 0x0000000000000000" for a fault,
// "SIGSEGV (11), code 0, sent by process 42" for a sent signal.
std::string CrashSignalText(const CrashFacts& facts);
// "an Access Violation", "a Stack Overflow", ... ; "Unknown exception type" for the rest.
const char* CrashDescription(const CrashFacts& facts);
// "EXCEPTION_ACCESS_VIOLATION", ... ; for signals without one, the signal's name.
const char* CrashReasonName(const CrashFacts& facts);

// The report sections the handler prepares at installation (tests print them).
std::string CrashUserText();
std::string CrashOsText();
std::string CrashCpuText();
// The memory section as the handler builds it, from the given meminfo and status texts.
std::string CrashMemoryText(const std::string& meminfo, const std::string& selfStatus);

}  // namespace qv
