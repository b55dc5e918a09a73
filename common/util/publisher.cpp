/*
 * Maps an instance name to a numeric id, and keeps one current name behind a mutex.
 */
#include "common/util/publisher.h"

#include <mutex>

namespace qv {
namespace {

std::mutex g_mutex;
std::string g_instanceName;

}  // namespace

int GetPublisherId(std::string_view instanceName) {
    if (instanceName == "Zelmar") return 1;
    if (instanceName == "Astreon") return 2;
    if (instanceName == "QVWest") return 3;
    return 0;
}

void SetLauncherInstanceName(std::string name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_instanceName = std::move(name);
}

std::string GetLauncherInstanceName() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_instanceName;
}

// The lock covers the copying of the name, not the comparisons. Until a name is set it is empty,
// which gives 0.
int GetPublisherId() { return GetPublisherId(GetLauncherInstanceName()); }

}  // namespace qv
