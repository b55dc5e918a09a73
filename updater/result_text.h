// The words for an updater result: the message of a failed phase or run where no system
// error names its cause. The updater library and the wrapper say the same results alike.
#pragma once

#include "updater/qvupdater_api.h"

namespace qv {

// The words for a symbolic link the updater (or a game module) met and does not follow: one
// that is not the player's own from before the run (see Folder). The error file names it.
inline constexpr const char* kRefusedLinkText = "symbolic link refused: only the player's own are followed";
// The words for a link whose way passes more links than the kernel follows (kMaxLinksOnWay,
// which the text spells out: the message holds 64 units); the error file names it.
inline constexpr const char* kLinkWayTooLongText = "symbolic link refused: its way passes over 40 links";
// The words for what stands at a file's name and is no file at all (a pipe, a socket, a
// device), which no reader opens; the error file names it (64 units at most).
inline constexpr const char* kNotPlainFileText = "not a plain file: a pipe, a socket or a device";

inline const char* ResultText(int result) {
    switch (result) {
    case kQVUpdaterOk: return "";
    case kQVUpdaterBadArgument: return "a call or an answer was not valid";
    case kQVUpdaterNoMemory: return "out of memory";
    case kQVUpdaterNoComponent: return "a component is missing or could not start";
    case kQVUpdaterNoWorker: return "no phase is running";
    case kQVUpdaterBusy: return "a phase is still running";
    case kQVUpdaterStopped: return "stopped on request";
    case kQVUpdaterThreadFailure: return "the worker could not be started";
    case kQVUpdaterNetwork: return "the network failed";
    case kQVUpdaterConnectFailed: return "the update server could not be reached";
    case kQVUpdaterRequestFailed: return "a request to the update server failed";
    case kQVUpdaterAnswerRefused: return "the update server's answer was refused";
    case kQVUpdaterServerBusy: return "the update server refused the request";
    case kQVUpdaterDiskFull: return "No space left on device";
    case kQVUpdaterCreateFailed: return "a folder or file could not be created";
    case kQVUpdaterOpenFailed: return "a file could not be opened";
    case kQVUpdaterReadFailed: return "a file could not be read";
    case kQVUpdaterWriteFailed: return "a file could not be written, moved or deleted";
    case kQVUpdaterFetchFailed: return "a file could not be downloaded";
    case kQVUpdaterPackCorrupt: return "a downloaded file is corrupt";
    case kQVUpdaterDeltaFailed: return "a delta does not fit the installed file";
    case kQVUpdaterFileMissing: return "a file is missing";
    case kQVUpdaterSizeMismatch: return "a file has the wrong size";
    case kQVUpdaterDigestMismatch: return "a file has the wrong content";
    case kQVUpdaterSharingViolation: return "a file is in use by another process";
    case kQVUpdaterTorrentRefused: return "a torrent was refused";
    case kQVUpdaterVerifyDifference: return "the installation differs from the release";
    default: return "the update failed";
    }
}

}  // namespace qv
