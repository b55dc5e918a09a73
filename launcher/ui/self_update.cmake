# The self-update dialog: the state machine's user interface while the launcher updates
# itself through its "Temp" copy.
qv_component(qv_launcher_self_update
  SOURCES self_update_dialog.cpp
  DEPS qv_launcher_states qv_launcher_skin qv_launcher_services qv_launcher_records qv_window qv_util qv_platform)

qv_test(launcher_self_update_test
  SOURCES
    tests/self_update_dialog_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_launcher_self_update qv_demo_skin_fixture qv_launcher_core_fakes ${CMAKE_DL_LIBS})
add_dependencies(launcher_self_update_test qvlcore_fake_library)
