#include "plugin/core/web_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/util/names.h"
#include "launcher/core/command_line.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text_codec.h"
#include "plugin/core/bridge_crypto.h"
#include "plugin/core/bridge_settings.h"
#include "plugin/core/machine_id.h"

namespace qv::plugin {
namespace {

// The library's one last-error code (each plug-in library links its own copy of the core).
std::uint32_t g_lastError = 0;

constexpr std::string_view kUpdateAddrOption = "LUpdateAddr";
// Stands in for the launcher's path while the page's text is read; the final arguments are
// checked again with the real path.
constexpr std::string_view kProbeLauncherPath = "/QVLauncher";

// Copies text into output, at most capacityUnits - 1 UTF-16 code units, cut between characters.
void CopyOut(std::string_view text, std::string& output, std::size_t capacityUnits) {
    output = CutToUtf16Units(text, capacityUnits - 1);
}

bool OriginAllowed(std::string_view origin) {
    if (IsOriginAllowed(origin)) return true;
    g_lastError = kOriginRefused;
    return false;
}

// A page's request that answers through an output buffer may go on: its origin is allowed and
// it gave room for the answer.
bool RequestAccepted(std::string_view origin, bool haveRoom) {
    if (!OriginAllowed(origin)) return false;
    if (!haveRoom) {
        g_lastError = kNoOutputBuffer;
        return false;
    }
    return true;
}

bool ReadLauncherFolder(std::string& folder) {
    return ReadHklmString(kLauncherRegistryKey, "BaseDir", kRegistryValueMaxUnits, folder);
}

std::string LauncherPathIn(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") path.push_back('/');
    path += kLauncherProgram;
    return path;
}

bool IsUpdateAddrOption(const launcher::CommandOption& option) {
    return EqualsNoCaseAscii(option.name, kUpdateAddrOption);
}

// Only options in the launcher's own form reach it: "/Name:value" with a plain option name.
// Anything else in a page's text (bare words, "--display=:99", "--gtk-module=...") would be
// read by the toolkit under the launcher, not by the launcher, and is dropped.
bool IsForwardedOption(const launcher::CommandOption& option) {
    return option.lead == '/' && option.hasValue && IsOptionName(option.name);
}

// The launcher's reading of a program path followed by arguments, as it rebuilds and parses
// its command line: the one update-address option must carry exactly the opened address.
bool LauncherReadsAddress(const std::string& launcherPath, const std::vector<std::string>& arguments,
                          const std::string& address) {
    std::vector<std::string> argv{launcherPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int found = 0;
    bool same = false;
    for (const auto& option : launcher::SplitLauncherOptions(launcher::CanonicalCommandText(argv))) {
        if (!IsUpdateAddrOption(option)) continue;
        ++found;
        same = option.hasValue && option.value == address;
    }
    return found == 1 && same;
}

std::uint32_t CodeForStartFailure(int stage, int err) {
    if (stage == 1) return kLaunchPathNotFound;
    if (stage != 2) return kLaunchFailed;
    switch (err) {
    case ENOENT:
        return kLaunchFileNotFound;
    case ENOTDIR:
        return kLaunchPathNotFound;
    case EACCES:
    case EPERM:
        return kLaunchAccessDenied;
    default:
        return kLaunchFailed;
    }
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::uint32_t GetLastBridgeError() { return g_lastError; }

void SetLastBridgeError(std::uint32_t code) { g_lastError = code; }

int WebBridge::Base64Decode(const char* text, std::size_t length, std::uint8_t* output, std::size_t* capacity) {
    if (!text || !capacity) return 0;
    const std::size_t room = output ? *capacity : 0;
    std::size_t count = 0;
    bool fitted = true;
    int group[4];
    int have = 0;
    auto flush = [&](int chars) {
        if (chars < 2) return;
        std::uint8_t bytes[3];
        bytes[0] = static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4));
        bytes[1] = static_cast<std::uint8_t>(((group[1] & 0x0F) << 4) | (chars > 2 ? group[2] >> 2 : 0));
        bytes[2] = static_cast<std::uint8_t>(((chars > 2 ? group[2] : 0) & 0x03) << 6 | (chars > 3 ? group[3] : 0));
        const std::size_t n = static_cast<std::size_t>(chars - 1);
        if (fitted && output && count + n <= room) {
            std::memcpy(output + count, bytes, n);
        } else {
            fitted = false;
        }
        count += n;
    };
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 && have == 0) break;
        const int value = Base64Value(c);
        if (value < 0) continue;
        group[have++] = value;
        if (have == 4) {
            flush(4);
            have = 0;
        }
    }
    flush(have);
    *capacity = count;
    return fitted && (output || count == 0) ? 1 : 0;
}

int WebBridge::EncryptMachineDigest(const std::uint8_t* digest, std::size_t length, std::vector<std::uint8_t>& out) {
    out.clear();
    std::string text;
    if (!digest || !ReadBridgeSetting(kMachineIdKeyValue, text)) return 1;
    const auto key = RsaPublicKey::FromSettingText(text);
    if (!key || !key->Encrypt(digest, length, out)) return 1;
    return 0;
}

int WebBridge::DigestToHex(const std::vector<std::uint8_t>& bytes, char* output, std::size_t capacity) {
    if (bytes.empty() || !output || capacity < bytes.size() * 2 + 1) return 1;
    std::memset(output, 0, capacity);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        output[2 * i] = kDigits[bytes[i] >> 4];
        output[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return 0;
}

bool WebBridge::GetUniqueKeyText(std::string_view origin, char* output, std::size_t capacity) {
    g_lastError = kBridgeOk;
    if (!RequestAccepted(origin, output && capacity != 0)) return false;
    std::uint8_t digest[16];
    PCInfo info;
    if (info.MakeMachineDigest(digest, sizeof digest) != 0) {
        g_lastError = kNoMachineId;
        return false;
    }
    std::vector<std::uint8_t> encrypted;
    const int encryptResult = EncryptMachineDigest(digest, sizeof digest, encrypted);
    std::memset(digest, 0, sizeof digest);
    if (encryptResult != 0) {
        g_lastError = kEncryptFailed;
        return false;
    }
    if (DigestToHex(encrypted, output, capacity) != 0) {
        g_lastError = kKeyTextTooLong;
        return false;
    }
    return true;
}

bool WebBridge::GetMacAddrText(std::string_view origin, char* output, std::size_t capacity) {
    g_lastError = kBridgeOk;
    if (!RequestAccepted(origin, output && capacity != 0)) return false;
    PCInfo info;
    if (info.GetMacAddress(output, capacity) != 0) {
        g_lastError = kNoMachineId;
        return false;
    }
    return true;
}

bool WebBridge::ReadGameInstallPath(std::string_view origin, const char* gameId, std::string* output,
                                    std::size_t capacityUnits) {
    if (!RequestAccepted(origin, output && capacityUnits != 0)) return false;
    output->clear();
    const std::string_view id = gameId ? gameId : "";
    std::string folder;
    bool found;
    if (id == kSecondGameId) {
        found = ReadHklmString(kSecondGameKey, kSecondGameValue, kRegistryValueMaxUnits, folder);
    } else {
        // Only a plain name can name a key, and only one right under the games' parent.
        found = IsPlainName(id) &&
                ReadHklmString(std::string(kGamesRegistryParent) + "\\" + std::string(id), "BaseDir",
                               kRegistryValueMaxUnits, folder);
    }
    if (!found) return false;
    CopyOut(folder, *output, capacityUnits);
    return !output->empty();
}

bool WebBridge::CheckGameInstalled(std::string_view origin, const char* gameId, std::string* output,
                                   std::size_t capacityUnits) {
    g_lastError = kBridgeOk;
    return ReadGameInstallPath(origin, gameId, output, capacityUnits);
}

bool WebBridge::ReadLauncherVersion(std::string* output, std::size_t capacityUnits) {
    if (!output || capacityUnits == 0) {
        g_lastError = kNoOutputBuffer;
        return false;
    }
    output->clear();
    std::string version;
    if (!ReadHklmString(kLauncherRegistryKey, "Version", kRegistryValueMaxUnits, version)) return false;
    CopyOut(version, *output, capacityUnits);
    return !output->empty();
}

bool WebBridge::CheckLauncherInstalled(std::string_view origin, std::string* output, std::size_t capacityUnits) {
    g_lastError = kBridgeOk;
    if (!RequestAccepted(origin, output && capacityUnits != 0)) return false;
    std::string folder;
    if (!ReadLauncherFolder(folder) || !IsRegularFile(LauncherPathIn(folder))) return false;
    return ReadLauncherVersion(output, capacityUnits);
}

bool WebBridge::RewriteUpdateAddr(std::string_view parameter, const std::string& launcherPath,
                                  std::vector<std::string>& arguments, std::string* address) {
    g_lastError = kBadParameter;
    arguments.clear();
    // The launcher reads its command line as its program path followed by the parameters.
    const std::string commandText = "\"" + launcherPath + "\" " + std::string(parameter);
    const auto options = launcher::SplitLauncherOptions(commandText);
    const launcher::CommandOption* addressOption = nullptr;
    for (std::size_t i = 0; i < options.size(); ++i) {
        // A quote inside a value is either a second option in disguise or a value the launcher
        // refuses anyway: the page is refused whole.
        if (i > 0 && options[i].value.find('"') != std::string::npos) return false;
        if (!IsUpdateAddrOption(options[i])) continue;
        // A second one, in whatever spelling, could replace the signed address.
        if (addressOption || i == 0) return false;
        addressOption = &options[i];
    }
    if (!addressOption || !addressOption->hasValue) return false;

    SignedValueDecoder decoder;
    std::optional<std::string> opened;
    if (decoder.LoadKey()) opened = decoder.Decode(addressOption->value);
    decoder.Release();
    if (!opened) return false;

    for (std::size_t i = 1; i < options.size(); ++i) {
        if (&options[i] == addressOption) {
            arguments.push_back("/" + addressOption->name + ":" + *opened);
        } else if (IsForwardedOption(options[i])) {
            arguments.push_back(options[i].token);
        }
    }
    if (!LauncherReadsAddress(launcherPath, arguments, *opened)) {
        arguments.clear();
        return false;
    }
    if (address) *address = *opened;
    g_lastError = kBridgeOk;
    return true;
}

bool WebBridge::RunLauncher(std::string_view origin, const char* parameter) {
    g_lastError = kBridgeOk;
    if (!OriginAllowed(origin)) return false;
    std::size_t units = 0;
    if (!parameter || !*parameter || !Utf16Length(parameter, units) || units >= kParameterBufferUnits) {
        g_lastError = kBadParameter;
        return false;
    }
    // The page's text is checked before anything else, as the launcher would read it.
    std::vector<std::string> arguments;
    std::string address;
    if (!RewriteUpdateAddr(parameter, std::string(kProbeLauncherPath), arguments, &address)) return false;

    std::string folder;
    if (!ReadLauncherFolder(folder)) return false;
    if (folder.front() != '/') {
        g_lastError = kLaunchPathNotFound;
        return false;
    }
    const std::string program = LauncherPathIn(folder);
    // The real path takes part in the launcher's reading of its command line: check again.
    if (!LauncherReadsAddress(program, arguments, address)) {
        g_lastError = kBadParameter;
        return false;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int stage = 0;
    const int err = SpawnDetached(argv, folder, &stage);
    if (err != 0) {
        g_lastError = CodeForStartFailure(stage, err);
        return false;
    }
    return true;
}

}  // namespace qv::plugin
