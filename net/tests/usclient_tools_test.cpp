// The command-line drivers: qv-usquery against the fake server, and the fake server
// program's refusal of a bad configuration.
#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using qvtest::FakeUpdateServer;

qvtest::CommandResult usquery(std::vector<std::string> args)
{
    args.insert(args.begin(), qvtest::binPath("qv-usquery").string());
    return qvtest::runCommand(args);
}

TEST(usclient_tools, UsqueryPrintsTheRecordAndExitsByTheOutcome)
{
    FakeUpdateServer server;
    ASSERT_TRUE(server.listening());
    UpdateServerToZelmarLauncher::ServiceInfo_DisplayAck display;
    display.set_mskinname("blue");
    display.set_mfulldownloadtype(2);
    server.setAnswer(qv::kServiceInfoDisplayType, display);
    UpdateServerToZelmarLauncher::ServiceInfo_GameListAck list;
    list.add_mgameid("a");
    list.add_mgameid("b");
    server.setAnswer(qv::kServiceInfoGameListType, list);
    server.setResult(qv::kVersionInfoReleaseType, 9);

    auto r = usquery({"--company", "7", server.endpoint(), "display", "game"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("mSkinName: blue\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mFullDownloadType: 2\n"), std::string::npos) << r.out;
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, std::string("\x0A\x04game\x10\x07", 8));

    r = usquery({server.endpoint(), "gamelist", "4294967295"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("mGameId: a\nmGameId: b\n"), std::string::npos) << r.out;

    r = usquery({server.endpoint(), "release", "game"});
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_NE(r.out.find("server result: 9\n"), std::string::npos) << r.out;

    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::array<Case, 5> refused = {{
        {{server.endpoint(), "nosuchkind", "x"}, 1},
        {{server.endpoint(), "company", "-1"}, 1},
        {{server.endpoint(), "launch"}, 1},
        {{"--timeout", "0", server.endpoint(), "launch", "g"}, 1},
        {{server.endpoint() + "0000", "launch", "g"}, 2},
    }};
    for (const auto& c : refused) {
        r = usquery(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << c.args[1] << "\n" << r.out;
    }
    EXPECT_EQ(server.requestCount(), 3u);
}

// Texts from the server reach the terminal with their control characters escaped: an
// escape sequence in a skin name must not retitle, clear or recolour the user's terminal.
TEST(usclient_tools, UsqueryEscapesControlCharactersOfServerTexts)
{
    FakeUpdateServer server;
    ASSERT_TRUE(server.listening());
    struct Case {
        const char* what;
        std::string sent;
        std::string printed;
    };
    const std::array<Case, 6> cases = {{
        {"plain text", "blue", "blue"},
        {"title and clear-screen sequences", "a\x1b]0;pwned\x07\x1b[2Jb", "a\\x1b]0;pwned\\x07\\x1b[2Jb"},
        {"line breaks and DEL", "x\r\ny\x7f", "x\\x0d\\x0ay\\x7f"},
        {"a backslash stays told apart", "a\\x1b", "a\\x5cx1b"},
        {"UTF-8 text stays", "caf\xc3\xa9 \xe4\xb8\x96", "caf\xc3\xa9 \xe4\xb8\x96"},
        {"C1 control (CSI)", "\xc2\x9b" "31mred", "\\xc2\\x9b" "31mred"},
    }};
    for (const Case& c : cases) {
        UpdateServerToZelmarLauncher::ServiceInfo_DisplayAck display;
        display.set_mskinname(c.sent);
        server.setAnswer(qv::kServiceInfoDisplayType, display);
        auto r = usquery({server.endpoint(), "display", "game"});
        EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
        EXPECT_NE(r.out.find("mSkinName: " + c.printed + "\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.what;
        EXPECT_EQ(r.out.find('\x07'), std::string::npos) << c.what;
    }
}

TEST(usclient_tools, FakeServerProgramRefusesABadConfiguration)
{
    qvtest::TempDir dir;
    struct Case {
        const char* config;
        const char* message;
    };
    const std::array<Case, 4> cases = {{
        {"[launch]\nmNoSuchField = 1\n", "has no field mNoSuchField"},
        {"[launch]\nmUpdateMethodCode = many\n", "takes a number"},
        {"mGameName = x\n", "before the first"},
        {"[nosuchkind]\n", "unknown kind"},
    }};
    for (const auto& c : cases) {
        qvtest::writeFile(dir / "answers.ini", c.config);
        auto r = qvtest::runCommand({qvtest::binPath("qv-fake-update-server").string(),
                                     "--config", (dir / "answers.ini").string()});
        EXPECT_EQ(r.exitCode, 1) << c.config;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
