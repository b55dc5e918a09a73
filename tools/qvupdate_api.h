// The updater library's exports as qvupdate binds them by name, the way the launcher does,
// shared by its commands (qvupdate.cpp and qvupdate_more.cpp), and the one-line form of the
// library's failure texts.
#pragma once

#include <cstdio>
#include <string>

#include "platform/library_loader.h"
#include "updater/qvupdater_api.h"

struct UpdaterApi {
    decltype(&QVUpdaterCreate) create = nullptr;
    decltype(&QVUpdaterDestroy) destroy = nullptr;
    decltype(&QVUpdaterStartCheck) startCheck = nullptr;
    decltype(&QVUpdaterIsCompleted) isCompleted = nullptr;
    decltype(&QVUpdaterCheckUpdate) checkUpdate = nullptr;
    decltype(&QVUpdaterStop) stop = nullptr;
    decltype(&QVUpdaterGetGlobalVersion) getGlobalVersion = nullptr;
    decltype(&QVUpdaterGetDownloadIndex) getDownloadIndex = nullptr;
    decltype(&QVUpdaterGetErrorLog) getErrorLog = nullptr;
    decltype(&QVUpdaterGetErrorFileName) getErrorFileName = nullptr;
    decltype(&QVUpdaterGetErrorMessage) getErrorMessage = nullptr;
    decltype(&QVUpdaterStartPatch) startPatch = nullptr;
    decltype(&QVUpdaterStartVerify) startVerify = nullptr;
    decltype(&QVUpdaterStartDownload) startDownload = nullptr;
    decltype(&QVUpdaterStartSeed) startSeed = nullptr;
    decltype(&QVUpdaterGetUpdateSize) getUpdateSize = nullptr;
    decltype(&QVUpdaterGetStatus) getStatus = nullptr;
    decltype(&QVUpdaterGetPatchStatus) getPatchStatus = nullptr;
    decltype(&QVUpdaterGetLocalLevel) getLocalLevel = nullptr;
    decltype(&QVUpdaterGetDownloadLevel) getDownloadLevel = nullptr;
    decltype(&QVUpdaterDownloadNextLevel) downloadNextLevel = nullptr;
    decltype(&QVUpdaterInstallNextLevel) installNextLevel = nullptr;
    decltype(&QVUpdaterSetHttpDownloadBandwidthLimit) setHttpLimit = nullptr;
    decltype(&QVUpdaterSetUpdateMethodCode) setMethod = nullptr;
    int method = 0;  // non-zero: the wrapper, with this update-method code

    // Binds every export this tool uses; the wrapper exports only the names the launcher
    // binds for the older games (the others stay null). False with the error on a missing name.
    bool Bind(const qv::LoadedLibrary& lib, std::string& error) {
        const bool shared = lib.Bind("QVUpdaterCreate", create, &error) &&
                            lib.Bind("QVUpdaterDestroy", destroy, &error) &&
                            lib.Bind("QVUpdaterStartCheck", startCheck, &error) &&
                            lib.Bind("QVUpdaterIsCompleted", isCompleted, &error) &&
                            lib.Bind("QVUpdaterCheckUpdate", checkUpdate, &error) &&
                            lib.Bind("QVUpdaterGetErrorLog", getErrorLog, &error) &&
                            lib.Bind("QVUpdaterGetErrorFileName", getErrorFileName, &error) &&
                            lib.Bind("QVUpdaterGetErrorMessage", getErrorMessage, &error) &&
                            lib.Bind("QVUpdaterStartPatch", startPatch, &error) &&
                            lib.Bind("QVUpdaterStartVerify", startVerify, &error) &&
                            lib.Bind("QVUpdaterGetUpdateSize", getUpdateSize, &error) &&
                            lib.Bind("QVUpdaterGetStatus", getStatus, &error) &&
                            lib.Bind("QVUpdaterSetHttpDownloadBandwidthLimit", setHttpLimit, &error);
        if (!shared) {
            return false;
        }
        if (method != 0) {
            return lib.Bind("QVUpdaterSetUpdateMethodCode", setMethod, &error);
        }
        return lib.Bind("QVUpdaterStop", stop, &error) &&
               lib.Bind("QVUpdaterGetGlobalVersion", getGlobalVersion, &error) &&
               lib.Bind("QVUpdaterGetDownloadIndex", getDownloadIndex, &error) &&
               lib.Bind("QVUpdaterGetPatchStatus", getPatchStatus, &error) &&
               lib.Bind("QVUpdaterStartDownload", startDownload, &error) &&
               lib.Bind("QVUpdaterStartSeed", startSeed, &error) &&
               lib.Bind("QVUpdaterGetLocalLevel", getLocalLevel, &error) &&
               lib.Bind("QVUpdaterGetDownloadLevel", getDownloadLevel, &error) &&
               lib.Bind("QVUpdaterDownloadNextLevel", downloadNextLevel, &error) &&
               lib.Bind("QVUpdaterInstallNextLevel", installNextLevel, &error);
    }
};

// The failure texts begin with a newline; shown on one line with it escaped.
inline std::string Escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\r') {
            out += "\\r";
        } else {
            out += *p;
        }
    }
    return out;
}

// The lines that follow a failed phase or a refused start on every road: where it failed
// (the step trace), the file, and why (the library's message).
inline void PrintFailureLines(const UpdaterApi& api, void* handle) {
    std::printf("error log: %s\n", Escaped(api.getErrorLog(handle)).c_str());
    std::printf("error file: %s\n", api.getErrorFileName(handle));
    std::printf("error message: %s\n", Escaped(api.getErrorMessage(handle)).c_str());
}

// The line after a phase that ended well (or was stopped) with something to say: it went
// without the folder's lock. Nothing when it has nothing to say.
inline void PrintNoteLine(const UpdaterApi& api, void* handle) {
    if (*api.getErrorLog(handle) == '\0') return;
    std::printf("note: %s (%s)\n", Escaped(api.getErrorMessage(handle)).c_str(),
                Escaped(api.getErrorLog(handle)).c_str());
}
