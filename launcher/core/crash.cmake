# The crash reporter: the fatal-signal handler with its ELF core writer and report, the crash
# mail over libcurl, and the helper program that mails and shows the reinstall guide.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()

qv_component(qv_launcher_crash
  SOURCES
    crash_mail.cpp
    crash_reporter.cpp
  DEPS qv_platform
  PRIVATE_DEPS CURL::libcurl)

add_executable(qvcrashreport ${CMAKE_CURRENT_LIST_DIR}/crash_report_helper.cpp)
# The helper is a program of its own: its guide window is GTK's, which the core never links.
target_link_libraries(qvcrashreport PRIVATE qv_launcher_crash qv_launcher_core qv_window_gtk)

add_executable(qvlcore_crash_victim ${CMAKE_CURRENT_LIST_DIR}/tests/crash_victim.cpp)
target_link_libraries(qvlcore_crash_victim PRIVATE qv_launcher_crash qv_launcher_cmdline)
qv_test_double(qvlcore_crash_victim)

qv_test(launcher_crash_unit_test
  SOURCES tests/crash_unit_test.cpp
  LIBS qv_launcher_crash)

# Real crashes of a victim program, read back with gdb and mailed to a local SMTP server.
# Not under the sanitizers: their run-times own the fatal signals, and their shadow memory
# (terabytes of readable reservations) would be written into the dump.
qv_test(launcher_crash_test
  SOURCES tests/crash_test.cpp
  LIBS qv_launcher_crash qv_platform qv_nginx_fixture
  NO_SANITIZE
  TIMEOUT 180)
add_dependencies(launcher_crash_test qvcrashreport qvlcore_crash_victim)
target_compile_definitions(launcher_crash_test PRIVATE
  QV_SMTP_SINK="${CMAKE_CURRENT_LIST_DIR}/tests/smtp_sink.py")
