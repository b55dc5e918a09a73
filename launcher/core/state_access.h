// What the states' files reach on every line: the shared records, the machine's environment,
// the server answers and the message table. One set for all state files, so a state of the
// installer and a state of the update flow read and write the same records.
//
// The states exist only over server answers: CreateStates makes none without them and an
// environment without them ends the states (state_machine.h). Server() therefore always names
// the program's own record; there is no stand-in a write could vanish into.
#pragma once

#include <string>

#include "launcher/core/message_table.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/state_records.h"

namespace qv::state_access {

inline UiStateRecord& UiRecord() { return SharedRecords().ui; }
inline StateFlags& Flags() { return SharedRecords().flags; }
inline int Flag(int key) { return Flags().Get(key); }
inline int& Phase() { return SharedRecords().runPhase; }
inline StateEnvironment& Env() { return CStateMachine::Instance().Env(); }
// Only from a state (see above).
inline ServerInfo& Server() { return *Env().server; }
inline std::string T(const char* key) { return LookupMessage(key); }

}  // namespace qv::state_access
