// The script of the fake updater module (testing/fake_updater_module.cpp): what its exports
// answer and how long each phase runs, and the log of every call. A test opens the same
// module file the binding loads and reaches the one script through the exported
// QVFakeUpdaterScript. Plain data, single-threaded like the launcher core.
#pragma once

#include <cstdint>

namespace qv {

enum FakePhase : int {
    kFakeCheck = 0,
    kFakePatch,
    kFakeVerify,
    kFakeDownload,
    kFakeSeed,
    kFakeLevelDownload,
    kFakeLevelInstall,
    kFakePhases,
};

struct FakeUpdaterScript {
    int wrapper;                     // 1 in the wrapper's personality (set by the module)
    int createResult;
    int startResult[kFakePhases];    // the Start call's answer
    int phaseTicks[kFakePhases];     // polls a phase answers "running"; -1 until stopped
    int phaseResult[kFakePhases];    // the phase result once it ends
    int needPatch;
    int needDownload;
    int checkUpdateResult;
    int stopResult;                  // answer of Stop while a worker runs (0: it stops)
    int localLevel;
    int downloadLevel;
    int levelQueryResult;
    std::uint64_t statusDownloaded;  // QVUpdaterGetStatus counters (library only)
    char log[8192];                  // every call, one line each
    int logLength;
};

}  // namespace qv

extern "C" qv::FakeUpdaterScript* QVFakeUpdaterScript();
