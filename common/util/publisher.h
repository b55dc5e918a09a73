// Which publisher edition this launch runs as, from the launcher's instance name. Callers
// choose language packs, regions and skins by it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// 1 "Zelmar", 2 "Astreon", 3 "QVWest" (exact, case included); any other name 0.
int GetPublisherId(std::string_view instanceName);

// The process-wide instance name, set once at start-up from the launcher id, and the id
// for it. Thread-safe.
void SetLauncherInstanceName(std::string name);
std::string GetLauncherInstanceName();
int GetPublisherId();

}  // namespace qv
