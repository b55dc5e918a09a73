#include "updater/version_info_ini.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/util/names.h"
#include "platform/files.h"
#include "platform/ini_file.h"

namespace qv {

namespace {

constexpr const char* kVersionSection = "VersionInfo";
constexpr const char* kLegacySection = "UpdInfo";
constexpr const char* kLangSection = "LangFileCheck";

// Write errors carry the errno-like number of the file layer's class (FileError): the
// detail shows where it failed, and the class is what the layer keeps.
int errorNumber(FileError error) {
    return static_cast<int>(error) == 0 ? static_cast<int>(FileError::Io)
                                        : static_cast<int>(error);
}

// The steps of a write: true to go on, or false with *failed set.
using WriteResult = VersionInfoIni::WriteResult;

// Making the file writable ('A'): a missing file is fine.
bool attributesStep(int err, WriteResult* failed) {
    if (err == 0 || err == ENOENT) {
        return true;
    }
    *failed = {'A', err, err};
    return false;
}

// Reading and saving ('W') with the errno the failure left. errno is cleared first: a
// failure without a system error (a folder where the file belongs, a UTF-16 file that does
// not decode) leaves it alone, and its cause must then say none (0), not name whatever an
// earlier call left there.
// With anew, damage at the name is removed and the document starts empty.
bool loadStep(IniFile& ini, const Folder& folder, const std::string& name, WriteResult* failed,
              bool anew = false) {
    FileError error = FileError::Ok;
    errno = 0;
    AtName at = AtName::Failed;
    if (ini.LoadIn(folder, name, &error, &at)) {
        return true;
    }
    if (anew && at == AtName::Damaged) {
        // A plain file the player cannot read stays for the rename that replaces it.
        if (RemoveDamageIn(folder, name)) {
            ini.Parse({});
            return true;
        }
        error = FileErrorFromErrno(errno);
    }
    *failed = {'W', errorNumber(error), errno};
    return false;
}

// The file is written in the held folder (the player's own link at its name written where
// it leads, any other refused: see Folder).
bool saveStep(const IniFile& ini, const Folder& folder, const std::string& name, WriteResult* failed) {
    FileError error = FileError::Ok;
    errno = 0;
    if (folder.Valid() && AtomicWriteFileIn(folder, name, ini.Serialize(), &error)) {
        return true;
    }
    if (!folder.Valid()) error = FileErrorFromErrno(errno != 0 ? errno : EBADF);
    *failed = {'W', errorNumber(error), errno};
    return false;
}

}  // namespace

bool IsSafeName(const char* text, size_t maxLength) {
    return text != nullptr && text[0] != '.' && IsPlainName(text, maxLength);
}

VersionInfoIni::VersionInfoIni(const Folder& folder, std::string name)
    : m_folder(folder), m_folderError(folder.Valid() ? 0 : (errno != 0 ? errno : EBADF)), m_name(std::move(name)),
      m_path(folder.Path() + "/" + m_name) {}

VersionInfoValues VersionInfoIni::Read() const {
    VersionInfoValues v;
    IniFile ini;
    AtName at = AtName::Failed;
    if (!m_folder.Valid() || !ini.LoadIn(m_folder, m_name, nullptr, &at)) {
        if (at == AtName::Damaged) v.damage = errno != 0 ? errno : EINVAL;
        return v;
    }
    v.legacyVersion = ini.GetInt(kLegacySection, "CurrentVersion", -1);
    v.globalVersion = ini.GetInt(kVersionSection, "GlobalVersion", 0);
    v.downloadIndex = ini.GetInt(kVersionSection, "DownloadIndex", 0);
    v.forwarding = ini.GetInt(kVersionSection, "Forwarding", 0);
    v.localLevel = ini.GetInt(kVersionSection, "LocalLevel", 0);
    v.downloadLevel = ini.GetInt(kVersionSection, "DownloadLevel", 0);
    v.forceLevel = ini.GetInt(kVersionSection, "ForceLevel", 0);
    return v;
}

int VersionInfoIni::ClearReadOnly() const {
    // The file is reached without following a link but the player's own, and no mode is
    // changed through that one (see MakeWritableIn).
    if (!m_folder.Valid()) {
        return EBADF;
    }
    struct stat st {};
    if (!StatIn(m_folder, m_name, st)) {
        return errno;
    }
    return MakeWritableIn(m_folder, m_name) ? 0 : errno;
}

VersionInfoIni::WriteResult VersionInfoIni::Change(const std::function<bool(IniFile&)>& edit, bool anew) const {
    WriteResult failed;
    if (m_folderError != 0) {
        return {'W', errorNumber(FileErrorFromErrno(m_folderError)), m_folderError};
    }
    IniFile ini;
    // A file that could not be read is never overwritten.
    if (!attributesStep(ClearReadOnly(), &failed) || !loadStep(ini, m_folder, m_name, &failed, anew)) {
        return failed;
    }
    if (!edit(ini)) {
        return {'W', static_cast<int>(FileError::InvalidPath)};
    }
    saveStep(ini, m_folder, m_name, &failed);
    return failed;
}

VersionInfoIni::WriteResult VersionInfoIni::WriteVersion(int globalVersion, int downloadIndex,
                                                         bool withLevels, uint32_t localLevel,
                                                         uint32_t downloadLevel,
                                                         bool removeLegacy, bool anew) const {
    return Change([&](IniFile& ini) {
        ini.Set(kVersionSection, "GlobalVersion", std::to_string(static_cast<uint32_t>(globalVersion)));
        ini.Set(kVersionSection, "DownloadIndex", std::to_string(static_cast<uint32_t>(downloadIndex)));
        if (withLevels) {
            ini.Set(kVersionSection, "LocalLevel", std::to_string(localLevel));
            ini.Set(kVersionSection, "DownloadLevel", std::to_string(downloadLevel));
        }
        if (removeLegacy) {
            ini.DeleteSection(kLegacySection);
        }
        return true;
    }, anew);
}

VersionInfoIni::WriteResult VersionInfoIni::WriteLangFileCheck(std::string_view language,
                                                               unsigned flag) const {
    return Change([&](IniFile& ini) {
        return ini.Set(kLangSection, language, std::to_string(flag & 0xFFu));
    });
}

VersionInfoIni::WriteResult VersionInfoIni::RemoveLangFileCheck() const {
    WriteResult failed;
    if (m_folderError != 0) {
        return {'W', errorNumber(FileErrorFromErrno(m_folderError)), m_folderError};
    }
    IniFile ini;
    if (!loadStep(ini, m_folder, m_name, &failed) || !ini.DeleteSection(kLangSection)) {
        return failed;
    }
    if (attributesStep(ClearReadOnly(), &failed)) {
        saveStep(ini, m_folder, m_name, &failed);
    }
    return failed;
}

}  // namespace qv
