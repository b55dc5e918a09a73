// VersionInfoIni: the updater's state file in the game's folder,
// "<install folder>/VersionInfo_<game id>.ini", read and written with the INI module.
//
//   [VersionInfo] GlobalVersion   installed global version, 0 = nothing installed
//                 DownloadIndex   files of the next version already pre-downloaded
//                 Forwarding      non-zero: ask for the forward version (never written)
//                 LocalLevel      highest installed content level (levels only)
//                 DownloadLevel   highest level downloaded, not installed (levels only)
//                 ForceLevel      non-zero: download all levels (never written)
//   [UpdInfo]     CurrentVersion  left by an older updater; converted once on reading
//   [LangFileCheck] <language>    1: verify that language's files by digest
//
// Values are written as unsigned decimal text. Every write rewrites the file atomically
// (temp file, fsync, rename) and keeps every section and key it does not set, so another
// program's keys and a crash at any moment never cost the installed version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

class Folder;
class IniFile;

struct VersionInfoValues {
    int globalVersion = 0;
    int downloadIndex = 0;
    int forwarding = 0;
    int legacyVersion = -1;  // [UpdInfo] CurrentVersion, -1 when absent
    int localLevel = 0;
    int downloadLevel = 0;
    int forceLevel = 0;
    // Not 0 when what is at the file's name is damage (see AtName::Damaged): its cause
    // (ELOOP another user's link, EISDIR a folder, EINVAL a pipe, a socket or a device,
    // EACCES a file the player cannot read); the values are then the defaults.
    int damage = 0;
};

// The file name within the game folder held as folder, which must outlive this object:
// every read and write reaches the file below that folder (the player's own link at its
// name followed as Folder holds it, no other), never by a path again. Path() names it for
// messages. A folder that is not Valid() is taken right after its open failed: the writes fail
// with that open's errno.
class VersionInfoIni {
public:
    VersionInfoIni(const Folder& folder, std::string name);
    const std::string& Path() const { return m_path; }

    // Reads every value with its default; a missing or unreadable file reads as defaults,
    // damage at the name is said in damage.
    VersionInfoValues Read() const;

    // The outcome of a write: 0, or the operation that failed ('A' attributes, 'W' write)
    // with its error number.
    struct WriteResult {
        char failed = 0;
        int error = 0;
        int cause = 0;  // the system error behind it (errno), 0 when the failure had none
    };
    // Writes GlobalVersion and DownloadIndex and, with levels, LocalLevel and DownloadLevel,
    // in one atomic rewrite. removeLegacy also drops the [UpdInfo] section in the same
    // rewrite, which finishes the conversion of an older updater's file.
    // anew: damage at the file's name (see VersionInfoValues::damage) is replaced by a file
    // that holds these values alone (a verify's repair, once the files are proven); without
    // it a file that cannot be read is never overwritten.
    WriteResult WriteVersion(int globalVersion, int downloadIndex, bool withLevels,
                             uint32_t localLevel, uint32_t downloadLevel, bool removeLegacy,
                             bool anew = false) const;
    // [LangFileCheck] <language> := flag.
    WriteResult WriteLangFileCheck(std::string_view language, unsigned flag) const;
    // Removes [LangFileCheck]; a missing file or section is fine.
    WriteResult RemoveLangFileCheck() const;

private:
    // Makes the file writable for its owner again (the read-only attribute); a missing file
    // is fine. 0 or errno. The system keeps no hidden attribute; the file keeps its name.
    int ClearReadOnly() const;
    // The writes that set values: the file made writable, loaded, changed by edit and
    // saved in one atomic rewrite. edit returns false to refuse (the file stays as it was).
    WriteResult Change(const std::function<bool(IniFile&)>& edit, bool anew = false) const;

    const Folder& m_folder;
    int m_folderError = 0;  // why the folder could not be had (errno) when it is not Valid()
    std::string m_name;
    std::string m_path;
};

// The character set allowed in a game id or a language code before it becomes part of a
// file name, an INI key or a URL: ASCII letters, digits, '_', '-' and '.', not starting with
// '.', 1 to maxLength bytes.
bool IsSafeName(const char* text, size_t maxLength);

}  // namespace qv
