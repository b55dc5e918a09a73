# qvdelta: applies a VCDIFF delta to a source file with the updater's decoder.
add_executable(qvdelta ${CMAKE_CURRENT_LIST_DIR}/qvdelta.cpp)
target_link_libraries(qvdelta PRIVATE qv_delta)
