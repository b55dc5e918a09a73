// The states of the launcher's flow (ids in state_machine.h): check, patch and verify (both
// flows), download, seed and stop, enable game and start game, level download and level
// install, and the installed-game check that opens the game flow. Each state is one small
// class; their operations follow the transition table of the state machine.
#pragma once

#include <memory>
#include <string>

#include "launcher/core/state_machine.h"

namespace qv {

class Folder;

// Makes the state of the id (the machine's CreateStates calls it for every id).
std::unique_ptr<CState> MakeState(int id, CStateMachine& machine);

// The folder the self-update flow hands the updater: the launcher's folder, or its parent
// when the launcher runs from a last folder named "temp" (any case) inside it.
std::string SelfUpdateInstallDir(const std::string& launcherFolder);

// Removes one delete-list entry (kind 1 file, 2 folder; others nothing) of the game folder
// game (held: LauncherIni::GameFolder). The relative path ('\\' or '/') must stay inside the
// folder and no component of it may be a symbolic link; otherwise nothing is removed. True
// when something was removed.
bool RemoveDeleteListEntry(const Folder& game, int kind, const std::string& relativePath);

// The game's executable as a path inside the held game folder: exeFileName ('\\' or '/') must
// be relative, without "." or ".." components or a symbolic link on its way, and name a plain
// file there, looked at through the folder. The path (game.Path() joined with it) is what the
// program is started by. False otherwise, with *systemError (when given) its cause.
bool ResolveGameExecutable(const Folder& game, const std::string& exeFileName, std::string& path,
                           int* systemError = nullptr);

}  // namespace qv
