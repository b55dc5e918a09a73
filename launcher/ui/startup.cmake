# The game's command line and start from the server's answers.
qv_component(qv_launcher_gamelaunch
  SOURCES game_launch.cpp
  DEPS qv_launcher_cmdline qv_util qv_platform)

qv_test(launcher_gamelaunch_test
  SOURCES tests/game_launch_test.cpp
  LIBS qv_launcher_gamelaunch)

# The frame's start-up requests to the update server, stored in ServerInfo.
qv_component(qv_launcher_startup
  SOURCES startup_info.cpp
  DEPS qv_launcher_cmdline qv_launcher_core qv_usclient)

# The same wired to the launcher core's error record, debug log and game-info holder.
qv_component(qv_launcher_startup_core
  SOURCES startup_core.cpp
  DEPS qv_launcher_startup qv_launcher_gamelaunch qv_launcher_services qv_launcher_records)

qv_test(launcher_startup_test
  SOURCES tests/startup_info_test.cpp
  LIBS qv_fake_update_server qv_launcher_startup)
