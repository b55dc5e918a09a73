// qvselfcheck: prints the project version and checks that the platform layer works on this
// machine (text codecs, INI files, path joins, atomic replacement, registry store, clock,
// program start). One line per check; exit status 0 when all passed, 1 otherwise.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/util/progress_text.h"
#include "common/util/url_encode.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/text_codec.h"

#ifndef QV_VERSION
// Used only when the build passes no QV_VERSION of its own, so the first printed line still has a
// text to show.
#define QV_VERSION "unknown"
#endif

namespace {

using namespace qv;

// One row of the table in main. Checks that need no disk take the same folder argument and ignore
// it, so that one signature fits them all.
struct Check {
    const char* name;
    std::function<std::string(const std::string& tempDir)> run;  // "" when passed, else why not
};

std::string CodecRoundTrip(const std::string&) {
    const std::string text = "Patch \xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80";
    std::string bytes, back;
    if (!Utf8ToUtf16LeBytes(text, true, bytes) || !Utf16LeBytesToUtf8(bytes, back) || back != text) {
        return "UTF-16LE round trip changed the text";
    }
    // Counts UTF-16 code units, not characters: "Patch " gives 6, the two Hangul syllables 2, the
    // space 1, and the emoji, a surrogate pair, 2, hence 11.
    std::size_t units = 0;
    if (!Utf16Length(text, units) || units != 11) return "UTF-16 length wrong";
    std::string cp949;
    if (!Utf8ToCp949("\xED\x95\x9C\xEA\xB8\x80", cp949) || cp949 != "\xC7\xD1\xB1\xDB") {
        return "CP949 conversion unavailable (iconv)";
    }
    if (!Cp949ToUtf8(cp949, back) || back != "\xED\x95\x9C\xEA\xB8\x80") return "CP949 round trip changed the text";
    std::u16string utf16;
    // C0 AF is a two-byte spelling of '/', which fits in one byte. A strict decoder has to refuse
    // it, or a slash could slip past code that looks for the plain byte.
    if (Utf8ToUtf16("\xC0\xAF", utf16)) return "overlong UTF-8 accepted";
    return {};
}

std::string IniWriteRead(const std::string& dir) {
    const std::string path = dir + "/QVLauncher.ini";
    if (!WriteProfileString(path, "Settings", "Locale", "\"Jpn\"") ||
        !WriteProfileString(path, "Settings", "SelfUpdate", "12ab")) {
        return "cannot write " + path;
    }
    // Section and key are spelled in another case than they were written, so this covers
    // case-blind lookup as well as the removal of the surrounding quotes.
    if (ReadProfileString(path, "SETTINGS", "locale") != "Jpn") return "quoted value not read back";
    if (ReadProfileInt(path, "settings", "SELFUPDATE", -1) != 12) return "leading-digit integer not read back";
    if (ReadProfileInt(path, "Settings", "Missing", 7) != 7) return "default of a missing key wrong";
    return {};
}

std::string SafeJoinRefusal(const std::string&) {
    // Parent steps, absolute paths, doubled slashes, backslashes, drive letters, "." elements and
    // an empty path must each be refused, not tidied up into something usable.
    const char* refused[] = {"../x", "/etc/passwd", "a//b", "a\\b", "C:/x", "a/./b", ""};
    std::string out;
    for (const char* relative : refused) {
        if (SafeJoin("/base", relative, out)) return std::string("accepted \"") + relative + "\"";
    }
    if (!SafeJoin("/base", "Data/file.pak", out) || out != "/base/Data/file.pak") return "refused a plain path";
    return {};
}

std::string AtomicReplace(const std::string& dir) {
    const std::string path = dir + "/state.dat";
    if (!AtomicWriteFile(path, "old")) return "cannot write " + path;
    // The hook reports EIO at the point before the rename, standing in for a write that breaks off
    // with the new data not yet in place.
    SetBeforeRenameHookForTest([](const std::string&, const std::string&) { return EIO; });
    const bool wrote = AtomicWriteFile(path, "new");
    // Cleared before any return below, since the hook outlives this function and would make the
    // second write of "new" fail too.
    SetBeforeRenameHookForTest(nullptr);
    std::string data;
    if (wrote || !ReadWholeFile(path, data) || data != "old") return "interrupted replace damaged the old file";
    if (!AtomicWriteFile(path, "new") || !ReadWholeFile(path, data) || data != "new") return "replace failed";
    return {};
}

std::string RegistryRoundTrip(const std::string& dir) {
    RegistryStore store(dir + "/registry.ini");
    if (store.SetString("HKLM\\Software\\zelmar\\qvLauncher", "BaseDir", "/opt/qv") != RegistryError::Ok) {
        return "cannot write the registry store";
    }
    std::string value;
    // The key path and value name differ in case from those stored, so the read passes only if
    // lookup ignores case.
    if (store.GetString("hklm\\SOFTWARE\\Zelmar\\QVLAUNCHER", "basedir", value) != RegistryError::Ok ||
        value != "/opt/qv") {
        return "value not read back";
    }
    if (store.SetString("HKLM\\Software\\..\\x", "a", "b") != RegistryError::BadName) return "'..' key accepted";
    return {};
}

std::string ClockCheck(const std::string&) {
    ManualClock manual(100);
    manual.Advance(50);
    if (manual.NowMs() != 150) return "manual clock did not advance";
    Clock& clock = Clock::System();
    const auto a = clock.NowMs();
    clock.SleepMs(5);
    // Only a lower bound is tested: a busy machine may sleep far longer than 5 ms.
    if (clock.NowMs() - a < 5) return "system clock did not move during a sleep";
    SeededRandom r1(1), r2(1);
    if (r1.NextU64() != r2.NextU64()) return "seeded random not repeatable";
    return {};
}

std::string SpawnCheck(const std::string& dir) {
    pid_t pid;
    std::string error;
    // With sh -c, the word after the script becomes $0 and the next one $1. The space and
    // semicolon would split the argument if it were pasted into a command line. Code 5 appears
    // only when the comparison holds; a mismatch leaves the status of test, which is 1.
    if (!SpawnProcess({"sh", "-c", "test \"$1\" = 'a b;c' && exit 5", "sh", "a b;c"}, dir, pid, &error)) return error;
    int code = -1;
    if (!WaitProcess(pid, code) || code != 5) return "argument did not arrive verbatim";
    return {};
}

std::string UtilCheck(const std::string&) {
    // 1610612736 is 1.5 * 1024 * 1024 * 1024, so units step by 1024; one of three is 33.3 percent,
    // shown as 33.
    if (FormatByteSize(1610612736) != "1.5 GB" || ComputePercent(1, 3) != 33) return "progress texts wrong";
    if (UrlEncode("a b/~\xE9") != "a%20b%2F~%E9") return "URL encoding wrong";
    return {};
}

}  // namespace

int main() {
    std::printf("qv %s\n", QV_VERSION);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvselfcheck-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp needs a writable, null-terminated buffer ending in XXXXXX and overwrites those
    // letters with the name it picked, so dir is taken from buf, not from pattern.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        std::printf("FAIL temp folder: cannot create under %s\n", pattern.c_str());
        return 1;
    }
    const std::string dir = buf.data();
    // The checks share one folder, so each that writes there uses a file name of its own; a new
    // check must do the same.
    const Check checks[] = {
        {"text codec round trip", CodecRoundTrip}, {"INI write and read", IniWriteRead},
        {"safe join refusal", SafeJoinRefusal},    {"atomic replace", AtomicReplace},
        {"registry store", RegistryRoundTrip},     {"clock and random", ClockCheck},
        {"program start", SpawnCheck},             {"progress and URL texts", UtilCheck},
    };
    int failed = 0;
    // A failure is counted and the loop goes on, so one run reports every check that fails.
    for (const auto& check : checks) {
        const std::string why = check.run(dir);
        if (why.empty()) {
            std::printf("ok   %s\n", check.name);
        } else {
            std::printf("FAIL %s: %s\n", check.name, why.c_str());
            ++failed;
        }
    }
    RemoveTree(dir);
    // With one failure among the eight checks this prints "7 of 8 checks passed" and the exit
    // status is 1.
    std::printf("%d of %zu checks passed\n", static_cast<int>(std::size(checks)) - failed, std::size(checks));
    return failed == 0 ? 0 : 1;
}
