// The exported functions of QVUpdaterWrapper.so: the updater library's names and records
// (updater/qvupdater_api.h) over an UpdaterProxy. Several exist only so the launcher's
// binding finds every name it needs: they check their arguments and report success. No
// exception crosses the boundary.
#include <cstring>

#include "updater/export_guard.h"
#include "updater/qvupdater_api.h"
#include "wrapper/updater_proxy.h"

using qv::wrapper::UpdaterProxy;

namespace {

// The handle is the UpdaterProxy pointer that QVUpdaterCreate stored as void*, so the cast back is
// valid only for a value from there. It checks nothing: callers test for null first.
UpdaterProxy* asProxy(void* handle) { return static_cast<UpdaterProxy*>(handle); }

// Shared path of the five start functions. The return value tells only whether the worker started;
// the run's own result comes later through QVUpdaterIsCompleted.
int start(void* handle, UpdaterProxy::Run run, int fullCheck) {
    if (handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return qv::GuardedExport([&] { return asProxy(handle)->StartWorker(run, fullCheck); });
}

// Checks the range and stores nothing, so no limit takes effect: 0 and 1000 are accepted, -1 is
// refused.
int limitOnly(void* handle, int bytesPerSecond) {
    return handle == nullptr || bytesPerSecond < 0 ? kQVUpdaterBadArgument : kQVUpdaterOk;
}

}  // namespace

extern "C" {

QVUPDATER_EXPORT int QVUpdaterCreate(const QVUpdaterCreateInfo* info, void** handle) {
    if (info == nullptr || handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return qv::GuardedExport([&] {
        UpdaterProxy* proxy = nullptr;
        const int r = UpdaterProxy::Create(info, &proxy);
        // The caller's handle is written only on success; after a failure it keeps its earlier
        // value.
        if (r == kQVUpdaterOk) {
            *handle = proxy;
        }
        return r;
    });
}

QVUPDATER_EXPORT int QVUpdaterDestroy(void* handle) {
    if (handle == nullptr) {
        return kQVUpdaterBadArgument;
    }
    // A run still going is stopped and its worker joined first, so this call can wait. The handle
    // is dead afterwards and must not be passed in again.
    delete asProxy(handle);
    return kQVUpdaterOk;
}

QVUPDATER_EXPORT int QVUpdaterStartCheck(void* handle) { return start(handle, UpdaterProxy::Run::Check, 0); }
QVUPDATER_EXPORT int QVUpdaterStartPatch(void* handle, int) { return start(handle, UpdaterProxy::Run::Patch, 0); }
// The one start function that passes a caller's choice on; the other runs get 0. The unnamed last
// argument is ignored, as in QVUpdaterStartPatch.
QVUPDATER_EXPORT int QVUpdaterStartVerify(void* handle, int fullCheck, int) {
    return start(handle, UpdaterProxy::Run::Verify, fullCheck);
}
QVUPDATER_EXPORT int QVUpdaterStartDownload(void* handle) { return start(handle, UpdaterProxy::Run::Download, 0); }
QVUPDATER_EXPORT int QVUpdaterStartSeed(void* handle) { return start(handle, UpdaterProxy::Run::Seed, 0); }

// Only asks the run to end: the caller still polls QVUpdaterIsCompleted until it is no longer
// busy. With no run going the answer is kQVUpdaterNoWorker.
QVUPDATER_EXPORT int QVUpdaterStop(void* handle) {
    return handle == nullptr ? kQVUpdaterBadArgument : asProxy(handle)->Stop();
}

// A null result is not refused here but handed on; before the first run the answer is then
// kQVUpdaterNoWorker, not a bad argument.
QVUPDATER_EXPORT int QVUpdaterIsCompleted(void* handle, int* result) {
    return handle == nullptr ? kQVUpdaterBadArgument : asProxy(handle)->IsCompleted(result);
}

QVUPDATER_EXPORT int QVUpdaterCheckUpdate(void* handle, int* needPatch, int* needDownload) {
    if (handle == nullptr || needPatch == nullptr || needDownload == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return asProxy(handle)->CheckUpdate(needPatch, needDownload);
}

// The pair is a progress scale, not bytes: total is 10000, so a done of 100 means 1 % and 5050
// means 50.5 %.
QVUPDATER_EXPORT int QVUpdaterGetUpdateSize(void* handle, uint64_t* total, uint64_t* done) {
    if (handle == nullptr || total == nullptr || done == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return asProxy(handle)->GetUpdateSize(total, done);
}

QVUPDATER_EXPORT int QVUpdaterGetStatus(void* handle, QVUpdaterStatus* status) {
    if (handle == nullptr || status == nullptr) {
        return kQVUpdaterBadArgument;
    }
    std::memset(status, 0, sizeof *status);
    return kQVUpdaterOk;
}

// The entries are allocated for the caller, who gives them back through QVUpdaterClearFileList.
QVUPDATER_EXPORT int QVUpdaterGetFileList(void* handle, QVUpdaterFileList* list) {
    if (handle == nullptr || list == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return asProxy(handle)->CopyFileList(list);
}

// The handle is only tested for null, since freeing needs no proxy. The list is left with count 0
// and null items.
QVUPDATER_EXPORT int QVUpdaterClearFileList(void* handle, QVUpdaterFileList* list) {
    if (handle == nullptr || list == nullptr) {
        return kQVUpdaterBadArgument;
    }
    return UpdaterProxy::FreeFileList(list);
}

// Leaves the list untouched, so a count of 7 stays 7; the caller must set it to empty before
// clearing it.
QVUPDATER_EXPORT int QVUpdaterGetPeerList(void* handle, QVUpdaterPeerList* list) {
    return handle == nullptr || list == nullptr ? kQVUpdaterBadArgument : kQVUpdaterOk;
}

QVUPDATER_EXPORT int QVUpdaterClearPeerList(void* handle, QVUpdaterPeerList* list) {
    if (handle == nullptr || list == nullptr) {
        return kQVUpdaterBadArgument;
    }
    // The same body as the file list's: the entries' first field is their text.
    return UpdaterProxy::FreeFileList(reinterpret_cast<QVUpdaterFileList*>(list));
}

QVUPDATER_EXPORT int QVUpdaterSetUploadBandwidthLimit(void* handle, int bytesPerSecond) {
    return limitOnly(handle, bytesPerSecond);
}
QVUPDATER_EXPORT int QVUpdaterSetDownloadBandwidthLimit(void* handle, int bytesPerSecond) {
    return limitOnly(handle, bytesPerSecond);
}
QVUPDATER_EXPORT int QVUpdaterSetHttpDownloadBandwidthLimit(void* handle, int bytesPerSecond) {
    return limitOnly(handle, bytesPerSecond);
}

QVUPDATER_EXPORT const char* QVUpdaterGetErrorLog(void* handle) {
    return handle == nullptr ? "" : asProxy(handle)->ErrorLog();
}
QVUPDATER_EXPORT const char* QVUpdaterGetErrorFileName(void* handle) {
    return handle == nullptr ? "" : asProxy(handle)->ErrorFileName();
}
QVUPDATER_EXPORT const char* QVUpdaterGetErrorMessage(void* handle) {
    return handle == nullptr ? "" : asProxy(handle)->ErrorMessage();
}

// Has to come before the first check, which otherwise ends with kQVUpdaterBadArgument. A refused
// code such as 3 or 6 leaves the earlier one in force.
QVUPDATER_EXPORT int QVUpdaterSetUpdateMethodCode(void* handle, int code) {
    return handle == nullptr ? kQVUpdaterBadArgument : asProxy(handle)->SetMethodCode(code);
}

}  // extern "C"
