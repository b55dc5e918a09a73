// qvlcore: drives the launcher core headless, for demos and checks.
//
//   qvlcore pack-list ARCHIVE              entries of a ZLPK archive (name, offset, size)
//   qvlcore pack-cat ARCHIVE ENTRY         one entry's bytes to standard output
//   qvlcore pack-build ARCHIVE NAME=FILE... a ZLPK archive from files (NAME with '\')
//   qvlcore msg ID [--lang L] [--dir D]    a message text from D/Message.pak (default: here)
//   qvlcore gamedir GAME                   the game's install folder from the registry store
//   qvlcore ini-defaults DIR               creates DIR/QVLauncher.ini with its first-run values
//   qvlcore run /GameID:"G" /LauncherID:"QVLauncher" /CompanyID:"1" /LUpdateAddr:"HOST:PORT"
//                                          the update road up to the game's start (qvlcore_run.cpp)
//   qvlcore setup-download URLS DIR        installer files over HTTP with progress (qvlcore_install.cpp)
//   qvlcore torrent-install GAME REPO DIR  the full client by torrent with progress (qvlcore_install.cpp)


#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/system_services.h"
#include "common/util/publisher.h"
#include "common/util/string_format.h"
#include "common/util/xml_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry_store.h"


namespace qv {
int RunLauncherCommand(const std::vector<std::string>& args);  // qvlcore_run.cpp
int SetupDownloadCommand(const std::vector<std::string>& args);    // qvlcore_install.cpp
int TorrentInstallCommand(const std::vector<std::string>& args);   // qvlcore_install.cpp
}

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: qvlcore pack-list ARCHIVE | pack-cat ARCHIVE ENTRY | pack-build ARCHIVE NAME=FILE...\n"
                 "       qvlcore msg ID [--lang L] [--dir D] | gamedir GAME | ini-defaults DIR\n"
                 "       qvlcore run [--server-info FILE] [--timeout S] [--file-check] [--installer-runner CMD] [--installer-folder DIR]\n"
                 "                   /GameID:\"G\" /LauncherID:\"L\" /CompanyID:\"N\"\n"
                 "                   /LUpdateAddr:\"HOST:PORT\"\n"
                 "       qvlcore setup-download URLS DIR\n"
                 "       qvlcore torrent-install GAME REPO DIR [--tracker URL] [--peers N] [--p2p]\n");
    return 2;
}

int PackList(const std::string& path) {
    qv::PackArchive archive;
    const qv::PackError error = archive.Open(path);
    if (error != qv::PackError::Ok) {
        std::fprintf(stderr, "qvlcore: %s: %s\n", path.c_str(), qv::PackErrorText(error));
        return 1;
    }
    for (const auto& e : archive.Entries()) std::printf("%s\t%u\t%u\n", e.name.c_str(), e.offset, e.size);
    return 0;
}

int PackCat(const std::string& path, const std::string& name) {
    qv::PackArchive archive;
    const qv::PackError error = archive.Open(path);
    if (error != qv::PackError::Ok) {
        std::fprintf(stderr, "qvlcore: %s: %s\n", path.c_str(), qv::PackErrorText(error));
        return 1;
    }
    const qv::PackEntry* entry = archive.FindEntry(name);
    std::string data;
    if (entry == nullptr || !archive.Read(*entry, data)) {
        std::fprintf(stderr, "qvlcore: %s: no entry %s\n", path.c_str(), name.c_str());
        return 1;
    }
    std::fwrite(data.data(), 1, data.size(), stdout);
    return 0;
}

int PackBuild(const std::string& path, const std::vector<std::string>& items) {
    qv::PackWriter writer;
    for (const auto& item : items) {
        const std::size_t eq = item.find('=');
        std::string data;
        if (eq == std::string::npos || !qv::ReadWholeFile(item.substr(eq + 1), data) ||
            !writer.Add(item.substr(0, eq), std::move(data))) {
            std::fprintf(stderr, "qvlcore: cannot add %s\n", item.c_str());
            return 1;
        }
    }
    if (!writer.WriteTo(path)) {
        std::fprintf(stderr, "qvlcore: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

int Msg(const std::vector<std::string>& args) {
    std::string id;
    std::string lang = "Jpn";
    std::string dir = ".";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--lang" && i + 1 < args.size()) lang = args[++i];
        else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
        else id = args[i];
    }
    if (id.empty()) return Usage();
    qv::PackLibrary library(dir);
    std::string data;
    if (!qv::ReadPackFile(library, "Message\\" + lang + "\\Message.xml", data)) {
        std::fprintf(stderr, "qvlcore: no message table for %s in %s\n", lang.c_str(), dir.c_str());
        return 1;
    }
    int error = 0, row = 0, column = 0;
    if (!qv::MessageTable::Instance().Load(data, &error, &row, &column)) {
        using qv::MessageTable;
        // The parser tells rows only; a byte that is not UTF-8 has its column too.
        const std::string where =
            error == MessageTable::kXmlTooDeep   ? qv::StringPrintf("nested too deep at row %d", row)
            : error == MessageTable::kXmlNotUtf8 ? qv::StringPrintf("not UTF-8 at row %d, column %d", row, column)
            : error == MessageTable::kXmlTooLarge
                ? qv::StringPrintf("larger than %zu bytes, passed at row %d, column %d", qv::kMaxMessageTableBytes, row,
                                   column)
            : error == MessageTable::kXmlTooManyAttributes
                ? qv::StringPrintf("a tag at row %d, column %d could carry more than %d attributes", row, column,
                                   qv::kMaxXmlAttributes)
                : qv::StringPrintf("not well-formed XML at row %d", row);
        if (error == 0) {
            std::fprintf(stderr, "qvlcore: the message table for %s in %s has no entries\n", lang.c_str(), dir.c_str());
        } else {
            std::fprintf(stderr, "qvlcore: the message table for %s in %s is refused: %s\n", lang.c_str(),
                         dir.c_str(), where.c_str());
        }
        return 1;
    }
    std::printf("%s\n", qv::LookupMessage(id).c_str());
    return 0;
}

int GameDir(const std::string& game) {
    qv::SetLauncherInstanceName("Zelmar");
    qv::RegistryStore registry;
    std::string folder;
    if (!qv::GetGameInstallDir(registry, game, folder)) {
        const auto& record = qv::ErrorRecord::Instance();
        std::fprintf(stderr, "qvlcore: %s is not installed (%s)\n", game.c_str(),
                     record.Pending() ? qv::ErrorCodeText(record.category, record.code, record.detail, record.extra).c_str()
                                      : "no registry value");
        return 1;
    }
    std::printf("%s\n", folder.c_str());
    return 0;
}

int IniDefaults(const std::string& dir) {
    qv::LauncherConfig config;
    if (!config.InitPathsAt(dir, false)) {
        std::fprintf(stderr, "qvlcore: %s is no absolute folder\n", dir.c_str());
        return 1;
    }
    config.GetLocale();
    config.ReadSelfUpdate();
    const std::string gameLocale = config.GetGameLocale();
    config.GetGameRegion();
    config.GetUpdateLanguageFlag(gameLocale);
    std::printf("%s\n", config.IniPath().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Installs may accept peers: room for their connections (PeerNetworkLimits).
    qv::RaiseDescriptorLimit();
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "pack-list" && args.size() == 1) return PackList(args[0]);
    if (command == "pack-cat" && args.size() == 2) return PackCat(args[0], args[1]);
    if (command == "pack-build" && !args.empty()) return PackBuild(args[0], {args.begin() + 1, args.end()});
    if (command == "msg" && !args.empty()) return Msg(args);
    if (command == "gamedir" && args.size() == 1) return GameDir(args[0]);
    if (command == "ini-defaults" && args.size() == 1) return IniDefaults(args[0]);
    if (command == "run") return qv::RunLauncherCommand(args);
    if (command == "setup-download") {
        const int result = qv::SetupDownloadCommand(args);
        return result == 2 ? Usage() : result;
    }
    if (command == "torrent-install") {
        const int result = qv::TorrentInstallCommand(args);
        return result == 2 ? Usage() : result;
    }
    return Usage();
}
