/*
 * Pure lookup tables, with no state and no calls outside this group, that bring component codes
 * down to the updater's result codes. Each function stands on its own, except that MapDeltaCode
 * hands a run of codes to MapUnpackCode because both components number those failures alike.
 * Several inputs may share one result, so the mapping cannot be reversed, and a caller that needs
 * the exact cause has to keep the original code.
 */
#include "updater/code_maps.h"

#include <cerrno>
#include "p2p/engine_result.h"
#include "p2p/lzma_file.h"
#include "updater/delta_decoding.h"
#include "updater/qvupdater_api.h"

namespace qv {

int MapUnpackCode(int unpackCode) {
    switch (unpackCode) {
    case 0: return kQVUpdaterOk;
    case 2: return kQVUpdaterNoMemory;
    case 3: return kQVUpdaterDiskFull;
    case 4: return kQVUpdaterCreateFailed;
    case 5: return kQVUpdaterOpenFailed;
    case 6: return kQVUpdaterReadFailed;
    case 7: return kQVUpdaterWriteFailed;
    case 8: return kQVUpdaterSharingViolation;
    case 9: return kQVUpdaterPackCorrupt;
    case kLzmaStopped: return kQVUpdaterStopped;
    default: return kQVUpdaterBadArgument;
    }
}

// A plain range test, so it relies on the file-system codes staying contiguous in MapUnpackCode: 3
// (disk full) and 8 (sharing violation) pass, while 2 (no memory) and 9 (corrupt pack) fall just
// outside.
bool UnpackCodeCarriesErrno(int unpackCode) { return unpackCode >= 3 && unpackCode <= 8; }

int MapDeltaCode(int deltaCode) {
    switch (deltaCode) {
    case kDeltaOk: return kQVUpdaterOk;
    case kDeltaNoMemory: return kQVUpdaterNoMemory;
    // The file-system failures share the unpacker's numbers.
    case kDeltaDiskFull: case kDeltaCreateFailed: case kDeltaOpenFailed: case kDeltaReadFailed:
    // Forwarding ends before 9: the unpacker's 9 means a corrupt pack, while kDeltaInvalid, also
    // 9, has to come out as kQVUpdaterDeltaFailed.
    case kDeltaWriteFailed: return MapUnpackCode(deltaCode);
    case kDeltaSharingViolation: return kQVUpdaterSharingViolation;
    case kDeltaInvalid: case kDeltaSourceMissing: return kQVUpdaterDeltaFailed;
    default: return kQVUpdaterBadArgument;
    }
}

int MapEngineCode(int engineCode) {
    namespace er = engine_result;
    switch (engineCode) {
    case er::kOk: return kQVUpdaterOk;
    case er::kNoMemory: case er::kBudgetExhausted: return kQVUpdaterNoMemory;
    // 22 has no name in the engine's table; it still counts as a failed start-up.
    case er::kInconsistent: case 22: return kQVUpdaterNoComponent;
    case er::kMalformed: case er::kAlreadyRunning: case er::kStopped: case er::kNotPresent:
    case er::kDuplicate: case er::kBitfieldFailed: return kQVUpdaterTorrentRefused;
    case er::kPostFailed: return kQVUpdaterThreadFailure;
    case er::kAdapterList: case er::kSendFailed: return kQVUpdaterNetwork;
    case er::kDiskFull: return kQVUpdaterDiskFull;
    case er::kSharingViolation: return kQVUpdaterSharingViolation;
    case er::kCreateFailed: return kQVUpdaterCreateFailed;
    case er::kOpenFailed: return kQVUpdaterOpenFailed;
    case er::kReadFailed: return kQVUpdaterReadFailed;
    case er::kWriteFailed: return kQVUpdaterWriteFailed;
    case er::kWebSeedFailed: case er::kHashFailedTooOften: return kQVUpdaterFetchFailed;
    default: return kQVUpdaterBadArgument;
    }
}

// Causes that call for the same answer share a number: a read-only file system gives 5 just as a
// permission failure does, and an exhausted quota gives 112 like a full disk.
int MapErrnoCode(int err) {
    switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EBUSY: case ETXTBSY: return 32;
    case ENOSPC: case EDQUOT: return 112;
    case EACCES: case EPERM: case EROFS: return 5;
    default: return err;
    }
}

}  // namespace qv
