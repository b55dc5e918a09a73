# qv-usquery: one update-server request from the command line.
add_executable(qv-usquery ${CMAKE_CURRENT_LIST_DIR}/qv-usquery.cpp)
target_link_libraries(qv-usquery PRIVATE qv_usclient)
