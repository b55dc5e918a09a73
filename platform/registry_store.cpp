/*
 * Keeps registry-style keys and typed values in INI files, keys as sections and values as lines. A
 * key path is first brought to one canonical form, its root chooses the hive file, and Locate
 * refuses bad names, or an HKLM file that others could change, before the store is opened. Reads
 * then go through ReadKey and changes through Modify; both take the StoreLock, load the file
 * afresh and look up the section as the file spells it. No document is kept between calls, only
 * the last file error, which reads set too.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/ini_file.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

// Type tags at the start of a stored value: SetString writes sz:"text", SetDword writes
// dword:0000001f. They are compared with regard to case, and a value without a tag counts as a
// string.
constexpr std::string_view kStringPrefix = "sz:";
constexpr std::string_view kDwordPrefix = "dword:";

struct RootAlias {
    std::string_view longName;
    std::string_view shortName;
};
constexpr std::array<RootAlias, 4> kRoots{{
    {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},
}};

bool HasControl(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Canonical form: short root, components joined by '\', no trailing '\'. False when refused.
bool Normalize(std::string_view keyPath, std::string& out, std::size_t& components) {
    if (keyPath.empty() || HasControl(keyPath) || !IsValidUtf8(keyPath)) return false;
    if (keyPath.find_first_of("[]") != std::string_view::npos) return false;
    while (!keyPath.empty() && keyPath.back() == '\\') keyPath.remove_suffix(1);
    std::string result;
    components = 0;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t sep = keyPath.find('\\', start);
        const std::string_view part =
            keyPath.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.front() == ' ' || part.back() == ' ') return false;
        if (first) {
            bool known = false;
            for (const auto& root : kRoots) {
                if (EqualsNoCaseAscii(part, root.longName) || EqualsNoCaseAscii(part, root.shortName)) {
                    result = root.shortName;
                    known = true;
                }
            }
            if (!known) return false;
            first = false;
        } else {
            result.push_back('\\');
            result.append(part);
            ++components;
        }
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    out = std::move(result);
    return true;
}

// Serialises read-modify-write cycles of separate processes on one store file.
class StoreLock {
public:
    // The lock sits on a file of its own because Save replaces the store by a rename: a lock on
    // the store itself would stay with the old file while others open the new one.
    StoreLock(const std::string& path, bool exclusive) {
        const std::string lockPath = path + ".lock";
        // Readers only read: an existing lock file is opened read-only (a shared flock needs
        // no write access, so a machine hive that only root may change is still read under
        // its lock); only writers create it.
        m_fd = exclusive ? -1 : ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0 && exclusive) {
            MakeDirectories(ParentFolder(path));
            m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
        if (m_fd >= 0) {
            while (::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock() {
        if (m_fd >= 0) ::close(m_fd);  // releases the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

// The backslash after the prefix is what makes a parent: HKLM\Soft is not one of HKLM\Software. A
// key is not under itself, so callers that want both test equality as well.
bool IsUnder(std::string_view section, std::string_view key) {
    return section.size() > key.size() && section[key.size()] == '\\' &&
           EqualsNoCaseUtf8(section.substr(0, key.size()), key);
}

// Section names as the file spells them, with their canonical forms (sections that are no
// valid key path are left out).
std::vector<std::pair<std::string, std::string>> CanonicalSections(const IniFile& ini) {
    std::vector<std::pair<std::string, std::string>> sections;
    for (auto& name : ini.SectionNames()) {
        std::string canonical;
        std::size_t components;
        if (Normalize(name, canonical, components)) sections.emplace_back(std::move(name), std::move(canonical));
    }
    return sections;
}

// The stored spelling of the key's section, so a hand-written "[HKEY_LOCAL_MACHINE\...]" or
// another letter case is found and updated in place; the canonical form when it is new.
std::string StoredSection(const IniFile& ini, const std::string& canonical) {
    // The first match in file order wins. For the key HKLM\Software\App, a section
    // [HKEY_LOCAL_MACHINE\software\app] is returned as written, and IniFile must be asked with
    // that spelling because the root aliases are known only here.
    for (const auto& [stored, form] : CanonicalSections(ini)) {
        if (EqualsNoCaseUtf8(form, canonical)) return stored;
    }
    return canonical;
}

}  // namespace

// Walks the folders twice, first those of the path as written, then those of the path with its
// links resolved, and last checks the file itself: a plain file of root or owner, without write
// permission for group or others. For /etc/qv/registry-hklm.ini the folders are /, /etc and
// /etc/qv.
bool OnlyRootOrOwnerCanChange(const std::string& path, unsigned owner) {
    if (path.empty() || path.front() != '/') return false;
    const auto trusted = [owner](const struct stat& st) { return st.st_uid == 0 || st.st_uid == owner; };
    bool missing = false;
    const auto folderOk = [&](const std::string& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            // Nothing below a missing folder exists: the hive reads as empty.
            missing = errno == ENOENT;
            return missing;
        }
        return OnlyRootOrOwnerCanReplaceIn(st, owner);
    };
    // Every folder above, as written: a link met on the way is itself an entry of a folder
    // checked here, and stat checks what it leads to.
    const auto foldersOk = [&](const std::string& p) {
        if (!folderOk("/")) return false;
        for (std::size_t slash = p.find('/', 1); slash != std::string::npos && !missing;
             slash = p.find('/', slash + 1)) {
            if (!folderOk(p.substr(0, slash))) return false;
        }
        return true;
    };
    if (!foldersOk(path)) return false;
    if (missing) return true;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return errno == ENOENT;  // missing: reads as empty
    struct stat st {};
    if (!foldersOk(resolved) || ::stat(resolved, &st) != 0) return false;
    return S_ISREG(st.st_mode) && trusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

RegistryStore::RegistryStore() : m_locations(DefaultLocations()) {}
// One file serves every root. The oneFile flag also makes HiveFile leave out the ownership check
// for HKLM.
RegistryStore::RegistryStore(std::string filePath) : m_locations{filePath, filePath, filePath, true, 0} {}
RegistryStore::RegistryStore(RegistryLocations locations) : m_locations(std::move(locations)) {}

RegistryLocations RegistryStore::DefaultLocations() {
    // QV_REGISTRY_FILE comes before the rest and puts all hives in one file; the variables for
    // single hives are read only without it. An empty variable counts as unset.
    if (const char* env = std::getenv("QV_REGISTRY_FILE"); env && *env) return {env, env, env, true, 0};
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = std::string(xdg) + "/qv";
    } else {
        const char* home = std::getenv("HOME");
        config = std::string(home && *home ? home : ".") + "/.config/qv";
    }
    auto fromEnv = [](const char* name, std::string fallback) {
        const char* env = std::getenv(name);
        return env && *env ? std::string(env) : fallback;
    };
    RegistryLocations locations;
    locations.hklm = fromEnv("QV_REGISTRY_HKLM", "/etc/qv/registry-hklm.ini");
    locations.hkcu = fromEnv("QV_REGISTRY_HKCU", config + "/registry-hkcu.ini");
    locations.hkcr = fromEnv("QV_REGISTRY_HKCR", config + "/registry-hkcr.ini");
    return locations;
}

bool RegistryStore::HiveFile(const std::string& canonicalKey, std::string& path) const {
    const std::string_view root = std::string_view(canonicalKey).substr(0, canonicalKey.find('\\'));
    if (root == "HKLM") {
        path = m_locations.hklm;
        if (m_locations.oneFile) return true;
        // Machine-wide values (keys, salts, install folders) must not come from a file that
        // another user could have written or put there.
        if (!OnlyRootOrOwnerCanChange(path, m_locations.hklmOwner)) {
            m_lastFileError = FileError::AccessDenied;
            return false;
        }
        return true;
    }
    // HKU has no file of its own and shares the HKCU one. The root stays part of the section name,
    // so their keys do not collide.
    path = root == "HKCR" ? m_locations.hkcr : m_locations.hkcu;
    return true;
}

// Names the file without opening it or checking who can change it, so a path from here does not
// mean that HiveFile accepts it. A refused key path gives an empty string.
std::string RegistryStore::FilePathFor(std::string_view keyPath) const {
    std::string key;
    std::size_t components;
    if (!Normalize(keyPath, key, components)) return {};
    const std::string_view root = std::string_view(key).substr(0, key.find('\\'));
    if (root == "HKLM") return m_locations.hklm;
    return root == "HKCR" ? m_locations.hkcr : m_locations.hkcu;
}

bool RegistryStore::IsValidKeyPath(std::string_view keyPath) {
    std::string canonical;
    std::size_t components;
    return Normalize(keyPath, canonical, components);
}

// Accepts names that survive as the left side of a name=value line: '=' would end the name early,
// outer blanks would be trimmed, and a leading ';' or '[' would turn the line into a comment or a
// section header.
bool RegistryStore::IsValidValueName(std::string_view name) {
    return !name.empty() && !HasControl(name) && IsValidUtf8(name) && name.find('=') == std::string_view::npos &&
           name.front() != ' ' && name.back() != ' ' && name.front() != '\t' && name.front() != ';' &&
           name.front() != '[';
}

// Common first step of reads and writes. Names are checked before the file is chosen, so BadName
// comes without touching the disk; StoreFailed means that HiveFile refused the HKLM file. Without
// a name only the key path is checked.
RegistryError RegistryStore::Locate(std::string_view keyPath, std::optional<std::string_view> name, bool belowRoot,
                                    std::string& key, std::string& path) const {
    std::size_t components;
    if (!Normalize(keyPath, key, components) || (belowRoot && components == 0) ||
        (name && !IsValidValueName(*name))) {
        return RegistryError::BadName;
    }
    return HiveFile(key, path) ? RegistryError::Ok : RegistryError::StoreFailed;
}

template <typename Read>
RegistryError RegistryStore::ReadKey(std::string_view keyPath, std::optional<std::string_view> name, Read read) const {
    std::string key, path;
    const RegistryError located = Locate(keyPath, name, false, key, path);
    if (located != RegistryError::Ok) return located;
    // The shared lock lets readers overlap and is held until read returns. A store file that does
    // not exist loads as empty, so a lookup in it ends in NotFound and not in StoreFailed.
    StoreLock lock(path, false);
    IniFile ini;
    if (!ini.Load(path, &m_lastFileError)) return RegistryError::StoreFailed;
    return read(ini, key);
}

RegistryError RegistryStore::ReadStored(std::string_view keyPath, std::string_view name, std::string& raw) const {
    return ReadKey(keyPath, name, [&](IniFile& ini, const std::string& key) {
        return ini.Get(StoredSection(ini, key), name, raw) ? RegistryError::Ok : RegistryError::NotFound;
    });
}

RegistryError RegistryStore::GetString(std::string_view keyPath, std::string_view name, std::string& value) const {
    std::string raw;
    const RegistryError read = ReadStored(keyPath, name, raw);
    if (read != RegistryError::Ok) return read;
    if (raw.rfind(kDwordPrefix, 0) == 0) return RegistryError::WrongType;
    if (raw.rfind(kStringPrefix, 0) != 0) {
        // A line written by hand ("BaseDir=/opt/qv") is a string as the INI rules read it.
        value = raw;
        return RegistryError::Ok;
    }
    std::string_view text = std::string_view(raw).substr(kStringPrefix.size());
    // Only the outer pair goes: sz:"a"b" gives a"b, so quotes inside a value need no escape.
    // SetString writes that pair because the INI rules would trim blanks at the ends of a bare
    // value.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    value.assign(text);
    return RegistryError::Ok;
}

RegistryError RegistryStore::GetDword(std::string_view keyPath, std::string_view name, std::uint32_t& value) const {
    std::string raw;
    const RegistryError read = ReadStored(keyPath, name, raw);
    if (read != RegistryError::Ok) return read;
    if (raw.rfind(kDwordPrefix, 0) != 0) return RegistryError::WrongType;
    const std::string hex = raw.substr(kDwordPrefix.size());
    // strtoul would also take a sign, leading blanks or a 0x prefix, so the digits are checked
    // first. Eight of them are the most that fit 32 bits; dword:1F gives 31.
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return RegistryError::WrongType;
    }
    value = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    return RegistryError::Ok;
}

namespace {

template <typename Change>
RegistryError Modify(const std::string& path, FileError& lastError, Change change) {
    // The exclusive lock spans load, change and save. Taken any later, two processes could load
    // the same text, and the second save would drop the first one's change.
    StoreLock lock(path, true);
    IniFile ini;
    if (!ini.Load(path, &lastError)) return RegistryError::StoreFailed;
    bool changed = false;
    const RegistryError result = change(ini, changed);
    if (result != RegistryError::Ok || !changed) return result;
    if (!MakeDirectories(ParentFolder(path), &lastError) || !ini.Save(&lastError)) return RegistryError::StoreFailed;
    return RegistryError::Ok;
}

}  // namespace

template <typename Change>
RegistryError RegistryStore::ModifyKey(std::string_view keyPath, std::optional<std::string_view> name,
                                       bool belowRoot, Change change) {
    std::string key, path;
    const RegistryError located = Locate(keyPath, name, belowRoot, key, path);
    if (located != RegistryError::Ok) return located;
    return Modify(path, m_lastFileError, [&](IniFile& ini, bool& changed) { return change(ini, key, changed); });
}

RegistryError RegistryStore::WriteStored(std::string_view keyPath, std::string_view name,
                                         const std::optional<std::string>& stored) {
    std::string key, path;
    const RegistryError located = Locate(keyPath, name, true, key, path);
    if (located != RegistryError::Ok) return located;
    if (!stored) return RegistryError::BadValue;
    return Modify(path, m_lastFileError, [&](IniFile& ini, bool& changed) {
        // The first spelling of an existing key is kept: Set finds it without regard to case.
        changed = ini.Set(StoredSection(ini, key), name, *stored);
        return changed ? RegistryError::Ok : RegistryError::BadName;
    });
}

RegistryError RegistryStore::SetString(std::string_view keyPath, std::string_view name, std::string_view value) {
    // The length of 3 brings the NUL into the set. A line break would split the value over two
    // lines of the file; nullopt hands the refusal to WriteStored, which answers BadValue once the
    // names have passed.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return WriteStored(keyPath, name, std::nullopt);
    }
    return WriteStored(keyPath, name, std::string(kStringPrefix) + "\"" + std::string(value) + "\"");
}

RegistryError RegistryStore::SetDword(std::string_view keyPath, std::string_view name, std::uint32_t value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", value);
    return WriteStored(keyPath, name, std::string(kDwordPrefix) + hex);
}

RegistryError RegistryStore::DeleteValue(std::string_view keyPath, std::string_view name) {
    return ModifyKey(keyPath, name, false, [&](IniFile& ini, const std::string& key, bool& changed) {
        changed = ini.DeleteKey(StoredSection(ini, key), name);
        return changed ? RegistryError::Ok : RegistryError::NotFound;
    });
}

RegistryError RegistryStore::DeleteKey(std::string_view keyPath) {
    return ModifyKey(keyPath, std::nullopt, true, [](IniFile& ini, const std::string& key, bool& changed) {
        for (const auto& [stored, form] : CanonicalSections(ini)) {
            // DeleteSection stands left of || so that it runs for each matching section; with
            // changed first, the deletions would stop after the first success. Subkeys go together
            // with their key.
            if (EqualsNoCaseUtf8(form, key) || IsUnder(form, key)) changed = ini.DeleteSection(stored) || changed;
        }
        return changed ? RegistryError::Ok : RegistryError::NotFound;
    });
}

RegistryError RegistryStore::CreateKey(std::string_view keyPath) {
    return ModifyKey(keyPath, std::nullopt, true, [](IniFile& ini, const std::string& key, bool& changed) {
        // An existing section, in whatever spelling, is a success with changed left false, so
        // Modify does not save the file.
        if (ini.HasSection(StoredSection(ini, key))) return RegistryError::Ok;
        // An empty section: set and delete a placeholder value.
        ini.Set(key, "_", "");
        ini.DeleteKey(key, "_");
        changed = true;
        return RegistryError::Ok;
    });
}

// A key also exists when only a deeper section does: [HKLM\A\B] makes HKLM\A exist. A store that
// cannot be read gives false as well.
bool RegistryStore::KeyExists(std::string_view keyPath) const {
    const RegistryError found = ReadKey(keyPath, std::nullopt, [](IniFile& ini, const std::string& key) {
        for (const auto& [stored, form] : CanonicalSections(ini)) {
            if (EqualsNoCaseUtf8(form, key) || IsUnder(form, key)) return RegistryError::Ok;
        }
        return RegistryError::NotFound;
    });
    return found == RegistryError::Ok;
}

std::vector<std::string> RegistryStore::SubKeyNames(std::string_view keyPath) const {
    std::vector<std::string> names;
    // The result of ReadKey is dropped: a refused path or an unreadable store gives an empty list,
    // just as a key without subkeys does.
    ReadKey(keyPath, std::nullopt, [&names](IniFile& ini, const std::string& key) {
        for (const auto& [stored, form] : CanonicalSections(ini)) {
            if (!IsUnder(form, key)) continue;
            // With the key HKLM\Software, the form HKLM\Software\A\B is cut to A\B and then to A.
            // Names that differ only in case are listed once, in the first spelling met.
            std::string_view rest = std::string_view(form).substr(key.size() + 1);
            rest = rest.substr(0, rest.find('\\'));
            bool seen = false;
            for (const auto& n : names) seen = seen || EqualsNoCaseUtf8(n, rest);
            if (!seen) names.emplace_back(rest);
        }
        return RegistryError::Ok;
    });
    return names;
}

}  // namespace qv
