#include "launcher/core/launcher_ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/util/string_format.h"
#include "launcher/core/command_line.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/registry_services.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text_codec.h"

namespace qv::LauncherIni {
namespace {

Folder g_game;
Found g_found = Found::Nothing;
constexpr const char* kGameFlagKeys[] = {"NormalStart", "NormalStop"};

// Said on standard error (the program's log) and in the debug log: the file is never worth a
// box or a stop.
void Say(const std::string& text) {
    std::fprintf(stderr, "QVLauncher: %s\n", text.c_str());
    std::fflush(stderr);
    DebugLog& log = DebugLog::Instance();
    if (log.Enabled()) log.Write(text, kLogRed);
}

std::string FilePath(const Folder& game) { return game.Path() + "/" + kFileName; }

// What a damaged name holds, from the cause the one opener gave.
std::string DamageText(int err) {
    switch (err) {
    case ELOOP: case ENOTDIR: case EXDEV: return "a link that is not the player's own";
    case EISDIR: return "a folder";
    case EINVAL: return "a pipe, a socket or a device";
    case 0: return "a file that does not decode";
    default: return StringPrintf("a file the player cannot read (%s)", std::strerror(err));
    }
}

// The file as the launcher takes it: its document (empty where nothing or damage is) and what
// was found at its name.
struct Document {
    IniFile ini;
    Found found = Found::Failed;
};

// Whether the launcher may take the lines of the plain file st describes into the file it
// writes: its own (or its runner's) file, or another user's that everyone who can read the
// launcher's file (the folder's group in a shared install) can read already. Any other file
// of another user (his 0600 file, one of a group the folder's is not) is his: its bytes are
// never copied where more can read them, and it is replaced as damage.
bool MayTakeLines(const struct stat& st, const Folder& game) {
    if (st.st_uid == ::geteuid() || (st.st_mode & S_IROTH) != 0) return true;
    struct stat folder {};
    return ::fstat(game.Fd(), &folder) == 0 && st.st_gid == folder.st_gid && (st.st_mode & S_IRGRP) != 0;
}

Document Read(const Folder& game) {
    Document d;
    if (!game.Valid()) {
        g_found = d.found = Found::Failed;
        return d;
    }
    const ReadOpen opened = OpenPlainFileIn(game, kFileName);
    std::string damage;
    if (opened.at == AtName::Missing) {
        d.found = Found::Missing;
    } else if (opened.at == AtName::Damaged) {
        damage = DamageText(opened.err);
    } else if (opened.at == AtName::Failed) {
        d.found = Found::Failed;
        Say(FilePath(game) + " cannot be opened (" + std::strerror(opened.err) + "): left as it is");
    } else {
        struct stat st {};
        FileError error = FileError::Ok;
        if (::fstat(opened.fd, &st) != 0) {
            ::close(opened.fd);
            d.found = Found::Failed;
            Say(FilePath(game) + " cannot be read (" + std::strerror(errno) + "): left as it is");
        } else if (!MayTakeLines(st, game)) {
            ::close(opened.fd);
            damage = "another user's file that the game folder's group may not read";
        } else if (d.ini.LoadFrom(opened.fd, FilePath(game), &error)) {
            d.found = Found::Plain;
        } else if (error == FileError::InvalidPath || error == FileError::TooLarge) {
            damage = error == FileError::TooLarge ? "a file larger than the launcher reads" : DamageText(0);
        } else {
            d.found = Found::Failed;
            Say(FilePath(game) + " cannot be read (" + FileErrorName(error) + "): left as it is");
        }
    }
    if (!damage.empty()) {
        d.found = Found::Damaged;
        d.ini.Parse({});
        Say(FilePath(game) + " is " + damage +
            ", not the launcher's file: read as empty, and replaced when the launcher writes it");
    }
    g_found = d.found;
    return d;
}

// Writes the document back where Read found it: damage is removed first, through the held
// folder; a file that could not be read is never overwritten (its lines would be lost).
void Write(const Folder& game, const Document& d) {
    if (d.found == Found::Failed) return;
    if (d.found == Found::Damaged) {
        std::string removed;
        if (!RemoveDamageIn(game, kFileName, &removed)) {
            Say("cannot remove what is at " + FilePath(game) + " (" + std::strerror(errno) + "): not written");
            return;
        }
        if (!removed.empty()) Say("removed " + removed + ", to write the launcher's file anew");
    }
    FileError error = FileError::Ok;
    if (!d.ini.SaveIn(game, kFileName, &error)) {
        // The player's own link that the rule refuses stays his to mend (RemoveDamageIn).
        Say("cannot write " + FilePath(game) + " (" + std::strerror(errno) + ")");
        return;
    }
    g_found = Found::Plain;
}

// Read, change and write back when change says something changed.
template <class Change>
void Update(const Folder& game, Change change) {
    Document d = Read(game);
    if (d.found == Found::Failed) return;
    if (change(d.ini) || d.found == Found::Damaged) Write(game, d);
}

}  // namespace

void HoldGameFolder(const RegistryStore& registry, std::string_view gameId) {
    g_game.Close();
    g_found = Found::Nothing;
    std::string folder;
    if (!GetGameInstallDir(registry, gameId, folder)) return;
    std::string refused;
    g_game = Folder::OpenJudged(folder, false, &refused);
    if (!g_game.Valid()) {
        Say("the game folder " + (refused.empty() ? folder : refused) + " cannot be held (" + std::strerror(errno) +
            "): " + kFileName + " is neither read nor written");
        return;
    }
    g_game.HoldOwnLinks({}, 0);
}

const Folder& GameFolder() { return g_game; }
void ReleaseGameFolder() {
    g_game.Close();
    g_found = Found::Nothing;
}
Found LastFound() { return g_found; }

std::string HandOffArguments(std::string_view commandText) {
    // The argument splitter leaves out every session-key option the launcher read or the game
    // would read, in any spelling.
    return launcher::GetLauncherArguments(commandText);
}

void WriteLauncherInfo(const Folder& game, std::string_view commandText, std::string_view instanceName) {
    Update(game, [&](IniFile& ini) {
        return ini.Set("LauncherInfo", "Argument", HandOffArguments(commandText)) &&
               ini.Set("LauncherInfo", "Name", instanceName);
    });
}

void WriteLauncherInfoForGame(const Folder& game, std::string_view commandText, std::string_view instanceName,
                              std::string_view currentGameId, std::string_view newGameId) {
    std::string arguments = HandOffArguments(commandText);
    const std::string from = "/GameID:\"" + std::string(currentGameId) + "\"";
    const std::string to = "/GameID:\"" + std::string(newGameId) + "\"";
    for (std::size_t at = arguments.find(from); at != std::string::npos; at = arguments.find(from, at + to.size())) {
        arguments.replace(at, from.size(), to);
    }
    Update(game, [&](IniFile& ini) {
        return ini.Set("LauncherInfo", "Argument", arguments) && ini.Set("LauncherInfo", "Name", instanceName);
    });
}

void WriteStopReason(const Folder& game, int reason) {
    Update(game, [&](IniFile& ini) { return ini.Set("DownloadInfo", "StopReason", StringPrintf("%d", reason)); });
}

void WriteLevelProgress(const Folder& game, int level, int percent) {
    Update(game, [&](IniFile& ini) {
        return ini.Set("DownloadInfo", "Level", StringPrintf("%d", level)) &&
               ini.Set("DownloadInfo", "Percent", StringPrintf("%d", percent));
    });
}

void DeleteSection(const Folder& game, std::string_view section) {
    Update(game, [&](IniFile& ini) { return ini.DeleteSection(section); });
}

bool ReadGameFlag(const Folder& game, int index) {
    if (index < 0 || index > 1) return false;
    const Document d = Read(game);
    return EqualsNoCaseAscii(d.ini.GetString("Game", kGameFlagKeys[index], "false"), "true");
}

bool CheckNormalGameEnd(const Folder& game) {
    bool result = true;
    Update(game, [&](IniFile& ini) {
        const auto flag = [&](int index) {
            return EqualsNoCaseAscii(ini.GetString("Game", kGameFlagKeys[index], "false"), "true");
        };
        result = !flag(0) || flag(1);
        return ini.DeleteSection("Game");
    });
    return result;
}

}  // namespace qv::LauncherIni
