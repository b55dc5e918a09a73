// Real crashes: a victim program with the crash reporter crashes by a null write, an abort
// and a stack overflow. gdb must read the dump; with the crash mail on, a local SMTP server
// (Python's aiosmtpd) must receive the report and the dump, after which both files are gone;
// with the server down they stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/crash_mail.h"
#include "launcher/core/crash_reporter.h"
#include "platform/process.h"
#include "launcher/core/testing/smtp_sink.h"
#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kVictim = "qvlcore_crash_victim";

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {kVictim, kCrashReportHelperName}) {
            const bool victim = std::string(program) == kVictim;
            fs::copy_file(victim ? qvtest::testBinPath(program) : qvtest::binPath(program), m_dir / program);
        }
        WriteIni(1);  // nothing listens on port 1: the server is "down"
        ::unsetenv("DISPLAY");  // the helper's guide on standard error, not in a window
    }

    void WriteIni(int port, const std::string& server = "127.0.0.1", const std::string& more = "") {
        WriteIniIn(m_dir.path(), port, server, more);
    }
    static void WriteIniIn(const fs::path& folder, int port, const std::string& server = "127.0.0.1",
                           const std::string& more = "") {
        qvtest::writeFile(folder / "QVLauncher.ini",
                          "[MAIL ADDR]\ncrash_report_addr=support@example.test\nmail_from=launcher@example.test\n"
                          "[MAIL SERVER]\nmail_server_addr=" + server + "\nmail_server_port=" + std::to_string(port) +
                          "\nmail_helo_domain=crash.example.test\n" + more);
    }

    // Runs the victim in the sandbox; its exit code (128 + signal for a signal).
    int Crash(const std::string& mode, bool mail) {
        std::vector<std::string> argv = {(m_dir / kVictim).string(), mode, "/GameID:G"};
        if (mail) argv.push_back("/ReportCrashInfo:\"1\"");
        pid_t pid = -1;
        std::string error;
        if (!SpawnProcess(argv, m_dir.path().string(), pid, &error)) {
            ADD_FAILURE() << error;
            return -1;
        }
        int code = -1;
        EXPECT_TRUE(WaitProcess(pid, code));
        return code;
    }

    std::vector<fs::path> CrashFiles(const char* extension) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            const std::string name = entry.path().filename().string();
            if (IsCrashReportName(name, kVictim) && entry.path().extension() == extension) found.push_back(entry.path());
        }
        return found;
    }

    std::string Backtrace(const fs::path& core) const {
        const auto result = qvtest::runCommand({"gdb", "-nx", "-batch", "-ex", "bt", (m_dir / kVictim).string(),
                                                core.string()});
        return result.out + result.err;
    }

    qvtest::TempDir m_dir;
};

TEST_F(CrashTest, EachCrashLeavesADumpThatGdbReadsAndAReport) {
    if (!qvtest::haveProgram("gdb")) GTEST_SKIP() << "gdb is not installed";
    struct Case {
        const char* mode;
        int signal;
        const char* function;
        const char* reason;
    };
    const Case cases[] = {
        {"null-write", SIGSEGV, "CrashByNullWrite", "EXCEPTION_ACCESS_VIOLATION"},
        {"abort", SIGABRT, "CrashByAbort", "SIGABRT (abort)"},
        {"stack-overflow", SIGSEGV, "CrashByStackOverflow", "EXCEPTION_STACK_OVERFLOW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            if (IsCrashReportName(entry.path().filename().string(), kVictim)) fs::remove(entry.path());
        }
        EXPECT_EQ(Crash(c.mode, false), 128 + c.signal);
        const auto dumps = CrashFiles(".dmp");
        const auto reports = CrashFiles(".log");
        ASSERT_EQ(dumps.size(), 1u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(dumps[0].stem(), reports[0].stem());
        for (const fs::path& file : {dumps[0], reports[0]}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }

        const std::string bt = Backtrace(dumps[0]);
        EXPECT_NE(bt.find(c.function), std::string::npos) << bt;
        EXPECT_NE(bt.find("main"), std::string::npos) << bt;

        const std::string report = qvtest::readFile(reports[0]);
        EXPECT_EQ(report.rfind("saved dump file to '" + dumps[0].string() + "'\n\n<fault reason>\n" + c.reason, 0), 0u)
            << report;
        for (const char* section : {"\n\n<user>\n", "\n\n<os>\n", "\n\n<cpu>\nPage Size : ", "\n\n<memory>\n",
                                    "% of memory in use.\n"}) {
            EXPECT_NE(report.find(section), std::string::npos) << section;
        }
    }
}

// A fatal signal that another process sent: the report names that process, not its pid
// read as a fault address.
TEST_F(CrashTest, ASignalSentByAnotherProcessNamesTheSender) {
    pid_t pid = -1;
    std::string error;
    ASSERT_TRUE(SpawnProcess({(m_dir / kVictim).string(), "wait"}, m_dir.path().string(), pid, &error)) << error;
    const bool ready = qvtest::waitFor([&] { return fs::exists(m_dir / "victim-ready"); });
    ::kill(pid, ready ? SIGSEGV : SIGKILL);
    int code = -1;
    ASSERT_TRUE(WaitProcess(pid, code));
    ASSERT_TRUE(ready);
    EXPECT_EQ(code, 128 + SIGSEGV);
    const auto reports = CrashFiles(".log");
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = qvtest::readFile(reports[0]);
    EXPECT_NE(report.find("\nSIGSEGV (11), code 0, sent by process " + std::to_string(::getpid()) + "\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find(", address 0x"), std::string::npos) << report;
}

TEST_F(CrashTest, WithoutTheMailOptionNothingIsSentAndTheFilesStay) {
    EXPECT_EQ(Crash("null-write", false), 128 + SIGSEGV);
    EXPECT_EQ(CrashFiles(".dmp").size(), 1u);
    EXPECT_EQ(CrashFiles(".log").size(), 1u);
}

TEST_F(CrashTest, MailServerDownKeepsBothFiles) {
    EXPECT_EQ(Crash("null-write", true), 128 + SIGSEGV);
    EXPECT_EQ(CrashFiles(".dmp").size(), 1u);
    EXPECT_EQ(CrashFiles(".log").size(), 1u);
}

using qvtest::SmtpSink;

TEST_F(CrashTest, CrashMailReachesTheServerAndTheFilesAreDeleted) {
    if (!qvtest::haveProgram("gdb")) GTEST_SKIP() << "gdb is not installed";
    SmtpSink smtp;
    ASSERT_TRUE(smtp.ready());
    WriteIni(smtp.port());
    EXPECT_EQ(Crash("null-write", true), 128 + SIGSEGV);
    ASSERT_TRUE(fs::exists(smtp.file("mail-1.eml")));
    EXPECT_FALSE(fs::exists(smtp.file("mail-2.eml")));
    EXPECT_TRUE(CrashFiles(".dmp").empty());
    EXPECT_TRUE(CrashFiles(".log").empty());

    EXPECT_EQ(qvtest::readFile(smtp.file("mail-1.envelope")), "launcher@example.test\nsupport@example.test\n");
    const std::string mail = qvtest::readFile(smtp.file("mail-1.eml"));
    EXPECT_NE(mail.find("Subject: an Access Violation in module qvlcore_crash_victim at 0033:"), std::string::npos)
        << mail.substr(0, 400);
    EXPECT_EQ(qvtest::readFile(smtp.file("mail-1-report.txt")).rfind("saved dump file to '", 0), 0u);
    const std::string bt = Backtrace(smtp.file("mail-1-error.dmp"));
    EXPECT_NE(bt.find("CrashByNullWrite"), std::string::npos) << bt;
}

// The dump holds the session key: off loopback the mail goes over TLS or not at all. The
// sink offers no STARTTLS. "crash.localhost" is a name libcurl itself takes to 127.0.0.1
// (no look-up leaves the machine), yet the settings do not name loopback as written, so it
// stands for a remote server: the helper greets the sink and leaves without sending; the
// files stay. The setting that allows plain mail lets the same crash through.
TEST_F(CrashTest, CrashMailToARemoteServerWithoutStarttlsIsNotSent) {
    struct Case {
        const char* settings;
        bool sent;
    };
    const Case cases[] = {{"", false}, {"mail_allow_plain=0\n", false}, {"mail_allow_plain=1\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            if (IsCrashReportName(entry.path().filename().string(), kVictim)) fs::remove(entry.path());
        }
        SmtpSink smtp;
        ASSERT_TRUE(smtp.ready());
        WriteIni(smtp.port(), "crash.localhost", c.settings);
        EXPECT_EQ(Crash("null-write", true), 128 + SIGSEGV);
        EXPECT_TRUE(fs::exists(smtp.file("ehlo-1"))) << "the helper never reached the server";
        EXPECT_EQ(fs::exists(smtp.file("mail-1.eml")), c.sent);
        EXPECT_EQ(CrashFiles(".dmp").size(), c.sent ? 0u : 1u);
        EXPECT_EQ(CrashFiles(".log").size(), c.sent ? 0u : 1u);
    }
}

// The helper as the handler starts it: the result names the missing TLS, and nothing but the
// greeting reached the server.
TEST_F(CrashTest, HelperRefusesPlainMailOffLoopback) {
    SmtpSink smtp;
    ASSERT_TRUE(smtp.ready());
    qvtest::writeFile(m_dir / "a.dmp", "session key test-session\n");
    qvtest::writeFile(m_dir / "a.log", "report\n");
    const auto result = qvtest::runCommand(
        {(m_dir / kCrashReportHelperName).string(), "--report", (m_dir / "a.log").string(), "--dump",
         (m_dir / "a.dmp").string(), "--subject", "an Access Violation", "--mail", "--to", "support@example.test",
         "--from", "launcher@example.test", "--server", "crash.localhost", "--port", std::to_string(smtp.port())});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("error! Send DevMailServer [" + std::to_string(kMailTlsFailed) + "]"), std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::exists(smtp.file("ehlo-1")));
    EXPECT_FALSE(fs::exists(smtp.file("mail-1.eml")));
    EXPECT_TRUE(fs::exists(m_dir / "a.dmp"));
}

// The mail settings are the ones beside the program: a QVLauncher.ini in the folder the
// program was started from names a server that gets nothing.
TEST_F(CrashTest, MailSettingsInTheWorkingFolderAreNotUsed) {
    SmtpSink smtp;
    ASSERT_TRUE(smtp.ready());
    const fs::path elsewhere = m_dir / "started-here";
    fs::create_directories(elsewhere);
    WriteIniIn(elsewhere, smtp.port());  // beside the program: port 1, nothing listens
    std::vector<std::string> argv = {(m_dir / kVictim).string(), "null-write", "/ReportCrashInfo:\"1\""};
    pid_t pid = -1;
    std::string error;
    ASSERT_TRUE(SpawnProcess(argv, elsewhere.string(), pid, &error)) << error;
    int code = -1;
    ASSERT_TRUE(WaitProcess(pid, code));
    EXPECT_EQ(code, 128 + SIGSEGV);
    EXPECT_FALSE(fs::exists(smtp.file("mail-1.eml")));
    EXPECT_EQ(CrashFiles(".dmp").size(), 1u);  // not accepted anywhere: kept for a later attempt
}

TEST_F(CrashTest, HelperMailsTheDumpByteForByte) {
    SmtpSink smtp;
    ASSERT_TRUE(smtp.ready());
    // A dump whose bytes include lines that begin with a dot once decoded and a report with
    // one: the transfer must not change them.
    const std::string dump = qvtest::randomBytes(300001, 7) + "\r\n.\r\n";
    const std::string report = "saved dump file to 'x'\n.\n..\nend\n";
    qvtest::writeFile(m_dir / "a.dmp", dump);
    qvtest::writeFile(m_dir / "a.log", report);
    const auto result = qvtest::runCommand(
        {(m_dir / kCrashReportHelperName).string(), "--report", (m_dir / "a.log").string(), "--dump",
         (m_dir / "a.dmp").string(), "--subject", "an Access Violation in module x at 0033:00001234", "--mail",
         "--to", "support@example.test", "--from", "launcher@example.test", "--server", "127.0.0.1", "--port",
         std::to_string(smtp.port()), "--helo", "crash.example.test"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(fs::exists(smtp.file("mail-1.eml")));
    EXPECT_EQ(qvtest::readFile(smtp.file("mail-1-error.dmp")), dump);
    EXPECT_EQ(qvtest::readFile(smtp.file("mail-1-report.txt")), "saved dump file to 'x'\r\n.\r\n..\r\nend\r\n");
    EXPECT_FALSE(fs::exists(m_dir / "a.dmp"));
    EXPECT_FALSE(fs::exists(m_dir / "a.log"));
}

}  // namespace
}  // namespace qv
