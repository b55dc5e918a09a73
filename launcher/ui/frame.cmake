# The frame: the launcher's top-level window with its start-up sequence, the game flow's user
# interface; and the program's outer flow on the window layer (no display needed).
qv_component(qv_launcher_frame
  SOURCES
    frame.cpp
    frame_dialogs.cpp
    program.cpp
  DEPS qv_launcher_self_update qv_launcher_dialog_windows qv_launcher_startup_core qv_launcher_instance_ui qv_launcher_setup
       qv_launcher_states qv_launcher_binding qv_launcher_crash qv_launcher_cpu qv_launcher_services
       qv_launcher_core qv_window qv_gfx qv_util qv_platform)

# The launcher program, on the GTK backend.
add_executable(QVLauncher ${CMAKE_CURRENT_LIST_DIR}/qvlauncher_main.cpp)
target_link_libraries(QVLauncher PRIVATE qv_launcher_frame qv_program_display)

qv_test(launcher_frame_test
  SOURCES
    tests/frame_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_fake_update_server qv_launcher_frame qv_demo_skin_fixture qv_launcher_core_fakes)
add_dependencies(launcher_frame_test qv_message_pack)

# QVLauncher in real windows on the test run's X server, with the fake update server, the fake
# updater module and, end to end, the real updater library against nginx. Run alone (other
# windows would take its clicks) and outside the sanitizer pass: the program under test is the
# release build's, and GTK keeps process-lifetime allocations the leak checker would report.
qv_test(launcher_display_test
  SOURCES tests/launcher_display_test.cpp
  LIBS qv_nginx_fixture qv_channel_feed_server qv_platform qv_hostile_skin
  LABELS display
  NO_SANITIZE SERIAL
  # A crash's mail of a launcher dump (tens of MB) takes minutes on a loaded machine.
  TIMEOUT 600)
add_dependencies(launcher_display_test QVLauncher qvlcore_fake_library qv-fake-update-server qv_demo_skin_pack
  qv_message_pack QVUpdater qvpublish QVUpdaterWrapper VarnethIntUpdater qvcrashreport)
target_compile_definitions(launcher_display_test PRIVATE
  QV_SMTP_SINK="${PROJECT_SOURCE_DIR}/launcher/core/tests/smtp_sink.py")
