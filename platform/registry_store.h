// File-backed stand-in for the registry keys the launcher, its installer, the browser
// plug-in and the game updaters share (install folders, versions).
//
// One INI-style file holds every key: a section per key path, a line per value. Key paths
// ("HKLM\Software\zelmar\qvLauncher") and value names compare without regard to case; the
// spelling of the first write is kept. Roots: HKLM, HKCU, HKCR, HKU (the long
// HKEY_LOCAL_MACHINE forms are accepted and stored short). Values are strings (REG_SZ),
// stored as Name=sz:"text", or DWORDs, stored as Name=dword:0000002a; a line without either
// prefix (written by hand) reads as a string.
//
// Every call reads the file afresh and every change rewrites it atomically under an flock
// on "<file>.lock", so separate processes see each other's writes.
//
// Location: the constructor argument, else $QV_REGISTRY_FILE, else
// $XDG_CONFIG_HOME/qv/registry.ini, else ~/.config/qv/registry.ini.
#pragma once

#include <cstdint>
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

class RegistryStore {
public:
    RegistryStore();  // location from the environment, as above
    explicit RegistryStore(std::string filePath);

    static std::string DefaultPath();
    const std::string& FilePath() const { return m_path; }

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
    std::string m_path;
    mutable FileError m_lastFileError = FileError::Ok;
};

}  // namespace qv
