// DecodeDelta from file to file as the updater calls it (the inputs opened by the caller, the
// result made below a held folder): its result codes and details, that the result is made
// private (0600), and that a failure leaves nothing at the target path (nor a temporary file
// beside it).
#include "updater/delta_decoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "tests/support/test_support.h"
#include "updater/tests/vcdiff_test_util.h"

namespace {

using namespace vcdifftest;
namespace fs = std::filesystem;

const std::string kSource = "The quick brown fox jumps over the lazy dog. 0123456789";

std::string GoodDelta() {
    Window w;
    w.source = true;
    w.segmentLength = kSource.size();
    w.insts = {Copy(20, 0), Add("red"), Copy(kSource.size() - 23, 23)};
    return Encode({0, 0, {}, false, {w}});
}

std::string Expected() { return kSource.substr(0, 20) + "red" + kSource.substr(23); }

// Names in the folder other than the inputs: what a decoding left behind.
std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if (n != "source" && n != "delta" && n != "folder") names.push_back(n);
    }
    return names;
}

// DecodeDelta with the inputs opened from dir (a name that cannot be opened is handed on as
// its open's failure) and the result made at target below dir, held.
int Decode(const fs::path& dir, const std::string& source, const std::string& target, const std::string& delta,
           int* detail, std::string* reason = nullptr, std::uint64_t cap = UINT64_MAX) {
    const qv::Folder folder = qv::Folder::Open(dir.string());
    const int s = ::open((dir / source).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int sourceErr = errno;
    const int d = ::open((dir / delta).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int deltaErr = errno;
    const int code = qv::DecodeDelta(qv::DeltaInput::Opened(s, sourceErr), qv::DeltaInput::Opened(d, deltaErr), folder,
                                     target, detail, reason, cap);
    if (s >= 0) ::close(s);
    if (d >= 0) ::close(d);
    return code;
}

TEST(vcdiff_file, DecodesIntoTheTargetAndReplacesAnOldOne) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "source", kSource);
    qvtest::writeFile(dir / "delta", GoodDelta());
    qvtest::writeFile(dir / "target", "stale content");
    ::chmod((dir / "target").c_str(), 0444);
    int detail = -1;
    EXPECT_EQ(Decode(dir.path(), "source", "target", "delta", &detail), qv::kDeltaOk);
    EXPECT_EQ(detail, 0);
    EXPECT_EQ(qvtest::readFile(dir / "target"), Expected());
    // A staged result: private until its caller places it with the installed file's mode.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{"target"});
    // The delta stays for the caller.
    EXPECT_TRUE(fs::exists(dir / "delta"));
}

// The caller's size cap: a delta that builds more than the file is listed with stops at
// the first window that passes it (later windows are never written) and leaves nothing.
TEST(vcdiff_file, OutputPastTheExpectedSizeIsInvalid) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "source", kSource);
    Window big;
    big.insts = {RunOf(1 << 20, 'x')};
    const std::string expanding = Encode({0, 0, {}, false, {big, big, big, big}});
    struct Case {
        const char* what;
        std::string delta;
        std::uint64_t cap;
        int rc;
        std::uint64_t size;
    };
    const std::array<Case, 4> cases{{
        {"exactly the cap", GoodDelta(), Expected().size(), qv::kDeltaOk, Expected().size()},
        {"one byte over the cap", GoodDelta(), Expected().size() - 1, qv::kDeltaInvalid, 0},
        {"4 MiB of runs capped at 4000 bytes", expanding, 4000, qv::kDeltaInvalid, 0},
        {"4 MiB of runs without a cap", expanding, UINT64_MAX, qv::kDeltaOk, 4u << 20},
    }};
    for (const Case& c : cases) {
        qvtest::writeFile(dir / "delta", c.delta);
        std::string reason;
        int detail = -1;
        EXPECT_EQ(Decode(dir.path(), "source", "target", "delta", &detail, &reason, c.cap), c.rc)
            << c.what << ": " << reason;
        if (c.rc == qv::kDeltaOk) {
            EXPECT_EQ(fs::file_size(dir / "target"), c.size) << c.what;
            fs::remove(dir / "target");
        } else {
            EXPECT_NE(reason.find("expected"), std::string::npos) << c.what << ": " << reason;
        }
        EXPECT_TRUE(Leftovers(dir.path()).empty()) << c.what;
    }
}

TEST(vcdiff_file, DecodesInPlaceOverItsOwnSource) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "source", kSource);
    qvtest::writeFile(dir / "delta", GoodDelta());
    EXPECT_EQ(Decode(dir.path(), "source", "source", "delta", nullptr), qv::kDeltaOk);
    EXPECT_EQ(qvtest::readFile(dir / "source"), Expected());
}

struct FailureCase {
    const char* name;
    const char* source;  // relative to the folder
    const char* target;
    const char* delta;
    std::string (*deltaBytes)();
    int code;
    qv::FileError detail;
    bool targetStep;  // the failure comes after the target was created
};

std::string Truncated() {
    const std::string d = GoodDelta();
    return d.substr(0, d.size() - 1);
}

std::string BadChecksum() {
    Window w;
    w.source = true;
    w.segmentLength = 4;
    w.insts = {Copy(4, 0)};
    w.checksum = Adler32("Thf ");
    return Encode({'S', 0, {}, true, {w}});
}

std::string SegmentBeyondSource() {
    Window w;
    w.source = true;
    w.segmentLength = kSource.size();
    w.segmentPosition = 1;
    w.insts = {Copy(1, 0)};
    return Encode({0, 0, {}, false, {w}});
}

std::string TargetWindow() {
    Window w;
    w.extraIndicator = 0x02;
    w.insts = {Add("a")};
    return Encode({0, 0, {}, false, {w}});
}

const std::array<FailureCase, 10> kFailures = {{
    {"empty target path", "source", "", "delta", GoodDelta, qv::kDeltaMissingPath, qv::FileError::Ok, false},
    {"delta missing", "source", "target", "nodelta", GoodDelta, qv::kDeltaOpenFailed, qv::FileError::NotFound, false},
    {"delta is a folder", "source", "target", "folder", GoodDelta, qv::kDeltaOpenFailed,
     qv::FileError::IsADirectory, false},
    {"target folder missing", "source", "nofolder/target", "delta", GoodDelta, qv::kDeltaCreateFailed,
     qv::FileError::NotFound, true},
    {"source missing", "nosource", "target", "delta", GoodDelta, qv::kDeltaSourceMissing, qv::FileError::Ok, true},
    {"source is a folder", "folder", "target", "delta", GoodDelta, qv::kDeltaOpenFailed,
     qv::FileError::IsADirectory, true},
    {"truncated delta", "source", "target", "delta", Truncated, qv::kDeltaInvalid, qv::FileError::Ok, true},
    {"checksum mismatch", "source", "target", "delta", BadChecksum, qv::kDeltaInvalid, qv::FileError::Ok, true},
    {"segment beyond the source", "source", "target", "delta", SegmentBeyondSource, qv::kDeltaInvalid,
     qv::FileError::Ok, true},
    {"target window", "source", "target", "delta", TargetWindow, qv::kDeltaInvalid, qv::FileError::Ok, true},
}};

TEST(vcdiff_file, FailuresGiveTheirCodeAndLeaveNoTarget) {
    for (const FailureCase& c : kFailures) {
        qvtest::TempDir dir;
        qvtest::writeFile(dir / "source", kSource);
        qvtest::writeFile(dir / "delta", c.deltaBytes());
        fs::create_directory(dir / "folder");
        if (c.targetStep && fs::is_directory((dir / c.target).parent_path()))
            qvtest::writeFile(dir / c.target, "from an earlier attempt");
        int detail = -1;
        std::string reason;
        const int code = Decode(dir.path(), c.source, c.target, c.delta, &detail, &reason);
        EXPECT_EQ(code, c.code) << c.name << ": " << reason;
        EXPECT_EQ(detail, static_cast<int>(c.detail)) << c.name << ": " << reason;
        EXPECT_FALSE(reason.empty()) << c.name;
        if (c.targetStep) {
            EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{}) << c.name;
        }
    }
}

// A disk that fills while the result is written (a file-size limit below the result's size
// stands for it) is a full disk, whatever the decoder was doing then: kDeltaDiskFull, which
// the updater reports as 13, never the decoder's "invalid delta".
TEST(vcdiff_file, FullDiskWhileDecodingIsAFullDisk) {
    const std::string big(600000, 'b');
    Window w;
    w.source = true;
    w.segmentLength = kSource.size();
    w.insts = {Copy(20, 0), Add(big), Copy(kSource.size() - 23, 23)};
    const std::string delta = Encode({0, 0, {}, false, {w}});
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "source", kSource);
    qvtest::writeFile(dir / "delta", delta);
    // This test runs in a process of its own.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    int detail = -1;
    std::string reason;
    const int code = Decode(dir.path(), "source", "target", "delta", &detail, &reason);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(code, qv::kDeltaDiskFull) << reason;
    EXPECT_EQ(detail, static_cast<int>(qv::FileError::NoSpace)) << reason;
    EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
