# The records the launcher core shares with the user interface (the CManagedUI interface,
# state flags, run phase, display record), the error record with its display, and the
# once-per-process event reports with their HTTP sender.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()

qv_component(qv_launcher_records
  SOURCES
    error_record.cpp
    event_reports.cpp
    state_records.cpp
  DEPS qv_launcher_core qv_util qv_platform
  PRIVATE_DEPS CURL::libcurl)

qv_test(launcher_records_test
  SOURCES
    tests/error_record_test.cpp
    tests/state_records_test.cpp
  LIBS qv_launcher_records qv_launcher_core_fakes)

qv_test(launcher_event_reports_test
  SOURCES tests/event_reports_test.cpp
  LIBS qv_launcher_records qv_launcher_core_fakes qv_nginx_fixture
  TIMEOUT 120
  LABELS tsan)
