// File-backed stand-in for the registry keys the launcher, its installer, the browser
// plug-in and the game updaters share (install folders, versions).
//
// INI-style files (one per hive, below) hold the keys: a section per key path, a line per
// value. Key paths
// ("HKLM\Software\zelmar\qvLauncher") and value names compare without regard to case; the
// spelling of the first write is kept. Roots: HKLM, HKCU, HKCR, HKU (the long
// HKEY_LOCAL_MACHINE forms are accepted and stored short). Values are strings (REG_SZ),
// stored as Name=sz:"text", or DWORDs, stored as Name=dword:0000002a; a line without either
// prefix (written by hand) reads as a string.
//
// Every call reads the file afresh and every change rewrites it atomically under an flock
// on "<file>.lock", so separate processes see each other's writes.
//
// Hives: a key path's root chooses its file. HKLM is machine-wide: a file that only root
// may change (default /etc/qv/registry-hklm.ini); it is read and written only while the file
// and every folder above it belong to root and are writable by no group or other user (a
// root-owned folder with the sticky bit, such as /tmp, counts: others cannot replace what is
// not theirs), so no other user can plant values there. HKCU (and HKU) is the user's own
// file under the XDG config folder, HKCR a file of its own beside it. Locations, in this
// order:
//   - the one-file constructor, or $QV_REGISTRY_FILE: every hive in that one file (tests,
//     demos; no ownership check);
//   - else $QV_REGISTRY_HKLM, $QV_REGISTRY_HKCU, $QV_REGISTRY_HKCR for each hive, else
//     /etc/qv/registry-hklm.ini, $XDG_CONFIG_HOME/qv/registry-hkcu.ini (~/.config when
//     unset) and $XDG_CONFIG_HOME/qv/registry-hkcr.ini.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace qv {

enum class RegistryError : int {
    Ok = 0,
    NotFound = 1,      // key or value missing
    BadName = 2,       // key path or value name refused
    WrongType = 3,     // value exists with the other type
    BadValue = 4,      // string holds CR, LF or NUL
    StoreFailed = 5,   // file could not be read or written (see the FileError)
};

// The file of each hive. In one-file mode all three are the same path.
struct RegistryLocations {
    std::string hklm;
    std::string hkcu;  // also HKU
    std::string hkcr;
    bool oneFile = false;  // all hives share one file: no ownership check on HKLM
    // Who besides root may own the HKLM file and its folders. Root alone (0) unless a test
    // hands its own hive in here.
    unsigned hklmOwner = 0;
};

// True when no one but root and owner can change what path names: the file (when it
// exists) and every folder above it, as written and as resolved through links, belong to
// root or owner and are writable by no group or other user, except a folder with the sticky
// bit (OnlyRootOrOwnerCanReplaceIn). A relative path is refused.
bool OnlyRootOrOwnerCanChange(const std::string& path, unsigned owner);

class RegistryStore {
public:
    RegistryStore();  // locations from the environment, as above
    explicit RegistryStore(std::string filePath);  // every hive in this one file
    explicit RegistryStore(RegistryLocations locations);

    static RegistryLocations DefaultLocations();
    const RegistryLocations& Locations() const { return m_locations; }
    // The user's file (HKCU), which is the one file in one-file mode.
    const std::string& FilePath() const { return m_locations.hkcu; }
    // The file a key path lives in; empty for a refused path.
    std::string FilePathFor(std::string_view keyPath) const;

    // Key path rules: root plus at least one component for writes, components separated by
    // '\' (a trailing '\' is ignored), no empty, "." or ".." component, no control character
    // and no '[' or ']'. Value names: non-empty, no control character, no '=' and no
    // leading or trailing blank.
    static bool IsValidKeyPath(std::string_view keyPath);
    static bool IsValidValueName(std::string_view name);

    RegistryError GetString(std::string_view keyPath, std::string_view name, std::string& value) const;
    RegistryError GetDword(std::string_view keyPath, std::string_view name, std::uint32_t& value) const;
    RegistryError SetString(std::string_view keyPath, std::string_view name, std::string_view value);
    RegistryError SetDword(std::string_view keyPath, std::string_view name, std::uint32_t value);
    RegistryError DeleteValue(std::string_view keyPath, std::string_view name);
    // Deletes the key with all its sub-keys.
    RegistryError DeleteKey(std::string_view keyPath);
    // Creates an empty key (like RegCreateKeyEx without values); existing keys are fine.
    RegistryError CreateKey(std::string_view keyPath);
    bool KeyExists(std::string_view keyPath) const;
    // Names of the direct sub-keys, as first spelled.
    std::vector<std::string> SubKeyNames(std::string_view keyPath) const;

    FileError LastFileError() const { return m_lastFileError; }

private:
    // The file for a canonical key path; false (with the file error set) when the HKLM file
    // may not be trusted.
    bool HiveFile(const std::string& canonicalKey, std::string& path) const;
    // Where a request goes: the canonical key and the file of its hive. BadName for a key
    // path or (when given) a value name that is refused, or a root alone when belowRoot;
    // StoreFailed when the hive's file may not be trusted.
    RegistryError Locate(std::string_view keyPath, std::optional<std::string_view> name, bool belowRoot,
                         std::string& key, std::string& path) const;
    // A reading of the key's hive file under its shared lock, once Locate let the request
    // through: read(ini, canonical key) says what came of it. StoreFailed when the file
    // cannot be read.
    template <typename Read>
    RegistryError ReadKey(std::string_view keyPath, std::optional<std::string_view> name, Read read) const;
    // The stored text of a value, before its type prefix is read.
    RegistryError ReadStored(std::string_view keyPath, std::string_view name, std::string& raw) const;
    // Sets a value to its stored text; none: the value cannot be stored (BadValue, once the
    // names and the hive passed).
    RegistryError WriteStored(std::string_view keyPath, std::string_view name,
                              const std::optional<std::string>& stored);
    // A change of the key's hive file under its lock, once Locate let the request through:
    // change(ini, canonical key, changed) says what came of it and whether to save.
    template <typename Change>
    RegistryError ModifyKey(std::string_view keyPath, std::optional<std::string_view> name, bool belowRoot,
                            Change change);

    RegistryLocations m_locations;
    mutable FileError m_lastFileError = FileError::Ok;
};

}  // namespace qv
