// The slots of the updater's weighted progress (UpdaterProgress, updater.h) by what each
// counts. A phase feeds a slot's total and done count; the weight each phase gives a slot is
// in updater.cpp.
#pragma once

namespace qv {

enum ProgressSlot : int {
    kSlotManifests = 0,            // manifests read
    kSlotEntriesCompared = 1,      // manifest entries compared
    kSlotTorrents = 2,             // torrents prepared
    kSlotDownloadBytes = 3,        // bytes to download for the steps, the pre-download and the levels
    kSlotStepFileWork = 4,         // file work of the patch steps
    kSlotRepairDownloadBytes = 5,  // bytes of the repair download
    kSlotRepairFileWork = 6,       // file work of the repair and of the level install
    kSlotVerifiedBytes = 7,        // bytes of installed files verified
};
inline constexpr int kProgressSlots = 8;

}  // namespace qv
