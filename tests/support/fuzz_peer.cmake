# The server end of the fuzz targets whose readers are our TCP clients.
add_library(qv_fuzz_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_peer.cpp)
target_include_directories(qv_fuzz_peer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_fuzz_peer PUBLIC qv_test_support Threads::Threads)
