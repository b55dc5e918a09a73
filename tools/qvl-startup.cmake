# qvl-startup: the launcher's start-up logic without windows (command line, start-up
# answers, the game's argument vector), for demos and by hand.
if(TARGET qv_launcher_startup_core)
  add_executable(qvl-startup ${CMAKE_CURRENT_LIST_DIR}/qvl-startup.cpp)
  target_link_libraries(qvl-startup PRIVATE qv_launcher_startup_core)
endif()

if(TARGET qvl-startup)
  qv_test(qvl_startup_tool_test
    SOURCES ${PROJECT_SOURCE_DIR}/launcher/ui/tests/qvl_startup_tool_test.cpp
    LIBS qv_fake_update_server qv_protocol)
  add_dependencies(qvl_startup_tool_test qvl-startup)
endif()
