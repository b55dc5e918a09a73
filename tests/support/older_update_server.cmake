# The older update server fixture of the updater wrapper (on top of the fake update server;
# its users link the frame helpers as that one's users do).
add_library(qv_older_update_server STATIC ${CMAKE_CURRENT_LIST_DIR}/older_update_server.cpp)
set_target_properties(qv_older_update_server PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(qv_older_update_server PUBLIC qv_fake_update_server)
