// What the state tests share: a temp folder whose files back the registry, a manual timer
// list, a recording window and the start-up answers, handed to the state machine as the game
// flow of game "Demo" under launcher "QVLauncher".
#pragma once

#include <gtest/gtest.h>

#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/testing/recording_ui.h"
#include "launcher/core/timer_service.h"
#include "platform/registry_store.h"
#include "tests/support/test_support.h"

namespace qv {

class StateFixture : public ::testing::Test {
protected:
    // The environment over the fixture's records; a test adds what its states read besides.
    StateEnvironment GameEnvironment() {
        StateEnvironment env;
        env.timers = &timers;
        env.server = &server;
        env.registry = &registry;
        env.gameId = "Demo";
        env.launcherId = "QVLauncher";
        return env;
    }
    // Hands env to the machine, with the recording window as its observer in the game flow,
    // and makes the states.
    void StartMachine(StateEnvironment env) {
        CStateMachine& machine = CStateMachine::Instance();
        machine.SetEnvironment(std::move(env));
        machine.SetObserver(&ui);
        machine.SetFlowKind(kFlowGame);
        ASSERT_TRUE(machine.CreateStates());
    }

    qvtest::TempDir dir;
    ManualTimerService timers;
    RecordingUi ui;
    ServerInfo server;
    RegistryStore registry{RegistryLocations{(dir / "m.ini").string(), (dir / "u.ini").string(),
                                             (dir / "r.ini").string(), false}};
};

}  // namespace qv
