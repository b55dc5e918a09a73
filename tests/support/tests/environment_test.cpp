// The outside tools the test suites compare against must be installed by tools/setup.sh;
// a missing one would otherwise show up as a confusing failure deep in another suite.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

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

}  // namespace
