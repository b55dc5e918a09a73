// A stand-in updater library for the binding tests, built in several forms:
//   QV_FAKE_COMMON_ONLY   only the 23 functions the updater wrapper exports
//   QV_FAKE_WITHOUT_STOP  no QVUpdaterStop
//   QV_FAKE_WITHOUT_GUFC  no QVUpdaterGetUpdateFileCount
// Create hands out kFakeHandle; every other function answers 100 + its place in the
// header's field order when it was called with that handle (-100 otherwise), so a test sees
// that each call went to the right export with the right handle. Text functions answer
// their own name.
#include "updater/qvupdater_api.h"

namespace {
int g_token;
void* const kFakeHandle = &g_token;
int Answer(void* handle, int order) { return handle == kFakeHandle ? 100 + order : -100; }
}  // namespace

extern "C" {

int QVUpdaterCreate(const QVUpdaterCreateInfo* info, void** handle) {
    if (!info || !handle) return kQVUpdaterBadArgument;
    *handle = kFakeHandle;
    return kQVUpdaterOk;
}
int QVUpdaterDestroy(void* handle) { return Answer(handle, 2); }
int QVUpdaterStartCheck(void* handle) { return Answer(handle, 3); }
int QVUpdaterStartPatch(void* handle, int mode) { return Answer(handle, 4) + mode * 1000; }
int QVUpdaterStartDownload(void* handle) { return Answer(handle, 5); }
int QVUpdaterStartVerify(void* handle, int full, int checkOnly) {
    return Answer(handle, 6) + full * 1000 + checkOnly * 10000;
}
int QVUpdaterStartSeed(void* handle) { return Answer(handle, 7); }
#ifndef QV_FAKE_WITHOUT_STOP
int QVUpdaterStop(void* handle) { return Answer(handle, 8); }
#endif
int QVUpdaterIsCompleted(void* handle, int* result) {
    if (result) *result = 42;
    return Answer(handle, 9);
}
int QVUpdaterCheckUpdate(void* handle, int* patch, int* download) {
    if (patch) *patch = 1;
    if (download) *download = 0;
    return Answer(handle, 10);
}
int QVUpdaterGetUpdateSize(void* handle, uint64_t* total, uint64_t* done) {
    if (total) *total = 5000000000ull;
    if (done) *done = 7;
    return Answer(handle, 11);
}
int QVUpdaterGetFileList(void* handle, QVUpdaterFileList*) { return Answer(handle, 12); }
int QVUpdaterClearFileList(void* handle, QVUpdaterFileList*) { return Answer(handle, 13); }
int QVUpdaterGetPeerList(void* handle, QVUpdaterPeerList*) { return Answer(handle, 14); }
int QVUpdaterClearPeerList(void* handle, QVUpdaterPeerList*) { return Answer(handle, 15); }
int QVUpdaterSetUploadBandwidthLimit(void* handle, int) { return Answer(handle, 16); }
int QVUpdaterSetDownloadBandwidthLimit(void* handle, int) { return Answer(handle, 17); }
int QVUpdaterSetHttpDownloadBandwidthLimit(void* handle, int) { return Answer(handle, 18); }
int QVUpdaterSetUpdateMethodCode(void* handle, int code) { return Answer(handle, 19) + code * 1000; }
int QVUpdaterGetStatus(void* handle, QVUpdaterStatus* status) {
    if (status) status->m_downloaded = 123;
    return Answer(handle, 20);
}
const char* QVUpdaterGetErrorLog(void*) { return "GetErrorLog"; }
const char* QVUpdaterGetErrorFileName(void*) { return "GetErrorFileName"; }
const char* QVUpdaterGetErrorMessage(void*) { return "GetErrorMessage"; }

#ifndef QV_FAKE_COMMON_ONLY
int QVUpdaterSelectLangCode(void* handle, const char*) { return Answer(handle, 24); }
int QVUpdaterDeselectLangCode(void* handle, const char*) { return Answer(handle, 25); }
int QVUpdaterSetL10NPathTable(void* handle, const char*, const char*) { return Answer(handle, 26); }
int QVUpdaterGetLocalLevel(void* handle, int*) { return Answer(handle, 27); }
int QVUpdaterGetDownloadLevel(void* handle, int*) { return Answer(handle, 28); }
int QVUpdaterGetForceLevel(void* handle, int*) { return Answer(handle, 29); }
int QVUpdaterDownloadNextLevel(void* handle) { return Answer(handle, 30); }
int QVUpdaterInstallNextLevel(void* handle) { return Answer(handle, 31); }
int QVUpdaterGetPatchStatus(void* handle, int*) { return Answer(handle, 32); }
int QVUpdaterGetGlobalVersion(void* handle, int*, int*) { return Answer(handle, 33); }
int QVUpdaterGetDownloadIndex(void* handle, int*, int*) { return Answer(handle, 34); }
#ifndef QV_FAKE_WITHOUT_GUFC
int QVUpdaterGetUpdateFileCount(void* handle, int*, int*) { return Answer(handle, 35); }
#endif
#endif

}  // extern "C"
