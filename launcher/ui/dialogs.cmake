# The launcher's dialogs: their decisions and records (which controls show, what commands
# do, what is stored) as plain functions, tested without a display.
qv_component(qv_launcher_dialogs
  SOURCES
    dialogs/main_dialog_logic.cpp
    dialogs/detail_view_logic.cpp
    dialogs/level_tooltip_logic.cpp
    dialogs/settings_logic.cpp
    dialogs/client_download_logic.cpp
  DEPS qv_launcher_skin_widgets qv_launcher_states qv_launcher_binding qv_launcher_services qv_launcher_core qv_window qv_util qv_platform)

qv_test(launcher_dialogs_test
  SOURCES
    dialogs/tests/main_dialog_logic_test.cpp
    dialogs/tests/detail_view_logic_test.cpp
    dialogs/tests/level_tooltip_logic_test.cpp
    dialogs/tests/settings_logic_test.cpp
    dialogs/tests/client_download_logic_test.cpp
  LIBS qv_launcher_dialogs qv_launcher_core_fakes)
# The client download title is checked with the shipped message pack.
add_dependencies(launcher_dialogs_test qv_message_pack)

# The dialog windows on the skin engine.
qv_component(qv_launcher_dialog_windows
  SOURCES
    dialogs/level_tooltip.cpp
    dialogs/main_dialog.cpp
    dialogs/message_box.cpp
    dialogs/license_dialog.cpp
    dialogs/skin_dialog.cpp
    dialogs/settings_dialog.cpp
    dialogs/detail_view.cpp
    dialogs/client_download_dialog.cpp
  DEPS qv_launcher_dialogs qv_launcher_skin_widgets qv_launcher_skin)

qv_test(launcher_dialog_windows_test
  SOURCES
    dialogs/tests/level_tooltip_test.cpp
    dialogs/tests/main_dialog_test.cpp
    dialogs/tests/message_box_test.cpp
    dialogs/tests/license_dialog_test.cpp
    dialogs/tests/settings_dialog_test.cpp
    dialogs/tests/detail_view_test.cpp
    dialogs/tests/client_download_dialog_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_launcher_dialog_windows qv_demo_skin_fixture qv_launcher_core_fakes)
add_dependencies(launcher_dialog_windows_test qv_demo_skin_pack)

# The licence dialog and the message box in real windows on the test run's X server, clicked
# with xdotool. Run alone (other windows would take their clicks) and outside the sanitizers:
# GTK keeps process-lifetime allocations that the leak checker would report.
qv_test(launcher_dialog_display_test
  SOURCES
    dialogs/tests/license_display_test.cpp
    dialogs/tests/message_box_display_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_launcher_dialog_windows qv_window_gtk
  LABELS display
  NO_SANITIZE SERIAL)
add_dependencies(launcher_dialog_display_test qv_demo_skin_pack)

# The main dialog's page and the client download dialog in real windows on the test run's X
# server, photographed and clicked; alone and outside the sanitizers, as the other display tests.
qv_test(launcher_dialogs_display_test
  SOURCES
    dialogs/tests/dialogs_display_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_launcher_dialog_windows qv_window_gtk qv_demo_skin_fixture qv_nginx_fixture
  LABELS display
  NO_SANITIZE SERIAL)
