# HostSurvey, the system information collector: start-up values, the report, saving and
# sending it. The window is in collector_window.cmake.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()
qv_component(qv_collector
  SOURCES
    collector_options.cpp
    report_upload.cpp
    system_info_report.cpp
  DEPS qvcore CURL::libcurl)

qv_test(collector_test
  SOURCES
    tests/collector_options_test.cpp
    tests/system_info_report_test.cpp
    tests/report_upload_test.cpp
  LIBS qv_collector qv_nginx_fixture)

# The window, on the window layer (headless in tests).
qv_component(qv_collector_window
  SOURCES collector_window.cpp
  DEPS qv_window)

qv_test(collector_window_test
  SOURCES
    tests/collector_window_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_collector_window)

# The program, on the GTK backend.
add_executable(HostSurvey ${CMAKE_CURRENT_LIST_DIR}/host_survey_main.cpp)
target_link_libraries(HostSurvey PRIVATE qv_collector qv_collector_window qv_program_display)

# HostSurvey in a real window on the test run's own X server, driven by xdotool. Run alone
# (other windows would take its clicks) and not under the sanitizers: GTK keeps
# process-lifetime allocations that the leak checker would report at the program's exit.
qv_test(collector_display_test
  SOURCES tests/collector_display_test.cpp
  LIBS qv_collector qv_nginx_fixture
  LABELS display
  NO_SANITIZE SERIAL)
add_dependencies(collector_display_test HostSurvey)
