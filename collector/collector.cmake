# HostSurvey, the system information collector: start-up values, the report, saving and
# sending it. The window is in collector_window.cmake.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()
qv_component(qv_collector
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/collector_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/report_upload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_info_report.cpp
  DEPS qvcore CURL::libcurl)

qv_test(collector_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/collector_options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/system_info_report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/report_upload_test.cpp
  LIBS qv_collector qv_nginx_fixture)
