// A game module's exports as its caller binds them by name (the wrapper, and the modules'
// tests through the same binding).
#pragma once

#include "gamemodules/interface/game_updater_module.h"
#include "platform/library_loader.h"

namespace qv {

struct GameUpdaterBinding {
    qvCreateUpdaterFn create = nullptr;
    qvHandleFn remove = nullptr;
    qvHandleFn start = nullptr;
    qvHandleFn stop = nullptr;
    qvHandleFn fullCheck = nullptr;
    qvDownloadInfoFn downloadInfo = nullptr;

    // Binds all six; false when the module lacks one.
    bool Bind(const LoadedLibrary& module) {
        return module.Bind("qvCreateUpdater", create) && module.Bind("qvRemoveUpdater", remove) &&
               module.Bind("qvStartUpdater", start) && module.Bind("qvStopUpdater", stop) &&
               module.Bind("qvFullCheck", fullCheck) && module.Bind("qvDownloadInfo", downloadInfo);
    }
};

}  // namespace qv
