// The outside tools the test suites compare against must be installed by tools/setup.sh;
// a missing one would otherwise show up as a confusing failure deep in another suite.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/fuzz_name_oracle.h"

namespace {

TEST(Environment, ReferenceToolsInstalled) {
    for (const char* tool : {"xz", "xdelta3", "sha1sum", "nginx", "mktorrent", "transmission-show",
                             "socat", "curl", "protoc"}) {
        EXPECT_TRUE(qvtest::haveProgram(tool)) << tool << " is missing; run tools/setup.sh";
    }
}

TEST(Environment, RunCommandPassesArgumentsWithoutShell) {
    auto r = qvtest::runCommand({"printf", "%s|", "a b", "$HOME", ";ls"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "a b|$HOME|;ls|");
    auto sha = qvtest::runCommand({"sha1sum"}, "abc");
    EXPECT_EQ(sha.out.substr(0, 40), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The fuzz targets' oracle for names: what leaves its folder is told apart from what only
// looks like it.
TEST(FuzzNameOracle, NamesThatLeaveTheirFolder) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view name;
        bool leaves;
    } cases[] = {
        {"data/maps/map12.bin", false}, {"data\\maps\\map12.bin", false}, {"a..b/..c/d..", false},
        {"", false}, {".", false}, {"ab:c", false}, {"1:/x", false}, {"x:y", true},
        {"..", true}, {"../x", true}, {"a/../../x", true}, {"a\\..\\x", true}, {"a/..", true},
        {"/etc/passwd", true}, {"\\server\\share", true}, {"C:x", true}, {"c:\\windows", true},
        {"a\0b"sv, true},
    };
    for (const auto& c : cases) EXPECT_EQ(qvfuzz::LeavesItsFolder(c.name), c.leaves) << c.name;
}

}  // namespace
