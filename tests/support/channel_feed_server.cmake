# The scripted channel feed server of the first game's module.
add_library(qv_channel_feed_server STATIC ${CMAKE_CURRENT_LIST_DIR}/channel_feed_server.cpp)
target_include_directories(qv_channel_feed_server PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_channel_feed_server PUBLIC qv_test_support Threads::Threads)
