// The registry reads of the web-bridge core: the launcher's and the games' install keys, and
// the plug-in's own settings (the two RSA public keys, the machine-key salt and the page
// origins allowed to use the plug-in).
//
// Everything is read from the machine hive at its one fixed place, a file that only root may
// change (the file and every folder above it), so a page, the user's own programs or the
// environment the browser was started with cannot change a key or the allow-list: the
// registry store's locations from the environment are not used here. Nothing is cached: every
// call reads the hive afresh. A value that is missing, of the other type, empty or
// longer than the caller's limit is "not there"; the caller decides which code that gives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::plugin {

// The launcher's install key ("BaseDir", "Version") and the parent of every game's key.
inline constexpr std::string_view kLauncherRegistryKey = "HKLM\\Software\\zelmar\\qvLauncher";
inline constexpr std::string_view kGamesRegistryParent = "HKLM\\Software\\zelmar";
// The second game keeps its folder under a key of its own.
inline constexpr std::string_view kSecondGameId = "Varneth2";
inline constexpr std::string_view kSecondGameKey = "HKLM\\SOFTWARE\\Quelvar\\V2Client";
inline constexpr std::string_view kSecondGameValue = "workingdir";

// The plug-in's settings, written by the installer with its defaults.
inline constexpr std::string_view kBridgeSettingsKey = "HKLM\\Software\\zelmar\\WebBridge";
// Key A: public half of the key that signs update-server addresses (PEM public-key block; the
// line breaks may be written as blanks or left out, since registry strings hold one line).
inline constexpr std::string_view kAddressKeyValue = "AddressKey";
// Key B: public half of the key the pages' server reads machine keys with (same form).
inline constexpr std::string_view kMachineIdKeyValue = "MachineIdKey";
// The salt hashed into the machine digest: exactly kMachineIdSaltLength printable ASCII
// characters (the server compares digests made with that many salt bytes).
inline constexpr std::string_view kMachineIdSaltValue = "MachineIdSalt";
inline constexpr std::size_t kMachineIdSaltLength = 33;
// Page origins ("https://host[:port]") separated by blanks, commas or semicolons. Empty or
// missing: no page may use the plug-in.
inline constexpr std::string_view kAllowedOriginsValue = "AllowedOrigins";

// The machine hive, as the installer writes it.
inline constexpr const char* kMachineHivePath = "/etc/qv/registry-hklm.ini";

// Where the core reads the machine hive from, and who besides root may own it.
struct MachineHive {
    std::string path = kMachineHivePath;
    unsigned owner = 0;
};
// Tests only: the core is linked statically and hidden inside each plug-in library, so only
// a program built with the core (the tests and their builds of the libraries) can hand it
// another hive. Null goes back to the fixed place.
using MachineHiveSource = MachineHive (*)();
void SetMachineHiveSourceForTests(MachineHiveSource source);

// Keys shorter than this are refused: a smaller modulus can be factored, and anyone who does
// can sign an update-server address.
inline constexpr int kMinKeyBits = 2048;
inline constexpr int kMaxKeyBits = 8192;

// Registry strings longer than this are not read (the specified 1024-byte value limit).
inline constexpr std::size_t kRegistryValueMaxUnits = 511;
// Settings values (keys of up to 8192 bits in PEM form, the allow-list).
inline constexpr std::size_t kSettingMaxBytes = 4096;

// Reads a string value of an HKLM key. False when the key or value is missing, not a string,
// empty, not valid UTF-8 or longer than maxUnits UTF-16 code units.
bool ReadHklmString(std::string_view keyPath, std::string_view name, std::size_t maxUnits, std::string& value);

// Reads one of the plug-in's settings above (at most kSettingMaxBytes).
bool ReadBridgeSetting(std::string_view name, std::string& value);

// True when origin is one of the allowed page origins. Origins compare without regard to the
// case of scheme and host and without a trailing '/'; "null", an empty origin and an origin
// without "scheme://" are never allowed.
bool IsOriginAllowed(std::string_view origin);

}  // namespace qv::plugin
