// Pieces of the crash reporter that need no crash: file names, the old-report clean-up, the
// crash-mail switch, the texts, Base64 (checked against Python's decoder) and the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "launcher/core/crash_mail.h"
#include "launcher/core/crash_reporter.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

// Sizes the buffer with Base64RequiredSize, which may ask for more than is written. The size
// argument goes in as the capacity and comes back as the length written, so the final resize drops
// unused bytes and the tests below can compare exact strings.
std::string Encode(const std::string& bytes) {
    std::string out(Base64RequiredSize(bytes.size()), '\0');
    std::size_t size = out.size();
    EXPECT_EQ(Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &size), 1);
    out.resize(size);
    return out;
}

// A full line is 57 input bytes, since 57 / 3 * 4 = 76 characters. CRLF follows each full line and
// then the run of whole groups left over, even when that run is empty; a padded last group comes
// after that with no CRLF of its own.
TEST(Base64Test, LinesOf76WithCrLfAndTheLastGroupPadded) {
    const std::string line76 = Encode(std::string(57, 'a'));
    EXPECT_EQ(line76.size(), 80u);
    // With exactly 57 bytes nothing is left over, so the CRLF of the full line is followed
    // directly by the CRLF of an empty run: 76 + 2 + 2 = 80.
    EXPECT_EQ(line76.substr(76), "\r\n\r\n");

    const std::string hundred = Encode(std::string(100, '\xff'));
    // 100 bytes are one line of 57, then 43 more: 14 whole groups (42 bytes, 56 characters) and a
    // single byte 0xff, which becomes "/w==".
    ASSERT_EQ(hundred.size(), 76u + 2 + 56 + 2 + 4);
    EXPECT_EQ(hundred.substr(76, 2), "\r\n");
    EXPECT_EQ(hundred.substr(76 + 2 + 56, 2), "\r\n");
    EXPECT_EQ(hundred.substr(hundred.size() - 4), "/w==");

    EXPECT_EQ(Encode(""), "\r\n");
    // Two bytes make no whole group, so the CRLF of the empty run comes before the padded group.
    // Three bytes make one whole group, and the CRLF ends the text.
    EXPECT_EQ(Encode("ab"), "\r\nYWI=");
    EXPECT_EQ(Encode("abc"), "YWJj\r\n");
}

TEST(Base64Test, RefusesNullArgumentsAndShortOutput) {
    char out[16];
    const unsigned char in[5] = {1, 2, 3, 4, 5};
    // One variable carries both capacity and result, so it is set again before the calls that
    // depend on its value. The capacity passed must never exceed the real 16 bytes of out.
    std::size_t size = sizeof out;
    EXPECT_EQ(Base64Encode(nullptr, in, 5, &size), 0);
    EXPECT_EQ(Base64Encode(out, nullptr, 5, &size), 0);
    EXPECT_EQ(Base64Encode(out, in, 5, nullptr), 0);
    // One byte under the required size must be refused; the same call with exactly the required
    // size must succeed.
    size = Base64RequiredSize(5) - 1;
    EXPECT_EQ(Base64Encode(out, in, 5, &size), 0);
    size = Base64RequiredSize(5);
    EXPECT_EQ(Base64Encode(out, in, 5, &size), 1);
}

TEST(Base64Test, PythonDecodesItToTheSameBytes) {
    qvtest::TempDir dir;
    // The sizes cover each remainder modulo 3, both sides of the 57-byte line, and inputs of many
    // lines. Python's b64decode skips CR and LF by default, so this proves the bytes but not the
    // line layout, which the exact strings above pin down.
    for (std::size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 1000u, 65537u}) {
        const std::string bytes = qvtest::randomBytes(size, size);
        qvtest::writeFile(dir / "in.b64", Encode(bytes));
        const auto result = qvtest::runCommand(
            {"/usr/bin/python3", "-c",
             "import base64,sys; sys.stdout.buffer.write(base64.b64decode(open(sys.argv[1],'rb').read()))",
             (dir / "in.b64").string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, bytes) << size;
    }
}

// Only the last dot after the last slash counts. A dot in a folder name must not cut the path, and
// "prog.v2.bin" loses ".bin" alone.
TEST(CrashNamesTest, BaseIsCutOnlyInsideTheFileName) {
    EXPECT_EQ(CrashFileBase("/opt/launcher/QVLauncher.exe"), "/opt/launcher/QVLauncher");
    EXPECT_EQ(CrashFileBase("/opt/qv.launcher/QVLauncher"), "/opt/qv.launcher/QVLauncher");
    EXPECT_EQ(CrashFileBase("/opt/a.b/prog.v2.bin"), "/opt/a.b/prog.v2");
    EXPECT_EQ(CrashFileBase("prog"), "prog");

    // Local seconds as the handler has them (epoch seconds plus the zone's offset).
    const struct {
        // The second row is the last second of a leap day. For -1, plain C++ division by 86400
        // gives day 0 with remainder -1, so the calculation has to round down: day -1, second
        // 86399, which is 23:59:59 on the day before the epoch.
        std::int64_t seconds;
        const char* name;
    } stamps[] = {
        {1296741909, "/opt/QVLauncher 2011-02-03 14-05-09.dmp"},
        {1709251199, "/opt/QVLauncher 2024-02-29 23-59-59.dmp"},
        {0, "/opt/QVLauncher 1970-01-01 00-00-00.dmp"},
        {-1, "/opt/QVLauncher 1969-12-31 23-59-59.dmp"},
    };
    for (const auto& c : stamps) EXPECT_EQ(CrashFileName("/opt/QVLauncher", c.seconds, ".dmp"), c.name) << c.seconds;
    EXPECT_EQ(CrashFileName("/opt/QVLauncher", 1296741909, ".log"), "/opt/QVLauncher 2011-02-03 14-05-09.log");
}

TEST(CrashNamesTest, OldReportCleanUpDeletesOnlyReportNames) {
    qvtest::TempDir dir;
    const std::vector<std::string> reports = {"QVLauncher 2011-02-03 14-05-09.dmp",
                                              "QVLauncher 2024-12-31 23-59-59.log"};
    // Near misses, which must all survive: no time part, a letter among the digits, another
    // program's name, a further suffix after the extension, and two spaces where one belongs.
    const std::vector<std::string> others = {"QVLauncher.ini",          "notes.log",
                                             "QVLauncher 2011-02-03.dmp", "QVLauncher 2011-02-03 14-05-0x.dmp",
                                             "Other 2011-02-03 14-05-09.dmp", "QVLauncher 2011-02-03 14-05-09.dmp.bak",
                                             "QVLauncher  2011-02-03 14-05-09.log"};
    for (const auto& name : reports) qvtest::writeFile(dir / name, "x");
    for (const auto& name : others) qvtest::writeFile(dir / name, "x");
    // A matching name is not enough: the entry must also be a regular file. The link points to an
    // existing file, so a check that followed links would wrongly take it for a report.
    ASSERT_EQ(::mkdir((dir / "QVLauncher 2011-02-03 14-05-10.dmp").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "notes.log").c_str(), (dir / "QVLauncher 2011-02-03 14-05-11.log").c_str()), 0);

    // The argument is the program's path without extension, as CrashFileBase yields it. The result
    // counts the files deleted, so the folder and the link must not be included in the 2.
    EXPECT_EQ(DeleteOldCrashReports((dir / "QVLauncher").string()), 2);
    for (const auto& name : reports) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "QVLauncher 2011-02-03 14-05-10.dmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "QVLauncher 2011-02-03 14-05-11.log"));
}

TEST(CrashTextsTest, DescriptionsAndReasonsBySignal) {
    struct Case {
        CrashFacts facts;
        const char* description;
        const char* reason;
    };
    // The third fact marks a stack overflow: the first two rows share signal and code and differ
    // in it alone. SIGFPE and SIGBUS are told apart by their code, and SIGABRT gets the general
    // description but a reason of its own.
    const Case cases[] = {
        {{SIGSEGV, SEGV_MAPERR, false}, "an Access Violation", "EXCEPTION_ACCESS_VIOLATION"},
        {{SIGSEGV, SEGV_MAPERR, true}, "a Stack Overflow", "EXCEPTION_STACK_OVERFLOW"},
        {{SIGFPE, FPE_INTDIV, false}, "an Integer Divide by Zero", "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {{SIGFPE, FPE_FLTINV, false}, "a Float Invalid Operation", "EXCEPTION_FLT_INVALID_OPERATION"},
        {{SIGILL, ILL_ILLOPN, false}, "an Illegal Instruction", "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {{SIGBUS, BUS_ADRALN, false}, "a Datatype Misalignment", "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {{SIGBUS, BUS_ADRERR, false}, "an In Page Error", "EXCEPTION_IN_PAGE_ERROR"},
        {{SIGTRAP, 0, false}, "a Breakpoint", "EXCEPTION_BREAKPOINT"},
        {{SIGABRT, 0, false}, "Unknown exception type", "SIGABRT (abort)"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(CrashDescription(c.facts), c.description);
        EXPECT_STREQ(CrashReasonName(c.facts), c.reason);
    }
}

// A fault names its address; a signal another process sent names that process, never its
// pid read as an address.
TEST(CrashTextsTest, SignalLineNamesTheFaultAddressOrTheSender) {
    struct Case {
        CrashFacts facts;
        const char* text;
    };
    // Fills in the address and leaves the sender at its default; the next helper does the reverse.
    // Whether the text shows either one depends on signal and code, not on which field was filled.
    auto fault = [](int signal, int code, std::uint64_t address) {
        CrashFacts f;
        f.signal = signal, f.code = code, f.address = address;
        return f;
    };
    auto sent = [](int signal, int code, long sender) {
        CrashFacts f;
        f.signal = signal, f.code = code, f.sender = sender;
        return f;
    };
    // Code 0 is SI_USER, so the SIGABRT row reads as sent by process 0 although it is built as a
    // fault. A null fault address is still printed, while SIGTRAP shows no address even though one
    // is set.
    const Case cases[] = {
        {fault(SIGSEGV, SEGV_MAPERR, 0), "SIGSEGV (11), code 1, address 0x0000000000000000"},
        {fault(SIGBUS, BUS_ADRERR, 0x7f0012345678), "SIGBUS (7), code 2, address 0x00007f0012345678"},
        {fault(SIGFPE, FPE_INTDIV, 0x401000), "SIGFPE (8), code 1, address 0x0000000000401000"},
        {sent(SIGSEGV, SI_USER, 4242), "SIGSEGV (11), code 0, sent by process 4242"},
        {sent(SIGBUS, SI_QUEUE, 17), "SIGBUS (7), code -1, sent by process 17"},
        {sent(SIGABRT, SI_TKILL, 99), "SIGABRT (6), code -6, sent by process 99"},
        // A timer's signal names no process and has no address.
        {sent(SIGSEGV, SI_TIMER, 5), "SIGSEGV (11), code -2"},
        {fault(SIGABRT, 0, 0), "SIGABRT (6), code 0, sent by process 0"},
        {fault(SIGTRAP, TRAP_BRKPT, 0x1234), "SIGTRAP (5), code 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(CrashSignalText(c.facts), c.text) << c.text;
}

TEST(CrashTextsTest, MemorySectionFromMeminfoAndStatus) {
    const std::string meminfo =
        "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    4096000 kB\n"
        "CommitLimit:    20480000 kB\nCommitted_AS:   10240000 kB\n";
    const std::string status = "Name:\tx\nVmSize:\t  2097152 kB\n";
    // In use is (16384000 - 4096000) / 16384000 = 75%, taken from MemAvailable, not MemFree.
    // Paging figures are CommitLimit, and CommitLimit less Committed_AS, each divided by 1024. The
    // address space is 2^47 bytes, or 134217728 MB, less the 2048 MB of VmSize.
    EXPECT_EQ(CrashMemoryText(meminfo, status),
              "75% of memory in use.\nTotal Physical Memory : 16000 MB\nAvail Physical Memory : 4000 MB\n"
              "Total Paging File : 20000 MB\nAvail Paging File : 10000 MB\n"
              "Total User Address Space : 134217728 MB\nAvail User Address Space : 134215680 MB\n");
    // These three describe the machine running the test, so only what holds on every Linux host is
    // checked.
    EXPECT_FALSE(CrashCpuText().empty());
    EXPECT_NE(CrashOsText().find("Linux"), std::string::npos);
    EXPECT_FALSE(CrashUserText().empty());
}

TEST(CrashMailSettingsTest, ReadFromTheIniWithTheLongServerName) {
    qvtest::TempDir dir;
    // The file holds 256 characters for the server; reading keeps the first 255. No HELO domain is
    // given, so "localhost" is expected as the default.
    const std::string server255(255, 's');
    qvtest::writeFile(dir / "QVLauncher.ini",
                      "[MAIL ADDR]\ncrash_report_addr=support@example.test\nmail_from=launcher@example.test\n"
                      "[MAIL SERVER]\nmail_server_addr=" + server255 + "x\nmail_server_port=2525\n");
    CrashMailSettings settings = ReadCrashMailSettings((dir / "QVLauncher.ini").string());
    EXPECT_EQ(settings.recipient, "support@example.test");
    EXPECT_EQ(settings.sender, "launcher@example.test");
    EXPECT_EQ(settings.server, server255);
    EXPECT_EQ(settings.port, "2525");
    EXPECT_EQ(settings.heloDomain, "localhost");

    // A missing file is no error here: it yields an empty server name.
    settings = ReadCrashMailSettings((dir / "missing.ini").string());
    EXPECT_TRUE(settings.server.empty());
}

// Only a server named as loopback may get the mail without TLS, or one the settings allow
// plain mail for.
TEST(CrashMailSettingsTest, TlsIsNeededUnlessTheServerIsOnLoopbackOrPlainMailIsAllowed) {
    struct Case {
        const char* server;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.255.255.254", true}, {"127.0.0.53", true},  {"localhost", true},
        {"LocalHost", true},       {"128.0.0.1", false},      {"126.255.255.255", false},
        {"10.0.0.1", false},       {"0.0.0.0", false},        {"mail.example.test", false},
        {"localhost.example.test", false}, {"crash.localhost", false}, {"localhost.", false},
        {"127.0.0.1.example.test", false}, {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MailServerIsLoopback(c.server), c.loopback) << c.server;
        CrashMailSettings settings;
        settings.server = c.server;
        EXPECT_EQ(CrashMailNeedsTls(settings), !c.loopback) << c.server;
        // The permission overrides the server check, so the same settings must now need no TLS
        // whatever the server.
        settings.plainAllowed = true;
        EXPECT_FALSE(CrashMailNeedsTls(settings)) << c.server;
    }
    qvtest::TempDir dir;
    // Only the exact value "1" allows plain mail; "yes" and an empty value leave TLS required.
    for (const char* value : {"1", "0", "yes", ""}) {
        qvtest::writeFile(dir / "QVLauncher.ini", std::string("[MAIL SERVER]\nmail_allow_plain=") + value + "\n");
        EXPECT_EQ(ReadCrashMailSettings((dir / "QVLauncher.ini").string()).plainAllowed, std::string(value) == "1")
            << value;
    }
}

TEST(CrashMailSettingsTest, UnusableSettingsAreRefusedBeforeAnyConnection) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "r.log", "report");
    qvtest::writeFile(dir / "d.dmp", "dump");
    // Port 1 stands for a server that is not there. Both files exist during the loop, so
    // kMailNoSettings can only come from the check of the settings, before a connection is tried.
    const CrashMailSettings good{"to@example.test", "from@example.test", "127.0.0.1", "1", "localhost"};
    struct Case {
        const char* name;
        CrashMailSettings settings;
    };
    // Each case starts as a copy of the good settings and has one field spoiled below, matched by
    // index, so the order here and there must agree.
    std::vector<Case> cases = {{"no recipient", good}, {"digit but no address", good}, {"bad port", good},
                               {"address breaks out", good}, {"helo with a slash", good}};
    cases[0].settings.recipient = "";
    cases[1].settings.server = "1host.example.test";
    cases[2].settings.port = "70000";
    // The CRLF would end the sender's SMTP command and start a second one, naming another
    // recipient.
    cases[3].settings.sender = "a>\r\nRCPT TO:<b";
    cases[4].settings.heloDomain = "a/b";
    for (const Case& c : cases) {
        EXPECT_EQ(SendCrashMail(c.settings, (dir / "r.log").string(), (dir / "d.dmp").string(), "s"), kMailNoSettings)
            << c.name;
    }
    // With good settings the files are checked next, and each has its own result code, so a caller
    // can tell which one could not be read.
    EXPECT_EQ(SendCrashMail(good, (dir / "none.log").string(), (dir / "d.dmp").string(), "s"), kMailReportUnreadable);
    EXPECT_EQ(SendCrashMail(good, (dir / "r.log").string(), (dir / "none.dmp").string(), "s"), kMailDumpUnreadable);
}

}  // namespace
}  // namespace qv
