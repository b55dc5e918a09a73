#include "plugin/core/bridge_settings.h"

#include <string>

#include "platform/registry_store.h"
#include "platform/text_codec.h"

namespace qv::plugin {
namespace {

std::string NormalizeOrigin(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return AsciiLower(origin);
}

bool LooksLikeOrigin(std::string_view origin) {
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos || scheme == 0 || scheme + 3 >= origin.size()) return false;
    for (unsigned char c : origin) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

MachineHiveSource g_hiveSource = nullptr;

RegistryStore MachineHiveStore() {
    const MachineHive hive = g_hiveSource ? g_hiveSource() : MachineHive{};
    // Only HKLM keys are read here; the other hives get no file at all.
    RegistryLocations locations;
    locations.hklm = hive.path;
    locations.hklmOwner = hive.owner;
    return RegistryStore(locations);
}

}  // namespace

void SetMachineHiveSourceForTests(MachineHiveSource source) { g_hiveSource = source; }

bool ReadHklmString(std::string_view keyPath, std::string_view name, std::size_t maxUnits, std::string& value) {
    value.clear();
    if (keyPath.substr(0, 5) != "HKLM\\") return false;
    const RegistryStore store = MachineHiveStore();
    std::string text;
    if (store.GetString(keyPath, name, text) != RegistryError::Ok) return false;
    std::size_t units = 0;
    if (text.empty() || !Utf16Length(text, units) || units > maxUnits) return false;
    value = std::move(text);
    return true;
}

bool ReadBridgeSetting(std::string_view name, std::string& value) {
    if (!ReadHklmString(kBridgeSettingsKey, name, kSettingMaxBytes, value)) return false;
    if (value.size() > kSettingMaxBytes) {
        value.clear();
        return false;
    }
    return true;
}

bool IsOriginAllowed(std::string_view origin) {
    if (!LooksLikeOrigin(origin)) return false;
    std::string list;
    if (!ReadBridgeSetting(kAllowedOriginsValue, list)) return false;
    const std::string wanted = NormalizeOrigin(origin);
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t end = list.find_first_of(" \t,;", pos);
        const std::string_view entry =
            std::string_view(list).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (LooksLikeOrigin(entry) && NormalizeOrigin(entry) == wanted) return true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return false;
}

}  // namespace qv::plugin
