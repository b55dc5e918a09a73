# qvupdate: drives QVUpdater.so through its exports, bound at run time as the launcher does.
add_executable(qvupdate ${CMAKE_CURRENT_LIST_DIR}/qvupdate.cpp)
target_link_libraries(qvupdate PRIVATE qvcore)
add_dependencies(qvupdate QVUpdater)
if(TARGET QVUpdaterWrapper)
  add_dependencies(qvupdate QVUpdaterWrapper)
endif()

# Runs qvupdate as a separate program; the test process itself holds the static protocol
# component for the fake server, never libqvcore.so.
qv_test(updater_qvupdate_tool_test
  SOURCES ${PROJECT_SOURCE_DIR}/updater/tests/qvupdate_tool_test.cpp
  LIBS qv_fake_update_server qv_protocol)
add_dependencies(updater_qvupdate_tool_test qvupdate QVUpdater)
