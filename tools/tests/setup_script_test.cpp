// tools/setup.sh run with stand-ins for the package and service tools first on PATH, each
// writing its command line to a log: the script stops only the nginx instance that its own
// install started, never every nginx on the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A stand-in that logs "name args" and answers as the case says.
void WriteStub(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    qvtest::writeFile(path, "#!/bin/bash\necho \"" + name + " $*\" >> \"$STUB_LOG\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

TEST(SetupScript, StopsOnlyTheNginxItsOwnInstallStarted) {
    qvtest::TempDir dir;
    const fs::path stubs = dir / "stubs";
    fs::create_directories(stubs);
    // dpkg-query reports every package installed except those named in STUB_MISSING.
    WriteStub(stubs, "dpkg-query",
              "for p in $STUB_MISSING; do [ \"${@: -1}\" = \"$p\" ] && exit 1; done\n"
              "printf 'install ok installed'");
    WriteStub(stubs, "apt-get", "exit 0");
    WriteStub(stubs, "pkill", "exit 0");
    WriteStub(stubs, "killall", "exit 0");
    WriteStub(stubs, "nginx", "exit 0");
    WriteStub(stubs, "systemctl", "[ \"$1\" = is-active ] && [ -n \"$STUB_ACTIVE\" ] && exit 0\n"
                                  "[ \"$1\" = is-active ] && exit 3\nexit 0");
    struct Case {
        const char* what;
        std::string missing;
        bool serviceActive;
        std::string stops;  // the one stopping command expected in the log, or empty
    };
    const std::array<Case, 4> cases{{
        {"everything installed before", "", true, ""},
        {"another package installed now", "xdelta3", true, ""},
        {"nginx installed now, running as a service", "nginx-light", true, "systemctl stop nginx"},
        {"nginx installed now, started without a service manager", "nginx-light", false,
         "nginx -s quit"},
    }};
    for (const Case& c : cases) {
        const fs::path log = dir / "log";
        fs::remove(log);
        qvtest::writeFile(log, "");
        auto r = qvtest::runCommand({"/usr/bin/env", "PATH=" + stubs.string() + ":/usr/bin:/bin",
                                     "STUB_LOG=" + log.string(), "STUB_MISSING=" + c.missing,
                                     std::string("STUB_ACTIVE=") + (c.serviceActive ? "1" : ""),
                                     "/bin/bash", QV_SOURCE_DIR "/tools/setup.sh"});
        EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
        const std::string calls = qvtest::readFile(log);
        EXPECT_EQ(calls.find("pkill"), std::string::npos) << c.what << ":\n" << calls;
        EXPECT_EQ(calls.find("killall"), std::string::npos) << c.what << ":\n" << calls;
        const bool stopped = calls.find("systemctl stop") != std::string::npos ||
                             calls.find("nginx -s") != std::string::npos;
        if (c.stops.empty()) {
            EXPECT_FALSE(stopped) << c.what << ":\n" << calls;
        } else {
            EXPECT_NE(calls.find(c.stops + "\n"), std::string::npos) << c.what << ":\n" << calls;
        }
        if (!c.missing.empty()) {
            EXPECT_NE(calls.find("apt-get install"), std::string::npos) << c.what << ":\n" << calls;
        }
    }
}

}  // namespace
