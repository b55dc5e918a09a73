// The states of the launcher's flow (ids in state_machine.h): check, patch and verify (both
// flows), download, seed and stop, enable game and start game, level download and level
// install, and the installed-game check that opens the game flow. Each state is one small
// class; their operations follow the transition table of the state machine.
#pragma once

#include <memory>
#include <string>

#include "launcher/core/state_machine.h"

namespace qv {

// Makes the state of the id (the machine's CreateStates calls it for every id).
std::unique_ptr<CState> MakeState(int id, CStateMachine& machine);

// The folder the self-update flow hands the updater: the launcher's folder, or its parent
// when the launcher runs from a last folder named "temp" (any case) inside it.
std::string SelfUpdateInstallDir(const std::string& launcherFolder);

// Removes one delete-list entry (kind 1 file, 2 folder; others nothing) of the game folder.
// The relative path ('\' or '/') must stay inside the folder and no component of it may be
// a symbolic link; otherwise nothing is removed. True when something was removed.
bool RemoveDeleteListEntry(const std::string& installDir, int kind, const std::string& relativePath);

// The game's executable as a path inside the install folder: exeFileName must be relative,
// without "." or ".." components, and name a regular file there. False otherwise.
bool ResolveGameExecutable(const std::string& installDir, const std::string& exeFileName, std::string& path);

}  // namespace qv
