# One launcher per instance name and user: lock file and local socket.
qv_component(qv_launcher_instance
  SOURCES single_instance.cpp
  DEPS qv_platform)

add_executable(launcher_instance_probe ${CMAKE_CURRENT_LIST_DIR}/tests/instance_probe.cpp)
target_link_libraries(launcher_instance_probe PRIVATE qv_launcher_instance)
qv_test_double(launcher_instance_probe)

qv_test(launcher_instance_test
  SOURCES tests/single_instance_test.cpp
  LIBS qv_launcher_instance qv_platform
  LABELS tsan)
add_dependencies(launcher_instance_test launcher_instance_probe)

# The waiting dialog of a second start and the whole single-instance rule, on the window layer.
qv_component(qv_launcher_instance_ui
  SOURCES waiting_dialog.cpp
  DEPS qv_launcher_instance qv_window qv_gfx qv_util)

qv_test(launcher_instance_ui_test
  SOURCES
    tests/waiting_dialog_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_launcher_instance_ui qv_platform)
add_dependencies(launcher_instance_ui_test launcher_instance_probe)

# Two launchers for one game in real windows on the test run's X server: a first one that left
# its socket but holds its lock, and a folder another user made first. Alone and outside the
# sanitizers, as the other display tests.
qv_test(launcher_instance_display_test
  SOURCES tests/instance_display_test.cpp
  LIBS qv_launcher_instance qv_platform
  LABELS display
  NO_SANITIZE SERIAL)
add_dependencies(launcher_instance_display_test QVLauncher launcher_instance_probe qvlcore_fake_library
  qv-fake-update-server qv_demo_skin_pack qv_message_pack qvcrashreport)
