#include "updater/level_select.h"

#include <cctype>
#include <string>

#include "p2p/engine_result.h"
#include "p2p/torrent.h"
#include "updater/code_maps.h"

namespace qv {

bool IsTorrentEntryOf(std::string_view entry, std::string_view path) {
    const size_t first = entry.find('/');
    if (first == std::string_view::npos || path.empty()) {
        return false;
    }
    const size_t second = entry.find('/', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    std::string_view rest = entry.substr(second + 1);
    if (rest.size() <= path.size() || rest.substr(0, path.size()) != path) {
        return false;
    }
    std::string_view suffix = rest.substr(path.size());
    if (suffix.substr(0, 4) == ".dlt") {
        suffix.remove_prefix(4);
    }
    if (suffix == ".zip") {
        return true;
    }
    return suffix.size() == 4 && suffix[0] == '.' && (suffix[1] == 'z' || suffix[1] == 'Z') &&
           std::isdigit(static_cast<unsigned char>(suffix[2])) &&
           std::isdigit(static_cast<unsigned char>(suffix[3]));
}

int DeselectLevelFiles(Torrent* torrent, const Updater& updater, const FileInfoMap& manifest) {
    if (updater.StopRequested()) {
        return kQVUpdaterStopped;
    }
    if (torrent == nullptr) {
        return kQVUpdaterBadArgument;
    }
    TorrentFileInfoList list;
    const int a = torrent->GetFileList(&list);
    if (a != engine_result::kOk) {
        return MapEngineCode(a);
    }
    const uint32_t local = updater.m_localLevel.load();
    if (updater.m_levelEnabled == 0 || local == updater.m_levelCount) {
        return kQVUpdaterOk;
    }
    for (const auto& [key, entry] : manifest.Items()) {
        if (static_cast<uint32_t>(entry->m_level) <= local) {
            continue;
        }
        std::string path = entry->m_filePath;
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        for (int32_t i = 0; i < list.Count(); ++i) {
            if (updater.StopRequested()) {
                return kQVUpdaterStopped;
            }
            const std::string& name = list.At(i)->m_path;
            if (!IsTorrentEntryOf(name, path)) {
                continue;
            }
            const int d = torrent->DeselectFile(name.c_str());
            if (d != engine_result::kOk) {
                return MapEngineCode(d);
            }
        }
    }
    return kQVUpdaterOk;
}

}  // namespace qv
