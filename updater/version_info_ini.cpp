#include "updater/version_info_ini.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

bool IsSafeName(const char* text, size_t maxLength) {
    if (text == nullptr || text[0] == '\0' || text[0] == '.') {
        return false;
    }
    const size_t length = std::strlen(text);
    if (length > maxLength) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

VersionInfoValues VersionInfoIni::Read() const {
    VersionInfoValues v;
    IniFile ini;
    if (!ini.Load(m_path)) {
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
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        return errno;
    }
    if ((st.st_mode & S_IWUSR) == 0 && ::chmod(m_path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
        return errno;
    }
    return 0;
}

VersionInfoIni::WriteResult VersionInfoIni::Change(const std::function<bool(IniFile&)>& edit) const {
    const int attr = ClearReadOnly();
    if (attr != 0 && attr != ENOENT) {
        return {'A', attr, attr};
    }
    IniFile ini;
    FileError error = FileError::Ok;
    if (!ini.Load(m_path, &error)) {
        return {'W', errorNumber(error), errno};  // never overwrite a file we could not read
    }
    if (!edit(ini)) {
        return {'W', static_cast<int>(FileError::InvalidPath)};
    }
    if (!ini.Save(&error)) {
        return {'W', errorNumber(error), errno};
    }
    return {};
}

VersionInfoIni::WriteResult VersionInfoIni::WriteVersion(int globalVersion, int downloadIndex,
                                                         bool withLevels, uint32_t localLevel,
                                                         uint32_t downloadLevel,
                                                         bool removeLegacy) const {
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
    });
}

VersionInfoIni::WriteResult VersionInfoIni::WriteLangFileCheck(std::string_view language,
                                                               unsigned flag) const {
    return Change([&](IniFile& ini) {
        return ini.Set(kLangSection, language, std::to_string(flag & 0xFFu));
    });
}

VersionInfoIni::WriteResult VersionInfoIni::RemoveLangFileCheck() const {
    IniFile ini;
    FileError error = FileError::Ok;
    if (!ini.Load(m_path, &error)) {
        return {'W', errorNumber(error), errno};
    }
    if (!ini.DeleteSection(kLangSection)) {
        return {};
    }
    const int attr = ClearReadOnly();
    if (attr != 0 && attr != ENOENT) {
        return {'A', attr, attr};
    }
    if (!ini.Save(&error)) {
        return {'W', errorNumber(error), errno};
    }
    return {};
}

}  // namespace qv
