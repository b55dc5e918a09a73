# qv-fake-update-server: the fake update-server fixture as a program, for demos and for
# qv-usquery by hand.
add_executable(qv-fake-update-server ${CMAKE_CURRENT_LIST_DIR}/qv-fake-update-server.cpp)
target_link_libraries(qv-fake-update-server PRIVATE qv_fake_update_server qv_protocol)
