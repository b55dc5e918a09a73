#include "launcher/core/updater_binding.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>

#include "launcher/core/error_record.h"
#include "platform/files.h"
#include "platform/library_loader.h"

namespace qv {

namespace {

// The libraries opened so far, by path. Each is opened once and kept until
// UnloadUpdaterLibrary, so a second bind of the same code reuses it, and a handle created by
// a library that is no longer the current one never loses its code.
struct LoadedUpdaters {
    std::map<std::string, std::unique_ptr<LoadedLibrary>> byPath;
    std::string folder;  // empty: the program's folder
    int lastLoadError = 0;
};

LoadedUpdaters& Loaded() {
    static LoadedUpdaters loaded;
    return loaded;
}

struct BindStep {
    const char* name;
    const char* tag;
    void (*set)(UpdaterFunctionTable&, void*);
    bool (*isSet)(const UpdaterFunctionTable&);
};

#define QV_BIND_STEP(field, exportName, tag)                                              \
    BindStep {                                                                            \
        #exportName, tag,                                                                 \
        [](UpdaterFunctionTable& t, void* p) { t.field = reinterpret_cast<decltype(t.field)>(p); }, \
        [](const UpdaterFunctionTable& t) { return t.field != nullptr; }                 \
    }

// The binding order (which differs from the field order in two places) and the tag that
// names each function in a failure text.
const BindStep kCommonSteps[kUpdaterCommonEntryPoints] = {
    QV_BIND_STEP(create, QVUpdaterCreate, "CR"),
    QV_BIND_STEP(destroy, QVUpdaterDestroy, "DE"),
    QV_BIND_STEP(startCheck, QVUpdaterStartCheck, "SC"),
    QV_BIND_STEP(startPatch, QVUpdaterStartPatch, "SP"),
    QV_BIND_STEP(startDownload, QVUpdaterStartDownload, "SD"),
    QV_BIND_STEP(startSeed, QVUpdaterStartSeed, "SS"),
    QV_BIND_STEP(stop, QVUpdaterStop, "ST"),
    QV_BIND_STEP(startVerify, QVUpdaterStartVerify, "SV"),
    QV_BIND_STEP(isCompleted, QVUpdaterIsCompleted, "IS"),
    QV_BIND_STEP(checkUpdate, QVUpdaterCheckUpdate, "CH"),
    QV_BIND_STEP(getUpdateSize, QVUpdaterGetUpdateSize, "GU"),
    QV_BIND_STEP(getFileList, QVUpdaterGetFileList, "GF"),
    QV_BIND_STEP(clearFileList, QVUpdaterClearFileList, "CF"),
    QV_BIND_STEP(getPeerList, QVUpdaterGetPeerList, "GP"),
    QV_BIND_STEP(clearPeerList, QVUpdaterClearPeerList, "CP"),
    QV_BIND_STEP(setUploadBandwidthLimit, QVUpdaterSetUploadBandwidthLimit, "SUL"),
    QV_BIND_STEP(setDownloadBandwidthLimit, QVUpdaterSetDownloadBandwidthLimit, "SDL"),
    QV_BIND_STEP(setHttpDownloadBandwidthLimit, QVUpdaterSetHttpDownloadBandwidthLimit, "SHDL"),
    QV_BIND_STEP(setUpdateMethodCode, QVUpdaterSetUpdateMethodCode, "SU"),
    QV_BIND_STEP(getStatus, QVUpdaterGetStatus, "GS"),
    QV_BIND_STEP(getErrorLog, QVUpdaterGetErrorLog, "GL"),
    QV_BIND_STEP(getErrorFileName, QVUpdaterGetErrorFileName, "GFN"),
    QV_BIND_STEP(getErrorMessage, QVUpdaterGetErrorMessage, "GME"),
};

// Bound only under code 6: the wrapper does not export them.
const BindStep kUpdaterOnlySteps[kUpdaterEntryPoints - kUpdaterCommonEntryPoints] = {
    QV_BIND_STEP(selectLangCode, QVUpdaterSelectLangCode, "SL"),
    QV_BIND_STEP(deselectLangCode, QVUpdaterDeselectLangCode, "DL"),
    QV_BIND_STEP(setL10NPathTable, QVUpdaterSetL10NPathTable, "SLP"),
    QV_BIND_STEP(getLocalLevel, QVUpdaterGetLocalLevel, "GLL"),
    QV_BIND_STEP(getDownloadLevel, QVUpdaterGetDownloadLevel, "GDL"),
    QV_BIND_STEP(downloadNextLevel, QVUpdaterDownloadNextLevel, "DNL"),
    QV_BIND_STEP(installNextLevel, QVUpdaterInstallNextLevel, "INL"),
    QV_BIND_STEP(getForceLevel, QVUpdaterGetForceLevel, "GFL"),
    QV_BIND_STEP(getPatchStatus, QVUpdaterGetPatchStatus, "GPS"),
    QV_BIND_STEP(getGlobalVersion, QVUpdaterGetGlobalVersion, "GLV"),
    QV_BIND_STEP(getDownloadIndex, QVUpdaterGetDownloadIndex, "GDI"),
    QV_BIND_STEP(getUpdateFileCount, QVUpdaterGetUpdateFileCount, "GUFC"),
};

#undef QV_BIND_STEP

const char* LibraryForCode(int code) {
    if (code == kUpdateMethodUpdater) return "QVUpdater.dll";
    if (code == kUpdateMethodSecondGame || code == kUpdateMethodFirstGame || code == kUpdateMethodOutside) {
        return "QVUpdaterWrapper.dll";
    }
    return nullptr;
}

// The loaded library for the name, opening it on first use. Null with lastLoadError set
// when it cannot be opened: 2 for a missing file, else the errno of the attempt (8 when
// the loader left none).
LoadedLibrary* OpenOnce(const char* dllName) {
    LoadedUpdaters& loaded = Loaded();
    const std::string folder = UpdaterLibraryFolder();
    const std::string path = folder + "/" + MapLibraryFileName(dllName);
    auto found = loaded.byPath.find(path);
    if (found != loaded.byPath.end()) return found->second.get();

    struct stat st {};
    // path-text: the updater library beside the program; no game folder
    if (::stat(path.c_str(), &st) != 0) {
        loaded.lastLoadError = errno == ENOENT ? 2 : errno;
        return nullptr;
    }
    std::string why;
    errno = 0;
    std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Load(folder, dllName, why);
    if (!library) {
        loaded.lastLoadError = errno != 0 ? errno : ENOEXEC;
        return nullptr;
    }
    LoadedLibrary* raw = library.get();
    loaded.byPath.emplace(path, std::move(library));
    return raw;
}

bool BindSteps(const LoadedLibrary& library, const BindStep* steps, int count, int code,
               std::string& error) {
    UpdaterFunctionTable& table = UpdaterFunctions();
    for (int i = 0; i < count; ++i) {
        void* address = library.Symbol(steps[i].name);
        steps[i].set(table, address);
        if (!address) {
            error = std::to_string(code) + "_" + steps[i].tag;
            return false;
        }
    }
    return true;
}

LoadedLibrary* CurrentLibrary() {
    const void* module = UpdaterFunctions().module;
    if (!module) return nullptr;
    for (auto& [path, library] : Loaded().byPath) {
        if (library.get() == module) return library.get();
    }
    return nullptr;
}

}  // namespace

int& UpdateMethodCode() {
    static int code = 0;
    return code;
}

void*& UpdaterHandle() {
    static void* handle = nullptr;
    return handle;
}

UpdaterFunctionTable& UpdaterFunctions() {
    static UpdaterFunctionTable table;
    return table;
}

int UpdaterFunctionTable::BoundCount() const {
    int count = 0;
    for (const BindStep& step : kCommonSteps) count += step.isSet(*this) ? 1 : 0;
    for (const BindStep& step : kUpdaterOnlySteps) count += step.isSet(*this) ? 1 : 0;
    return count;
}

void SetUpdaterLibraryFolder(const std::string& folder) { Loaded().folder = folder; }

std::string UpdaterLibraryFolder() {
    const std::string& folder = Loaded().folder;
    return folder.empty() ? ExecutableFolder() : folder;
}

bool BindUpdaterLibrary(std::string& error, int code) {
    UpdaterFunctionTable& table = UpdaterFunctions();
    if (const char* dllName = LibraryForCode(code)) {
        table.module = OpenOnce(dllName);
    }
    LoadedLibrary* library = CurrentLibrary();
    if (!library) {
        error = std::to_string(code) + "_" + std::to_string(Loaded().lastLoadError);
        return false;
    }
    if (!BindSteps(*library, kCommonSteps, kUpdaterCommonEntryPoints, code, error)) return false;
    if (code != kUpdateMethodUpdater) return true;
    return BindSteps(*library, kUpdaterOnlySteps, kUpdaterEntryPoints - kUpdaterCommonEntryPoints, code, error);
}

void ResetUpdaterBindings() { UpdaterFunctions() = UpdaterFunctionTable{}; }

void UnloadUpdaterLibrary() {
    if (!UpdaterFunctions().module && Loaded().byPath.empty()) return;
    ResetUpdaterBindings();
    Loaded().byPath.clear();
}

int UpdaterNotBound() {
    ErrorRecord::Instance().Set(kErrorLauncher, kLauncherUpdaterNotBound);
    return -1;
}

namespace bound {

namespace {

template <typename Fn, typename... Args>
int Call(Fn fn, Args... args) {
    if (!fn) return UpdaterNotBound();
    return fn(UpdaterHandle(), args...);
}

template <typename Fn>
const char* CallText(Fn fn) {
    if (!fn) {
        UpdaterNotBound();
        return nullptr;
    }
    return fn(UpdaterHandle());
}

}  // namespace

int Create(const QVUpdaterCreateInfo& info) {
    auto fn = UpdaterFunctions().create;
    if (!fn) return UpdaterNotBound();
    void* handle = nullptr;
    const int result = fn(&info, &handle);
    if (result == kQVUpdaterOk) UpdaterHandle() = handle;
    return result;
}

int Destroy() {
    auto fn = UpdaterFunctions().destroy;
    if (!fn) return UpdaterNotBound();
    const int result = fn(UpdaterHandle());
    UpdaterHandle() = nullptr;
    return result;
}

int StartCheck() { return Call(UpdaterFunctions().startCheck); }
int StartPatch(int patchMode) { return Call(UpdaterFunctions().startPatch, patchMode); }
int StartDownload() { return Call(UpdaterFunctions().startDownload); }
int StartVerify(int fullCheck, int checkOnly) { return Call(UpdaterFunctions().startVerify, fullCheck, checkOnly); }
int StartSeed() { return Call(UpdaterFunctions().startSeed); }
int Stop() { return Call(UpdaterFunctions().stop); }
int IsCompleted(int* result) { return Call(UpdaterFunctions().isCompleted, result); }
int CheckUpdate(int* needPatch, int* needDownload) {
    return Call(UpdaterFunctions().checkUpdate, needPatch, needDownload);
}
int GetUpdateSize(std::uint64_t* total, std::uint64_t* done) {
    return Call(UpdaterFunctions().getUpdateSize, total, done);
}
int GetFileList(QVUpdaterFileList* list) { return Call(UpdaterFunctions().getFileList, list); }
int ClearFileList(QVUpdaterFileList* list) { return Call(UpdaterFunctions().clearFileList, list); }
int GetPeerList(QVUpdaterPeerList* list) { return Call(UpdaterFunctions().getPeerList, list); }
int ClearPeerList(QVUpdaterPeerList* list) { return Call(UpdaterFunctions().clearPeerList, list); }
int SetUploadBandwidthLimit(int bytesPerSecond) {
    return Call(UpdaterFunctions().setUploadBandwidthLimit, bytesPerSecond);
}
int SetDownloadBandwidthLimit(int bytesPerSecond) {
    return Call(UpdaterFunctions().setDownloadBandwidthLimit, bytesPerSecond);
}
int SetHttpDownloadBandwidthLimit(int bytesPerSecond) {
    return Call(UpdaterFunctions().setHttpDownloadBandwidthLimit, bytesPerSecond);
}
int SetUpdateMethodCode(int code) { return Call(UpdaterFunctions().setUpdateMethodCode, code); }
int GetStatus(QVUpdaterStatus* status) { return Call(UpdaterFunctions().getStatus, status); }
const char* GetErrorLog() { return CallText(UpdaterFunctions().getErrorLog); }
const char* GetErrorFileName() { return CallText(UpdaterFunctions().getErrorFileName); }
const char* GetErrorMessage() { return CallText(UpdaterFunctions().getErrorMessage); }
int SelectLangCode(const char* language) { return Call(UpdaterFunctions().selectLangCode, language); }
int DeselectLangCode(const char* language) { return Call(UpdaterFunctions().deselectLangCode, language); }
int SetL10NPathTable(const char* language, const char* paths) {
    return Call(UpdaterFunctions().setL10NPathTable, language, paths);
}
int GetLocalLevel(int* level) { return Call(UpdaterFunctions().getLocalLevel, level); }
int GetDownloadLevel(int* level) { return Call(UpdaterFunctions().getDownloadLevel, level); }
int GetForceLevel(int* level) { return Call(UpdaterFunctions().getForceLevel, level); }
int DownloadNextLevel() { return Call(UpdaterFunctions().downloadNextLevel); }
int InstallNextLevel() { return Call(UpdaterFunctions().installNextLevel); }
int GetPatchStatus(int* stage) { return Call(UpdaterFunctions().getPatchStatus, stage); }
int GetGlobalVersion(int* local, int* server) { return Call(UpdaterFunctions().getGlobalVersion, local, server); }
int GetDownloadIndex(int* local, int* server) { return Call(UpdaterFunctions().getDownloadIndex, local, server); }
int GetUpdateFileCount(int* total, int* done) {
    return Call(UpdaterFunctions().getUpdateFileCount, total, done);
}

}  // namespace bound

}  // namespace qv
