/*
 * Tests starting programs, waiting for them, and building or filtering command texts. Arguments
 * are checked end to end: a helper program writes its working folder and arguments to a file,
 * which SplitNul takes apart again. Failed starts are judged by errno for SpawnProcess, and by a
 * returned error code plus a stage number for SpawnDetached. The text tests feed the output of
 * BuildCommandText into UnescapeQuotedValue and RemoveSecretOptions, so the three must agree on
 * one way of quoting.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

using namespace qv;

// Cuts the data after each NUL, so an empty argument survives as an empty part. Bytes behind the
// last NUL are dropped: a, NUL, NUL, b gives "a" and "".
std::vector<std::string> SplitNul(const std::string& data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            parts.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

TEST(Process, ArgumentsArriveVerbatim) {
    qvtest::TempDir dir;
    const std::string out = (dir / "argv.bin").string();
    // Text that a shell would split, expand or run, plus an empty argument and a line break. All
    // of it must arrive unchanged, which holds only if no shell stands between.
    const std::vector<std::string> args{
        "with space", "double\"quote", "single'quote", "semi;colon && echo pwned", "$(id)", "`id`",
        "/GameID:\"Varneth\"", "", "back\\slash", "\xED\x95\x9C\xEA\xB8\x80", "*", "new\nline"};
    std::vector<std::string> argv{qvtest::testBinPath("platform_argv_probe").string(), out};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    std::string error;
    ASSERT_TRUE(SpawnProcess(argv, dir.path().string(), pid, &error)) << error;
    int code = -1;
    ASSERT_TRUE(WaitProcess(pid, code));
    // The helper ends with 7, a status that neither plain success nor a failed start would produce
    // by chance.
    EXPECT_EQ(code, 7);
    const auto got = SplitNul(qvtest::readFile(out));
    // One part more than the arguments, because the helper writes its working folder first.
    ASSERT_EQ(got.size(), args.size() + 1);
    EXPECT_EQ(got[0], dir.path().string()) << "working folder";
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << "argument " << i;
}

TEST(Process, StartFailuresAreReported) {
    pid_t pid = -1;
    std::string error;
    // Each failure leaves its own reason in errno, whatever errno held before.
    errno = EPERM;
    EXPECT_FALSE(SpawnProcess({"/nonexistent/program"}, {}, pid, &error));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
    errno = EPERM;
    EXPECT_FALSE(SpawnProcess({"qv-no-such-program-on-path"}, {}, pid, &error));
    EXPECT_EQ(errno, ENOENT);
    errno = EPERM;
    // The program exists here, so ENOENT can only come from the folder.
    EXPECT_FALSE(SpawnProcess({qvtest::testBinPath("platform_argv_probe").string()}, "/nonexistent-folder", pid, &error));
    EXPECT_EQ(errno, ENOENT);
    errno = EPERM;
    EXPECT_FALSE(SpawnProcess({}, {}, pid, &error));
    EXPECT_EQ(errno, EINVAL);
    errno = EPERM;
    // C strings end at a NUL, so the program would receive just "a"; the call is refused instead
    // of passing on a shortened argument.
    EXPECT_FALSE(SpawnProcess({"true", std::string("a\0b", 3)}, {}, pid, &error));
    EXPECT_EQ(errno, EINVAL);
    // Looked up on PATH; exit status and signal deaths.
    ASSERT_TRUE(SpawnProcess({"sh", "-c", "exit 3"}, {}, pid, &error)) << error;
    int code = -1;
    ASSERT_TRUE(WaitProcess(pid, code));
    EXPECT_EQ(code, 3);
    ASSERT_TRUE(SpawnProcess({"sh", "-c", "kill -TERM $$"}, {}, pid, &error)) << error;
    ASSERT_TRUE(WaitProcess(pid, code));
    // Death by a signal is reported in the manner of shells, as 128 plus its number: SIGTERM is
    // 15, which gives 143.
    EXPECT_EQ(code, 128 + 15);
    EXPECT_FALSE(WaitProcess(pid, code)) << "already reaped";
}

TEST(Process, DesktopOpenRefusesOptionLikeTargets) {
    std::string error;
    // A leading dash could be taken as an option by the program that opens the target. Empty text
    // and text with a line break are refused as well.
    EXPECT_FALSE(OpenWithDesktop("--help", &error));
    EXPECT_FALSE(OpenWithDesktop("", &error));
    EXPECT_FALSE(OpenWithDesktop("http://x/\n--manual", &error));
}

TEST(Process, CommandTextFromArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    };
    // An option's value is quoted, not the whole argument. Backslashes are doubled only in front
    // of a quote: in x\"y the one backslash becomes two and the quote gets its own, giving x\\\"y.
    // Backslashes at the end go behind the closing quote, so that they cannot escape it. A value
    // that already has its quotes does not get a second pair.
    const std::array<Case, 11> cases{{
        {"options get quotes", {"/GameID:Varneth", "/Locale:Jpn"}, "/GameID:\"Varneth\" /Locale:\"Jpn\""},
        {"quote inside a value escaped", {"/GameID:a\" /AdminMode:\"Yes"}, "/GameID:\"a\\\" /AdminMode:\\\"Yes\""},
        {"quote inside a quoted value escaped", {"/A:\"x\"y\""}, "/A:\"x\\\"y\""},
        {"backslashes before a quote doubled", {"/A:x\\\"y"}, "/A:\"x\\\\\\\"y\""},
        {"trailing backslashes after the quote", {"/Path:C:\\dir\\"}, "/Path:\"C:\\dir\"\\"},
        {"plain argument with a quote", {"a\"b"}, "\"a\\\"b\""},
        {"quoted value kept", {"/Path:\"C:\\a b\""}, "/Path:\"C:\\a b\""},
        {"value with blank", {"/Path:/home/u/My Games"}, "/Path:\"/home/u/My Games\""},
        {"flag without value", {"/AdminMode", "/x:"}, "/AdminMode /x:\"\""},
        {"plain arguments", {"run", "two words", ""}, "run \"two words\" \"\""},
        {"empty", {}, ""},
    }};
    for (const auto& c : cases) EXPECT_EQ(BuildCommandText(c.args), c.text) << c.name;
}

// What BuildCommandText quotes, UnescapeQuotedValue gives back: the text between an
// option's quotes is the value again.
TEST(Process, QuotedValuesComeBackWhole) {
    for (const std::string value : {"say \"hi\"", "x\\\"y", "a\\b", "\\\\\"", "\"", "plain", ""}) {
        // The added dot keeps a value from ending in a quote or a backslash, which the builder
        // treats specially, as the table above shows.
        const std::string text = BuildCommandText({"/A:" + value + "."});
        // Strips the four characters /A:" in front and the quote behind. For "plain" the text is
        // 11 long, so 6 characters from position 4 give plain. with its dot.
        const std::string quoted = text.substr(4, text.size() - 5);
        EXPECT_EQ(UnescapeQuotedValue(quoted), value + ".") << text;
    }
    EXPECT_EQ(UnescapeQuotedValue("a\\\\\"b"), "a\\\\\"b");  // an even run before a quote is left as it is
}

TEST(Process, SecretOptionsRemoved) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The name must match whole, in any case, at the start of an argument, and one separating
    // blank goes with it. An escaped quote does not end the value, or the rest of the secret would
    // stay in the text; with an unterminated quote everything to the end is removed.
    const std::array<Case, 8> cases{{
        {"escaped quote inside", BuildCommandText({"/SessionKey:a\" b", "/GameID:V"}), "/GameID:\"V\""},
        {"quoted middle", "/GameID:\"V\" /SessionKey:\"s3 cr3t\" /Locale:\"Jpn\"", "/GameID:\"V\" /Locale:\"Jpn\""},
        {"unquoted last", "/GameID:V /sessionkey:abc", "/GameID:V"},
        {"first", "/SESSIONKEY:\"x\" /GameID:V", "/GameID:V"},
        {"only", "/SessionKey:\"x\"", ""},
        {"unterminated quote", "/GameID:V /SessionKey:\"abc def", "/GameID:V"},
        {"similar names kept", "/SessionKeyX:1 /XSessionKey:2 a/SessionKey:3", "/SessionKeyX:1 /XSessionKey:2 a/SessionKey:3"},
        {"twice", "/SessionKey:1 /a:b /SessionKey:\"2\"", "/a:b"},
    }};
    for (const auto& c : cases) EXPECT_EQ(RemoveSecretOptions(c.text, {"SessionKey"}), c.expected) << c.name;
}

}  // namespace

namespace {

TEST(ProcessDetached, RunsInItsFolderWithOnlyStandardDescriptorsAndLeavesNoChild) {
    qvtest::TempDir dir;
    // A descriptor the caller leaked without close-on-exec must not reach the program.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string out = (dir / "fds.txt").string();
    int stage = -1;
    // The script writes under a temporary name and renames it last. The wait below looks just for
    // the final name, so it cannot read a half-written list.
    const int err = qv::SpawnDetached({"/bin/sh", "-c", "pwd > \"$1.tmp\"; ls /proc/$$/fd >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                                       "sh", out},
                                      dir.path().string(), &stage);
    ::close(leaked);
    ASSERT_EQ(err, 0) << std::strerror(err);
    EXPECT_EQ(stage, 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return std::filesystem::exists(out); }));
    std::istringstream lines(qvtest::readFile(out));
    std::string folder, fd;
    std::getline(lines, folder);
    EXPECT_EQ(folder, dir.path().string());
    std::vector<std::string> fds;
    while (std::getline(lines, fd)) fds.push_back(fd);
    // 0-2 plus the one ls opens for the listing.
    EXPECT_LE(fds.size(), 4u) << qvtest::readFile(out);
    for (const auto& f : fds) EXPECT_NE(f, std::to_string(leaked));
    // The middle process was reaped: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means there is no child at all, running or ended. This also relies on earlier tests
    // in the process having waited for theirs.
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessDetached, FailuresNameTheirStep) {
    qvtest::TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        std::string folder;
        int err;
        int stage;
    };
    const std::string probe = qvtest::testBinPath("platform_argv_probe").string();
    qvtest::writeFile(dir / "not-executable", "#!/bin/sh\n");
    // Stage 1 is the change of folder, 2 the start of the program, and 3 arguments refused
    // beforehand, such as a relative program path or a NUL inside an argument; the test above
    // expects 0 on success. ENOENT occurs at both 1 and 2, so the code alone would not tell which
    // step failed.
    const std::array<Case, 5> cases{{
        {{(dir / "missing").string()}, dir.path().string(), ENOENT, 2},
        {{(dir / "not-executable").string()}, dir.path().string(), EACCES, 2},
        {{probe}, (dir / "no-folder").string(), ENOENT, 1},
        {{"relative/program"}, {}, EINVAL, 3},
        {{probe, std::string("a\0b", 3)}, {}, EINVAL, 3},
    }};
    for (const auto& c : cases) {
        int stage = -1;
        EXPECT_EQ(qv::SpawnDetached(c.argv, c.folder, &stage), c.err) << c.argv[0];
        EXPECT_EQ(stage, c.stage) << c.argv[0];
    }
}

}  // namespace
