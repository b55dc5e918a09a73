# The scripted patch packet server of the second game's module.
add_library(qv_patch_packet_server STATIC ${CMAKE_CURRENT_LIST_DIR}/patch_packet_server.cpp)
target_include_directories(qv_patch_packet_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_patch_packet_server PUBLIC qv_test_support Threads::Threads)
