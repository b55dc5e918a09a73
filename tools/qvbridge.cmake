# qvbridge: the web-bridge core's methods from the command line (demos and checks).
add_executable(qvbridge ${CMAKE_CURRENT_LIST_DIR}/qvbridge.cpp)
target_link_libraries(qvbridge PRIVATE qv_plugin_core)
