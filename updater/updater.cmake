# The updater library: step trace, updater object and its phases, the exported functions
# and the deliverable QVUpdater.so.

qv_component(updater_error_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_trace.cpp)

qv_test(updater_error_trace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/error_trace_test.cpp
  LIBS updater_error_trace)
