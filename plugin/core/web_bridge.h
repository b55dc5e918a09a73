// The web-bridge core: the six scripting methods through which a web page talks to the browser
// plug-in. Both front-ends (the ActiveX-style control and the NPAPI plug-in) link this core
// statically and hide it, so each library holds its own copy, including its own last-error code.
// The front-ends only convert arguments and results; every decision is made here.
//
// Every method first checks the page's origin (as the host reports it) against the allow-list
// of the plug-in's settings. The launcher is started with an argument vector, never a shell, and
// only with an update-server address that key A opens.
//
// The core runs on the caller's thread, starts no thread, keeps nothing between calls and takes
// no lock (the browser calls a plug-in from one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::plugin {

// The last-error codes a page reads with GetError. 2, 10, 11 and 12 are reserved.
enum BridgeError : std::uint32_t {
    kBridgeOk = 0,              // success, or nothing found (not installed, value missing)
    kNoOutputBuffer = 1,        // no output buffer, or one of size 0
    kLaunchPathNotFound = 3,    // the launcher's folder (or a folder on its path) is missing
    kLaunchFileNotFound = 4,    // the launcher program is missing
    kLaunchAccessDenied = 5,    // the launcher may not be run
    kLaunchFailed = 6,          // any other start failure
    kBadParameter = 7,          // option text missing, empty, too long, or its address option
                                // missing, repeated, unterminated or not opened by key A
    kOriginRefused = 8,         // the page's origin is not in the allow-list
    kNoMachineId = 9,           // machine digest (or salt) or MAC text not made
    kEncryptFailed = 13,        // key B missing or unreadable, or encryption refused
    kKeyTextTooLong = 14,       // the machine key's hex text does not fit the output
    kArgumentCount = 15,        // NPAPI: not exactly one argument
    kArgumentNotString = 16,    // NPAPI: the argument is not a string
};

// g_lastError of this copy of the core: 0 when the library is loaded.
std::uint32_t GetLastBridgeError();
// For the front-ends' own argument checks.
void SetLastBridgeError(std::uint32_t code);

// Buffer sizes the front-ends use, as specified.
inline constexpr std::size_t kUniqueKeyBufferBytes = 1024;
inline constexpr std::size_t kMacBufferBytes = 128;
inline constexpr std::size_t kTextBufferUnits = 1024;
inline constexpr std::size_t kParameterBufferUnits = 2048;

// The launcher program in its folder ("BaseDir").
inline constexpr std::string_view kLauncherProgram = "QVLauncher";

class WebBridge {
public:
    // The scripting methods. Each returns true for success. origin: the page's origin.
    // Text outputs are UTF-8 and hold at most capacityUnits - 1 UTF-16 code units (cut only
    // between characters); a null output or a capacity of 0 gives code 1.
    static bool GetUniqueKeyText(std::string_view origin, char* output, std::size_t capacity);
    static bool GetMacAddrText(std::string_view origin, char* output, std::size_t capacity);
    static bool CheckGameInstalled(std::string_view origin, const char* gameId, std::string* output,
                                   std::size_t capacityUnits);
    // As CheckGameInstalled, but leaves the code unchanged when nothing is found (the NPAPI
    // front-end clears it itself first).
    static bool ReadGameInstallPath(std::string_view origin, const char* gameId, std::string* output,
                                    std::size_t capacityUnits);
    static bool RunLauncher(std::string_view origin, const char* parameter);
    static bool CheckLauncherInstalled(std::string_view origin, std::string* output, std::size_t capacityUnits);

    // The launcher's arguments (after its program path) for a page's option text: the text as
    // the launcher's own splitter reads it, with the value of its one update-address option
    // replaced by the address that key A opens. False with code 7 when the text holds no such
    // option, more than one (in any spelling the launcher accepts), or a value that does not
    // open. launcherPath: the program the arguments are for.
    static bool RewriteUpdateAddr(std::string_view parameter, const std::string& launcherPath,
                                  std::vector<std::string>& arguments, std::string* address = nullptr);
    static bool ReadLauncherVersion(std::string* output, std::size_t capacityUnits);

    // The machine digest encrypted with key B: 0 with the block (key size bytes), 1 on failure.
    static int EncryptMachineDigest(const std::uint8_t* digest, std::size_t length, std::vector<std::uint8_t>& out);
    // Upper-case hex of the bytes into output: 0, or 1 when bytes is empty or the text and its
    // terminator do not fit.
    static int DigestToHex(const std::vector<std::uint8_t>& bytes, char* output, std::size_t capacity);
    // Standard base64 (RFC 4648); other characters ('=', white space) are skipped, a zero byte
    // at the start of a group ends the text. Writes whole groups while they fit into *capacity
    // bytes (output may be null: only counting) and returns the full count through capacity.
    // 1 when everything fitted, else 0.
    static int Base64Decode(const char* text, std::size_t length, std::uint8_t* output, std::size_t* capacity);
};

}  // namespace qv::plugin
